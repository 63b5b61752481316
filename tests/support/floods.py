"""What one computer sends the web SDR cheaply, for the benchmark and the tests that run it
against the real station. Each flood runs in a process of its own (`Apart`), so that its
busy loops take no time from the visitors measured beside it, and keeps its counts in
shared memory: `sent` (connections or frames made), `closed` (connections the service
ended, or that could not be made) and `held` (sessions that reached what they came for).

- `hello`: a recorded TLS ClientHello sent from one address (or round-robin from a list of
  them) `rate` times a second, each connection closed at once: the sender does no
  cryptography.
- `resets`: WebSocket upgrades round-robin from `addresses`, `rate` a second, each reset as
  soon as the service's first message arrives.
- `frames`: WebSockets from each of `addresses` that send frames no message handler looks
  at as fast as they can (`kind` "binary": 1-byte binary messages; "continuation": a text
  message begun and continued by empty frames for ever); connected again at once when
  closed.
- `handshakes`: full TLS handshakes from each of `addresses`, one after another as fast as
  the service answers, each connection closed after its handshake.
- `untuned`: WebSockets that read everything and answer pings, never tune, and (with
  `offer`) send a data-channel offer after the hello; connected again at once when closed.
- `control`: WebSockets that send unsolicited pong (or ping) frames as fast as they can
  (`sent` counts frames), connected again a second after they are closed: one that came
  back at once would be a connection flood, what the hello floods measure.
- `holders`: listeners that tune and switch audio on, then either read only `read_rate`
  bytes a second (slow readers) or read everything and never answer "Still listening?"
  (silent); connected again at once when ended.

`client_hello()` is a ClientHello made in memory by python3's own ssl module, no server
taking part; the hello flood sends that record again and again.
"""
import asyncio
import base64
import json
import multiprocessing
import os
import socket
import ssl
import struct
import threading
import time

import websockets

from rtc_offer import OFFER
from spread_namespace import host_for, loopback_for

SENT, CLOSED, HELD = 0, 1, 2


def unverified_tls():
    """A TLS client context that takes any certificate (the station's is a test one)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def client_hello(server_name="station.test"):
    """The first flight of a TLS client (a ClientHello record) for `server_name`."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = unverified_tls().wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[:1] == b"\x16" and len(hello) > 200, "no ClientHello made"
    return hello


def _add(counts, which, n=1):
    with counts.get_lock():
        counts[which] += n


def service_seconds(pid):
    """CPU seconds the process `pid` has used (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _on_threads(each, items):
    """`each(item)` on a thread of its own for every item, until all have ended."""
    threads = [threading.Thread(target=each, args=(item,), daemon=True) for item in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def _as_tasks(each, items, stop):
    """The coroutine `each(item)` for every item on one event loop, until `stop` is set."""
    async def run():
        tasks = [asyncio.ensure_future(each(item)) for item in items]
        while not stop.is_set():
            await asyncio.sleep(0.2)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(run())


def _connect(port, source, timeout=2.0, rcvbuf=None):
    station, family = loopback_for(source)
    s = socket.socket(family)
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((station, port))
    except OSError:
        s.close()
        raise
    return s


def _frame(opcode, payload):
    """A masked client frame (the mask is zero: any mask will do for the service)."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + b"\0\0\0\0" + payload


def _upgrade(s, port):
    key = base64.b64encode(os.urandom(16)).decode()
    host = host_for(s.getsockname()[0], port)
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed before the upgrade")
        answer += chunk
    if b" 101 " not in answer.split(b"\r\n", 1)[0]:
        raise OSError("no upgrade: " + answer.split(b"\r\n", 1)[0].decode(errors="replace"))


def _paced(stop, rate):
    """0, 1, 2 ... at `rate` a second until `stop` is set."""
    began = time.monotonic()
    n = 0
    while not stop.is_set():
        due = began + n / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        yield n
        n += 1


def hello(counts, stop, port, source, rate):
    record = client_hello()
    sources = [source] if isinstance(source, str) else source
    for n in _paced(stop, rate):
        try:
            s = _connect(port, sources[n % len(sources)], 1.0)
            s.sendall(record)
            s.close()
            _add(counts, SENT)
        except OSError:
            _add(counts, CLOSED)


def _reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def resets(counts, stop, port, addresses, rate, threads=50):
    # Each upgrade waits for its answer: many at once make the rate.
    def one(t):
        for n in _paced(stop, rate / threads):
            try:
                s = _connect(port, addresses[(n * threads + t) % len(addresses)], 2.0)
                _upgrade(s, port)
                s.recv(1)
                _reset(s)
                _add(counts, SENT)
            except OSError:
                _add(counts, CLOSED)

    _on_threads(one, range(threads))


def frames(counts, stop, port, addresses, kind):
    if kind == "binary":
        first, batch = b"", _frame(2, b"x") * 10000
    else:
        first, batch = bytes([0x01, 0x81]) + b"\0\0\0\0{", bytes([0x00, 0x80]) + b"\0\0\0\0"
        batch *= 10000

    def one(source):
        while not stop.is_set():
            try:
                s = _connect(port, source)
                _upgrade(s, port)
                s.sendall(first)
                s.settimeout(1.0)
                at = 0
                while not stop.is_set():
                    try:
                        at += s.send(batch[at:])
                    except socket.timeout:
                        continue  # not read: the service is holding this connection back
                    if at == len(batch):
                        _add(counts, SENT, 10000)
                        at = 0
                s.close()
            except OSError:
                if not stop.is_set():
                    _add(counts, CLOSED)
                    stop.wait(0.05)

    _on_threads(one, addresses)


def handshakes(counts, stop, port, addresses, server_name="station.test"):
    context = unverified_tls()

    def one(source):
        while not stop.is_set():
            try:
                with context.wrap_socket(_connect(port, source, 5.0), server_hostname=server_name):
                    pass
                _add(counts, SENT)
            except (OSError, ssl.SSLError):
                _add(counts, CLOSED)

    _on_threads(one, addresses)


def control(counts, stop, port, addresses, opcode):
    batch = _frame(opcode, b"x" * 16) * 2000

    def one(source):
        while not stop.is_set():
            try:
                s = _connect(port, source)
                _upgrade(s, port)
                s.settimeout(None)
                while not stop.is_set():
                    s.sendall(batch)
                    _add(counts, SENT, 2000)
            except OSError:
                if not stop.is_set():
                    _add(counts, CLOSED)
                    stop.wait(1.0)

    _on_threads(one, addresses)


async def _session(port, source):
    """A WebSocket from `source` that answers pings (websockets does)."""
    s = socket.socket()
    s.bind((source, 0))
    s.setblocking(False)
    await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port)), 5)
    return await websockets.connect(f"ws://127.0.0.1:{port}/ws", sock=s, origin=f"http://127.0.0.1:{port}",
                                    max_size=None, compression=None, open_timeout=10)


async def _reading(counts, stop, port, source, first):
    """Sessions from `source` one after another: each says what `first(ws)` sends, then reads
    everything until the service closes it."""
    while not stop.is_set():
        try:
            ws = await _session(port, source)
            _add(counts, SENT)
            try:
                await first(ws)
                async for _ in ws:
                    pass
            finally:
                await ws.close()
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            await asyncio.sleep(0.05)
        _add(counts, CLOSED)


def untuned(counts, stop, port, addresses, count, offer):
    async def say(ws):
        if not offer:
            return
        async for m in ws:
            if isinstance(m, str) and json.loads(m).get("t") == "hello":
                await ws.send(json.dumps({"t": "rtc", "type": "offer", "sdp": OFFER}))
                _add(counts, HELD)
                return

    _as_tasks(lambda n: _reading(counts, stop, port, addresses[n % len(addresses)], say), range(count), stop)


def holders(counts, stop, port, addresses, count, dial, read_rate=None):
    tune = [{"t": "tune", "f": dial, "mode": "USB", "bw": 2800}, {"t": "listen", "on": True, "codec": "pcm"}]

    def slow(source):
        # A small receive window, read a little each second. Its end waits behind what the
        # service had queued, so a ping each second finds out: a closed socket answers it
        # with a reset.
        while not stop.is_set():
            try:
                s = _connect(port, source, rcvbuf=4096)
                _upgrade(s, port)
                for m in tune:
                    s.sendall(_frame(1, json.dumps(m).encode()))
                _add(counts, SENT)
                _add(counts, HELD)
                s.settimeout(30)
                while not stop.is_set():
                    if not s.recv(read_rate):
                        break
                    s.sendall(_frame(9, b""))
                    time.sleep(1)
                s.close()
            except OSError:
                time.sleep(0.05)
            if not stop.is_set():
                _add(counts, CLOSED)

    async def tuned(ws):
        for m in tune:
            await ws.send(json.dumps(m))
        _add(counts, HELD)

    sources = [addresses[n % len(addresses)] for n in range(count)]
    if read_rate:
        _on_threads(slow, sources)
        return

    _as_tasks(lambda source: _reading(counts, stop, port, source, tuned), sources, stop)


KINDS = {"hello": hello, "handshakes": handshakes, "control": control, "untuned": untuned, "holders": holders,
         "resets": resets, "frames": frames}


class Apart:
    """One flood of `KINDS` in a process of its own."""

    def __init__(self, kind, *args, **kwargs):
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.counts = context.Array("q", 3)
        self.process = context.Process(target=KINDS[kind], args=(self.counts, self.stopping, *args), kwargs=kwargs,
                                       daemon=True)
        # The addresses it comes from, when it was given them as a list.
        self.sources = next((a for a in args if isinstance(a, list)), [])

    def start(self):
        self.process.start()
        return self

    def stop(self):
        self.stopping.set()
        self.process.join(20)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    @property
    def sent(self):
        return self.counts[SENT]

    @property
    def closed(self):
        return self.counts[CLOSED]

    @property
    def held(self):
        return self.counts[HELD]
