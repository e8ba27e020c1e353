#!/usr/bin/python3
"""The package's service under systemd: the throwaway root of install_test.py, with the package
installed, booted as a container (systemd-nspawn --boot, systemd its init), and then:
- a start while the configuration names no account leaves the service inactive, not failed, and the
  journal says why;
- with an account it runs as veltra, and root's `veltra-cli status`, with no option, names its PID;
- `veltra-cli restart` (exit code 29) has systemd start it again;
- a start that ends with exit code 1 (a broken configuration) is not restarted.

    service_test.py PACKAGE_FOLDER

Run as root; re-runs itself in namespaces of its own. Exits 77 (skipped) where they are refused or
without a package or systemd-nspawn, unless CI=true; and where systemd does not boot in the container.
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import install_test  # noqa: E402
from install_test import CONF, DATA, Root, check, skip  # noqa: E402
from program import make_image, plain, wait_until  # noqa: E402


def refused(why):
    """A host whose kernel or manager keeps systemd from booting in a container: skipped, CI too."""
    print(why)
    sys.exit(77)


class Container:
    """The root booted by systemd-nspawn, to basic.target only (the host's own services stay off);
    commands run in it through nsenter into its init."""

    def __init__(self, root):
        if not shutil.which("systemd-nspawn"):
            skip("systemd-nspawn is missing (systemd-container): not run")
        self.log = open(os.path.join(root.scratch, "boot.log"), "wb")
        self.process = subprocess.Popen(["systemd-nspawn", "-q", "-D", root.path, "--boot", "--register=no",
                                         "--keep-unit", "--link-journal=no", "systemd.unit=basic.target"],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init = wait_until(self._init, 60)
        if not self.init:
            self.stop()
            refused("systemd did not boot in the container:\n" + self.boot_log())
        # The bus answers a moment after init starts; then the boot is waited for.
        wait_until(lambda: "bus" not in self.run(["systemctl", "is-system-running"])[1], 60, 0.2)
        code, out = self.run(["systemctl", "is-system-running", "--wait"], timeout=120)
        if "running" not in out and "degraded" not in out:
            self.stop()
            refused("the container's boot did not end (%s):\n%s" % (out.strip(), self.boot_log()))

    def _init(self):
        """The container's init: a process "systemd" below nspawn."""
        if self.process.poll() is not None:
            return None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % entry) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if comm == "systemd" and int(fields[1]) == self.process.pid:
                return int(entry)
        return None

    def boot_log(self):
        with open(self.log.name, "rb") as f:
            return plain(f.read().decode(errors="replace"))[-3000:]

    def run(self, argv, timeout=60):
        done = subprocess.run(["nsenter", "-t", str(self.init), "-a", "-r", "-w", "--", "/usr/bin/env", "-i",
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"] + argv,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        return done.returncode, plain(done.stdout.decode(errors="replace"))

    def show(self):
        """The unit's state: ActiveState, Result, MainPID, NRestarts, ExecMainStatus."""
        _, out = self.run(["systemctl", "show", "veltra", "-p", "ActiveState,Result,MainPID,NRestarts,ExecMainStatus"])
        return dict(line.split("=", 1) for line in out.strip().splitlines() if "=" in line)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def write(root, path, text, owner=None):
    with open(root.at(path), "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    if owner:
        shutil.chown(root.at(path), *owner)


def main():
    if not os.environ.get(install_test.INSIDE):
        install_test.enter_namespaces()
    deb = install_test.package(sys.argv[1])
    root = Root()
    root.fresh()
    root.run(["dpkg", "-i", root.stage(deb)])
    user = install_test.ids(root)
    root.release()
    box = Container(root)
    try:
        box.run(["systemctl", "start", "veltra"])
        state = box.show()
        check(state.get("ActiveState") == "inactive" and state.get("Result") != "exit-code",
              "a start without an account leaves the service inactive, not failed: %r" % state)
        _, journal = box.run(["journalctl", "-u", "veltra", "--no-pager"])
        check("No account in /etc/veltra/veltra.conf" in journal, "the journal says why:\n" + journal[-2000:])

        image = "0710010A00000001"
        os.makedirs(root.at(DATA + "/firmware"), exist_ok=True)
        shutil.chown(root.at(DATA + "/firmware"), user["uid"], user["gid"])
        write(root, DATA + "/firmware/%s.img" % image, make_image(image, os.urandom(4096)), (user["uid"], user["gid"]))
        account = '{"user": "tester@example.com", "nodownload": true}'
        write(root, CONF, account)
        code, out = box.run(["systemctl", "start", "veltra"])
        running = wait_until(lambda: box.show().get("ActiveState") == "active" and
                             box.run(["veltra-cli", "status"])[0] == 0, 60)
        state = box.show()
        if not check(running, "the configured service runs and root's status reaches it: %r\n%s" %
                     (state, box.run(["journalctl", "-u", "veltra", "--no-pager"])[1][-3000:])):
            return 1
        code, out = box.run(["veltra-cli", "status"])
        shown = re.search(r"with PID:\s*(\d+)", out)
        check(shown and shown.group(1) == state["MainPID"], "status names the service's PID %s:\n%s" %
              (state["MainPID"], out))
        _, owner = box.run(["ps", "-o", "user=", "-p", state["MainPID"]])
        check(owner.strip() == "veltra", "the service runs as veltra, not %r" % owner)

        # Exit code 29: systemd starts it again (after RestartSec).
        code, out = box.run(["veltra-cli", "restart"])
        check(code == 0, "root's restart, no option (exit %d):\n%s" % (code, out))
        restarted = wait_until(lambda: box.show().get("NRestarts") == "1" and box.show().get("ActiveState") == "active"
                               and box.show().get("MainPID") not in ("0", state["MainPID"]), 60)
        check(restarted, "exit code 29 restarts the service: %r" % box.show())

        # Exit code 1 at the start (the configuration broken while it ran): not started again.
        # (The container mounts its own /run and /tmp: the client's file lies beside them.)
        write(root, "/var/tmp/veltra-ok.conf", account)
        write(root, CONF, '{"user": "tester@example.com"')
        code, out = box.run(["veltra-cli", "-conf=/var/tmp/veltra-ok.conf", "restart"])
        check(code == 0, "the restart with the client's own configuration (exit %d):\n%s" % (code, out))
        failed = wait_until(lambda: box.show().get("ActiveState") == "failed", 60)
        state = box.show()
        check(failed and state.get("ExecMainStatus") == "1" and state.get("NRestarts") == "2",
              "exit code 1 leaves the service failed after one more start: %r" % state)
        # It stays so for longer than RestartSec.
        check(not wait_until(lambda: box.show().get("NRestarts") != "2", 8),
              "exit code 1 was restarted: %r" % box.show())
    finally:
        box.stop()
    return install_test.verdict("systemd runs the service as veltra, restarts it after 29 and not after 1")


if __name__ == "__main__":
    sys.exit(main())
