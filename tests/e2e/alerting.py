"""Alerting for the tests: Debian's prometheus-alertmanager on a loopback port, a webhook receiver the
test holds, and copies of the project's rules and Alertmanager configuration made with their waits
shortened (never kept by hand)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

from program import free_port

MONITORING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "monitoring")
UNITS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}


def seconds(duration):
    """A Prometheus duration ("1m30s") in seconds."""
    return sum(float(n) * UNITS[unit] for n, unit in re.findall(r"(\d+)(ms|s|m|h)", duration))


def duration(value):
    return "%dms" % max(1, round(value * 1000))


def shortened_rules(path, factor):
    """The project's alert rules written to path with each rule's for: divided by factor."""
    with open(os.path.join(MONITORING, "veltra-alerts.yml")) as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = duration(seconds(rule["for"]) / factor)
    with open(path, "w") as f:
        yaml.safe_dump(rules, f)
    return path


def alert_rules():
    """The names of the project's alert rules."""
    with open(os.path.join(MONITORING, "veltra-alerts.yml")) as f:
        return [rule["alert"] for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]


def shortened_alertmanager(path, webhook, factor):
    """monitoring/veltra-alertmanager.yml written to path with its group waits and intervals divided by
    factor and its webhook receiver posting to webhook."""
    with open(os.path.join(MONITORING, "veltra-alertmanager.yml")) as f:
        config = yaml.safe_load(f)

    def shorten(route):
        for key in ("group_wait", "group_interval"):
            if key in route:
                route[key] = duration(seconds(route[key]) / factor)
        for child in route.get("routes", []):
            shorten(child)
    shorten(config["route"])
    for receiver in config["receivers"]:
        for hook in receiver.get("webhook_configs", []):
            hook["url"] = webhook
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path, config


class Webhook:
    """An HTTP server on loopback taking Alertmanager's webhook posts: notifications() lists each alert
    of each message as (status, alertname, rig, serial), in the order they came; arrivals() the time
    (time.time()) each message came."""

    def __init__(self):
        self.messages, self.times, self.lock = [], [], threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with owner.lock:
                    owner.messages.append(json.loads(body))
                    owner.times.append(time.time())
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/veltra" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def notifications(self):
        with self.lock:
            return [(a["status"], a["labels"].get("alertname"), a["labels"].get("rig", ""), a["labels"].get("serial", ""))
                    for m in self.messages for a in m["alerts"]]

    def arrivals(self):
        with self.lock:
            return list(self.times)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Served:
    """A server process of the tests with a folder (root) and a log file of its own."""

    def text(self):
        """The end of its log."""
        with open(self.log.name, errors="replace") as f:
            return f.read()[-3000:]

    def close(self):
        """Kills it and removes its folder."""
        self.process.kill()
        self.process.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Alertmanager(Served):
    """Debian's prometheus-alertmanager on a loopback port, alone (no cluster), on the configuration
    given, with a data folder of its own."""

    def __init__(self, config, port=None):
        self.root = tempfile.mkdtemp(prefix="veltra-alertmanager-")
        self.port = port or free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = open(os.path.join(self.root, "alertmanager.log"), "wb")
        self.process = subprocess.Popen(["/usr/bin/prometheus-alertmanager", "--config.file=" + config,
                                         "--storage.path=" + os.path.join(self.root, "data"),
                                         "--web.listen-address=127.0.0.1:%d" % self.port,
                                         "--cluster.listen-address="],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def get(self, path):
        """The JSON of a GET of the API v2, or None."""
        try:
            with urllib.request.urlopen(self.url + "/api/v2" + path, timeout=5) as answer:
                return json.loads(answer.read())
        except OSError:
            return None

    def ready(self):
        return self.get("/status") is not None

    def alerts(self):
        """The alerts it holds as (alertname, rig, state, inhibited by)."""
        return [(a["labels"].get("alertname"), a["labels"].get("rig", ""), a["status"]["state"],
                 a["status"]["inhibitedBy"]) for a in self.get("/alerts") or []]

    def active_silences(self):
        """The silences not yet expired."""
        return [s for s in self.get("/silences") or [] if s["status"]["state"] != "expired"]

