#!/usr/bin/python3
"""A key the table of settings has no row for, or of another type, is no key: reading it does not compile.

    settingkeys_test.py CXX SOURCE-DIR
"""
import subprocess
import sys
import tempfile

CASES = [  # the read, whether it compiles
    ('Conf::instance()->getInt("apiport")', True),
    ('Conf::instance()->getBool("logdevice")', True),
    ('Conf::instance()->getString("alien_algo")', True),
    ('Conf::instance()->getInt("api_port")', False),     # no such key
    ('Conf::instance()->getBool("apiport")', False),     # a key of another type
    ('Conf::instance()->getString("wallets")', False),   # read element by element, never by a getter
]


def compiles(cxx, source, read):
    with tempfile.NamedTemporaryFile("w", suffix=".cc") as f:
        f.write('#include "config/conf.h"\nvoid readIt() { (void)%s; }\n' % read)
        f.flush()
        run = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-I", source, f.name], capture_output=True, text=True)
        if run.returncode and "settings table" not in run.stderr and "no matching function" not in run.stderr:
            print(f"{read}: failed for another reason:\n{run.stderr[:2000]}")
            sys.exit(1)
        return run.returncode == 0


def main():
    cxx, source = sys.argv[1], sys.argv[2]
    wrong = [(read, want) for read, want in CASES if compiles(cxx, source, read) != want]
    for read, want in wrong:
        print(f"{read}: {'does not compile' if want else 'compiles'}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
