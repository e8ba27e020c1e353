#!/usr/bin/env python3
"""The check of writes to the standard streams passes on the real tree and names each planted write by
file:line, however it is spelt, while the console's own code, the commands' printing, comments, texts and
writes to other files pass.
Usage: streams_test.py"""
import os
import subprocess
import sys

from plantedtree import failed_cases, write_files

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check_streams.py")

# The allowed functions as the real tree has them, and a unit that writes to a file of its own.
BASE = {
    "vlib/console.cc": "namespace {\nint consoleFd()\n{\n    return fileno(stdout);\n}\n} // namespace\n"
                       "void writeConsoleText(const AString& text)\n{\n    std::fflush(stdout);\n}\n",
    "cli/cliclient.cc": "void sayOutputLost(int error)\n{\n    fmt::print(stderr, \"lost\");\n}\n"
                        "void printOutput(const AString& text)\n{\n    std::fwrite(text.data(), 1, text.size(), stdout);\n}\n",
    "vlib/web.cc": "// puts(\"a comment\"), printf too\nvoid save(FILE* f)\n{\n"
                   "    std::fprintf(f, \"printf(%s) to stdout\", R\"(puts(\"x\"))\");\n"
                   "    snprintf(buf, 4, \"%d\", 1'000);\n    log.write(1, 2);\n}\n",
}

# (what, files planted over the base tree, the file:line prefixes the check must print)
CASES = [
    ("clean tree", {}, []),
    ("puts in the support library", {"vlib/bytearray.cc": "void f()\n{\n    puts(\"x\");\n}\n"}, ["vlib/bytearray.cc:3"]),
    ("std::printf in a header", {"devices/board.h": "#pragma once\ninline void f() { std::printf(\"%d\", 1); }\n"},
     ["devices/board.h:2"]),
    ("std::cout and std::cerr", {"pools/pool.cc": "void f()\n{\n    std::cout << 1;\n    std :: cerr << 2;\n}\n"},
     ["pools/pool.cc:3", "pools/pool.cc:4"]),
    ("fprintf to stderr", {"crypto/k.cc": "void f()\n{\n    fprintf(stderr, \"x\");\n}\n"}, ["crypto/k.cc:3"]),
    ("perror, putchar and fmt::print", {"mining/m.cc": "void f()\n{\n    perror(\"x\");\n    putchar('a');\n"
                                                      "    fmt::print(\"{}\", 1);\n}\n"},
     ["mining/m.cc:3", "mining/m.cc:4", "mining/m.cc:5"]),
    ("write and dprintf on 1 and 2", {"utils/u.cc": "void f()\n{\n    ::write(1, p, 1);\n    dprintf(2, \"x\");\n}\n"},
     ["utils/u.cc:3", "utils/u.cc:4"]),
    ("a file of the allowed ones, another function",
     {"cli/cliclient.cc": BASE["cli/cliclient.cc"] + "void other()\n{\n    std::puts(\"x\");\n}\n"},
     ["cli/cliclient.cc:11"]),
    ("a folder inside a layer", {"vlib/json/j.cc": "void f()\n{\n    fputs(\"x\", stdout);\n}\n"}, ["vlib/json/j.cc:3"]),
    ("an allowed function that no longer writes",
     {"cli/cliclient.cc": "void sayOutputLost(int error)\n{\n    fmt::print(stderr, \"lost\");\n}\n"
                          "void printOutput(const AString& text)\n{\n}\n"}, ["cli/cliclient.cc"]),
]


def run(root=None):
    return subprocess.run([sys.executable, SCRIPT] + ([root] if root else []), capture_output=True, text=True,
                          timeout=120)


def main():
    real = run()
    if real.returncode != 0:
        print("FAIL the real tree\n" + real.stdout + real.stderr)
    failed = (real.returncode != 0) + failed_cases(CASES, BASE, write_files, run)
    print(f"{len(CASES) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
