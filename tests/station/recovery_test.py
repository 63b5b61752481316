#!/usr/bin/env python3
"""The station recovers by itself: listeners that never retune hear their station again
after each of its pieces is ended and comes back.

The station of whole_station_test.py: the spotter's engine started as the desktop program
starts it (an SDRplay RSPdx of the API stand-in streaming a recording of FT8 on 14.074
MHz), the real `vellix` and `vellix-broker` with their default folders and "attach": true.
Python3-websockets listeners tune USB to the dial and listen, once a session, at its
hello; one whose connection ends connects again, as a page opened again does, and asks
the same. In turn the engine, the broker and the service are ended at once (SIGKILL) and
started again as they were; after each return every listener must have audio again (waited
for, up to a minute on a busy computer: how soon is a benchmark's figure, not this test's),
and none may be told that the receiver could not open a channel.

Usage: recovery_test.py BIN_DIR SDRPLAY_STAND_IN
"""
import asyncio
import glob
import json
import os
import signal
import socket
import sys
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vellix_station import WholeStation, free_port, wait_for  # noqa: E402

BIN, SDRPLAY = sys.argv[1], sys.argv[2]
DIAL, CENTRE = 14074000, 14076000
LISTENERS = 6
BACK_WITHIN = 60.0


class Listener:
    def __init__(self, number, port):
        self.number = number
        self.url = f"ws://127.0.0.1:{port}/ws"
        self.origin = f"http://127.0.0.1:{port}"
        self.lock = threading.Lock()
        self.audio = []      # arrival times of audio chunks
        self.refusals = []
        self.sessions = 0
        self.tunes = 0       # tune requests sent, one a session
        self.stopping = False

    def audio_after(self, moment):
        with self.lock:
            later = [t for t in self.audio if t > moment]
        return later[0] if later else None

    async def run(self):
        while not self.stopping:
            try:
                async with websockets.connect(self.url, origin=self.origin, max_size=None, ping_interval=None,
                                              open_timeout=5) as ws:
                    self.sessions += 1
                    async for message in ws:
                        if isinstance(message, bytes):
                            if message[:1] == b"\x01":
                                with self.lock:
                                    self.audio.append(time.monotonic())
                            continue
                        m = json.loads(message)
                        if m["t"] == "hello":
                            self.tunes += 1
                            await ws.send(json.dumps({"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}))
                            await ws.send(json.dumps({"t": "listen", "on": True, "codec": "pcm"}))
                        elif m["t"] == "refused":
                            with self.lock:
                                self.refusals.append(m)
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                pass
            await asyncio.sleep(0.3)


def answers(path, family=socket.AF_UNIX):
    with socket.socket(family) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def all_back(listeners, since, what):
    """Every listener has audio within BACK_WITHIN seconds of `since`."""
    deadline = since + BACK_WITHIN
    while time.monotonic() < deadline and not all(l.audio_after(since) for l in listeners):
        time.sleep(0.05)
    late = {l.number: l.audio_after(since) for l in listeners}
    silent = [n for n, t in late.items() if t is None or t > deadline]
    assert not silent, f"after {what}: listeners {silent} had no audio within {BACK_WITHIN} s"
    worst = max(t - since for t in late.values())
    print(f"{what}: every listener had audio again {worst:.2f} s after its return", flush=True)


def main():
    station = WholeStation(BIN)
    listeners = []
    try:
        port = free_port()
        station.start_web_sdr(port, listeners={"per_address": 50})
        engine = station.start_rspdx_spotter(SDRPLAY, CENTRE, DIAL, 1200)
        station.wait_for_receivers(1)
        [control] = glob.glob(os.path.join(station.places["control_sockets"], "*.sock"))

        listeners = [Listener(n, port) for n in range(1, LISTENERS + 1)]
        async def everyone():
            await asyncio.gather(*(l.run() for l in listeners))
        threading.Thread(target=lambda: asyncio.run(everyone()), daemon=True).start()
        start = time.monotonic()
        wait_for(lambda: all(l.audio_after(start) for l in listeners), 60, "every listener's first audio")

        # The spotter's engine fails and the desktop program starts it again.
        station.stop(engine, signal.SIGKILL)
        time.sleep(1)
        station.again(engine)
        wait_for(lambda: answers(control), 60, "the engine's control socket")
        all_back(listeners, time.monotonic(), "the engine was ended and started again")

        station.stop("broker", signal.SIGKILL)
        station.again("broker")
        all_back(listeners, time.monotonic(), "the broker was ended and started again")

        station.stop("vellix", signal.SIGKILL)
        station.again("vellix")
        wait_for(lambda: answers(("127.0.0.1", port), socket.AF_INET), 30, "the service's public port")
        all_back(listeners, time.monotonic(), "the service was ended and started again")

        for l in listeners:
            texts = [r["text"] for r in l.refusals]
            assert not any("could not open a channel" in t for t in texts), f"listener {l.number}: {texts}"
            # One tune a session: the audio came back without the listener tuning again.
            assert l.tunes == l.sessions, f"listener {l.number}: {l.tunes} tunes in {l.sessions} sessions"
        print("refusals:", sorted({r["text"] for l in listeners for r in l.refusals}) or "none")
    except BaseException:
        print(station.logs(6000), file=sys.stderr)
        raise
    finally:
        for l in listeners:
            l.stopping = True
        station.close()


if __name__ == "__main__":
    main()
