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
import http.server
import json
import ssl
import subprocess
import sys
import tempfile
import time

cert, key, script_path, log_path, port_path = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(script_path) as f:
            script = json.load(f)
        record = {
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "at": time.time(),
        }
        secret = script.get("secret")
        if secret:
            want = hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
            record["signed_ok"] = self.headers.get("X-Vellix-Signature") == want
        with open(log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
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
        if answer.get("silent"):
            time.sleep(45)
            return
        data = json.dumps(answer.get("body", {})).encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
with open(port_path + ".new", "w") as f:
    f.write(str(server.server_address[1]))
import os

os.rename(port_path + ".new", port_path)
server.serve_forever()
