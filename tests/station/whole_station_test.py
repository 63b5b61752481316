#!/usr/bin/env python3
"""The whole station on one account, with nothing placed by hand.

The spotter's engine is started as the desktop program starts it: its session planned and
its profile written by the planner's own code, its folders the programs' own. Its receiver
is an SDRplay RSPdx (the API stand-in) streaming a recording, made by morlith-iq-synth, of
one FT8 period of "CQ K1ABC FN42" on 14.074 MHz, looped on every 15 s of UTC; the real jt9
decodes it into the spotter's ALL.TXT. The real `vellix` and `vellix-broker` run with their
default folders and "attach": true. The broker must list the spotter's receiver under its
device name, and the decodes must reach a python3-websockets listener's spots.

Usage: whole_station_test.py BIN_DIR SDRPLAY_STAND_IN
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vellix_station import Listener, WholeStation, free_port, wait_for  # noqa: E402

BIN, SDRPLAY = sys.argv[1], sys.argv[2]
DIAL, AUDIO, CENTRE = 14074000, 1200, 14076000


def decode_log(station):
    try:
        with open(station.places["decode_log"], errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return "(none)"


def main():
    station = WholeStation(BIN)
    listener = None
    try:
        # The owner's web SDR settings: a free port, not listed, the spotter's receivers shared.
        port = free_port()
        station.start_web_sdr(port)

        # Start receivers in the desktop program: one RSPdx on 20 m FT8 (the defaults).
        station.start_rspdx_spotter(SDRPLAY, CENTRE, DIAL, AUDIO)

        # The broker finds the spotter's engine where the desktop program keeps it, and names
        # it from the spotter's own receiver list.
        station.wait_for_receivers(1)
        listed = [l for l in station.log("broker").splitlines() if l.startswith("receivers: ")][-1]
        assert listed.startswith("receivers: SDRplay RSPdx "), listed + "\n" + station.logs()

        # Tuned as the page tunes on opening: a session that never tunes holds no place.
        listener = Listener(port, sends=[{"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}])
        wait_for(lambda: listener.of("station"), 30, "the station message")

        # The spotter's decodes reach the listener as spots.
        def spotted():
            for message in listener.of("spots"):
                for frequency, sender, mode, snr, at in message["spots"]:
                    if sender == "K1ABC" and mode == "FT8" and frequency == DIAL + AUDIO:
                        return frequency, snr, at
            return None
        try:
            frequency, snr, at = wait_for(spotted, 120, "K1ABC's spot")
        except AssertionError:
            raise AssertionError(f"no spot reached the listener; ALL.TXT:\n{decode_log(station)}\n"
                                 f"station: {listener.of('station')[-1]}\nlast messages: {listener.texts[-5:]}\n"
                                 + station.logs())
        assert abs(at - time.time()) < 900, at
        assert " 14.074 Rx FT8 " in decode_log(station), decode_log(station)
        print(f"whole station: broker {listed!r}; spot K1ABC at {frequency} Hz, {snr} dB")
    finally:
        if listener:
            listener.close()
        station.close()


if __name__ == "__main__":
    main()
