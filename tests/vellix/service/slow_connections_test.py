#!/usr/bin/env python3
"""Slow connections against the real station: `vellix`, `vellix-broker` and an engine fed
by the fake rtl_tcp. 400 connections from 20 loopback addresses (127.0.0.2 to .21) send
their request head a byte every 3 s and come back 1 s after each drop, more than the
public pool holds; then fresh visitors, each from an address of its own, load the page and
listen. Every visitor must get the page and its first audio; how long each took is
printed, not judged. Further passes: 500 such connections from 250 addresses, and the
400 with the service under a descriptor limit below the pool's usual size.

Usage: slow_connections_test.py BIN_DIR
"""
import asyncio
import http.client
import json
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from public_crowds import held_by  # noqa: E402
from vellix_station import Station, exit_with, wait_for  # noqa: E402

from websockets.exceptions import WebSocketException  # noqa: E402
import websockets  # noqa: E402

BIN = sys.argv[1]
DIAL = 14074000
POOL = 300  # public connections a station holds at once
HEAD_TIME = 12  # under the service's 15 s for a request head, so a drop before it is a turning away
HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n" + b"X-Pad: " + b"p" * 400 + b"\r\n\r\n"


class SlowCrowd:
    """`count` connections spread over `addresses`, each sending one byte of a request head
    every 3 s and connecting again 1 s after it is dropped."""

    def __init__(self, port, addresses, count):
        self.port, self.addresses, self.count = port, addresses, count
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.drops = 0
        self.turned_away = 0  # dropped before the service's own time for a request head ran out
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((self.addresses[n % len(self.addresses)], 0))
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return None
        self.selector.register(s, selectors.EVENT_READ, n)
        return s

    def _run(self):
        # n -> [socket, bytes sent, last send, opened]
        live = {n: [self._open(n), 0, time.monotonic(), time.monotonic()] for n in range(self.count)}
        again = {}  # n -> when to connect again
        while not self.stopping.is_set():
            now = time.monotonic()
            for n, entry in live.items():
                s, sent, last, _ = entry
                if s is not None and now - last >= 3 and sent < len(HEAD):
                    try:
                        s.send(HEAD[sent:sent + 1])
                        entry[1], entry[2] = sent + 1, now
                    except OSError:
                        pass
            for key, _ in self.selector.select(0.2):
                s, n = key.fileobj, key.data
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(s)
                    s.close()
                    live[n][0] = None
                    self.drops += 1
                    if time.monotonic() - live[n][3] < HEAD_TIME:
                        self.turned_away += 1
                    again[n] = time.monotonic() + 1
            for n, when in list(again.items()):
                if time.monotonic() >= when:
                    del again[n]
                    live[n] = [self._open(n), 0, time.monotonic(), time.monotonic()]
        for entry in live.values():
            if entry[0] is not None:
                entry[0].close()

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


class BoundHTTP(http.client.HTTPConnection):
    def __init__(self, port, source):
        super().__init__("127.0.0.1", port, timeout=30, source_address=(source, 0))


def visit(port, source):
    """The page, then a listener from `source` until its first audio chunk; seconds taken."""
    started = time.monotonic()
    page = BoundHTTP(port, source)
    page.request("GET", "/")
    answer = page.getresponse()
    body = answer.read()
    page.close()
    if answer.status != 200 or b"<html" not in body.lower():
        raise AssertionError(f"visitor {source}: the page answered {answer.status}")
    paged = time.monotonic() - started

    async def listen():
        sock = socket.socket()
        sock.bind((source, 0))
        sock.settimeout(30)
        sock.connect(("127.0.0.1", port))
        sock.setblocking(False)
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", sock=sock, origin=f"http://127.0.0.1:{port}",
                                      max_size=None, ping_interval=None, compression=None, open_timeout=30) as ws:
            await ws.send(json.dumps({"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}))
            await ws.send(json.dumps({"t": "listen", "on": True, "codec": "pcm"}))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                m = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
                if isinstance(m, bytes) and m[0] == 1:
                    return
            raise AssertionError(f"visitor {source}: no audio")

    asyncio.run(listen())
    return paged, time.monotonic() - started


def held(station, addresses):
    """How many connections from `addresses` the service has accepted and holds open."""
    return held_by(station.processes["vellix"].pid, station.port, addresses)


def crowd_and_visitors(station, addresses, count, visitors, limit):
    crowd = SlowCrowd(station.port, addresses, count)
    crowd.start()
    try:
        # The crowd fills the pool: the service holds as many of its connections as the pool
        # has room for (without a descriptor limit, the 300 every station allows), and turns
        # away the rest as they come back, each at least once on the whole.
        full = POOL if limit is None else 1
        try:
            filled = wait_for(lambda: held(station, addresses) >= full and crowd.turned_away >= count and
                              held(station, addresses), 120, "the crowd")
        except AssertionError:
            raise AssertionError(f"the crowd never filled the pool: the service holds {held(station, addresses)} "
                                 f"of its connections, {crowd.turned_away} were turned away") from None
        served = []
        for n in range(visitors):
            source = f"127.0.0.{200 + n}"
            try:
                served.append(visit(station.port, source))
            except (OSError, AssertionError, asyncio.TimeoutError, http.client.HTTPException, WebSocketException) as e:
                served.append(None)
                print(f"visitor {source} not served: {e!r}", flush=True)
        print(f"crowd of {count} from {len(addresses)} addresses, {filled} in the pool, {crowd.drops} drops; visitors "
              f"(page s, first audio s): " + ", ".join("-" if s is None else f"{s[0]:.2f}/{s[1]:.2f}" for s in served),
              flush=True)
        return served
    finally:
        crowd.stop()


def main():
    failures = []
    few = [f"127.0.0.{2 + i}" for i in range(20)]
    many = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(250)]
    # The crowd's addresses and size, the service's descriptor limit.
    for addresses, count, limit in ((few, 400, None), (many, 500, None), (few, 400, 256)):
        station = Station(BIN, [DIAL], settings={"listeners": {"max": 50, "per_address": 5}},
                          service_wrapper=["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ())
        try:
            served = crowd_and_visitors(station, addresses, count, 15, limit)
            lost = sum(1 for s in served if s is None)
            if lost:
                failures.append(f"descriptor limit {limit or 'as given'}: {lost} of {len(served)} visitors not served")
            station.check_service(failures)
        finally:
            station.close()
    exit_with(failures)


main()
