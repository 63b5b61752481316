#!/usr/bin/python3
"""A loopback https server for tests, with a certificate from the test's own authority.

loopback_https.py CERT KEY SCRIPT LOG PORTFILE

SCRIPT is a JSON object read afresh for every request: path -> list of answers, used in
turn, the last one repeating. An answer is {"status": 200, "body": {...}} (sent as JSON),
{"status": 200, "raw": "text"} (sent as it is) or {"silent": true} (never answers).
A path with no answers gets 404. Every request is appended to LOG as one JSON line:
method, path, headers, body (text), bytes and the time it arrived.
"""
import json
import sys
import threading

from https_stub import QuietHandler, append_line, read_body, record_of, send_answer, serve

cert, key, script_path, log_path, port_path = sys.argv[1:6]
turns = {}
lock = threading.Lock()


class Handler(QuietHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        body = read_body(self)
        with lock:
            append_line(log_path, record_of(self, body))
            with open(script_path) as f:
                script = json.load(f)
            answers = script.get(self.path) or [{"status": 404, "body": {"error": "no such thing"}}]
            n = turns.get(self.path, 0)
            turns[self.path] = n + 1
            answer = answers[min(n, len(answers) - 1)]
        send_answer(self, answer, 120)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


serve(Handler, cert, key, port_path)
