#!/usr/bin/env python3
"""A loopback HTTPS server standing in for the maker's web servers.

usage: https_folder.py FOLDER CERT KEY RECORD

GET serves the files of FOLDER (404 for anything else). POST reads a multipart form and
appends one JSON line to RECORD: {"path": ..., "fields": {name: text}, "files": {name:
[filename, content type, text]}}, and "body" for a post that is not a form; it answers with the body of FOLDER/answer.json (default
{"ok": true}) and the status in FOLDER/answer.status (default 200). Prints "port N" once it
listens."""
import email.parser
import email.policy
import json
import os
import sys

from https_stub import QuietHandler, append_line, read_body, send, serve

folder, cert, key, record = sys.argv[1:5]


class Handler(QuietHandler):
    protocol_version = "HTTP/1.0"

    def answer(self, status, body, kind="application/octet-stream"):
        send(self, status, body, kind)

    def do_GET(self):
        name = os.path.normpath(self.path.split("?")[0]).lstrip("/")
        path = os.path.join(folder, name)
        if name.startswith("..") or not os.path.isfile(path):
            self.answer(404, b"not found\n", "text/plain")
            return
        with open(path, "rb") as f:
            self.answer(200, f.read())

    def do_POST(self):
        body = read_body(self)
        head = "Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
        fields, files = {}, {}
        if message.is_multipart():
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                text = part.get_payload(decode=True).decode("utf-8", "replace")
                filename = part.get_filename()
                if filename is None:
                    fields[name] = text
                else:
                    files[name] = [filename, part.get_content_type(), text]
        entry = {"path": self.path, "fields": fields, "files": files}
        if not message.is_multipart():
            entry["body"] = body.decode("utf-8", "replace")
        append_line(record, entry)
        status, reply = 200, b'{"ok": true}'
        if os.path.exists(os.path.join(folder, "answer.json")):
            with open(os.path.join(folder, "answer.json"), "rb") as f:
                reply = f.read()
        if os.path.exists(os.path.join(folder, "answer.status")):
            with open(os.path.join(folder, "answer.status")) as f:
                status = int(f.read().strip())
        self.answer(status, reply, "application/json")


serve(Handler, cert, key)
