#!/usr/bin/env python3
"""Web SDR listeners at scale: the real `vellix`, `vellix-broker` and spotter engines
(each fed in real time by the fake rtl_tcp), and N WebSocket listeners, each on its own
127.x.y.2 address (a network of its own, as a real audience's listeners are: from one /24
the public port takes them as one network's flood), listening in Opus with a 512-bin waterfall at 10 rows/s around its own
tuning. An engine takes at most 24 listener channels, so the listeners are spread over
ceil(N / 24) engines on disjoint ranges (the broker picks the first engine that covers a
listener's passband); on an engine they tune 4 kHz apart across its range, in turn USB,
LSB, AM and CW, as a real audience spreads (the first of each engine on its carrier). The WebSocket listeners run in `vellix-ws-listeners` processes of 50
(many on one event loop); with --python-clients, or when they also open a WebRTC peer, in
Python client processes of 25. Tune to first audio runs from the tune request leaving the
client to the first audio frame read there; each client's longest event-loop lag (how late
a 50 ms timer fires) is printed beside it, as the share of the wait that is the client's.

Figures per run, over a measuring window after every listener has audio: CPU of the
service, the broker and the engines (in cores, and per listener), the broker's threads,
bytes per listener per second, tune-to-first-audio p50/p95, dropped audio chunks (gaps in chunk numbers) and
dropped rows (against 10 a second). A share of the listeners (--rtc, a tenth by default)
also open a WebRTC peer of our rtc layer (`vellix-rtc-listeners`, signalled through their
WebSockets) and take their frames from its channels; their figures are shown beside the
WebSocket listeners'. Without --smoke five runs are made (--runs) and each figure's
minimum, median and maximum printed.

The floor: after each run `vellix-listener-floor` does, for the same N listeners and
the same window, only the work no station avoids (the Opus encodes of every chunk with the
broker's settings, and the listeners' messages written to N loopback sockets, one write a
listener a chunk). The station's cost is printed as a ratio to it, and judged: at most 1.5
times the floor (median of the runs), with every listener served, first audio p95 within
150 ms and nothing dropped; the run exits non-zero on a miss.

With --timing the service and the broker write when each listener passed each step
(VELLIX_TIMING) and the wait is split into them.

Usage: listener_bench.py BIN_DIR [--listeners N] [--rtc K] [--seconds S] [--runs R] [--python-clients] [--timing] [--smoke]
"""
import argparse
import asyncio
import json
import math
import multiprocessing
import os
import statistics
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from vellix_station import Station  # noqa: E402

PER_ENGINE = 24
PER_CLIENT = 25  # listeners per Python client process
PER_NATIVE = 50  # listeners per vellix-ws-listeners process
FIRST_DIAL = 14074000
SPACING = 300000
MODES = ("USB", "LSB", "AM", "CW")
TUNING_STEP = 4000
FLOOR_RATIO = 1.5
FIRST_AUDIO_P95 = 0.150
TICKS = os.sysconf("SC_CLK_TCK")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Listener:
    def __init__(self, index, port, dial, mode="USB", peers=None):
        self.index = index
        self.port = port
        self.dial = dial
        self.mode = mode
        self.peers = peers  # the rtc peers' process when this listener goes direct
        self.direct = False
        self.ws = None
        self.bytes = 0
        self.chunks = 0
        self.rows = 0
        self.gaps = 0
        self.last_chunk = None
        self.asked = None
        self.applied = None  # the broker's "state" with listening on: its channel is being made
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
        address = f"127.{1 + self.index // 250}.{1 + self.index % 250}.2"  # a network of its own
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", local_addr=(address, 0),
                                      max_size=None, ping_interval=None) as ws:
            self.ws = ws

            async def reader():
                async for message in ws:
                    self.bytes += len(message)
                    if isinstance(message, str):
                        # Every join sends every listener the station report; a client has
                        # nothing to read in it, nor in spots.
                        if message.startswith(('{"t":"station"', '{"t":"spots"')):
                            continue
                        m = json.loads(message)
                        if m.get("t") == "hello":
                            bw = {"CW": 500, "AM": 6000}.get(self.mode, 2700)
                            await ws.send(json.dumps({"t": "tune", "f": self.dial, "mode": self.mode, "bw": bw}))
                            await ws.send(json.dumps({"t": "view", "lo": self.dial - 5000, "hi": self.dial + 5000,
                                                      "bins": 512, "rate": 10}))
                            self.asked = time.monotonic()
                            await ws.send(json.dumps({"t": "listen", "on": True, "codec": "opus"}))
                            if self.peers:
                                self.peers.send({"id": self.index, "open": True})
                        elif m.get("t") == "rtc" and self.peers:
                            # Only the station's loopback candidates: every packet stays on loopback.
                            if " 127.0.0.1 " in m.get("candidate", " 127.0.0.1 "):
                                self.peers.send(dict(m, id=self.index))
                        elif m.get("t") == "state" and m.get("listening") and self.applied is None:
                            self.applied = time.monotonic()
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


def client(conn, port, specs, bin_dir):
    """One client process: its share of the listeners on an event loop of its own, so that
    the clients' own work does not delay what they time. Answers the parent's commands
    "status", "reset", "report" and "stop" over `conn`."""

    async def serve():
        loop = asyncio.get_running_loop()
        with_peers = any(direct for *_, direct in specs)
        peers = RtcPeers(bin_dir) if with_peers else None
        listeners = [Listener(i, port, dial, mode, peers if direct else None) for i, dial, mode, direct in specs]
        if peers:
            peers.listeners = {l.index: l for l in listeners}
            await peers.start()
        stop = asyncio.Event()
        tasks = [asyncio.create_task(l.run(stop)) for l in listeners]
        lags = []
        ramp_lag = [0.0]

        async def watch_lag():
            while not stop.is_set():
                before = time.monotonic()
                await asyncio.sleep(0.05)
                lags.append(time.monotonic() - before - 0.05)

        watcher = asyncio.create_task(watch_lag())
        while True:
            command = await loop.run_in_executor(None, conn.recv)
            if command == "status":
                conn.send((sum(1 for l in listeners if l.first_audio), any(t.done() for t in tasks)))
            elif command == "reset":
                for l in listeners:
                    l.reset_counts()
                ramp_lag[0] = max(lags, default=0.0)
                lags.clear()
                conn.send(time.monotonic())
            elif command == "report":
                conn.send({
                    "counts": [(l.bytes, l.chunks, l.rows, l.gaps) for l in listeners],
                    "waits": [(l.asked, l.first_audio) for l in listeners],
                    "applied": [(l.asked, l.applied) for l in listeners],
                    "refused": [w for l in listeners for w in l.refused],
                    "direct": [l.direct for l in listeners],
                    "peers": [bool(l.peers) for l in listeners],
                    "lag_max": max(lags, default=0.0),
                    "ramp_lag_max": ramp_lag[0],
                    "cpu": cpu_seconds(os.getpid()) + (cpu_seconds(peers.proc.pid) if peers else 0.0),
                    "peers_cpu": cpu_seconds(peers.proc.pid) if peers else 0.0,
                })
            elif command == "stop":
                stop.set()
                await asyncio.gather(*tasks, return_exceptions=True)
                watcher.cancel()
                if peers:
                    await peers.stop()
                conn.send("stopped")
                return

    asyncio.run(serve())


class NativeClient:
    """A `vellix-ws-listeners` process, asked like a Python client process."""

    def __init__(self, bin_dir, port, specs):
        import subprocess
        self.count = len(specs)
        self.proc = subprocess.Popen([f"{bin_dir}/vellix-ws-listeners", str(port)]
                                     + [f"{i}:{dial}:{mode}" for i, dial, mode, _ in specs],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.last = None

    def send(self, command):
        self.last = command
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def recv(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("vellix-ws-listeners ended")
        if self.last == "stop":
            return line.strip()
        m = json.loads(line)
        if self.last == "status":
            return m["audio"], m["done"]
        if self.last == "reset":
            return m["at"]
        return dict(m, direct=[False] * self.count, peers=[False] * self.count, peers_cpu=0.0)

    def join(self, seconds):
        try:
            self.proc.wait(seconds)
        except Exception:
            pass

    def is_alive(self):
        return self.proc.poll() is None

    def kill(self):
        self.proc.kill()


class Group:
    """A listener's stand-in in the parent: what a client process reported for it."""

    def __init__(self, asked, first_audio):
        self.asked = asked
        self.first_audio = first_audio


STEPS = [("service-hello", "service-tune", "hello sent to the listener's tune read"),
         ("service-tune", "broker-tune", "tune read to the broker's"),
         ("broker-tune", "broker-apply", "broker's tune to its first apply"),
         ("broker-add", "broker-added", "ADD asked to answered (the engine's turn)"),
         ("broker-added", "broker-engine-connected", "ADD answered to the engine's audio connection"),
         ("broker-engine-connected", "broker-first-audio", "audio connection to the first 40 ms piece sent"),
         ("service-hello", "broker-first-audio", "hello to the first piece sent")]


def steps(path):
    """p50/p95 in seconds of each step of STEPS from a VELLIX_TIMING file."""
    first = {}
    with open(path) as f:
        for line in f:
            what, listener, at = line.split()
            first.setdefault((what, int(listener)), float(at))
    out = []
    for a, b, label in STEPS:
        waits = [first[(b, l)] - t for (w, l), t in first.items() if w == a and (b, l) in first]
        out.append((label, percentile(waits, 50), percentile(waits, 95)))
    return out


def tuning(dial, k):
    """The k-th listener of an engine whose carrier is at `dial`: 4 kHz steps on either side
    of it, the modes in turn."""
    step = (k + 1) // 2 * (1 if k % 2 else -1)
    return dial + step * TUNING_STEP, MODES[k % len(MODES)]


def floor_run(bin_dir, n, seconds):
    """The floor program's cores for n listeners over `seconds`."""
    import subprocess
    run = subprocess.run([f"{bin_dir}/vellix-listener-floor", str(n), str(seconds)], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("vellix-listener-floor: " + run.stderr.strip())
    return json.loads(run.stdout)


def one_run(bin_dir, n, seconds, direct=0, per_client=PER_CLIENT, python_clients=False, timing=False):
    engines = max(1, math.ceil(n / PER_ENGINE))
    timing_file = None
    if timing:
        import tempfile
        timing_file = tempfile.mktemp(prefix="vellix-timing-")
        os.environ["VELLIX_TIMING"] = timing_file
    dials = [FIRST_DIAL + k * SPACING for k in range(engines)]
    station = Station(bin_dir, dials, settings={"listeners": {"max": max(n, 1)}})
    clients = []
    try:
        # Every (n / direct)-th listener goes direct, so the peers spread over the engines.
        chosen = {round(k * n / direct) for k in range(direct)} if direct else set()
        specs = [(i, *tuning(dials[i // PER_ENGINE], i % PER_ENGINE), i in chosen) for i in range(n)]
        context = multiprocessing.get_context("fork")
        in_python = specs if python_clients else [s for s in specs if s[3]]
        native = [] if python_clients else [s for s in specs if not s[3]]
        for at in range(0, len(in_python), per_client):
            mine, theirs = context.Pipe()
            p = context.Process(target=client, args=(theirs, station.port, in_python[at:at + per_client], bin_dir),
                                daemon=True)
            p.start()
            clients.append((p, mine))
        for at in range(0, len(native), PER_NATIVE):
            c = NativeClient(bin_dir, station.port, native[at:at + PER_NATIVE])
            clients.append((c, c))

        def ask_all(command):
            for _, conn in clients:
                conn.send(command)
            return [conn.recv() for _, conn in clients]

        pids = {"service": [station.service.pid], "broker": [station.broker.pid],
                "engines": [e.pid for e in station.engines]}
        ramp_start = time.monotonic()
        ramp_before = {k: sum(cpu_seconds(p) for p in v) for k, v in pids.items()}
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            states = ask_all("status")
            if sum(s[0] for s in states) == n or any(s[1] for s in states):
                break
            time.sleep(0.2)
        ramp = time.monotonic() - ramp_start
        ramp_cores = {k: (sum(cpu_seconds(p) for p in v) - ramp_before[k]) / ramp for k, v in pids.items()}
        broker_threads = threads_of(station.broker.pid)
        time.sleep(1)
        before = {k: sum(cpu_seconds(p) for p in v) for k, v in pids.items()}
        first = ask_all("report")
        client_before = sum(r["cpu"] for r in first)
        peers_before = sum(r["peers_cpu"] for r in first)
        ask_all("reset")
        start = time.monotonic()
        time.sleep(seconds)
        reports = ask_all("report")
        elapsed = time.monotonic() - start
        after = {k: sum(cpu_seconds(p) for p in v) for k, v in pids.items()}
        ask_all("stop")
        for p, _ in clients:
            p.join(20)

        counts = [c for r in reports for c in r["counts"]]
        stand_ins = [Group(a, f) for r in reports for a, f in r["waits"]]
        with_peers = [p for r in reports for p in r["peers"]]
        applied = [b - a for r in reports for a, b in r["applied"] if a and b]
        cores = {k: (after[k] - before[k]) / elapsed for k in before}
        total = sum(cores.values())
        client_cores = (sum(r["cpu"] for r in reports) - client_before) / elapsed
        peers_cores = (sum(r["peers_cpu"] for r in reports) - peers_before) / elapsed

        def part(wanted):
            chosen_ones = [k for k, p in enumerate(with_peers) if p == wanted]
            return figures([stand_ins[k] for k in chosen_ones], [counts[k] for k in chosen_ones], elapsed)

        result = dict(figures(stand_ins, counts, elapsed), **{
            "listeners": n,
            "engines": engines,
            "refused": sorted({w for r in reports for w in r["refused"]}),
            "cores": cores,
            "cores_total": total,
            "cpu_per_listener": total / n,
            "direct": sum(d for r in reports for d in r["direct"]),
            "client_cores": client_cores,
            "peers_cores": peers_cores,
            "client_lag_max": max(r["lag_max"] for r in reports),
            "client_ramp_lag_max": max(r["ramp_lag_max"] for r in reports),
            "ramp_seconds": ramp,
            "broker_threads": broker_threads,
            "ramp_cores": ramp_cores,
            "applied_p50": percentile(applied, 50),
            "applied_p95": percentile(applied, 95),
            "clients": len(clients),
            "groups": {"WebSocket": part(False), "rtc": part(True)},
            "steps": steps(timing_file) if timing_file else [],
        })
        return result
    finally:
        for p, _ in clients:
            if p.is_alive():
                p.kill()
        station.close()
        if timing_file:
            os.environ.pop("VELLIX_TIMING", None)
            if os.path.exists(timing_file):
                os.unlink(timing_file)


def measured_run(bin_dir, n, seconds, **options):
    """One run of the station, then of the floor for the same listeners and window (the
    station already stopped)."""
    result = one_run(bin_dir, n, seconds, **options)
    floor = floor_run(bin_dir, n, seconds)
    result["floor_cores"] = floor["cores"]
    result["floor_ratio"] = result["cores_total"] / floor["cores"] if floor["cores"] > 0 else float("inf")
    return result


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def show(r):
    print(f"{r['listeners']} listeners on {r['engines']} engines ({r['with_audio']} with audio"
          + (f", refused: {', '.join(r['refused'])}" if r["refused"] else "") + ")")
    print("  CPU, cores: " + ", ".join(f"{k} {v:.3f}" for k, v in r["cores"].items())
          + f"; together {r['cores_total']:.3f} ({100 * r['cpu_per_listener']:.2f}% of a core per listener); "
          f"floor {r['floor_cores']:.3f}, {r['floor_ratio']:.2f}x the floor")
    print(f"  {r['bytes_per_listener_s'] / 1000:.2f} kB/s per listener; {r['chunks_per_listener_s']:.1f} chunks/s; "
          f"tune to first audio p50 {1000 * r['first_audio_p50']:.0f} ms, p95 {1000 * r['first_audio_p95']:.0f} ms; "
          f"dropped chunks {r['dropped_chunks']}, rows {r['dropped_rows']}")
    print(f"  until every listener had audio ({r['ramp_seconds']:.1f} s), cores: "
          + ", ".join(f"{k} {v:.3f}" for k, v in r["ramp_cores"].items())
          + f"; the broker then had {r['broker_threads']} threads")
    print(f"  clients: {r['clients']} processes, {r['client_cores']:.3f} cores, longest event-loop lag "
          f"{1000 * r['client_lag_max']:.0f} ms while measuring, {1000 * r['client_ramp_lag_max']:.0f} ms while tuning; the broker's state with listening on came "
          f"p50 {1000 * r['applied_p50']:.0f} ms, p95 {1000 * r['applied_p95']:.0f} ms after hello")
    for label, p50, p95 in r["steps"]:
        print(f"    {label}: p50 {1000 * p50:.0f} ms, p95 {1000 * p95:.0f} ms")
    for name, g in r["groups"].items():
        if not g["count"]:
            continue
        print(f"  {name} listeners ({g['count']}, {g['with_audio']} with audio"
              + (f", {r['direct']} direct at the end; the peers' own processes took {r['peers_cores']:.3f} cores"
                 if name == "rtc" else "") + "): "
              f"{g['bytes_per_listener_s'] / 1000:.2f} kB/s, {g['chunks_per_listener_s']:.1f} chunks/s, "
              f"first audio p50 {1000 * g['first_audio_p50']:.0f} ms, p95 {1000 * g['first_audio_p95']:.0f} ms, "
              f"dropped chunks {g['dropped_chunks']}, rows {g['dropped_rows']}")


def verdicts(runs, n):
    """(what, met) of each target over the runs."""
    ratio = statistics.median(r["floor_ratio"] for r in runs)
    p95 = statistics.median(r["first_audio_p95"] for r in runs)
    return [
        (f"every listener served: {min(r['with_audio'] for r in runs)} of {n}", all(r["with_audio"] == n for r in runs)),
        (f"station cost {ratio:.2f}x the floor (median), at most {FLOOR_RATIO}x", ratio <= FLOOR_RATIO),
        (f"first audio p95 {1000 * p95:.0f} ms (median), at most {1000 * FIRST_AUDIO_P95:.0f} ms", p95 <= FIRST_AUDIO_P95),
        (f"dropped chunks {sum(r['dropped_chunks'] for r in runs)}, rows {sum(r['dropped_rows'] for r in runs)}, none",
         all(r["dropped_chunks"] == 0 and r["dropped_rows"] == 0 for r in runs)),
    ]


def judge(runs, n):
    missed = 0
    for what, met in verdicts(runs, n):
        print(f"  {'met' if met else 'MISSED'}: {what}")
        missed += not met
    return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--listeners", type=int, default=24)
    parser.add_argument("--rtc", type=int, default=None, help="listeners that go direct (default a tenth)")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--python-clients", action="store_true",
                        help="every listener in Python client processes, as before the native client")
    parser.add_argument("--timing", action="store_true", help="split the wait into the station's steps")
    parser.add_argument("--smoke", action="store_true")
    a = parser.parse_args()
    if a.smoke:
        r = measured_run(a.bin_dir, 4, 3, direct=1)
        show(r)
        if r["with_audio"] != 4 or r["chunks_per_listener_s"] <= 0:
            sys.exit("smoke run: not every listener had audio")
        if r["direct"] != 1 or r["groups"]["rtc"]["chunks_per_listener_s"] <= 0:
            sys.exit("smoke run: the rtc listener did not take its audio directly")
        # The verdicts are printed; the machine's speed does not decide a smoke run.
        judge([r], 4)
        return
    load_before = load_average()
    runs = []
    for _ in range(a.runs):
        direct = a.listeners // 10 if a.rtc is None else min(a.rtc, a.listeners)
        runs.append(measured_run(a.bin_dir, a.listeners, a.seconds, direct=direct, python_clients=a.python_clients,
                                 timing=a.timing))
        show(runs[-1])
    print(f"over {len(runs)} runs (min / median / max); load average {load_before} before, {load_average()} after:")
    for key in ("cores_total", "floor_cores", "floor_ratio", "cpu_per_listener", "bytes_per_listener_s", "first_audio_p50", "first_audio_p95",
                "applied_p95", "client_ramp_lag_max", "dropped_chunks", "dropped_rows", "broker_threads"):
        values = [r[key] for r in runs]
        print(f"  {key}: {min(values):.4g} / {statistics.median(values):.4g} / {max(values):.4g}")
    for part in ("service", "broker", "engines"):
        values = [r["cores"][part] for r in runs]
        print(f"  {part}: {min(values):.4g} / {statistics.median(values):.4g} / {max(values):.4g}")
    if judge(runs, a.listeners):
        sys.exit(1)


if __name__ == "__main__":
    main()
