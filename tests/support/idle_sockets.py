"""WebSockets that open on the station's public port, never say anything and open again at
once when closed, each from a loopback address of its own choosing: what takes listener
places without listening, for the page tests and benchmarks."""
import asyncio
import json
import threading

import websockets


class IdleSockets:
    """WebSockets that open, say nothing and open again at once when closed (each at most
    `rounds` times); what they were told, by kind."""

    def __init__(self, port, addresses, rounds=200):
        self.port, self.addresses, self.rounds = port, addresses, rounds
        self.lock = threading.Lock()
        self.hellos = 0
        self.refusals = []
        self.stop = False
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=lambda: self.loop.run_until_complete(self.run()), daemon=True)
        self.thread.start()

    async def one(self, address):
        for _ in range(self.rounds):
            if self.stop:
                return
            try:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", origin=f"http://127.0.0.1:{self.port}",
                                              local_addr=(address, 0), ping_interval=None, compression=None,
                                              open_timeout=10) as ws:
                    async for message in ws:
                        if isinstance(message, bytes):
                            continue
                        m = json.loads(message)
                        with self.lock:
                            if m.get("t") == "hello":
                                self.hellos += 1
                            elif m.get("t") == "refused":
                                self.refusals.append(m)
                        if self.stop:
                            return
            except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError):
                await asyncio.sleep(0.05)

    async def run(self):
        await asyncio.gather(*(self.one(a) for a in self.addresses))

    def seen(self):
        with self.lock:
            return self.hellos, list(self.refusals)

    def close(self):
        self.stop = True
        self.thread.join(30)
