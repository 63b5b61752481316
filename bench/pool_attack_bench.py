#!/usr/bin/env python3
"""Fresh visitors while crowds hold the web SDR's public port, against the real station
(`vellix`, `vellix-broker` and a spotter engine fed by the fake rtl_tcp in real time).

Without an attack first (what a visitor sees on a quiet station), then each attack from a crowd that connects again at once whenever it is dropped
(tests/support/public_crowds.py):
  slow        300 connections from 300 addresses, a request-head byte every 10 s
  websockets  300 WebSockets from 30 addresses that open and say nothing
  few-idle    10 such WebSockets from 5 addresses
  pipeliners  320 connections from 40 addresses, 400 GETs of /main.js each, a 2 kB
              receive buffer, never reading
  all         all four at once, 1,000 connections from 100 addresses
each with the service as it starts and again under a 200-descriptor limit, with the
station's default settings (or those given with --settings).

Under each, V visits (20 unless told) of each kind of visitor, one after another:
  chromium  headless Chromium opens the page in a fresh context and clicks Listen as soon
            as the page is up: from the navigation to the first audio message;
  client    six keep-alive connections opened at once fetch the page and every file it
            names, then a listener tunes and switches audio on: to its first audio message.
Target: within 2 s in at least 19 of 20 visits of each kind. After each attack the crowd
stops and the service's descriptors, threads and memory must come back to their level
before it (waited for, up to 60 s).

Usage: pool_attack_bench.py BIN_DIR [--visits V] [--attacks a,b] [--limits none,200]
                            [--settings JSON] [--smoke]
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from chromium_page import DevTools, chromium_beside, open_page  # noqa: E402
from public_crowds import CrowdApart, visit  # noqa: E402
from vellix_station import Station  # noqa: E402

DIAL = 14074000
TARGET = 2.0
HUNDRED = [f"127.70.0.{1 + i}" for i in range(100)]


def crowds(attack):
    """(kind, count, addresses) of each crowd of an attack."""
    table = {
        "slow": [("slow", 300, [f"127.71.{i // 250}.{1 + i % 250}" for i in range(300)])],
        "websockets": [("ws-idle", 300, [f"127.72.0.{1 + i}" for i in range(30)])],
        "few-idle": [("ws-idle", 10, [f"127.73.0.{1 + i}" for i in range(5)])],
        "pipeliners": [("pipeliner", 320, [f"127.74.0.{1 + i}" for i in range(40)])],
        # 1,000 from the same 100 addresses: ten from each.
        "none": [],
        "all": [("slow", 370, HUNDRED), ("ws-idle", 300, HUNDRED[:30]), ("ws-idle", 10, HUNDRED[30:35]),
                ("pipeliner", 320, HUNDRED[35:75])],
    }
    return table[attack]


def levels(pid):
    """The service's open descriptors, threads and resident memory (kB)."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return fds, int(status["Threads"][0]), int(status["VmRSS"][0])


def back(before, now):
    """Descriptors and threads at their level again; memory within 16 MB of it (the
    allocator keeps some of what a crowd made it take)."""
    return now[0] <= before[0] + 2 and now[1] <= before[1] and now[2] <= before[2] + 16384


async def chromium_visit(link, port):
    """Seconds from the navigation to the first audio message, or the failure."""
    started = time.monotonic()
    try:
        page = await asyncio.wait_for(open_page(link, f"http://127.0.0.1:{port}/?codec=pcm"), 20)
    except (AssertionError, asyncio.TimeoutError) as e:
        return f"no page within 20 s: {e!r}"
    try:
        # Up as the listener sees it: connected, its receiver's state and the first rows shown.
        # A refusal that closes the session ends the visit at once.
        up = await page.wait_for("window.vellix && ((vellix.connected && vellix.state && vellix.counters.rows >= 5) || "
                                 "vellix.refusals.find((r) => !['direct', 'mode', 'blocked'].includes(r.why)))",
                                 "the page did not start", 20)
        if isinstance(up, dict) and up.get("t") == "refused":
            return f"refused: {up.get('text')}"
        b = await page.evaluate("document.getElementById('listen').getBoundingClientRect().toJSON()")
        await page.click(b["x"] + b["width"] / 2, b["y"] + b["height"] / 2)
        left = max(1.0, 20 - (time.monotonic() - started))
        # The page's own clock starts at the navigation.
        return await page.wait_for("vellix.timing.firstAudioAt", "no audio after Listen", left) / 1000
    except AssertionError as e:
        return str(e)[:800]
    finally:
        try:
            await page.close()
        except AssertionError:
            pass


def spread(times):
    if not times:
        return "none served"
    return f"min {min(times):.2f}, median {statistics.median(times):.2f}, max {max(times):.2f} s"


def judge(name, results):
    """The line for one kind of visitor: within the target, and the spread of those served."""
    served = [r for r in results if isinstance(r, float)]
    within = sum(1 for r in served if r <= TARGET)
    need = len(results) - len(results) // 20
    met = within >= need
    line = f"  {name}: {within} of {len(results)} within {TARGET:.0f} s ({spread(served)}) - target {'met' if met else 'MISSED'}"
    faults = [r for r in results if not isinstance(r, float)]
    if faults:
        line += f"; not served: {faults[0]}"
    return line, met


def run_attack(bin_dir, attack, limit, visits, settings):
    wrapper = ["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ()
    station = Station(bin_dir, [DIAL], settings=settings, service_wrapper=wrapper)
    lines, met = [], True
    with chromium_beside(station) as (devtools_url, browser):
        pid = station.service.pid
        # What the first listeners start (a page's direct connection among them) stays.
        async def warm_up():
            async with DevTools(devtools_url) as link:
                await chromium_visit(link, station.port)

        asyncio.run(warm_up())
        visit(station.port, "127.75.1.1", DIAL)
        before = levels(pid)
        started = [CrowdApart(station.port, addresses, count, kind) for kind, count, addresses in crowds(attack)]
        for crowd in started:
            crowd.start()
        try:
            async def chromium_visits():
                async with DevTools(devtools_url) as link:
                    return [await chromium_visit(link, station.port) for _ in range(visits)]

            browser_times = asyncio.run(chromium_visits())
            client_times = []
            for n in range(visits):
                try:
                    paged, audio = visit(station.port, f"127.75.0.{1 + n}", DIAL)
                    client_times.append(audio)
                except AssertionError as e:
                    client_times.append(str(e)[:200])
            during = levels(pid)
        finally:
            for crowd in started:
                crowd.stop()
        made = sum(c.connected for c in started)
        dropped = sum(c.drops for c in started)
        for name, results in (("chromium", browser_times), ("client, 6 connections", client_times)):
            line, ok = judge(name, results)
            lines.append(line)
            met = met and ok
        deadline = time.monotonic() + 60
        after = levels(pid)
        while not back(before, after) and time.monotonic() < deadline:
            time.sleep(0.5)
            after = levels(pid)
        returned = back(before, after)
        met = met and returned and station.running("vellix")
        lines.append(f"  service: descriptors {before[0]} -> {during[0]} -> {after[0]}, threads {before[1]} -> "
                     f"{during[1]} -> {after[1]}, memory {before[2] // 1024} -> {during[2] // 1024} -> "
                     f"{after[2] // 1024} MB ({'back' if returned else 'NOT BACK'}); crowd made {made} connections, "
                     f"{dropped} dropped")
    return lines, met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--visits", type=int, default=20)
    parser.add_argument("--attacks", default="none,slow,websockets,few-idle,pipeliners,all")
    parser.add_argument("--limits", default="none,200")
    parser.add_argument("--settings", default="{}")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.visits, args.attacks, args.limits = 2, "pipeliners", "200"
    settings = json.loads(args.settings)
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; settings {json.dumps(settings)}", flush=True)
    missed = []
    for attack in args.attacks.split(","):
        for limit in args.limits.split(","):
            limit = None if limit == "none" else int(limit)
            lines, met = run_attack(args.bin, attack, limit, args.visits, settings)
            print(f"{attack}, {'no descriptor limit' if not limit else f'{limit}-descriptor limit'}: "
                  f"targets {'met' if met else 'MISSED'}", flush=True)
            print("\n".join(lines), flush=True)
            if not met:
                missed.append(f"{attack}/{limit or 'none'}")
    print(f"machine: load {os.getloadavg()[0]:.1f} at the end; targets " +
          ("met under every attack" if not missed else "missed under " + ", ".join(missed)))


if __name__ == "__main__":
    main()
