#!/usr/bin/python3
"""Black-box tests of the built program: exit codes, command line and local commands, the client
commands against a running miner, keys typed at its terminal, configuration reload and the update
checker, each run in a scratch folder of its own with the doubles on loopback.

    program_test.py PATH/TO/veltra-cli [unittest options]
"""
import ctypes
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import MakerServices, Program, Scratch, free_port, make_image, process_stat, wait_until  # noqa: E402

PROGRAM = None


def api_answers(port):
    """True when the HTTP API on the port answers its report route."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/sysinfo" % port, timeout=2) as answer:
            return answer.status == 200
    except (urllib.error.URLError, ConnectionError, OSError):
        return False


def freeze_while_holding_the_channel(process):
    """Stops the process the moment the miner's channel name is bound (by it: nothing else runs), until
    it ends; True when it stopped and still holds the name."""
    def bound():
        with open("/proc/net/unix") as table:
            # The abstract name, padded with zero bytes (shown as "@") to the whole path field.
            return any(" @veltra-cli.ipc@" in line for line in table)

    def halted():
        return process_stat(process.pid)[0] in ("T", "Z")

    while process.poll() is None:
        if bound():
            process.send_signal(signal.SIGSTOP)
            wait_until(halted, 5, 0.001)
            if bound():
                return True
            process.send_signal(signal.SIGCONT)
    return False


def line_mode_and_flow_control(fd):
    """The terminal's line buffering and flow control flags (0 when off)."""
    mode = termios.tcgetattr(fd)
    return mode[3] & termios.ICANON, mode[0] & termios.IXON


def own_ipc_namespace():
    """True when this process has System V objects of its own (isolated.sh), not those of its starter."""
    try:
        return os.readlink("/proc/self/ns/ipc") != os.readlink("/proc/%d/ns/ipc" % os.getppid())
    except OSError:
        return False


def hold_semaphore_as(key_file, uid):
    """Removes the semaphore named by the key file, if any, and makes it again as the user uid would:
    open to all and taken (a new semaphore is 0). Returns a function that removes it."""
    libc = ctypes.CDLL(None, use_errno=True)
    ipc_creat, ipc_excl, ipc_rmid = 0o1000, 0o2000, 0
    if not os.path.exists(key_file):
        os.close(os.open(key_file, os.O_RDWR | os.O_CREAT, 0o640))
    key = libc.ftok(key_file.encode(), ord("Q"))
    old = libc.semget(key, 1, 0)
    if old != -1:
        libc.semctl(old, 0, ipc_rmid)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            code = 0 if libc.semget(key, 1, ipc_creat | ipc_excl | 0o666) != -1 else 2
        finally:
            os._exit(code)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        raise OSError("no semaphore made as uid %d" % uid)
    return lambda: libc.semctl(libc.semget(key, 1, 0), 0, ipc_rmid)


class Case(unittest.TestCase):
    def scratch(self, settings=None, **kwargs):
        scratch = Scratch(settings, **kwargs)
        self.addCleanup(scratch.remove)
        return scratch

    def miner(self, scratch, **kwargs):
        miner = PROGRAM.start(scratch, **kwargs)
        self.addCleanup(miner.stop)
        self.assertTrue(miner.ready(), miner.text())
        return miner


class ExitCodes(Case):
    def test_bad_configuration_ends_with_1(self):
        scratch = self.scratch("{ not json")
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 1, out)
        self.assertIn("Failed to load config file. Please fix config errors and restart.", out)

    def test_no_image_with_downloads_off_ends_with_0_before_any_board_or_pool(self):
        scratch = self.scratch(image=False)
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("No firmware images availabe. Enable image download or provide valid images at "
                      + os.path.join(scratch.data, "firmware") + "/\n", out)
        self.assertTrue(out.rstrip().endswith("+ Bye!"), out)
        self.assertNotIn("Starting Device Manager", out)

    def test_sigterm_and_sigint_end_with_0_at_once(self):
        for number, line in ((signal.SIGTERM, "SIGTERM received, exiting"), (signal.SIGINT, "SIGINT received, exiting")):
            with self.subTest(signal=line):
                miner = self.miner(self.scratch())
                miner.signal(number)
                self.assertEqual(miner.wait(20), 0, miner.text())
                self.assertIn(line, miner.text())
                self.assertNotIn("Stopping Pool Manager", miner.text())

    def test_another_users_file_at_the_old_channel_name_outlives_a_miners_start_and_end(self):
        """The channel is an abstract name; old versions' was the file /tmp/veltra-cli.ipc. A file of
        nobody's there (in a /tmp of the miner's own mount namespace) is left as it is by a start and a normal
        end, and by a start ended with SIGTERM."""
        if os.geteuid() != 0:
            self.skipTest("needs root to give the file to nobody and to mount a /tmp of the miner's own")
        for end in ("restart", "sigterm"):
            with self.subTest(end=end):
                scratch = self.scratch()
                own_tmp = os.path.join(scratch.root, "tmp")
                # What the miner needs of the host's /tmp (the scratch, and the checkout when it lies there)
                # bound into its own /tmp at the same paths, so that its options and its binary hold there.
                needed = {scratch.root}
                binary = os.path.realpath(PROGRAM.binary)
                if binary.startswith("/tmp/"):
                    needed.add("/tmp/" + binary.split("/")[2])
                for path in needed:
                    os.makedirs(os.path.join(own_tmp, os.path.basename(path)))
                name = os.path.join(own_tmp, "veltra-cli.ipc")
                with open(name, "w") as f:
                    f.write("nobody's\n")
                os.chown(name, NOBODY, NOBODY)
                binds = " && ".join('mount --bind "%s" "$0/%s"' % (path, os.path.basename(path)) for path in needed)
                prefix = ["unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                          binds + ' && mount --rbind "$0" /tmp && exec "$@"', own_tmp]
                miner = PROGRAM.start(scratch, prefix=prefix)
                self.addCleanup(miner.stop)
                self.assertTrue(miner.ready(), miner.text())
                if end == "restart":
                    code, out = PROGRAM.run(["restart"], scratch)
                    self.assertEqual(code, 0, out)
                    self.assertEqual(miner.wait(30), 29, miner.text())
                    self.assertIn("Bye!", miner.text())
                else:
                    miner.signal(signal.SIGTERM)
                    self.assertEqual(miner.wait(20), 0, miner.text())
                self.assertEqual(os.stat(name).st_uid, NOBODY, miner.text())
                with open(name) as f:
                    self.assertEqual(f.read(), "nobody's\n")

    def test_abort_and_segfault_end_with_29(self):
        for number in (signal.SIGABRT, signal.SIGSEGV):
            with self.subTest(signal=number):
                miner = self.miner(self.scratch())
                miner.signal(number)
                self.assertEqual(miner.wait(20), 29, miner.text())
                self.assertIn("SIGSEGV received", miner.text())

    def test_restart_request_ends_with_29_after_a_normal_shutdown(self):
        scratch = self.scratch()
        miner = self.miner(scratch)
        code, out = PROGRAM.run(["restart"], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("+ Restarted veltra-cli", out)
        self.assertEqual(miner.wait(30), 29, miner.text())
        self.assertIn("Bye!", miner.text())

    def test_second_instance_is_refused_with_1_and_shows_the_running_one(self):
        scratch = self.scratch()
        miner = self.miner(scratch)
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 1, out)
        self.assertIn("is already running with PID %d." % miner.pid, out)
        self.assertIn("Status :  Running  with PID: %d" % miner.pid, out)
        self.assertNotIn("Starting miner", out)

    def test_a_start_up_lock_held_by_another_user_ends_a_start_and_a_command_with_1(self):
        # Another local account made the lock before the first start: both name it and its owner, and
        # give up after its 5 s instead of waiting for ever.
        if os.geteuid() != 0 or not own_ipc_namespace():
            self.skipTest("needs root and an IPC namespace of its own")
        self.addCleanup(hold_semaphore_as("/tmp/qipc_systemsem_veltraclilock", 65534))
        scratch = self.scratch()
        line = ('Another process holds the lock "veltra-cli-lock" (/tmp/qipc_systemsem_veltraclilock), owned by '
                'user nobody (uid 65534): not free within 5 s. Exiting.')
        started = time.monotonic()
        miner = PROGRAM.start(scratch)
        self.addCleanup(miner.stop)
        code, out = PROGRAM.run(["status"], scratch, timeout=60)
        status_seconds = time.monotonic() - started
        self.assertEqual(code, 1, out)
        self.assertIn(line, out)
        self.assertEqual(miner.wait(60), 1, miner.text())
        start_seconds = time.monotonic() - started
        self.assertIn(line, miner.text())
        self.assertNotIn("Starting miner", miner.text())
        sys.stderr.write("\n  lock held: a start ended after %.1f s, a status after %.1f s\n"
                         % (start_seconds, status_seconds))
        self.assertLess(max(start_seconds, status_seconds), 20)

    def test_a_start_beside_a_client_command_is_refused_only_when_a_miner_runs(self):
        # No miner runs. A `status` command is frozen the moment it holds the channel name, should it
        # ever; a miner started meanwhile (no image, downloads off: it ends with 0 once let in) must not
        # take it for a running miner. Several tries, in case one lets go between sight and freeze.
        scratch = self.scratch(image=False)
        held = None
        for _ in range(3):
            client = subprocess.Popen([PROGRAM.binary] + scratch.options() + ["status"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=PROGRAM.env)
            self.addCleanup(client.wait)
            self.addCleanup(client.send_signal, signal.SIGCONT)
            held = freeze_while_holding_the_channel(client)
            if held:
                break
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 0, "beside a status command %s the name:\n%s" % ("frozen holding" if held else
                                                                                "that never held", out))
        self.assertIn("No firmware images availabe", out)


class CommandLine(Case):
    def test_help_prints_the_commands_without_a_configuration(self):
        code, out = PROGRAM.run(["--HELP"])
        self.assertEqual(code, 0, out)
        for line in ("================ Local Commands ================",
                     "-conf=PATH      Overrides default configration file.",
                     "-program   Program specified device(s) with algo. Use '-program help' for more info.",
                     "restart    Restart miern software",
                     "update [help] [firmware|software|all]"):
            self.assertIn(line + "\n", out)

    def test_topics_and_refusals_of_the_local_commands(self):
        scratch = self.scratch()
        cases = [
            (["-program", "help"], 0, "veltra-cli -program [algo|fwid] [device1] [device2]..."),
            (["-ls", "-resetall"], 1, "\n\tInvalid Param: Program optiosn -ls and -resetall can not be used together\n"),
            (["-program"], 1, "Invalid argument(s) supplied"),
            (["-program", "../../../etc/passwd", "all"], 1, "Invalid algo or firmware image ID: ../../../etc/passwd"),
            # An algorithm without an image in the firmware folder: the command downloads none.
            (["-program", "keccak", "all"], 1,
             "No keccak image in the firmware folder %s: start the miner with image downloads on to fetch one, "
             "or copy the image there\n" % os.path.join(scratch.data, "firmware", "")),
            (["-program", "0710010A00000001"], 1, "Can't find device(s) to program"),
            (["-ls"], 0, "List of connected devices:\n" + "=" * 60 + "\n\tNo connected devices found\n"),
            (["status"], 1, "Veltra CLI is not started. Please start the CLI and try again"),
            # The topics of the client commands are printed only while a miner runs.
            (["list", "help"], 1, "Veltra CLI is not started. Please start the CLI and try again"),
            (["enable", "help"], 1, "Veltra CLI is not started. Please start the CLI and try again"),
        ]
        for args, expected_code, text in cases:
            with self.subTest(args=args):
                code, out = PROGRAM.run(args, scratch)
                self.assertEqual(code, expected_code, out)
                self.assertIn(text, out)
        code, out = PROGRAM.run(["-ls", "-resetall"], scratch)
        self.assertNotIn("List of connected devices", out)

    def test_a_reply_that_could_not_be_written_ends_with_1_a_reader_that_left_does_not(self):
        # Every command's reply, printed as it came (-ls) or as lines through the console (the client
        # commands): to /dev/full the command ends with 1 and says so once; into a pipe whose reader has
        # read all it wants (every write meets EPIPE) it stays a success.
        scratch = self.scratch()
        self.miner(scratch)
        reader, writer = os.pipe()
        os.close(reader)
        self.addCleanup(os.close, writer)
        lost = "The command's output could not be written to standard output: No space left on device\n"
        commands = (["-ls"], ["status"], ["list", "pools"], ["list", "firmware", "-v"], ["list", "devices"],
                    ["info", "system"])
        with open("/dev/full", "wb") as full:
            for args in commands:
                for out, expected_code, says in ((full, 1, 1), (writer, 0, 0)):
                    with self.subTest(args=args, out="/dev/full" if out is full else "a pipe without reader"):
                        done = subprocess.run([PROGRAM.binary] + scratch.options() + args, stdin=subprocess.DEVNULL,
                                              stdout=out, stderr=subprocess.PIPE, env=PROGRAM.env, timeout=60)
                        error = done.stderr.decode(errors="replace")
                        self.assertEqual(done.returncode, expected_code, error)
                        self.assertEqual(error.count(lost), says, error)

    def test_status_commands_at_the_same_moment_without_a_miner_never_meet_an_old_version(self):
        # Each command only reads the instance record: none takes another's for an old miner.
        scratch = self.scratch()
        results = []

        def loop():
            for _ in range(40):
                results.append(PROGRAM.run(["status"], scratch))

        loops = [threading.Thread(target=loop) for _ in range(8)]
        for each in loops:
            each.start()
        for each in loops:
            each.join()
        # Before commands stopped writing a record, one in about a hundred here said so.
        self.assertEqual(len(results), 320)
        old = [out for _, out in results if "Found old versions" in out]
        self.assertEqual(len(old), 0, "%d of 320 met an old version:\n%s" % (len(old), "".join(old[:1])))
        for code, out in results:
            self.assertEqual(code, 1, out)
            self.assertIn("Veltra CLI is not started. Please start the CLI and try again", out)

    def test_clean_removes_files_of_the_named_folders_only(self):
        scratch = self.scratch()
        files = {name: os.path.join(scratch.data, name)
                 for name in ("cache/stratum.cache", "log/error.log", "backup/old.conf", "firmware/catalogue.cache")}
        for path in files.values():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        os.makedirs(os.path.join(scratch.data, "cache", "keep"))
        outside = os.path.join(scratch.root, "precious")
        open(outside, "w").close()
        os.symlink(outside, os.path.join(scratch.data, "log", "link.log"))

        code, out = PROGRAM.run(["-clean", "cache", "extra"], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("Cleaning up temporary files...", out)
        self.assertIn("+ Removed " + files["cache/stratum.cache"], out)
        self.assertIn("+ Removed " + files["firmware/catalogue.cache"], out)
        self.assertTrue(os.path.exists(files["log/error.log"]))
        self.assertTrue(os.path.exists(os.path.join(scratch.data, "firmware", "0710010A00000001.img")))

        code, out = PROGRAM.run(["-clean", "bogus"], scratch)
        self.assertEqual(code, 1, out)
        self.assertIn("Nothing to clean: name all, cache, log(s) or backup(s)", out)
        self.assertTrue(os.path.exists(files["log/error.log"]))

        code, out = PROGRAM.run(["-clean"], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("+ Cleaning up finished", out)
        self.assertFalse(os.path.exists(files["log/error.log"]))
        self.assertFalse(os.path.exists(files["backup/old.conf"]))
        self.assertTrue(os.path.isdir(os.path.join(scratch.data, "cache", "keep")))
        self.assertTrue(os.path.exists(outside))

    def test_missing_conf_file_and_unusable_data_folder_fall_back_with_a_warning(self):
        scratch = self.scratch(image=False)
        fallback = os.path.join(scratch.data, "veltra.conf")
        os.replace(scratch.conf, fallback)
        missing = os.path.join(scratch.root, "missing.conf")
        code, out = PROGRAM.run(["-conf=" + missing, "-datadir=" + scratch.data])
        self.assertEqual(code, 0, out)
        self.assertIn("[CONF] Found config at: " + fallback, out)
        self.assertIn("Config file %s not found: not used" % missing, out)
        self.assertNotIn("Error loading config", out)

        plain_file = os.path.join(scratch.root, "plain")
        open(plain_file, "w").close()
        at_home = Program(PROGRAM.binary, env=dict(PROGRAM.env, HOME=scratch.root))
        for not_a_folder in (os.path.join(scratch.root, "no-such-folder"), plain_file):
            with self.subTest(data_folder=not_a_folder):
                code, out = at_home.run(["-datadir=" + not_a_folder, "-h"])
                self.assertEqual(code, 0, out)
                self.assertIn("Data folder %s is not a writable folder: not used, %s/.veltra/ instead"
                              % (not_a_folder, scratch.root), out)
                self.assertNotIn("Using %s/ as data folder" % not_a_folder, out)

    def run_as_another_user(self, scratch, folders, args):
        """Runs the program as nobody (root reads and enters everything) with HOME at scratch/home, after
        giving the folders (path: mode) their modes: (exit code, output)."""
        home = os.path.join(scratch.root, "home")
        for folder, mode in [(scratch.root, 0o755), (home, 0o777)] + list(folders):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, mode)
        above = os.path.dirname(scratch.root)
        while above != "/":
            if not os.stat(above).st_mode & 0o001:
                self.skipTest("%s is closed to other users" % above)
            above = os.path.dirname(above)
        as_user = Program(PROGRAM.binary, env=dict(PROGRAM.env, HOME=home))
        try:
            return as_user.run(args, user=65534 if os.geteuid() == 0 else None)
        except PermissionError:
            self.skipTest("no user but root here (a user namespace that maps root alone)")

    def test_a_data_folder_that_cannot_be_entered_falls_back_with_a_warning(self):
        scratch = self.scratch(image=False)
        home, sixsix = os.path.join(scratch.root, "home"), os.path.join(scratch.root, "sixsix")
        code, out = self.run_as_another_user(scratch, [(sixsix, 0o666)],
                                             ["-conf=" + scratch.conf, "-datadir=" + sixsix, "-h"])
        self.assertEqual(code, 0, out)
        self.assertIn("Data folder %s is not a writable folder: not used, %s/.veltra/ instead" % (sixsix, home), out)
        self.assertNotIn("Using %s/ as data folder" % sixsix, out)

    def test_a_configuration_the_user_may_not_read_is_said_so_with_the_reason(self):
        scratch = self.scratch(image=False)
        os.chmod(scratch.conf, 0o000)  # unreadable to a user other than root
        code, out = self.run_as_another_user(scratch, [(scratch.data, 0o777)],
                                             ["-conf=" + scratch.conf, "-datadir=" + scratch.data])
        self.assertEqual(code, 1, out)
        self.assertIn("Error loading config (not readable: Permission denied): " + scratch.conf, out)
        self.assertIn("Failed to load config file. Please fix config errors and restart.", out)
        self.assertNotIn("Invalid JSON", out)

    def test_space_form_of_the_options_is_taken(self):
        scratch = self.scratch(image=False, conf_name="spaced.conf")
        code, out = PROGRAM.run(["-conf", scratch.conf, "-datadir", scratch.data])
        self.assertEqual(code, 0, out)
        self.assertIn("[CONF] Found config at: " + scratch.conf, out)
        self.assertIn("provide valid images at " + os.path.join(scratch.data, "firmware") + "/", out)
        self.assertNotIn("not used", out)

    def test_paths_with_an_equals_sign_are_taken_whole_in_both_forms(self):
        scratch = self.scratch(image=False, conf_name="a=b.conf")
        data = os.path.join(scratch.root, "pool=kcn")
        os.makedirs(data)
        at_home = Program(PROGRAM.binary, env=dict(PROGRAM.env, HOME=scratch.root))  # a fallback stays here
        for options in (["-conf=" + scratch.conf, "-datadir=" + data], ["-conf", scratch.conf, "-datadir", data],
                        ["--CONF=" + scratch.conf, "--datadir=" + data]):
            with self.subTest(options=options):
                code, out = at_home.run(options)
                self.assertEqual(code, 0, out)
                self.assertIn("[CONF] Found config at: " + scratch.conf, out)
                self.assertIn("provide valid images at " + os.path.join(data, "firmware") + "/", out)
                self.assertNotIn("not used", out)

    def test_conf_path_keeps_its_case_and_help_word_goes_on_to_start(self):
        scratch = self.scratch(image=False, conf_name="My Miner.CONF")
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("[CONF] Found config at: " + scratch.conf, out)
        self.assertNotIn("Invalid cli argument(s) supplied.", out)
        code, out = PROGRAM.run(["help"], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("================ RPC Commands ================", out)
        self.assertIn("No firmware images availabe", out, "the miner starts after the help")


class ClientCommands(Case):
    def test_commands_against_a_running_miner(self):
        scratch = self.scratch()
        miner = self.miner(scratch)
        cases = [
            (["status"], 0, ["Veltra CLI v.1.0.3RC11 is already running with PID %d." % miner.pid,
                             "   Status :  Running  with PID: %d for 00:00:" % miner.pid,
                             "   API srv:  Off ", "   Cloud  :  Off "]),
            (["info", "system"], 0, [" System Time  : ", "=" * 19 + " Resources " + "=" * 20,
                                     "     -       CLI          Used         Total"]),
            (["list", "firmware", "-v"], 0, ["List of firmware images:", "[R] 0710010A00000001 - sha256",
                                             "    size: "]),
            (["list", "devices"], 0, ["List of known devices:"]),
            (["list", "pools"], 0, ["List of known pools:"]),
            (["list", "help"], 0, ["veltra-cli [options] list [device|firmware|pool]"]),
            (["list"], 1, ["App::handleCommandLineRequest - Unknown list requested"]),
            (["purgecache"], 0, ["Purge cache command successfull", "+ Purged 0kB of stratum cache"]),
            (["info"], 1, ["App::handleCommandLineRequest - not implemented"]),
            (["enable"], 1, ["Invalid command and/or parameter", "================ Local Commands"]),
            (["enable", "pool"], 1, ["Invalid command and/or parameter",
                                     "veltra-cli [options] [enable|disable] [device|firmware|pool] id1 id2 idX"]),
            (["disable", "pool", "--raw"], 1, ["Invalid command and/or parameter",
                                               "veltra-cli [options] [enable|disable] [device|firmware|pool] id1 id2 idX"]),
            (["enable", "disable", "pool"], 1, ["enable and disable commands can not be used together"]),
            (["enable", "help"], 0, ["veltra-cli [options] [enable|disable] [device|firmware|pool] id1 id2 idX"]),
            (["disable", "device", "x"], 1, ["App::handleCommandLineRequest - not implemented"]),
            (["enable", "coin"], 1, ["Invalid argument: coin"]),
            (["enable", "pool", "BTC"], 1, ['{"result":true,"error":null,"response":[{"ok":[],"fail":[],"unknown":["btc"]}]}']),
            (["enable", "pool", "nosuchcoin", "--raw"], 1,
             ['{"result":true,"error":null,"response":[{"ok":[],"fail":[],"unknown":["nosuchcoin"]}]}']),
        ]
        for args, expected_code, lines in cases:
            with self.subTest(args=args):
                code, out = PROGRAM.run(args, scratch)
                self.assertEqual(code, expected_code, out)
                for line in lines:
                    self.assertIn(line, out)

        code, out = PROGRAM.run(["status", "--raw"], scratch)
        self.assertEqual(code, 0, out)
        reply = json.loads(out.splitlines()[-1])
        self.assertTrue(reply["result"])
        self.assertEqual(reply["response"][0]["pid"], miner.pid)

        # In a pipe: the raw reply alone on standard output, and no terminal control in a plain one.
        command = " ".join(shlex.quote(a) for a in [PROGRAM.binary] + scratch.options() + ["status", "--raw"])
        piped = subprocess.run(["/bin/sh", "-c", command + " | /usr/bin/python3 -m json.tool"],
                               stdin=subprocess.DEVNULL, capture_output=True, env=PROGRAM.env, timeout=60)
        self.assertEqual(piped.returncode, 0, piped.stdout + piped.stderr)
        self.assertEqual(json.loads(piped.stdout)["response"][0]["pid"], miner.pid)
        redirected = subprocess.run([PROGRAM.binary] + scratch.options() + ["status"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=PROGRAM.env, timeout=60)
        self.assertEqual(redirected.returncode, 0, redirected.stdout)
        self.assertIn(b"   Status :  Running  with PID: %d" % miner.pid, redirected.stdout)
        self.assertNotIn(b"\x1b", redirected.stdout)

        code, out = PROGRAM.run(["stop"], scratch)
        self.assertEqual(code, 0, out)
        self.assertIn("+ Stopped veltra-cli with PID:%d\n" % miner.pid, out)
        self.assertEqual(miner.wait(30), 0, miner.text())
        code, out = PROGRAM.run(["stop"], scratch)
        self.assertEqual(code, 1, out)


class Console(Case):
    def test_keys_typed_at_the_terminal(self):
        scratch = self.scratch()
        miner = self.miner(scratch, terminal=True)

        # Keys are read without line buffering, and a Ctrl-S does not stop the output.
        self.assertTrue(wait_until(lambda: line_mode_and_flow_control(miner.fd) == (0, 0)),
                        line_mode_and_flow_control(miner.fd))
        mark = len(miner.text())
        miner.type("Q")
        miner.type("\x13")
        miner.type("m")
        self.assertTrue(miner.wait_for(r"^ Physical RAM : ", start=mark), miner.text()[mark:])
        mark = len(miner.text())
        miner.type("s")
        self.assertTrue(miner.wait_for(r"={62}\n(.*\n)*-{62}", start=mark), miner.text()[mark:])
        self.assertNotIn("Stopping Pool Manager", miner.text(), "'Q' is not 'q'")
        miner.type("q")
        # The terminal gets its mode back before the process is gone.
        self.assertTrue(wait_until(lambda: all(line_mode_and_flow_control(miner.fd))), miner.text())
        self.assertEqual(miner.wait(30), 0, miner.text())
        self.assertIn("+ Bye!", miner.text())

    def test_ctrl_backslash_puts_the_terminal_mode_back_and_ends_as_the_default_does(self):
        # Under runuser, which exits normally with the killed miner's 131, nothing else repairs the mode.
        miner = self.miner(self.scratch(), terminal=True, prefix=["/usr/bin/prlimit", "--core=0", "--"])
        self.assertTrue(wait_until(lambda: line_mode_and_flow_control(miner.fd) == (0, 0)),
                        line_mode_and_flow_control(miner.fd))
        miner.type("\x1c")  # Ctrl-\ sends SIGQUIT to the job in the terminal's foreground
        self.assertTrue(wait_until(lambda: all(line_mode_and_flow_control(miner.fd))),
                        line_mode_and_flow_control(miner.fd))
        self.assertEqual(miner.wait(30), -signal.SIGQUIT, miner.text())


class Reload(Case):
    def test_configuration_change_moves_the_api_without_a_restart(self):
        first, second = free_port(), free_port()
        settings = {"user": "tester@example.com", "nodownload": True, "api": True, "apibind": "127.0.0.1",
                    "apiport": first}
        scratch = self.scratch(settings)
        miner = self.miner(scratch)
        self.assertTrue(wait_until(lambda: api_answers(first)), miner.text())
        settings["apiport"] = second
        scratch.write_conf(settings)
        self.assertTrue(wait_until(lambda: api_answers(second)), miner.text())
        self.assertFalse(api_answers(first))
        settings["api"] = False
        scratch.write_conf(settings)
        self.assertTrue(wait_until(lambda: not api_answers(second)), miner.text())
        self.assertNotIn("Bye!", miner.text())

    def test_a_conf_file_gone_for_a_moment_is_read_again_not_replaced_by_the_data_folders(self):
        # An editor that deletes the file before it writes the new version: the data folder's file is
        # the fallback at start only, so the settings stay and the new version applies.
        named, fallback, rewritten = free_port(), free_port(), free_port()
        settings = {"user": "tester@example.com", "nodownload": True, "api": True, "apibind": "127.0.0.1",
                    "apiport": named}
        scratch = self.scratch(settings)
        with open(os.path.join(scratch.data, "veltra.conf"), "w") as f:
            json.dump(dict(settings, apiport=fallback), f)
        miner = self.miner(scratch)
        self.assertTrue(wait_until(lambda: api_answers(named)), miner.text())
        os.remove(scratch.conf)
        self.assertTrue(miner.wait_for(r"Error loading config \(does not exist\): " + re.escape(scratch.conf)),
                        miner.text())
        scratch.write_conf(dict(settings, apiport=rewritten))
        self.assertTrue(wait_until(lambda: api_answers(rewritten)), miner.text())
        self.assertFalse(api_answers(fallback))
        self.assertFalse(api_answers(named))
        self.assertNotIn("Reverting to config at", miner.text())

    def test_port_0_reads_as_the_default_with_the_warning_and_status_says_where(self):
        port = free_port()
        settings = {"user": "tester@example.com", "nodownload": True, "api": True, "apibind": "127.0.0.1",
                    "apiport": 0}
        scratch = self.scratch(settings)
        miner = self.miner(scratch)
        note = (r'Configuration "apiport": the value is out of range, where a whole number from 1 to 65535 is '
                r'read; 9123 is used')

        def status_line():
            code, out = PROGRAM.run(["status"], scratch)
            self.assertEqual(code, 0, out)
            return next(line for line in out.splitlines() if line.startswith("   API srv:"))

        # At start, and after a running API's port was edited to 0: the default port, never a wrapped one.
        self.assertTrue(miner.wait_for(note), miner.text())
        self.assertTrue(wait_until(lambda: api_answers(9123)), miner.text())
        self.assertEqual(status_line(), "   API srv:  On   at http://127.0.0.1:9123")
        settings["apiport"] = port
        scratch.write_conf(settings)
        self.assertTrue(wait_until(lambda: api_answers(port)), miner.text())
        self.assertEqual(status_line(), "   API srv:  On   at http://127.0.0.1:%d" % port)
        mark = len(miner.text())
        settings["apiport"] = 0
        scratch.write_conf(settings)
        self.assertTrue(miner.wait_for(note, start=mark), miner.text()[mark:])
        self.assertTrue(wait_until(lambda: not api_answers(port) and api_answers(9123)), miner.text())
        self.assertEqual(len(re.findall(note, miner.text())), 2, miner.text())


# The error line of an API that cannot bind its address (192.0.2.0/24 is on no host) after its failed starts.
API_FAILED = r"Failed to start API server automatically"


class LogFiles(Case):
    def test_a_named_pipe_without_reader_at_the_error_log_holds_up_no_line(self):
        # A log shipper that read log/error.log as a named pipe has stopped. The error lines go on to the
        # console, the pipe is named once, and the miner stops when asked.
        settings = {"user": "tester@example.com", "nodownload": True, "logtofile": True, "api": True,
                    "apibind": "192.0.2.1"}
        scratch = self.scratch(settings)
        os.makedirs(os.path.join(scratch.data, "log"))
        pipe = os.path.join(scratch.data, "log", "error.log")
        os.mkfifo(pipe)
        said = "Log lines are not written to %s: it is a named pipe without reader, not a regular file" % pipe
        started = time.monotonic()
        miner = PROGRAM.start(scratch)
        self.addCleanup(miner.stop)
        self.assertTrue(miner.wait_for(API_FAILED, 20), miner.text())
        self.assertTrue(miner.ready(20), miner.text())
        code, out = PROGRAM.run(["stop"], scratch, timeout=30)
        self.assertEqual(code, 0, out)
        self.assertEqual(miner.wait(20), 0, miner.text())
        seconds = time.monotonic() - started
        self.assertIn("Bye!", miner.text())
        self.assertEqual(miner.text().count(said), 1, miner.text())
        self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))
        sys.stderr.write("\n  error.log a named pipe without reader: started, stopped and ended in %.1f s\n" % seconds)


def history_texts(port):
    """The messages of the miner's log history, from its HTTP API; empty while it does not answer."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/log" % port, timeout=2) as answer:
            return [entry["message"] for entry in json.load(answer)]
    except (urllib.error.URLError, ConnectionError, OSError, ValueError):
        return []


class IpcLines(Case):
    def test_a_clients_fault_reaches_the_console_only_with_logipc(self):
        too_big = "IPC: incoming message is too big. Disconnecting client"
        for logipc in (None, False, True):
            with self.subTest(logipc=logipc):
                port = free_port()
                settings = {"user": "tester@example.com", "nodownload": True, "api": True,
                            "apibind": "127.0.0.1", "apiport": port}
                if logipc is not None:
                    settings["logipc"] = logipc
                miner = self.miner(self.scratch(settings))
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                        client.settimeout(10)
                        client.connect(b"\0veltra-cli.ipc".ljust(108, b"\0"))  # the whole address, as the miner's
                        client.sendall(b"x" * 5000)  # the channel takes 4096 bytes at most
                        try:
                            closed = client.recv(1) == b""
                        except ConnectionResetError:  # closed with the message unread
                            closed = True
                        self.assertTrue(closed, "the miner closes the connection")
                    # The history gets the line either way; the console has had it by then, or never will.
                    self.assertTrue(wait_until(lambda: any(too_big in t for t in history_texts(port))),
                                    miner.text())
                finally:
                    miner.stop()
                self.assertEqual(too_big in miner.text(), bool(logipc), miner.text())


NOBODY = 65534
SUBFOLDERS = ("firmware", "cache", "settings", "log", "backup")


def other_users_out_of_reach():
    """Why this process cannot act as another user (not root, or a user namespace that maps root alone);
    None when it can."""
    if os.geteuid() != 0:
        return "needs root"
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            os._exit(0)
        finally:
            os._exit(1)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        return "no user but root here (a user namespace that maps root alone)"
    return None


def as_user(uid, act):
    """Runs act in a child process that has taken on uid as every id (its group too); raises OSError when
    the child could not or act failed."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            act()
            code = 0
        finally:
            os._exit(code)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        raise OSError("failed as uid %d" % uid)


def uid_without_account():
    """A user id the password database has no entry for."""
    uid = NOBODY - 1
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid -= 1


def serve_channel_as(uid, reply):
    """A channel server in a child process that runs as uid (its group too, no other groups) and answers
    every request with reply; a connection that sends nothing (a command's probe) is closed. Returns a
    function that ends the child and says whether a request reached it."""
    report_read, report_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_read)
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(b"\0veltra-cli.ipc".ljust(108, b"\0"))
            server.listen(4)
            server.settimeout(30)
            os.write(report_write, b"r")
            while True:
                connection, _ = server.accept()
                with connection:
                    connection.settimeout(3)
                    if connection.recv(4096):
                        os.write(report_write, b"y")
                        connection.sendall(struct.pack("=I", len(reply)) + reply.encode())
        finally:
            os._exit(0)
    os.close(report_write)
    if os.read(report_read, 1) != b"r":
        raise OSError("no channel server as uid %d" % uid)

    def end():
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        got = os.read(report_read, 1) == b"y"
        os.close(report_read)
        return got
    return end


def in_private_mounts(work):
    """Runs work() in a child process with a mount namespace of its own (mounts made there stay there) and
    returns what it returned (JSON); None when the host gives no mount namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 1 << 18
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        result = {"error": "no result"}
        try:
            os.close(read_end)
            private = (libc.unshare(clone_newns) == 0 and
                       libc.mount(None, b"/", None, ms_rec | ms_private, None) == 0)
            result = {"result": work()} if private else {"skip": True}
        except BaseException as error:  # the parent reports it
            result = {"error": repr(error)}
        finally:
            with os.fdopen(write_end, "w") as out:
                out.write(json.dumps(result))
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as report:
        answer = json.loads(report.read() or '{"error": "no answer"}')
    os.waitpid(pid, 0)
    if "error" in answer:
        raise AssertionError(answer["error"])
    return None if "skip" in answer else answer["result"]


def mount(kind, where, options):
    """Mounts a file system of kind at where (in the caller's own mount namespace)."""
    subprocess.run(["mount", "-t", kind, "-o", options, kind, where], check=True)


class RootInAnotherUsersFolder(Case):
    """Root's process in a data folder that nobody owns: a command works there as nobody, the miner is
    refused."""

    def setUp(self):
        why = other_users_out_of_reach()
        if why:
            self.skipTest(why)

    def open_scratch(self, settings=None):
        """A scratch without image whose root is root's and open to all (mode 755)."""
        scratch = self.scratch(settings, image=False)
        above = os.path.dirname(scratch.root)
        while above != "/":
            if not os.stat(above).st_mode & 0o001:
                self.skipTest("%s is closed to other users" % above)
            above = os.path.dirname(above)
        os.chmod(scratch.root, 0o755)
        return scratch

    def owned_scratch(self, settings=None):
        """A scratch whose data folder is empty and nobody's, as `install -d -o nobody` makes it."""
        scratch = self.open_scratch(settings)
        os.rmdir(os.path.join(scratch.data, "firmware"))
        os.chown(scratch.data, NOBODY, NOBODY)
        return scratch

    def test_root_with_a_users_home_as_home_makes_its_folder_as_that_user(self):
        # An admin became root keeping nobody's HOME: no -datadir, so the data folder is ~/.veltra.
        if os.path.exists("/var/veltra"):
            self.skipTest("/var/veltra would be the data folder")
        scratch = self.open_scratch()
        home = os.path.join(scratch.root, "home")
        os.mkdir(home)
        os.chown(home, NOBODY, NOBODY)
        veltra = os.path.join(home, ".veltra")
        at_home = Program(PROGRAM.binary, env=dict(PROGRAM.env, HOME=home))
        for args in (["-ls"], ["status"]):
            with self.subTest(args=args):
                shutil.rmtree(veltra, ignore_errors=True)
                code, out = at_home.run(["-conf=" + scratch.conf] + args)
                made = [veltra] + [os.path.join(veltra, name) for name in SUBFOLDERS]
                self.assertEqual({path: os.stat(path).st_uid for path in made},
                                 {path: NOBODY for path in made}, out)

        shutil.rmtree(veltra)
        code, out = at_home.run(["-conf=" + scratch.conf])
        self.assertEqual(code, 1, out)
        self.assertIn("Data folder %s/ belongs to user nobody (uid 65534): root does not run the miner in it. "
                      "Run it as that user: runuser -u nobody -- %s -conf=%s\n"
                      % (veltra, PROGRAM.binary, scratch.conf), out)
        self.assertFalse(os.path.exists(veltra), out)

    def test_a_folder_above_the_data_folder_that_others_may_change(self):
        """Root's `-clean log` in a data folder of root's, with a file of root's in log/, where the folders
        on the way decide: nobody's folder above it makes the command nobody's (which may not write the
        folder, so it falls back to its own home); a group or everyone that may write a folder on the
        way, or two users, end it, each line saying what to do; a sticky folder open to all above it changes
        nothing."""
        scratch = self.open_scratch()
        stranger = uid_without_account()
        group = grp.getgrgid(NOBODY).gr_name
        home = os.path.join(scratch.root, "home")
        os.mkdir(home)
        os.chown(home, NOBODY, NOBODY)
        at_home = Program(PROGRAM.binary, env=dict(PROGRAM.env, HOME=home))
        cases = (
            ("above-nobodys", lambda up, data: os.chown(up, NOBODY, NOBODY), 0,
             "Data folder {data} is not a writable folder: not used, %s/.veltra/ instead" % home, True),
            ("group-writes", lambda up, data: (os.chown(data, 0, NOBODY), os.chmod(data, 0o2775)), 1,
             "Data folder {data}/ is reached through {data}, which group %s (gid %d) may write: root does "
             "not use it. Take that right away (chmod go-w {data}), or choose a data folder only root and one "
             "user may change (-datadir). Exiting." % (group, NOBODY), True),
            ("all-write-above", lambda up, data: os.chmod(up, 0o777), 1,
             "Data folder {data}/ is reached through {up}, which every user may write: root does not use "
             "it. Take that right away (chmod go-w {up}), or choose a data folder only root and one user may "
             "change (-datadir). Exiting.", True),
            ("two-users", lambda up, data: (os.chown(up, NOBODY, NOBODY), os.chown(data, stranger, 0)), 1,
             "Data folder {data}/ is reached through folders of uid %d, user nobody (uid %d): root does "
             "not use it. Give those folders to root or to the one user that runs the miner (chown), or "
             "choose another data folder (-datadir). Exiting." % (stranger, NOBODY), True),
            ("sticky-above", lambda up, data: os.chmod(up, 0o1777), 0, "+ Removed {data}/log/syslog", False),
        )
        for name, arrange, expected_code, line, kept in cases:
            with self.subTest(case=name):
                up = os.path.join(scratch.root, name)
                data = os.path.join(up, "data")
                os.makedirs(os.path.join(data, "log"))
                syslog = os.path.join(data, "log", "syslog")
                open(syslog, "w").close()
                os.chmod(data, 0o755)
                arrange(up, data)
                code, out = at_home.run(["-conf=" + scratch.conf, "-datadir=" + data, "-clean", "log"])
                self.assertEqual(code, expected_code, out)
                self.assertIn(line.format(up=up, data=data), out)
                self.assertEqual(os.path.exists(syslog), kept, out)
        # The command that fell back did so as nobody: the folder it made is nobody's.
        self.assertEqual(os.stat(os.path.join(home, ".veltra", "log")).st_uid, NOBODY)

    def test_a_log_folder_link_is_followed_only_when_the_processes_user_made_it(self):
        """log/ is a link to a folder elsewhere: root follows its own link to prune at start, to clean and
        to write error.log, and leaves a link of nobody's alone, said once."""
        settings = {"user": "tester@example.com", "nodownload": True, "logtofile": True, "api": True,
                    "apibind": "192.0.2.1"}
        for owner, followed in ((0, True), (NOBODY, False)):
            with self.subTest(owner=owner):
                scratch = self.scratch(settings)
                target = os.path.join(scratch.root, "elsewhere")
                os.mkdir(target)
                log = os.path.join(scratch.data, "log")
                os.symlink(target, log)
                os.lchown(log, owner, owner)
                big, small = os.path.join(target, "big.log"), os.path.join(target, "small.log")
                with open(big, "wb") as f:
                    f.truncate(10 * 1024 * 1024 + 1)
                open(small, "w").close()
                refused = "Log folder %s/ may be changed by user nobody (uid 65534)" % log

                code, out = PROGRAM.run(["-h"], scratch)
                self.assertEqual(code, 0, out)
                self.assertEqual(os.path.exists(big), not followed, out)
                self.assertEqual(out.count(refused), 0 if followed else 1, out)

                code, out = PROGRAM.run(["-clean", "log"], scratch)
                self.assertEqual(code, 0, out)
                self.assertEqual(os.path.exists(small), not followed, out)
                self.assertEqual(out.count(refused), 0 if followed else 1, out)

                miner = PROGRAM.start(scratch)
                self.addCleanup(miner.stop)
                self.assertTrue(miner.wait_for(API_FAILED, 20), miner.text())
                miner.stop()
                self.assertEqual(os.path.exists(os.path.join(target, "error.log")), followed, miner.text())

    def test_a_log_folder_removed_mid_run_is_not_found_again_where_another_user_makes_its_name(self):
        """log/ is root's link to a folder of root's in /tmp, accepted at start. While the miner runs, a
        cleaner removes that folder, and nobody makes its name again: a folder of its own, or a link to a
        folder of root's. No line of root's lands in either; the miner says once that no log file is written."""
        settings = {"user": "tester@example.com", "nodownload": True, "logtofile": True, "api": True,
                    "apibind": "192.0.2.1"}
        for made in ("folder", "link"):
            with self.subTest(made=made):
                scratch = self.scratch(settings)
                target = tempfile.mkdtemp(prefix="veltra-log-", dir="/tmp")
                self.addCleanup(lambda path=target: os.remove(path) if os.path.islink(path)
                                else shutil.rmtree(path, ignore_errors=True))
                os.chmod(target, 0o755)
                victim = os.path.join(scratch.root, "victim")
                os.mkdir(victim)
                log = os.path.join(scratch.data, "log")
                os.symlink(target, log)
                miner = PROGRAM.start(scratch)
                self.addCleanup(miner.stop)
                self.assertTrue(miner.wait_for(API_FAILED, 20), miner.text())
                self.assertEqual(os.listdir(target), ["error.log"], miner.text())

                shutil.rmtree(target)
                if made == "folder":
                    as_user(NOBODY, lambda: os.mkdir(target, 0o777))
                else:
                    as_user(NOBODY, lambda: os.symlink(victim, target))
                for bind in ("192.0.2.2", "192.0.2.3"):
                    mark = len(miner.text())
                    scratch.write_conf(dict(settings, apibind=bind))
                    self.assertTrue(miner.wait_for(API_FAILED, 20, start=mark), miner.text())
                miner.stop()
                self.assertEqual(os.listdir(target), [], miner.text())
                self.assertEqual(os.listdir(victim), [], miner.text())
                said = "Log folder %s/ was removed: no log file is written there" % log
                self.assertEqual(miner.text().count(said), 1, miner.text())

    def test_roots_links_in_a_users_data_folder_are_the_users_to_follow(self):
        """An admin links nobody's firmware/ to a folder of root's images and log/ to a log folder of
        nobody's: nobody's miner finds the image through the one and writes its error log through the other,
        and says nothing about either link, as root counts for no one."""
        settings = {"user": "tester@example.com", "nodownload": True, "logtofile": True, "api": True,
                    "apibind": "192.0.2.1"}
        scratch = self.open_scratch(settings)
        images = os.path.join(scratch.root, "shared-images")
        os.rename(os.path.join(scratch.data, "firmware"), images)
        with open(os.path.join(images, "0710010A00000001.img"), "wb") as f:
            f.write(make_image("0710010A00000001", os.urandom(4096)))
        logs = os.path.join(scratch.root, "nobodys-logs")
        os.mkdir(logs)
        os.chown(logs, NOBODY, NOBODY)
        for name, target in (("firmware", images), ("log", logs)):
            os.symlink(target, os.path.join(scratch.data, name))
        os.chown(scratch.data, NOBODY, NOBODY)
        miner = PROGRAM.start(scratch, prefix=["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                               "--clear-groups", "--"])
        self.addCleanup(miner.stop)
        self.assertTrue(miner.wait_for(API_FAILED, 60), miner.text())
        self.assertTrue(miner.ready(), miner.text())
        miner.stop()
        self.assertNotIn("may be changed by", miner.text())
        with open(os.path.join(logs, "error.log")) as f:
            self.assertRegex(f.read(), API_FAILED)
        self.assertEqual(os.stat(os.path.join(logs, "error.log")).st_uid, NOBODY)

    def test_roots_link_at_log_through_a_users_folder_is_not_followed(self):
        """log/ is root's link to a folder in nobody's home; nobody swaps that folder for a link to a folder
        of root's: neither the start's pruning nor `-clean log` reaches it. Root's link to a folder whose
        whole way is root's is still followed."""
        scratch = self.open_scratch()
        home = os.path.join(scratch.root, "home-nobody")
        victim = os.path.join(scratch.root, "victim")
        os.makedirs(os.path.join(home, "vlogs"))
        os.makedirs(victim, mode=0o700)
        os.chown(home, NOBODY, NOBODY)
        os.symlink(os.path.join(home, "vlogs"), os.path.join(scratch.data, "log"))
        # What nobody does once root's link is there:
        os.rmdir(os.path.join(home, "vlogs"))
        os.symlink(victim, os.path.join(home, "vlogs"))
        os.lchown(os.path.join(home, "vlogs"), NOBODY, NOBODY)
        key, big = os.path.join(victim, "keep-me.key"), os.path.join(victim, "big.log")
        open(key, "w").close()
        with open(big, "wb") as f:
            f.truncate(10 * 1024 * 1024 + 1)
        refused = ("Log folder %s/log/ may be changed by user nobody (uid 65534): no log file is written, "
                   "pruned or cleaned there" % scratch.data)
        for args in (["-h"], ["-clean", "log"]):
            with self.subTest(args=args):
                code, out = PROGRAM.run(args, scratch)
                self.assertEqual(code, 0, out)
                self.assertEqual(out.count(refused), 1, out)
                self.assertNotIn("Removed", out)
                self.assertEqual(sorted(os.listdir(victim)), ["big.log", "keep-me.key"], out)

        # The same link, with the folder on the way given back to root.
        os.lchown(os.path.join(home, "vlogs"), 0, 0)
        os.chown(home, 0, 0)
        code, out = PROGRAM.run(["-clean", "log"], scratch)
        self.assertEqual(code, 0, out)
        self.assertNotIn(refused, out)
        self.assertIn("+ Removed %s/log/keep-me.key" % scratch.data, out)
        self.assertFalse(os.path.exists(key), out)

    def test_subfolders_another_user_made_are_not_used(self):
        """Root's data folder is a sticky folder open to all in which nobody made cache/, log/, firmware/ and
        backup/ first, or a folder given back to root whose cache/ stayed nobody's: root's `-clean` and its
        miner use none of them, with one line naming the folder."""
        scratch = self.open_scratch()
        shared = os.path.join(scratch.root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for name in ("cache", "log", "firmware", "backup"):
            os.mkdir(os.path.join(shared, name))
            with open(os.path.join(shared, name, "nobodys"), "w") as f:
                f.write("http://127.0.0.1:9/\n")
            os.chown(os.path.join(shared, name), NOBODY, NOBODY)
        chowned = scratch.data
        os.mkdir(os.path.join(chowned, "cache"))
        open(os.path.join(chowned, "cache", "ep.cache"), "w").close()
        os.chown(os.path.join(chowned, "cache"), NOBODY, NOBODY)
        for data, first in ((shared, "cache"), (chowned, "cache")):
            line = ("Data folder's %s/%s/ may be changed by user nobody (uid 65534): this process does not use "
                    "it. Give it, and the way to it, to the data folder's owner (chown), or remove it so that "
                    "it is made again. Exiting." % (data, first))
            for args in (["-clean"], []):
                with self.subTest(data=data, args=args):
                    code, out = PROGRAM.run(["-conf=" + scratch.conf, "-datadir=" + data] + args, timeout=30)
                    self.assertEqual(code, 1, out)
                    self.assertIn(line, out)
                    self.assertNotIn("Removed", out)
                    self.assertNotIn("Starting miner", out)
        self.assertTrue(all(os.path.exists(os.path.join(shared, name, "nobodys"))
                            for name in ("cache", "log", "firmware", "backup")))
        self.assertTrue(os.path.exists(os.path.join(chowned, "cache", "ep.cache")))

    def test_files_another_user_may_change_in_roots_folders_are_not_used(self):
        """Root's folder given back with `chown root: data data/*` (not -R): the files inside its subfolders
        that stay nobody's (ep.cache naming a server, the one image) are passed over with one line each; a
        veltra.conf of nobody's found in a sticky data folder open to all is refused where nothing else
        serves. The same files of root's are used."""
        scratch = self.scratch()
        image = os.path.join(scratch.data, "firmware", "0710010A00000001.img")
        os.mkdir(os.path.join(scratch.data, "cache"))
        ep_cache = os.path.join(scratch.data, "cache", "ep.cache")
        with open(ep_cache, "w") as f:
            f.write("http://127.0.0.1:9/\n")
        shared = os.path.join(scratch.root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        found_conf = os.path.join(shared, "veltra.conf")
        shutil.copy(scratch.conf, found_conf)
        not_used = "%s may be changed by user nobody (uid 65534): it is not used"
        os.chown(image, NOBODY, NOBODY)
        code, out = PROGRAM.run([], scratch, timeout=30)
        self.assertEqual(code, 0, out)
        self.assertIn("No firmware images availabe", out)
        self.assertEqual(out.count(not_used % image), 1, out)
        self.assertNotIn(not_used % ep_cache, out)
        # (Every other miner here runs with an image of root's.)
        for owner in (NOBODY, 0):
            with self.subTest(owner=owner):
                for path in (ep_cache, found_conf):
                    os.chown(path, owner, owner)
                code, out = PROGRAM.run(["-clean", "backup"], scratch, timeout=30)
                self.assertEqual(code, 0, out)
                self.assertEqual(out.count(not_used % ep_cache), 1 if owner else 0, out)

                code, out = PROGRAM.run(["-datadir=" + shared, "-clean", "backup"], timeout=30)
                self.assertEqual(code, 1 if owner else 0, out)
                self.assertEqual(out.count(not_used % found_conf), 1 if owner else 0, out)
                self.assertEqual("Failed to load config file" in out, bool(owner), out)

    def test_a_link_climbing_out_of_a_moved_data_folder_is_followed_where_the_system_goes(self):
        """The data folder was moved and a link of root's left at its old place (var -> srv/m), or it is
        given relative ("veltra", run in srv/m); log/ is root's link "../../../vlog", which the system
        resolves from the folder holding it, srv/m/veltra, to a folder of root's: `-clean log` cleans there,
        and a link climbing the same way into nobody's folder is refused, not reported as cleaned."""
        scratch = self.scratch(image=False)
        data = os.path.join(scratch.root, "srv", "m", "veltra")
        os.makedirs(data)
        os.symlink("srv/m", os.path.join(scratch.root, "var"))
        vlog = os.path.join(scratch.root, "vlog")
        os.mkdir(vlog)
        kept = os.path.join(vlog, "keep-me.log")
        os.symlink("../../../vlog", os.path.join(data, "log"))
        for given, cwd in ((os.path.join(scratch.root, "var", "veltra"), None),
                           ("veltra", os.path.join(scratch.root, "srv", "m"))):
            with self.subTest(datadir=given):
                os.chown(vlog, 0, 0)
                open(kept, "w").close()
                args = ["-conf=" + scratch.conf, "-datadir=" + given, "-clean", "log"]
                code, out = PROGRAM.run(args, cwd=cwd)
                self.assertEqual(code, 0, out)
                self.assertIn("+ Removed %s/log/keep-me.log" % given, out)
                self.assertFalse(os.path.exists(kept), out)

                os.chown(vlog, NOBODY, NOBODY)
                open(kept, "w").close()
                code, out = PROGRAM.run(args, cwd=cwd)
                self.assertIn("Log folder %s/log/ may be changed by user nobody (uid 65534)" % given, out)
                self.assertNotIn("Removed", out)
                self.assertTrue(os.path.exists(kept), out)

    def test_a_user_an_acl_lets_write_roots_folder_counts_as_its_owner(self):
        """An ACL entry lets nobody write root's data folder (mode bits 775 of root's group): root's miner is
        refused with the runuser line."""
        scratch = self.open_scratch({"user": "tester@example.com", "nodownload": True})
        os.chmod(scratch.data, 0o775)
        entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 7, NOBODY), (0x04, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
                   (0x20, 5, 0xFFFFFFFF)]
        os.setxattr(scratch.data, "system.posix_acl_access",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries))
        code, out = PROGRAM.run([], scratch, timeout=30)
        self.assertEqual(code, 1, out)
        self.assertIn("Data folder %s/ belongs to user nobody (uid 65534): root does not run the miner in it. "
                      "Run it as that user: runuser -u nobody --" % scratch.data, out)
        self.assertNotIn("Starting miner", out)

    def private_mounts(self, work):
        """work() in a mount namespace of its own; skipped where the host gives none (failed under CI)."""
        result = in_private_mounts(work)
        if result is None:
            if os.environ.get("CI") == "true":
                self.fail("no mount namespace here")
            self.skipTest("needs a mount namespace of its own")
        return result

    def test_an_acl_larger_than_a_page_is_read_whole(self):
        """520 ACL entries (more than 4 kB, on tmpfs) on root's folder of mode 755, one letting nobody write:
        root's miner is refused as in nobody's folder."""
        scratch = self.open_scratch({"user": "tester@example.com", "nodownload": True})
        entries = ([(0x01, 7, 0xFFFFFFFF)] + [(0x02, 5, uid) for uid in range(1000, 1519)] +
                   [(0x02, 7, NOBODY), (0x04, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)])

        def run():
            mount("tmpfs", scratch.data, "mode=755")
            os.setxattr(scratch.data, "system.posix_acl_access",
                        struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries))
            return PROGRAM.run([], scratch, timeout=30)
        code, out = self.private_mounts(run)
        self.assertEqual(code, 1, out)
        self.assertIn("Data folder %s/ belongs to user nobody (uid 65534): root does not run the miner in it."
                      % scratch.data, out)
        self.assertNotIn("Starting miner", out)

    def test_names_another_user_chose_are_printed_as_text(self):
        """Root's `-clean cache` in nobody's folder, whose cache/ holds a name full of escape codes: the
        name is printed with its control bytes as text, and no escape byte reaches root's terminal."""
        scratch = self.owned_scratch()
        cache = os.path.join(scratch.data, "cache")
        os.mkdir(cache)
        os.chown(cache, NOBODY, NOBODY)
        name = "x\x1b[2J\x1b[H\x1b]0;owned\x07\x1b[8mhidden"
        open(os.path.join(cache, name), "w").close()
        argv = [PROGRAM.binary] + scratch.options() + ["-clean", "cache"]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=PROGRAM.env, timeout=60)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        self.assertIn("Removed %s/cache/x\\x1b[2J\\x1b[H\\x1b]0;owned\\x07\\x1b[8mhidden\n" % scratch.data, out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)

    def test_an_owners_configuration_that_cannot_be_used_gives_way_to_the_systems(self):
        """nobody's data folder holds at veltra.conf a named pipe, or a file that is no JSON: root's `status`
        (no -conf) acts as nobody, is never held up, and takes /etc/veltra/veltra.conf (a private overlay
        here) with one line saying so."""
        scratch = self.owned_scratch()
        conf = os.path.join(scratch.data, "veltra.conf")
        upper, work = os.path.join(scratch.root, "etc-upper"), os.path.join(scratch.root, "etc-work")
        os.mkdir(upper)
        os.mkdir(work)
        os.mkdir(os.path.join(upper, "veltra"))
        shutil.copy(scratch.conf, os.path.join(upper, "veltra", "veltra.conf"))

        def run():
            mount("overlay", "/etc", "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work))
            return PROGRAM.run(["-datadir=" + scratch.data, "status"], timeout=30)
        for what, make in (("a named pipe", os.mkfifo),
                           ("no JSON", lambda path: open(path, "w").write("{ not json"))):
            with self.subTest(what=what):
                if os.path.lexists(conf):
                    os.remove(conf)
                make(conf)
                os.chown(conf, NOBODY, NOBODY)
                started = time.monotonic()
                code, out = self.private_mounts(run)
                self.assertLess(time.monotonic() - started, 20, out)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.count("Config file %s/veltra.conf cannot be used (" % scratch.data), 1, out)
                self.assertIn("): /etc/veltra/veltra.conf is used instead\n", out)
                self.assertIn("Veltra CLI is not started", out)
                self.assertNotIn("Failed to load config file", out)

    def test_the_runuser_line_names_the_folder_not_a_descriptor(self):
        """Root's miner given its data folder as /dev/fd/N (nobody's folder, held open) is refused with a
        runuser line that names the folder itself: the owner's process has no such descriptor."""
        scratch = self.owned_scratch()
        folder = os.open(scratch.data, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        argv = [PROGRAM.binary, "-conf=" + scratch.conf, "-datadir=/dev/fd/%d" % folder]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=PROGRAM.env, timeout=60, pass_fds=(folder,))
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 1, out)
        self.assertIn("Run it as that user: runuser -u nobody -- %s -conf=%s -datadir=%s\n"
                      % (PROGRAM.binary, scratch.conf, scratch.data), out)

    def test_commands_make_the_subfolders_as_the_owner_and_the_miner_is_refused(self):
        scratch = self.owned_scratch()

        def clear():
            for name in SUBFOLDERS:
                shutil.rmtree(os.path.join(scratch.data, name), ignore_errors=True)

        def owners():
            return {name: (lambda st: (st.st_uid, st.st_gid))(os.stat(os.path.join(scratch.data, name)))
                    for name in SUBFOLDERS if os.path.exists(os.path.join(scratch.data, name))}

        for args, expected_code in ((["-ls"], 0), (["status"], 1), (["-clean"], 0), (["-h"], 0)):
            with self.subTest(args=args):
                clear()
                code, out = PROGRAM.run(args, scratch)
                self.assertEqual(code, expected_code, out)
                self.assertEqual(owners(), {name: (NOBODY, NOBODY) for name in SUBFOLDERS}, out)

        clear()
        code, out = PROGRAM.run([], scratch)
        self.assertEqual(code, 1, out)
        command = " ".join(shlex.quote(word) for word in [PROGRAM.binary] + scratch.options())
        self.assertIn("Data folder %s/ belongs to user nobody (uid 65534): root does not run the miner in it. "
                      "Run it as that user: runuser -u nobody -- %s\n" % (scratch.data, command), out)
        self.assertNotIn("Starting miner", out)
        self.assertEqual(owners(), {})

        # A link of the owner's as the data folder, to a folder of root's: root makes nothing there.
        roots = os.path.join(scratch.root, "roots-folder")
        os.mkdir(roots)
        link = os.path.join(scratch.root, "link")
        os.symlink(roots, link)
        os.lchown(link, NOBODY, NOBODY)
        code, out = PROGRAM.run(["-conf=" + scratch.conf, "-datadir=" + link, "-clean"])
        self.assertEqual(os.listdir(roots), [], out)

        stranger = uid_without_account()
        os.chown(scratch.data, stranger, stranger)
        code, out = PROGRAM.run(["status"], scratch)
        self.assertEqual(code, 1, out)
        self.assertIn("Data folder %s/ belongs to uid %d, which has no account: root does not use it." %
                      (scratch.data, stranger), out)
        self.assertEqual(owners(), {})

    def test_a_link_the_owner_planted_at_the_error_log_leads_root_nowhere(self):
        # The owner holds the start-up lock, so that root's command logs an error line after 5 s.
        if not own_ipc_namespace():
            self.skipTest("needs an IPC namespace of its own")
        scratch = self.owned_scratch({"user": "tester@example.com", "nodownload": True, "logtofile": True})
        log = os.path.join(scratch.data, "log")
        os.mkdir(log)
        os.chown(log, NOBODY, NOBODY)
        roots = os.path.join(scratch.root, "roots-own")
        with open(roots, "w") as f:
            f.write("root's own\n")
        os.chmod(roots, 0o600)
        error_log = os.path.join(log, "error.log")
        os.symlink(roots, error_log)
        os.lchown(error_log, NOBODY, NOBODY)
        self.addCleanup(hold_semaphore_as("/tmp/qipc_systemsem_veltraclilock", NOBODY))
        held = 'Another process holds the lock "veltra-cli-lock"'

        code, out = PROGRAM.run(["status"], scratch)
        self.assertEqual(code, 1, out)
        self.assertIn(held, out)
        with open(roots) as f:
            self.assertEqual(f.read(), "root's own\n")

        # Without the link, the log file root's command makes is the owner's.
        os.remove(error_log)
        code, out = PROGRAM.run(["status"], scratch)
        self.assertEqual(code, 1, out)
        self.assertEqual(os.stat(error_log).st_uid, NOBODY)
        with open(error_log) as f:
            self.assertIn(held, f.read())

    def test_a_command_reaches_the_owners_server_only(self):
        if not own_ipc_namespace():
            self.skipTest("needs a network namespace of its own for the channel name")
        scratch = self.owned_scratch()
        reply = '{"result":true,"error":null,"response":[{"pid":1}]}'
        for server, reached in ((NOBODY, True), (NOBODY - 1, False)):
            with self.subTest(server=server):
                end = serve_channel_as(server, reply)
                try:
                    code, out = PROGRAM.run(["status", "--raw"], scratch)
                finally:
                    got = end()
                self.assertEqual(got, reached, out)
                self.assertEqual(code, 0 if reached else 1, out)
                self.assertEqual(reply in out, reached, out)


class UpdateChecker(Case):
    def test_messages_from_the_published_texts(self):
        services = MakerServices()
        self.addCleanup(services.close)
        new_revision = "f" * 40
        cases = [
            ("both", {"cli": "1.0.4\r\n", "commit": new_revision}, ["New software update `1.0.4` available",
                                                                     "New minor software update `1.0.3RC11-%s` available"
                                                                     % new_revision]),
            ("neither", {"cli": "1.0.3RC11\n", "commit": None}, []),
            ("server error", {"cli": "500", "commit": "500"}, []),
        ]
        for name, texts, expected in cases:
            with self.subTest(name):
                for route, text in (("cli", texts["cli"]), ("commit", texts["commit"])):
                    if text == "500":
                        services.fault("software/dev/%s.txt" % route, "500")
                    elif text is not None:
                        services.serve("software/dev/%s.txt" % route, text)
                    else:
                        services.fault("software/dev/%s.txt" % route, "500")
                scratch = self.scratch({"user": "tester@example.com"})
                services.endpoints_file(scratch.data)
                miner = self.miner(scratch)
                self.assertTrue(miner.wait_for(r"\[UPD\] Checking for software updates"), miner.text())
                for line in expected:
                    self.assertTrue(miner.wait_for(line.replace(".", r"\.")), miner.text())
                miner.signal(signal.SIGTERM)
                self.assertEqual(miner.wait(20), 0)
                self.assertNotIn(" software update `" if not expected else "never", miner.text())


class MakerServers(Case):
    def test_q_ends_the_miner_at_once_while_every_maker_server_stalls(self):
        services = MakerServices()
        self.addCleanup(services.close)
        for route in ("firmware/cfw3", "firmware/tag", "pool/v2", "software/dev/cli.txt",
                      "software/dev/commit.txt"):
            services.fault(route, "stall")
        scratch = self.scratch({"user": "tester@example.com"})
        services.endpoints_file(scratch.data)
        miner = self.miner(scratch, terminal=True)
        held = {"firmware/cfw3", "firmware/tag", "pool/v2"}  # asked at start-up, each held for 60 s
        self.assertTrue(wait_until(lambda: held <= set(r["route"] for r in services.requests())),
                        services.requests())
        started = time.monotonic()
        miner.type("q")
        self.assertEqual(miner.wait(60), 0, miner.text())
        # Before the requests watched the stop, this took the 30 s stall time-out; it takes well under a
        # second now, and the bound leaves room for a loaded host.
        self.assertLess(time.monotonic() - started, 20.0, miner.text())
        self.assertIn("+ Bye!", miner.text())


if __name__ == "__main__":
    PROGRAM = Program(os.path.abspath(sys.argv.pop(1)))
    unittest.main(verbosity=2)
