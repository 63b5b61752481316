#!/usr/bin/env python3
"""What crowds make the service take it gives back once they have gone: the real station
(`vellix`, `vellix-broker` and an engine fed by the fake rtl_tcp) under each kind of crowd
in turn, twice; after each round the service's descriptors and threads come back to their
level, and then its resident size to within a few megabytes of where it began (the
program's own code that the crowds brought in counts in that).

Usage: memory_after_crowds_test.py BIN_DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from public_crowds import CrowdApart, visitors  # noqa: E402
from vellix_station import Station, exit_with, wait_for  # noqa: E402

DIAL = 14074000
KINDS = ("slow", "ws-idle", "pipeliner", "ws-offer")
ROOM_KB = 6 * 1024


def levels(pid):
    """The service's open descriptors, threads and resident size (kB)."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return len(os.listdir(f"/proc/{pid}/fd")), int(status["Threads"][0]), int(status["VmRSS"][0])


def main():
    station = Station(sys.argv[1], [DIAL], settings={"listeners": {"max": 200}})
    failures = []
    try:
        pid = station.service.pid
        visitors(station.port, ["127.66.1.1"], DIAL)  # the page and a listener, once, before counting
        start = levels(pid)
        print(f"start: {start[0]} descriptors, {start[1]} threads, {start[2]} kB", flush=True)
        for round_ in range(2):
            for n, kind in enumerate(KINDS):
                addresses = [f"127.66.{10 + round_ * 10 + n}.{1 + i}" for i in range(150)]
                crowd = CrowdApart(station.port, addresses, 300, kind).start()
                served = visitors(station.port, [f"127.66.2.{1 + round_ * 10 + n}"], DIAL)
                crowd.stop()
                failures += [f"round {round_ + 1}, {kind}: {s}" for s in served if not isinstance(s, tuple)]
            wait_for(lambda: levels(pid)[0] <= start[0] + 2 and levels(pid)[1] <= start[1] + 1, 60,
                     "the service's descriptors and threads back at their level")
            try:
                wait_for(lambda: levels(pid)[2] <= start[2] + ROOM_KB, 30, "its memory back")
            except AssertionError:
                failures.append(f"round {round_ + 1}: {levels(pid)[2]} kB resident, {start[2]} kB before the crowds")
            print(f"round {round_ + 1}: {levels(pid)}", flush=True)
        station.check_service(failures)
    finally:
        station.close()
    exit_with(failures)


main()
