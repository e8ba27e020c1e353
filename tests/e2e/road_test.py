#!/usr/bin/python3
"""The mining road end to end: the built program against virtual boards on the mocked bus, the test pool
(which judges every share itself) and the maker-services double, all on loopback.

    road_test.py PATH/TO/veltra-cli PATH/TO/vt01-harness [unittest options]
"""
import fcntl
import json
import math
import os
import re
import select
import signal
import sys
import termios
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import HERE, Program, free_port, group_states, make_image, process_stat, wait_until  # noqa: E402
from road import BOARD_RATE, Road, difficulty_for, image_id, image_payload  # noqa: E402

PROGRAM = None
HARNESS = None
JOB_SHELL = ["/usr/bin/python3", os.path.join(HERE, "jobshell.py")]


class RoadCase(unittest.TestCase):
    def road(self, algorithm="sha256", boards=3, terminal=False, cleanups=None, download=False,
             pool=None, shell=(), shown=True, settings=None, rate=BOARD_RATE):
        """The road with the program mining on it; cleanups (a list) collects the tear-down when a
        subtest must end its own road before the next one starts; pool: settings of both test pools
        before the program starts; shell: the command that starts it (JOB_SHELL: a background job);
        shown: its start shows on its console (not so for a job that writes nothing there); settings:
        the program's configuration beside the road's own; rate: what each board states and hashes at."""
        register = cleanups.append if cleanups is not None else self.addCleanup
        road = Road(algorithm, boards, settings=settings, download=download, rate=rate)
        register(road.close)
        for index in (0, 1):
            if pool:
                road.pool.control("set", dict(pool, pool=index))
        miner = PROGRAM.start(road.scratch, terminal=terminal, prefix=list(shell) + road.prefix(HARNESS))
        register(miner.stop)
        self.assertTrue(miner.ready() or not shown, miner.text())
        self.assertTrue(wait_until(lambda: len(road.harness.serials()) == boards), road.harness.command("list"))
        return road, miner

    def program_pools(self, road, fields=("accepted", "rejected")):
        """The running program's pool report: {symbol: (accepted, rejected)}, or the fields asked for."""
        code, out = PROGRAM.run(["list", "pools", "--raw"], road.scratch)
        if code != 0:
            return {}
        reply = json.loads(out.strip().splitlines()[-1])
        return {p["coin"]: tuple(p[f] for f in fields) for p in reply["response"]}

    def board_shares(self, road):
        """The running program's boards' shares summed: (accepted, rejected, dropped), or None."""
        code, out = PROGRAM.run(["list", "devices", "--raw"], road.scratch)
        if code != 0:
            return None
        boards = json.loads(out.strip().splitlines()[-1])["response"]
        return tuple(sum(b["shares"][k] for b in boards) for k in ("accepted", "rejected", "dropped"))

    @staticmethod
    def wait_while_hashing(road, condition, hashes):
        """Polls condition for 150 s at least, then on while the boards keep hashing (a minute without a
        hash ends it) until they did six times the hashes it takes on average: the shares of that many
        hashes fail to come less than once in 100000 runs, however slowly this host lets the boards hash."""
        harness = road.harness
        done = lambda: sum(harness.log(s)["hashes"] for s in harness.serials())
        start = last = done()
        progress = time.monotonic()
        ends = progress + 150

        def hashing():
            nonlocal last, progress
            now = done()
            if now > last:
                last, progress = now, time.monotonic()
            return now - start < 6 * hashes and time.monotonic() - progress < 60

        while not condition():
            still = hashing()
            if time.monotonic() >= ends and not still:
                return condition()
            time.sleep(0.5)
        return True

    @staticmethod
    def judged(road, pool=0):
        """(accepted, rejected) as the test pool judged the shares."""
        verdicts = road.pool.verdicts(pool)
        accepted = sum(1 for _, code in verdicts if code == 0)
        return accepted, len(verdicts) - accepted

    def every_board(self, road, predicate, seconds=60):
        return wait_until(lambda: all(predicate(s) for s in road.harness.serials()), seconds)


class LocalBoardCommands(RoadCase):
    def test_list_reset_and_program_the_boards_of_this_host(self):
        road = Road("sha256", boards=2)
        self.addCleanup(road.close)
        prefix = road.prefix(HARNESS)

        def run(*args):
            miner = PROGRAM.start(road.scratch, args=list(args), prefix=prefix)
            self.addCleanup(miner.stop)
            return miner.wait(60), miner.text()

        code, out = run("-ls", "-v")
        self.assertEqual(code, 0, out)
        self.assertIn("List of connected devices:", out)
        for n in (1, 2):
            self.assertRegex(out, r"USB:0%d\. [^\n]*: VT01H000000[12]  Fw: " % n)
        self.assertIn("     Algo: Waiting for algo...", out)

        code, out = run("-program", "sha256", "VT01H0000002")
        self.assertEqual(code, 0, out)
        self.assertIn("VT01H0000002 configured to sha256", out)
        self.assertNotIn("VT01H0000001 configured", out)

        code, out = run("-resetall")
        self.assertEqual(code, 0, out)
        self.assertIn("Resetting connected devices:", out)
        self.assertIn("VT01H0000001 reset", out)
        self.assertIn("VT01H0000002 reset", out)

        # A board that refuses the program-mode request takes no image, and neither command calls
        # that a success.
        code, out = self.run_behind(road, ["fault VT01H0000001 0x14 stall"], "-program", "sha256", "VT01H0000001")
        self.assertEqual(code, 1, out)
        code, out = self.run_behind(road, ["fault VT01H0000001 0x14 stall"], "-resetall")
        self.assertEqual(code, 1, out)
        self.assertIn("VT01H0000001 reset failed", out)
        self.assertIn("VT01H0000002 reset\n", out)

    def test_program_succeeds_only_when_every_board_meant_reads_back_configured(self):
        road = Road("sha256", boards=2)
        self.addCleanup(road.close)
        first, second = "VT01H0000001", "VT01H0000002"
        sha256 = image_id("sha256")
        utility = "7E10010A00000001"  # an id the algorithm table has no name for
        good = make_image(sha256, image_payload("sha256"))
        damaged = bytearray(good)
        damaged[len(damaged) // 2 + 20] ^= 0x01  # a byte of the packed payload
        # Named and headed as sha256, but its payload loads keccak, or an algorithm the table lacks.
        mislabelled = make_image(sha256, image_payload("keccak"))
        unknown = make_image(sha256, b"ALGO\x7e" + os.urandom(2048))
        # (case, what "-program" is given: "sha256" or an image id, image file, harness commands before
        # the run, boards named, exit code, lines present, lines absent); the boards keep what earlier
        # cases loaded.
        cases = [
            ("a named board is not on the bus", "sha256", good, [], [first, "VT01H0000009"], 1,
             ["vt01h0000009 was not found", first + " configured to sha256"], []),
            ("a serial read times out at first", "sha256", good, ["fault %s 0x101 timeout 3" % second],
             [first, second], 0, ["2x configured to sha256", "trying again"], ["was not", "left alone"]),
            ("the image is damaged, boards configured before", "sha256", bytes(damaged), [], [first, second], 1,
             ["image has wrong format or corrupted", "The image %s.img is damaged or unreadable" % sha256,
              first + " was not programmed", second + " was not programmed"], ["configured to", "SIGSEGV"]),
            ("the image loads another algorithm", "sha256", mislabelled, [], [first, second], 1,
             ["0x configured to sha256", first + " was not configured to sha256: it reads back keccak",
              second + " was not configured to sha256: it reads back keccak"], ["2x configured"]),
            ("the image loads an unknown algorithm", "sha256", unknown, [], [first, second], 1,
             ["0x configured to sha256",
              first + " was not configured to sha256: it reads back an unknown algorithm (id 0x7E)",
              second + " was not configured to sha256: it reads back an unknown algorithm (id 0x7E)"],
             ["2x configured"]),
            # A board that reads back the very id it was programmed with holds that image.
            ("a utility image by its id", utility, make_image(utility, b"ALGO\x7e" + os.urandom(2048)), [],
             [first, second], 0, ["2x configured to Utility v01.0A"], ["was not"]),
            ("a serial read never answers", "sha256", good, ["fault %s 0x101 timeout" % second], ["all"], 1,
             ["The board at USB:1-1.2 was not programmed: its serial could not be read",
              first + " configured to sha256"], []),
            ("a board reads back no configuration", "sha256", good, ["set %s signature0 0" % second],
             [first, second], 1, [second + " was not configured", "1x configured to sha256"],
             ["2x configured", first + " was not"]),
        ]
        for case, what, image, commands, boards, expected_code, present, absent in cases:
            with self.subTest(case):
                name = sha256 if what == "sha256" else what
                with open(os.path.join(road.scratch.data, "firmware", name + ".img"), "wb") as f:
                    f.write(image)
                code, out = self.run_behind(road, commands, "-program", what, *boards)
                self.assertEqual(code, expected_code, out)
                for line in present:
                    self.assertIn(line, out)
                for line in absent:
                    self.assertNotIn(line, out)

    def test_a_second_board_with_a_taken_serial_is_named_and_the_command_fails(self):
        road = Road("sha256", boards=1)
        self.addCleanup(road.close)
        kept = "VT01H" + "0" * 58  # the 63 characters of a serial the program keeps
        twins = ["plug %sA 1-2" % kept, "plug %sB 1-3" % kept]
        with open(os.path.join(road.scratch.data, "firmware", image_id("sha256") + ".img"), "wb") as f:
            f.write(make_image(image_id("sha256"), image_payload("sha256")))
        taken = r"its serial %s is the serial of the board at USB:1-[23] too" % kept
        # (command, lines present: texts or patterns, lines absent); each command ends with 1.
        cases = [
            (["-ls"], ["USB:01. ", "USB:02. ", r"The board at USB:1-[23] was not listed: " + taken], ["USB:03. "]),
            (["-resetall"], ["VT01H0000001 reset", kept + " reset",
                             r"The board at USB:1-[23] was not reset: " + taken], []),
            (["-program", "sha256", kept, "VT01H0000001"],
             ["The serial %s names 2 boards, at USB:1-[23] and USB:1-[23]: none of them was programmed" % kept,
              "VT01H0000001 configured to sha256"], [kept + " configured", "was not found"]),
            (["-program", "sha256", "all"],
             [r"The board at USB:1-[23] was not programmed: " + taken, "2x configured to sha256"], []),
        ]
        for args, present, absent in cases:
            with self.subTest(args[0] + " " + " ".join(args[1:2])):
                code, out = self.run_behind(road, twins, *args)
                self.assertEqual(code, 1, out)
                for line in present:
                    self.assertRegex(out, line)
                for line in absent:
                    self.assertNotIn(line, out)

    def run_behind(self, road, commands, *args):
        """Runs the program behind the harness once the harness took the commands (faults, board
        state): the program waits, bounded, for a gate file the test makes after them."""
        gate = os.path.join(road.scratch.root, "gate")
        if os.path.exists(gate):
            os.remove(gate)
        wait = 'i=0; while [ ! -e "$0" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exec "$@"'
        miner = PROGRAM.start(road.scratch, args=list(args), prefix=road.prefix(HARNESS) + ["/bin/sh", "-c", wait, gate])
        self.addCleanup(miner.stop)
        self.assertTrue(wait_until(lambda: os.path.exists(road.harness.path)))
        for command in commands:
            self.assertEqual(road.harness.command(command), "ok")
        open(gate, "w").close()
        return miner.wait(60), miner.text()


class MiningRoad(RoadCase):
    def test_every_algorithm_mines_and_the_counts_agree(self):
        for algorithm in ("sha256", "blake2s", "keccak", "keccakc", "tribus", "k12"):
            cleanups = []
            with self.subTest(algorithm=algorithm):
                try:
                    self.mine_and_count(algorithm, cleanups)
                finally:
                    for cleanup in reversed(cleanups):
                        cleanup()

    def mine_and_count(self, algorithm, cleanups):
        port = free_port()
        road, miner = self.road(algorithm, boards=2, cleanups=cleanups,
                                settings={"api": True, "apibind": "127.0.0.1", "apiport": port})
        started = time.monotonic()
        harness = road.harness
        self.assertTrue(self.every_board(road, lambda s: harness.log(s)["images"] >= 1), miner.text())
        # A "tribus" share takes some 65536 hashes (the miner's own check wants 16 zero bits), which the
        # boards of the sanitizer build compute at a few thousand a second, and a busy host's at a few
        # hundred: fewer shares prove it, and the wait follows the hashes the boards really did.
        shares = 3 if algorithm == "tribus" else 8
        self.assertTrue(self.wait_while_hashing(road, lambda: self.judged(road)[0] >= shares, shares * 65536),
                        miner.text()[-3000:])
        # Every board stops finding; once the pipeline is empty, the three counts must agree.
        for serial in harness.serials():
            self.assertTrue(harness.command("engine %s never" % serial).startswith("ok"))

        def settled():
            judged = self.judged(road)
            return self.program_pools(road).get("TST") == judged and judged == self.judged(road)
        self.assertTrue(wait_until(settled, 30), (self.program_pools(road), self.judged(road)))
        accepted, rejected = self.judged(road)
        self.assertEqual(rejected, 0, [v for v in road.pool.verdicts() if v[1]][:5])
        # Every verdict reached the board that found its share, whatever the algorithm or dialect.
        self.assertEqual(self.board_shares(road), (accepted, 0, 0))
        found = sum(len(harness.found(s)) for s in harness.serials())
        self.assertEqual(found, accepted + rejected, "every nonce a board reported was submitted once")
        self.proven_is_accepted(algorithm, port, time.monotonic() - started)
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])

    def proven_is_accepted(self, algorithm, port, mined):
        """Each board's proven rate and its accepted hashes are one record, under the algorithm its pool
        mines: once every share of a run of under a minute is judged, its proven_1m x 60 s are its
        accepted hashes (a longer run on a slow host checks that they are at most those)."""
        def get(path):
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
                return answer.read().decode()
        devices = json.loads(get("/device"))["response"]
        hashes = {}
        for line in get("/metrics").splitlines():
            if line.startswith("veltra_board_accepted_hashes_total{"):
                labels = dict(re.findall(r'(\w+)="([^"]*)"', line))
                hashes[(labels["serial"], labels["algorithm"])] = float(line.split()[-1])
        self.assertEqual(sorted(hashes), sorted((d["serial"], algorithm) for d in devices), hashes)
        for d in devices:
            self.assertEqual(d["algo"], algorithm)
            accepted = hashes[(d["serial"], algorithm)]
            if mined < 55:
                self.assertAlmostEqual(d["proven_1m"] * 60, accepted, delta=1e-6 * accepted, msg=d)
            else:
                self.assertLessEqual(d["proven_1m"] * 60, accepted * (1 + 1e-6), d)
        sys.stderr.write("\n%s: proven_1m x 60 s %s the accepted hashes after %.0f s\n"
                         % (algorithm, "equals" if mined < 55 else "is at most", mined))

    def test_the_rate_the_boards_report_is_the_rate_their_accepted_shares_prove(self):
        # Boards that state RATE and hash at it, at a difficulty of SHARES a second each: "blake2s" boards
        # keep their work after a share, so they hash all the time and the window's shares are a Poisson
        # count of mean n = boards x SHARES x WINDOW. The proven rate is that count times the hashes a
        # share stands for over the window: its standard deviation is 1 / sqrt(n) of the rate. Four of
        # them (21 % for n = 360) hold it to what it measures: a wrong count of hashes a share, shares
        # lost on their way to the board, or a board whose stated rate is not what it does part the two
        # by far more; a healthy rig fails but once in 16000 runs. The rate is low and a share comes
        # every few polls, so that a busy host neither starves the boards' hashing nor the miner's
        # polls, which take one result each.
        boards, rate, shares, window = 3, 2000, 1.0, 120.0
        port = free_port()
        road, miner = self.road("blake2s", boards=boards, settings={"api": True, "apibind": "127.0.0.1",
                                                                     "apiport": port},
                                pool={"difficulty": difficulty_for("blake2s", rate / shares)}, rate=rate)

        def get(path):
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
                return answer.read().decode()

        def proven():
            """(hashes the accepted shares stand for, accepted shares), summed over the boards."""
            text = get("/metrics")
            hashes = sum(float(line.split()[-1]) for line in text.splitlines()
                         if line.startswith("veltra_board_accepted_hashes_total{"))
            accepted = sum(float(line.split()[-1]) for line in text.splitlines()
                           if line.startswith("veltra_board_shares_total{") and 'result="accepted"' in line)
            return hashes, accepted

        def reported():
            devices = json.loads(get("/device"))["response"]
            return sum(d["hashrate"] for d in devices) if len(devices) == boards else None

        # Mining at the pool's difficulty on every board, each having reported its rate.
        self.assertTrue(wait_until(lambda: proven()[1] >= 3 * boards and reported() and
                                   all(d["hashrate"] > 0 for d in json.loads(get("/device"))["response"]), 120),
                        miner.text()[-3000:])
        start, (hashes, accepted) = time.monotonic(), proven()
        rates = []
        while time.monotonic() - start < window:
            rates.append(reported())
            time.sleep(1)
        end, (hashes_end, accepted_end) = time.monotonic(), proven()
        shown = sum(rates) / len(rates)
        proof = (hashes_end - hashes) / (end - start)
        expected = boards * shares * (end - start)
        tolerance = 4 / math.sqrt(expected)
        sys.stderr.write("\nreported %.0f H/s, proven %.0f H/s (%+.1f %%) by %d shares in %.0f s; "
                         "tolerance %.1f %% (4 / sqrt(%.0f))\n" % (shown, proof, 100 * (proof / shown - 1),
                                                                    accepted_end - accepted, end - start,
                                                                    100 * tolerance, expected))
        self.assertAlmostEqual(shown, boards * rate, delta=0.05 * boards * rate)
        self.assertLessEqual(abs(proof / shown - 1), tolerance, miner.text()[-3000:])
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])

    def test_a_pool_that_never_sets_a_difficulty_is_mined_at_one(self):
        # The pool judges every share at the dialect's difficulty 1, which a virtual board meets about
        # once in 2^32 nonces: a board given the right target reports (almost) nothing, and nothing is
        # rejected.
        road, miner = self.road("sha256", boards=2, pool={"difficulty": None})
        harness = road.harness
        self.assertTrue(self.every_board(road, lambda s: harness.log(s)["work"] >= 1), miner.text()[-3000:])
        # Some twenty status polls of each board after its work: a board mining at difficulty 0 reports
        # a result at the first of them.
        polled = {s: harness.log(s)["requests"] + 20 for s in harness.serials()}
        self.assertTrue(self.every_board(road, lambda s: harness.log(s)["requests"] >= polled[s]),
                        miner.text()[-3000:])
        self.assertEqual(self.judged(road)[1], 0, [v for v in road.pool.verdicts() if v[1]][:5])
        self.assertEqual(self.program_pools(road, ("diff",)).get("TST"), (1,))
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])

    def test_board_leaving_and_returning_pool_leaving_and_returning_and_clean_jobs(self):
        road, miner = self.road("sha256", boards=3)
        harness = road.harness
        first = harness.serials()[0]
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 6, 90), miner.text()[-3000:])

        # A board unplugged while mining and plugged back is found again, programmed and mines.
        self.assertTrue(harness.command("unplug " + first).startswith("ok"))
        self.assertTrue(miner.wait_for(re.escape(first)))
        found = len(harness.found(first))
        self.assertTrue(harness.command("plug %s 1-1.1" % first).startswith("ok"))
        self.assertTrue(wait_until(lambda: len(harness.found(first)) > found, 60), miner.text()[-3000:])

        # A board whose work never ends keeps nobody else from mining.
        stalled, others = harness.serials()[1], [s for s in harness.serials() if s != harness.serials()[1]]
        self.assertTrue(harness.command("engine %s never" % stalled).startswith("ok"))
        before = {s: len(harness.found(s)) for s in others}
        self.assertTrue(wait_until(lambda: all(len(harness.found(s)) > before[s] + 2 for s in others), 60))
        self.assertTrue(harness.command("engine %s normal" % stalled).startswith("ok"))

        # A new job with clean_jobs replaces the work on every board.
        before = {s: harness.log(s)["work"] for s in harness.serials()}
        road.pool.control("notify", {"pool": 0, "clean": True})
        self.assertTrue(self.every_board(road, lambda s: harness.log(s)["work"] > before[s], 30))

        # The main pool goes away: the boards move to the fallback pool, and back when it returns.
        road.pool.control("set", {"pool": 0, "close_on_connect": True})
        road.pool.control("close", {"pool": 0})
        fallback = self.judged(road, 1)[0]
        self.assertTrue(wait_until(lambda: self.judged(road, 1)[0] > fallback + 3, 120), miner.text()[-3000:])
        road.pool.control("set", {"pool": 0, "close_on_connect": False})
        main = self.judged(road, 0)[0]
        self.assertTrue(wait_until(lambda: self.judged(road, 0)[0] > main + 3, 180), miner.text()[-3000:])
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])

    def test_image_downloaded_from_the_makers_catalogue_programs_the_boards(self):
        road, miner = self.road("sha256", boards=2, download=True)
        self.assertTrue(miner.wait_for(r"Download complete: sha256"), miner.text())
        self.assertTrue(os.path.exists(os.path.join(road.scratch.data, "firmware", "0710010A00000001.img")))
        self.assertTrue(self.every_board(road, lambda s: road.harness.log(s)["images"] >= 1), miner.text())
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 4, 90), miner.text()[-3000:])

    def test_a_board_whose_serial_carries_terminal_sequences_is_shown_escaped(self):
        # The serial is the board's own text: a window title and a screen erase in it must reach the
        # terminal as text, on every line that names the board (arrival, hash rate, solutions, reports).
        road, miner = self.road("sha256", boards=1, terminal=True)
        hostile = "VT01\x1b]0;owned\x07\x1b[2J"
        self.assertTrue(road.harness.command("plug %s 1-1.2" % hostile).startswith("ok"))
        shown = re.escape(r"VT01\x1b]0;owned\x07\x1b[2J")
        self.assertTrue(miner.wait_for(shown + r" Hashrate: ", 60), miner.text()[-3000:])
        self.assertTrue(miner.wait_for(r"Device connected VT01-" + shown), miner.text()[-3000:])
        # The output kept here has colour and erase codes (ESC [ ... letter) taken out; a title
        # sequence (ESC ] ... BEL) would stay.
        text = miner.text()
        self.assertEqual((text.count("\x1b"), text.count("\x07")), (0, 0), text[-3000:])
        miner.type("q")
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])

    def test_device_table_on_key_s(self):
        road, miner = self.road("sha256", boards=2, terminal=True)
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 2, 90), miner.text()[-3000:])
        mark = len(miner.text())
        miner.type("s")
        self.assertTrue(miner.wait_for(r"={62}\n", start=mark), miner.text()[mark:])
        self.assertTrue(miner.wait_for(r"-{62}\n", start=mark), miner.text()[mark:])
        table = miner.text()[mark:]
        for serial in road.harness.serials():
            self.assertIn(serial, table)
        miner.type("q")
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])


class BackgroundJob(RoadCase):
    def test_a_background_job_keeps_mining_and_takes_keys_in_the_foreground(self):
        # The program (with the harness) runs as a job of a shell on a terminal, the shell keeping the
        # foreground; miner.pid is the shell's.
        road, miner = self.road("sha256", boards=2, terminal=True, shell=JOB_SHELL)
        job = int(re.search(r"^\[1\] (\d+)$", miner.text(), re.M).group(1))
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 2, 90), miner.text()[-3000:])

        def line_mode():
            return termios.tcgetattr(miner.fd)[3] & termios.ICANON

        def keeps_mining(when):
            # A line typed while the shell runs something else waits in the terminal: a job that read
            # it would be stopped whole (SIGTTIN), the pools' and boards' threads with it.
            miner.type("echo hi\n")
            accepted = self.judged(road)[0]
            mined = wait_until(lambda: "T" in group_states(job) or self.judged(road)[0] >= accepted + 4, 60)
            self.assertTrue(mined and "T" not in group_states(job) and self.program_pools(road).get("TST"),
                            "%s: the job's processes %s, %d shares accepted before the line, %d after\n%s"
                            % (when, group_states(job), accepted, self.judged(road)[0], miner.text()[-2000:]))

        def foreground_takes_keys(when):
            # The job switches the terminal to single keys once it holds the foreground.
            os.kill(miner.pid, signal.SIGUSR1)
            self.assertTrue(wait_until(lambda: not line_mode()), "%s: %s" % (when, miner.text()[-2000:]))
            mark = len(miner.text())
            miner.type("s")
            self.assertTrue(miner.wait_for(r"={62}\n(.*\n)*-{62}", start=mark), miner.text()[mark:])

        def stop_and_background():
            mark = len(miner.text())
            miner.type("\x1a")  # Ctrl-Z: the shell takes the terminal back with its line mode
            self.assertTrue(miner.wait_for(re.escape("[1]+  Stopped"), start=mark), miner.text()[-2000:])
            self.assertTrue(line_mode())
            os.kill(miner.pid, signal.SIGUSR2)

        keeps_mining("started with &")
        foreground_takes_keys("after fg")
        stop_and_background()
        keeps_mining("after Ctrl-Z and bg")
        foreground_takes_keys("after a second fg")
        stop_and_background()
        # Ended in the background, it leaves the terminal's mode to the shell instead of being stopped
        # by a mode change (SIGTTOU) on its way out.
        code, out = PROGRAM.run(["stop"], road.scratch)
        self.assertEqual(code, 0, out)
        wait_until(lambda: not group_states(job) or "T" in group_states(job), 30)
        self.assertEqual(group_states(job), [], miner.text()[-2000:])
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])
        self.assertEqual(miner.text().count("[1]+  Stopped"), 2, miner.text()[-2000:])


    def test_a_background_job_on_a_terminal_with_tostop_mines_and_shows_its_lines_in_the_foreground(self):
        # With tostop the kernel stops a background job whose write reaches the terminal (SIGTTOU), all
        # its threads with it: the program writes nothing there until it is in the foreground again.
        tostop = ["/bin/sh", "-c", 'stty tostop && exec "$@"', "sh"]
        road, miner = self.road("sha256", boards=2, terminal=True, shell=tostop + JOB_SHELL, shown=False)
        self.assertTrue(termios.tcgetattr(miner.fd)[3] & termios.TOSTOP)
        job = int(re.search(r"^\[1\] (\d+)$", miner.text(), re.M).group(1))
        mined = wait_until(lambda: "T" in group_states(job) or self.judged(road)[0] >= 4, 90)
        self.assertTrue(mined and "T" not in group_states(job),
                        "the job's processes %s, %d shares accepted\n%s"
                        % (group_states(job), self.judged(road)[0], miner.text()[-2000:]))
        self.assertNotIn(miner.READY, miner.text(), "a line written in the background")
        mark = len(miner.text())
        os.kill(miner.pid, signal.SIGUSR1)  # fg: the lines held meanwhile show, the start's first
        self.assertTrue(miner.wait_for(re.escape(miner.READY), start=mark), miner.text()[-2000:])
        self.assertTrue(miner.wait_for(r"Share A/R \d+/\d+ Accepted", start=mark), miner.text()[-2000:])
        miner.type("q")
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])


class ConsoleThatTakesNothing(RoadCase):
    """Mining never waits on the console: a terminal stopped with Ctrl-S (flow control) and a pipe nobody
    reads take no output, the boards and the pools go on, and once the console takes output again one
    line says how many lines it missed."""

    DROPPED = r"\d+ lines were dropped while the console took no output"
    # Each accepted share brings some 300 bytes of lines (found, accepted, hashrate): 100 shares are far
    # more than the console's kernel buffer and the lines the program holds for it.
    SHARES = 100

    def mine_while_stopped(self, road, miner, stop, resume):
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 2, 90), miner.text()[-3000:])
        stop()
        stopped = self.judged(road)[0]
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= stopped + self.SHARES, 90),
                        "%d shares accepted while the console took nothing" % (self.judged(road)[0] - stopped))
        mark = len(miner.text())
        resume()
        self.assertTrue(miner.wait_for(self.DROPPED, start=mark), miner.text()[mark:][-3000:])
        # Lines keep coming after the count, and mining goes on.
        resumed = self.judged(road)[0]
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= resumed + 3, 60))

    def test_a_terminal_stopped_with_ctrl_s(self):
        road, miner = self.road("sha256", boards=2, terminal=True)

        def stop():
            # The miner turns flow control off for its keys; a terminal that has it on all the same (set
            # again from outside, as here) is stopped by Ctrl-S.
            self.assertTrue(wait_until(lambda: not termios.tcgetattr(miner.fd)[0] & termios.IXON, 30))
            attributes = termios.tcgetattr(miner.fd)
            attributes[0] |= termios.IXON
            termios.tcsetattr(miner.fd, termios.TCSANOW, attributes)
            miner.type("\x13")

        self.mine_while_stopped(road, miner, stop, lambda: miner.type("\x11"))
        miner.type("q")
        # Once it has ended (not yet reaped), the mode given back is the one the miner found, line
        # buffering included, not one that flow control set from outside made it take for its own.
        self.assertTrue(wait_until(lambda: (process_stat(miner.pid) or ["Z"])[0] == "Z", 30))
        self.assertTrue(termios.tcgetattr(miner.fd)[3] & termios.ICANON)
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])

    def test_a_pipe_nobody_reads(self):
        road, miner = self.road("sha256", boards=2)
        with open("/proc/%d/task/%d/children" % (miner.pid, miner.pid)) as children:
            program = int(children.read().split()[0])  # behind the harness, which shares the pipe
        self.mine_while_stopped(road, miner, miner.pause_reading, miner.resume_reading)
        # SIGTERM while the pipe is full again: the miner's one line about it is not waited for.
        miner.pause_reading()
        # Filled to its last byte from this side too (the harness and the miner share it), so that no
        # line fits whatever room the miner's last lines left.
        pipe = os.open("/proc/%d/fd/1" % miner.pid, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(pipe, b"\n")
        except BlockingIOError:
            pass
        finally:
            os.close(pipe)
        miner.signal(signal.SIGTERM)
        ended = wait_until(lambda: miner.process.poll() is not None, 10)
        # Which of the two did not end: the program (a zombie once ended, until the harness reaps it), or
        # the harness, and where it waits.
        state = (process_stat(program) or ["gone"])[0]
        try:
            with open("/proc/%d/wchan" % miner.pid) as wchan:
                waits = wchan.read()
        except OSError:
            waits = "?"
        miner.resume_reading()
        self.assertTrue(ended, "the miner did not end within 10 s of SIGTERM (the program: %s; the harness waits in "
                        "%s): %s" % (state, waits, miner.text()[-2000:]))
        self.assertEqual(miner.wait(10), 0, miner.text()[-2000:])

    def test_the_signal_line_comes_after_the_held_end_of_a_line_on_a_line_of_its_own(self):
        # A pipe drained slowly (tee, a log collector) took the start of a line, the program holds its
        # end and more lines; then SIGTERM, with room in the pipe again.
        road, miner = self.road("sha256", boards=2)
        self.assertTrue(wait_until(lambda: self.judged(road)[0] >= 2, 90), miner.text()[-3000:])
        with open("/proc/%d/task/%d/children" % (miner.pid, miner.pid)) as children:
            program = int(children.read().split()[0])  # behind the harness
        pipe = miner.process.stdout.fileno()
        miner.pause_reading()

        def drained():
            while select.select([pipe], [], [], 0)[0]:
                data = os.read(pipe, 65536)
                if not data:
                    break
                miner._append(data)
            return miner.text()

        # Stopped where the pipe took part of a line: the page it holds ends in the middle of one.
        for _ in range(20):
            accepted = self.judged(road)[0]
            self.assertTrue(wait_until(lambda: self.judged(road)[0] >= accepted + 15, 90))
            os.kill(program, signal.SIGSTOP)
            self.assertTrue(wait_until(lambda: (process_stat(program) or ["T"])[0] == "T"))
            if not drained().endswith("\n"):
                break
            os.kill(program, signal.SIGCONT)
        before = miner.text()
        self.assertFalse(before.endswith("\n"), "the pipe never ended in the middle of a line")
        fcntl.fcntl(pipe, fcntl.F_SETPIPE_SZ, 65536)  # far more room than the program holds text
        os.kill(program, signal.SIGTERM)
        os.kill(program, signal.SIGCONT)
        miner.resume_reading()
        self.assertEqual(miner.wait(30), 0, miner.text()[-2000:])
        after = miner.text()[len(before):]
        self.assertRegex(after, r"^[^\n]+\n", "the end of the line the pipe took the start of")
        self.assertNotIn("SIGTERM", after.split("\n")[0], before[-300:] + "|" + after[:300])
        self.assertTrue(after.endswith("\nSIGTERM received, exiting\n"), after[-1000:])


if __name__ == "__main__":
    PROGRAM = Program(os.path.abspath(sys.argv.pop(1)))
    HARNESS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
