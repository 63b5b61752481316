#!/usr/bin/python3
"""A loopback https server for tests, with a certificate from the test's own authority.

loopback_https.py CERT KEY SCRIPT LOG PORTFILE

SCRIPT is a JSON object read afresh for every request: path -> list of answers, used in
turn, the last one repeating. An answer is {"status": 200, "body": {...}} (sent as JSON),
{"status": 200, "raw": "text"} (sent as it is) or {"silent": true} (never answers).
A path with no answers gets 404. Every request is appended to LOG as one JSON line:
method, path, headers, body (text), bytes and the time it arrived.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, script_path, log_path, port_path = sys.argv[1:6]
turns = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            record = {
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "bytes": len(body),
                "at": time.time(),
            }
            with open(log_path, "a") as f:
                f.write(json.dumps(record) + "\n")
            with open(script_path) as f:
                script = json.load(f)
            answers = script.get(self.path) or [{"status": 404, "body": {"error": "no such thing"}}]
            n = turns.get(self.path, 0)
            turns[self.path] = n + 1
            answer = answers[min(n, len(answers) - 1)]
        if answer.get("silent"):
            time.sleep(120)
            return
        if "raw" in answer:
            data = answer["raw"].encode()
        else:
            data = json.dumps(answer.get("body", {})).encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
with open(port_path + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_path + ".new", port_path)
server.serve_forever()
