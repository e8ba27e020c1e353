#!/usr/bin/python3
"""The role veltra_alertmanager on this host (a local connection, the package left alone): the file it
writes is taken by amtool, keeps the routes' timings, the grouping and the inhibitions of
monitoring/veltra-alertmanager.yml (each site's route holding the same severity routes), routes each
receiver's sites to it, is 0640, shows no password nor webhook address in the play's output, with
--check --diff neither, and a second run changes nothing.

    alertmanager_test.py
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECRETS = ("smtp-pass:%d" % os.getpid(), "hook-token-%d" % os.getpid())


def play(folder, *options):
    """The role run on this host: (exit code, output, changed count)."""
    env = dict(os.environ, HOME=folder, ANSIBLE_NOCOLOR="1", ANSIBLE_ROLES_PATH=os.path.join(SOURCE, "fleet", "roles"),
               ANSIBLE_RETRY_FILES_ENABLED="False")
    done = subprocess.run(["ansible-playbook", "-i", os.path.join(folder, "inventory.json"),
                           os.path.join(folder, "play.yml")] + list(options),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, timeout=300)
    out = done.stdout.decode(errors="replace")
    changed = re.search(r"^watcher\s+: ok=\d+\s+changed=(\d+)", out, re.M)
    return done.returncode, out, int(changed.group(1)) if changed else None


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
        return ok
    with tempfile.TemporaryDirectory(prefix="veltra-alertmanager-role-") as folder:
        config = os.path.join(folder, "alertmanager.yml")
        with open(os.path.join(folder, "inventory.json"), "w") as f:
            json.dump({"all": {"hosts": {"watcher": {
                "ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                "veltra_alertmanager_install": False, "veltra_alertmanager_reload": False,
                "veltra_alertmanager_config": config, "veltra_alertmanager_group_owner": "root",
                "veltra_alertmanager_policy_src": os.path.join(SOURCE, "monitoring", "veltra-alertmanager.yml"),
                "veltra_alertmanager_smarthost": "smtp.example.net:587", "veltra_alertmanager_smtp_from": "rigs@example.net",
                "veltra_alertmanager_smtp_user": "rigs", "veltra_alertmanager_smtp_password": SECRETS[0],
                "veltra_alertmanager_default_receiver": "ops",
                "veltra_alertmanager_receivers": [
                    {"name": "ops", "email": ["ops@example.net"]},
                    {"name": "north", "webhook": "https://chat.example.net/hook?token=" + SECRETS[1],
                     "sites": ["north", "north.2"]}]}}}}, f)
        with open(os.path.join(folder, "play.yml"), "w") as f:
            f.write("- name: Alertmanager\n  hosts: watcher\n  gather_facts: false\n"
                    "  roles:\n    - role: veltra_alertmanager\n")
        code, out, _ = play(folder)
        if not check(code == 0, "the role runs:\n" + out[-4000:]):
            return report(failures)
        check(not any(s in out for s in SECRETS), "no secret in the play's output")
        with open(config) as f:
            written = yaml.safe_load(f)
        with open(os.path.join(SOURCE, "monitoring", "veltra-alertmanager.yml")) as f:
            example = yaml.safe_load(f)
        check(oct(os.stat(config).st_mode & 0o777) == "0o640", "the file is 0640")
        check(subprocess.run(["amtool", "check-config", config], stdout=subprocess.DEVNULL).returncode == 0,
              "amtool takes the file")
        check(written["inhibit_rules"] == example["inhibit_rules"], "the example's inhibitions: %r" % written["inhibit_rules"])
        route, model = written["route"], example["route"]
        check({k: v for k, v in route.items() if k not in ("receiver", "routes")} ==
              {k: v for k, v in model.items() if k not in ("receiver", "routes")} and route["receiver"] == "ops",
              "the example's grouping and timings, the default receiver: %r" % route)
        check(len(route["routes"]) == 1 + len(model["routes"]) and route["routes"][0]["receiver"] == "north" and
              route["routes"][0]["routes"] == model["routes"] and route["routes"][1:] == model["routes"],
              "each site's route with the severity routes, then the severity routes: %r" % route["routes"])
        for site, receiver in (("north", "north"), ("north.2", "north"), ("northx2", "ops"), ("south", "ops")):
            test = subprocess.run(["amtool", "config", "routes", "test", "--config.file=" + config, "alertname=X",
                                   "severity=critical", "site=" + site], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            check(test.stdout.decode().strip() == receiver, "site %s goes to %s: %r" % (site, receiver, test.stdout))
        check(written["global"]["smtp_auth_password"] == SECRETS[0] and
              written["receivers"][1]["webhook_configs"][0]["url"].endswith(SECRETS[1]), "the secrets reach the file")

        code, out, changed = play(folder)
        check(code == 0 and changed == 0, "a second run changes nothing: %r\n%s" % (changed, out[-3000:]))
        with open(os.path.join(folder, "inventory.json")) as f:
            inventory = json.load(f)
        inventory["all"]["hosts"]["watcher"]["veltra_alertmanager_smtp_password"] = "new-" + SECRETS[0]
        with open(os.path.join(folder, "inventory.json"), "w") as f:
            json.dump(inventory, f)
        code, out, changed = play(folder, "--check", "--diff", "-v")
        check(code == 0 and changed == 1, "--check sees the changed password: %r\n%s" % (changed, out[-3000:]))
        check(not any(s in out for s in SECRETS), "no secret in --check --diff:\n" + out[-3000:])
    return report(failures)


def report(failures):
    for failure in failures:
        print("FAILED: " + failure)
    print("the role's configuration is the example's, without a secret shown" if not failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
