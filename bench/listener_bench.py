#!/usr/bin/env python3
"""Web SDR listeners at scale: the real `vellix`, `vellix-broker` and spotter engines
(each fed in real time by the fake rtl_tcp), and N WebSocket listeners, each on its own
127.0.1.x address, tuned USB to a carrier, listening in Opus with a 512-bin waterfall at
10 rows/s. An engine takes at most 24 listener channels, so the listeners are spread over
ceil(N / 24) engines on disjoint ranges (the broker picks the first engine that covers a
listener's passband).

Figures per run, over a measuring window after every listener has audio: CPU of the
service, the broker and the engines (in cores, and per listener), bytes per listener per
second, tune-to-first-audio p50/p95, dropped audio chunks (gaps in chunk numbers) and
dropped rows (against 10 a second). A share of the listeners (--rtc, a tenth by default)
also open a WebRTC peer of our rtc layer (`vellix-rtc-listeners`, signalled through their
WebSockets) and take their frames from its channels; their figures are shown beside the
WebSocket listeners'. Without --smoke three runs are made and the medians and spreads
printed.

Usage: listener_bench.py BIN_DIR [--listeners N] [--rtc K] [--seconds S] [--runs R] [--smoke]
"""
import argparse
import asyncio
import json
import math
import os
import statistics
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from vellix_station import Station  # noqa: E402

PER_ENGINE = 24
FIRST_DIAL = 14074000
SPACING = 300000
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Listener:
    def __init__(self, index, port, dial, peers=None):
        self.index = index
        self.port = port
        self.dial = dial
        self.peers = peers  # the rtc peers' process when this listener goes direct
        self.direct = False
        self.ws = None
        self.bytes = 0
        self.chunks = 0
        self.rows = 0
        self.gaps = 0
        self.last_chunk = None
        self.asked = None
        self.first_audio = None
        self.refused = []

    def frame(self, kind, number):
        if kind == 2:
            self.rows += 1
        elif kind in (1, 3, 4):
            if self.first_audio is None:
                self.first_audio = time.monotonic()
            if self.last_chunk is not None and number > self.last_chunk + 1:
                self.gaps += number - self.last_chunk - 1
            self.last_chunk = number
            self.chunks += 1

    def reset_counts(self):
        self.bytes = self.chunks = self.rows = self.gaps = 0

    async def run(self, stop):
        address = f"127.0.{1 + self.index // 250}.{2 + self.index % 250}"
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", local_addr=(address, 0),
                                      max_size=None, ping_interval=None) as ws:
            self.ws = ws

            async def reader():
                async for message in ws:
                    self.bytes += len(message)
                    if isinstance(message, str):
                        m = json.loads(message)
                        if m.get("t") == "hello":
                            await ws.send(json.dumps({"t": "tune", "f": self.dial, "mode": "USB", "bw": 2700}))
                            await ws.send(json.dumps({"t": "view", "lo": self.dial - 3500, "hi": self.dial + 6500,
                                                      "bins": 512, "rate": 10}))
                            self.asked = time.monotonic()
                            await ws.send(json.dumps({"t": "listen", "on": True, "codec": "opus"}))
                            if self.peers:
                                self.peers.send({"id": self.index, "open": True})
                        elif m.get("t") == "rtc" and self.peers:
                            # Only the station's loopback candidates: every packet stays on loopback.
                            if " 127.0.0.1 " in m.get("candidate", " 127.0.0.1 "):
                                self.peers.send(dict(m, id=self.index))
                        elif m.get("t") == "refused":
                            self.refused.append(m.get("why"))
                        elif m.get("t") == "ask":
                            await ws.send(json.dumps({"t": "here"}))
                        continue
                    self.frame(message[0], struct.unpack_from("<I", message, 1)[0] if len(message) >= 5 else 0)

            task = asyncio.create_task(reader())
            await stop.wait()
            task.cancel()


class RtcPeers:
    """The `vellix-rtc-listeners` process: one rtc peer per direct listener."""

    def __init__(self, bin_dir):
        self.program = f"{bin_dir}/vellix-rtc-listeners"
        self.listeners = {}

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(self.program, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        self.task = asyncio.create_task(self.read())

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())

    async def read(self):
        while line := await self.proc.stdout.readline():
            text = line.decode().strip()
            if text.startswith("{"):
                m = json.loads(text)
                l = self.listeners[m["id"]]
                if l.ws:
                    await l.ws.send(json.dumps(m["rtc"]))
                continue
            parts = text.split()
            l = self.listeners[int(parts[1])]
            if parts[0] == "F":
                l.bytes += int(parts[4])
                l.frame(int(parts[2]), int(parts[3]))
            elif parts[0] == "T":
                l.bytes += int(parts[2])
            elif parts[0] in ("O", "C"):
                l.direct = parts[0] == "O"

    async def stop(self):
        self.proc.stdin.close()
        try:
            await asyncio.wait_for(self.proc.wait(), 20)
        except asyncio.TimeoutError:
            self.proc.kill()
        self.task.cancel()


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = (len(ordered) - 1) * p / 100
    low, high = math.floor(k), math.ceil(k)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


def figures(listeners, counts, elapsed):
    """Per-listener figures of one group of listeners (counts in the same order)."""
    n = max(1, len(listeners))
    waits = [l.first_audio - l.asked for l in listeners if l.first_audio and l.asked]
    return {
        "count": len(listeners),
        "with_audio": len(waits),
        "bytes_per_listener_s": sum(c[0] for c in counts) / n / elapsed,
        "first_audio_p50": percentile(waits, 50),
        "first_audio_p95": percentile(waits, 95),
        "dropped_chunks": sum(c[3] for c in counts),
        "chunks_per_listener_s": sum(c[1] for c in counts) / n / elapsed,
        "dropped_rows": sum(max(0, round(10 * elapsed) - c[2]) for c in counts),
    }


def one_run(bin_dir, n, seconds, direct=0):
    engines = max(1, math.ceil(n / PER_ENGINE))
    dials = [FIRST_DIAL + k * SPACING for k in range(engines)]
    station = Station(bin_dir, dials, settings={"listeners": {"max": max(n, 1)}})
    try:
        peers = RtcPeers(bin_dir) if direct else None
        # Every (n / direct)-th listener goes direct, so the peers spread over the engines.
        chosen = {round(k * n / direct) for k in range(direct)} if direct else set()
        listeners = [Listener(i, station.port, dials[i // PER_ENGINE], peers if i in chosen else None)
                     for i in range(n)]
        if peers:
            peers.listeners = {l.index: l for l in listeners}

        async def drive():
            if peers:
                await peers.start()
            stop = asyncio.Event()
            tasks = [asyncio.create_task(l.run(stop)) for l in listeners]
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not all(l.first_audio for l in listeners):
                if any(t.done() for t in tasks):
                    break
                await asyncio.sleep(0.2)
            await asyncio.sleep(1)
            pids = {"service": [station.service.pid], "broker": [station.broker.pid],
                    "engines": [e.pid for e in station.engines]}
            if peers:
                pids["rtc listeners (client side)"] = [peers.proc.pid]
            before = {k: sum(cpu_seconds(p) for p in v) for k, v in pids.items()}
            for l in listeners:
                l.reset_counts()
            start = time.monotonic()
            await asyncio.sleep(seconds)
            elapsed = time.monotonic() - start
            after = {k: sum(cpu_seconds(p) for p in v) for k, v in pids.items()}
            counts = [(l.bytes, l.chunks, l.rows, l.gaps) for l in listeners]
            still_direct = sum(1 for l in listeners if l.direct)
            stop.set()
            await asyncio.gather(*tasks, return_exceptions=True)
            if peers:
                await peers.stop()
            return elapsed, before, after, counts, still_direct

        elapsed, before, after, counts, still_direct = asyncio.run(drive())
        client = "rtc listeners (client side)"
        client_cores = (after.pop(client) - before.pop(client)) / elapsed if client in before else 0.0

        cores = {k: (after[k] - before[k]) / elapsed for k in before}
        total = sum(cores.values())
        result = dict(figures(listeners, counts, elapsed), **{
            "listeners": n,
            "engines": engines,
            "refused": sorted({w for l in listeners for w in l.refused}),
            "cores": cores,
            "cores_total": total,
            "cpu_per_listener": total / n,
            "direct": still_direct,
            "client_cores": client_cores,
            "groups": {
                "WebSocket": figures([l for l in listeners if not l.peers], [c for l, c in zip(listeners, counts) if not l.peers], elapsed),
                "rtc": figures([l for l in listeners if l.peers], [c for l, c in zip(listeners, counts) if l.peers], elapsed),
            },
        })
        return result
    finally:
        station.close()


def show(r):
    print(f"{r['listeners']} listeners on {r['engines']} engines ({r['with_audio']} with audio"
          + (f", refused: {', '.join(r['refused'])}" if r["refused"] else "") + ")")
    print("  CPU, cores: " + ", ".join(f"{k} {v:.3f}" for k, v in r["cores"].items())
          + f"; together {r['cores_total']:.3f} ({100 * r['cpu_per_listener']:.2f}% of a core per listener)")
    print(f"  {r['bytes_per_listener_s'] / 1000:.2f} kB/s per listener; {r['chunks_per_listener_s']:.1f} chunks/s; "
          f"tune to first audio p50 {1000 * r['first_audio_p50']:.0f} ms, p95 {1000 * r['first_audio_p95']:.0f} ms; "
          f"dropped chunks {r['dropped_chunks']}, rows {r['dropped_rows']}")
    for name, g in r["groups"].items():
        if not g["count"]:
            continue
        print(f"  {name} listeners ({g['count']}, {g['with_audio']} with audio"
              + (f", {r['direct']} direct at the end; the peers' own process took {r['client_cores']:.3f} cores"
                 if name == "rtc" else "") + "): "
              f"{g['bytes_per_listener_s'] / 1000:.2f} kB/s, {g['chunks_per_listener_s']:.1f} chunks/s, "
              f"first audio p50 {1000 * g['first_audio_p50']:.0f} ms, p95 {1000 * g['first_audio_p95']:.0f} ms, "
              f"dropped chunks {g['dropped_chunks']}, rows {g['dropped_rows']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--listeners", type=int, default=24)
    parser.add_argument("--rtc", type=int, default=None, help="listeners that go direct (default a tenth)")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--smoke", action="store_true")
    a = parser.parse_args()
    if a.smoke:
        r = one_run(a.bin_dir, 4, 3, direct=1)
        show(r)
        if r["with_audio"] != 4 or r["chunks_per_listener_s"] <= 0:
            sys.exit("smoke run: not every listener had audio")
        if r["direct"] != 1 or r["groups"]["rtc"]["chunks_per_listener_s"] <= 0:
            sys.exit("smoke run: the rtc listener did not take its audio directly")
        return
    runs = []
    for _ in range(a.runs):
        direct = a.listeners // 10 if a.rtc is None else min(a.rtc, a.listeners)
        runs.append(one_run(a.bin_dir, a.listeners, a.seconds, direct))
        show(runs[-1])
    print("medians (spread max - min):")
    for key in ("cores_total", "cpu_per_listener", "bytes_per_listener_s", "first_audio_p50", "first_audio_p95",
                "dropped_chunks", "dropped_rows"):
        values = [r[key] for r in runs]
        print(f"  {key}: {statistics.median(values):.4g} ({max(values) - min(values):.3g})")


if __name__ == "__main__":
    main()
