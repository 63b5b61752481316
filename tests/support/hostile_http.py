#!/usr/bin/env python3
"""A download server that misbehaves, on loopback: /huge announces 2 GiB and sends it,
/endless sends a body without end and without a length, /trickle sends one line a
tenth of a second for ever, /longprefix is a cty.dat of 400 entities, one of them with a
60,000-character prefix. Says "... port N (...)" as http.server does once it listens, then "GET <path>" for each request."""
import http.server
import sys
import time


def long_prefix_cty():
    text = ""
    for i in range(400):
        prefix = "Q%c%c" % (chr(65 + i // 26 % 26), chr(65 + i % 26))
        text += "Entity %d: 01: 01: EU: 0: 0: 0: %s:\n    %s;\n" % (i, prefix, prefix)
    text += "Long: 01: 01: EU: 0: 0: 0: QZZ:\n    QZZ,QZY%s;\n" % ("A" * 60000)
    return text.encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print("GET %s" % self.path, flush=True)
        line = b"K1ABC\n" * 10000
        try:
            self.send_response(200)
            if self.path.endswith("/longprefix"):
                body = long_prefix_cty()
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if self.path.endswith("/huge"):
                self.send_header("Content-Length", str(2 << 30))
            self.end_headers()
            while True:
                if self.path.endswith("/trickle"):
                    self.wfile.write(b"K1ABC\n")
                    self.wfile.flush()
                    time.sleep(0.1)
                else:
                    self.wfile.write(line)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("Serving on 127.0.0.1 port %d (hostile)" % server.server_address[1], flush=True)
sys.stdout.flush()
server.serve_forever()
