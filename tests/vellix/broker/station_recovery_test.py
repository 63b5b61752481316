#!/usr/bin/env python3
"""The station recovers by itself: listeners that never retune hear their station again
after each of its pieces is ended and comes back.

The whole station of tests/support/vellix_station.py: a spotter engine (the real `morlith`
fed in real time by the fake rtl_tcp) that the real `vellix-broker` attaches to, and the
real `vellix` service. Listeners (python3-websockets) tune USB to the engine's carrier and
listen once per session, at its hello; a listener whose connection ends connects again, as
a page that is opened again does, and asks the same. In turn the engine, the broker and
the service are ended at once (SIGKILL) and started again; after each return every
listener must have audio within 5 s, and no listener may be told that the receiver could
not open a channel.

Usage: station_recovery_test.py BIN_DIR
"""
import asyncio
import json
import os
import sys
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from vellix_station import Station, wait_for  # noqa: E402

BIN = sys.argv[1]
DIAL = 14074000
LISTENERS = 6
BACK_WITHIN = 5.0


class Listener:
    def __init__(self, number, port):
        self.number = number
        self.url = f"ws://127.0.0.1:{port}/ws"
        self.lock = threading.Lock()
        self.audio = []      # arrival times of audio chunks
        self.refusals = []
        self.sessions = 0
        self.tunes = 0       # tune requests sent, one per session
        self.stopping = False

    def audio_after(self, moment):
        with self.lock:
            later = [t for t in self.audio if t > moment]
        return later[0] if later else None

    async def run(self):
        while not self.stopping:
            try:
                async with websockets.connect(self.url, max_size=None, ping_interval=None, open_timeout=5) as ws:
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


def run_listeners(listeners, loop):
    asyncio.set_event_loop(loop)
    loop.run_until_complete(asyncio.gather(*(l.run() for l in listeners)))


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
    station = Station(BIN, [DIAL], settings={"listeners": {"per_address": 50}})
    listeners = [Listener(n, station.port) for n in range(1, LISTENERS + 1)]
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=run_listeners, args=(listeners, loop), daemon=True)
    thread.start()
    try:
        start = time.monotonic()
        wait_for(lambda: all(l.audio_after(start) for l in listeners), 60, "every listener's first audio")

        station.restart_engine(0)
        all_back(listeners, time.monotonic(), "the engine was ended and started again")

        station.restart_broker()
        all_back(listeners, time.monotonic(), "the broker was ended and started again")

        station.restart_service()
        all_back(listeners, time.monotonic(), "the service was ended and started again")

        for l in listeners:
            texts = [r["text"] for r in l.refusals]
            assert not any("could not open a channel" in t for t in texts), f"listener {l.number}: {texts}"
            # One tune a session: a listener's audio came back without its tuning again.
            assert l.tunes == l.sessions, f"listener {l.number}: {l.tunes} tunes in {l.sessions} sessions"
        print("refusals:", sorted({r["text"] for l in listeners for r in l.refusals}) or "none")
    except BaseException:
        for name in ("vellix", "broker", "engine-0"):
            print(f"---- {name}.log ----\n" + station.log(name)[-6000:], file=sys.stderr)
        raise
    finally:
        for l in listeners:
            l.stopping = True
        station.close()


if __name__ == "__main__":
    main()
