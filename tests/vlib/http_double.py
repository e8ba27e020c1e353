#!/usr/bin/python3
"""Loopback HTTP peers for the HTTP client tests: an origin server and a proxy that answers itself.

Prints "ORIGIN_PORT PROXY_PORT TLS_PORT" on one line, serves until standard input closes, then exits.
Origin routes:
  /hello               200 "hello"
  /status/N            status N, body "page N"
  /echo                200, JSON {"method", "path", "headers", "body"} of the request (any method)
  /redirect/N          302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
  /redirect-file       302 to a file: address
  /redirect-http/P     302 to http://127.0.0.1:P/hello (from the TLS port: a redirect off https)
  /gzip                the text "decoded text", gzip-encoded when the client accepts gzip
  /bytes/N             N bytes of "x", sent in two halves
  /stall               headers and 1 of 100 announced bytes, then nothing
  /silent              reads the request and never answers
The proxy answers every request with 200 and the request line it received.
The TLS port serves the origin routes with the self-signed certificate in selfsigned.pem.
"""
import gzip
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOLD_SECONDS = 60  # longest a stalled answer keeps its connection


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hold(self):
        deadline = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < deadline:
            time.sleep(0.05)

    def route(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/hello":
            return self.answer(200, "hello")
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            return self.answer(code, "page %d" % code)
        if path == "/echo":
            return self.answer(200, json.dumps({
                "method": self.command, "path": path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1")}))
        if path.startswith("/redirect/"):
            left = int(path.split("/")[2])
            if left == 0:
                return self.answer(200, "arrived")
            return self.answer(302, "", [("Location", "/redirect/%d" % (left - 1))])
        if path == "/redirect-file":
            return self.answer(302, "", [("Location", "file:///etc/hostname")])
        if path.startswith("/redirect-http/"):
            port = int(path.split("/")[2])
            return self.answer(302, "", [("Location", "http://127.0.0.1:%d/hello" % port)])
        if path == "/gzip":
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.answer(200, gzip.compress(b"decoded text"), [("Content-Encoding", "gzip")])
            return self.answer(200, "decoded text")
        if path.startswith("/bytes/"):
            n = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"x" * (n // 2))
            self.wfile.flush()
            time.sleep(0.05)
            self.wfile.write(b"x" * (n - n // 2))
            return
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"y")
            self.wfile.flush()
            return self.hold()
        if path == "/silent":
            return self.hold()
        return self.answer(404, "no such route")

    do_GET = do_POST = do_PUT = do_HEAD = route


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.requestline.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET


def serve(handler, tls=False):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(os.path.dirname(os.path.abspath(__file__)), "selfsigned.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    origin, proxy, tls = serve(Origin), serve(Proxy), serve(Origin, tls=True)
    print(origin, proxy, tls, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
