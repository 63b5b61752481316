#!/usr/bin/python3
"""A stand-in for the maker's relay on loopback: wss with the test's own CA.

fake_relay.py CERT KEY SCRIPT LOG PORTFILE

SCRIPT is a JSON object read afresh for every connection (and polled while one is open):
  "mode": "welcome" (challenge, check the hello, welcome, then the "open" list),
          "drop" (close right after the upgrade), "refuse" (answer the hello with "refused"),
          "stall" (welcome, then never read again);
  "secret": the directory secret the hello's signature is checked with;
  "open": [{"v": 1, "addr": "198.51.100.7"}, ...] sent after the welcome;
  "send": [[SEQ, {message}], ...] sent once each while a connection is open.
LOG gets one JSON line per event: connect (path, host, user agent), hello (the message,
"sig_ok", the nonce's length), frame (channel, kind, payload text) and closed.
"""
import asyncio
import hashlib
import hmac
import json
import os
import random
import ssl
import string
import sys
import time

import websockets

cert, key, script_path, log_path, port_path = sys.argv[1:6]


def script():
    with open(script_path) as f:
        return json.load(f)


def log(record):
    record["at"] = time.time()
    with open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


async def handler(ws, path=None):
    s = script()
    log({"event": "connect", "path": ws.path, "host": ws.request_headers.get("Host"),
         "ua": ws.request_headers.get("User-Agent")})
    mode = s.get("mode", "welcome")
    if mode == "drop":
        await ws.close()
        return
    nonce = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(500))
    await ws.send(json.dumps({"t": "challenge", "nonce": nonce}))
    hello = json.loads(await ws.recv())
    secret = s.get("secret", "SECRET")
    text = "relay:" + nonce[:128] + ":" + hello.get("id", "") + ":" + hello.get("key", "")
    want = hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()
    log({"event": "hello", "hello": hello, "sig_ok": hello.get("sig") == want, "nonce_len": len(nonce)})
    if mode == "refuse":
        await ws.send(json.dumps({"t": "refused", "text": s.get("text", "this station is not known here")}))
        await asyncio.sleep(1)
        return
    await ws.send(json.dumps({"t": "welcome", "url": "https://relay.test/st-9", "listeners": 5}))
    for o in s.get("open", []):
        await ws.send(json.dumps({"t": "open", "v": o["v"], "addr": o["addr"]}))
    if mode == "stall":
        await asyncio.sleep(3600)
        return
    sent = set()

    async def poll():
        while True:
            for seq, message in script().get("send", []):
                if seq not in sent:
                    sent.add(seq)
                    await ws.send(json.dumps(message))
            await asyncio.sleep(0.1)

    poller = asyncio.ensure_future(poll())
    try:
        async for message in ws:
            if isinstance(message, bytes):
                log({"event": "frame", "v": message[0] | message[1] << 8 if len(message) > 1 else -1,
                     "kind": message[2] if len(message) > 2 else -1,
                     "payload": message[3:3 + 2000].decode("utf-8", "replace")})
            else:
                log({"event": "text", "message": message})
    except websockets.ConnectionClosed:
        pass
    finally:
        poller.cancel()
        log({"event": "closed"})


async def main():
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_path + ".new", "w") as f:
            f.write(str(port))
        os.rename(port_path + ".new", port_path)
        await asyncio.Future()


asyncio.run(main())
