#!/usr/bin/python3
"""Time from the pool sending a new job (mining.notify with clean_jobs) until REQ_WORK reaches each board,
on the road of tests/e2e/road.py: virtual boards behind the harness, the test pool, the services double.

    notify_bench.py PATH/TO/veltra-cli PATH/TO/vt01-harness [--boards 8] [--rounds 20]

The boards' hashing is switched off first, so the only new work they get is the new job's. The clock
starts just before the test pool is told to send the job (its control round trip is included); each
board's harness records when its REQ_WORK arrived, on the same monotonic clock.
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


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("harness")
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    road = Road("sha256", args.boards)
    miner = Program(os.path.abspath(args.program)).start(road.scratch, prefix=road.prefix(os.path.abspath(args.harness)))
    latencies = []
    try:
        harness = road.harness
        if not miner.ready() or not wait_until(lambda: len(harness.serials()) == args.boards):
            sys.exit("the road did not start:\n" + miner.text()[-3000:])
        serials = harness.serials()
        if not wait_until(lambda: all(harness.log(s)["work"] > 0 for s in serials), 60):
            sys.exit("not every board got work:\n" + miner.text()[-3000:])
        for serial in serials:
            harness.command("engine %s never" % serial)
        time.sleep(1)
        for _ in range(args.rounds):
            start = time.monotonic_ns()
            road.pool.control("notify", {"pool": 0, "clean": True})
            if not wait_until(lambda: all(harness.log(s)["lastwork"] > start for s in serials), 10, 0.01):
                sys.exit("a board did not get the new job within 10 s")
            latencies += [(harness.log(s)["lastwork"] - start) / 1e6 for s in serials]
            time.sleep(0.5)
    finally:
        miner.stop()
        road.close()
    print("%d boards, %d new jobs: notify to REQ_WORK p50 %.1f ms, p99 %.1f ms, max %.1f ms" %
          (args.boards, args.rounds, statistics.median(latencies), percentile(latencies, 0.99), max(latencies)))


if __name__ == "__main__":
    main()
