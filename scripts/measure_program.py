#!/usr/bin/python3
"""CPU time and memory of the Release program while it mines, and with nothing to do.

    measure_program.py [--seconds 300] [--boards 8] [--build-dir DIR | --program P --harness H]
    measure_program.py --idle [--seconds 60] [--runs 5]

The first form builds the Release program and vt01-harness, starts the road (virtual boards, the test
pool, the services double) with the program behind the harness, and once every board is programmed and
the pool has accepted a share, samples the program process for --seconds: CPU time (utime + stime) as a
share of one core, VmRSS each second and VmHWM, against the targets (below 1 % of one core, 12 MiB).
It prints which threads took the CPU time (and, above the target and where perf runs, which libraries
are on the stack of the samples: the mocked bus's preload costs the program what real USB would not),
which mappings hold the resident memory, the start-up until the API answers and the shutdown after
SIGTERM.
--idle measures the program with no boards at all: start-up until the API answers, shutdown after a
"stop", CPU and RSS over --seconds (bench/program_bench.py).
Everything runs in a network namespace of its own when unshare allows it, beside any miner or test on
this host.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import roadrun  # noqa: E402

CPU_TARGET = 1.0          # % of one core
RSS_TARGET = 12 * 1024    # KiB
IDLE_DETAIL_SECONDS = 20


def mine(args, program, harness):
    os.makedirs(args.out, exist_ok=True)
    output = os.path.join(args.out, "measure-program.out")
    run = roadrun.RoadProgram(program, harness, args.boards, output, difficulty=args.difficulty)
    road = run.road
    try:
        startup = run.ready()
        if startup is None:
            sys.exit("the API never answered; see " + output)
        serials_ok = roadrun.wait_until(lambda: len(road.harness.serials()) == args.boards, 60)
        programmed = roadrun.wait_until(
            lambda: all(road.harness.log(s)["images"] >= 1 for s in road.harness.serials()), 120)
        first_share = roadrun.wait_until(lambda: any(c == 0 for _, c in road.pool.verdicts(0)), 120)
        if not (serials_ok and programmed and first_share):
            sys.exit("the road never came up (boards %s, programmed %s, share %s); see %s" %
                     (serials_ok, programmed, first_share, output))
        pid = run.pid
        warm_cpu = roadrun.cpu_ticks(pid)
        accepted0 = len(road.pool.verdicts(0))
        t0, cpu0, threads0 = time.monotonic(), roadrun.cpu_ticks(pid), roadrun.thread_ticks(pid)
        rss, fds, threads = [], [], []
        end = t0 + args.seconds
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
            figures = roadrun.status_kib(pid)
            rss.append(figures["VmRSS"])
            threads.append(figures["Threads"])
            fds.append(roadrun.descriptors(pid))
        elapsed = time.monotonic() - t0
        cpu = (roadrun.cpu_ticks(pid) - cpu0) / roadrun.TICKS
        per_thread = roadrun.thread_share(threads0, roadrun.thread_ticks(pid))
        hwm = roadrun.status_kib(pid)["VmHWM"]
        mappings = roadrun.memory_by_mapping(pid)
        rollup = roadrun.memory_rollup(pid)
        shares = len(road.pool.verdicts(0)) - accepted0
        # After the window: perf's own sampling would count in the figures above.
        libraries = roadrun.perf_shares(pid, 15, os.path.join(args.out, "measure-program.perf")) \
            if 100.0 * cpu / elapsed >= CPU_TARGET else {}
        stop, code = run.stop()
    finally:
        run.close()

    share = 100.0 * cpu / elapsed
    print("mining %d virtual boards for %.0f s, pool difficulty x%g: %d shares judged by the pool (%.2f a second)"
          % (args.boards, elapsed, args.difficulty, shares, shares / elapsed))
    print("  CPU      %.2f s = %.2f %% of one core   target below %.1f %%  %s" %
          (cpu, share, CPU_TARGET, "ok" if share < CPU_TARGET else "ABOVE"))
    print("  RSS      median %d KiB, peak %d KiB, VmHWM %d KiB   target %d KiB  %s" %
          (statistics.median(rss), max(rss), hwm, RSS_TARGET, "ok" if hwm <= RSS_TARGET else "ABOVE"))
    print("  memory   Pss %d KiB, private %d KiB (dirty %d KiB), the rest shared library pages" %
          (rollup.get("Pss", 0), rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
           rollup.get("Private_Dirty", 0)))
    print("  threads  %d..%d   descriptors %d..%d" % (min(threads), max(threads), min(fds), max(fds)))
    print("  start-up until the API answers %.0f ms (from the process's start)   CPU until mining %.2f s" %
          (startup * 1000, warm_cpu / roadrun.TICKS))
    print("  shutdown after SIGTERM %s   exit code %s" %
          ("%.0f ms" % (stop * 1000) if stop is not None else "did not end", code))
    print("  CPU by thread:")
    for ticks, name, tid in per_thread[:8]:
        print("    %-16s %6.2f s  %5.1f %% of the program's CPU" % (name, ticks / roadrun.TICKS,
                                                                     100.0 * ticks / max(1, cpu * roadrun.TICKS)))
    preload = next((v for k, v in libraries.items() if k.startswith("libumockdev-preload")), None)
    if preload:
        print("  CPU by library (perf, 15 s after the window; % of the program's samples, inclusive / own):")
        for name, (inclusive, own) in sorted(libraries.items(), key=lambda kv: -kv[1][0])[:8]:
            print("    %-32s %6.1f %% / %5.1f %%" % (name, inclusive, own))
        print("    the mocked bus's preload (its USB requests round-trip to the harness over a socket) is on the "
              "stack of %.0f %% of the samples: the program's own share is about %.2f %% of one core" %
              (preload[0], share * (100.0 - preload[0]) / 100.0))
    print("  resident memory by mapping (at the end):")
    for kib, name in mappings[:10]:
        print("    %-32s %6d KiB" % (name, kib))
    mocked = sum(kib for kib, name in mappings if name.startswith(("libumockdev", "libglib", "libgobject",
                                                                    "libgio", "libudev", "libgmodule")))
    print("    (of which the mocked bus's preload and its GLib: %d KiB; a board on real USB has none)" % mocked)
    return 0 if code == 0 and stop is not None else 1


def idle(args, program):
    sys.path.insert(0, os.path.join(roadrun.ROOT, "bench"))
    import program_bench
    sys.argv = ["program_bench.py", program, "--runs", str(args.runs), "--idle", str(args.seconds)]
    program_bench.main()
    # Where the idle time and memory go: one more idle run, by thread and by mapping.
    port = roadrun.free_port()
    scratch = roadrun.Scratch({"user": "bench@example.com", "nodownload": True, "api": True,
                               "apibind": "127.0.0.1", "apiport": port})
    miner = roadrun.Program(os.path.abspath(program)).start(scratch)
    try:
        if not roadrun.wait_until(lambda: program_bench.api_answers(port), 30, 0.01):
            sys.exit("the API never answered:\n" + miner.text())
        before = roadrun.thread_ticks(miner.pid)
        time.sleep(IDLE_DETAIL_SECONDS)
        per_thread = roadrun.thread_share(before, roadrun.thread_ticks(miner.pid))
        mappings, rollup = roadrun.memory_by_mapping(miner.pid), roadrun.memory_rollup(miner.pid)
    finally:
        miner.stop()
        scratch.remove()
    print("idle CPU by thread over %d s:" % IDLE_DETAIL_SECONDS)
    for ticks, name, _ in per_thread[:6]:
        print("    %-16s %6.2f s" % (name, ticks / roadrun.TICKS))
    print("idle memory: Pss %d KiB, private %d KiB; resident by mapping:" %
          (rollup.get("Pss", 0), rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)))
    for kib, name in mappings[:8]:
        print("    %-32s %6d KiB" % (name, kib))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--idle", action="store_true", help="the program with no boards")
    parser.add_argument("--seconds", type=int, help="measuring time (default 300, --idle 60)")
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--difficulty", type=float, default=16384.0,
                        help="the test pool's difficulty as a multiple of its default (16384: a share "
                             "every few seconds per board, as a pool sets it; 1: as many as the cycle takes)")
    parser.add_argument("--runs", type=int, default=5, help="--idle: start-ups and shutdowns")
    parser.add_argument("--build-dir", default=os.path.join(roadrun.ROOT, "build", "measure"))
    parser.add_argument("--program", help="a built program (skips the build; needs --harness)")
    parser.add_argument("--harness", help="a built vt01-harness")
    parser.add_argument("--out", help="folder for the program's output (default: the build folder)")
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 60 if args.idle else 300
    args.out = args.out or args.build_dir
    roadrun.isolate()
    if args.program and (args.harness or args.idle):
        program, harness = args.program, args.harness
    else:
        program, harness = roadrun.build(args.build_dir)
    return idle(args, program) if args.idle else mine(args, program, harness)


if __name__ == "__main__":
    sys.exit(main())
