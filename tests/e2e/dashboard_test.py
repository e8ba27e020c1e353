#!/usr/bin/python3
"""The status page in a real browser: Debian's Chromium, headless, driven through chromedriver by
python3-selenium, against the built program mining on virtual boards (the road of road.py).

    dashboard_test.py PATH/TO/veltra-cli PATH/TO/vt01-harness OUTPUT-FOLDER [unittest options]

The screenshots go to OUTPUT-FOLDER; their paths are printed.
"""
import base64
import json
import os
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import Program, free_port, wait_until  # noqa: E402
from road import Road  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

PROGRAM = None
HARNESS = None
OUTPUT = None
USER, PASSWORD = "watcher", "s3cr:et"
# Markup and script ends from outside: a pool's coin name (the list refuses such a host) and a message
# the pool sends, which the log shows.
HOSTILE_COIN = "<img src=x onerror=top.Z=1>"
HOSTILE_MESSAGE = "</script><img src=x onerror=window.pwned=1><script>window.pwned=2</script>"


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1280,1000", "--user-data-dir=" + tempfile.mkdtemp(prefix="veltra-chromium-")):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class StatusPage(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        settings = {"api": True, "apibind": "127.0.0.1", "apiport": self.port, "apiuser": USER, "apipass": PASSWORD}
        self.road = Road("sha256", boards=3, settings=settings)
        self.addCleanup(self.road.close)
        # Boards busy hashing (a share every 2 s each), so that the two lines have a rate to draw.
        self.road.busy(0.5)
        # The fallback's difficulty has more digits than six decimals show.
        self.road.pool.control("set", {"pool": 1, "difficulty": 9.313e-06})
        # Beside the two test pools: one whose coin name is markup, and the main pool's coin for an
        # algorithm the rig has no image for.
        listed = {"algo": "sha256", "host": "127.0.0.1", "port": self.road.pool.ports[1], "profitability_unit": "G",
                  "profitability": 0.5, "status": "online", "diff": 1.0, "version": "2"}
        stratums = [dict(listed, name="Test Main", symbol="TST", port=self.road.pool.ports[0], profitability=2.0,
                         order="1"),
                    dict(listed, name="Test Fallback", symbol="TSF", profitability=1.0, order="2"),
                    dict(listed, name="Hostile", symbol=HOSTILE_COIN, order="3"),
                    dict(listed, name="Test Keccak", symbol="TST", algo="keccak", profitability=0.4, order="4")]
        self.road.services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": stratums}}))
        self.start_miner()
        self.driver = browser()
        self.addCleanup(self.driver.quit)

    def start_miner(self):
        self.miner = PROGRAM.start(self.road.scratch, prefix=self.road.prefix(HARNESS))
        self.addCleanup(self.miner.stop)
        self.assertTrue(self.miner.ready(), self.miner.text())
        self.assertTrue(wait_until(lambda: self.api("/stats", auth=True)[0] == 200), self.miner.text())

    def api(self, path, auth):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path))
        if auth:
            token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, None
        except OSError:
            return 0, None

    def page(self, script):
        return self.driver.execute_script(script)

    def shown_boards(self):
        """The board rows: (refresh count, {serial: (algorithm, hash rate, temperature, state, shares)})."""
        return self.page("""
            const rows = {};
            for (const row of document.querySelectorAll('#boards tbody tr')) {
              const c = row.cells;
              rows[c[0].textContent] = [c[1].textContent, Number(c[2].dataset.value), Number(c[4].dataset.value),
                                        c[5].textContent, c[6].textContent];
            }
            return [document.body.dataset.refreshes || '0', rows];""")

    def matches_the_api(self, found=False):
        """The rows against /stats and /device taken between two reads of the page that saw one refresh;
        with found, once every board has shares accepted."""
        before, rows = self.shown_boards()
        _, stats = self.api("/stats", auth=True)
        _, devices = self.api("/device", auth=True)
        after, _ = self.shown_boards()
        if before != after or stats is None or devices is None:
            return False
        shares = {d["serial"]: d["shares"] for d in devices["response"]}
        expected = {d["serial"]: [d["algo"], d["hashrate"], d["temp"], d["status"],
                                  "%d / %d / %d" % (d["shares"]["accepted"], d["shares"]["rejected"],
                                                    d["shares"]["dropped"])] for d in devices["response"]}
        if found and not all(s["accepted"] > 0 for s in shares.values()):
            return False
        return len(rows) == stats["miners"] == 3 and rows == expected

    def pool_rows(self):
        """The pool rows: [coin, algorithm, row class, difficulty]."""
        return self.page("""return [...document.querySelectorAll('#pools tbody tr')].map(
            (r) => [r.cells[0].textContent, r.cells[2].textContent, r.className, r.cells[4].textContent]);""")

    def shown_proven(self):
        """The header's proven figure in H/s, parsed back from its text."""
        text = self.page("return document.getElementById('proven').textContent").split()
        units = ["H/s", "kH/s", "MH/s", "GH/s"]
        return float(text[1]) * 1000 ** units.index(text[2])

    def screenshot(self, name, width, height):
        self.driver.set_window_size(width, height)
        path = os.path.join(OUTPUT, name)
        self.assertTrue(self.driver.save_screenshot(path))
        print("\nscreenshot: " + path, flush=True)

    def test_the_page_shows_the_rig_runs_no_foreign_markup_and_follows_the_miner_through_a_restart(self):
        url = "http://127.0.0.1:%d/dashboard" % self.port
        # Without the credentials: 401 for the page and for its files alike.
        self.assertEqual(self.api("/dashboard", auth=False)[0], 401)
        self.assertEqual(self.api("/dashboard/dashboard.js", auth=False)[0], 401)
        self.driver.get(url)
        self.assertEqual(self.page("return [document.title, document.getElementById('boards')]"), ["", None])
        self.driver.get_log("browser")  # the refused load's own line

        # With them, given once for the page: every request of the page carries them.
        self.driver.get("http://%s:%s@127.0.0.1:%d/dashboard" % (USER, urllib.request.quote(PASSWORD), self.port))
        self.assertTrue(wait_until(lambda: self.page("return document.getElementById('link').textContent")
                                   == "Connected", 30), self.page("return document.body.innerText"))
        self.assertTrue(wait_until(self.matches_the_api, 60), (self.shown_boards(), self.api("/device", True)))
        # Each board's shares since start, as /device counts them, within the first minute too.
        self.assertTrue(wait_until(lambda: self.matches_the_api(found=True), 60),
                        (self.shown_boards(), self.api("/device", True)))
        self.assertEqual(self.page("return document.getElementById('version').textContent"),
                         self.api("/stats", auth=True)[1]["version"])

        # Only the entry of the pool list the boards work for is marked, not every entry of its coin;
        # a difficulty shows all its digits.
        self.assertTrue(wait_until(lambda: len(self.pool_rows()) == 4 and
                                   [r[:2] for r in self.pool_rows() if r[2] == "mining"] == [["TST", "sha256"]],
                                   30), self.pool_rows())
        self.assertTrue(wait_until(lambda: ["TSF", "sha256", "", "0.000009313"] in self.pool_rows(), 30),
                        self.pool_rows())

        # A minute into mining, the proven figure is what the accepted shares prove over that minute,
        # not over five: within a factor of 2 of the hashes accepted over each board's time up.
        def proven_against_accepted():
            devices = self.api("/device", True)[1]["response"]
            pool = next(p for p in self.api("/pool", True)[1]["response"] if p["coin"] == "TST" and p["mining"])
            if min(d["uptime"] for d in devices) < 60:
                return None
            hashes = pool["diff_exact"] * 2.0 ** 48 / 65535
            return self.shown_proven(), sum(d["shares"]["accepted"] * hashes / d["uptime"] for d in devices)
        self.assertTrue(wait_until(lambda: proven_against_accepted() is not None, 120), self.api("/device", True))
        shown, accepted = proven_against_accepted()
        self.assertTrue(accepted / 2 <= shown <= 2 * accepted, (shown, accepted))

        # Text from outside stays text: the coin name and the log lines show as written and run nothing.
        pools = "return document.getElementById('pools').textContent"
        log = "return document.getElementById('log').textContent"
        self.assertTrue(wait_until(lambda: HOSTILE_COIN in self.page(pools), 30), self.page(pools))
        message = json.dumps({"id": None, "method": "client.show_message", "params": [HOSTILE_MESSAGE]}) + "\n"

        def message_shown():
            # The shares' lines push it out of the log's last 60 within seconds: sent until a refresh sees it.
            self.road.pool.control("send", {"pieces": [message]})
            return HOSTILE_MESSAGE in self.page(log)
        self.assertTrue(wait_until(message_shown, 30, 0.3), self.page(log))
        self.assertEqual(self.page("return [document.images.length, document.scripts.length, window.pwned, top.Z]"),
                         [0, 1, None, None])

        # The chart draws the history once it has its first minute: the rate the boards report and the
        # rate their accepted shares prove, both above zero.
        points = "return Number(document.querySelector('#chart polyline').dataset.count)"
        self.assertTrue(wait_until(lambda: self.page(points) >= 1, 150), self.api("/history", True))
        proven = "return Number(document.querySelector('#chart polyline.proven').dataset.count)"
        self.assertEqual(self.page(proven), self.page(points))
        # A minute that began before the boards were programmed has both at zero: the next one has neither.
        def both_rates():
            rig = self.api("/history", True)[1]["rig"]
            return rig and rig[-1]["hashrate"] > 0 and rig[-1]["proven"] > 0
        self.assertTrue(wait_until(both_rates, 150), self.api("/history", True))
        self.assertTrue(wait_until(lambda: self.page("return document.getElementById('proven').textContent")
                                   .startswith("proven ") and self.page("return Number(document.querySelector("
                                                                        "'#boards td.proven').dataset.value)") > 0, 30))
        self.assertTrue(wait_until(lambda: self.page("return document.querySelectorAll('.spark polyline')"
                                                     "[0].dataset.count") != "0", 30))
        # Three minutes draw both lines for the screenshots.
        self.assertTrue(wait_until(lambda: self.page(points) >= 3, 200), self.api("/history", True))
        self.screenshot("dashboard-desktop.png", 1280, 1000)
        self.screenshot("dashboard-phone.png", 390, 1400)
        self.page("document.getElementById('day').click()")
        self.assertTrue(wait_until(lambda: self.page("return document.getElementById('from').textContent")
                                   == "24 hours ago" and self.page(points) >= 1, 30))
        errors = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [])
        self.driver.set_window_size(1280, 1000)

        # The miner goes away: the page says so; it comes back: the page shows it again by itself.
        self.miner.stop()
        lost = "return [document.getElementById('lost').className, document.getElementById('lost').textContent]"
        self.assertTrue(wait_until(lambda: self.page(lost)[0] == "" and "Lost the miner" in self.page(lost)[1], 30),
                        self.page(lost))
        self.screenshot("dashboard-lost.png", 1280, 600)
        # It comes back to pools that refuse every share: whatever the boards find proves nothing.
        for pool in (0, 1):
            self.road.pool.control("set", {"pool": pool, "refuse_shares": True})
        self.start_miner()
        self.assertTrue(wait_until(lambda: self.page(lost)[0] == "hide", 30), self.page(lost))
        self.assertTrue(wait_until(self.matches_the_api, 60), (self.shown_boards(), self.api("/device", True)))

        def refused():
            devices = self.api("/device", True)[1]["response"]
            return all(d["shares"]["rejected"] >= 2 for d in devices) and self.matches_the_api()
        self.assertTrue(wait_until(refused, 90), self.api("/device", True))
        self.assertEqual([d["proven_5m"] for d in self.api("/device", True)[1]["response"]], [0, 0, 0])
        self.assertEqual(self.shown_proven(), 0)


if __name__ == "__main__":
    PROGRAM = Program(os.path.abspath(sys.argv.pop(1)))
    HARNESS = os.path.abspath(sys.argv.pop(1))
    OUTPUT = os.path.abspath(sys.argv.pop(1))
    os.makedirs(OUTPUT, exist_ok=True)
    unittest.main(verbosity=2)
