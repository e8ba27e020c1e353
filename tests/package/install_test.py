#!/usr/bin/python3
"""The Debian package installed, used, upgraded and purged in a throwaway root: an overlay over this
host's own root, in mount, network, IPC and process namespaces of the test's own, so that every write
lands in a tmpfs and nothing reaches the host (its packages stand in for the package's dependencies).

    install_test.py PACKAGE_FOLDER HARNESS

Checks, in order: the install's one line for the admin; the service user and group, the data folder,
the conffile and its mode, the udev rule, the unit enabled and passing systemd-analyze verify, the
unit's start condition; the installed program started as the unit starts it (its user, no new
privileges, a /tmp of its own, no terminal) mining on virtual boards until the test pool accepts a
share, with root's `status` (no option) and the README's runuser line reaching it; an upgrade keeping
the edited configuration and the data; removal keeping them; purge leaving nothing but the system user.

Run as root; re-runs itself in the namespaces. Exits 77 (skipped) where the kernel refuses them, or
when scripts/package.sh built no package in PACKAGE_FOLDER, unless CI=true.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from program import Miner, Program, plain  # noqa: E402
from road import Harness, Road  # noqa: E402

INSIDE = "VELTRA_PACKAGE_NAMESPACES"
CONF = "/etc/veltra/veltra.conf"
DATA = "/var/veltra"
ACCOUNT_LINE = 'veltra-cli: write your account into /etc/veltra/veltra.conf ("user"), then: systemctl start veltra'
# What purge may leave in the root, with why: the system user and the user databases' lock (kept on
# purpose), dpkg's and deb-systemd-helper's own records, man-db's index (its trigger rebuilds it).
LEFT_BY_DESIGN = re.compile(r"^(etc/(passwd|group|shadow|gshadow)-?|etc/\.pwd\.lock|var/lib/dpkg/.*"
                            r"|var/log/dpkg\.log|var/lib/systemd/deb-systemd-helper-(enabled|masked)(/.*)?"
                            r"|var/cache/man/.*)$")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return ok


def verdict(passed):
    """The exit code: 0, saying passed, when no check failed."""
    if failures:
        print("%d failures" % len(failures))
        return 1
    print(passed)
    return 0


def skip(why):
    print(why)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def package(folder):
    """The package scripts/package.sh built in folder; skips without one."""
    found = sorted(name for name in os.listdir(folder) if re.match(r"veltra-cli_.*\.deb$", name)) \
        if os.path.isdir(folder) else []
    if not found:
        skip("no package in %s (bash scripts/package.sh): not run" % folder)
    return os.path.join(os.path.abspath(folder), found[-1])


def enter_namespaces():
    """Re-runs this script in new mount, network, IPC and process namespaces with loopback up."""
    argv = ["/usr/bin/unshare", "--mount", "--propagation", "private", "--net", "--ipc", "--pid", "--fork",
            "--mount-proc", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv
    probe = subprocess.run(argv[:9] + ["--", "/bin/true"], stderr=subprocess.DEVNULL)
    if os.geteuid() != 0 or probe.returncode != 0:
        skip("no mount, network, IPC and process namespaces here (root is needed): not run")
    sys.stdout.flush()
    os.execve(argv[0], argv, dict(os.environ, **{INSIDE: "1"}))


class Root:
    """The overlay root: the host's / beneath, a tmpfs above, /proc, /dev, /tmp and /run of its own."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="veltra-package-")
        self.layers = os.path.join(self.scratch, "layers")
        self.path = os.path.join(self.scratch, "root")
        os.makedirs(self.layers)
        os.makedirs(self.path)
        run(["mount", "-t", "tmpfs", "tmpfs", self.layers])
        self.upper = os.path.join(self.layers, "upper")
        os.makedirs(self.upper)
        os.makedirs(os.path.join(self.layers, "work"))
        run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/,upperdir=%s,workdir=%s" % (self.upper, os.path.join(self.layers, "work")), self.path])
        run(["mount", "-t", "proc", "proc", self.at("/proc")])
        run(["mount", "--rbind", "/dev", self.at("/dev")])
        for folder in ("/tmp", "/run"):
            run(["mount", "-t", "tmpfs", "tmpfs", self.at(folder)])
        os.chmod(self.at("/tmp"), 0o1777)

    def release(self):
        """Unmounts /proc, /dev, /tmp and /run of the root, for a container that mounts its own."""
        for folder in ("/run", "/tmp", "/dev", "/proc"):
            run(["umount", "-R", self.at(folder)])

    def at(self, path):
        return self.path + path

    def stage(self, path):
        """The host's file copied into the root's /run (a tmpfs beside the layers: it leaves no trace in
        them); its path in the root. A checkout's own paths may lie where the root mounts folders of
        its own (a checkout under /tmp), so the root is never handed one."""
        inside = "/run/" + os.path.basename(path)
        shutil.copy2(path, self.at(inside))
        return inside

    def run(self, argv, check_code=True, **kwargs):
        """The command in the root as root, with root's environment; (exit code, output)."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
               "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        done = subprocess.run(["chroot", self.path] + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, env=env, timeout=120, **kwargs)
        out = plain(done.stdout.decode(errors="replace"))
        if check_code and done.returncode != 0:
            raise RuntimeError("%s: exit %d\n%s" % (" ".join(argv), done.returncode, out))
        return done.returncode, out

    def fresh(self):
        """The root as on a host that never had the package: the host's own traces of it hidden."""
        self.run(["sh", "-c", "dpkg-query -W veltra-cli >/dev/null 2>&1 && dpkg --purge veltra-cli; "
                  "getent passwd veltra >/dev/null && userdel veltra; getent group veltra >/dev/null && "
                  "groupdel veltra; rm -rf /etc/veltra /var/veltra; true"])

    def files(self):
        """What the upper layer holds: the paths the root changed, relative to it."""
        found = set()
        for folder, dirs, names in os.walk(self.upper):
            for name in dirs + names:
                found.add(os.path.relpath(os.path.join(folder, name), self.upper))
        return found


def run(argv):
    subprocess.run(argv, check=True)


def ids(root):
    """The uid and gid of veltra in the root's own databases; None when missing."""
    code, out = root.run(["getent", "passwd", "veltra"], check_code=False)
    if code != 0:
        return None
    fields = out.strip().split(":")
    return {"uid": int(fields[2]), "gid": int(fields[3]), "home": fields[5], "shell": fields[6]}


def check_installed(root, install_output):
    check(ACCOUNT_LINE in install_output, "the install says what to do: %r" % install_output)
    user = ids(root)
    if not check(user is not None, "the user veltra exists"):
        return None
    check(user["uid"] < 1000 and user["shell"].endswith("nologin") and user["home"] == DATA,
          "veltra is a system user without a login, home %s: %r" % (DATA, user))
    _, group = root.run(["getent", "group", "veltra"])
    check(int(group.split(":")[2]) == user["gid"], "the group veltra is the user's: %r" % group)

    want = {DATA: (0o750, user["uid"], user["gid"]), CONF: (0o640, 0, user["gid"]),
            "/etc/veltra": (0o755, 0, 0)}
    for path, (mode, uid, gid) in want.items():
        st = os.lstat(root.at(path))
        got = (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        check(got == (mode, uid, gid), "%s is %o %d:%d, not %o %d:%d" % ((path,) + (got[0], got[1], got[2]) +
                                                                        (mode, uid, gid)))
    _, conffiles = root.run(["dpkg-query", "-W", "-f=${Conffiles}", "veltra-cli"])
    check(CONF in conffiles, "the configuration is a conffile: %r" % conffiles)
    with open(root.at("/lib/udev/rules.d/70-veltra-vt01.rules")) as f:
        rule = f.read()
    check('ATTR{idVendor}=="16d0", ATTR{idProduct}=="0e1e"' in rule and 'GROUP="veltra"' in rule,
          "the udev rule gives the group veltra the boards: %r" % rule)
    check(os.path.islink(root.at("/etc/systemd/system/multi-user.target.wants/veltra.service")),
          "the unit is enabled")
    code, out = root.run(["systemd-analyze", "verify", "--man=no", "/lib/systemd/system/veltra.service"],
                         check_code=False)
    check(code == 0 and not out.strip(), "systemd-analyze verify (exit %d): %s" % (code, out))
    # The start condition: not on the package's file, which names no account; on one that names one.
    code, out = root.run(["runuser", "-u", "veltra", "--", "/usr/libexec/veltra-cli/account-check", CONF],
                         check_code=False)
    check(code == 1 and "No account in /etc/veltra/veltra.conf" in out,
          "the package's configuration keeps the service from starting (exit %d): %s" % (code, out))
    return user


def unit_service_values(root, key):
    with open(root.at("/lib/systemd/system/veltra.service")) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def mine(root, harness_binary, user):
    """The program as the unit starts it, on virtual boards, until the test pool takes a share; root's
    status reaches it. The road's doubles run outside the root, on the namespace's loopback."""
    road = Road("sha256", boards=2)
    try:
        # The admin's edit, and what the test's doubles need in the data folder (the image, the services).
        settings = {"user": "tester@example.com", "nodownload": True, "coin_filter": "*"}
        with open(root.at(CONF), "w") as f:
            json.dump(settings, f)
        code, out = root.run(["runuser", "-u", "veltra", "--", "/usr/libexec/veltra-cli/account-check", CONF],
                             check_code=False)
        check(code == 0, "a configuration with an account lets the service start (exit %d): %s" % (code, out))
        for sub in ("firmware", "cache"):
            shutil.copytree(os.path.join(road.scratch.data, sub), root.at(DATA + "/" + sub), dirs_exist_ok=True)
        root.run(["chown", "-R", "veltra:veltra", DATA])
        os.makedirs(root.at("/run/vt"))
        os.chown(root.at("/run/vt"), user["uid"], user["gid"])

        start = unit_service_values(root, "ExecStart")[0].split()
        # As the unit runs it: its user and group, no new privileges, a /tmp of its own, systemd's
        # environment for the user, standard input not a terminal.
        as_unit = ("mount -t tmpfs tmpfs /tmp && exec setpriv --reuid=veltra --regid=veltra --init-groups "
                   "--no-new-privs env -i HOME=%s USER=veltra LOGNAME=veltra SHELL=%s "
                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin \"$@\"" % (user["home"], user["shell"]))
        prefix = ["chroot", root.path, "unshare", "--mount", "--", "/bin/sh", "-c", as_unit, "sh",
                  root.stage(harness_binary), "--boards", "2", "--control", "/run/vt/harness.sock", "--"]
        miner = Miner(Program(start[0]), NoScratch(), start[1:], False, prefix)
        try:
            check(miner.wait_for(r"\[TST\] Share A/R [1-9]\d*/0 Accepted", 120),
                  "the installed miner had a share accepted:\n" + miner.text()[-3000:])
            road.harness = Harness(root.at("/run/vt/harness.sock"))
            check(len(road.harness.serials()) == 2, "the virtual boards are there")
            code, out = root.run(["veltra-cli", "status"], check_code=False)
            shown = re.search(r"Running\s+with PID:\s*(\d+)", out)
            check(code == 0 and shown is not None, "root's status reaches the miner (exit %d):\n%s" % (code, out))
            if shown:
                with open("/proc/%s/status" % shown.group(1)) as f:
                    uid_line = [line for line in f if line.startswith("Uid:")][0]
                check(uid_line.split()[1] == str(user["uid"]), "the miner status names runs as veltra")
            code, out = root.run(["runuser", "-u", "veltra", "--", "veltra-cli", "-conf=" + CONF,
                                  "-datadir=" + DATA, "status"], check_code=False)
            check(code == 0 and "Running" in out, "the README's runuser status reaches it (exit %d):\n%s" % (code, out))
            code, out = root.run(["veltra-cli", "stop"], check_code=False)
            check(code == 0 and miner.wait(30) == 0, "root's stop ends the miner (exit %d):\n%s" % (code, out))
        finally:
            miner.stop()
    finally:
        road.close()
    return settings


class NoScratch:
    """The miner's options are the unit's own."""

    @staticmethod
    def options():
        return []


def upgraded(deb, root):
    """The same package with a higher version, in the root's /run: the upgrade path of dpkg (files
    replaced, the conffile kept); its path in the root."""
    tree = os.path.join(root.scratch, "next")
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: (.*)$", r"Version: \1+next", text, flags=re.M))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, root.at("/run/next.deb")], check=True,
                   stdout=subprocess.DEVNULL)
    return "/run/next.deb"


def main():
    if not os.environ.get(INSIDE):
        enter_namespaces()
    deb, harness_binary = package(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = Root()
    root.fresh()
    before = root.files()

    _, out = root.run(["dpkg", "-i", root.stage(deb)])
    user = check_installed(root, out)
    if user is None:
        return 1
    settings = mine(root, harness_binary, user)
    image = DATA + "/firmware/0710010A00000001.img"

    # An upgrade: the admin's configuration, its mode and the data stay; no question is asked.
    _, out = root.run(["dpkg", "-i", upgraded(deb, root)])
    with open(root.at(CONF)) as f:
        check(json.load(f) == settings, "the upgrade kept the edited configuration")
    st = os.stat(root.at(CONF))
    check((stat.S_IMODE(st.st_mode), st.st_gid) == (0o640, user["gid"]), "the upgrade kept its mode and group")
    check(os.path.exists(root.at(image)), "the upgrade kept the data folder")
    check(ACCOUNT_LINE not in out, "an upgrade does not ask for the account again")

    root.run(["dpkg", "-r", "veltra-cli"])
    check(os.path.exists(root.at(CONF)) and os.path.exists(root.at(image)),
          "removal keeps the configuration and the data")
    root.run(["dpkg", "--purge", "veltra-cli"])
    check(ids(root) is not None, "purge keeps the system user")
    left = sorted(p for p in root.files() - before if not LEFT_BY_DESIGN.match(p)
                  and not os.path.isdir(os.path.join(root.upper, p)))
    check(not left, "purge left files of the package: %r" % left)
    for path in ("/etc/veltra", DATA, "/usr/bin/veltra-cli", "/etc/systemd/system/multi-user.target.wants/veltra.service"):
        check(not os.path.lexists(root.at(path)), "purge left %s" % path)
    code, _ = root.run(["dpkg-statoverride", "--list", CONF], check_code=False)
    check(code != 0, "purge removed the configuration's statoverride")

    return verdict("installed, mined, upgraded, removed and purged as expected")


if __name__ == "__main__":
    sys.exit(main())
