#!/usr/bin/python3
"""The README's systemd unit and udev rule as a user copies them: the unit passes systemd's own check
(systemd-analyze verify, offline) with its program path pointed at the built program, makes the data
folder it names, and restarts on exit code 29; the udev rule names the boards' vendor and product.

    readme_service_test.py README.md PROGRAM VT01PROTOCOL_H

Exits 77 (skipped) when systemd-analyze is missing, unless CI=true.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def unit_text(readme):
    """The indented block that begins with "[Unit]", without its indentation."""
    lines = readme.splitlines()
    start = [i for i, line in enumerate(lines) if line == "    [Unit]"]
    if len(start) != 1:
        sys.exit("README.md: %d unit blocks, want 1" % len(start))
    block = []
    for line in lines[start[0]:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


def service_values(unit, key):
    """The values of key in the unit's [Service] section, in order."""
    section, values = None, []
    for line in unit.splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line.startswith(key + "="):
            values.append(line[len(key) + 1:])
    return values


def check_unit(unit):
    """What the unit must say: the data folder it names is made before the start; 29 restarts."""
    failures = []
    start = service_values(unit, "ExecStart")
    if len(start) != 1:
        return ["want one ExecStart, got %r" % start]
    data = [a.split("=", 1)[1] for a in shlex.split(start[0]) if a.startswith("-datadir=")]
    made = [shlex.split(v.lstrip("+-")) for v in service_values(unit, "ExecStartPre")]
    if len(data) != 1 or ["/bin/mkdir", "-p", data[0]] not in made:
        failures.append("the data folder %r is not made before the start (ExecStartPre: %r)" % (data, made))
    if "29" not in " ".join(service_values(unit, "RestartForceExitStatus")).split():
        failures.append("no restart on exit code 29")
    return failures


def analyze_unit(unit, program, analyze):
    """systemd-analyze verify of the unit with its program path replaced by program."""
    listed = shlex.split(service_values(unit, "ExecStart")[0])[0]
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "veltra.service")
        with open(path, "w") as f:
            f.write(unit.replace(listed, program, 1))
        done = subprocess.run([analyze, "verify", "--man=no", path], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
    out = done.stdout.decode(errors="replace").strip()
    # verify answers 0 for unknown keys and bad values too: what it says is the finding.
    if done.returncode != 0 or out:
        return ["systemd-analyze verify (exit %d):\n%s" % (done.returncode, out)]
    return []


def check_udev_rule(readme, protocol):
    ids = dict(re.findall(r"VT01_(VENDOR|PRODUCT)_ID = 0x([0-9A-Fa-f]{4});", protocol))
    rules = [line.strip() for line in readme.splitlines() if "ATTR{idVendor}" in line]
    want = 'ATTR{idVendor}=="%s", ATTR{idProduct}=="%s"' % (ids["VENDOR"].lower(), ids["PRODUCT"].lower())
    if len(rules) != 1 or want not in rules[0]:
        return ["the udev rule %r does not name %s" % (rules, want)]
    return []


def main():
    readme_path, program, protocol_path = sys.argv[1:4]
    with open(readme_path) as f:
        readme = f.read()
    with open(protocol_path) as f:
        protocol = f.read()
    unit = unit_text(readme)
    failures = check_unit(unit) + check_udev_rule(readme, protocol)
    analyze = shutil.which("systemd-analyze")
    if analyze and not failures:
        failures = analyze_unit(unit, program, analyze)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    if not analyze:
        print("systemd-analyze is missing: the unit was not verified")
        return 1 if os.environ.get("CI") == "true" else 77
    print("the README's unit and udev rule hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
