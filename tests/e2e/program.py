"""Helpers of the black-box tests: the built program in a scratch folder of its own (data folder,
configuration, firmware images), run as the miner or as a command, and the loopback doubles."""
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def plain(text):
    """The text without terminal colour and line-clearing codes and carriage returns."""
    return ANSI.sub("", text).replace("\r", "")


def make_image(image_id, payload):
    """An image file: the 16-character id, SHA-1 of the payload, its length (big-endian) and zlib stream."""
    return (image_id.encode()[:16].ljust(16, b"0") + hashlib.sha1(payload).digest()
            + struct.pack(">I", len(payload)) + zlib.compress(payload))


def process_stat(pid):
    """The fields of /proc/PID/stat after the command name (state, parent, process group, ...); None
    once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def group_states(pgid):
    """The states ("R", "S", "T", ...) of the processes of the process group."""
    fields = (process_stat(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [f[0] for f in fields if f and int(f[2]) == pgid]


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds=20.0, step=0.05):
    """Polls condition until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Scratch:
    """A folder with a data folder, a configuration file and (by default) one verified image."""

    def __init__(self, settings=None, image=True, conf_name="veltra.conf"):
        self.root = tempfile.mkdtemp(prefix="veltra-e2e-")
        self.data = os.path.join(self.root, "data")
        os.makedirs(os.path.join(self.data, "firmware"))
        self.conf = os.path.join(self.root, conf_name)
        self.write_conf(settings if settings is not None else {"user": "tester@example.com", "nodownload": True})
        if image:
            with open(os.path.join(self.data, "firmware", "0710010A00000001.img"), "wb") as f:
                f.write(make_image("0710010A00000001", os.urandom(4096)))

    def write_conf(self, settings):
        text = settings if isinstance(settings, str) else json.dumps(settings)
        with open(self.conf + ".new", "w") as f:
            f.write(text)
        os.replace(self.conf + ".new", self.conf)

    def options(self):
        return ["-conf=" + self.conf, "-datadir=" + self.data]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """The built program and the environment it runs in."""

    def __init__(self, binary, env=None):
        self.binary = binary
        self.env = dict(os.environ if env is None else env)

    def run(self, args, scratch=None, timeout=60, user=None, cwd=None):
        """Runs a command to its end: (exit code, output without colour codes); as the user and group id
        user when given, in the folder cwd when given."""
        argv = [self.binary] + (scratch.options() if scratch else []) + list(args)
        as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=self.env, timeout=timeout, cwd=cwd, **as_user)
        return done.returncode, plain(done.stdout.decode(errors="replace"))

    def start(self, scratch, args=(), terminal=False, prefix=()):
        return Miner(self, scratch, list(args), terminal, list(prefix))


class Miner:
    """The program running as the miner; its output is collected as it comes."""

    READY = "Running...waiting for a job from the pool"

    def __init__(self, program, scratch, args, terminal, prefix):
        argv = list(prefix) + [program.binary] + scratch.options() + args
        self.output = ""
        self.lock = threading.Lock()
        self.fd = None
        self.paused = False  # the output is not read, as by a pager that waits or a stalled link
        self.read_lock = threading.Lock()  # held by the reader while it reads
        if terminal:
            # A pseudo-terminal that is the child's controlling terminal, with the child in the foreground.
            pid, fd = pty.fork()
            if pid == 0:
                try:
                    os.execvpe(argv[0], argv, program.env)
                finally:
                    os._exit(127)
            self.pid, self.fd, self.process = pid, fd, None
            self.reader = threading.Thread(target=self._read, args=(fd,), daemon=True)
        else:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, env=program.env)
            self.pid = self.process.pid
            self.reader = threading.Thread(target=self._read, args=(self.process.stdout.fileno(),), daemon=True)
        self.code = None
        self.reader.start()

    def _append(self, data):
        with self.lock:
            self.output += plain(data.decode(errors="replace"))

    def _read(self, fd):
        """Reads the pipe or the terminal to its end (a terminal ends with an error), but not while paused."""
        while True:
            with self.read_lock:
                if not self.paused:
                    try:
                        ready, _, _ = select.select([fd], [], [], 0.2)
                        data = os.read(fd, 4096) if ready else None
                    except OSError:
                        return
                    if data == b"":
                        return
                    if data:
                        self._append(data)
                    continue
            time.sleep(0.05)

    def pause_reading(self):
        """Nobody reads the output from now on; a pipe holds one page then, so it fills soon."""
        with self.read_lock:
            self.paused = True
            if self.process:
                fd = self.process.stdout.fileno()
                # A pipe shrinks only to what it holds: what is there is read first.
                while select.select([fd], [], [], 0)[0]:
                    data = os.read(fd, 65536)
                    if not data:
                        break
                    self._append(data)
                try:
                    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
                except OSError:
                    pass

    def resume_reading(self):
        with self.read_lock:
            self.paused = False

    def text(self):
        with self.lock:
            return self.output

    def wait_for(self, pattern, seconds=30.0, start=0):
        """True when pattern (a regular expression) appears in the output after position start."""
        return bool(wait_until(lambda: re.search(pattern, self.text()[start:], re.M), seconds))

    def ready(self, seconds=60.0):
        return self.wait_for(re.escape(self.READY), seconds)

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def signal(self, number):
        os.kill(self.pid, number)

    def wait(self, seconds=60.0):
        """The exit code; the process is killed (and the test fails on None) when it does not end in time."""
        if self.code is not None:
            return self.code
        if self.process:
            try:
                self.code = self.process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        else:
            deadline = time.monotonic() + seconds
            while self.code is None and time.monotonic() < deadline:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self.code = os.waitstatus_to_exitcode(status)
                else:
                    time.sleep(0.05)
            if self.code is None:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                return None
        self.reader.join(timeout=5)
        if self.fd is not None:
            os.close(self.fd)
        if self.process:
            self.process.stdout.close()
        return self.code

    def stop(self):
        """Ends the miner if it still runs (SIGTERM, then SIGKILL); its output is read again."""
        self.resume_reading()
        if self.code is None:
            try:
                self.signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.wait(30)


class MakerServices:
    """tests/peers/makerservices.py on loopback; ends when its standard input closes."""

    def __init__(self, images=None):
        argv = ["/usr/bin/python3", os.path.join(PEERS, "makerservices.py")]
        if images:
            argv += ["--images", images]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def url(self, route):
        return "http://127.0.0.1:%d/veltra.example/%s" % (self.port, route)

    def control(self, what, body):
        import urllib.request
        request = urllib.request.Request("http://127.0.0.1:%d/_control/%s" % (self.port, what),
                                         data=body.encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status

    def serve(self, route, text):
        return self.control("route", json.dumps({"route": route, "body": text, "status": 200, "fault": "none"}))

    def fault(self, route, kind):
        return self.control("route", json.dumps({"route": route, "fault": kind}))

    def requests(self):
        """Every service request so far (method, path, query, route, ...), in order."""
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/_control/requests" % self.port, timeout=10) as answer:
            return json.loads(answer.read())

    def endpoints_file(self, data):
        """Writes the data folder's "ep.cache" so every service address leads here."""
        os.makedirs(os.path.join(data, "cache"), exist_ok=True)
        with open(os.path.join(data, "cache", "ep.cache"), "w") as f:
            json.dump({"firmware3": self.url("firmware/cfw3"), "firmware3t": self.url("firmware/tag"),
                       "pools3": self.url("pool/v2"), "sw3": self.url("software/dev")}, f)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()
