#!/usr/bin/python3
"""The miner watched by a real Prometheus: Debian's prometheus server scrapes the program mining on
virtual boards (the road of road.py) every second with the API's Basic credentials, labelled with a site
and a rig as a fleet's targets are, and evaluates the alert rules of monitoring/ every second. What it
stores must agree with the miner's own reports, promtool must accept the exposition, the rules must stay
quiet on a healthy rig of each algorithm and see a board that leaves, and every query of the Grafana
dashboard must return data. Then Debian's prometheus-alertmanager on monitoring/veltra-alertmanager.yml
sends the alerts of two rigs of an exporter double to a webhook the test holds: one message per rig and
alert, inhibitions kept, a resolved message at the end.

    prometheus_test.py PATH/TO/veltra-cli PATH/TO/vt01-harness [unittest options]
"""
import base64
import json
import os
import threading
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import Program, free_port, wait_until  # noqa: E402
from alerting import (MONITORING, Alertmanager, Served, Webhook, alert_rules,  # noqa: E402
                      seconds as seconds_of, shortened_alertmanager, shortened_rules)
from road import Road  # noqa: E402

PROGRAM = None
HARNESS = None
USER, PASSWORD = "watcher", "pa:ss\"word"
LABELS = {"site": "test-site", "rig": "test-rig"}  # the target's labels, as a fleet's inventory gives them


class PrometheusServer(Served):
    """prometheus on a loopback port with its own data folder, scraping one target each second and
    evaluating the project's alert rules as often."""

    def __init__(self, target, settings=None):
        """Scrapes target with the API's credentials; settings, when given, is the whole configuration
        instead."""
        self.root = tempfile.mkdtemp(prefix="veltra-prometheus-")
        self.port = free_port()
        config = os.path.join(self.root, "prometheus.yml")
        with open(config, "w") as f:
            json.dump(settings or {
                "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                "rule_files": [os.path.abspath(os.path.join(MONITORING, "veltra-alerts.yml"))],
                "scrape_configs": [{"job_name": "veltra", "scrape_interval": "1s", "scrape_timeout": "1s",
                                    "basic_auth": {"username": USER, "password": PASSWORD},
                                    "static_configs": [{"targets": [target], "labels": LABELS}]}]}, f)
        self.log = open(os.path.join(self.root, "prometheus.log"), "wb")
        self.process = subprocess.Popen(["/usr/bin/prometheus", "--config.file=" + config,
                                         "--storage.tsdb.path=" + os.path.join(self.root, "data"),
                                         "--web.listen-address=127.0.0.1:%d" % self.port],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def get(self, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=5) as answer:
                return answer.status, answer.read().decode()
        except OSError:
            return None, ""

    def query(self, expression):
        """The values of an instant query's result, or None when it failed."""
        status, body = self.get("/api/v1/query?query=" + urllib.parse.quote(expression))
        if status != 200:
            return None
        return [(r["metric"], float(r["value"][1])) for r in json.loads(body)["data"]["result"]]

    def rules(self):
        """The alert rules as (name, health, last error, evaluated at least once)."""
        status, body = self.get("/api/v1/rules?type=alert")
        groups = json.loads(body)["data"]["groups"] if status == 200 else []
        return [(r["name"], r["health"], r.get("lastError", ""), not r["lastEvaluation"].startswith("0001"))
                for group in groups for r in group["rules"]]

    def alerts(self, over="1h"):
        """The alerts held, firing or pending, at any evaluation of the span over, as (name, state, serial)."""
        return sorted({(m["alertname"], m["alertstate"], m.get("serial", ""))
                       for m, _ in self.query('last_over_time(ALERTS{alertname=~"Veltra.*"}[%s])' % over) or []})


def api_get(port, path, credentials=True):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if credentials:
        request.add_header("Authorization",
                           "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()
    except OSError:
        return None, None, ""


def ending(miner):
    """The end of the miner's output, from a sanitizer's report if it wrote one."""
    text = miner.text()
    report = text.find("ERROR: AddressSanitizer")
    return text[report - 200:] if report >= 0 else text[-2000:]


def dashboard_queries():
    """Every query of the Grafana dashboard's panels, its variables given the test target's labels."""
    with open(os.path.join(MONITORING, "veltra-grafana.json")) as f:
        dashboard = json.load(f)
    queries = []
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            expr = target["expr"]
            for name, value in LABELS.items():
                expr = expr.replace("$" + name, value)
            queries.append((panel["title"], expr))
    return queries


class WatchedByPrometheus(unittest.TestCase):
    def watch(self, algorithm, boards, stratums=None, cleanups=None):
        """The road of the algorithm with the API on, its miner mining and prometheus scraping it; each is
        ended by the test's cleanups, or by the list of cleanups given."""
        add_cleanup = cleanups.append if cleanups is not None else self.addCleanup
        port = free_port()
        road = Road(algorithm, boards=boards, settings={"api": True, "apibind": "127.0.0.1", "apiport": port,
                                                        "apiuser": USER, "apipass": PASSWORD})
        add_cleanup(road.close)
        if stratums:
            road.services.control("route", json.dumps({"route": "pool/v2", "json": {"stratums": stratums(road)}}))
        miner = PROGRAM.start(road.scratch, prefix=road.prefix(HARNESS))
        add_cleanup(miner.stop)
        self.assertTrue(miner.ready(), miner.text())
        self.assertTrue(wait_until(lambda: api_get(port, "/metrics")[0] == 200, 30), miner.text()[-2000:])
        prometheus = PrometheusServer("127.0.0.1:%d" % port)
        add_cleanup(prometheus.close)
        self.assertTrue(wait_until(lambda: prometheus.get("/-/ready")[0] == 200, 60), prometheus.text())
        return road, miner, prometheus, port

    def assert_rules_evaluated(self, prometheus):
        """Every alert rule was evaluated on the rig's series, without an error."""
        self.assertTrue(wait_until(lambda: len(prometheus.rules()) == len(alert_rules()) and
                                   all(health == "ok" and done for _, health, _, done in prometheus.rules()), 30),
                        prometheus.rules())

    def test_the_alert_rules_stay_quiet_on_a_healthy_rig_of_each_algorithm(self):
        # sha256 is the road of the test below. No rule here waits less than a minute to fire, but each
        # is pending from its first true evaluation: none may be.
        for algorithm in ("blake2s", "keccak", "tribus", "k12"):
            cleanups = []
            with self.subTest(algorithm=algorithm):
                try:
                    self.quiet_on(algorithm, cleanups)
                finally:
                    for cleanup in reversed(cleanups):
                        cleanup()

    def quiet_on(self, algorithm, cleanups):
        road, miner, prometheus, _ = self.watch(algorithm, 2, cleanups=cleanups)
        shares = 2 if algorithm == "tribus" else 4

        def judged_accepted():
            return sum(1 for pool in (0, 1) for _, code in road.pool.verdicts(pool) if code == 0)
        self.assertTrue(wait_until(lambda: judged_accepted() >= shares, 150), miner.text()[-3000:])
        self.assertTrue(wait_until(lambda: len(prometheus.query("veltra_board_working") or []) == 2, 60),
                        prometheus.text())
        self.assert_rules_evaluated(prometheus)
        self.assertEqual(prometheus.alerts(), [])
        sys.stderr.write("%s: %d shares accepted, no alert\n" % (algorithm, judged_accepted()))
        miner.stop()
        self.assertEqual(miner.code, 0, ending(miner))

    def test_prometheus_reads_what_the_miner_counts(self):
        def stratums(road):
            # A third coin served on the fallback pool's address, as multi-coin pools do: a pool of its own.
            listed = {"algo": "sha256", "host": "127.0.0.1", "profitability_unit": "G", "status": "online",
                      "diff": 1.0, "version": "2"}
            return [dict(listed, name="Test Main", symbol="TST", port=road.pool.ports[0], profitability=2.0,
                         order="1"),
                    dict(listed, name="Test Fallback", symbol="TSF", port=road.pool.ports[1], profitability=1.0,
                         order="2"),
                    dict(listed, name="Same Address", symbol="TSA", port=road.pool.ports[1], profitability=0.5,
                         order="3")]
        road, miner, prometheus, port = self.watch("sha256", 3, stratums)
        self.assertEqual(api_get(port, "/metrics", credentials=False)[0], 401)

        harness = road.harness
        self.assertTrue(wait_until(lambda: len(harness.serials()) == 3, 30), harness.command("list"))
        serials = harness.serials()

        def judged_accepted():
            return sum(1 for pool in (0, 1) for _, code in road.pool.verdicts(pool) if code == 0)
        self.assertTrue(wait_until(lambda: judged_accepted() >= 8, 150), miner.text()[-3000:])
        # Every board has a hash-rate series, and promtool takes the exposition as it stands.
        self.assertTrue(wait_until(lambda: sorted(m["serial"] for m, _ in
                                                  prometheus.query("veltra_board_hashrate_hashes_per_second") or [])
                                   == sorted(serials), 60),
                        (prometheus.query("veltra_board_hashrate_hashes_per_second"), serials, prometheus.text()))
        status, content_type, text = api_get(port, "/metrics")
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run(["/usr/bin/promtool", "check", "metrics"], input=text.encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + text)

        # Every board mines, since a moment of this run: the silent-board alert counts from there.
        def mining_since():
            return {m["serial"]: value for m, value in
                    prometheus.query("veltra_board_mining_start_timestamp_seconds") or []}
        self.assertTrue(wait_until(lambda: sorted(mining_since()) == sorted(serials), 60), (mining_since(), text))
        process = prometheus.query("veltra_process_start_time_seconds")[0][1]
        self.assertTrue(all(process <= value <= time.time() for value in mining_since().values()),
                        (process, mining_since()))

        # The boards stop finding; once every share has its verdict, Prometheus's sum is the miner's count.
        for serial in serials:
            self.assertTrue(harness.command("engine %s never" % serial).startswith("ok"))

        def miner_accepted():
            status, _, body = api_get(port, "/pool")
            return sum(p["accepted"] for p in json.loads(body)["response"]) if status == 200 else -1

        def settled():
            counted = miner_accepted()
            return counted == judged_accepted() and counted == miner_accepted()
        self.assertTrue(wait_until(settled, 60), (miner_accepted(), judged_accepted()))
        accepted = miner_accepted()

        def stored():
            result = prometheus.query('sum(veltra_pool_shares_total{result="accepted"})')
            return result[0][1] if result else None
        self.assertTrue(wait_until(lambda: stored() == accepted, 30), (stored(), accepted, prometheus.text()))
        rig = prometheus.query('veltra_rig_shares_total{result="accepted"}')
        self.assertEqual([value for _, value in rig], [accepted])
        boards = prometheus.query('sum(veltra_board_shares_total{result="accepted"})')
        self.assertEqual([value for _, value in boards], [accepted], "the boards' counts add up to the pools'")
        # Each pool is a series of its own, the two on one address too; the one the boards mine reads 1.
        addresses = ["127.0.0.1:%d" % port for port in road.pool.ports[:2]]
        mining = {(m["coin"], m["algorithm"], m["url"]): value for m, value in prometheus.query("veltra_pool_mining")}
        self.assertEqual(mining, {("TST", "sha256", addresses[0]): 1.0, ("TSF", "sha256", addresses[1]): 0.0,
                                  ("TSA", "sha256", addresses[1]): 0.0}, prometheus.text())
        self.assertEqual(prometheus.query('up{job="veltra"}')[0][1], 1.0)
        series = prometheus.query("veltra_board_hashrate_hashes_per_second")
        sys.stderr.write("Prometheus read: %d accepted shares (the miner counted %d), hash-rate series of %s\n"
                         % (stored(), accepted, sorted(m["serial"] for m, _ in series)))

        # The history takes its first sample at the turn of a minute: every board is in it then.
        def history():
            status, _, body = api_get(port, "/history?minutes=5")
            return json.loads(body) if status == 200 else None
        self.assertTrue(wait_until(lambda: (history() or {}).get("rig"), 130), history())
        shown = history()
        self.assertEqual(sorted(d["serial"] for d in shown["devices"]), sorted(serials))
        self.assertTrue(all(set(s) == {"time", "hashrate", "proven", "accepted", "rejected", "dropped", "temperature"}
                            for s in shown["rig"]), shown)

        # Quiet on the healthy rig until now; a board that leaves the bus raises its alert at once, due to
        # fire when the board stays away.
        self.assert_rules_evaluated(prometheus)
        self.assertEqual(prometheus.alerts(), [])
        gone = serials[0]
        self.assertTrue(harness.command("unplug " + gone).startswith("ok"))
        self.assertTrue(wait_until(lambda: prometheus.alerts("1s") == [("VeltraBoardGone", "pending", gone)], 60),
                        prometheus.alerts())
        # Every query of the dashboard, for this site and rig, is taken and has data, the alerts' too.
        for title, expression in dashboard_queries():
            self.assertTrue(prometheus.query(expression), (title, expression, prometheus.query(expression)))
        sys.stderr.write("Board %s unplugged: %s; %d dashboard queries answered\n"
                         % (gone, prometheus.alerts("1s"), len(dashboard_queries())))
        miner.stop()
        self.assertEqual(miner.code, 0, ending(miner))


class ExporterDouble:
    """A rig's /metrics on a loopback port as the miner serves them, for the alerting test: each board
    finds and has accepted a share a second, the one pool mines; `boards`, `rejecting` (every share
    from now on rejected) and `down` (the scrape answered 503) are set by the test."""

    def __init__(self, serials):
        self.boards, self.rejecting, self.down = list(serials), False, False
        self.started = time.time()
        double = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = double.text().encode()
                self.send_response(503 if double.down else 200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.target = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def text(self):
        shares = int(time.time() - self.started)
        rejected = 0
        if self.rejecting:
            rejected, shares = shares - self.rejecting, self.rejecting
        lines = []
        for serial in self.boards:
            board = 'serial="%s",algorithm="sha256"' % serial
            lines += ["veltra_board_working{%s} 1" % board, "veltra_board_temperature_celsius{%s} 60" % board,
                      "veltra_board_mining_start_timestamp_seconds{%s} %d" % (board, self.started),
                      "veltra_board_accepted_hashes_total{%s} %d" % (board, shares * 1000),
                      'veltra_board_shares_total{%s,result="accepted"} %d' % (board, shares),
                      'veltra_board_shares_total{%s,result="rejected"} %d' % (board, rejected)]
        pool = 'coin="TST",algorithm="sha256",url="pool.test:3333"'
        lines += ["veltra_pool_mining{%s} 1" % pool, "veltra_pool_connected{%s} 1" % pool,
                  'veltra_pool_shares_total{%s,result="accepted"} %d' % (pool, shares * len(self.boards)),
                  'veltra_pool_shares_total{%s,result="rejected"} %d' % (pool, rejected * len(self.boards)),
                  "veltra_rig_boards %d" % len(self.boards),
                  'veltra_rig_shares_total{result="accepted"} %d' % (shares * len(self.boards)),
                  'veltra_rig_shares_total{result="rejected"} %d' % (rejected * len(self.boards))]
        return "\n".join(lines) + "\n"

    def reject(self):
        self.rejecting = max(1, int(time.time() - self.started))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AlertsReachAPerson(unittest.TestCase):
    """Debian's prometheus and prometheus-alertmanager on the project's rules and example configuration,
    their waits shortened by the test, over two rigs of the exporter double (the miner's own figures are
    the test above's: routing needs only their series), and a webhook the test holds."""

    FACTOR = 10

    def notified(self, webhook, expected, seconds=90):
        self.assertTrue(wait_until(lambda: webhook.notifications() == expected, seconds, 0.2),
                        (webhook.notifications(), expected))

    def test_one_message_per_rig_and_alert_inhibited_and_resolved(self):
        webhook = Webhook()
        self.addCleanup(webhook.close)
        root = tempfile.mkdtemp(prefix="veltra-alerting-")
        self.addCleanup(shutil.rmtree, root, True)
        config, policy = shortened_alertmanager(os.path.join(root, "alertmanager.yml"), webhook.url, self.FACTOR)
        manager = Alertmanager(config)
        self.addCleanup(manager.close)
        rigs = {"rig-a": ExporterDouble(["A1", "A2"]), "rig-b": ExporterDouble(["B1", "B2"])}
        for rig in rigs.values():
            self.addCleanup(rig.close)
        prometheus = PrometheusServer(None, {
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "alerting": {"alertmanagers": [{"static_configs": [{"targets": ["127.0.0.1:%d" % manager.port]}]}]},
            "rule_files": [shortened_rules(os.path.join(root, "rules.yml"), self.FACTOR)],
            "scrape_configs": [{"job_name": "veltra", "scrape_interval": "1s", "scrape_timeout": "1s",
                                "static_configs": [{"targets": [rig.target], "labels": {"rig": name, "site": "s1"}}
                                                   for name, rig in rigs.items()]}]})
        self.addCleanup(prometheus.close)
        self.assertTrue(wait_until(manager.ready, 60), manager.text())
        self.assertTrue(wait_until(lambda: len(prometheus.query('up{job="veltra"} == 1') or []) == 2, 60),
                        prometheus.text())

        # Rig A rejects its shares (a warning, batched), then stops answering: its VeltraRigDown goes out
        # alone; the warning is held back by it, past the warning's group wait.
        rigs["rig-a"].reject()
        self.assertTrue(wait_until(lambda: prometheus.query(
            'ALERTS{alertname="VeltraSharesRejected",rig="rig-a",alertstate="firing"}'), 60), prometheus.alerts())
        rigs["rig-a"].down = True
        self.notified(webhook, [("firing", "VeltraRigDown", "rig-a", "")])
        self.assertTrue(wait_until(lambda: any(name == "VeltraSharesRejected" and state == "suppressed" and by
                                               for name, _, state, by in manager.alerts()), 30), manager.alerts())
        # Nothing else comes while the warning's group wait (counted from before) runs out.
        warning = [r for r in policy["route"]["routes"] if r["matchers"] == ['severity="warning"']][0]
        self.assertFalse(wait_until(lambda: webhook.notifications() != [("firing", "VeltraRigDown", "rig-a", "")],
                                    seconds_of(warning["group_wait"]) + 5, 0.5), webhook.notifications())

        # A board leaves rig B: one message for that board; it comes back: the message that it is over.
        rigs["rig-b"].boards.remove("B2")
        self.notified(webhook, [("firing", "VeltraRigDown", "rig-a", ""), ("firing", "VeltraBoardGone", "rig-b", "B2")])
        rigs["rig-b"].boards.append("B2")
        self.notified(webhook, [("firing", "VeltraRigDown", "rig-a", ""), ("firing", "VeltraBoardGone", "rig-b", "B2"),
                                ("resolved", "VeltraBoardGone", "rig-b", "B2")])
        sys.stderr.write("Alertmanager sent: %s\n" % webhook.notifications())


if __name__ == "__main__":
    PROGRAM = Program(sys.argv[1])
    HARNESS = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
