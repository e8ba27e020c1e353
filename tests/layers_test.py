#!/usr/bin/env python3
"""The layering check passes on the real tree and names each planted upward include by file:line."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check_layers.py")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)


def plant(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def main():
    real = run(os.path.join(os.path.dirname(SCRIPT), ".."))
    assert real.returncode == 0, real.stdout
    with tempfile.TemporaryDirectory() as root:
        plant(root, "devices/board.cc", '#include "vlib/astring.h"\n#include "devices/board.h"\n')
        plant(root, "mining/core.cc", '#include "pools/stratumjob.h"\n#include <app/app.h>\n')
        clean = run(root)
        assert clean.returncode == 0, clean.stdout
        plant(root, "vlib/x.h", '// up\n#include "app/app.h"\n')
        plant(root, "devices/board.cc", '#include "vlib/astring.h"\n  #  include "mining/records.h"\n')
        bad = run(root)
        assert bad.returncode == 1, bad.stdout
        lines = [l.split(":")[0] + ":" + l.split(":")[1] for l in bad.stdout.splitlines()[:-1]]
        assert sorted(lines) == ["devices/board.cc:2", "vlib/x.h:2"], bad.stdout
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
