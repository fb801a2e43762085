"""An update server for the updater's tests: HTTPS on loopback with the
test CA's certificate, serving the files of one folder.

  /manifest/...          the folder's "manifest" file as JSON; "204" in it answers 204
  /files/NAME            NAME with its Content-Length
  /nolength/NAME         NAME without a length, ended by closing
  /truncated/NAME        half of NAME under the whole length, then closes
  /stall/NAME            the head and a few bytes, then nothing
  /redirect/NAME         302 to /files/NAME
  /status/CODE           that status

Every request path is appended to the folder's "requests" file.
usage: update_server.py PORT CERT KEY FOLDER
"""

import http.server
import os
import ssl
import sys
import threading
import time

port, cert, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file(self, name):
        with open(os.path.join(folder, os.path.basename(name)), "rb") as f:
            return f.read()

    def do_GET(self):
        with lock:
            with open(os.path.join(folder, "requests"), "a") as f:
                f.write(self.path + "\n")
        parts = self.path.split("/", 2)
        kind, rest = parts[1], parts[2] if len(parts) > 2 else ""
        if kind == "manifest":
            body = self.file("manifest")
            if body.strip() == b"204":
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.answer(200, body, "application/json")
        elif kind == "files":
            self.answer(200, self.file(rest))
        elif kind == "nolength":
            body = self.file(rest)
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif kind == "truncated":
            body = self.file(rest)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "stall":
            body = self.file(rest)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:100])
            self.wfile.flush()
            time.sleep(3600)
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/files/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "status":
            self.answer(int(rest), b"{}", "application/json")
        else:
            self.answer(404, b"")

    def answer(self, status, body, kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
