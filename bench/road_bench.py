#!/usr/bin/python3
"""The program's CPU time and resident memory while it mines on the road: virtual boards behind the
harness, the test pool and the services double (tests/e2e/road.py), over a stretch of mining.

    road_bench.py PATH/TO/veltra-cli PATH/TO/vt01-harness [--boards 8] [--seconds 300]

Prints the CPU time of the program (not of the harness that plays the boards), its median and peak
resident memory, and the shares the test pool accepted in that time.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from program import Program, wait_until  # noqa: E402
from road import Road  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child_of(pid):
    """The harness's one child: the program."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        children = f.read().split()
    return int(children[0]) if children else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("harness")
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--algorithm", default="sha256")
    parser.add_argument("--difficulty", type=float, default=1e-4,
                        help="the pool's share difficulty: 1e-4 gives a few shares a minute per virtual board "
                             "(the test pool's own default, 2^-28, dozens a second in all)")
    args = parser.parse_args()
    road = Road(args.algorithm, args.boards)
    for pool in (0, 1):
        road.pool.control("set", {"pool": pool, "difficulty": args.difficulty})
    miner = Program(os.path.abspath(args.program)).start(road.scratch, prefix=road.prefix(os.path.abspath(args.harness)))
    try:
        if not miner.ready() or not wait_until(lambda: len(road.harness.serials()) == args.boards):
            sys.exit("the road did not start:\n" + miner.text()[-3000:])
        pid = wait_until(lambda: child_of(miner.pid))
        accepted0 = sum(1 for _, code in road.pool.verdicts() if code == 0)
        cpu0, t0, samples = cpu_seconds(pid), time.monotonic(), []
        while time.monotonic() - t0 < args.seconds:
            time.sleep(1)
            samples.append(rss_kib(pid))
        cpu, elapsed = cpu_seconds(pid) - cpu0, time.monotonic() - t0
        accepted = sum(1 for _, code in road.pool.verdicts() if code == 0) - accepted0
    finally:
        miner.stop()
        road.close()
    print("%d boards mining %s for %.0f s: program CPU %.2f s (%.2f %% of one core), RSS median %d KiB, "
          "peak %d KiB, %d shares accepted" % (args.boards, args.algorithm, elapsed, cpu, 100 * cpu / elapsed,
                                               statistics.median(samples), max(samples), accepted))


if __name__ == "__main__":
    main()
