#!/usr/bin/python3
"""The documents made from the program's table of settings (`veltra-cli -checkconf --explain`).

    settings_docs.py VELTRA-CLI SOURCE-DIR [--write]

The man page's CONFIGURATION KEYS section is written from the table (--write) or compared with it; the
fleet role's argument_specs.yml is compared: every option that passes one key of the table through
(its description names it as C(key)) has that key's type, and exactly the key's choices. A difference
is printed and ends with exit code 1. The README's tables are compared by the configuration's unit tests.
"""
import re
import subprocess
import sys

import yaml

MAN = "debian/veltra-cli.1"
SPECS = "fleet/roles/veltra/meta/argument_specs.yml"
BEGIN = ".\\\" The keys below are written by scripts/settings_docs.py from the table of settings.\n"
END = ".\\\" End of the written keys.\n"
ANSIBLE_TYPES = {"string": "str", "bool": "bool", "int": "int"}


def table(program):
    """The rows of the table: dicts of key, type, takes, default, read, help."""
    out = subprocess.run([program, "-checkconf", "--explain"], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def choices(row):
    """The texts a key takes, when it takes only some ("one of ..."); None for any value of its type."""
    if not row["takes"].startswith("one of "):
        return None
    return [name for name in re.findall(r'"([^"]*)"', row["takes"])]


def roff(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def man_section(rows):
    """The man page's list: each key with its type, default and when it is read, then its help line."""
    out = [BEGIN, ".SH CONFIGURATION KEYS\n",
           "The keys of the configuration file, as\n.B \\-checkconf \\-\\-explain\nprints them.\n"]
    for row in rows:
        read = "at start" if row["read"] == "at start" else "at each reading"
        out.append(".TP\n.B %s\n%s, default %s, read %s: %s.\n"
                   % (roff(row["key"]), row["type"], roff(row["default"]), read, roff(row["help"])))
    out.append(END)
    return "".join(out)


def spec_options(options, path=""):
    """(name, option) of every option, suboptions included."""
    for name, option in (options or {}).items():
        yield path + name, option
        yield from spec_options(option.get("options"), path + name + ".")


def spec_problems(rows, specs):
    by_key = {row["key"]: row for row in rows}
    problems = []
    for name, option in spec_options(specs["argument_specs"]["main"]["options"]):
        description = option.get("description", "")
        text = " ".join(description) if isinstance(description, list) else description
        keys = [key for key in re.findall(r"C\(([a-z_]+)\)", text) if key in by_key]
        if len(keys) != 1 or option.get("type") == "dict":
            continue
        row = by_key[keys[0]]
        want_type = ANSIBLE_TYPES.get(row["type"])
        if option.get("type") != want_type:
            problems.append("%s: type %s, where %s is %s" % (name, option.get("type"), row["key"], want_type))
        want = choices(row)
        # A required option has no empty choice: the empty text is the key's "not set".
        if want is not None and option.get("required"):
            want = [c for c in want if c]
        if option.get("choices") != want:
            problems.append("%s: choices %s, where %s takes %s" % (name, option.get("choices"), row["key"], want))
    return problems


def main():
    program, source = sys.argv[1], sys.argv[2]
    rows = table(program)
    with open(f"{source}/{MAN}") as f:
        man = f.read()
    if BEGIN not in man or END not in man:
        print(f"{MAN}: no written keys section")
        return 1
    written = man[man.index(BEGIN):man.index(END) + len(END)]
    section = man_section(rows)
    problems = []
    if "--write" in sys.argv[3:]:
        with open(f"{source}/{MAN}", "w") as f:
            f.write(man.replace(written, section))
    elif written != section:
        problems.append(f"{MAN}: its CONFIGURATION KEYS differ from the table; write them with --write")
    with open(f"{source}/{SPECS}") as f:
        problems += [f"{SPECS}: {p}" for p in spec_problems(rows, yaml.safe_load(f))]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
