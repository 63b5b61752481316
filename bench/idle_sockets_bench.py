#!/usr/bin/env python3
"""Fresh visitors while idle WebSockets sit on the listener places, in headless Chromium
against the real station (`vellix`, `vellix-broker` and a spotter engine) at its default
settings (10 places, 2 per address): WebSockets from loopback addresses open, never tune
and come straight back when closed. Each visit opens the page with `listen=1` in a tab of
its own and waits for its first audio; the time from opening the tab to the first audio
message, and how many visits heard within 2 s. Target: at least 19 of 20 within 2 s (all
but one in twenty), judged as the time within which that many heard; exits 1 when it is
missed. A smoke run of 3 visits sets no figure against the target: it checks that enough
visits heard and that the judge works (judge.py).

Usage: idle_sockets_bench.py BIN_DIR [--visits N] [--sockets K] [--addresses A] [--smoke]
"""
import argparse
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from chromium_page import DevTools, chromium_beside, open_page  # noqa: E402
from idle_sockets import IdleSockets  # noqa: E402
from vellix_station import Station  # noqa: E402
from judge import Judge  # noqa: E402

DIAL = 14074000
TARGET = 2.0


async def visit(browser, port, number):
    began = time.monotonic()
    page = await open_page(browser, f"http://127.0.1.{number}:{port}/?f={DIAL}&mode=USB&listen=1")
    try:
        got = await page.wait_for("(vellix.timing.firstAudioAt !== null || vellix.refusals.length) && "
                                  "(vellix.timing.firstAudioAt !== null ? 'audio' : vellix.refusals[0].why)",
                                  "no audio and no refusal", 30)
    except AssertionError:
        got = "nothing"
    took = time.monotonic() - began
    await page.close()
    return got, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--visits", type=int, default=20)
    parser.add_argument("--sockets", type=int, default=10)
    parser.add_argument("--addresses", type=int, default=5)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.visits = 3
    station = Station(args.bin, [DIAL])
    addresses = [f"127.0.70.{1 + n % args.addresses}" for n in range(args.sockets)]
    idle = IdleSockets(station.port, addresses, rounds=1_000_000)
    try:
        with chromium_beside(station) as (devtools_url, _):

            async def run():
                while idle.seen()[0] < args.sockets:
                    await asyncio.sleep(0.1)
                times, other = [], {}
                async with DevTools(devtools_url) as link:
                    for i in range(args.visits):
                        got, took = await visit(link, station.port, 2 + i % 6)
                        if got == "audio":
                            times.append(took)
                        else:
                            other[got] = other.get(got, 0) + 1
                need = args.visits - args.visits // 20
                # The time within which `need` visits heard; none when fewer heard at all.
                within = sorted(times)[need - 1] if len(times) >= need else None
                print(f"{args.sockets} idle WebSockets from {args.addresses} addresses, {args.visits} visits: "
                      f"{need} heard within " + (f"{within:.2f} s" if within is not None else "no time")
                      + f" ({judge.at_most(within, TARGET)}); first audio after opening the tab "
                      + (f"min {min(times):.2f}, median {statistics.median(times):.2f}, max {max(times):.2f} s"
                         if times else "never") + (f"; refused or silent: {other}" if other else ""))

            judge = Judge(args.smoke)
            asyncio.run(run())
            print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    finally:
        idle.close()
    sys.exit(judge.finish())


if __name__ == "__main__":
    main()
