#!/usr/bin/env python3
"""The service crashes and comes back, as its service manager restarts it: the real `vellix`,
`vellix-broker` and a spotter engine. The broker, waiting for the service past its grace
period, must link again once the service is back, and a listener then hears the station
again without the broker being touched.

Usage: service_restart_test.py BIN_DIR
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from vellix_station import Listener, Station, wait_for  # noqa: E402

BIN = sys.argv[1]
DIAL = 14074000
LINKED = "connected to the Vellix service"
GIVEN_UP = "the Vellix service is stopped: the receivers it shared are stopped too"
TUNE = [{"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}, {"t": "listen", "on": True, "codec": "pcm"}]


def hears(station):
    listener = Listener(station.port, TUNE)
    try:
        wait_for(lambda: listener.binary.get(1, 0) >= 5, 60, "audio:\n" + station.logs())
    finally:
        listener.close()


def lines(station, text):
    return station.log("broker").count(text + "\n")


def main():
    station = Station(BIN, [DIAL])
    try:
        hears(station)
        broker = station.processes["broker"]
        station.stop("vellix", signal.SIGKILL)
        # The broker goes past its grace and waits for the service.
        wait_for(lambda: lines(station, GIVEN_UP) == 1, 60, "the broker giving up:\n" + station.logs())
        linked = lines(station, LINKED)
        station.again("vellix")
        wait_for(lambda: lines(station, LINKED) == linked + 1, 60, "the broker linking again:\n" + station.logs())
        assert broker.poll() is None, "the broker ended"
        hears(station)
        print("the broker linked again once the service was back, and a listener heard the station")
    finally:
        station.close()


if __name__ == "__main__":
    main()
