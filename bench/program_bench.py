#!/usr/bin/python3
"""Process-level figures of the built program with no boards: start-up until the HTTP API answers,
shutdown after a "stop" over the IPC channel, and the idle miner's CPU time and resident memory.

    program_bench.py PATH/TO/veltra-cli [--runs N] [--idle SECONDS]

Each run uses a scratch data folder with one verified image, downloads off, the API on a free
loopback port. Prints one line per figure.
"""
import argparse
import json
import os
import socket
import statistics
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from program import Program, Scratch, free_port, wait_until  # noqa: E402
from roadrun import TICKS, cpu_ticks, status_kib  # noqa: E402


def api_answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/sysinfo" % port, timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def ipc_stop():
    """Sends "stop" over the miner's IPC channel and reads the framed reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        # The channel's address fills the whole 108-byte path field, zero-padded.
        s.connect(b"\0veltra-cli.ipc".ljust(108, b"\0"))
        s.sendall(b'{"cmd":"stop","params":[]}')
        length = struct.unpack("=I", s.recv(4))[0]
        s.recv(length)




def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=int, default=60)
    args = parser.parse_args()
    program = Program(os.path.abspath(args.program))
    starts, stops = [], []
    for run in range(args.runs):
        port = free_port()
        scratch = Scratch({"user": "bench@example.com", "nodownload": True, "api": True, "apibind": "127.0.0.1",
                           "apiport": port})
        began = time.monotonic()
        miner = program.start(scratch)
        try:
            if not wait_until(lambda: api_answers(port), 30, 0.005):
                sys.exit("the API never answered:\n" + miner.text())
            starts.append(time.monotonic() - began)
            if run == args.runs - 1:
                pid = miner.pid
                cpu0, t0, samples = cpu_ticks(pid) / TICKS, time.monotonic(), []
                while time.monotonic() - t0 < args.idle:
                    time.sleep(1)
                    samples.append(status_kib(pid)["VmRSS"])
                cpu = cpu_ticks(pid) / TICKS - cpu0
                elapsed = time.monotonic() - t0
            began = time.monotonic()
            ipc_stop()
            code = miner.wait(60)
            stops.append(time.monotonic() - began)
            if code != 0:
                sys.exit("exit code %s:\n%s" % (code, miner.text()))
        finally:
            miner.stop()
            scratch.remove()
    print("start-up until the API answers: median %.0f ms, max %.0f ms (%d runs)" %
          (statistics.median(starts) * 1000, max(starts) * 1000, len(starts)))
    print("shutdown after stop: median %.0f ms, max %.0f ms" % (statistics.median(stops) * 1000, max(stops) * 1000))
    print("idle over %.0f s: CPU %.3f s (%.2f %% of one core), RSS median %d KiB, peak %d KiB" %
          (elapsed, cpu, 100 * cpu / elapsed, statistics.median(samples), max(samples)))


if __name__ == "__main__":
    main()
