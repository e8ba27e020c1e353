#!/usr/bin/python3
"""The watching play (fleet/prometheus.yml) run by Debian's ansible-playbook on this host, over an
inventory of rigs it never contacts (the play reads only their variables), with promtool over the
files it wrote. Four rigs: two on the site's API credentials, one on credentials of its own, one with
its API off.

    watcher_test.py

- At -v and -vvv with --diff, writing every file: no API password in the output, each in its
  password file.
- Every job written is covered by the rules: promtool, over the written configuration, target files
  and rules, fires VeltraRigDown for each target whose up is 0, the target's labels kept.
- The admin's next run, with the third rig removed and -e values as text: nothing of the removed rig
  is left, the port given as text is a number, a misspelt veltra_ variable is warned of by name.
- A group that would leave nothing watched (missing, empty, no rig with the API on, a rig with no
  address) fails the play naming it, and the files in force stay as they were.

Exits 77 (skipped) without ansible-playbook or promtool, unless CI=true.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "package"))
from install_test import check, skip, verdict  # noqa: E402

SHARED_PASSWORD, OWN_PASSWORD = "site-pass:%d" % os.getpid(), "own-pass:%d" % os.getpid()


def rigs():
    """The rigs' variables, by name."""
    return {"rig1": {"ansible_host": "192.0.2.11", "site": "north"},
            "rig2": {"ansible_host": "192.0.2.12", "site": "north"},
            "rig3": {"ansible_host": "192.0.2.13", "site": "south", "veltra_api_password": OWN_PASSWORD},
            "rig4": {"ansible_host": "192.0.2.14", "site": "south", "veltra_api": False}}


def play(scratch, folder, hosts, *args):
    """ansible-playbook prometheus.yml writing into folder, the rigs group holding hosts: (exit code,
    output)."""
    inventory = os.path.join(scratch, "inventory.json")
    with open(inventory, "w") as f:
        json.dump({"all": {"children": {
            "rigs": {"vars": {"veltra_api": True, "veltra_api_user": "watcher", "veltra_api_password": SHARED_PASSWORD},
                     "hosts": hosts},
            "watchers": {"hosts": {"watcher": {
                "ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                "veltra_prometheus_dir": folder, "veltra_prometheus_config": os.path.join(folder, "prometheus.yml"),
                "veltra_prometheus_group_owner": str(os.getgid()),
                "veltra_prometheus_owner": str(os.getuid()), "veltra_prometheus_reload": False,
                "veltra_prometheus_extra_scrape_configs": [],
                # The play's Alertmanager writes beside the folder, the host's own package and service
                # left alone.
                "veltra_alertmanager_install": False, "veltra_alertmanager_reload": False,
                "veltra_alertmanager_config": os.path.join(scratch, "alertmanager.yml"),
                "veltra_alertmanager_owner": str(os.getuid()), "veltra_alertmanager_group_owner": str(os.getgid()),
                "veltra_alertmanager_default_receiver": "ops",
                "veltra_alertmanager_receivers": [{"name": "ops", "webhook": "http://127.0.0.1:9/hook"}]}}}}}}, f)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": scratch, "LANG": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_RETRY_FILES_ENABLED": "False", "ANSIBLE_LOCALHOST_WARNING": "False"}
    done = subprocess.run(["ansible-playbook", "-i", inventory, os.path.join(SOURCE, "fleet", "prometheus.yml")] +
                          list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=env, timeout=300)
    return done.returncode, done.stdout.decode(errors="replace")


def contents(folder):
    """{file name: bytes} of the folder."""
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def secrets_at_every_verbosity(scratch):
    """Each verbosity writes a fresh folder: the output holds no password, the files do. Returns the
    last folder."""
    for verbosity in ("-v", "-vvv"):
        folder = os.path.join(scratch, "watcher" + verbosity)
        code, out = play(scratch, folder, rigs(), verbosity, "--diff")
        files = contents(folder) if os.path.isdir(folder) else {}
        check(code == 0 and sorted(files.get(name) for name in ("veltra.password", "veltra_2.password")) ==
              sorted(p.encode() for p in (SHARED_PASSWORD, OWN_PASSWORD)),
              "%s: the play writes each job's password file: exit %d, %r\n%s" % (verbosity, code, sorted(files),
                                                                                 out[-3000:]))
        check(SHARED_PASSWORD not in out and OWN_PASSWORD not in out, "%s --diff shows no password" % verbosity)
        check(not any(SHARED_PASSWORD.encode() in text or OWN_PASSWORD.encode() in text
                      for name, text in files.items() if not name.endswith(".password")),
              "%s: no password outside the password files" % verbosity)
    return folder


def every_job_alerted(folder):
    """promtool, over the files the play wrote: each target of each job, its up 0, fires VeltraRigDown
    with its job, address and rig."""
    with open(os.path.join(folder, "prometheus.yml")) as f:
        config = yaml.safe_load(f)
    targets = []
    for job in config["scrape_configs"]:
        for sd in job.get("file_sd_configs", []):
            for path in sd["files"]:
                with open(path) as f:
                    for group in yaml.safe_load(f):
                        targets += [dict(group["labels"], job=job["job_name"], instance=address)
                                    for address in group["targets"]]
    jobs = {target["job"]: target["rig"] for target in targets}
    if not check(len(targets) == 3 and len(jobs) == 2 and jobs.get("veltra_2") == "rig3",
                 "a job for the site's credentials, one for the third rig's own: %r" % targets):
        return

    def selector(labels):
        return "{%s}" % ",".join('%s="%s"' % item for item in sorted(labels.items()))
    test = {"rule_files": [os.path.join(folder, "veltra-alerts.yml")], "evaluation_interval": "1m",
            "tests": [{"interval": "1m",
                       "input_series": [{"series": "up" + selector(t), "values": "0x10"} for t in targets],
                       "promql_expr_test": [{
                           "expr": 'count by (job, instance, rig) (ALERTS{alertname="VeltraRigDown",alertstate="firing"})',
                           "eval_time": "5m",
                           "exp_samples": [{"labels": selector({k: t[k] for k in ("job", "instance", "rig")}),
                                            "value": 1} for t in targets]}]}]}
    path = os.path.join(os.path.dirname(folder), "every-job.test.yml")
    with open(path, "w") as f:
        yaml.safe_dump(test, f)
    done = subprocess.run(["promtool", "test", "rules", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(done.returncode == 0, "every target of every job the play wrote is alerted on when down:\n" +
          done.stdout.decode(errors="replace")[-3000:])


def next_run(scratch, folder):
    """The third rig removed, the API port and a misspelt variable given with -e."""
    hosts = rigs()
    del hosts["rig3"]
    code, out = play(scratch, folder, hosts, "-e", "veltra_api_port=9124", "-e", "veltra_api_pasword=x",
                     "-e", "veltra_serial=2")
    files = contents(folder)
    check(code == 0 and sorted(files) == ["prometheus.yml", "veltra-alerts.yml", "veltra.password", "veltra.targets.yml"],
          "nothing of the removed rig is left: exit %d, %r\n%s" % (code, sorted(files), out[-3000:]))
    targets = yaml.safe_load(files.get("veltra.targets.yml", b"[]"))
    check([t["targets"] for t in targets] == [["192.0.2.11:9124"], ["192.0.2.12:9124"]],
          "the port given as text is the rigs' port: %r" % targets)
    warnings = re.findall(r"^\[WARNING\]: (.*)", out, re.M)
    check(len([w for w in warnings if "veltra_api_pasword" in w]) == 1 and
          not any("veltra_api_port" in w or "veltra_serial" in w for w in warnings),
          "the misspelt variable alone is warned of, by name: %r" % warnings)


def refusals(scratch, folder):
    """Each group that leaves nothing watched fails the play, naming it, and the files stay."""
    kept = contents(folder)
    no_address = rigs()
    no_address["rig2"] = dict(no_address["rig2"], ansible_host="", veltra_api_bind="0.0.0.0")
    cases = (("a missing group", rigs(), ["-e", "veltra_prometheus_group=rgis"], "The group rgis has no host"),
             ("an empty group", {}, [], "The group rigs has no host"),
             ("no rig with its API on", {name: dict(v, veltra_api=False) for name, v in rigs().items()}, [],
              "No host of the group rigs has veltra_api on"),
             ("a rig with no address", no_address, [], "The group rigs has rigs without an address, "
                                                       "which would not be watched: rig2"))
    for what, hosts, args, reason in cases:
        code, out = play(scratch, folder, hosts, *args)
        check(code != 0 and re.search(r"FAILED!.*%s.*nothing was written" % re.escape(reason), out),
              "%s: the play fails naming it: exit %d\n%s" % (what, code, out[-3000:]))
        check(contents(folder) == kept, "%s: the files in force stay as they were" % what)
        check(SHARED_PASSWORD not in out and OWN_PASSWORD not in out, "%s: the failure shows no password" % what)


def main():
    for tool in ("ansible-playbook", "promtool"):
        if not shutil.which(tool):
            skip("%s is missing: not run" % tool)
    scratch = tempfile.mkdtemp(prefix="veltra-watcher-")
    try:
        folder = secrets_at_every_verbosity(scratch)
        every_job_alerted(folder)
        refusals(scratch, folder)
        next_run(scratch, folder)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict("the watching play kept its secrets, covered every job, refused an empty group and tidied up")


if __name__ == "__main__":
    sys.exit(main())
