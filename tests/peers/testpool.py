#!/usr/bin/python3
"""A Stratum pool on 127.0.0.1 for the tests: both dialects, several ports, one process.

Each --pool DIALECT:ALGORITHM (dialect "mining" or "login") opens one pool port. A control port takes
POST /COMMAND with a JSON body and answers JSON. The first line on standard output is
{"control": PORT, "pools": [PORT, ...]}; the process ends when its standard input closes.

Every pool keeps a transcript of the bytes it received, plays scripted replies and faults, and judges
shares for real: it rebuilds the coinbase, merkle root and header (or the blob with its nonce) from
what the client submitted and hashes them (sha256d through hashlib; KangarooTwelve in Python below).
Error codes: 20 other, 21 job not found, 22 duplicate, 23 low difficulty, 24 unauthorised,
25 not subscribed. Standard library only.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIFF1 = 0xFFFF << 208
ERRORS = {20: "Other/Unknown", 21: "Job not found", 22: "Duplicate share", 23: "Low difficulty share",
          24: "Unauthorized worker", 25: "Not subscribed"}


# ---- KangarooTwelve (single chunk, empty customisation), written from the published description ----

KECCAK_RC = []
def _round_constants():
    r = 1
    for _ in range(24):
        c = 0
        for j in range(7):
            r = ((r << 1) ^ ((r >> 7) * 0x71)) % 256
            if r & 2:
                c ^= 1 << ((1 << j) - 1)
        KECCAK_RC.append(c)
_round_constants()
ROT = [[0] * 5 for _ in range(5)]
def _rotations():
    x, y = 1, 0
    for t in range(24):
        ROT[x][y] = ((t + 1) * (t + 2) // 2) % 64
        x, y = y, (2 * x + 3 * y) % 5
_rotations()
MASK = (1 << 64) - 1


def keccak_p1600(lanes, rounds):
    """lanes[x][y] of 64-bit ints; the last `rounds` rounds of Keccak-f[1600]."""
    for rc in KECCAK_RC[24 - rounds:]:
        c = [lanes[x][0] ^ lanes[x][1] ^ lanes[x][2] ^ lanes[x][3] ^ lanes[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ (((c[(x + 1) % 5] << 1) | (c[(x + 1) % 5] >> 63)) & MASK) for x in range(5)]
        a = [[lanes[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                r = ROT[x][y]
                v = a[x][y]
                b[y][(2 * x + 3 * y) % 5] = ((v << r) | (v >> (64 - r))) & MASK if r else v
        lanes = [[b[x][y] ^ ((~b[(x + 1) % 5][y]) & b[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
        lanes[0][0] ^= rc
    return lanes


def turboshake128(message, domain, length):
    rate = 168
    data = bytearray(message) + bytes([domain])
    data += bytes(-len(data) % rate)
    data[-1] ^= 0x80
    lanes = [[0] * 5 for _ in range(5)]
    for off in range(0, len(data), rate):
        block = data[off:off + rate]
        for i in range(rate // 8):
            lanes[i % 5][i // 5] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        lanes = keccak_p1600(lanes, 12)
    out = b""
    while len(out) < length:
        out += b"".join(lanes[i % 5][i // 5].to_bytes(8, "little") for i in range(rate // 8))
        lanes = keccak_p1600(lanes, 12)
    return out[:length]


def k12(message):
    """KangarooTwelve with an empty customisation string, 32 bytes, for messages below 8 KiB."""
    assert len(message) + 1 <= 8192
    return turboshake128(bytes(message) + b"\x00", 0x07, 32)


# ---- block header of the mining dialect ----

def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def header_bytes(version, prevhash, root, ntime, nbits, nonce):
    """The 80-byte header: the pool's hex words as numbers, its prevhash word by word, the root as is."""
    prev = bytes.fromhex(prevhash)
    prev = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    return (struct.pack("<I", int(version, 16)) + prev + root + struct.pack("<I", int(ntime, 16))
            + struct.pack("<I", int(nbits, 16)) + struct.pack("<I", int(nonce, 16)))


def merkle_root(job, extranonce1, extranonce2):
    coinbase = bytes.fromhex(job["coinb1"] + extranonce1 + extranonce2 + job["coinb2"])
    root = sha256d(coinbase)
    for branch in job["branches"]:
        root = sha256d(root + bytes.fromhex(branch))
    return root


def selftest():
    genesis = header_bytes("00000001", "00" * 32,
                           bytes.fromhex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b")[::-1],
                           "495fab29", "1d00ffff", "7c2bac1d")
    assert sha256d(genesis)[::-1].hex() == "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"
    assert k12(b"").hex() == "1ac2d450fc3b4205d19da7bfca1b37513c0803577ac7167f06fe2ce1f0ef39e5"
    assert k12(b"\x00").hex() == "2bda92450e8b147f8a7cb629e784a058efca7cf7d8218e02d345dfaa65244a1f"
    ptn = bytes(i % 251 for i in range(17))
    assert k12(ptn).hex() == "6bf75fa2239198db4772e36478f8e19b0f371205f6a9a93a273f51df37122888"
    print("selftest ok")


# ---- pools ----

class Pool:
    def __init__(self, index, dialect, algorithm):
        self.index = index
        self.dialect = dialect
        self.algorithm = algorithm
        self.lock = threading.Lock()
        self.transcript = bytearray()
        self.accepts = []          # monotonic times of accepted connections
        self.clients = []
        self.jobs = {}
        self.seen = set()
        self.verdicts = []         # (share id, code or 0)
        self.job_counter = 0
        self.settings = {
            "extranonce1": "f000000d", "extranonce2_size": 4,
            "difficulty": 2.0 ** -28,            # about one nonce in 16 meets it
            "target": "0000000000000010",       # login dialect: threshold 2^60, one in 16
            "auth": "ok",                        # "ok", "refuse" (false), "error" (code 24)
            "users": None,                       # names allowed, None: any
            "subscribe": "ok",                   # "ok", "notify_first", "error", "garbage"
            "close_on_connect": False,
            "mute": False,                       # reads and records, never answers
            "deaf": False,                       # stops reading: the client's writes back up
            "auto_job": True,                    # difficulty and a job right after authorisation
            "ping": "pong",                      # "pong" or "error"
        }

    def setting(self, key):
        with self.lock:
            return self.settings[key]

    # jobs
    def new_job(self, clean=True):
        with self.lock:
            self.job_counter += 1
            job_id = "%x" % (0x1000 + self.job_counter)
            if clean:
                self.jobs.clear()
            if self.dialect == "login":
                blob = os.urandom(76).hex()
                job = {"job_id": job_id, "blob": blob, "target": self.settings["target"]}
            else:
                job = {"job_id": job_id, "prevhash": os.urandom(32).hex(), "coinb1": os.urandom(40).hex(),
                       "coinb2": os.urandom(30).hex(), "branches": [os.urandom(32).hex() for _ in range(2)],
                       "version": "20000000", "nbits": "1d00ffff", "ntime": "%08x" % int(time.time()),
                       "difficulty": self.settings["difficulty"]}
            self.jobs[job_id] = job
            return job

    def notify_text(self, job, clean=True):
        if self.dialect == "login":
            return json.dumps({"jsonrpc": "2.0", "method": "job",
                               "params": {k: job[k] for k in ("blob", "job_id", "target")}})
        return json.dumps({"id": None, "method": "mining.notify",
                           "params": [job["job_id"], job["prevhash"], job["coinb1"], job["coinb2"],
                                      job["branches"], job["version"], job["nbits"], job["ntime"], clean]})

    # share judgement
    def share_value(self, job, extranonce2="", ntime="", nonce=""):
        """The hash of a share as the number compared with the target, and the hash."""
        if self.dialect == "login":
            blob = bytearray(bytes.fromhex(job["blob"]))
            blob[39:47] = bytes.fromhex(nonce)
            h = k12(bytes(blob))
            return int.from_bytes(h[24:32], "little"), h
        root = merkle_root(job, self.settings["extranonce1"], extranonce2)
        h = sha256d(header_bytes(job["version"], job["prevhash"], root, ntime, job["nbits"], nonce))
        return int.from_bytes(h, "little"), h

    def meets(self, job, value):
        if self.dialect == "login":
            # An 8-byte target is the threshold itself; a 4-byte one is its high half.
            t = bytes.fromhex(job["target"])
            return value < (int.from_bytes(t, "little") << (0 if len(t) == 8 else 32))
        return value <= DIFF1 / job["difficulty"]

    def solve(self, job_id, extranonce2="", ntime="", meet=True):
        job = self.jobs.get(job_id)
        if job is None:
            return {"error": "no such job"}
        for _ in range(100000):
            if self.dialect == "login":
                nonce = os.urandom(8).hex()
            else:
                nonce = "%08x" % random.getrandbits(32)
            value, h = self.share_value(job, extranonce2, ntime, nonce)
            if self.meets(job, value) == meet:
                return {"nonce": nonce, "result": h.hex(), "nonce_value": int(nonce, 16)}
        return {"error": "no nonce found"}

    def judge_mining(self, client, params):
        if not client.subscribed:
            return 25
        if len(params) < 5 or not all(isinstance(p, str) for p in params[:5]):
            return 20
        worker, job_id, extranonce2, ntime, nonce = params[:5]
        if worker not in client.workers:
            return 24
        job = self.jobs.get(job_id)
        if job is None:
            return 21
        try:
            if len(bytes.fromhex(extranonce2)) != self.settings["extranonce2_size"] or len(ntime) != 8 \
                    or len(nonce) != 8:
                return 20
            int(ntime, 16), int(nonce, 16)
        except ValueError:
            return 20
        key = (job_id, extranonce2, ntime, nonce)
        if key in self.seen:
            return 22
        self.seen.add(key)
        value, _ = self.share_value(job, extranonce2, ntime, nonce)
        return 0 if self.meets(job, value) else 23

    def judge_login(self, client, params):
        if not isinstance(params, dict) or client.session is None:
            return 24
        if params.get("id") != client.session:
            return 24
        job = self.jobs.get(params.get("job_id"))
        if job is None:
            return 21
        nonce, result = params.get("nonce", ""), params.get("result", "")
        try:
            if len(bytes.fromhex(nonce)) != 8 or len(bytes.fromhex(result)) != 32:
                return 20
        except (ValueError, TypeError):
            return 20
        key = (job["job_id"], nonce)
        if key in self.seen:
            return 22
        self.seen.add(key)
        value, h = self.share_value(job, nonce=nonce)
        if h.hex() != result.lower():
            return 20
        return 0 if self.meets(job, value) else 23


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.wlock = threading.Lock()
        self.subscribed = False
        self.workers = set()
        self.session = None

    def write(self, text):
        with self.wlock:
            try:
                self.sock.sendall(text.encode("latin-1") if isinstance(text, str) else text)
            except OSError:
                pass

    def line(self, obj):
        self.write(json.dumps(obj) + "\n")


def handle_mining(pool, client, msg):
    method, params, mid = msg.get("method"), msg.get("params") or [], msg.get("id")
    if method == "mining.subscribe":
        mode = pool.setting("subscribe")
        if mode == "notify_first":
            client.write(pool.notify_text(pool.new_job()) + "\n")
        elif mode == "error":
            client.line({"id": mid, "result": None, "error": [20, "Subscribe refused", None]})
            return
        elif mode == "garbage":
            client.write("this is no json\n")
            return
        client.subscribed = True
        client.line({"id": mid, "error": None,
                     "result": [[["mining.set_difficulty", "d1"], ["mining.notify", "n1"]],
                                pool.setting("extranonce1"), pool.setting("extranonce2_size")]})
    elif method == "mining.authorize":
        auth, users = pool.setting("auth"), pool.setting("users")
        name = params[0] if params else ""
        if auth == "error" or (users is not None and name not in users):
            client.line({"id": mid, "result": None, "error": [24, ERRORS[24], None]})
        elif auth == "refuse":
            client.line({"id": mid, "result": False, "error": None})
        else:
            client.workers.add(name)
            client.line({"id": mid, "result": True, "error": None})
            if pool.setting("auto_job"):
                client.line({"id": None, "method": "mining.set_difficulty", "params": [pool.setting("difficulty")]})
                client.write(pool.notify_text(pool.new_job()) + "\n")
    elif method == "mining.submit":
        with pool.lock:
            code = pool.judge_mining(client, params)
            pool.verdicts.append((mid, code))
        if code:
            client.line({"id": mid, "result": None, "error": [code, ERRORS[code], None]})
        else:
            client.line({"id": mid, "result": True, "error": None})
    elif method == "mining.ping":
        if pool.setting("ping") == "pong":
            client.line({"id": mid, "result": "pong", "error": None})
        else:
            client.line({"id": mid, "result": None, "error": [20, "Method not found", None]})
    else:
        client.line({"id": mid, "result": None, "error": [20, "Method not found", None]})


def handle_login(pool, client, msg):
    method, params, mid = msg.get("method"), msg.get("params"), msg.get("id")
    if method == "login":
        name = params.get("login", "") if isinstance(params, dict) else ""
        users = pool.setting("users")
        if pool.setting("auth") != "ok" or (users is not None and name not in users):
            client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                         "error": {"code": 24, "message": ERRORS[24]}})
            return
        client.session = "s%06d" % random.getrandbits(20)
        result = {"id": client.session, "status": "OK"}
        if pool.setting("auto_job"):
            job = pool.new_job()
            result["job"] = {k: job[k] for k in ("blob", "job_id", "target")}
        client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": result})
    elif method == "submit":
        with pool.lock:
            code = pool.judge_login(client, params)
            pool.verdicts.append((mid, code))
        if code:
            client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                         "error": {"code": code, "message": ERRORS[code]}})
        else:
            client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": {"status": "OK"}})
    elif method == "keepalived":
        client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": {"status": "KEEPALIVED"}})
    else:
        client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                     "error": {"code": 20, "message": "Unknown method"}})


def serve_client(pool, sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = Client(sock)
    with pool.lock:
        pool.accepts.append(time.monotonic())
        pool.clients.append(client)
        close_now = pool.settings["close_on_connect"]
    if close_now:
        sock.close()
        return
    pending = b""
    try:
        while True:
            while pool.setting("deaf"):
                time.sleep(0.05)
            data = sock.recv(65536)
            if not data:
                break
            with pool.lock:
                pool.transcript += data
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                if not raw.strip() or pool.setting("mute"):
                    continue
                try:
                    msg = json.loads(raw.decode("utf-8"))
                except ValueError:
                    client.line({"id": None, "result": None, "error": [20, "Parse error", None]})
                    continue
                if not isinstance(msg, dict):
                    continue
                (handle_login if pool.dialect == "login" else handle_mining)(pool, client, msg)
    except OSError:
        pass
    finally:
        with pool.lock:
            if client in pool.clients:
                pool.clients.remove(client)
        try:
            sock.close()
        except OSError:
            pass


def listen(pool):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a deaf pool fills up soon
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def accept_loop():
        while True:
            sock, _ = server.accept()
            threading.Thread(target=serve_client, args=(pool, sock), daemon=True).start()
    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


# ---- control ----

def control(pools, command, body):
    pool = pools[int(body.get("pool", 0))]
    if command == "set":
        with pool.lock:
            for key, value in body.items():
                if key != "pool":
                    pool.settings[key] = value
        return {"ok": True}
    if command == "notify":
        job = pool.new_job(body.get("clean", True))
        text = pool.notify_text(job, body.get("clean", True)) + "\n"
        with pool.lock:
            clients = list(pool.clients)
        for c in clients:
            c.write(text)
        return {"job_id": job["job_id"]}
    if command == "send":
        # Raw pieces to the newest client, each written on its own (split and coalesced lines).
        with pool.lock:
            clients = list(pool.clients)
        if not clients:
            return {"error": "no client"}
        for piece in body.get("pieces", []):
            clients[-1].write(piece)
            time.sleep(body.get("gap_ms", 0) / 1000.0)
        return {"ok": True}
    if command == "close":
        with pool.lock:
            clients = list(pool.clients)
        for c in clients:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return {"closed": len(clients)}
    if command == "forget":
        with pool.lock:
            pool.jobs.pop(body.get("job_id"), None)
        return {"ok": True}
    if command == "solve":
        with pool.lock:
            return pool.solve(body.get("job_id"), body.get("extranonce2", ""), body.get("ntime", ""),
                              body.get("meet", True))
    if command == "state":
        with pool.lock:
            return {"transcript": pool.transcript.decode("latin-1"), "accepts": pool.accepts,
                    "clients": len(pool.clients), "verdicts": pool.verdicts,
                    "jobs": sorted(pool.jobs), "now": time.monotonic()}
    if command == "reset":
        with pool.lock:
            pool.transcript = bytearray()
            pool.accepts = []
            pool.verdicts = []
        return {"ok": True}
    return {"error": "unknown command"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pool", action="append", default=[], help="DIALECT:ALGORITHM, e.g. mining:sha256")
    parser.add_argument("--selftest", action="store_true", help="check the hashing against known values")
    args = parser.parse_args()
    if args.selftest:
        selftest()
        return
    pools = []
    for i, spec in enumerate(args.pool or ["mining:sha256"]):
        dialect, _, algorithm = spec.partition(":")
        pools.append(Pool(i, dialect, algorithm or "sha256"))
    ports = [listen(p) for p in pools]

    class Control(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            body = json.loads(self.rfile.read(length) or b"{}")
            reply = json.dumps(control(pools, self.path.strip("/"), body)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print(json.dumps({"control": httpd.server_address[1], "pools": ports}), flush=True)
    sys.stdin.read()  # ends with the test that started it
    os._exit(0)


if __name__ == "__main__":
    main()
