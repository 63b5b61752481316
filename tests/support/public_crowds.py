"""Crowds that hold the web SDR's public port and visitors who must still get through, for
the tests and the benchmark that run them against the real station.

`Crowd` keeps `count` connections from `addresses` (taken in turn) open on a thread of its
own, each of one kind, and connects again at once whenever one is dropped:

- "slow": a request head begun, one more byte every `every` seconds (never finished);
- "ws-idle": a WebSocket opened to "/ws" that then says nothing (what the service sends
  is read and thrown away);
- "ws-offer": the same WebSocket, which offers a WebRTC peer (a browser's data-channel
  offer, `OFFER`) at once and never tunes;
- "pipeliner": a 2 kB receive buffer, `requests` GETs of one file written at once, and
  nothing ever read.

`CrowdApart` is the same in a process of its own. `held_by` counts, from the service's own
descriptors, the connections from a crowd's addresses that the service holds
(`descriptors_held`: beside all its descriptors, from the same look). `visit` is a fresh visitor: six connections at once, keep-alive, that fetch the page and
the files it names, then a listener that tunes, switches audio on and waits for its first
audio message.
"""
import asyncio
import http.client
import ipaddress
import json
import multiprocessing
import os
import re
import select
import socket
import struct
import threading
import time

import websockets
from websockets.exceptions import WebSocketException

from rtc_offer import OFFER
from spread_namespace import host_for, loopback_for

KINDS = ("slow", "ws-idle", "ws-offer", "pipeliner")



def text_frame(text):
    """One masked WebSocket text frame, as a client sends it (the mask key all zero)."""
    data = text.encode()
    if len(data) < 126:
        head = bytes([0x81, 0x80 | len(data)])
    else:
        head = bytes([0x81, 0x80 | 126]) + len(data).to_bytes(2, "big")
    return head + b"\0\0\0\0" + data


class Crowd:
    def __init__(self, port, addresses, count, kind, every=10.0, requests=400, path="/main.js"):
        assert kind in KINDS, kind
        self.port, self.addresses, self.count, self.kind = port, list(addresses), count, kind
        self.every = every
        self.head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Pad: " + b"p" * 400 + b"\r\n\r\n"
        self.upgrade = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
        self.pipeline = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * requests).encode()
        self.offer = text_frame(json.dumps({"t": "rtc", "type": "offer", "sdp": OFFER}))
        self.stopping = threading.Event()
        self.connected = 0  # connections made, reconnections included
        self.drops = 0
        self.upgraded = 0   # WebSocket handshakes answered
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, n):
        s = socket.socket()
        try:
            if self.kind == "pipeliner":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.bind((self.addresses[n % len(self.addresses)], 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
            first = {"slow": self.head[:1], "ws-idle": self.upgrade, "ws-offer": self.upgrade,
                     "pipeliner": self.pipeline}[self.kind]
            sent = s.send(first)
        except OSError:
            s.close()
            return None
        self.connected += 1
        return [s, sent, time.monotonic(), False]

    def _run(self):
        poller = select.poll()
        live = {}    # descriptor -> (n, [socket, bytes sent, last send, upgraded])
        again = []   # connections to make again
        watch = select.POLLRDHUP | select.POLLHUP | select.POLLERR
        if self.kind != "pipeliner":
            watch |= select.POLLIN

        def make(n):
            entry = self._open(n)
            if entry is None:
                again.append(n)
                return
            live[entry[0].fileno()] = (n, entry)
            poller.register(entry[0], watch)

        for n in range(self.count):
            if self.stopping.is_set():
                break
            make(n)
        while not self.stopping.is_set():
            now = time.monotonic()
            if self.kind == "slow":
                for n, entry in live.values():
                    if now - entry[2] >= self.every and entry[1] < len(self.head):
                        try:
                            entry[1] += entry[0].send(self.head[entry[1]:entry[1] + 1])
                        except OSError:
                            pass
                        entry[2] = now
            elif self.kind == "pipeliner":
                for n, entry in live.values():
                    if entry[1] < len(self.pipeline):
                        try:
                            entry[1] += entry[0].send(self.pipeline[entry[1]:])
                        except OSError:
                            pass
            for fd, events in poller.poll(100):
                n, entry = live[fd]
                gone = bool(events & (select.POLLHUP | select.POLLERR | select.POLLRDHUP))
                if events & select.POLLIN and self.kind != "pipeliner":
                    try:
                        data = entry[0].recv(65536)
                    except BlockingIOError:
                        data = None
                    except OSError:
                        data = b""
                    if data == b"":
                        gone = True
                    elif data and not entry[3] and b" 101 " in data:
                        entry[3] = True
                        self.upgraded += 1
                        if self.kind == "ws-offer":
                            try:
                                entry[0].send(self.offer)
                            except OSError:
                                pass
                if gone:
                    poller.unregister(fd)
                    del live[fd]
                    entry[0].close()
                    self.drops += 1
                    again.append(n)
            while again and not self.stopping.is_set():
                make(again.pop(0))
                if len(again) > self.count:
                    break
        for n, entry in live.values():
            entry[0].close()

    def start(self, seconds=120):
        """Starts the crowd and waits until all of it has connected once."""
        self.thread.start()
        deadline = time.monotonic() + seconds
        while self.connected < self.count and time.monotonic() < deadline:
            time.sleep(0.1)
        if self.kind in ("ws-idle", "ws-offer"):
            while self.upgraded < min(self.count, 10) and time.monotonic() < deadline:
                time.sleep(0.1)
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(20)


class CrowdApart:
    """A `Crowd` in a process of its own, so that its busy loop takes no time from the
    visitors measured beside it."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        context = multiprocessing.get_context("fork")
        self.stopping, self.ready = context.Event(), context.Event()
        self.counts = context.Array("q", 2)
        self.process = context.Process(target=self._run, daemon=True)

    def _run(self):
        crowd = Crowd(*self.args, **self.kwargs).start()
        self.ready.set()
        while not self.stopping.wait(0.5):
            self.counts[0], self.counts[1] = crowd.connected, crowd.drops
        crowd.stop()
        self.counts[0], self.counts[1] = crowd.connected, crowd.drops

    @property
    def connected(self):
        return self.counts[0]

    @property
    def drops(self):
        return self.counts[1]

    def start(self, seconds=150):
        self.process.start()
        self.ready.wait(seconds)
        return self

    def stop(self):
        self.stopping.set()
        self.process.join(30)


def _address(hex_text):
    """An address of /proc/net/tcp or tcp6 (IPv4 mapped into IPv6 given as IPv4)."""
    words = [struct.pack("<I", int(hex_text[i:i + 8], 16)) for i in range(0, len(hex_text), 8)]
    address = ipaddress.ip_address(b"".join(words))
    return str(getattr(address, "ipv4_mapped", None) or address)


def _tcp_peers(pid, port):
    """Socket inode -> remote address of every established TCP connection to local `port`
    in the network namespace of process `pid` (a dual-stack listener's IPv4 peers are in
    tcp6)."""
    peers = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                if state == "01" and int(local.split(":")[1], 16) == port:
                    peers[inode] = _address(remote.split(":")[0])
    return peers


def held_by(pid, port, addresses):
    """How many connections from `addresses` to `port` the process `pid` holds open (its
    accepted sockets, not those still waiting in the listen queue)."""
    return descriptors_held(pid, port, addresses)[1]


def descriptors_held(pid, port, addresses):
    """The open descriptors of process `pid` and, of them, its connections from `addresses`
    to `port`, from one look at them (a flood's connections come and go by the hundred)."""
    wanted = set(addresses)
    peers = _tcp_peers(pid, port)
    descriptors = os.listdir(f"/proc/{pid}/fd")
    held = 0
    for fd in descriptors:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and peers.get(link[8:-1]) in wanted:
            held += 1
    return len(descriptors), held


class BoundHTTP(http.client.HTTPConnection):
    def __init__(self, port, source, timeout):
        super().__init__(loopback_for(source)[0], port, timeout=timeout, source_address=(source, 0))


class BoundHTTPS(http.client.HTTPSConnection):
    def __init__(self, port, source, timeout, tls):
        super().__init__(loopback_for(source)[0], port, timeout=timeout, source_address=(source, 0), context=tls)


def page_files(body):
    """The page's own files that `body` (the page's HTML, or a module's script) names."""
    names = re.findall(rb"""(?:src=|href=|from |import )["'](?:\./|/)?([A-Za-z0-9_.-]+\.(?:js|css|svg|png|ico))["']""", body)
    return sorted({"/" + n.decode() for n in names})


def visit(port, source, dial, seconds=20, connections=6, tls=None):
    """A fresh visitor from `source`: `connections` keep-alive connections opened at once
    fetch the page and its files (and stay open, as a browser keeps them), then a listener
    waits for its first audio message; over TLS with the client context `tls` when given.
    Returns (page seconds, first audio seconds); raises AssertionError when not served."""
    started = time.monotonic()
    deadline = started + seconds
    errors = []
    answers = {}
    kept = [None] * connections

    def fetch(k, paths):
        try:
            if kept[k] is None:
                left = max(1.0, deadline - time.monotonic())
                kept[k] = BoundHTTPS(port, source, left, tls) if tls else BoundHTTP(port, source, left)
            for p in paths:
                kept[k].request("GET", p)
                a = kept[k].getresponse()
                body = a.read()
                if a.status != 200:
                    raise AssertionError(f"{p} answered {a.status}")
                answers[p] = body
        except (OSError, AssertionError, http.client.HTTPException) as e:
            errors.append(f"connection {k}: {e!r}")

    def each(shares):
        threads = [threading.Thread(target=fetch, args=(k, shares[k])) for k in range(connections) if shares[k]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    try:
        # Every connection asks for the page first, as a browser's parallel loads reach it.
        each([["/"]] * connections)
        if errors:
            raise AssertionError(f"visitor {source}: the page not served: " + "; ".join(errors))
        # Then the files it names, and those their scripts import, a round at a time.
        wanted = page_files(answers["/"])
        while wanted:
            each([wanted[k::connections] for k in range(connections)])
            missing = [f for f in wanted if f not in answers]
            if missing or errors:
                raise AssertionError(f"visitor {source}: page files not served {missing}: " + "; ".join(errors))
            wanted = sorted({f for w in wanted for f in page_files(answers[w]) if f not in answers})
        paged = time.monotonic() - started
        return paged, _listen(port, source, dial, deadline, started, tls)
    finally:
        for c in kept:
            if c is not None:
                c.close()


def _listen(port, source, dial, deadline, started, tls):
    scheme = "wss" if tls else "ws"

    station, family = loopback_for(source)
    host = host_for(source, port)

    async def listen():
        sock = socket.socket(family)
        sock.bind((source, 0))
        sock.settimeout(max(1.0, deadline - time.monotonic()))
        sock.connect((station, port))
        sock.setblocking(False)
        named = {"server_hostname": station} if tls else {}
        async with websockets.connect(f"{scheme}://{host}/ws", sock=sock, ssl=tls, **named,
                                      origin=f"{scheme.replace('ws', 'http')}://{host}", max_size=None,
                                      ping_interval=None, compression=None,
                                      open_timeout=max(1.0, deadline - time.monotonic())) as ws:
            try:
                await ws.send(json.dumps({"t": "tune", "f": dial, "mode": "USB", "bw": 2800}))
                await ws.send(json.dumps({"t": "listen", "on": True, "codec": "pcm"}))
            except websockets.ConnectionClosed:
                pass  # refused: what was said before the close is still read below
            while time.monotonic() < deadline:
                m = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
                if isinstance(m, bytes) and m[0] == 1:
                    return
                if isinstance(m, str) and json.loads(m).get("t") == "refused":
                    raise AssertionError(f"visitor {source}: refused: {m}")
            raise AssertionError(f"visitor {source}: no audio in time")

    try:
        asyncio.run(listen())
    except (OSError, asyncio.TimeoutError, WebSocketException) as e:
        raise AssertionError(f"visitor {source}: listener: {e!r}")
    return time.monotonic() - started


def visitors(port, sources, dial, seconds=20):
    """`visit` from each source in turn: a list of (page s, audio s) or the failure text."""
    served = []
    for source in sources:
        try:
            served.append(visit(port, source, dial, seconds))
        except AssertionError as e:
            served.append(str(e))
    return served
