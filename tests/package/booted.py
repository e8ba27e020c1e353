"""Booted: a Debian root booted by systemd-nspawn, for the tests that meet the service as an admin does.
A subclass starts self.process (systemd-nspawn --boot) with its output in self.log; this finds its init,
waits for the boot's end, runs commands in it through nsenter into that init, and ends it."""
import os
import subprocess

from program import plain, wait_until


class Booted:
    def booted(self, seconds):
        """Waits for init and the end of the boot: None, else what the boot said."""
        self.init = wait_until(self._init, seconds, 0.1)
        if not self.init:
            return "systemd did not start:\n" + self.boot_log()
        # The bus answers a moment after init starts; then the boot is waited for.
        wait_until(lambda: "bus" not in self.run(["systemctl", "is-system-running"])[1], seconds, 0.2)
        _, out = self.run(["systemctl", "is-system-running", "--wait"], timeout=seconds)
        if "running" not in out and "degraded" not in out:
            return "the boot did not end (%s):\n%s" % (out.strip(), self.boot_log())
        return None

    def _init(self):
        """The container's init: a process "systemd" below nspawn."""
        if self.process.poll() is not None:
            return None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/comm" % entry) as f:
                    comm = f.read().strip()
            except (OSError, ValueError, IndexError):
                continue
            if comm == "systemd" and parent == self.process.pid:
                return int(entry)
        return None

    def boot_log(self):
        with open(self.log.name, "rb") as f:
            return plain(f.read().decode(errors="replace"))[-3000:]

    def run(self, argv, timeout=120):
        """A command in the container as root, with root's environment: (exit code, output)."""
        done = subprocess.run(["nsenter", "-t", str(self.init), "-a", "-r", "-w", "--", "/usr/bin/env", "-i",
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
                               "DEBIAN_FRONTEND=noninteractive"] + argv,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        return done.returncode, plain(done.stdout.decode(errors="replace"))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
