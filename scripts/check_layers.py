#!/usr/bin/env python3
"""Checks that no source file reaches a header of a higher layer, on the compiler's own include graph.

The layers, lowest first, are those of cmake/layers.cmake (VELTRA_LAYERS); a file may include its own
layer and the layers below it. Every translation unit of a layer in the build's compile_commands.json
is preprocessed with its own command and -H, which lists each header the compiler opens and who opened
it, whatever the spelling (<app/app.h>, "../mining/x.h", a header of tests/ in between). A header that
no unit of its own layer reaches is preprocessed alone with the flags of its layer, so it is seen too.
Usage: check_layers.py BUILD_DIR [ROOT]; prints each upward include as file:line and exits 1 when there is
one, 2 when a file does not preprocess.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = (".cc", ".c", ".cpp")
HEADERS = (".h", ".hpp")


def layer_order():
    """The layer names, lowest first, as the build declares them."""
    with open(os.path.join(HERE, "..", "cmake", "layers.cmake"), encoding="utf-8") as f:
        m = re.search(r"set\(VELTRA_LAYERS\s+([^)]*)\)", f.read())
    return m.group(1).split()


LAYERS = layer_order()


def rank(rel):
    """The layer index of a path relative to the root; None outside every layer."""
    top = rel.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS and not rel.startswith("..") else None


def preprocess_only(args, source):
    """The unit's compile command turned into one that only preprocesses source and lists its headers."""
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out, skip = [args[0]], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or a.startswith(("-o", "-MF", "-MT")):
            continue
        elif a != source:
            out.append(a)
    return out + ["-E", "-H", "-o", os.devnull]


def included(command, directory, stdin=None):
    """(parent, header) pairs in the order the compiler opened them; parent None for the unit itself."""
    r = subprocess.run(command, cwd=directory, input=stdin, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or f"exit {r.returncode}")
    pairs, stack = [], []
    for line in r.stderr.splitlines():
        m = re.match(r"^(\.+) (.+)$", line)
        if not m:
            continue
        depth, path = len(m.group(1)), os.path.realpath(os.path.join(directory, m.group(2)))
        del stack[depth - 1:]
        pairs.append((stack[-1] if stack else None, path))
        stack.append(path)
    return pairs


def include_line(parent, header):
    """The line number of parent's include naming header's file name; 0 when none does."""
    name = os.path.basename(header)
    try:
        with open(parent, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if re.match(r"\s*#\s*include\s*[<\"][^>\"]*\b" + re.escape(name) + r"[>\"]", line):
                    return number
    except OSError:
        pass
    return 0


def batched(path):
    """The sources a unit of CMake's unity build includes, in order; [path] for any other unit."""
    if not re.search(r"/unity_\d+_cxx\.cxx$|/unity_\d+_c\.c$", path):
        return [path]
    with open(path, encoding="utf-8") as f:
        return re.findall(r'^#include "([^"]+)"$', f.read(), re.M)


def units(build, root):
    """(file, command, directory, stdin) for every unit to preprocess: the layers' translation units
    (each source of a unity batch on its own), then each header that no unit of its own layer reached
    (found after the first pass)."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    found, flags = [], {}
    for e in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        command = preprocess_only(args, e["file"])
        for file in batched(os.path.realpath(os.path.join(e["directory"], e["file"]))):
            source = os.path.realpath(os.path.join(e["directory"], file))
            layer = rank(os.path.relpath(source, root))
            if layer is None:
                continue
            flags.setdefault(layer, command)
            found.append((source, command + [source], e["directory"], None))
    return found, flags


def violations(build, root):
    """Each upward include as 'file:line: ...', and each file that did not preprocess."""
    root = os.path.realpath(root)
    first, flags = units(build, root)
    reached = {}  # header -> lowest layer of a unit that reached it
    bad, failed = set(), []

    def check(batch):
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            jobs = {pool.submit(included, cmd, d, stdin): f for f, cmd, d, stdin in batch}
            for job, unit in jobs.items():
                own = rank(os.path.relpath(unit, root))
                try:
                    pairs = job.result()
                except (RuntimeError, subprocess.TimeoutExpired) as err:
                    failed.append(f"{os.path.relpath(unit, root)}: does not preprocess: {err}")
                    continue
                for parent, header in pairs:
                    up = rank(os.path.relpath(header, root))
                    if up is None:
                        continue
                    reached[header] = min(reached.get(header, len(LAYERS)), own)
                    parent = parent or unit
                    # The include that crosses the line; what a higher header includes in turn is its own.
                    if up > own and (rank(os.path.relpath(parent, root)) or 0) <= own:
                        rel = os.path.relpath(parent, root)
                        bad.add(f"{rel}:{include_line(parent, header)}: includes "
                                f"{os.path.relpath(header, root)}, which {LAYERS[own]}/ may not reach"
                                + ("" if parent == unit else f" (from {os.path.relpath(unit, root)})"))

    check(first)
    alone = []
    for layer, name in enumerate(LAYERS):
        for folder, _, files in os.walk(os.path.join(root, name)):
            for f in sorted(files):
                path = os.path.realpath(os.path.join(folder, f))
                if f.endswith(HEADERS) and reached.get(path, len(LAYERS)) > layer:
                    command = flags.get(layer) or next(iter(flags.values()), None)
                    if command:
                        alone.append((path, command + ["-x", "c++", "-"], root, f'#include "{path}"\n'))
    check(alone)
    return sorted(bad), failed


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-2])
        return 2
    build = sys.argv[1]
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..")
    bad, failed = violations(build, root)
    for line in bad + failed:
        print(line)
    if failed:
        return 2
    if bad:
        print(f"layering: {len(bad)} upward include(s); the order is {' < '.join(LAYERS)}")
        return 1
    print("layering: no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
