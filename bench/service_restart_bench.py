#!/usr/bin/env python3
"""How long listeners wait for the station after its service crashes: the real `vellix`,
`vellix-broker` and a spotter engine; a listener hears the station, `vellix` is killed
(SIGKILL) and started again AWAY seconds later, as its service manager restarts it. For
each run: from the service's public port answering again to the broker's link ("connected
to the Vellix service" in its log), and from the kill to a new listener's first audio.
Targets: every run within 1 s of the port answering, and within 1 s of the restart delay;
exits 1 when one is missed. --smoke: one run of 2 s away that sets no figure against its
target: it checks that the station came back and that the judge works (judge.py).

Usage: service_restart_bench.py BIN_DIR [--runs N] [--away S] [--smoke]
"""
import argparse
import os
import signal
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from vellix_station import Listener, Station, wait_for  # noqa: E402
from judge import Judge  # noqa: E402

DIAL = 14074000
LINKED = "connected to the Vellix service\n"
LINK_TARGET = 1.0   # after the port answers
AUDIO_TARGET = 1.0  # after the restart delay
TUNE = [{"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}, {"t": "listen", "on": True, "codec": "pcm"}]


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def first_audio(station, seconds=60):
    listener = Listener(station.port, TUNE)
    try:
        wait_for(lambda: listener.binary.get(1, 0) >= 1, seconds, "audio")
        return time.monotonic()
    finally:
        listener.close()


def poll(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return time.monotonic()
        time.sleep(0.005)
    raise AssertionError("timed out")


def figures(judge, name, values, target):
    """Prints the spread beside the target, a bound every run keeps."""
    print(f"{name}: min {min(values):.2f} s, median {statistics.median(values):.2f} s, max {max(values):.2f} s "
          f"({', '.join(f'{v:.2f}' for v in values)}) - {judge.at_most(max(values), target)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--away", type=float, default=10.0)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.away = 1, 2.0
    station = Station(args.bin, [DIAL])
    linked_after_up, audio_after_kill = [], []
    judge = Judge(args.smoke)
    try:
        first_audio(station)
        for _ in range(args.runs):
            links = station.log("broker").count(LINKED)
            killed = time.monotonic()
            station.stop("vellix", signal.SIGKILL)
            time.sleep(args.away)  # the service manager's restart delay
            station.again("vellix")
            up = poll(lambda: port_answers(station.port), 60)
            linked = poll(lambda: station.log("broker").count(LINKED) > links, 120)
            heard = first_audio(station)
            linked_after_up.append(linked - up)
            audio_after_kill.append(heard - killed)
        print(f"{args.runs} runs, the service away {args.away:.1f} s each; load: {os.getloadavg()[0]:.2f}")
        figures(judge, "broker linked after the service's port answered", linked_after_up, LINK_TARGET)
        figures(judge, "a listener's first audio after the kill", audio_after_kill, args.away + AUDIO_TARGET)
    finally:
        station.close()
    sys.exit(judge.finish())


if __name__ == "__main__":
    main()
