#!/usr/bin/env python3
"""Checks that no file-local function of a batched target's source is named by another of its sources.

The checks' builds compile a target's sources a batch at a time (CMake's unity build), so the file-local
functions of its sources share one translation unit: a second definition of the same signature fails to
compile, but one of another signature silently becomes an overload, and a call may then take the
neighbour's function (a better match) for its own. The targets and their sources are read from the build's
compile_commands.json (each unity source's includes, grouped by its CMakeFiles/TARGET.dir); a file-local
function is one defined at the top of an unnamed namespace, or declared static outside any block, with its
return type and name at the start of its line as this tree writes them. Prints each file-local function
name as SOURCE: NAME with the other sources that name it, and exits 1 when there is one.
Usage: check_batches.py BUILD_DIR [ROOT]
"""
import collections
import json
import os
import re
import sys

from check_layers import batched

UNITY = re.compile(r"/CMakeFiles/([^/]+)\.dir/Unity/unity_\d+_cxx\.cxx$")
# A definition's first line: a return type, then the name and its opening parenthesis.
DEFINITION = re.compile(r"^(?:static\s+)?(?:inline\s+|constexpr\s+)*[A-Za-z_][\w:<>,*&\s]*?[\s*&]([A-Za-z_]\w*)\s*\(")
NOT_A_TYPE = {"return", "else", "if", "while", "for", "switch", "case", "delete", "new", "throw", "using",
              "typedef", "namespace", "class", "struct", "enum", "template"}


def code_lines(text):
    """The lines of a source without its comments (their line breaks kept), string and character
    literals (each left as "")."""
    def blank(m):
        return "\n" * m.group(0).count("\n") if m.group(0).startswith("/") else '""'
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', blank, text)
    return re.sub(r"//[^\n]*|/\*(?:.|\n)*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", blank,
                  text).split("\n")


def local_functions(lines):
    """The names of the file-local functions a source (its code_lines) defines."""
    names, depth, unnamed = set(), 0, []  # unnamed: the depths at which an unnamed namespace opened
    for i, line in enumerate(lines):
        top = depth == 0 or (unnamed and depth == unnamed[-1] + 1)
        m = DEFINITION.match(line) if top and line[:1].isalpha() else None
        if m and m.group(1) not in NOT_A_TYPE and line.split()[0] not in NOT_A_TYPE:
            rest = " ".join(lines[i:i + 12])
            brace, semicolon = rest.find("{"), rest.find(";")
            defined = brace != -1 and (semicolon == -1 or brace < semicolon)
            if defined and (depth > 0 or line.startswith("static ")):
                names.add(m.group(1))
        if re.match(r"\s*namespace\s*\{", line):
            unnamed.append(depth)
        depth += line.count("{") - line.count("}")
        while unnamed and depth <= unnamed[-1]:
            unnamed.pop()
    return names


def batched_targets(build):
    """{target: [source...]} for every target compiled in unity batches."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    targets = collections.defaultdict(list)
    for e in entries:
        unit = os.path.realpath(os.path.join(e["directory"], e["file"]))
        m = UNITY.search(unit)
        if not m:
            continue
        targets[m.group(1)] += [os.path.realpath(os.path.join(e["directory"], s)) for s in batched(unit)]
    return targets


def clashes(build, root):
    """Each 'a.cc: NAME ...' where a file-local function of one source of a batched target is named
    before a parenthesis (defined or called, not as a member) in another source of the same target."""
    found = []
    for target, sources in sorted(batched_targets(build).items()):
        lines = {}
        for source in sources:
            with open(source, encoding="utf-8", errors="replace") as f:
                lines[source] = code_lines(f.read())
        code = {source: "\n".join(text) for source, text in lines.items()}
        for source in sources:
            for name in sorted(local_functions(lines[source])):
                named = re.compile(r"(?<![\w.>:~])" + name + r"\s*\(")
                others = [os.path.relpath(o, root) for o in sources if o != source and named.search(code[o])]
                if others:
                    found.append(f"{os.path.relpath(source, root)}: {name}, file-local, is also named by "
                                 f"{', '.join(others)} (both in {target})")
    return found


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1])
        return 2
    root = os.path.realpath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), ".."))
    found = clashes(sys.argv[1], root)
    for line in found:
        print(line)
    if found:
        print(f"batches: {len(found)} file-local function(s) named by another source of the target; rename it")
        return 1
    print("batches: every file-local function's name is its source's own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
