#!/usr/bin/env python3
"""The layering check passes on the real tree (the build's compile commands) and names each planted
upward include by file:line, however it is spelt and however deep it sits.
Usage: layers_test.py BUILD_DIR"""
import json
import os
import subprocess
import sys

from plantedtree import failed_cases, write_files

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check_layers.py")

# A small tree in the real layout: each layer's unit includes only what it may. (gcc takes two headers of
# the same size, time and text for one under #pragma once: each says its own name.)
BASE = {
    "vlib/astring.h": "#pragma once\n",
    "devices/board.h": "#pragma once\n#include \"vlib/astring.h\"\n",
    "devices/board.cc": "#include \"vlib/astring.h\"\n#include \"devices/board.h\"\n",
    "pools/stratumjob.h": "#pragma once // pools\n",
    "mining/miningmanager.h": "#pragma once\n#include \"devices/board.h\"\n",
    "mining/core.cc": "#include \"pools/stratumjob.h\"\n#include \"mining/miningmanager.h\"\n",
    "app/app.h": "#pragma once\n#include \"mining/miningmanager.h\"\n",
    "app/app.cc": "#include <app/app.h>\n",
    "tests/helper.h": "#pragma once // tests\n",
    "config/conf.h": "#pragma once // config\n",
    "datafolder/folderowner.cc": "#include \"vlib/astring.h\"\n",
    "watching/history.h": "#pragma once\n#include \"mining/miningmanager.h\"\n",
    "api/httpapi.h": "#pragma once\n#include \"watching/history.h\"\n",
    "api/apicommand.cc": "#include \"api/httpapi.h\"\n",
    "cli/clicommands.h": "#pragma once // cli\n",
    "app/startup.cc": "#include \"cli/clicommands.h\"\n#include \"api/httpapi.h\"\n",
}

# (what, files planted over the base tree, the file:line prefixes the check must print)
CASES = [
    ("clean tree", {}, []),
    ("angle brackets from devices/", {"devices/board.cc": "#include \"vlib/astring.h\"\n#include <app/app.h>\n"},
     ["devices/board.cc:2"]),
    ("a relative path from devices/", {"devices/board.cc": "\n#include \"../mining/miningmanager.h\"\n"},
     ["devices/board.cc:2"]),
    ("angle brackets from mining/", {"mining/core.cc": "#include <app/app.h>\n"}, ["mining/core.cc:1"]),
    ("through a header of the own layer", {"devices/board.h": "#pragma once\n// up\n#include <pools/stratumjob.h>\n"},
     ["devices/board.h:3"]),
    ("through a header outside the layers",
     {"tests/helper.h": "#pragma once\n#include \"app/app.h\"\n", "devices/board.cc": "#include \"tests/helper.h\"\n"},
     ["tests/helper.h:2"]),
    ("a header no unit includes", {"vlib/x.h": "// up\n#include \"app/app.h\"\n"}, ["vlib/x.h:2"]),
    ("a header only a higher layer includes",
     {"devices/only.h": "#pragma once\n#include \"pools/stratumjob.h\"\n",
      "app/app.cc": "#include <app/app.h>\n#include \"devices/only.h\"\n"}, ["devices/only.h:2"]),
    # The rooms of the application: each a layer of its own, in the order of cmake/layers.cmake.
    ("the data folder's rule reaching config/", {"datafolder/folderowner.cc": "#include \"config/conf.h\"\n"},
     ["datafolder/folderowner.cc:1"]),
    ("watching/ reaching the API through its own header",
     {"watching/history.h": "#pragma once\n// up\n#include \"api/httpapi.h\"\n"}, ["watching/history.h:3"]),
    ("the API's commands reaching the command-line client", {"api/apicommand.cc": "#include <cli/clicommands.h>\n"},
     ["api/apicommand.cc:1"]),
]


def run(build, root=None):
    return subprocess.run([sys.executable, SCRIPT, build] + ([root] if root else []), capture_output=True,
                          text=True, timeout=300)


def plant(root, files):
    write_files(root, files)
    units = [p for p in files if p.endswith(".cc")]
    with open(os.path.join(root, "compile_commands.json"), "w") as f:
        json.dump([{"directory": root, "file": os.path.join(root, p),
                    "command": f"c++ -std=c++20 -I{root} -o {p}.o -c {os.path.join(root, p)}"} for p in units], f)


def main():
    real = run(sys.argv[1])
    assert real.returncode == 0, real.stdout
    failed = failed_cases(CASES, BASE, plant, lambda root: run(root, root))
    print(f"{len(CASES) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
