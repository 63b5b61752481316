#!/usr/bin/env python3
"""The listener page as a listener feels it, in headless Chromium against the real station
(`vellix`, `vellix-broker` and a spotter engine fed a 250 kS/s recording in real time by
the fake rtl_tcp, with a USB tone above the 14.074 MHz dial and a carrier at 14.0607 MHz).

First audio: a fresh page opens on the station's whole capture, its rows come, and the
listener clicks Listen (a real mouse click on the button). Two times, from the click:
the first audio message reaching the page, and when its first sample is played (the
play-out queue's start). One page per run, for the page's default codec (Opus through
WebCodecs, the page being on loopback) and for PCM.

CPU: one page open on the whole capture at 10 rows/s, first without audio, then listening
to Opus, each for W windows of S seconds; the CPU time of the browser's renderer processes
(the page's own; an idle spare renderer adds nothing), its GPU process (compositing, in
software here) and all of Chromium, and the rows that arrived.

Usage: page_bench.py BIN_DIR [--runs N] [--seconds S] [--windows W] [--smoke]
"""
import argparse
import asyncio
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from chromium_page import DevTools, chromium_beside, open_page  # noqa: E402
from vellix_station import Station  # noqa: E402

DIAL = 14074000


def spread(values):
    return f"min {min(values):.0f}, median {statistics.median(values):.0f}, max {max(values):.0f} ms"


async def first_audio(browser, port, codec, number):
    page = await open_page(browser, f"http://127.0.1.{number}:{port}/?codec={codec}")
    await page.wait_for("vellix.connected && vellix.counters.rows >= 5 && vellix.state", "the page did not start")
    b = await page.evaluate("document.getElementById('listen').getBoundingClientRect().toJSON()")
    await page.click(b["x"] + b["width"] / 2, b["y"] + b["height"] / 2)
    timing = await page.wait_for("vellix.timing.audibleAt !== null && vellix.timing", "no audio after Listen", 30)
    chosen = await page.evaluate("vellix.codec")
    await asyncio.sleep(5)
    playout = await page.evaluate("vellix.playout()")
    await page.close()
    return timing["firstAudioAt"] - timing["listenAt"], timing["audibleAt"] - timing["listenAt"], chosen, playout


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def chromium_processes(root):
    """Our browser's processes by kind (browser, renderer, gpu-process, utility, ...): the
    root and its descendants, from /proc."""
    parent, argv = {}, {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv[int(pid)] = f.read()
        except OSError:
            continue
    kinds = {}
    for pid in parent:
        p = pid
        while p not in (root, 0, 1) and p in parent:
            p = parent[p]
        if p != root:
            continue
        # Children write their command line back as one text.
        found = re.search(rb"--type=([\w-]+)", argv.get(pid, b""))
        kind = found.group(1).decode() if found else "browser"
        if b"--top-chrome-webui" in argv.get(pid, b""):
            kind = "browser-ui"  # headless's own idle page
        kinds.setdefault(kind, []).append(pid)
    return kinds


def busy(root):
    """CPU seconds of the renderers (the page's own), the GPU process and all of Chromium."""
    total = {"renderer": 0.0, "gpu-process": 0.0, "all of Chromium": 0.0}
    for kind, pids in chromium_processes(root).items():
        for p in pids:
            try:
                seconds = cpu_seconds(p)
            except OSError:
                continue
            total["all of Chromium"] += seconds
            if kind in total:
                total[kind] += seconds
    return total


async def page_cpu(browser, root, port, seconds, windows):
    """Per condition (rows only, rows and Opus audio): `windows` windows of `seconds` each,
    the share of a core of each process kind per window and the row rate over all."""
    page = await open_page(browser, f"http://127.0.1.9:{port}/")
    await page.wait_for("vellix.connected && vellix.counters.rows >= 20", "the page did not start")
    results = []
    for listening in (False, True):
        if listening:
            b = await page.evaluate("document.getElementById('listen').getBoundingClientRect().toJSON()")
            await page.click(b["x"] + b["width"] / 2, b["y"] + b["height"] / 2)
            await page.wait_for("vellix.counters.chunks[3] > 20", "no Opus audio")
        shares = {}
        rows0, start = await page.evaluate("vellix.counters.rows"), time.monotonic()
        for _ in range(windows):
            cpu0, t0 = busy(root), time.monotonic()
            await asyncio.sleep(seconds)
            cpu1, t1 = busy(root), time.monotonic()
            for k in cpu1:
                shares.setdefault(k, []).append(100 * (cpu1[k] - cpu0[k]) / (t1 - t0))
        rate = (await page.evaluate("vellix.counters.rows") - rows0) / (time.monotonic() - start)
        results.append((listening, shares, rate))
    await page.close()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--windows", type=int, default=5)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.seconds, args.windows = 1, 3, 1
    station = Station(args.bin, [DIAL], signals=["--analog", "mode=USB,freq=14060000,audio=700,level=-30"])
    with chromium_beside(station) as (devtools_url, browser):

        async def run():
            async with DevTools(devtools_url) as link:
                for codec in ("auto", "pcm"):
                    arrived, audible, underruns, chosen = [], [], [], None
                    for i in range(args.runs):
                        a, b, chosen, playout = await first_audio(link, station.port, codec, 2 + i % 6)
                        arrived.append(a)
                        audible.append(b)
                        underruns.append(playout["underruns"])
                    print(f"first audio after Listen ({codec}: {chosen}), {args.runs} fresh pages: "
                          f"arrives {spread(arrived)}; plays {spread(audible)}; "
                          f"the queue ran dry {underruns} times in the first 5 s")
                for listening, shares, rate in await page_cpu(link, browser.pid, station.port, args.seconds,
                                                              args.windows):
                    parts = "; ".join(f"{k} {min(v):.1f} / {statistics.median(v):.1f} / {max(v):.1f} %"
                                      for k, v in shares.items())
                    print(f"page at 10 rows/s{' listening to Opus' if listening else ''}, {args.windows} windows of "
                          f"{args.seconds:.0f} s, share of a core min / median / max: {parts}; {rate:.1f} rows/s arrived")

        asyncio.run(run())
        print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
