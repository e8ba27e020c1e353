#!/usr/bin/python3
"""The mining road on one host: virtual VT01 boards on a mocked USB bus (vt01-harness), the test pool,
the maker-services double and the built program mining against them, all on loopback.

    road.py --program PATH --harness PATH [--boards N] [--algorithm NAME] [--page]

starts everything in a scratch folder, runs the program in this terminal (keys: s, p, m, d, q) and
tears the doubles down when the program ends. The boards hash at BOARD_RATE and the pools ask for a
share every two seconds a board ("k12": the pool's own threshold). --page also starts the program's API
on loopback with the user "watcher" and a password made for this run, and prints the status page's
address with both. The tests drive the same pieces through Road.
"""
import argparse
import json
import os
import secrets
import socket
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import PEERS, MakerServices, Program, Scratch, free_port, make_image, wait_until  # noqa: E402

# Algorithm ids of the table, as boards report them and image ids begin with them.
# "keccakc" pools are mined with keccak's image.
ALGORITHM_IDS = {"sha256": 0x07, "blake2s": 0x04, "keccak": 0x01, "keccakc": 0x01, "tribus": 0x0D, "k12": 0x11,
                 "sha3d": 0x13, "blakecoin": 0x02, "sha256t": 0x0A}


# The nominal hash rate each virtual board states and hashes at (vt01-harness --rate).
BOARD_RATE = 20000
# The share-target multipliers of the test pool (its target is DIFF1 x multiplier / difficulty).
MULTIPLIERS = {"keccak": 128, "keccakc": 256}
DIFF1 = 0xFFFF << 208


def difficulty_for(algorithm, hashes_per_share):
    """The pool difficulty at which a share takes hashes_per_share hashes on average."""
    return hashes_per_share * DIFF1 * MULTIPLIERS.get(algorithm, 1) / 2.0 ** 256


def image_id(algorithm):
    return "%02X10010A00000001" % ALGORITHM_IDS[algorithm]


def image_payload(algorithm):
    """A payload the virtual boards load as the algorithm's configuration ("ALGO" and the id byte)."""
    return b"ALGO" + bytes([ALGORITHM_IDS[algorithm]]) + os.urandom(2048)


class TestPool:
    """tests/peers/testpool.py with a main and a fallback pool of one algorithm."""

    def __init__(self, algorithm):
        dialect = "login" if algorithm == "k12" else "mining"
        spec = "%s:%s" % (dialect, algorithm)
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "testpool.py"), "--pool", spec,
                                         "--pool", spec], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = json.loads(self.process.stdout.readline())
        self.control_port, self.ports = first["control"], first["pools"]

    def control(self, command, body):
        request = urllib.request.Request("http://127.0.0.1:%d/%s" % (self.control_port, command),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def verdicts(self, pool=0):
        return self.control("state", {"pool": pool})["verdicts"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class Harness:
    """The control channel of vt01-harness."""

    def __init__(self, path):
        self.path = path

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.path)
            s.sendall((line + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().strip()

    def serials(self):
        return [item.split(":")[0] for item in self.command("list").split()[1:]]

    def log(self, serial):
        """The board's counters: requests, work, images, reboots, resets, lastwork, hashes (done so far)."""
        fields = self.command("log " + serial).split()[1:]
        return {key: int(value) for key, value in (field.split("=") for field in fields)}

    def found(self, serial):
        return [int(n) for n in self.command("found " + serial).split()[1:]]


class Road:
    """Everything of the road but the program, prepared in a scratch folder."""

    def __init__(self, algorithm="sha256", boards=3, settings=None, download=False, rate=BOARD_RATE):
        """download: the image is not in the firmware folder but in the maker's catalogue."""
        self.algorithm = algorithm
        self.boards = boards
        self.rate = rate  # the nominal hash rate each board states and hashes at
        self.pool = TestPool(algorithm)
        if algorithm == "k12":
            # The miner drops a "k12" result whose hash is not below 2^240 before it reaches the pool,
            # so the login target keeps the threshold there (one nonce in 65536).
            for pool in (0, 1):
                self.pool.control("set", {"pool": pool, "target": "ffffffffffff0000"})
        conf = {"user": "tester@example.com", "nodownload": not download, "coin_filter": "*"}
        conf.update(settings or {})
        self.scratch = Scratch(conf, image=False)
        images = os.path.join(self.scratch.root, "catalogue") if download else os.path.join(self.scratch.data, "firmware")
        os.makedirs(images, exist_ok=True)
        with open(os.path.join(images, image_id(algorithm) + ".img"), "wb") as f:
            f.write(make_image(image_id(algorithm), image_payload(algorithm)))
        self.services = MakerServices(images if download else None)
        stratums = [{"algo": algorithm, "name": name, "symbol": symbol, "host": "127.0.0.1", "port": port,
                     "profitability_unit": "G", "profitability": profit, "status": "online", "diff": 1.0,
                     "version": "2", "order": str(i + 1)}
                    for i, (name, symbol, port, profit) in enumerate((("Test Main", "TST", self.pool.ports[0], 2.0),
                                                                      ("Test Fallback", "TSF", self.pool.ports[1], 1.0)))]
        self.services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": stratums}}))
        self.services.endpoints_file(self.scratch.data)
        self.harness = Harness(os.path.join(self.scratch.root, "harness.sock"))

    def prefix(self, harness_binary):
        """The command that puts the program behind the harness's boards."""
        return [harness_binary, "--boards", str(self.boards), "--rate", str(self.rate), "--control",
                self.harness.path, "--"]

    def busy(self, shares_per_second):
        """Both pools ask for a difficulty at which a board hashing at its rate finds about that many
        shares a second, so that its boards hash all the time rather than wait on the miner's polls."""
        difficulty = difficulty_for(self.algorithm, self.rate / shares_per_second)
        for pool in (0, 1):
            self.pool.control("set", {"pool": pool, "difficulty": difficulty})
        return difficulty

    def close(self):
        self.pool.close()
        self.services.close()
        self.scratch.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--boards", type=int, default=4)
    parser.add_argument("--algorithm", default="sha256", choices=sorted(ALGORITHM_IDS))
    parser.add_argument("--download", action="store_true", help="the image comes from the maker's catalogue")
    parser.add_argument("--page", action="store_true", help="the API on loopback, and the status page's address")
    args = parser.parse_args()
    settings, page = None, None
    if args.page:
        password = secrets.token_urlsafe(12)
        port = free_port()
        settings = {"api": True, "apibind": "127.0.0.1", "apiport": port, "apiuser": "watcher",
                    "apipass": password}
        page = "http://watcher:%s@127.0.0.1:%d/dashboard" % (password, port)
    road = Road(args.algorithm, args.boards, settings=settings, download=args.download)
    if args.algorithm != "k12":
        road.busy(0.5)
    try:
        if page:
            print("status page: " + page)
        print("pools: 127.0.0.1:%d (main), 127.0.0.1:%d (fallback), control 127.0.0.1:%d" %
              (road.pool.ports[0], road.pool.ports[1], road.pool.control_port))
        print("maker services: 127.0.0.1:%d   data folder: %s" % (road.services.port, road.scratch.data))
        print("boards: %d virtual VT01 boards, control socket %s" % (args.boards, road.harness.path))
        print("keys: s = device table, p = profitability, m = resources, q = quit\n", flush=True)
        argv = road.prefix(args.harness) + [args.program] + road.scratch.options()
        code = subprocess.call(argv)
    except KeyboardInterrupt:
        code = 0
    finally:
        road.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
