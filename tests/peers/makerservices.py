#!/usr/bin/python3
"""Loopback double of the maker's web services: pool list, firmware catalogue, tag and image files,
software version texts and the cloud registration.

    makerservices.py [--domain veltra.example] [--images DIR] [--content DIR] [--port N]

Listens on 127.0.0.1 (an ephemeral port unless --port), prints the port on the first line of standard
output and serves until standard input closes (Ctrl-D or Ctrl-C by hand). Every service route lies
under the maker's domain as the first path segment, e.g. http://127.0.0.1:PORT/veltra.example/pool/v2.

Routes (route names in brackets are the keys of the control route and of the content folder):
  GET  /DOMAIN/pool/v2                  [pool/v2]                 the pool list
  GET  /DOMAIN/firmware/cfw3?ver=V      [firmware/cfw3]           the catalogue, built from --images
  GET  /DOMAIN/firmware/tag?ver=V       [firmware/tag]            the catalogue's 8-character tag
  GET  /DOMAIN/[PATH/]files/NAME        [files/NAME]              an image file of --images
  GET  /DOMAIN/software/dev/cli.txt     [software/dev/cli.txt]    the newest program version
  GET  /DOMAIN/software/dev/commit.txt  [software/dev/commit.txt] the newest source revision id
  POST /DOMAIN/.../register             [register]               cloud registration (any prefix)
Anything else answers 404.

Content, first match wins: what the control route set; the file CONTENT/ROUTE of --content (read at
each request, so a test may rewrite it); the built-in default.

Control (not under the domain):
  POST /_control/route   JSON {"route": R, "body": TEXT | "json": VALUE, "status": N,
                         "fault": F, "times": N, "size": N, "seconds": S}
                         changes route R's answer; every member but "route" is optional and
                         members not given keep their earlier value (a fault keeps the body). Faults:
                         "none", "invalid" (200, a body that is not JSON), "500" (HTTP 500),
                         "empty" (200, no body), "slow" (the body trickles out over S seconds,
                         default 3), "huge" (the body followed by blanks up to N bytes, default
                         32 MiB), "stall" (headers and one byte, then nothing for 60 s).
                         "times": the fault applies to the next N requests only.
  POST /_control/tag     the request body becomes the catalogue tag (also used as its "timestamp")
  POST /_control/reset   back to the defaults; the request log is emptied
  GET  /_control/requests  JSON array of every service request: method, path, query, route,
                         user_agent, body
"""
import argparse
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STALL_SECONDS = 60  # longest a stalled answer keeps its connection
DEFAULT_TAG = "5e1c0a77"
DEFAULT_POOLS = {
    "stratums": [
        {"algo": "sha256", "name": "Pool One", "symbol": "ONE", "host": "pool1.veltra.example", "port": 3333,
         "profitability_unit": "G", "profitability": 2.5, "status": "online", "diff": 1000.0,
         "version": "2", "order": "1"},
        {"algo": "keccak", "name": "Pool Two", "symbol": "TWO", "host": "pool2.veltra.example", "port": 3334,
         "profitability_unit": "G", "profitability": 1.25, "status": "online", "diff": 20.5,
         "version": "2", "order": "2"},
    ]
}


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.routes = {}
            self.tag = DEFAULT_TAG
            self.log = []

    def catalogue(self):
        images = []
        folder = self.args.images
        if folder and os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                images.append({"tag": hashlib.sha1(data).hexdigest(), "file": name, "expected": 1000,
                               "expectedmult": 1000, "size": len(data)})
        return json.dumps({"files": "/%s/files/" % self.args.domain, "timestamp": self.tag, "images": images})

    def default(self, route):
        if route == "pool/v2":
            return json.dumps(DEFAULT_POOLS).encode()
        if route == "firmware/cfw3":
            return self.catalogue().encode()
        if route == "firmware/tag":
            return self.tag.encode()
        if route == "software/dev/cli.txt":
            return b"1.0.3RC11\n"
        if route == "software/dev/commit.txt":
            return b"0" * 40 + b"\n"
        if route == "register":
            return b'{"result":true}'
        if route.startswith("files/"):
            name = route[len("files/"):]
            folder = self.args.images
            if folder and "/" not in name and name not in (".", ".."):
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        return f.read()
        return None

    def answer(self, route):
        """(status, body or None, fault, spec) for a route."""
        with self.lock:
            spec = self.routes.get(route)
            fault = "none"
            if spec is not None:
                fault = spec.get("fault", "none")
                times = spec.get("times")
                if times is not None:
                    if times <= 0:
                        fault = "none"
                    else:
                        spec["times"] = times - 1
        body = None
        status = 200
        if spec is not None and ("body" in spec or "json" in spec):
            body = spec["body"].encode() if "body" in spec else json.dumps(spec["json"]).encode()
        if spec is not None:
            status = int(spec.get("status", 200))
        if body is None and self.args.content:
            path = os.path.join(self.args.content, route)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    body = f.read()
        if body is None:
            body = self.default(route)
        if body is None:
            return 404, b"no such route", "none", {}
        return status, body, fault, spec or {}


def route_of(domain, path, method):
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "" or parts[1] != domain:
        return None
    rest = "/".join(parts[2:])
    if method == "POST" and parts[-1] == "register":
        return "register"
    if method == "GET" and rest in ("pool/v2", "firmware/cfw3", "firmware/tag", "software/dev/cli.txt",
                                    "software/dev/commit.txt"):
        return rest
    if method == "GET" and len(parts) >= 4 and parts[-2] == "files" and parts[-1]:
        return "files/" + parts[-1]  # the image files lie in any folder named "files"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()

    def plain(self, status, body):
        self.send(status, body)
        self.wfile.write(body)

    def control(self, path, body):
        state = self.state
        if path == "/_control/route" and self.command == "POST":
            spec = json.loads(body or b"{}")
            route = spec.pop("route")
            with state.lock:
                state.routes.setdefault(route, {}).update(spec)
                if "json" in spec:
                    state.routes[route].pop("body", None)
                if "body" in spec:
                    state.routes[route].pop("json", None)
            return self.plain(200, b"ok")
        if path == "/_control/tag" and self.command == "POST":
            with state.lock:
                state.tag = body.decode()
            return self.plain(200, b"ok")
        if path == "/_control/reset" and self.command == "POST":
            state.reset()
            return self.plain(200, b"ok")
        if path == "/_control/requests":
            with state.lock:
                text = json.dumps(state.log)
            return self.plain(200, text.encode())
        return self.plain(404, b"no such control")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url.path, body)
        state = self.state
        route = route_of(state.args.domain, url.path, self.command)
        with state.lock:
            state.log.append({"method": self.command, "path": url.path, "query": url.query, "route": route,
                              "user_agent": self.headers.get("User-Agent", ""),
                              "body": body.decode("utf-8", "replace")})
        if route is None:
            return self.plain(404, b"no such route")
        status, content, fault, spec = state.answer(route)
        if fault == "invalid":
            return self.plain(200, b'{"stratums": [ {"algo": "sha256", ')
        if fault == "500":
            return self.plain(500, b"internal server error")
        if fault == "empty":
            return self.plain(200, b"")
        if fault == "slow":
            seconds = float(spec.get("seconds", 3))
            self.send(status, content)
            step = seconds / max(len(content), 1)
            for i in range(len(content)):
                self.wfile.write(content[i:i + 1])
                self.wfile.flush()
                time.sleep(step)
            return
        if fault == "huge":
            size = max(int(spec.get("size", 32 << 20)), len(content))
            self.send(status, content, size)
            self.wfile.write(content)
            padding = size - len(content)
            chunk = b" " * 65536
            while padding > 0:
                self.wfile.write(chunk[:min(padding, len(chunk))])
                padding -= len(chunk)
            return
        if fault == "stall":
            self.send(status, content, max(len(content), 2))
            self.wfile.write(content[:1] or b"{")
            self.wfile.flush()
            deadline = time.monotonic() + STALL_SECONDS
            while time.monotonic() < deadline:
                time.sleep(0.05)
            return
        return self.plain(status, content)

    def guarded(self):
        try:
            self.handle_any()
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_HEAD = guarded


def main():
    parser = argparse.ArgumentParser(description="Loopback double of the maker's web services")
    parser.add_argument("--domain", default="veltra.example")
    parser.add_argument("--images", help="folder whose files are the firmware images")
    parser.add_argument("--content", help="folder of route files (CONTENT/pool/v2, ...)")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.state = State(args)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
