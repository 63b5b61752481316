#!/usr/bin/python3
"""A web listener for the service tests, built on the independent python3-websockets client.

Usage: ws_listener.py URL [--send JSON]... [--pause S] [--read S] [--rcvbuf N] [--origin O] [--bind ADDR] [--cafile PEM] [--bytes 1]
Connects, sends the messages (one each --send, in order), waits --pause seconds without
reading, then reads for --read seconds. Prints one line per received message:
"T <text>", "B <kind> <length>" (with --bytes, then the data after the kind in hex), and
at the end "C <close code>" or "OPEN".
"""
import asyncio
import socket
import ssl
import sys
import urllib.parse

import websockets


async def main(argv):
    url = argv[0]
    sends, pause, read, rcvbuf, origin, bind, cafile, with_bytes = [], 0.0, 2.0, 0, None, None, None, False
    i = 1
    while i < len(argv):
        key, value = argv[i], argv[i + 1]
        if key == "--send":
            sends.append(value)
        elif key == "--pause":
            pause = float(value)
        elif key == "--read":
            read = float(value)
        elif key == "--rcvbuf":
            rcvbuf = int(value)
        elif key == "--origin":
            origin = value
        elif key == "--bind":
            bind = value
        elif key == "--cafile":
            cafile = value
        elif key == "--bytes":
            with_bytes = value == "1"
        i += 2
    parts = urllib.parse.urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if bind:
        sock.bind((bind, 0))
    sock.connect((parts.hostname, parts.port))
    tls = {}
    if cafile:
        tls = {"ssl": ssl.create_default_context(cafile=cafile), "server_hostname": parts.hostname}
    async with websockets.connect(url, sock=sock, origin=origin, max_size=None, max_queue=None,
                                  ping_interval=None, compression=None, **tls) as ws:
        for message in sends:
            await ws.send(message)
        if pause:
            await asyncio.sleep(pause)
        loop = asyncio.get_running_loop()
        end = loop.time() + read
        try:
            while True:
                left = end - loop.time()
                if left <= 0:
                    break
                message = await asyncio.wait_for(ws.recv(), left)
                if isinstance(message, bytes):
                    print("B", message[0], len(message) - 1, *([message[1:].hex()] if with_bytes else []), flush=True)
                else:
                    print("T", message, flush=True)
        except asyncio.TimeoutError:
            pass
        except websockets.ConnectionClosed:
            pass
        if ws.close_code is not None:
            print("C", ws.close_code, flush=True)
        else:
            print("OPEN", flush=True)


asyncio.run(main(sys.argv[1:]))
