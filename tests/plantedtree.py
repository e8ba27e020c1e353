"""Runs a source-tree check on small planted trees: each case's files over a base tree in a scratch
folder, and the file:line places the check prints compared with those expected."""
import os
import tempfile


def write_files(root, files):
    """Writes each (path below root: text), making the folders on the way."""
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def failed_cases(cases, base, plant, check):
    """The count of the (what, planted files, expected places) cases where check(root) (a finished
    process) did not print exactly the expected places, one a line before its summary line, or did not
    exit 1 for places and 0 for none; plant(root, files) lays out the tree. Each failure is printed."""
    failed = 0
    for what, planted, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            plant(root, {**base, **planted})
            r = check(root)
            found = sorted(line.split(": ")[0] for line in r.stdout.splitlines()[:-1])
            if found != sorted(expected) or r.returncode != (1 if expected else 0):
                failed += 1
                print(f"FAIL {what}: exit {r.returncode}, expected {expected}\n{r.stdout}{r.stderr}")
    return failed
