#!/usr/bin/python3
"""The fleet's playbooks against three rigs: each a copy-on-write overlay of the kept Debian 12 root of
scripts/testroot.sh, booted under systemd (systemd-nspawn --boot), in a network namespace of its own
joined to the test's by a veth pair, with an SSH server, virtual boards (a drop-in of the test's puts
vt01-harness before the program in the unit; the role knows nothing of it) and a test pool of its
own. Debian's ansible-playbook runs the playbooks over SSH; Debian's prometheus scrapes what they set up.

    rigs_test.py PACKAGE_FOLDER HARNESS roll|faults

Each part boots a set of rigs of its own and begins with the first run: every rig installed, configured
from its variables and mining (its pool's accepted shares grow); Prometheus loads the written targets and
rules and scrapes the three: up 1 each, each rig's accepted-shares counter equal to its pool's tally. The
two parts share nothing and run beside each other.

The part "roll", in order, the later cases on the state the earlier left:
- second run: changed=0 on every host;
- one rig's account changed: only that rig restarts, the others keep their PIDs;
- an invalid value (a port that is no number, an address that is no text, an unknown algorithm):
  refused before the file is touched, the play fails naming the key, the rig keeps mining on its old
  file;
- at -vvv, one rig's pool passwords changed, numbers and a flag given as -e text, a misspelt variable:
  only that rig changes and mines again, no password shows, the misspelt name is warned of once, and
  the rig's package cache keeps two packages;
- a rolling upgrade to the package repacked with a higher version, the second rig's pool refusing it:
  the first rig upgraded and mining, the roll stopped at the second (named, with its journal), the third
  still on the old version and mining;
- the same command again: stopped at the second rig again, though it does not restart, each board named;
  the pool mended, the same command finishes the roll;
- throughout, Debian's prometheus-alertmanager on the file the watching play wrote (its waits, and the
  rules' for: times, shortened by the test), a webhook receiver of the test's, each restarted rig
  silenced: no message while healthy rigs restart, one for the rig that failed its turn once its
  deadline passed, and no silence left.

The part "faults", each case on rigs that mine as the first run left them, or as the case before mended
them:
- --check --diff: every rig reached, the diff shown with passwords masked, nothing written or restarted;
- the second rig's link down before its turn, then cut during it: the roll stops there, within a bound;
- one board of the first rig finding only bad nonces: the roll stops there, naming the board;
- the third rig's API port taken, then its start failing: each stop gives the miner's cause;
- the second rig's own pool away while a pool of the maker's list takes its shares: the roll stops there.

Run as root; re-runs itself in namespaces of its own (mount, network, IPC, process), so the rigs, the
pools and Prometheus reach nothing of the host. Exits 77 (skipped) where those are refused, without a
package, or where systemd does not boot in a container, unless CI=true.
"""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "package"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import install_test  # noqa: E402
from alerting import Alertmanager, Webhook, shortened_alertmanager, shortened_rules  # noqa: E402
from booted import Booted  # noqa: E402
from install_test import check, skip  # noqa: E402
from program import PEERS, MakerServices, free_port, make_image, wait_until  # noqa: E402
from prometheus_test import PrometheusServer  # noqa: E402
from road import TestPool, image_id, image_payload  # noqa: E402

RIGS = ("rig1", "rig2", "rig3")
SITES = {"rig1": "north", "rig2": "north", "rig3": "south"}
API_USER, API_PASSWORD = "watcher", "fleet-pass:%d" % os.getpid()
HARNESS_IN_RIG = "/opt/vt01/vt01-harness"
BOARDS_DROP_IN = "/etc/systemd/system/veltra.service.d/virtual-boards.conf"
BOARDS = ("VT01H0000001", "VT01H0000002")
# A pool of the maker's list, beside each rig's own pool.
LIST_POOL = len(RIGS)
# The deadline of a run that is to fail (given as an admin gives it, a string): boards that mine have a
# share accepted within a second or two.
FAIL_FAST = ["-e", "veltra_mining_deadline=20"]


def host_address(n):
    return "10.78.%d.1" % n


def rig_address(n):
    return "10.78.%d.2" % n


class Relay:
    """Takes connections on an address of the test's side of the rigs' links and carries them to the
    same port on loopback, where the test's doubles listen."""

    def __init__(self, address, port):
        self.server = socket.create_server((address, port))
        self.port = port
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.server.close()


class Pools(TestPool):
    """tests/peers/testpool.py with one sha256 pool per rig."""

    def __init__(self, count):  # noqa: super().__init__ starts two pools of one algorithm
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "testpool.py")] +
                                        ["--pool", "mining:sha256"] * count,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = json.loads(self.process.stdout.readline())
        self.control_port, self.ports = first["control"], first["pools"]

    def accepted(self, pool):
        return self.control("tally", {"pool": pool})["accepted"]

    def transcript(self, pool):
        return self.control("state", {"pool": pool})["transcript"]


class Rig(Booted):
    """An overlay of the kept root booted by systemd-nspawn in the network namespace "rigN"."""

    def __init__(self, n, scratch, lower, public_key, harness, services_port):
        self.n, self.name = n, RIGS[n - 1]
        self.address = rig_address(n)
        top = os.path.join(scratch, self.name)
        self.path = os.path.join(top, "root")
        layers = os.path.join(top, "layers")
        for folder in (self.path, layers):
            os.makedirs(folder)
        run(["mount", "-t", "tmpfs", "tmpfs", layers])
        os.makedirs(os.path.join(layers, "upper"))
        os.makedirs(os.path.join(layers, "work"))
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" %
             (lower, os.path.join(layers, "upper"), os.path.join(layers, "work")), self.path])
        self._prepare(public_key, services_port)
        self._link()
        self.log = open(os.path.join(top, "boot.log"), "wb")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", self.path, "--boot", "--register=no", "--keep-unit",
             "--link-journal=no", "--network-namespace-path=/run/netns/" + self.name,
             "--bind-ro=%s:%s" % (harness, HARNESS_IN_RIG), "--machine=" + self.name],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init = None

    def at(self, path):
        return self.path + path

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(self.at(path)), exist_ok=True)
        with open(self.at(path), "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)
        os.chmod(self.at(path), mode)

    def _prepare(self, public_key, services_port):
        """What the rig holds before the playbook comes: root's key, its name, its boards' drop-in,
        and the data folder a rig with boards and the maker's services at hand would have."""
        self.write("/etc/hostname", self.name + "\n")
        self.write("/root/.ssh/authorized_keys", public_key, 0o600)
        os.chmod(self.at("/root/.ssh"), 0o700)
        self.boards()
        # The service user as the package makes it, so the data folder can be the user's beforehand.
        subprocess.run(["chroot", self.path, "useradd", "--system", "--user-group", "--home-dir", "/var/veltra",
                        "--no-create-home", "--shell", "/usr/sbin/nologin", "veltra"], check=True)
        image = image_id("sha256")
        self.write("/var/veltra/firmware/%s.img" % image, make_image(image, image_payload("sha256")))
        url = "http://%s:%d/veltra.example/" % (host_address(self.n), services_port)
        self.write("/var/veltra/cache/ep.cache", json.dumps({
            "firmware3": url + "firmware/cfw3", "firmware3t": url + "firmware/tag", "pools3": url + "pool/v2",
            "sw3": url + "software/dev"}))
        subprocess.run(["chroot", self.path, "sh", "-c", "chown -R veltra:veltra /var/veltra && chmod 750 /var/veltra"],
                       check=True)

    def boards(self, options=""):
        """The unit's drop-in that puts the harness and its two boards before the miner, with further
        harness options; a running rig must reload its units."""
        with open(os.path.join(SOURCE, "debian", "veltra-cli.veltra.service")) as f:
            start = [line.split("=", 1)[1].strip() for line in f if line.startswith("ExecStart=")][0]
        self.write(BOARDS_DROP_IN, "\n".join([
            "# The test's virtual boards: the harness owns a mocked bus and runs the miner as its child.",
            "[Service]",
            "RuntimeDirectory=vt01",
            "NotifyAccess=all",
            "# The harness is the main process: the miner below it is not the one the watchdog watches.",
            "WatchdogSec=0",
            "Environment=ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
            "ExecStart=",
            "ExecStart=%s --boards 2 --control /run/vt01/harness.sock %s -- %s" % (HARNESS_IN_RIG, options, start),
            ""]))

    def restart_with_boards(self, options=""):
        """The miner restarted (here, not by the playbook) behind boards set up by the harness options."""
        self.boards(options)
        return self.run(["systemctl", "daemon-reload"])[0] == 0 and self.run(["systemctl", "restart", "veltra"])[0] == 0

    def link(self, up):
        """The rig's end of its link up, or down: what either side sends is lost, as on a cut cable, so
        connections hang and new ones time out."""
        run(["ip", "netns", "exec", self.name, "ip", "link", "set", "vr%d" % self.n, "up" if up else "down"])

    def _link(self):
        """The namespace rigN and the veth pair: 10.78.N.1 on the test's side, 10.78.N.2 in the rig."""
        here, there = "vf%d" % self.n, "vr%d" % self.n
        run(["ip", "netns", "add", self.name])
        run(["ip", "link", "add", here, "type", "veth", "peer", "name", there])
        run(["ip", "link", "set", there, "netns", self.name])
        run(["ip", "addr", "add", host_address(self.n) + "/24", "dev", here])
        run(["ip", "link", "set", here, "up"])
        inside = ["ip", "netns", "exec", self.name]
        run(inside + ["ip", "addr", "add", self.address + "/24", "dev", there])
        run(inside + ["ip", "link", "set", there, "up"])
        run(inside + ["ip", "link", "set", "lo", "up"])

    def main_pid(self):
        return self.run(["systemctl", "show", "veltra", "-p", "MainPID", "--value"])[1].strip()

    def version(self):
        return self.run(["dpkg-query", "-W", "-f=${Version}", "veltra-cli"])[1].strip()

    def conf(self):
        with open(self.at("/etc/veltra/veltra.conf"), "rb") as f:
            return f.read()


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def kept_root():
    """The kept Debian 12 root of scripts/testroot.sh; skips when it cannot be made here."""
    done = subprocess.run(["/bin/bash", os.path.join(SOURCE, "scripts", "testroot.sh"), "run"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        skip("the kept root could not be made (scripts/testroot.sh run): not run\n" +
             done.stderr.decode(errors="replace")[-2000:])
    return done.stdout.decode().strip().splitlines()[-1]


class Fleet:
    """The inventory of the three rigs and a watching host (this test's namespace), and the playbooks
    run against it."""

    def __init__(self, scratch, deb, key, pools):
        self.scratch = scratch
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home)
        self.inventory = os.path.join(scratch, "inventory.json")
        self.prometheus_dir = os.path.join(scratch, "prometheus")
        self.common = {
            "ansible_user": "root", "ansible_ssh_private_key_file": key,
            "ansible_ssh_common_args": "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null",
            "ansible_python_interpreter": "/usr/bin/python3",
            "veltra_deb": deb, "veltra_api": True, "veltra_api_port": 9123, "veltra_api_user": API_USER,
            "veltra_api_password": API_PASSWORD, "veltra_settings": {"nodownload": True},
            "veltra_mining_deadline": 120, "veltra_mining_poll": 1}
        self.watcher = {}  # further variables of the watching host
        self.rigs = {}
        for n, name in enumerate(RIGS, 1):
            self.rigs[name] = {
                "ansible_host": rig_address(n), "veltra_api_bind": rig_address(n),
                "veltra_account": "%s@example.com" % name,
                "veltra_own_pool": {"algorithm": "sha256", "address": "%s:%d" % (host_address(n), pools.ports[n - 1]),
                                    "user": "%s@example.com" % name, "password": "x"}}

    def write(self):
        sites = {}
        # Scrapes every 2 s, each with as long to answer: a margin for a loaded host, where VeltraRigDown's
        # shortened wait (2 s) is one or two missed scrapes.
        for name, variables in self.rigs.items():
            sites.setdefault(SITES[name], {})[name] = variables
        inventory = {"all": {"children": {
            "rigs": {"vars": self.common,
                     "children": {site: {"vars": {"site": site}, "hosts": hosts} for site, hosts in sites.items()}},
            "watchers": {"hosts": {"watcher": {
                "ansible_connection": "local", "ansible_become": False, "ansible_python_interpreter": sys.executable,
                "veltra_prometheus_dir": self.prometheus_dir,
                "veltra_prometheus_config": os.path.join(self.prometheus_dir, "prometheus.yml"),
                "veltra_prometheus_group_owner": "root", "veltra_prometheus_reload": False,
                "veltra_prometheus_scrape_interval": "2s", "veltra_prometheus_extra_scrape_configs": [],
                **self.watcher}}}}}}
        with open(self.inventory, "w") as f:
            json.dump(inventory, f)

    def command(self, playbook, limit=None, extra=()):
        """The ansible-playbook command over the inventory (written now), on the hosts of limit when
        given, and its environment."""
        self.write()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
               "ANSIBLE_NOCOLOR": "1", "ANSIBLE_HOST_KEY_CHECKING": "False", "ANSIBLE_FORKS": "3",
               "ANSIBLE_RETRY_FILES_ENABLED": "False", "ANSIBLE_PIPELINING": "True"}
        return (["ansible-playbook", "-i", self.inventory, os.path.join(SOURCE, "fleet", playbook)] +
                (["--limit", limit] if limit else []) + list(extra)), env

    def play(self, playbook, limit=None, extra=()):
        """ansible-playbook over the inventory, on the hosts of limit when given: (exit code, output,
        {host: changed count})."""
        argv, env = self.command(playbook, limit, extra)
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              env=env, timeout=900)
        out = done.stdout.decode(errors="replace")
        return done.returncode, out, changes(out)


def changes(out):
    """{host: changed count} from a play's recap."""
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\S+)\s+: ok=\d+\s+changed=(\d+)", out, re.M)}


class FleetPrometheus(PrometheusServer):
    """Debian's prometheus on the configuration the playbook wrote, with a data folder of its own, in a
    session of its own: the kernel shares the processor between sessions first (its autogroups), and
    every rig's miner and each of Ansible's logins to it is a session, where the test's own (the test
    command's builds and tests) would leave Prometheus too little to scrape in time."""

    def __init__(self, folder):  # noqa: the configuration is the playbook's, not the base's own
        self.root = tempfile.mkdtemp(prefix="veltra-prometheus-")
        self.port = free_port()
        self.log = open(os.path.join(self.root, "prometheus.log"), "wb")
        self.process = subprocess.Popen(["/usr/bin/prometheus", "--config.file=" + os.path.join(folder, "prometheus.yml"),
                                         "--storage.tsdb.path=" + os.path.join(self.root, "data"),
                                         "--web.listen-address=127.0.0.1:%d" % self.port],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)


def mining(pools, pool, seconds=90):
    """The pool accepts new shares: its tally grows within the time."""
    before = pools.accepted(pool)
    return wait_until(lambda: pools.accepted(pool) > before, seconds, 0.5)


def scrape_agrees(prometheus, pools):
    """With the pools silent for a moment, Prometheus's latest scrape of each rig has up 1 and the
    accepted-shares counter equal to its pool's tally; the pools answer again afterwards."""
    for pool in range(len(RIGS)):
        pools.control("set", {"pool": pool, "mute": True})
    try:
        def agree():
            up = {m.get("rig"): v for m, v in prometheus.query('up{job="veltra"}') or []}
            counts = {m.get("rig"): v for m, v in prometheus.query(
                'sum by (rig, site) (veltra_pool_shares_total{job="veltra",result="accepted"})') or []}
            tallies = {name: pools.accepted(n) for n, name in enumerate(RIGS)}
            state = (up, counts, tallies)
            ok = all(up.get(name) == 1 and counts.get(name) == tallies[name] > 0 for name in RIGS)
            return ok, state
        last = [None]

        def settled():
            ok, last[0] = agree()
            return ok
        return wait_until(settled, 60, 0.5), last[0]
    finally:
        for pool in range(len(RIGS)):
            pools.control("set", {"pool": pool, "mute": False})


def second_run(fleet):
    """The first run's command again: nothing changes anywhere."""
    code, out, changed = fleet.play("site.yml")
    check(code == 0 and set(changed) == set(RIGS) | {"watcher"} and not any(changed.values()),
          "the second run changes nothing: %r\n%s" % (changed, out[-4000:]))


def one_rig_changes(fleet, rigs, pools):
    """A new account on the second rig: it alone restarts, and logs in with it."""
    pids = {rig.name: rig.main_pid() for rig in rigs}
    rig2 = fleet.rigs["rig2"]
    rig2["veltra_account"] = rig2["veltra_own_pool"]["user"] = "rig2-new@example.com"
    code, out, changed = fleet.play("rigs.yml")
    check(code == 0 and changed.get("rig1") == 0 and changed.get("rig3") == 0 and changed.get("rig2", 0) > 0,
          "only the changed rig changes: %r\n%s" % (changed, out[-4000:]))
    now = {rig.name: rig.main_pid() for rig in rigs}
    check(now["rig1"] == pids["rig1"] and now["rig3"] == pids["rig3"] and now["rig2"] not in ("0", pids["rig2"]),
          "only the changed rig restarted: %r before, %r after" % (pids, now))
    check(mining(pools, 1) and '"rig2-new@example.com"' in pools.transcript(1),
          "the changed rig mines with its new account")


def invalid_values(fleet, rigs, pools):
    """A value the miner would refuse, for each key of the table: the third rig's file stays as it was,
    its miner runs on, and the play fails naming the rig and the key: the miner's check refuses it, or
    the role's own arguments already do (an algorithm is one of the miner's names)."""
    rig3 = rigs[2]
    kept = json.loads(json.dumps(fleet.rigs["rig3"]))
    cases = (("apiport", "refused", {"veltra_settings": {"nodownload": True, "apiport": "abc"}}),
             ("apibind", "refused", {"veltra_settings": {"nodownload": True, "apibind": ["10.78.3.2"]}}),
             ("veltra_own_pool", "Validation of arguments failed",
              {"veltra_own_pool": dict(kept["veltra_own_pool"], algorithm="sha256x")}))
    for key, marker, variables in cases:
        before, pid = rig3.conf(), rig3.main_pid()
        fleet.rigs["rig3"] = dict(kept, **variables)
        code, out, _ = fleet.play("rigs.yml", limit="rig3")
        fleet.rigs["rig3"] = kept
        refusal = [line for line in out.splitlines() if marker in line and "rig3" in line]
        check(code != 0 and refusal and key in refusal[0] and API_PASSWORD not in out,
              "%s: the play fails naming the rig and the key: exit %d, %r\n%s" % (key, code, refusal, out[-3000:]))
        check(rig3.conf() == before and rig3.main_pid() == pid, "%s: the rig's file and miner stay" % key)
        check(mining(pools, 2), "%s: the rig mines on" % key)


def secrets_and_text_values(fleet, rigs, pools):
    """The first rig's pool passwords changed, run at -vvv with the numbers and a flag given as -e text
    (the values in force), a misspelt variable, and two older packages left in the first rig's cache:
    the first rig alone changes, restarts and waits its deadline out as a number; the port and the flag
    are written as JSON's number and boolean; no password shows; the misspelt name is warned of once;
    the cache keeps the package in use and the newest other one."""
    rig1 = rigs[0]
    secrets = (API_PASSWORD, "pool-pass:%d" % os.getpid(), "own-pool-pass:%d" % os.getpid())
    fleet.rigs["rig1"]["veltra_pool_password"] = secrets[1]
    fleet.rigs["rig1"]["veltra_own_pool"]["password"] = secrets[2]
    for n, name in enumerate(("veltra-cli_0.8_amd64.deb", "veltra-cli_0.9_amd64.deb")):
        rig1.write("/var/cache/veltra-fleet/" + name, b"an older package")
        os.utime(rig1.at("/var/cache/veltra-fleet/" + name), (1e9 + n, 1e9 + n))
    pid = rig1.main_pid()
    code, out, changed = fleet.play("rigs.yml", extra=[
        "-vvv", "-e", "veltra_mining_deadline=120", "-e", "veltra_mining_poll=1", "-e", "veltra_api_port=9123",
        "-e", "veltra_api=true", "-e", "veltra_api_pasword=%s" % API_PASSWORD])
    check(code == 0 and changed.get("rig1", 0) > 0 and changed.get("rig2") == 0 and changed.get("rig3") == 0,
          "values given as -e text change nothing but the first rig's passwords: exit %d, %r\n%s" %
          (code, changed, out[-4000:]))
    written = json.loads(rig1.conf())
    check(written.get("apiport") == 9123 and written.get("api") is True and written.get("pool_pass") == secrets[1],
          "the port and the flag are written as a number and a boolean: %r" %
          {k: written.get(k) for k in ("apiport", "api")})
    check(rig1.main_pid() not in ("0", pid) and mining(pools, 0), "the first rig restarted and mines")
    check(not any(secret in out for secret in secrets), "no password shows at -vvv")
    warned = re.findall(r"^\[WARNING\]: (veltra_api_pasword is set.*)", out, re.M)
    check(len(warned) == 1, "the misspelt variable is warned of once: %r" % warned)
    cached = sorted(os.listdir(rig1.at("/var/cache/veltra-fleet")))
    check(cached == sorted([os.path.basename(fleet.common["veltra_deb"]), "veltra-cli_0.9_amd64.deb"]),
          "the cache keeps the package in use and the one before: %r" % cached)


def rolling_upgrade(fleet, rigs, pools, deb, scratch):
    """The package repacked with a higher version, rig by rig, with the second rig's pool refusing it:
    the first upgraded and mining before the second starts; the roll stops at the second, named with its
    journal; the third keeps its version and its miner."""
    place = Place(scratch)
    upgrade = place.at(install_test.upgraded(deb, place))
    versions = {rig.name: rig.version() for rig in rigs}
    pids = {rig.name: rig.main_pid() for rig in rigs}
    pools.control("set", {"pool": 1, "auth": "refuse"})
    fleet.common["veltra_deb"] = upgrade
    fleet.common["veltra_mining_deadline"] = 60
    code, out, _ = fleet.play("rigs.yml")
    first_mined = out.find("ok: [rig1]", out.find("Read the boards' verdicts through the API"))
    check(code != 0 and "rig2 does not mine" in out and "journal" in out,
          "the roll fails naming the second rig: exit %d\n%s" % (code, out[-4000:]))
    check(0 <= first_mined < out.find("changed: [rig2]"), "the first rig mined again before the second was touched")
    after = {rig.name: rig.version() for rig in rigs}
    check(after["rig1"] == after["rig2"] == versions["rig1"] + "+next" and after["rig3"] == versions["rig3"],
          "the first two rigs upgraded, the third not: %r before, %r after" % (versions, after))
    check(rigs[0].main_pid() != pids["rig1"] and mining(pools, 0), "the first rig mines on the new version")
    check(rigs[2].main_pid() == pids["rig3"] and mining(pools, 2), "the third rig mines on, untouched")


class Alerting:
    """The watching host's Alertmanager (Debian's, the test's process, on the file the watching play
    writes) with a webhook receiver of the test's, the rules' for: times divided by 60 and the
    Alertmanager's waits by 10 (copies made from the project's files), and every rig silenced there
    while the play restarts it."""

    def __init__(self, fleet, scratch):
        self.webhook = Webhook()
        folder = os.path.join(scratch, "alertmanager")
        os.makedirs(folder)
        self.config = os.path.join(folder, "alertmanager.yml")
        policy = os.path.join(folder, "policy.yml")
        shortened_alertmanager(policy, self.webhook.url, 10)
        shutil.copy(policy, self.config)  # until the first run writes the file
        self.manager = Alertmanager(self.config)
        fleet.common["veltra_alertmanager_url"] = self.manager.url
        fleet.watcher.update({
            "veltra_prometheus_rules_src": shortened_rules(os.path.join(folder, "rules.yml"), 60),
            "veltra_prometheus_alertmanagers": ["127.0.0.1:%d" % self.manager.port],
            "veltra_alertmanager_config": self.config, "veltra_alertmanager_policy_src": policy,
            "veltra_alertmanager_group_owner": "root", "veltra_alertmanager_reload": False,
            "veltra_alertmanager_receivers": [{"name": "person", "webhook": self.webhook.url}],
            "veltra_alertmanager_default_receiver": "person"})
        check(wait_until(self.manager.ready, 60), "Alertmanager starts:\n" + self.manager.text())

    def after_first_run(self):
        """Alertmanager takes the file the play wrote; the rigs the first run restarted keep no silence."""
        request = urllib.request.Request(self.manager.url + "/-/reload", method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            check(answer.status == 200, "Alertmanager reloads the written file")
        check(self.manager.get("/status")["config"]["original"].count(self.webhook.url) == 1,
              "Alertmanager runs on the written file")
        check(self.manager.active_silences() == [], "no silence after the first run: %r" % self.manager.active_silences())

    def after_the_roll(self, prometheus, rigs):
        """Rigs restarted healthy (the first run, a changed account, the first rig's upgrade) sent no
        message; the second rig, failed, sends one once its silence ended at its deadline; no silence is
        left."""
        def second_rig():
            return [n for n in self.webhook.notifications() if n[2] == "rig2"]
        check(wait_until(second_rig, 120, 0.5), "the failed rig is told of: %r" % self.webhook.notifications())
        sent = self.webhook.notifications()
        if not check(len(sent) == 1 and sent[0][:1] == ("firing",) and sent[0][2] == "rig2",
                     "one message, for the failed rig alone: %r" % sent):
            for rig in rigs:
                if any(n[2] == rig.name for n in sent) and rig.name != "rig2":
                    print(failed_scrapes(prometheus, rig), flush=True)
        silences = sorted((s for s in self.manager.get("/silences") or [] if s["matchers"][0]["value"] == "rig2"),
                          key=lambda s: s["endsAt"])
        check(silences and silences[-1]["matchers"] == [{"name": "rig", "value": "rig2", "isRegex": False, "isEqual": True}]
              and "Set up and upgrade the rigs" in silences[-1]["comment"] and "+next" in silences[-1]["comment"],
              "the failed rig's silence names it alone, the play and the version: %r" % silences[-1:])
        came = self.webhook.arrivals()[0]
        check(silences and came >= iso_time(silences[-1]["endsAt"]),
              "the message came after the rig's silence ended: %r, %r" % (came, silences[-1:]))
        query = subprocess.run(["amtool", "--alertmanager.url=" + self.manager.url, "silence", "query", "-q"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(query.returncode == 0 and query.stdout.strip() == b"", "amtool silence query is empty: %r" % query.stdout)
        fired = prometheus.query('count by (rig, alertname) (max_over_time(ALERTS{alertstate="firing"}[1h]))') or []
        # A rig's scrapes that failed, and its slowest: near the interval, they ran out of time; far
        # below it, the rig refused them (a restart).
        failed = prometheus.query('count_over_time((up{job="veltra"} == 0)[1h:])') or []
        slowest = prometheus.query('max_over_time(scrape_duration_seconds{job="veltra"}[1h])') or []
        print("messages: %r; alerts that fired and were silenced or sent: %r; failed scrapes by rig: %r; the "
              "slowest scrape by rig, in seconds: %r" %
              (sent, sorted((m.get("rig"), m.get("alertname")) for m, _ in fired),
               sorted((m.get("rig"), v) for m, v in failed), sorted((m.get("rig"), round(v, 3)) for m, v in slowest)),
              flush=True)

    def close(self):
        self.manager.close()
        self.webhook.close()


def failed_scrapes(prometheus, rig):
    """The rig's failed scrapes over the hour, each with its time and how long it took, and the miner's
    journal around the first: what a message for a rig the roll did not stop is read with."""
    def series(expression):
        status, body = prometheus.get("/api/v1/query?query=" + urllib.parse.quote(expression))
        result = json.loads(body)["data"]["result"] if status == 200 else []
        return dict(result[0]["values"]) if result else {}
    selector = '{job="veltra",rig="%s"}[1h]' % rig.name
    took = series("scrape_duration_seconds" + selector)
    failed = sorted(t for t, v in series("up" + selector).items() if v == "0")
    lines = ["%s: %d failed scrapes" % (rig.name, len(failed))]
    lines += ["  %s, %s s" % (time.strftime("%H:%M:%S", time.gmtime(t)), took.get(t, "?")) for t in failed[:20]]
    if failed:
        lines.append(rig.run(["journalctl", "-u", "veltra", "-o", "short-precise", "--no-pager", "--since",
                              "@%d" % (failed[0] - 20), "--until", "@%d" % (failed[0] + 10)])[1][-6000:])
    return "\n".join(lines)


def iso_time(text):
    """Alertmanager's UTC time stamp (2026-12-17T09:12:43.000Z) as a unix time."""
    return datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()

def play_watched(fleet, playbook, marker, action, nth=1):
    """ansible-playbook with its output read as it comes; action() runs once, at the nth line that
    matches marker: (exit code, output, seconds from the action to the play's end, None without it)."""
    argv, env = fleet.command(playbook)
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               env=env)
    guard = threading.Timer(900, process.kill)
    guard.start()
    lines, acted, seen = [], None, 0
    try:
        for raw in process.stdout:
            lines.append(raw.decode(errors="replace"))
            if acted is None and re.search(marker, lines[-1]):
                seen += 1
                if seen == nth:
                    action()
                    acted = time.monotonic()
        code = process.wait()
    finally:
        guard.cancel()
    return code, "".join(lines), (time.monotonic() - acted) if acted is not None else None


def forget_connections(fleet):
    """Ends the SSH masters Ansible keeps (ControlPersist), one of them perhaps hung on a link that was
    cut meanwhile, so the next run connects anew."""
    folder = os.path.join(fleet.home, ".ansible", "cp")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        subprocess.run(["ssh", "-O", "exit", "-o", "ControlPath=" + os.path.join(folder, name), "rig"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def untouched(out, name):
    """No task of the play ran on the rig."""
    return "[%s]" % name not in out


def rerun_stops_again(fleet, rigs):
    """The stopped roll's command again, nothing mended: the second rig, not restarted this time, is
    checked all the same and stops the roll again, each board named with its verdict; the third keeps
    its version and its miner."""
    versions = {rig.name: rig.version() for rig in rigs}
    pids = {rig.name: rig.main_pid() for rig in rigs}
    code, out, changed = fleet.play("rigs.yml", extra=FAIL_FAST)
    check(code != 0 and "rig2 does not mine" in out and
          all("%s: no share accepted by its own pool" % board in out for board in BOARDS),
          "the re-run stops at the second rig, naming its boards: exit %d\n%s" % (code, out[-4000:]))
    check(changed.get("rig2") == 0 and rigs[1].main_pid() == pids["rig2"], "the second rig was not restarted")
    after = {rig.name: (rig.version(), rig.main_pid()) for rig in rigs}
    check(untouched(out, "rig3") and after["rig3"] == (versions["rig3"], pids["rig3"]),
          "the third rig keeps its version and miner: %r" % after)


def resume_after_mend(fleet, rigs, pools):
    """The README's way on, once the rig is mended (here its pool): the same command checks the rigs
    from the first, the mended one mining again without a restart, and rolls on to the third."""
    # The pool mended and restarted: its connections end, and the miner logs in again after its
    # reconnect wait, where a refused login left alone keeps it connected until the pool has been
    # silent for three minutes (its silence limit).
    pools.control("set", {"pool": 1, "auth": "ok"})
    pools.control("close", {"pool": 1})
    fleet.common["veltra_mining_deadline"] = 120  # the fixture's own, after the upgrade's shorter one
    pid2 = rigs[1].main_pid()
    code, out, changed = fleet.play("rigs.yml")
    check(code == 0 and changed.get("rig1") == 0 and changed.get("rig2") == 0 and changed.get("rig3", 0) > 0,
          "the re-run after the mend finishes the roll: exit %d, %r\n%s" % (code, changed, out[-4000:]))
    check(rigs[1].main_pid() == pid2 and rigs[2].version() == rigs[0].version() and mining(pools, 2),
          "the mended rig kept its miner; the third is upgraded and mines")


def dry_run(fleet, rigs):
    """--check --diff with a new account on the first rig and a new API password on the third: it
    passes and reaches every rig, shows the account's change and the password only as changed, and
    writes, restarts and waits for nothing, calling no rig broken."""
    kept = json.loads(json.dumps(fleet.rigs))
    confs, pids = {rig.name: rig.conf() for rig in rigs}, {rig.name: rig.main_pid() for rig in rigs}
    new_password = "dry-pass:%d" % os.getpid()
    fleet.rigs["rig1"]["veltra_account"] = "rig1-dry@example.com"
    fleet.rigs["rig3"]["veltra_api_password"] = new_password
    code, out, changed = fleet.play("rigs.yml", extra=["--check", "--diff"])
    fleet.rigs = kept
    check(code == 0 and set(changed) == set(RIGS) and changed["rig1"] > 0 and changed["rig3"] > 0 and
          changed["rig2"] == 0 and "does not mine" not in out,
          "the dry run passes over every rig: exit %d, %r\n%s" % (code, changed, out[-4000:]))
    check(re.search(r'^\+\s+"user": "rig1-dry@example.com"', out, re.M) and
          re.search(r'^\+\s+"apipass": "\*{8} \(changed\)"', out, re.M),
          "the diff shows the account's change, and the password's as changed only\n" + out[-4000:])
    check(API_PASSWORD not in out and new_password not in out, "no password in the dry run's output")
    check({rig.name: rig.conf() for rig in rigs} == confs and {rig.name: rig.main_pid() for rig in rigs} == pids,
          "the dry run wrote and restarted nothing")


def unreachable(fleet, rigs):
    """The second rig's link down before its turn, then cut just after its turn began: each time the
    roll stops at it, named, within the timeouts and a minute, and the third rig is not touched."""
    fleet.common.update(veltra_reach_timeout=15, veltra_task_timeout=30)
    rig2, pid3 = rigs[1], rigs[2].main_pid()
    # Rigs go one at a time: the second occurrence of a heading is the second rig's.
    cases = (("down before its turn", r"^PLAY \[", 2, lambda: None, 15),
             ("lost in its turn", r"^TASK \[veltra : Make the folder of the copied packages\]", 2,
              lambda: rig2.link(False), 30))
    for what, marker, nth, action, timeout in cases:
        if what == "down before its turn":
            rig2.link(False)
        try:
            code, out, seconds = play_watched(fleet, "rigs.yml", marker, action, nth)
        finally:
            rig2.link(True)
            forget_connections(fleet)
        check(code != 0 and re.search(r"^fatal: \[rig2\]", out, re.M) and untouched(out, "rig3"),
              "%s: the roll stops at the second rig: exit %d\n%s" % (what, code, out[-3000:]))
        check(seconds is not None and seconds < timeout + 60,
              "%s: the roll stopped %s s after the rig was lost (bound %d s)" % (what, seconds, timeout + 60))
        print("unreachable, %s: stopped in %.1f s:\n  %s" % (what, seconds or -1, "\n  ".join(
            line[:200] for line in out.splitlines() if "[rig2]" in line)), flush=True)
    check(rigs[2].main_pid() == pid3, "the third rig's miner ran on")
    fleet.common.update(veltra_reach_timeout=60, veltra_task_timeout=120)


def one_board_refused(fleet, rigs, pools):
    """The first rig's second board finds only nonces that miss the target, from the miner's start on,
    while its first board mines: the run (which restarts nothing) stops the roll at the first rig, naming
    each board with its verdicts; the rigs after it are not touched."""
    rig1 = rigs[0]
    check(rig1.restart_with_boards("--do 'engine %s wrong'" % BOARDS[1]), "the first rig restarts with a bad board")
    code, out, _ = fleet.play("rigs.yml", extra=FAIL_FAST)
    check(code != 0 and "rig1 does not mine" in out and "%s: mines" % BOARDS[0] in out and
          "%s: no share accepted by its own pool" % BOARDS[1] in out and untouched(out, "rig2"),
          "the roll stops at the rig with one bad board, naming it: exit %d\n%s" % (code, out[-4000:]))
    check(rig1.restart_with_boards() and mining(pools, 0), "the first rig mines again with two good boards")


def real_causes(fleet, rigs):
    """Two stops whose cause the miner reports, each given rather than "no share accepted": the API's
    port taken (by sshd), and a start that fails in the restart itself (the boards' harness refuses to
    start), each with the journal's lines that say why. Mended, the rig mines again."""
    rig3 = rigs[2]
    kept = json.loads(json.dumps(fleet.rigs["rig3"]))
    cases = (("the API's port taken", {"veltra_api_port": 22}, "",
              ["its API at %s:22 did not answer" % rig3.address, "[API] Failed to bind on server socket"]),
             ("a start that fails", {"veltra_settings": {"nodownload": True, "logdebug": False}},
              "--do 'engine VT01H0000009 wrong'",
              ["rig3 does not mine: Restart the miner where the package or the configuration changed: "
               "Unable to restart service veltra",
               "no board VT01H0000009"]))
    for what, variables, options, causes in cases:
        rig3.boards(options)
        fleet.rigs["rig3"] = dict(kept, **variables)
        code, out, _ = fleet.play("rigs.yml", limit="rig3", extra=FAIL_FAST)
        check(code != 0 and "rig3 does not mine" in out and all(cause in out for cause in causes) and
              "no share accepted" not in out,
              "%s: the stop gives its cause %r: exit %d\n%s" % (what, causes, code, out[-4000:]))
    rig3.boards()
    fleet.rigs["rig3"] = kept
    code, out, _ = fleet.play("rigs.yml", limit="rig3")
    check(code == 0, "mended, the rig mines again: exit %d\n%s" % (code, out[-3000:]))


def own_pool_unreachable(fleet, rigs, pools, services):
    """The second rig's own pool moved to an address where nothing answers, while the maker's list
    offers a pool that accepts: its boards mine for the list's pool, yet the roll stops at it, naming its
    own pool; the third rig is not touched. Its own pool given back, it mines again."""
    listed = {"name": "Test List", "symbol": "TST", "algo": "sha256", "host": host_address(2),
              "port": pools.ports[LIST_POOL], "profitability_unit": "G", "profitability": 1.0, "status": "online",
              "diff": 1.0, "version": "2", "order": "1"}
    services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": [listed]}}))
    kept = json.loads(json.dumps(fleet.rigs["rig2"]))
    fleet.rigs["rig2"]["veltra_own_pool"] = dict(kept["veltra_own_pool"], address="%s:1" % host_address(2))
    before = pools.accepted(LIST_POOL)
    try:
        # Time for the miner to give up its own pool and lend its boards to the list's.
        code, out, _ = fleet.play("rigs.yml", extra=["-e", "veltra_mining_deadline=60"])
    finally:
        services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": []}}))
        fleet.rigs["rig2"] = kept
    check(code != 0 and "rig2 does not mine" in out and "no share accepted by its own pool" in out and
          untouched(out, "rig3"),
          "the roll stops at the rig whose own pool is away: exit %d\n%s" % (code, out[-4000:]))
    check(pools.accepted(LIST_POOL) > before and
          re.search(r"no share accepted by its own pool \(TST %s:\d+\S*: [1-9]\d* accepted" % host_address(2), out),
          "within the wait the rig's boards mined for the list's pool, which a share of any pool would have let pass")
    code, out, _ = fleet.play("rigs.yml", limit="rig2")
    check(code == 0 and mining(pools, 1), "its own pool given back, the rig mines again: exit %d\n%s" % (code, out[-3000:]))


class Place:
    """A folder standing for a root, for install_test.upgraded."""

    def __init__(self, scratch):
        self.scratch = scratch
        os.makedirs(os.path.join(scratch, "run"), exist_ok=True)

    def at(self, path):
        return self.scratch + path


PARTS = ("roll", "faults")


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in PARTS:
        print("usage: rigs_test.py PACKAGE_FOLDER HARNESS %s" % "|".join(PARTS), file=sys.stderr)
        return 2
    part = sys.argv[3]
    if not os.environ.get(install_test.INSIDE):
        install_test.enter_namespaces()
    deb, harness = install_test.package(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("systemd-nspawn", "ansible-playbook", "ssh", "prometheus"):
        if not shutil.which(tool):
            skip("%s is missing: not run" % tool)
    lower = kept_root()
    scratch = tempfile.mkdtemp(prefix="veltra-fleet-")
    run(["mount", "-t", "tmpfs", "tmpfs", scratch])
    # The rigs' network namespaces are named in a /run/netns of this mount namespace alone.
    os.makedirs("/run/netns", exist_ok=True)
    run(["mount", "-t", "tmpfs", "tmpfs", "/run/netns"])
    key = os.path.join(scratch, "key")
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
    with open(key + ".pub") as f:
        public_key = f.read()
    pools = Pools(len(RIGS) + 1)
    services = MakerServices()
    services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": []}}))
    relays, rigs, prometheus, alerting = [], [], None, None
    try:
        started = time.monotonic()
        for n in range(1, len(RIGS) + 1):
            rigs.append(Rig(n, scratch, lower, public_key, harness, services.port))
            relays += [Relay(host_address(n), port) for port in [services.port] + pools.ports]
        for rig in rigs:
            failed = rig.booted(120)
            if failed:
                print("systemd did not boot in the container %s:\n%s" % (rig.name, failed))
                sys.exit(77)
        print("three rigs booted in %.1f s" % (time.monotonic() - started), flush=True)
        fleet = Fleet(scratch, deb, key, pools)
        alerting = Alerting(fleet, scratch)

        # First run: installed, configured from the variables, mining; Prometheus scrapes the three.
        code, out, changed = fleet.play("site.yml")
        if not check(code == 0, "the first run passes:\n" + out[-6000:]):
            return install_test.verdict("")
        for n, rig in enumerate(rigs):
            written = json.loads(rig.conf())
            check(written.get("user") == "%s@example.com" % rig.name and written.get("alien_pool") ==
                  fleet.rigs[rig.name]["veltra_own_pool"]["address"] and written.get("apipass") == API_PASSWORD,
                  "%s's configuration is its variables: %r" % (rig.name, sorted(written)))
            _, mode = rig.run(["stat", "-c", "%a %U:%G", "/etc/veltra/veltra.conf"])
            check(mode.strip() == "640 root:veltra", "%s's configuration is 640 root:veltra: %s" % (rig.name, mode))
            check(mining(pools, n), "%s mines: its pool's tally grows" % rig.name)
            check('"%s@example.com"' % rig.name in pools.transcript(n), "%s logs in with its account" % rig.name)
        check(API_PASSWORD not in out, "the API password stays out of the play's output")
        prometheus = FleetPrometheus(fleet.prometheus_dir)
        agreed, state = scrape_agrees(prometheus, pools)
        check(agreed, "Prometheus scrapes each rig (up, accepted shares as the pool's tally): %r\n%s" %
              (state, prometheus.text()))
        check(subprocess.run(["promtool", "check", "rules", os.path.join(fleet.prometheus_dir, "veltra-alerts.yml")],
                             stdout=subprocess.DEVNULL).returncode == 0, "promtool checks the copied rules")
        alerting.after_first_run()
        print("first run, mining and scraped at %.1f s" % (time.monotonic() - started), flush=True)

        cases = {
            "roll": (("second run", second_run, (fleet,)),
                     ("one rig changed", one_rig_changes, (fleet, rigs, pools)),
                     ("invalid values", invalid_values, (fleet, rigs, pools)),
                     ("secrets and text values", secrets_and_text_values, (fleet, rigs, pools)),
                     ("rolling upgrade", rolling_upgrade, (fleet, rigs, pools, deb, scratch)),
                     ("alerts checked", alerting.after_the_roll, (prometheus, rigs)),
                     # The roll's promise: every run checks every rig, board by board.
                     ("stopped roll run again", rerun_stops_again, (fleet, rigs)),
                     ("roll resumed", resume_after_mend, (fleet, rigs, pools))),
            # A dry run, and the faults that stop a roll: a rig out of reach, a bad board, a cause the
            # miner reports, a rig's own pool away.
            "faults": (("dry run", dry_run, (fleet, rigs)),
                       ("unreachable rig", unreachable, (fleet, rigs)),
                       ("one bad board", one_board_refused, (fleet, rigs, pools)),
                       ("causes", real_causes, (fleet, rigs)),
                       ("own pool away", own_pool_unreachable, (fleet, rigs, pools, services)))}
        for what, case, args in cases[part]:
            case(*args)
            print("%s at %.1f s (%s)" % (what, time.monotonic() - started, time.strftime("%H:%M:%S", time.gmtime())),
                  flush=True)
        return install_test.verdict("the fleet was set up, watched, changed and upgraded rig by rig as expected"
                                    if part == "roll" else "each fault stopped the roll at its rig, naming its cause")
    finally:
        if prometheus is not None:
            prometheus.close()
        if alerting is not None:
            alerting.close()
        for rig in rigs:
            rig.stop()
        for relay in relays:
            relay.close()
        pools.close()
        services.close()


if __name__ == "__main__":
    sys.exit(main())
