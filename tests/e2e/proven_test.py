#!/usr/bin/python3
"""What the program says a rig mined, end to end on the mining road: the proven rates of a board that was
away, and the status line a service manager gets from a rig whose pool refuses every share.

    proven_test.py PATH/TO/veltra-cli PATH/TO/vt01-harness [unittest options]
"""
import json
import os
import re
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_test  # noqa: E402
from program import Program, free_port, wait_until  # noqa: E402
from road import BOARD_RATE, difficulty_for  # noqa: E402
from road_test import RoadCase  # noqa: E402


class ServiceManager:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket in a folder of its own that keeps
    every notification it is sent."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="veltra-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, pattern, seconds):
        """Reads notifications until one has a line that matches pattern, for seconds at most: the match."""
        def matched():
            if not select.select([self.sock], [], [], 0.5)[0]:
                return None
            self.messages.append(self.sock.recv(4096).decode())
            return next(filter(None, (re.fullmatch(pattern, line) for line in self.messages[-1].split("\n"))), None)
        return wait_until(matched, seconds, step=0)

    def lines(self, prefix):
        return [line for m in self.messages for line in m.split("\n") if line.startswith(prefix)]

    def close(self):
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class ProvenRates(RoadCase):
    def api(self, port, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
            return answer.read().decode()

    def accepted_hashes(self, port, serial):
        """The board's veltra_board_accepted_hashes_total."""
        for line in self.api(port, "/metrics").splitlines():
            if line.startswith("veltra_board_accepted_hashes_total{") and 'serial="%s"' % serial in line:
                return float(line.split()[-1])
        return 0.0

    def test_a_board_back_after_three_minutes_away_proves_its_rate_within_a_minute(self):
        # One board mines half a minute, is unplugged for three minutes and comes back. Its rates are the
        # hashes its accepted shares stand for over the seconds it held work: what the pool credits it
        # with, measured here from the pool's own count (/metrics) over the time it mined by this clock,
        # so that the luck of the shares is the same on both sides. A minute after it mines again every
        # window proves that rate; one that counted the time away (5 minutes mined where 85 s were) read
        # a third of it.
        port = free_port()
        # A share a second: "blake2s" boards keep their work after a share, so they hash all the time.
        road, miner = self.road("blake2s", boards=1, settings={"api": True, "apibind": "127.0.0.1", "apiport": port},
                                pool={"difficulty": difficulty_for("blake2s", BOARD_RATE)})
        harness = road.harness
        serial = harness.serials()[0]
        self.assertTrue(wait_until(lambda: harness.log(serial)["work"] >= 1, 120), miner.text()[-3000:])
        first_work = time.monotonic()
        # Twenty shares, each standing for some BOARD_RATE hashes at this difficulty.
        self.assertTrue(wait_until(lambda: self.accepted_hashes(port, serial) >= 19.9 * BOARD_RATE, 120),
                        miner.text()[-3000:])
        before = self.accepted_hashes(port, serial)  # a gone board has no series: read while it is there
        self.assertTrue(harness.command("unplug " + serial).startswith("ok"))
        unplugged = time.monotonic()
        self.assertTrue(wait_until(lambda: json.loads(self.api(port, "/device"))["response"] == [], 30))
        time.sleep(max(0.0, unplugged + 180 - time.monotonic()))  # the three minutes away are the case itself
        work = harness.log(serial)["work"]
        self.assertTrue(harness.command("plug %s 1-1.1" % serial).startswith("ok"))
        plugged = time.monotonic()
        self.assertTrue(wait_until(lambda: harness.log(serial)["work"] > work, 60), miner.text()[-3000:])
        back = time.monotonic()
        time.sleep(55)  # the rates are read within a minute of the return, as a person would
        devices = json.loads(self.api(port, "/device"))["response"]
        total = self.accepted_hashes(port, serial)
        now = time.monotonic()
        self.assertEqual([d["serial"] for d in devices], [serial])
        mined = (unplugged - first_work) + (now - back)
        whole = total / mined  # over every second it mined, all within 15 and 5 minutes
        since_back = (total - before) / (now - back)
        sys.stderr.write("\nback at work %.1f s after the plug; proven %s; credited %.0f H/s over %.0f s mined, "
                         "%.0f H/s since its return\n" % (back - plugged, {k: round(v) for k, v in devices[0].items()
                                                                          if k.startswith("proven")},
                                                          whole, mined, since_back))
        self.assertGreater(since_back, 0)
        self.assertAlmostEqual(devices[0]["proven_1m"], since_back, delta=0.2 * since_back)
        for window in ("proven_5m", "proven_15m"):
            self.assertAlmostEqual(devices[0][window], whole, delta=0.2 * whole, msg=window)
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])


class ServiceStatus(RoadCase):
    def test_a_rig_whose_pool_rejects_every_share_says_so_and_proves_nothing(self):
        # The boards hash and send shares, and the pool refuses each: the status line the service manager
        # shows names no rate, and says why; the keep-alive goes on, for the main loop lives.
        manager = ServiceManager()
        self.addCleanup(manager.close)
        notify = ["/usr/bin/env", "NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=3000000"]
        road, miner = self.road("sha256", boards=2, pool={"refuse_shares": True}, shell=notify)
        self.assertTrue(manager.wait_for(r"READY=1", 60), manager.messages)
        line = manager.wait_for(r"STATUS=2 of 2 boards mining, TST at 127\.0\.0\.1:\d+, "
                                r"none accepted for \d+ s: pool rejects", 120)
        self.assertTrue(line, "%s\n%s" % (manager.lines("STATUS="), miner.text()[-3000:]))
        accepted, rejected = self.judged(road)
        self.assertEqual(accepted, 0)
        self.assertGreater(rejected, 0)
        statuses = manager.lines("STATUS=")
        self.assertFalse([s for s in statuses if "proven" in s or "h/s" in s], statuses)
        self.assertTrue(manager.lines("WATCHDOG=1"), manager.messages)
        miner.stop()
        self.assertEqual(miner.code, 0, miner.text()[-2000:])


if __name__ == "__main__":
    road_test.PROGRAM = Program(os.path.abspath(sys.argv.pop(1)))
    road_test.HARNESS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
