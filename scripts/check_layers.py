#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

The layers, lowest first: vlib < utils < config < crypto < devices < pools < mining < app.
A file may include its own layer and the layers below it. The device manager reaches the miner
core only through an interface declared in devices/, so there is no exception to allow.
Usage: check_layers.py [ROOT]; prints every offending file:line and exits 1 when there is one.
"""
import os
import re
import sys

LAYERS = ["vlib", "utils", "config", "crypto", "devices", "pools", "mining", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def rank(path):
    top = path.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def violations(root):
    found = []
    for layer in LAYERS:
        for folder, _, files in os.walk(os.path.join(root, layer)):
            for name in sorted(files):
                if not name.endswith((".h", ".cc", ".c", ".hpp", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                own = rank(os.path.relpath(path, root))
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in LAYERS and LAYERS.index(m.group(1)) > own:
                            found.append(f"{os.path.relpath(path, root)}:{number}: {layer} includes "
                                         f"{m.group(1)}/ ({line.strip()})")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    bad = violations(root)
    for line in bad:
        print(line)
    if bad:
        print(f"layering: {len(bad)} upward include(s); the order is {' < '.join(LAYERS)}")
        return 1
    print("layering: no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
