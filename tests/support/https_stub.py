"""What the loopback https test servers share: reading a request, answering it, and
serving on 127.0.0.1 with a certificate from the test's own authority."""
import http.server
import json
import os
import ssl
import time


def read_body(handler):
    return handler.rfile.read(int(handler.headers.get("Content-Length", "0")))


def record_of(handler, body):
    """The request as one JSON-able record: method, path, headers, body text, bytes and arrival time."""
    return {
        "method": handler.command,
        "path": handler.path,
        "headers": {k: v for k, v in handler.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "bytes": len(body),
        "at": time.time(),
    }


def append_line(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def send(handler, status, data, kind="application/json"):
    handler.send_response(status)
    handler.send_header("Content-Type", kind)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def send_answer(handler, answer, silent_seconds):
    """A scripted answer: {"silent": true} never answers, {"raw": text} goes as it is,
    else {"status": N, "body": {...}} as JSON."""
    if answer.get("silent"):
        time.sleep(silent_seconds)
        return
    data = answer["raw"].encode() if "raw" in answer else json.dumps(answer.get("body", {})).encode()
    send(handler, answer.get("status", 200), data)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(handler, cert, key, port_path=None):
    """Serves forever; the port goes into `port_path` (written whole) or, without one, to
    standard output as "port N"."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if port_path:
        with open(port_path + ".new", "w") as f:
            f.write(str(port))
        os.rename(port_path + ".new", port_path)
    else:
        print("port %d" % port, flush=True)
    server.serve_forever()
