#!/usr/bin/python3
"""A key the table of settings has no row for, or of another type, is no key: reading it does not compile.

    settingkeys_test.py CXX SOURCE-DIR
"""
import subprocess
import sys
import tempfile

# Each entry: the reads of one file, and whether it compiles.
CASES = [
    (['Conf::instance()->getInt("apiport")', 'Conf::instance()->getBool("logdevice")',
      'Conf::instance()->getString("alien_algo")'], True),
    (['Conf::instance()->getInt("api_port")'], False),    # no such key
    (['Conf::instance()->getBool("apiport")'], False),    # a key of another type
    (['Conf::instance()->getString("wallets")'], False),  # read element by element, never by a getter
]


def main():
    cxx, source = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        runs = []
        for n, (reads, _) in enumerate(CASES):
            name = f"{scratch}/read{n}.cc"
            with open(name, "w") as f:
                f.write('#include "config/conf.h"\nvoid readIt() {\n%s}\n' % "".join("    (void)%s;\n" % r for r in reads))
            # All at once: each is one compiler run over the same headers.
            runs.append(subprocess.Popen([cxx, "-std=c++20", "-fsyntax-only", "-I", source, name],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        failed = 0
        for (reads, want), run in zip(CASES, runs):
            _, err = run.communicate()
            if run.returncode and "settings table" not in err and "no matching function" not in err:
                print(f"{reads}: failed for another reason:\n{err[:2000]}")
                failed = 1
            elif (run.returncode == 0) != want:
                print(f"{reads}: {'does not compile' if want else 'compiles'}")
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
