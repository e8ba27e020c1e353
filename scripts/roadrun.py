"""What the measuring scripts of the mining road share: their own network namespace, the Release build of
the program and the harness, the road with the program's output in a file, and /proc figures of the
program process (CPU time, memory, descriptors, threads, per-thread CPU)."""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program import Program, Scratch, free_port, plain, wait_until  # noqa: E402,F401
from road import Road  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
ISOLATED = "VELTRA_ROAD_ISOLATED"
DEFAULT_DIFFICULTY = 2.0 ** -28  # the test pool's own default


def isolate():
    """Re-runs this script in a network and IPC namespace of its own (loopback up), so the miner's
    host-wide channel name and ports meet no other miner or test on this host. Returns only when
    already isolated or when no namespace can be made (then it says so)."""
    if os.environ.get(ISOLATED):
        return
    env = dict(os.environ, **{ISOLATED: "1"})
    script = "ip link set lo up && exec \"$0\" \"$@\""
    for prefix in (["/usr/bin/unshare", "-n", "-i"], ["/usr/bin/unshare", "-r", "-n", "-i"]):
        probe = subprocess.run(prefix + ["--", "/bin/sh", "-c", "ip link set lo up"], stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            sys.stdout.flush()
            os.execve(prefix[0], prefix + ["--", "/bin/sh", "-c", script, sys.executable] + sys.argv, env)
    print("note: no network namespace (unshare); running beside whatever else uses the host", flush=True)


def build(build_dir):
    """Configures the Release build with the test harness and builds the program and vt01-harness;
    returns (program, harness) paths."""
    jobs = os.environ.get("VELTRA_JOBS", "3")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTRA_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "veltra-cli", "vt01-harness"],
                   check=True, stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "veltra-cli"), os.path.join(build_dir, "tests", "devices", "vt01-harness"))


# ---- /proc figures ----

def _stat_fields(path):
    with open(path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text.rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """utime + stime of the process, in clock ticks."""
    fields = _stat_fields("/proc/%d/stat" % pid)[1]
    return int(fields[11]) + int(fields[12])


def exited(pid):
    """True once the process is gone or a zombie."""
    try:
        return _stat_fields("/proc/%d/stat" % pid)[1][0] == "Z"
    except (OSError, ValueError, IndexError):
        return True


def status_kib(pid, keys=("VmRSS", "VmHWM")):
    """The named memory lines of /proc/PID/status in KiB, and "Threads" as a count."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in keys or key == "Threads":
                out[key] = int(value.split()[0])
    return out


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def memory_by_mapping(pid):
    """[(resident KiB, mapping)] of the process from /proc/PID/smaps, grouped by file (anonymous memory
    as "[anon]"), most first."""
    totals, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and not head[0].endswith(":"):
                name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
            elif head[0] == "Rss:" and name:
                totals[name] = totals.get(name, 0) + int(head[1])
    return sorted(((kib, n) for n, kib in totals.items() if kib), reverse=True)


def memory_rollup(pid):
    """The KiB lines of /proc/PID/smaps_rollup (Rss, Pss, Private_Dirty, ...)."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def thread_ticks(pid):
    """{(tid, name): ticks} of every thread of the process."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            name, fields = _stat_fields("/proc/%d/task/%s/stat" % (pid, tid))
        except (OSError, ValueError):
            continue
        out[(int(tid), name)] = int(fields[11]) + int(fields[12])
    return out


def thread_share(before, after):
    """[(ticks, name, tid)] of the threads' CPU between two thread_ticks, most first."""
    rows = [(ticks - before.get(key, 0), key[1], key[0]) for key, ticks in after.items()]
    return sorted((r for r in rows if r[0] > 0), reverse=True)


def perf_shares(pid, seconds, data_path):
    """{library: (share of samples with it anywhere on the stack, share in it itself)} in % of the
    process's CPU samples over seconds, from perf with DWARF unwinding; {} when perf does not run."""
    import shutil
    if not shutil.which("perf"):
        return {}
    record = subprocess.run(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-o", data_path,
                             "-p", str(pid), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 60)
    if record.returncode != 0:
        return {}
    report = subprocess.run(["perf", "report", "-i", data_path, "--children", "--stdio", "--sort", "dso", "-g", "none"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    shares = {}
    for line in report.stdout.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith("%") and parts[1].endswith("%"):
            shares[" ".join(parts[2:])] = (float(parts[0][:-1]), float(parts[1][:-1]))
    return shares


def descendant(root, binary, seconds=30.0):
    """The pid of the process below root whose executable is binary (the harness runs it as a child)."""
    target = os.path.realpath(binary)

    def find():
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    parents[int(entry)] = int(_stat_fields("/proc/%s/stat" % entry)[1][1])
                except (OSError, ValueError, IndexError):
                    pass
        for pid, parent in parents.items():
            chain, hops = parent, 0
            while chain not in (root, 0, 1) and chain in parents and hops < 64:
                chain, hops = parents[chain], hops + 1
            if chain == root:
                try:
                    if os.path.realpath("/proc/%d/exe" % pid) == target:
                        return pid
                except OSError:
                    pass
        return None
    return wait_until(find, seconds, 0.01)


# ---- the road with the program running on it ----

class RoadProgram:
    """Road (boards, test pool, services double) and the program behind the harness, its console output
    in output_path, its HTTP API on a free loopback port and its error lines in the data folder."""

    def __init__(self, program, harness, boards, output_path, algorithm="sha256", difficulty=1.0):
        self.api_port = free_port()
        self.road = Road(algorithm, boards, {"api": True, "apibind": "127.0.0.1", "apiport": self.api_port,
                                             "logtofile": True})
        # The test pool's difficulty times the factor: fewer shares per found nonce range.
        for pool in range(len(self.road.pool.ports)):
            self.road.pool.control("set", {"pool": pool, "difficulty": DEFAULT_DIFFICULTY * difficulty})
        self.binary = os.path.abspath(program)
        self.output = open(output_path, "wb")
        argv = self.road.prefix(os.path.abspath(harness)) + [self.binary] + self.road.scratch.options()
        self.launched = time.monotonic()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.pid = descendant(self.process.pid, self.binary)
        if not self.pid:
            self.close()
            raise RuntimeError("the program never started behind the harness; see " + output_path)

    def api(self, route, timeout=5):
        """The API's JSON answer of the route, or None."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (self.api_port, route), timeout=timeout) as a:
                return json.loads(a.read())
        except (OSError, ValueError):
            return None

    def ready(self, seconds=60.0):
        """Waits until the API answers; the seconds since the program process started, or None."""
        if not wait_until(lambda: self.api("sysinfo", 1) is not None, seconds, 0.005):
            return None
        return time.clock_gettime(time.CLOCK_BOOTTIME) - self.started_at()

    def started_at(self):
        """The program process's start in seconds since boot (clock ticks: 10 ms steps)."""
        fields = _stat_fields("/proc/%d/stat" % self.pid)[1]
        return int(fields[19]) / TICKS

    def pools(self):
        """{symbol: (accepted, rejected, reconnects)} as the program reports its pools, or None."""
        reply = self.api("pool")
        if not reply or not reply.get("result"):
            return None
        return {p["coin"]: (p["accepted"], p["rejected"], p["reconnects"]) for p in reply["response"]}

    def error_lines(self):
        path = os.path.join(self.road.scratch.data, "log", "error.log")
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self, seconds=60.0):
        """SIGTERM to the program; (seconds until it ended or None, the harness's exit code)."""
        began = time.monotonic()
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        took = time.monotonic() - began if wait_until(lambda: exited(self.pid), seconds, 0.002) else None
        try:
            code = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        return took, code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()
        self.road.close()
