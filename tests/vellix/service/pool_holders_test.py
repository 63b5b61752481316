#!/usr/bin/env python3
"""Whoever holds the public port's connections, fresh visitors still get through: the real
station (`vellix`, `vellix-broker` and an engine fed by the fake rtl_tcp) under one crowd
that connects again at once whenever it is dropped, then visitors from addresses of their
own, each loading the page over six keep-alive connections opened at once and listening
until its first audio. Every visitor must be served, with the service as it starts and
again under a 200-descriptor limit, while the crowd holds (counted from the service's own
descriptors) most of the connections the service may hold.

Crowds (the first argument):
  one-per-address  300 connections from 300 addresses, a request-head byte every 10 s
  idle-websockets  300 WebSockets from 20 addresses of 20 networks that open and say
                   nothing (one session each is admitted, within the receivers' listener
                   places)
  pipeliners       320 connections from 40 addresses, 400 GETs each, never reading
  untuned-websockets  300 WebSockets from 150 addresses, two each (as many as one address
                   may listen), that never tune
  untuned-offers   the same, each offering a WebRTC peer at once

The service itself must show that the crowd held its pool (its own sockets), and it must
make no WebRTC peer (no "rtc-peer" thread) for a session that holds no listener place.

Usage: pool_holders_test.py CROWD BIN_DIR
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from public_crowds import Crowd, held_by, visitors  # noqa: E402
from vellix_station import Station, exit_with  # noqa: E402

DIAL = 14074000
CROWDS = {
    "one-per-address": dict(kind="slow", count=300, addresses=[f"127.60.{i // 250}.{1 + i % 250}" for i in range(300)]),
    "idle-websockets": dict(kind="ws-idle", count=300, addresses=[f"127.61.{i}.1" for i in range(20)],
                            listeners={"per_address": 1}),
    "pipeliners": dict(kind="pipeliner", count=320, addresses=[f"127.62.0.{1 + i}" for i in range(40)]),
    "untuned-websockets": dict(kind="ws-idle", count=300, addresses=[f"127.64.0.{1 + i}" for i in range(150)]),
    "untuned-offers": dict(kind="ws-offer", count=300, addresses=[f"127.65.0.{1 + i}" for i in range(150)]),
}
def peer_threads(pid):
    """The service's threads that run a WebRTC peer."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == "rtc-peer"
        except OSError:
            pass
    return count


class Watch:
    """The most peer threads the service runs while the crowd is on, looked at every 0.2 s."""

    def __init__(self, pid):
        self.pid, self.most, self.stopping = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.2):
            try:
                self.most = max(self.most, peer_threads(self.pid))
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        return self.most


# The service's pool: 300 connections, fewer under a descriptor limit (what the process may
# open less its own); of that a crowd must hold nine in ten.
POOL = 300
OWN = 64


def holds(station, c, limit, seconds=60):
    """Waits until the crowd holds its share of the service's pool: (connections held,
    the failure or None)."""
    want = int(0.9 * min(c["count"], POOL, (limit - OWN) if limit else POOL))
    deadline = time.monotonic() + seconds
    most = 0
    while time.monotonic() < deadline:
        most = max(most, held_by(station.service.pid, station.port, c["addresses"]))
        if most >= want:
            return most, None
        time.sleep(0.2)
    return most, f"limit {limit or 'as given'}: the service held at most {most} of the crowd's connections, not {want}"


def run(bin_dir, name, c, limit):
    """The crowd, then the visitors; the failures."""
    # Places for every visitor whatever the crowd's sessions hold of them.
    station = Station(bin_dir, [DIAL], settings={"listeners": dict({"max": 200}, **c.get("listeners", {}))},
                      service_wrapper=["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ())
    failures = []
    try:
        pid = station.service.pid
        watch = Watch(pid)
        crowd = Crowd(station.port, c["addresses"], c["count"], c["kind"]).start()
        try:
            # Visitors are served while the crowd holds the pool, not beside a crowd the service never took in.
            held = [holds(station, c, limit)]
            served = visitors(station.port, [f"127.63.0.{1 + n}" for n in range(6)], DIAL)
            held.append(holds(station, c, limit))
        finally:
            crowd.stop()
            peers = watch.stop()
        failures += [f for _, f in held if f]
        if peers:
            failures.append(f"limit {limit or 'as given'}: {peers} WebRTC peers for sessions holding no place")
        print(f"{name}, descriptor limit {limit or 'as given'}: {crowd.connected} connections made, {crowd.drops} "
              f"dropped, {held[0][0]} and {held[1][0]} held by the service before and after the visitors; "
              "visitors (page s/first audio s): " +
              ", ".join(f"{s[0]:.2f}/{s[1]:.2f}" if isinstance(s, tuple) else "-" for s in served), flush=True)
        failures += [f"limit {limit or 'as given'}: {s}" for s in served if not isinstance(s, tuple)]
        station.check_service(failures)
    finally:
        station.close()
    return failures


def main():
    name, bin_dir = sys.argv[1], sys.argv[2]
    # As the service starts, and under a descriptor limit that makes its pool smaller than the crowd.
    failures = run(bin_dir, name, CROWDS[name], None) + run(bin_dir, name, CROWDS[name], 200)
    exit_with(failures)


main()
