#!/usr/bin/env python3
"""A stand-in for the maker's account site and task service, for tests.

What each request gets is chosen by the request itself: its bearer token,
or for the code exchange its "code", reads "s:<status>:<body name>". Every
request is logged as one JSON line, so tests can see what was sent.
"""
import argparse
import http.server
import json
import ssl
import threading
import time

BODIES = {
    "none": "",
    "whoami": json.dumps({"username": "ann@example.com", "name": "  Ann Example  "}),
    "whoami-user": json.dumps({"username": "bob@example.com"}),
    "destinations": json.dumps([{"id": 1, "name": "PelgoList"}]),
    "token": json.dumps({"token": "tok-new"}),
    "emptytoken": json.dumps({"token": ""}),
    "error": json.dumps({"error": "That code has expired."}),
    "emptyerror": json.dumps({"error": ""}),
    "detail": json.dumps({"detail": "Invalid token."}),
    "created": json.dumps({"id": 7, "title": "Call Ann"}),
    "title": json.dumps({"zz": "later", "title": ["This field may not be blank."]}),
    "nfe": json.dumps({"non_field_errors": ["Due date is in the past."], "title": ["x"]}),
    "emptyobj": "{}",
    "number": json.dumps({"a": 5}),
    "html": "<html><body>Bad Request</body></html>",
    "garbage": "\x00{not json at all",
    "deep": "[" * 100000 + "]" * 100000,
}

lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        entry = {
            "server": self.server.name,
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        with lock:
            with open(self.server.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
        if self.server.name == "other":
            self.answer(200, "{}")
            return
        plan = ""
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            plan = auth[len("Bearer "):]
        elif self.path == "/api/token/":
            try:
                plan = json.loads(body).get("code", "")
            except ValueError:
                plan = ""
        parts = plan.split(":", 2)
        if len(parts) != 3 or parts[0] != "s":
            self.answer(400, json.dumps({"detail": "no plan"}))
            return
        status, name = int(parts[1]), parts[2]
        if name == "stall":
            time.sleep(60)
            return
        if name == "redirect":
            self.answer(status, "{}", [("Location", self.server.other + "/steal")])
            return
        if name == "echo":
            self.answer(status, json.dumps({"received": json.loads(body) if body else None}))
            return
        self.answer(status, BODIES[name])

    do_GET = handle_any
    do_POST = handle_any


def serve(name, port, log, other, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.name, server.log, server.other = name, log, other
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def tls(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    p = argparse.ArgumentParser()
    for opt in ("https-port", "http-port", "other-port", "expired-port"):
        p.add_argument("--" + opt, type=int, required=True)
    for opt in ("cert", "key", "expired-cert", "expired-key", "log"):
        p.add_argument("--" + opt, required=True)
    a = p.parse_args()
    other = "http://127.0.0.1:%d" % a.other_port
    serve("other", a.other_port, a.log, other)
    serve("http", a.http_port, a.log, other)
    serve("expired", a.expired_port, a.log, other, tls(a.expired_cert, a.expired_key))
    serve("https", a.https_port, a.log, other, tls(a.cert, a.key))
    threading.Event().wait()


if __name__ == "__main__":
    main()
