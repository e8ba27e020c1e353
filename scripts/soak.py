#!/usr/bin/python3
"""The mining road for a long time, with trouble on the way: does the program stay flat and count right?

    soak.py [--minutes 60] [--boards 8] [--every SECONDS] [--sample SECONDS] [--difficulty 4096]
            [--build-dir DIR | --program P --harness H] [--out DIR]

Builds the Release program and vt01-harness, starts the road (virtual boards, the test pool with a main
and a fallback pool, the services double) and lets the program mine for --minutes. Every --every
seconds one thing happens, in turn: a board is unplugged, the services' pool list ranks the fallback
first, the board comes back, the test pool drops every connection, the main pool goes away (it closes
each new connection), it comes back, the list ranks the main pool first again, a clean job on both
pools. Each --sample seconds it notes the program's resident memory, descriptors, threads and CPU.

At the end every board's engine stops, and once the counts settle the script checks that
- the program's accepted and rejected counts per pool (its HTTP API) equal the test pool's verdicts;
- no share was sent twice (the pool's duplicate verdicts, the same share in the pool transcripts);
- every share sent is a nonce a board found, and every nonce a board found was sent, save those found
  close to an unplug, a pool drop or a switch (the run provoked those);
- the error log holds no line outside the moments the run provoked trouble;
- memory, descriptors and threads in the second half of the run stay within the first half's;
- the program ends with exit code 0 on SIGTERM.
It prints a summary table and exits 1 when a check fails. The program's output, the error log and the
summary are kept in --out. Not part of the test command.
"""
import argparse
import collections
import json
import os
import re
import shutil
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import roadrun  # noqa: E402

# Trouble is expected from a little before an event until this long after it.
PROVOKED_BEFORE, PROVOKED_AFTER = 15.0, 90.0
# Tolerances of "flat": the second half's peak against the first half's.
RSS_SLACK_KIB, RSS_SLACK_SHARE, FD_SLACK, THREAD_SLACK = 1024, 0.05, 3, 2
FOUND_STEP = 5.0
POOL_EVENTS = ("rank-fallback", "drop", "main-down", "main-up", "rank-main", "clean-job")
STAMP = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\s*(.*)$")
WARNING_COLOUR = "\033[33m"
ERROR_COLOURS = ("\033[31m", "\033[1;31m")
CYCLE = ("unplug", "rank-fallback", "plug", "drop", "main-down", "main-up", "rank-main", "clean-job")


class Soak:
    def __init__(self, args, program, harness):
        self.args = args
        self.run = roadrun.RoadProgram(program, harness, args.boards, os.path.join(args.out, "program.out"),
                                       difficulty=args.difficulty)
        self.road = self.run.road
        self.events = []          # (monotonic time, kind, board serial or "")
        self.found_marks = []     # (monotonic time, {serial: count of found nonces})
        self.samples = []         # per-sample rows
        self.failures = []
        self.notes = []
        self.unplugged = None
        self.turn = 0
        self.engines_stopped = self.stopping = float("inf")

    # ---- trouble ----

    def rank(self, first):
        """The services' pool list with the named pool ("Test Main" or "Test Fallback") most profitable."""
        with urllib.request.urlopen(self.road.services.url("pool/v2"), timeout=10) as answer:
            stratums = json.loads(answer.read())["stratums"]
        for entry in stratums:
            entry["profitability"] = 2.0 if entry["name"] == first else 1.0
        self.road.services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": stratums}}))

    def event(self, kind):
        serials = sorted(self.road.harness.serials())
        board = ""
        if kind == "unplug":
            board = serials[self.turn % len(serials)]
            self.turn += 1
            self.check_reply(self.road.harness.command("unplug " + board), kind)
            self.unplugged = board
        elif kind == "plug":
            board = self.plug_back()
        elif kind == "rank-fallback":
            self.rank("Test Fallback")
        elif kind == "rank-main":
            self.rank("Test Main")
        elif kind == "drop":
            for pool in (0, 1):
                self.road.pool.control("close", {"pool": pool})
        elif kind == "main-down":
            self.road.pool.control("set", {"pool": 0, "close_on_connect": True})
            self.road.pool.control("close", {"pool": 0})
        elif kind == "main-up":
            self.road.pool.control("set", {"pool": 0, "close_on_connect": False})
        elif kind == "clean-job":
            for pool in (0, 1):
                self.road.pool.control("notify", {"pool": pool, "clean": True})
        self.events.append((time.monotonic(), kind, board))
        self.log("event %-13s %s" % (kind, board))

    def plug_back(self):
        board, self.unplugged = self.unplugged, None
        if board:
            number = int(board[-2:])
            self.check_reply(self.road.harness.command("plug %s 1-1.%d" % (board, number)), "plug")
        return board or ""

    def check_reply(self, reply, what):
        if not reply.startswith("ok"):
            self.failures.append("harness refused %s: %s" % (what, reply))

    def restore(self):
        """Everything back as it started: the board plugged, the main pool up and ranked first."""
        if self.unplugged:
            self.event("plug")
        self.road.pool.control("set", {"pool": 0, "close_on_connect": False})
        self.rank("Test Main")

    # ---- sampling ----

    def log(self, text):
        print("[%7.1f s] %s" % (time.monotonic() - self.began, text), flush=True)

    def mark_found(self):
        counts = {s: len(self.road.harness.found(s)) for s in self.road.harness.serials()}
        self.found_marks.append((time.monotonic(), counts))

    def sample(self, last):
        pid = self.run.pid
        now, ticks = time.monotonic(), roadrun.cpu_ticks(pid)
        figures = roadrun.status_kib(pid)
        pools = self.run.pools() or {}
        cpu = 100.0 * (ticks - last[1]) / roadrun.TICKS / max(1e-3, now - last[0]) if last else 0.0
        row = {"t": now - self.began, "rss": figures["VmRSS"], "hwm": figures["VmHWM"],
               "fds": roadrun.descriptors(pid), "threads": figures["Threads"], "cpu": cpu,
               "main": pools.get("TST", (0, 0, 0)), "fallback": pools.get("TSF", (0, 0, 0))}
        self.samples.append(row)
        self.log("sample rss %d KiB, fds %d, threads %d, cpu %.2f %%, accepted main %d fallback %d" %
                 (row["rss"], row["fds"], row["threads"], cpu, row["main"][0], row["fallback"][0]))
        return now, ticks

    # ---- the run ----

    def start(self):
        self.began = time.monotonic()
        if self.run.ready() is None:
            raise RuntimeError("the program's API never answered")
        harness = self.road.harness
        ok = roadrun.wait_until(lambda: len(harness.serials()) == self.args.boards, 60) and roadrun.wait_until(
            lambda: all(harness.log(s)["images"] >= 1 for s in harness.serials()), 120) and roadrun.wait_until(
            lambda: (self.run.pools() or {}).get("TST", (0,))[0] > 0, 120)
        if not ok:
            raise RuntimeError("the road never came up: no board programmed or no share accepted")
        self.log("mining on %d boards" % self.args.boards)

    def mine(self):
        args = self.args
        end = self.began + max(60.0, args.minutes * 60.0 - 35.0)  # the rest: restore and settle
        next_event, next_sample, next_found = time.monotonic() + args.every, time.monotonic(), time.monotonic()
        last, index = None, 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_found:
                self.mark_found()
                next_found = now + FOUND_STEP
            if now >= next_sample:
                last = self.sample(last)
                next_sample = now + args.sample
            if now >= next_event:
                self.mark_found()
                self.event(CYCLE[index % len(CYCLE)])
                index += 1
                next_event = now + args.every
            time.sleep(max(0.0, min(1.0, end - time.monotonic(), next_found - time.monotonic())))
        self.restore()
        time.sleep(20)  # mines a little with everything back
        self.sample(last)

    def settle(self):
        """Stops every engine; True once the program's counts equal the pool's twice in a row."""
        harness = self.road.harness
        for serial in harness.serials():
            self.check_reply(harness.command("engine %s never" % serial), "engine never")
        self.engines_stopped = time.monotonic()
        self.mark_found()
        agreed = []

        def same():
            mine, pool = self.run.pools(), self.pool_counts()
            agreed.append(mine is not None and all(mine.get(s, (0, 0))[:2] == pool[s][:2] for s in pool))
            return len(agreed) >= 2 and agreed[-1] and agreed[-2]
        settled = roadrun.wait_until(same, 90, 2.0)
        self.mark_found()
        return settled

    def pool_counts(self):
        """{symbol: (accepted, rejected, {code: count})} as the test pool judged the shares."""
        out = {}
        for pool, symbol in ((0, "TST"), (1, "TSF")):
            codes = collections.Counter(code for _, code in self.road.pool.verdicts(pool))
            out[symbol] = (codes.get(0, 0), sum(codes.values()) - codes.get(0, 0), codes)
        return out

    # ---- the checks ----

    def collect(self):
        """What the checks need from the peers while they still run: counts, found nonces, shares."""
        self.final_program = self.run.pools() or {}
        self.final_pool = self.pool_counts()
        harness = self.road.harness
        self.found = {s: harness.found(s) for s in harness.serials()}
        self.shares = self.submitted()

    def check(self, settled, stop, code):
        if not settled:
            self.failures.append("the program's counts never settled to the pool's")
        self.check_counts()
        self.check_nonces()
        self.check_errors()
        self.check_flat()
        if code != 0 or stop is None:
            self.failures.append("the program ended with %s after SIGTERM (%s)" %
                                 (code, "in %.0f ms" % (stop * 1000) if stop is not None else "never"))

    def check_counts(self):
        for symbol, (accepted, rejected, codes) in self.final_pool.items():
            mine = self.final_program.get(symbol)
            if mine is None or mine[:2] != (accepted, rejected):
                self.failures.append("%s: the program counts %s, the pool judged %d accepted %d rejected" %
                                     (symbol, mine and mine[:2], accepted, rejected))
            if codes.get(22):
                self.failures.append("%s: %d shares judged duplicates" % (symbol, codes[22]))
            if codes.get(23) or codes.get(20) or codes.get(24) or codes.get(25):
                self.failures.append("%s: rejections the run did not provoke: %s" % (symbol, dict(codes)))

    def submitted(self):
        """[(serial, share key, nonce value)] of every share in both pools' transcripts."""
        shares = []
        for pool in (0, 1):
            transcript = self.road.pool.control("state", {"pool": pool})["transcript"]
            for line in transcript.splitlines():
                if "mining.submit" not in line:
                    continue
                try:
                    message = json.loads(line)
                    params = message["params"]
                    shares.append((message.get("did", ""), tuple(params[1:5]), int(params[4], 16)))
                except (ValueError, KeyError, IndexError, TypeError):
                    self.failures.append("a share line the pool could not read: %r" % line[:200])
        return shares

    def check_nonces(self):
        found, shares = self.found, self.shares
        keys = collections.Counter(key for _, key, _ in shares)
        twice = [k for k, n in keys.items() if n > 1]
        if twice:
            self.failures.append("%d shares sent more than once, e.g. %s" % (len(twice), twice[:3]))
        sent = collections.Counter((serial, nonce) for serial, _, nonce in shares)
        swapped = collections.Counter((serial, int.from_bytes(nonce.to_bytes(4, "little"), "big"))
                                      for serial, _, nonce in shares)
        boards = collections.Counter((s, n) for s, nonces in found.items() for n in nonces)
        if sum((swapped & boards).values()) > sum((sent & boards).values()):
            sent = swapped
        extra, lost = sent - boards, boards - sent
        self.nonce_figures = (sum(boards.values()), sum(sent.values()), sum(lost.values()), sum(extra.values()))
        if extra:
            self.failures.append("%d shares no board found, e.g. %s" % (sum(extra.values()), list(extra)[:3]))
        unprovoked = [(s, n, t) for s, n in lost for t in [self.first_seen(found[s], s, n)]
                      if not self.provoked(t, s)]
        self.unprovoked_lost = unprovoked
        if unprovoked:
            self.failures.append("%d found nonces never sent outside provoked moments, e.g. %s" %
                                 (len(unprovoked), [(s, n, "%.0f s" % (t - self.began)) for s, n, t in unprovoked[:3]]))

    def first_seen(self, nonces, serial, nonce):
        """When the board's last occurrence of the nonce first showed in the found-count marks."""
        position = len(nonces) - 1 - nonces[::-1].index(nonce)
        for when, counts in self.found_marks:
            if counts.get(serial, 0) > position:
                return when
        return time.monotonic()

    def provoked(self, when, serial=None):
        """True when the moment lies close to an event that touches the board (or any, when None)."""
        for t, kind, board in self.events:
            touches = serial is None or kind in POOL_EVENTS or board == serial
            if touches and t - PROVOKED_BEFORE <= when <= t + PROVOKED_AFTER:
                return True
        return self.engines_stopped <= when < self.stopping

    def check_errors(self):
        """Error lines (in red on the console, the error log's lines among them) and warning lines placed
        against the events; an error line away from every event fails the run, warnings are only counted."""
        lines = self.run.error_lines()
        with open(os.path.join(self.args.out, "error.log"), "w") as f:
            f.write("\n".join(lines) + ("\n" if lines else ""))
        with open(os.path.join(self.args.out, "program.out"), "rb") as f:
            console = f.read().decode(errors="replace").split("\n")
        red = [line for line in console if any(code in line for code in ERROR_COLOURS)]
        errors = [self.placed(roadrun.plain(line).strip()) for line in red]
        warnings = [self.placed(roadrun.plain(line).strip()) for line in console
                    if WARNING_COLOUR in line and line not in red]
        self.error_log_lines = len(lines)
        self.provoked_errors, self.unprovoked_errors = self.classify(errors)
        self.provoked_warnings, self.unprovoked_warnings = self.classify(warnings)
        if self.unprovoked_errors:
            self.failures.append("error lines the run did not provoke: %s" % dict(self.unprovoked_errors))
        if len(lines) > len(errors):
            self.failures.append("the error log holds %d lines, the console %d red ones" % (len(lines), len(errors)))

    def placed(self, line):
        """(monotonic time or None, the text with numbers as N) of a time-stamped log line."""
        match = STAMP.search(line)
        if not match:
            return None, line[:100]
        when = time.mktime(time.strptime(match.group(1), "%Y-%m-%d %H:%M:%S")) - (time.time() - time.monotonic())
        return when, re.sub(r"\d+", "N", match.group(2))[:100]

    def classify(self, entries):
        """Counters of the texts close to an event and of the others (a line without a time counts as
        the latter); the stamp has a second's resolution, so it may show the second before an event."""
        provoked, unprovoked = collections.Counter(), collections.Counter()
        for when, text in entries:
            near = when is not None and (self.provoked(when) or self.provoked(when + 1))
            (provoked if near else unprovoked)[text] += 1
        return provoked, unprovoked

    def check_flat(self):
        rows = self.samples[1:]  # the first sample is taken while the boards are still being set up
        if len(rows) < 4:
            self.notes.append("too few samples (%d) to judge whether memory and descriptors stay flat" % len(rows))
            return
        half = len(rows) // 2
        first, second = rows[:half], rows[half:]
        for key, slack in (("rss", None), ("fds", FD_SLACK), ("threads", THREAD_SLACK)):
            top = max(r[key] for r in first)
            allowed = top + (slack if slack is not None else max(RSS_SLACK_KIB, top * RSS_SLACK_SHARE))
            peak = max(r[key] for r in second)
            if peak > allowed:
                self.failures.append("%s grows: first half peak %d, second half peak %d" % (key, top, peak))

    # ---- the summary ----

    def summary(self, stop, code):
        out = []
        out.append("soak: %d boards, %.1f minutes, an event every %d s, samples every %d s" %
                   (self.args.boards, (time.monotonic() - self.began) / 60, self.args.every, self.args.sample))
        out.append("")
        out.append("%8s %9s %9s %5s %7s %7s %13s %13s" % ("minute", "RSS KiB", "HWM KiB", "fds", "threads",
                                                         "CPU %", "main acc/rej", "fallb acc/rej"))
        for r in self.samples:
            out.append("%8.1f %9d %9d %5d %7d %7.2f %13s %13s" % (
                r["t"] / 60, r["rss"], r["hwm"], r["fds"], r["threads"], r["cpu"],
                "%d/%d" % r["main"][:2], "%d/%d" % r["fallback"][:2]))
        out.append("")
        kinds = collections.Counter(kind for _, kind, _ in self.events)
        out.append("events: " + ", ".join("%s %d" % (k, kinds[k]) for k in CYCLE if kinds[k]))
        out.append("")
        out.append("%-10s %22s %22s %12s" % ("pool", "pool verdicts acc/rej", "program acc/rej", "reconnects"))
        for symbol, (accepted, rejected, codes) in self.final_pool.items():
            mine = self.final_program.get(symbol, (None, None, None))
            reasons = ", ".join("code %d: %d" % (c, n) for c, n in sorted(codes.items()) if c)
            out.append("%-10s %22s %22s %12s  %s" % (symbol, "%d/%d" % (accepted, rejected),
                                                     "%s/%s" % mine[:2], mine[2], reasons))
        found, sent, lost, extra = self.nonce_figures
        out.append("nonces found by the boards %d, shares sent %d, found but never sent %d (%d outside provoked"
                   " moments), sent but never found %d" % (found, sent, lost, len(self.unprovoked_lost), extra))
        out.append("error lines: %d around provoked events, %d otherwise (the error log: %d lines)" %
                   (sum(self.provoked_errors.values()), sum(self.unprovoked_errors.values()), self.error_log_lines))
        for text, n in self.provoked_errors.most_common(8):
            out.append("  provoked %4d x %s" % (n, text))
        for text, n in self.unprovoked_errors.most_common(8):
            out.append("  UNPROVOKED %4d x %s" % (n, text))
        out.append("warning lines: %d around provoked events, %d otherwise" %
                   (sum(self.provoked_warnings.values()), sum(self.unprovoked_warnings.values())))
        for text, n in (self.provoked_warnings + self.unprovoked_warnings).most_common(6):
            out.append("  %4d x %s" % (n, text))
        out.append("shutdown after SIGTERM: %s, exit code %s" %
                   ("%.0f ms" % (stop * 1000) if stop is not None else "did not end", code))
        for note in self.notes:
            out.append("note: " + note)
        out.append("")
        out.append("FAILED:\n  " + "\n  ".join(self.failures) if self.failures else "PASSED")
        text = "\n".join(out)
        print("\n" + text, flush=True)
        with open(os.path.join(self.args.out, "summary.txt"), "w") as f:
            f.write(text + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--every", type=int, help="seconds between events (default: 1/40 of the run, 15..90)")
    parser.add_argument("--sample", type=int, help="seconds between samples (default 60; shorter runs: 1/6 of it)")
    parser.add_argument("--difficulty", type=float, default=4096.0,
                        help="the test pool's difficulty as a multiple of its default (4096: about one share "
                             "a second per board)")
    parser.add_argument("--build-dir", default=os.path.join(roadrun.ROOT, "build", "soak"))
    parser.add_argument("--program", help="a built program (skips the build; needs --harness)")
    parser.add_argument("--harness", help="a built vt01-harness")
    parser.add_argument("--out", help="folder for the program's output, its error log and the summary "
                                      "(default: BUILD-DIR/soak-out)")
    args = parser.parse_args()
    if args.every is None:
        args.every = int(min(90, max(15, args.minutes * 60 / 40)))
    if args.sample is None:
        args.sample = int(min(60, max(10, args.minutes * 60 / 6)))
    args.out = args.out or os.path.join(args.build_dir, "soak-out")
    if args.boards < 2 or args.boards > 15:
        parser.error("--boards takes 2 to 15")
    roadrun.isolate()
    if args.program and args.harness:
        program, harness = args.program, args.harness
    else:
        program, harness = roadrun.build(args.build_dir)
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    soak = Soak(args, program, harness)
    try:
        soak.start()
        soak.mine()
        settled = soak.settle()
        soak.collect()
        soak.stopping = time.monotonic()
        stop, code = soak.run.stop()
        soak.check(settled, stop, code)
        soak.summary(stop, code)
    finally:
        soak.run.close()
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
