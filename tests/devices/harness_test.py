#!/usr/bin/python3
"""The harness puts three virtual boards on a mocked bus that an unmodified libusb program (lsusb)
sees, and its child can plug, unplug and fault boards over the control channel; a console nobody reads
holds the harness up nowhere."""
import fcntl
import os
import re
import subprocess
import sys

HARNESS = sys.argv[1]

# Runs inside the harness: drives the control channel, then lists the bus with lsusb.
CHILD = r'''
import os, re, socket, subprocess, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(os.environ["VT01_HARNESS"])
f = s.makefile("rw")
def ask(line):
    f.write(line + "\n"); f.flush()
    reply = f.readline().strip()
    print(line, "->", reply, flush=True)
    return reply
assert ask("plug VT01X0000009 1-2") == "ok"
assert ask("plug VT01X0000009 1-3").startswith("error")
assert ask("unplug VT01H0000001") == "ok"
assert ask("fault VT01H0000002 0x06 short 40 1") == "ok"
assert ask("set VT01H0000002 algos 13,13") == "ok"
assert ask("engine VT01H0000003 wrong") == "ok"
assert ask("engine VT01H0000003 normal " + "00ff" * 16) == "ok"
assert ask("engine VT01H0000003 fast").startswith("error")
assert ask("engine VT01H0000003 normal 12").startswith("error")
assert ask("found VT01H0000003") == "ok"
assert ask("bogus").startswith("error")
assert ask("list").startswith("ok ")
s.close()
out = subprocess.run(["lsusb", "-v", "-d", "16d0:0e1e"], capture_output=True, text=True).stdout
serials = sorted(re.findall(r"iSerial\s+3 (\S+)", out))
print("serials", serials, flush=True)
sys.exit(7 if serials == ["VT01H0000002", "VT01H0000003", "VT01X0000009"] else 1)
'''


def run(args):
    return subprocess.run([HARNESS, "--boards", "3", "--"] + args, capture_output=True, text=True, timeout=60)


def main():
    lsusb = run(["lsusb", "-v", "-d", "16d0:0e1e"])
    assert lsusb.returncode == 0, lsusb.stderr
    serials = sorted(re.findall(r"iSerial\s+3 (\S+)", lsusb.stdout))
    assert serials == ["VT01H0000001", "VT01H0000002", "VT01H0000003"], lsusb.stdout
    assert lsusb.stdout.count("bEndpointAddress     0x01  EP 1 OUT") == 3, lsusb.stdout

    # The child's exit status comes back: 7 means it saw exactly the boards left after plug and unplug.
    child = run([sys.executable, "-c", CHILD])
    assert child.returncode == 7, (child.returncode, child.stdout, child.stderr)

    missing = run(["/nonexistent/program"])
    assert missing.returncode == 127, missing.returncode

    # A console nobody reads, full from the start (the harness shares it with the program it runs, and a
    # test may leave it so): with GLib's debug lines on, the bus writes some as it comes and goes, and the
    # harness still runs its child and ends with it.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"\n" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)  # as a shell hands a pipe on
    unread = subprocess.Popen([HARNESS, "--boards", "1", "--", "true"], stdout=write_end, stderr=write_end,
                              env=dict(os.environ, G_MESSAGES_DEBUG="all"))
    os.close(write_end)
    try:
        code = unread.wait(timeout=60)
    except subprocess.TimeoutExpired:
        unread.kill()
        unread.wait()
        code = None
    os.close(read_end)
    assert code == 0, "the harness did not end with its child on a console nobody reads: %s" % code
    print("ok")


main()
