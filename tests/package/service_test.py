#!/usr/bin/python3
"""The package's service under systemd, as an admin meets it: the throwaway root of install_test.py,
with the package installed, booted once as a container (systemd-nspawn --boot, systemd its init), and
then, in order:
- a start while the configuration names no account leaves the service inactive, not failed, and the
  journal says what to write;
- each start that cannot work leaves it failed, with the cause in the journal at priority err: a broken
  configuration, one the service user cannot read, a missing service user, a restart (exit code 29)
  onto a configuration broken meanwhile, a crash loop;
- a data folder removed while stopped is made again at the next start; an account written over two
  lines is an account;
- `systemctl start` and `restart` return once the miner answers; it runs as veltra, and root's
  `veltra-cli status`, with no option, names its PID; exit code 29 has systemd start it again; a
  frozen main loop has the watchdog restart it;
- on virtual boards (vt01-harness) mining for the test pool: an upgrade to a higher version restarts
  the running miner on the new program, which mines, reloads the changed unit and keeps the edited
  configuration and the data; an upgrade of a stopped miner leaves it stopped;
- removal, then `userdel veltra`: dpkg still installs another package, and a reinstall makes the user
  again.

    service_test.py PACKAGE_FOLDER HARNESS

Run as root; re-runs itself in namespaces of its own. Exits 77 (skipped) where they are refused or
without a package or systemd-nspawn, unless CI=true; and where systemd does not boot in the container.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import install_test  # noqa: E402
from booted import Booted  # noqa: E402
from install_test import CONF, DATA, Root, check, skip  # noqa: E402
from program import wait_until  # noqa: E402
from road import Road  # noqa: E402

ACCOUNT = {"user": "tester@example.com", "nodownload": True, "coin_filter": "*"}
# The same account, its value on the line after its key.
ACCOUNT_TEXT = '{\n  "user":\n    "tester@example.com",\n  "nodownload": true,\n  "coin_filter": "*"\n}\n'
DROP_INS = "/etc/systemd/system/veltra.service.d"


def refused(why):
    """A host whose kernel or manager keeps systemd from booting in a container: skipped, CI too."""
    print(why)
    sys.exit(77)


class Container(Booted):
    """The root booted by systemd-nspawn, to basic.target only (the host's own services stay off);
    commands run in it through nsenter into its init."""

    def __init__(self, root):
        if not shutil.which("systemd-nspawn"):
            skip("systemd-nspawn is missing (systemd-container): not run")
        self.log = open(os.path.join(root.scratch, "boot.log"), "wb")
        self.process = subprocess.Popen(["systemd-nspawn", "-q", "-D", root.path, "--boot", "--register=no",
                                         "--keep-unit", "--link-journal=no", "systemd.unit=basic.target"],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        failed = self.booted(120)
        if failed:
            self.stop()
            refused("systemd did not boot in the container: " + failed)
        self.seen = {}

    def show(self):
        """The unit's state: ActiveState, Result, MainPID, NRestarts, NeedDaemonReload."""
        _, out = self.run(["systemctl", "show", "veltra", "-p",
                           "ActiveState,Result,MainPID,NRestarts,NeedDaemonReload"])
        return dict(line.split("=", 1) for line in out.strip().splitlines() if "=" in line)

    def journal(self, priority="debug"):
        """The unit's journal lines at priority or higher since the last mark()."""
        _, out = self.run(["journalctl", "-u", "veltra", "-p", priority, "-o", "cat", "--no-pager"])
        lines = out.splitlines()
        return "\n".join(lines[self.seen.get(priority, 0):])

    def mark(self):
        for priority in ("debug", "err"):
            _, out = self.run(["journalctl", "-u", "veltra", "-p", priority, "-o", "cat", "--no-pager"])
            self.seen[priority] = len(out.splitlines())

    def answers(self):
        """Root's status, no option, reaches the miner: the PID it names, else None."""
        code, out = self.run(["veltra-cli", "status"])
        shown = re.search(r"with PID:\s*(\d+)", out)
        return shown.group(1) if code == 0 and shown else None



def write(root, path, text, mode=0o640, group="veltra"):
    """A file of the root, root's and group's, as an admin's edit leaves it."""
    with open(root.at(path), "w") as f:
        f.write(text)
    os.chmod(root.at(path), mode)
    gid = install_test.ids(root)["gid"] if group == "veltra" else 0
    os.chown(root.at(path), 0, gid)


def failures(box, root):
    """Each start that cannot work: failed, the cause at priority err; then the admin's mend."""
    broken = '{"user": "tester@example.com"'
    cases = [
        ("a broken configuration", lambda: write(root, CONF, broken), "Invalid JSON at line"),
        ("a configuration veltra cannot read", lambda: write(root, CONF, ACCOUNT_TEXT, 0o600, "root"),
         "not readable: Permission denied"),
        ("a missing service user", lambda: box.run(["userdel", "veltra"]), "Failed at step USER"),
    ]
    for what, make, cause in cases:
        make()
        box.mark()
        code, _ = box.run(["systemctl", "start", "veltra"])
        failed = wait_until(lambda: box.show().get("ActiveState") == "failed", 30)
        said = wait_until(lambda: cause in box.journal("err"), 10)
        _, status = box.run(["systemctl", "status", "veltra", "--no-pager", "-n", "20"])
        check(code != 0 and failed and said and cause in status,
              "%s: the start fails (exit %d), with the cause at err and in the status: %r\n%s\n%s" %
              (what, code, box.show(), box.journal()[-2000:], status))
        box.run(["systemctl", "reset-failed", "veltra"])
    box.run(["systemd-sysusers", "veltra-cli.conf"])
    write(root, CONF, ACCOUNT_TEXT)


def readiness(box):
    """start and restart return once the miner answers; it runs as veltra; 29 restarts it."""
    code, out = box.run(["systemctl", "start", "veltra"])
    pid = box.answers()
    state = box.show()
    if not check(code == 0 and pid, "start returns once the miner answers: %s %r\n%s" %
                 (out, state, box.journal()[-3000:])):
        return False
    check(pid == state.get("MainPID"), "status names the service's PID %s: %s" % (state.get("MainPID"), pid))
    _, owner = box.run(["ps", "-o", "user=", "-p", pid])
    check(owner.strip() == "veltra", "the service runs as veltra, not %r" % owner)
    code, out = box.run(["systemctl", "restart", "veltra"])
    again = box.answers()
    check(code == 0 and again not in (None, pid), "restart returns once the new miner answers (%s): %s" % (again, out))

    # Exit code 29: systemd starts it again (after RestartSec).
    code, out = box.run(["veltra-cli", "restart"])
    check(code == 0, "root's restart, no option (exit %d):\n%s" % (code, out))
    restarted = wait_until(lambda: box.show().get("NRestarts") == "1" and box.answers() not in (None, again), 60)
    check(restarted, "exit code 29 restarts the service: %r" % box.show())
    return True


def watchdog(box):
    """A frozen main loop: the watchdog (a short one here) has systemd restart the miner."""
    os.makedirs(box.root.at("/run/systemd/system/veltra.service.d"), exist_ok=True)
    with open(box.root.at("/run/systemd/system/veltra.service.d/watchdog.conf"), "w") as f:
        f.write("[Service]\nWatchdogSec=3\n")
    box.run(["systemctl", "daemon-reload"])
    box.run(["systemctl", "reset-failed", "veltra"])  # the start limit counts from here
    box.run(["systemctl", "restart", "veltra"])
    pid = box.show().get("MainPID")
    box.mark()
    box.run(["kill", "-STOP", pid])
    # (A client would wait on the frozen miner: the state is watched instead.)
    restarted = wait_until(lambda: box.show().get("MainPID") not in ("0", pid) and
                           box.show().get("ActiveState") == "active", 60, 0.5)
    check(restarted and "Watchdog timeout" in box.journal("err"),
          "the watchdog restarts a frozen miner: %r\n%s" % (box.show(), box.journal()[-2000:]))
    os.remove(box.root.at("/run/systemd/system/veltra.service.d/watchdog.conf"))
    box.run(["systemctl", "daemon-reload"])


def broken_on_restart(box, root):
    """29 onto a configuration broken while it ran: failed, not skipped, not started again."""
    # (The container mounts its own /run and /tmp: the client's file lies beside them.)
    write(root, "/var/tmp/veltra-ok.conf", json.dumps(ACCOUNT), 0o644, "root")
    write(root, CONF, '{"user": "tester@example.com"')
    box.run(["systemctl", "reset-failed", "veltra"])
    box.mark()
    code, out = box.run(["veltra-cli", "-conf=/var/tmp/veltra-ok.conf", "restart"])
    check(code == 0, "the restart with the client's own configuration (exit %d):\n%s" % (code, out))
    failed = wait_until(lambda: box.show().get("ActiveState") == "failed", 60)
    check(failed and "cannot be used" in box.journal("err"),
          "29 onto a broken configuration leaves the service failed: %r\n%s" % (box.show(), box.journal()))
    runs = box.show().get("NRestarts")
    check(not wait_until(lambda: box.show().get("NRestarts") != runs, 8), "a failed start was retried: %r" % box.show())
    box.run(["systemctl", "reset-failed", "veltra"])
    write(root, CONF, ACCOUNT_TEXT)


def crash_loop(box):
    """A miner that keeps crashing (SIGSEGV, so exit code 29) is left failed after five starts."""
    box.mark()
    box.run(["systemctl", "start", "veltra"])

    def limited():
        return box.show().get("ActiveState") == "failed"

    for _ in range(8):
        pid = wait_until(lambda: limited() or box.answers(), 60)
        if pid is True or not pid:
            break
        box.run(["kill", "-SEGV", pid])
        wait_until(lambda: box.show().get("MainPID") != pid, 30)
    ended = wait_until(lambda: limited() and "Start request repeated too quickly" in box.journal(), 30)
    check(ended and "Failed to start" in box.journal("err"),
          "a crash loop ends failed: %r\n%s" % (box.show(), box.journal()[-2000:]))
    box.run(["systemctl", "reset-failed", "veltra"])


def mining(box, root, deb, harness):
    """On virtual boards: an upgrade restarts a running miner on the new program, which mines; the
    upgrade of a stopped one leaves it stopped."""
    try:
        # The boards are the harness's: it runs the unit's own command as its child, which then says
        # READY (and no watchdog: that is the main process's). It is copied in, as the checkout may lie
        # where the container does not see it.
        shutil.copy(harness, root.at("/usr/local/bin/vt01-harness"))
        harness = "/usr/local/bin/vt01-harness"
        start = "/usr/bin/veltra-cli -conf=/etc/veltra/veltra.conf -datadir=/var/veltra"
        os.makedirs(root.at(DROP_INS), exist_ok=True)
        with open(root.at(DROP_INS + "/boards.conf"), "w") as f:
            f.write("[Service]\nNotifyAccess=all\nWatchdogSec=0\nExecStart=\nExecStart=%s --boards 2 -- %s\n" %
                    (harness, start))
        box.run(["systemctl", "daemon-reload"])
        box.run(["systemctl", "reset-failed", "veltra"])
        box.run(["systemctl", "start", "veltra"])
        before = box.answers()
        accepted = re.compile(r"Share A/R [1-9]\d*/0 Accepted")
        if not check(before and wait_until(lambda: accepted.search(box.journal()), 120, 0.5),
                     "the service mines on the boards: %r\n%s" % (box.show(), box.journal()[-3000:])):
            return

        next_deb = install_test.upgraded(deb, root, "+next", "/var/tmp")
        code, out = box.run(["dpkg", "-i", next_deb])
        after = box.answers()
        state = box.show()
        check(code == 0 and after not in (None, before) and state.get("NeedDaemonReload") == "no",
              "the upgrade restarts the running miner (%s, then %s) and reloads the unit (exit %d): %r\n%s" %
              (before, after, code, state, out))
        if after:
            _, exe = box.run(["readlink", "/proc/%s/exe" % after])
            check(exe.strip() == "/usr/bin/veltra-cli", "the miner after the upgrade is the new program: %s" % exe)
            mined = wait_until(lambda: accepted.search(box.run(["journalctl", "-o", "cat", "_PID=" + after])[1]),
                               120, 0.5)
            check(mined, "the upgraded miner mines:\n" + box.journal()[-3000:])
        with open(root.at(CONF)) as f:
            check(f.read() == ACCOUNT_TEXT, "the upgrade kept the edited configuration")
        check(os.path.exists(root.at(DATA + "/firmware")), "the upgrade kept the data folder")

        box.run(["systemctl", "stop", "veltra"])
        code, out = box.run(["dpkg", "-i", install_test.upgraded(deb, root, "+next2", "/var/tmp")])
        check(code == 0 and box.show().get("ActiveState") == "inactive",
              "the upgrade of a stopped miner leaves it stopped (exit %d): %r\n%s" % (code, box.show(), out))
    finally:
        box.run(["systemctl", "stop", "veltra"])


def removal(box, root, deb):
    """Removal, userdel veltra: dpkg still works; a reinstall makes the user again."""
    box.run(["systemctl", "start", "veltra"])
    code, out = box.run(["dpkg", "-r", "veltra-cli"])
    check(code == 0 and box.show().get("ActiveState") == "inactive", "removal stops the miner: %s" % out)
    box.run(["userdel", "veltra"])
    probe = os.path.join(root.scratch, "probe")
    os.makedirs(os.path.join(probe, "DEBIAN"))
    with open(os.path.join(probe, "DEBIAN", "control"), "w") as f:
        f.write("Package: veltra-probe\nVersion: 1\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                "Description: a package of nothing\n")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", probe, root.at("/var/tmp/probe.deb")], check=True,
                   stdout=subprocess.DEVNULL)
    code, out = box.run(["dpkg", "-i", "/var/tmp/probe.deb"])
    check(code == 0, "after removal and userdel, dpkg installs another package (exit %d): %s" % (code, out))
    shutil.copy(deb, root.at("/var/tmp/again.deb"))
    code, out = box.run(["dpkg", "-i", "/var/tmp/again.deb"])
    user = install_test.ids(root)
    st = os.stat(root.at(CONF))
    check(code == 0 and user and (stat.S_IMODE(st.st_mode), st.st_gid) == (0o640, user["gid"]),
          "a reinstall makes the user again and gives it the configuration (exit %d): %s" % (code, out))


def main():
    if not os.environ.get(install_test.INSIDE):
        install_test.enter_namespaces()
    deb, harness = install_test.package(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = Root()
    root.fresh()
    root.run(["dpkg", "-i", root.stage(deb)])
    root.release()
    # A fresh host lets packages start and stop services (an image for containers may forbid it).
    if os.path.exists(root.at("/usr/sbin/policy-rc.d")):
        os.remove(root.at("/usr/sbin/policy-rc.d"))
    road = Road("sha256", boards=2)
    box = Container(root)
    box.root = root
    try:
        # The data folder removed while stopped, after the boot made it.
        shutil.rmtree(root.at(DATA))
        box.run(["systemctl", "start", "veltra"])
        state = box.show()
        check(state.get("ActiveState") == "inactive" and state.get("Result") == "success",
              "a start without an account leaves the service inactive, not failed: %r" % state)
        check(wait_until(lambda: 'No account in /etc/veltra/veltra.conf: write it there as "user"' in box.journal(), 10),
              "the journal says what to write:\n" + box.journal()[-2000:])
        user = install_test.ids(root)
        st = os.stat(root.at(DATA)) if os.path.isdir(root.at(DATA)) else None
        check(st and (stat.S_IMODE(st.st_mode), st.st_uid) == (0o750, user["uid"]),
              "the data folder removed while stopped is made again at the start")

        failures(box, root)
        # What the miner needs from the road (its image, the services' addresses); the boards come later.
        for sub in ("firmware", "cache"):
            shutil.copytree(os.path.join(road.scratch.data, sub), root.at(DATA + "/" + sub), dirs_exist_ok=True)
        box.run(["chown", "-R", "veltra:veltra", DATA])
        if readiness(box):
            watchdog(box)
            broken_on_restart(box, root)
            crash_loop(box)
            mining(box, root, deb, harness)
        removal(box, root, deb)
    finally:
        box.stop()
        road.close()
    return install_test.verdict("systemd reports every start as it went, upgrades keep mining, dpkg outlives the user")


if __name__ == "__main__":
    sys.exit(main())
