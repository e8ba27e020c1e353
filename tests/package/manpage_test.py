#!/usr/bin/python3
"""The manual page against the program's own help: every option and command the help lists is in the
page, the page names the exit codes of the README's table, and groff renders it without a warning.

    manpage_test.py PROGRAM MANPAGE README
"""
import os
import re
import subprocess
import sys
import tempfile


def help_words(program):
    """The options (words beginning with "-") and the commands (a line's first word under "RPC
    Commands") of the program's help."""
    with tempfile.TemporaryDirectory() as home:
        done = subprocess.run([program, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, HOME=home), cwd=home, timeout=60)
    text = done.stdout.decode(errors="replace")
    local, _, rpc = text.partition("RPC Commands")
    options = set(re.findall(r"(?<![\w-])(--?[a-z]+)", local.split("Local Commands", 1)[-1]))
    commands = {line.split()[0] for line in rpc.splitlines() if re.match(r"^[a-z]+\b", line)}
    return options, commands


def rendered(manpage):
    """The page as text; groff's warnings."""
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", manpage], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
    # groff hyphenates at line ends and writes "-" as U+2010 or U+2212: undone for the comparison.
    text = done.stdout.decode().replace("\u2010", "-").replace("\u2212", "-")
    return re.sub(r"-\n\s*", "", text), done.stderr.decode().strip()


def readme_exit_codes(readme):
    with open(readme) as f:
        return set(re.findall(r"^\| (\d+) \| ", f.read(), re.M))


def main():
    program, manpage, readme = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    options, commands = help_words(program)
    text, warnings = rendered(manpage)
    failures = []
    if len(options) < 10 or len(commands) < 5:
        failures.append("the help's options %r and commands %r were not read" % (options, commands))
    for word in sorted(options | commands):
        if not re.search(r"(?<![\w-])%s(?![\w])" % re.escape(word), text):
            failures.append("the help's %r is not in the page" % word)
    status = text.partition("EXIT STATUS")[2].partition("FILES")[0]
    codes = readme_exit_codes(readme)
    if codes != set(re.findall(r"^ {7}(\d+)(?: {2,}|$)", status, re.M)):
        failures.append("the page's exit codes are not the README's %r:\n%s" % (sorted(codes), status))
    if warnings:
        failures.append("groff warns:\n" + warnings)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("the page names the help's %d options and %d commands and the exit codes %s" %
          (len(options), len(commands), ", ".join(sorted(codes, key=int))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
