#!/usr/bin/env python3
"""Listener places at the station's default settings (10 places, 2 per address), in headless
Chromium against the real station (`vellix`, `vellix-broker` and a spotter engine): ten
WebSockets from five addresses open, never tune and come straight back when closed. A
visitor's page must still be let in and hear the station, and the idle sockets must be
told why they were closed.

Usage: idle_sockets_page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import check_one_page  # noqa: E402
from idle_sockets import IdleSockets  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000
UNTUNED = "Stopped: this page did not tune to the station in time. Reload the page to listen again."
ATTACKERS = [f"127.0.70.{n}" for n in range(1, 6) for _ in range(2)]  # 2 each: the default per address


def main():
    station = Station(BIN, [DIAL])
    idle = IdleSockets(station.port, ATTACKERS)

    async def visit(page, failures):
        # Every idle socket was let in before the visitor comes.
        for _ in range(300):
            if idle.seen()[0] >= len(ATTACKERS):
                break
            await asyncio.sleep(0.1)
        failures.check(idle.seen()[0] >= len(ATTACKERS), f"the idle sockets were not all let in: {idle.seen()}")
        await page.call("Page.navigate", {"url": f"http://127.0.1.2:{station.port}/?f={DIAL}&mode=USB&listen=1"})
        got = await page.wait_for("(vellix.timing.firstAudioAt !== null || vellix.refusals.length) && "
                                  "JSON.stringify({audio: vellix.timing.firstAudioAt, refusals: vellix.refusals})",
                                  "the visitor neither heard the station nor was refused", seconds=60)
        got = json.loads(got)
        failures.check(got["audio"] is not None and not got["refusals"], f"the visitor: {got}")
        # The idle ones are told why they go (those coming back while their address still
        # holds two places are refused for that).
        for _ in range(300):
            if any(r.get("why") == "idle" for r in idle.seen()[1]):
                break
            await asyncio.sleep(0.1)
        told = {}
        for r in idle.seen()[1]:
            told.setdefault(r.get("why"), r.get("text"))
        failures.check(told.get("idle") == UNTUNED and set(told) <= {"idle", "address", "full"},
                       f"what the idle sockets were told: {told}")
        print(f"visitor heard the station; the idle sockets were told {told}")
        await page.screenshot(os.path.join(OUT, "idle-sockets-visitor.png"))

    try:
        check_one_page(station, "about:blank", visit, "idle sockets page test passed")
    finally:
        idle.close()


if __name__ == "__main__":
    main()
