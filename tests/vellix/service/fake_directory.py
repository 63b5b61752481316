#!/usr/bin/python3
"""A stand-in for the station directory on loopback, over https with the test's own CA.

fake_directory.py CERT KEY SCRIPT LOG PORTFILE

SCRIPT is a JSON object read afresh for every request: path -> answer, where an answer is
{"status": 200, "body": {...}}, {"silent": true} (take the request, never answer),
{"steps": {STEP: answer, ...}} (by the body's "step"), or {"sign": true} (the body's "csr"
signed with the CA in the script's "ca" and "ca_key": {"state": "issued", "certificate": PEM}).
Every request is appended to LOG as one JSON line: path, headers, body, and "signed_ok"
when the script's "secret" is set (the X-Vellix-Signature checked by HMAC-SHA256).
"""
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from https_stub import QuietHandler, append_line, read_body, record_of, send_answer, serve  # noqa: E402

cert, key, script_path, log_path, port_path = sys.argv[1:6]


class Handler(QuietHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = read_body(self)
        with open(script_path) as f:
            script = json.load(f)
        record = record_of(self, body)
        secret = script.get("secret")
        if secret:
            want = hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
            record["signed_ok"] = self.headers.get("X-Vellix-Signature") == want
        append_line(log_path, record)
        answer = script.get(self.path.rsplit("/", 1)[-1], {"status": 404, "body": {"error": "no such thing"}})
        if "steps" in answer:
            answer = answer["steps"].get(json.loads(body).get("step"), {"body": {}})
        if answer.get("sign"):
            with tempfile.TemporaryDirectory() as d:
                with open(d + "/csr", "w") as f:
                    f.write(json.loads(body)["csr"])
                subprocess.run(["openssl", "x509", "-req", "-in", d + "/csr", "-CA", script["ca"], "-CAkey",
                                script["ca_key"], "-CAcreateserial", "-CAserial", d + "/serial", "-days", "90",
                                "-copy_extensions", "copy", "-out", d + "/cert"], check=True,
                               stderr=subprocess.DEVNULL)
                with open(d + "/cert") as f:
                    answer = {"body": {"state": "issued", "certificate": f.read()}}
        send_answer(self, answer, 45)


serve(Handler, cert, key, port_path)
