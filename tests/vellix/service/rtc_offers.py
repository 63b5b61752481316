#!/usr/bin/python3
"""Listeners that offer the station a WebRTC peer, for the service tests (python3-websockets).

Usage: rtc_offers.py URL [--from ADDR,ADDR...] [--sessions N] [--hold S]
                         [--candidates ADDR:PORT,...] [--count ADDR:PORT,...] [--wait S]

Opens up to N sessions in turn, each from the next address of --from, tunes each (a peer
is only for a listener who holds a place) and sends each a data-channel offer (a
browser's, never answered back); prints "answer I" when the station
answers it, "refused I <text>" when it refuses the peer (and opens no more), "closed I"
when the station closes the connection, then "done". It then holds every session for
--hold seconds and prints "open K", the sessions still open.

With --candidates the (one) session also names those remote candidates; the UDP sockets of
--count are bound first and the STUN binding requests each receives in --wait seconds are
printed as "stun ADDR:PORT N". The station's own candidates are printed as "local <text>".
"""
import asyncio
import json
import os
import socket
import sys
import urllib.parse

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from rtc_offer import OFFER  # noqa: E402

STUN_MAGIC = b"\x21\x12\xa4\x42"
TUNE = json.dumps({"t": "tune", "f": 14074000, "mode": "USB", "bw": 2800})


def split_endpoint(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


class Counter(asyncio.DatagramProtocol):
    def __init__(self):
        self.requests = 0

    def datagram_received(self, data, addr):
        # A STUN binding request: type 0x0001, then the magic cookie.
        if len(data) >= 20 and data[0:2] == b"\x00\x01" and data[4:8] == STUN_MAGIC:
            self.requests += 1


async def open_session(url, source):
    parts = urllib.parse.urlparse(url)
    family = socket.AF_INET6 if ":" in (source or parts.hostname) else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (parts.hostname, parts.port))
    return await websockets.connect(url, sock=sock, max_size=None, max_queue=None, ping_interval=None,
                                  compression=None)


async def until(ws, wanted, seconds):
    """The first message for which `wanted` is true, None on time-out, False when closed."""
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while True:
        left = end - loop.time()
        if left <= 0:
            return None
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return None
        except websockets.ConnectionClosed:
            return False
        if isinstance(text, str):
            message = json.loads(text)
            if wanted(message):
                return message


def answer_or_refusal(m):
    return (m.get("t") == "rtc" and m.get("type") == "answer") or m.get("t") == "refused"


async def flood(url, sources, sessions, hold):
    held = []
    for i in range(sessions):
        try:
            ws = await open_session(url, sources[i % len(sources)])
        except OSError as e:
            print("closed", i, e, flush=True)
            break
        held.append(ws)
        if not await until(ws, lambda m: m.get("t") == "hello", 10):
            print("closed", i, flush=True)
            break
        await ws.send(TUNE)
        await ws.send(json.dumps({"t": "rtc", "type": "offer", "sdp": OFFER}))
        got = await until(ws, answer_or_refusal, 15)
        if not got:
            print("closed", i, flush=True)
            break
        if got["t"] == "refused":
            print("refused", i, got.get("why"), got.get("text"), flush=True)
            break
        print("answer", i, flush=True)
    print("done", flush=True)
    await asyncio.sleep(hold)
    still = 0
    for ws in held:
        try:
            await asyncio.wait_for(ws.ping(), 5)
            still += 1
        except Exception:
            pass
    print("open", still, flush=True)
    for ws in held:
        try:
            await asyncio.wait_for(ws.close(), 5)
        except Exception:
            pass


async def candidates(url, source, named, counted, wait):
    loop = asyncio.get_running_loop()
    counters = {}
    for text in counted:
        host, port = split_endpoint(text)
        _, protocol = await loop.create_datagram_endpoint(Counter, local_addr=(host, port))
        counters[text] = protocol
    ws = await open_session(url, source)
    await until(ws, lambda m: m.get("t") == "hello", 10)
    await ws.send(TUNE)
    await ws.send(json.dumps({"t": "rtc", "type": "offer", "sdp": OFFER}))
    for i, text in enumerate(named):
        host, port = split_endpoint(text)
        line = f"candidate:{7 + i} 1 udp 2122260223 {host} {port} typ host"
        await ws.send(json.dumps({"t": "rtc", "candidate": line, "mid": "0"}))
    end = loop.time() + wait
    while loop.time() < end:
        m = await until(ws, lambda m: m.get("t") in ("rtc", "refused"), end - loop.time())
        if not m:
            break
        if m.get("t") == "refused":
            print("refused", m.get("text"), flush=True)
        elif "candidate" in m:
            print("local", m["candidate"], flush=True)
        elif m.get("type") == "answer":
            for line in m["sdp"].split("\r\n"):
                if line.startswith("a=candidate:"):
                    print("local", line[2:], flush=True)
    for text, protocol in counters.items():
        print("stun", text, protocol.requests, flush=True)
    await ws.close()


def main(argv):
    url = argv[0]
    options = {"--from": "", "--sessions": "1", "--hold": "0", "--candidates": "", "--count": "", "--wait": "5"}
    for i in range(1, len(argv), 2):
        options[argv[i]] = argv[i + 1]
    sources = [s for s in options["--from"].split(",") if s] or [None]
    named = [s for s in options["--candidates"].split(",") if s]
    counted = [s for s in options["--count"].split(",") if s]
    if named or counted:
        asyncio.run(candidates(url, sources[0], named, counted, float(options["--wait"])))
    else:
        asyncio.run(flood(url, sources, int(options["--sessions"]), float(options["--hold"])))


main(sys.argv[1:])
