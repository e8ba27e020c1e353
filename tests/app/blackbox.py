#!/usr/bin/python3
"""Black-box test of the running miner's HTTP API and IPC channel; Python's standard library only.

Usage: blackbox.py PROGRAM SCRATCH
Starts PROGRAM as a miner with its configuration and data folder under SCRATCH, checks every HTTP route
with its exact JSON, authentication, the IPC channel (abstract socket "veltra-cli.ipc", the request as
sent, the reply as a 4-byte length in host byte order and the text), a refused second start, and the
stop and restart commands with their exit codes, and, in the run that ends with the restart, what it
tells a service manager through NOTIFY_SOCKET (READY=1 once the channel answers, its status line, the
watchdog's keep-alive, STOPPING=1). Meant to run in a network and IPC namespace of its
own (the channel name and the API port are then its own). Prints one line per failure; exit code 0
when everything held.
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vlib", "comm"))
import ipc_client  # noqa: E402  the channel's address and framing, shared with the server's own tests

PROGRAM, SCRATCH = sys.argv[1], sys.argv[2]
PORT = 9123
FAILURES = []
ENVELOPE_EMPTY = '{"result":true,"error":null,"response":[]}'
UNKNOWN = '{"result":false,"error":"Unknown command"}'
NUM = r"-?[0-9]+"
REAL = r"-?[0-9]+\.[0-9]{6}"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def ipc(request, timeout=3.0):
    """One exchange on the channel; None when there is no answer."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(ipc_client.address("veltra-cli.ipc"))
        sock.sendall(request.encode())
        head = ipc_client.read_exactly(sock, 4)
        if head is None:
            return None
        (length,) = struct.unpack("=I", head)
        data = ipc_client.read_exactly(sock, length)
        return None if data is None else data.decode("utf-8", "replace")
    except OSError:
        return None
    finally:
        sock.close()


def http(method, path, body=None, headers=None):
    """(status, headers, body text); status 0 when the server did not answer."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=body, method=method,
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status, reply.headers, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()
    except OSError:
        return 0, {}, ""


def write_conf(path, settings):
    with open(path, "w") as f:
        json.dump(settings, f)
    # The watcher compares modification times: make sure this write is seen as a change.
    later = time.time() + 2
    os.utime(path, (later, later))


def start(conf, data, log, notify=None):
    """The miner; with notify (a socket path) it tells the service manager there, with a 3 s watchdog
    set for its own PID as systemd sets it."""
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    command = [PROGRAM, "-conf=" + conf, "-datadir=" + data]
    if notify:
        env.update(NOTIFY_SOCKET=notify, WATCHDOG_USEC="3000000")
        command = ["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$0" "$@"'] + command
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env)


class ServiceManager:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket that keeps what it is told."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []

    def wait_for(self, text, seconds, then=None):
        """Waits for a notification holding the line text; runs then() at once when it comes, before
        reading on; whether it came."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append(message)
            if text in message.split("\n"):
                if then:
                    then()
                return True
        return False


def ready():
    status, _, body = http("GET", "/stats")
    return status == 200 and '"status":"Ready"' in body


def routes(pid):
    status, headers, body = http("GET", "/")
    check(status == 200 and body == '{"code":500,"error":"Only JSON commands via HTTP POST method accepted here"}',
          "GET / answered %d %r" % (status, body))
    check(headers.get("Content-type") == "application/json", "GET / content type %r" % headers.get("Content-type"))
    for path in ("/device", "/pool", "/firmware", "/device/more"):
        status, _, body = http("GET", path)
        check(status == 200 and body == ENVELOPE_EMPTY, "GET %s answered %d %r" % (path, status, body))
    status, _, body = http("GET", "/stats")
    pattern = (r'\{"version":"Veltra CLI 1\.0\.3RC11","status":"Ready","miners":0,"uptime":%s,"pid":%d,'
               r'"online":false,"cloud":false,"coins":"","accepted":0,"rejected":0,"ram":%s,"cpu":%s\}$'
               % (NUM, pid, NUM, REAL))
    check(status == 200 and re.match(pattern, body), "GET /stats answered %d %r" % (status, body))
    status, _, body = http("GET", "/sysinfo")
    pattern = (r'\{"cpu":"[^"]*","arch":"[^"]*","platform":"[^"]*","os":"[^"]*","ram":"[^"]*","vram":"[^"]*",'
               r'"timestamp":%s,"vram_used":%s,"vram_velt":%s,"ram_used":%s,"ram_velt":%s,"cpu_all":%s,'
               r'"cpu_velt":%s,"sw":"veltra-cli v1\.0\.3RC11"\}$' % (NUM, NUM, NUM, NUM, NUM, REAL, REAL))
    check(status == 200 and re.match(pattern, body), "GET /sysinfo answered %d %r" % (status, body))
    status, _, body = http("GET", "/log")
    check(status == 200 and isinstance(json.loads(body or "null"), list), "GET /log answered %d" % status)
    for path in ("/nothing", "/devices"):
        status, headers, body = http("GET", path)
        check(status == 404 and body == '{ "code":404, "error":"Not Found"}', "GET %s answered %d %r" % (path, status, body))
        check(headers.get("Content-type") == "text/html", "404 content type %r" % headers.get("Content-type"))
    status, _, body = http("POST", "/", b'{"cmd":"status","params":[]}')
    pattern = (r'\{"result":true,"error":null,"response":\[\{"status":"Running","running":true,"pid":%d,'
               r'"version":"1\.0\.3RC11","api":true,"api_port":%d,"api_bind":"127\.0\.0\.1","www":true,'
               r'"www_port":%d,"www_bind":"127\.0\.0\.1","uptime":%s\}\]\}$' % (pid, PORT, PORT, NUM))
    check(status == 200 and re.match(pattern, body), "POST status answered %d %r" % (status, body))
    status, _, body = http("POST", "/", b'{"cmd":"status"}')
    check(status == 200 and body == UNKNOWN, "POST without params answered %r" % body)
    status, _, body = http("POST", "/", b'{"cmd":"stop","params":[]}', {"Origin": "http://evil.example"})
    check(status == 403, "a command from another origin answered %d" % status)
    rebinding = "evil.example:%d" % PORT
    status, _, body = http("POST", "/", b'{"cmd":"stop","params":[]}',
                           {"Host": rebinding, "Origin": "http://" + rebinding})
    check(status == 403, "a command for a rebinding host name answered %d" % status)
    for host in ("localhost:%d" % PORT, "127.0.0.1:%d" % PORT, "[::1]:%d" % PORT):
        status, _, body = http("POST", "/", b'{"cmd":"status","params":[]}', {"Host": host, "Origin": "http://" + host})
        check(status == 200, "a command for host %s answered %d" % (host, status))
    status, _, body = http("POST", "/", b'{"cmd":"purgecache","params":[]}')
    check(body == '{"result":true,"error":null,"response":[{"firmware":0,"miningmanager":0,"stratummanager":0}]}',
          "purgecache answered %r" % body)


def channel(pid):
    reply = ipc('{"cmd":"status","params":[]}')
    check(reply is not None and json.loads(reply)["response"][0]["pid"] == pid, "IPC status answered %r" % reply)
    check(ipc('{"cmd":"nothing","params":[]}') == UNKNOWN, "IPC unknown command")
    reply = ipc('{"cmd":"listpool","params":[]}')
    check(reply == ENVELOPE_EMPTY, "IPC listpool answered %r" % reply)
    reply = ipc('{"cmd":"enablepool","params":["rvn",1]}')
    check(reply == '{"result":true,"error":null,"response":[{"ok":[],"fail":[],"unknown":["rvn"]}]}',
          "IPC enablepool answered %r" % reply)


def second_start(conf, data, pid):
    run = subprocess.run([PROGRAM, "-conf=" + conf, "-datadir=" + data], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=30)
    out = run.stdout.decode("utf-8", "replace")
    check(run.returncode == 1, "a second start ended with %d" % run.returncode)
    check("Veltra CLI v.1.0.3RC11 is already running with PID %d." % pid in out,
          "a second start printed %r" % out[-600:])
    check("   Status :  Running  with PID: %d for " % pid in out, "no running status line")
    check("   API srv:  On   at http://127.0.0.1:%d" % PORT in out, "no API line")
    check("\x1b" not in out, "terminal control codes in output that is no terminal")


def authentication(conf, settings):
    write_conf(conf, dict(settings, apiuser="admin", apipass="s3cret"))
    check(wait_until(lambda: http("GET", "/stats")[0] == 401, 10), "credentials were not required after a reload")
    status, headers, body = http("GET", "/nothing")
    check(status == 401 and body == '{ "code":401, "error":"Unauthorized"}', "401 body %r" % body)
    check(headers.get("WWW-Authenticate") == 'Basic realm="veltra API"', "no WWW-Authenticate header")
    good = "Basic " + base64.b64encode(b"admin:s3cret").decode()
    check(http("GET", "/stats", headers={"Authorization": good})[0] == 200, "right credentials refused")
    check(http("GET", "/stats", headers={"Authorization": "Basic YWRtaW46"})[0] == 401, "wrong credentials taken")
    check(http("GET", "/stats", headers={"Authorization": "Basic \x7f\x01==="})[0] == 401, "malformed header")
    log = open(os.path.join(SCRATCH, "miner.log"), "rb").read()
    check(b"s3cret" not in log and base64.b64encode(b"admin:s3cret") not in log, "a credential reached the log")
    write_conf(conf, settings)
    check(wait_until(lambda: http("GET", "/stats")[0] == 200, 10), "credentials still required")


def main():
    data = os.path.join(SCRATCH, "data")
    os.makedirs(data, exist_ok=True)
    conf = os.path.join(SCRATCH, "veltra.conf")
    settings = {"api": True, "apiport": PORT, "apibind": "127.0.0.1", "user": "tester@example.com",
                "logwww": True}
    write_conf(conf, settings)
    with open(os.path.join(SCRATCH, "miner.log"), "wb") as log:
        run_miner(conf, data, log, lambda miner: first_run(conf, settings, data, miner), 0)
        manager = ServiceManager(os.path.join(SCRATCH, "notify"))
        run_miner(conf, data, log, lambda miner: notified_run(manager), 29, manager)
        check(manager.wait_for("STOPPING=1", 5), "no STOPPING=1 at the restart: %r" % manager.messages[-3:])


def first_run(conf, settings, data, miner):
    routes(miner.pid)
    channel(miner.pid)
    second_start(conf, data, miner.pid)
    authentication(conf, settings)
    reply = ipc('{"cmd":"stop","params":[]}')
    check(reply == '{"result":true,"error":null,"response":[{"pid":%d}]}' % miner.pid, "IPC stop answered %r" % reply)


def restart(miner):
    status, _, body = http("POST", "/", b'{"cmd":"restart","params":[]}')
    check(status == 200 and body == '{"result":true,"error":null}', "restart answered %d %r" % (status, body))


def notified_run(manager):
    """READY=1 came once the channel answered (run_miner checked); the status line came with it, and the
    main loop's keep-alive keeps coming, a third of the 3 s watchdog apart; then a restart."""
    ready_message = next(m for m in manager.messages if "READY=1" in m.split("\n"))
    # No board, no pool: nothing proven, and the line says why.
    check(re.search(r"^STATUS=0 of 0 boards mining: no work from a pool$", ready_message, re.M),
          "READY=1 came without the status line: %r" % ready_message)
    for n in range(3):
        if not check(manager.wait_for("WATCHDOG=1", 20), "WATCHDOG=1 number %d did not come" % (n + 1)):
            break
    restart(None)


def run_miner(conf, data, log, steps, exit_code, manager=None):
    """Starts the miner, runs the steps once it is ready, and expects it to end with exit_code. With a
    service manager, ready is its READY=1, at which the channel must answer at once."""
    miner = start(conf, data, log, manager.path if manager else None)
    answered = []
    try:
        if manager:
            came = manager.wait_for("READY=1", 30, lambda: answered.append(ipc('{"cmd":"status","params":[]}')))
            if not check(came, "no READY=1: %r" % manager.messages):
                return
            check(answered[0] is not None, "at READY=1 the channel did not answer")
        if not check(wait_until(ready, 30), "the miner did not become ready"):
            return
        steps(miner)
        try:
            check(miner.wait(timeout=20) == exit_code, "the miner ended with %s" % miner.returncode)
        except subprocess.TimeoutExpired:
            check(False, "the miner did not end")
    finally:
        if miner.poll() is None:
            miner.kill()
            miner.wait()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # any surprise is a failure with its text, never a hang
        FAILURES.append("exception: %r" % error)
    for failure in FAILURES:
        print(failure)
    if FAILURES:
        print("--- miner output (tail) ---")
        try:
            print(open(os.path.join(SCRATCH, "miner.log"), "rb").read()[-3000:].decode("utf-8", "replace"))
        except OSError:
            pass
    sys.exit(1 if FAILURES else 0)
