#!/usr/bin/env python3
"""Fault injection: the headless `updater` against a real server and real files when the
world misbehaves (killed runs, a full disk, a stalled or lying server, a file held open,
a symbolic link, a second run at once, a decompression bomb, a forged output line).

Every case checks the installed bytes, the exit code and what the next quick run (no
--full-check) reports. The rule behind them all: an installation either keeps its
previous working files or is repaired by the next quick run, and no run that left a file
different from the list exits 0.

    faults_test.py --publish PUBLISH --updater UPDATER --php PHP --script download.php
                   --http-server tests/support/http_server.py [--fixture DIR] [Class.test_name ...]
    faults_test.py ... --make-fixture DIR

With --emulator PROGRAM the updater runs through it (scripts/windows/wine-run for a
Windows build's updater.exe); everything else stays a program of this machine.

The published game is made by every run, or once into DIR by --make-fixture and then
only read by runs with --fixture DIR. Beside it every run has its own servers and
folders, so that cases run side by side (ctest runs each as an entry of its own, after
one --make-fixture).
"""

import argparse
import bz2
import contextlib
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402

ARGS = None
FIX = None  # the published game and its server, set up once for the module


def updater_program():
    """The updater's command: the program, through its emulator when it has one."""
    return ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.updater]


def windows_updater():
    """Whether the updater is a Windows program (run under Wine)."""
    return ARGS.updater.lower().endswith(".exe")


UP_TO_DATE = "status: All files are up to date, You may start the game"
DOWNLOADED = "status: Download complete, You may start the game"
SUCCESS_LINES = (UP_TO_DATE, DOWNLOADED)

# Above the one-request-per-file threshold (9,437,184 compressed bytes): random bytes,
# which bzip2 cannot shrink.
LARGE = "maps/world.pak"
LARGE_SIZE = 12 * 1024 * 1024
SMALL_COUNT = 200
# A stalled transfer fails after this many seconds without data (the updater's
# --stall-seconds); a large file's is asked again after each of these pauses (its
# --retry-pauses): as many retries as by default, without the default's 15 s of waiting.
STALL_SECONDS = "1"
RETRY_PAUSES_MS = (100, 100, 100, 100)


def small_name(i):
    return f"data/set{i % 5}/item {i:03}.txt"


def write_file(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_versions(game1, game2):
    """Version 1, and version 2 with a new large file, every third small file changed and
    a few new files."""
    rng = random.Random(99)
    write_file(game1, LARGE, rng.randbytes(LARGE_SIZE))
    for i in range(SMALL_COUNT):
        words = " ".join(rng.choice(["stone", "river", "tower", "gold", "mist", str(i)])
                         for _ in range(rng.randint(100, 1500)))
        write_file(game1, small_name(i), words.encode())
    shutil.copytree(game1, game2)
    # Larger than before: rewriting it in place does not fit where the new file does not.
    write_file(game2, LARGE, rng.randbytes(LARGE_SIZE + 2 * 1024 * 1024))
    for i in range(0, SMALL_COUNT, 3):
        with open(os.path.join(game2, small_name(i)), "ab") as f:
            f.write(f" version two of {i}".encode())
    for i in range(5):
        write_file(game2, f"data/new/added {i}.txt", f"added in version two: {i}\n".encode() * 40)


# What the updater keeps in an installation besides the listed files: the state cache
# and the lock file that keeps a second run waiting.
# Their names hold a backslash, which no listed file can carry; '~' on Windows, whose
# names cannot hold one.
def own_files():
    return ("data.dat", f".lock{own_mark()}update")


# The names a file being written carries until it is renamed over its target: a
# temporary one, or a large file's resumable pair (its staged bytes and their record).
def staged_prefixes():
    return (f".updating{own_mark()}", f".resume{own_mark()}")


def own_mark():
    return "~" if windows_updater() else "\\"


def shown_path(path):
    """A path of this machine as the updater names it: under Wine, on drive Z:, which
    maps the root."""
    return "Z:" + path.replace("/", "\\") if windows_updater() else path


def contents(root, skip=None):
    """Every file below root but the updater's own, with its bytes (links are listed
    too, by what they point at)."""
    skip = own_files() if skip is None else skip
    found = {}
    for folder, dirs, names in os.walk(root):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative in skip:
                continue
            try:
                with open(path, "rb") as f:
                    found[relative] = f.read()
            except OSError as error:
                found[relative] = error
    return found


def publish(game, www):
    result = subprocess.run([ARGS.publish, game, www], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


class Result:
    def __init__(self, code, stdout, rusage=None, peak_rss=None):
        self.code = code
        self.stdout = stdout
        self.lines = stdout.splitlines()
        self.rusage = rusage
        self.peak_rss = peak_rss  # bytes, when measured

    def boxes(self):
        return [line for line in self.lines if line.startswith("box:")]

    def __str__(self):
        return f"exit {self.code}\n{self.stdout}"


# Runs a command and writes its peak resident size (KiB) to a file. A program started
# straight from this test would report at least the test's own peak, which the kernel
# carries over fork and exec; this small process has a small one.
PEAK_HELPER = """
import os, subprocess, sys
child = subprocess.Popen(sys.argv[2:])
_, status, usage = os.wait4(child.pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
"""


def updater_command(address, install, *extra):
    return [*updater_program(), "--address", address, "--dir", install, *extra]


def run_updater(address, install, *extra, timeout=300, env=None, preexec_fn=None, measure_memory=False):
    """Runs one update; waits for it with wait4 so that its own block writes are known
    (counted from zero in every new process), and with measure_memory its peak size."""
    command = updater_command(address, install, *extra)
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile() as peak:
        if measure_memory:
            command = [sys.executable, "-c", PEAK_HELPER, peak.name, *command]
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env,
                                   preexec_fn=preexec_fn, start_new_session=True)
        timer = threading.Timer(timeout, os.killpg, (process.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, rusage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        peak_rss = int(peak.read() or 0) * 1024 if measure_memory else None
        return Result(process.returncode, out.read().decode("utf-8", "replace"), rusage, peak_rss)


@contextlib.contextmanager
def scripted_server(root, routes, log=None, sent_log=None):
    """http_server.py serving root with scripted routes and its own batch endpoint in
    place of download.php; yields its base address."""
    routes = {"POST /download.php": {"batch": True}, **routes}
    command = [sys.executable, ARGS.http_server, "--root", root, "--script-json",
               json.dumps({"routes": routes})]
    if log:
        command += ["--log", log]
    if sent_log:
        command += ["--sent-log", sent_log]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        yield f"http://127.0.0.1:{port}/"
    finally:
        server.terminate()
        server.wait(10)
        server.stdout.close()


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def url_path(relative):
    return "/" + relative + ".bz2"


def make_published_game(folder):
    """Writes into folder two versions of one game (game1, game2), each published
    (www/v1, www/v2, with download.php) and installed by the updater itself from PHP's
    built-in server (template1, template2), then the file "ready"."""
    game1, game2 = os.path.join(folder, "game1"), os.path.join(folder, "game2")
    www1, www2 = os.path.join(folder, "www", "v1"), os.path.join(folder, "www", "v2")
    make_versions(game1, game2)
    publish(game1, www1)
    # Version 2 is published over a copy of version 1, so its changed files get time
    # stamps newer than any of version 1, as on a real server.
    shutil.copytree(www1, www2)
    publish(game2, www2)
    for www in (www1, www2):
        shutil.copy(ARGS.script, www)
    assert os.path.getsize(os.path.join(www2, LARGE + ".bz2")) > 9_437_184

    php = PhpServer(ARGS.php, os.path.join(folder, "www"))
    try:
        for version in ("1", "2"):
            install = os.path.join(folder, "template" + version)
            os.makedirs(install)
            result = run_updater(f"http://127.0.0.1:{php.port}/v{version}/", install)
            assert result.code == 0 and result.lines[-1] == DOWNLOADED, str(result)
    finally:
        php.stop()
    open(os.path.join(folder, "ready"), "w").close()


class Fixture:
    """Two published versions of one game under a PHP server of this run's own, and an
    installation of each made by the updater itself. The published game is made here,
    or taken from a folder that make_published_game() filled (--fixture): cases then
    only read it, and every run of the script has its own server and folders."""

    def __init__(self, published=None):
        self.base = tempfile.mkdtemp(prefix="faults_")
        try:
            self.make(published)
        except BaseException:
            self.close()
            raise

    def make(self, published):
        if published is None:
            published = os.path.join(self.base, "published")
            make_published_game(published)
        elif not os.path.exists(os.path.join(published, "ready")):
            raise RuntimeError(f"{published} holds no published game (faults_test.py --make-fixture makes it)")
        self.game1 = os.path.join(published, "game1")
        self.game2 = os.path.join(published, "game2")
        self.www1 = os.path.join(published, "www", "v1")
        self.www2 = os.path.join(published, "www", "v2")
        self.old = contents(self.game1)
        self.new = contents(self.game2)

        # The server's folder: both versions, and the sites that cases write.
        www = os.path.join(self.base, "www")
        os.makedirs(www)
        os.symlink(self.www1, os.path.join(www, "v1"))
        os.symlink(self.www2, os.path.join(www, "v2"))
        self.php = PhpServer(ARGS.php, www, os.path.join(self.base, "php.log"))
        root = f"http://127.0.0.1:{self.php.port}/"
        self.address1 = root + "v1/"
        self.address2 = root + "v2/"
        self.install1 = os.path.join(published, "template1")
        self.install2 = os.path.join(published, "template2")
        assert contents(self.install1) == self.old, sorted(set(contents(self.install1)) ^ set(self.old))
        assert contents(self.install2) == self.new, sorted(set(contents(self.install2)) ^ set(self.new))

    def copy(self, template, parent=None):
        """A new installation folder holding a copy of template, data.dat included."""
        target = tempfile.mkdtemp(prefix="install_", dir=parent or self.base)
        shutil.rmtree(target)
        shutil.copytree(template, target, symlinks=True)
        return target

    def close(self):
        if getattr(self, "php", None):
            self.php.stop()
        shutil.rmtree(self.base, ignore_errors=True)


def setUpModule():
    global FIX
    FIX = Fixture(ARGS.fixture)


def tearDownModule():
    if FIX:
        FIX.close()


class FaultTestCase(unittest.TestCase):
    def assert_old_or_new(self, install, old=None):
        """Every listed file holds its previous bytes or its new bytes, never a mix or a
        cut; a file may be missing only where there was none before."""
        old = FIX.old if old is None else old
        for relative, new_bytes in FIX.new.items():
            path = os.path.join(install, relative)
            if not os.path.lexists(path):
                self.assertTrue(relative not in old, f"{relative}: the installed copy was removed")
                continue
            self.assertTrue(os.path.isfile(path), relative)
            with open(path, "rb") as f:
                data = f.read()
            if data != new_bytes:
                self.assertTrue(relative in old, f"{relative}: a new file holds wrong bytes ({len(data)} bytes)")
                self.assertTrue(data == old[relative],
                                f"{relative}: neither the previous nor the new bytes "
                                f"({len(data)} bytes, previous {len(old[relative])}, new {len(new_bytes)})")

    def assert_published(self, install):
        """The installation holds exactly the published version 2, nothing else."""
        found = contents(install)
        self.assertEqual(sorted(found), sorted(FIX.new), "files other than the list's")
        for relative, data in FIX.new.items():
            self.assertTrue(found[relative] == data, f"{relative} differs")

    def assert_failed(self, result):
        self.assertNotEqual(result.code, 0, str(result))
        self.assertFalse([l for l in result.lines if l in SUCCESS_LINES], str(result))
        # The batch failure box names the file only when the server refused it; after a
        # file that could not be written it follows the box that says what went wrong.
        boxes = result.boxes()
        for i, b in enumerate(boxes):
            if b.startswith("box: Unable to download... | \\n"):
                self.assertGreater(i, 0, f"a failure box that names no file and follows none: {result}")

    def repair(self, install):
        """The next quick run repairs everything, and the one after finds nothing to do."""
        result = run_updater(FIX.address2, install)
        self.assertEqual(result.code, 0, str(result))
        self.assertEqual(result.lines[-1], DOWNLOADED, str(result))
        self.assert_published(install)
        again = run_updater(FIX.address2, install)
        self.assertEqual(again.code, 0, str(again))
        self.assertEqual(again.lines[-1], UP_TO_DATE, str(again))


class KilledRunTest(FaultTestCase):
    """A run killed while the server has sent part of a reply: the file being replaced
    keeps its previous bytes, and the next quick run repairs the installation. Runs start
    from version 1 (files are replaced) or from version 2 with files deleted, whose time
    stamps are not newer than data.dat: a cut file left there would be trusted by a quick
    check."""

    # (start, reply, where the server stops, signal)
    CASES = [
        ("v1", "large", "headers", signal.SIGKILL),
        ("v1", "large", "half", signal.SIGKILL),
        ("v1", "large", "half", signal.SIGTERM),
        ("v1", "large", "all but the end", signal.SIGTERM),
        ("v2 with files deleted", "large", "half", signal.SIGKILL),
        ("v2 with files deleted", "large", "all but the end", signal.SIGTERM),
        ("v1", "batch", "half", signal.SIGKILL),
        ("v1", "batch", "half", signal.SIGTERM),
        ("v2 with files deleted", "batch", "start", signal.SIGKILL),
        ("v2 with files deleted", "batch", "half", signal.SIGTERM),
    ]

    def start_state(self, start):
        if start == "v1":
            return FIX.copy(FIX.install1), FIX.old
        install = FIX.copy(FIX.install2)
        old = dict(FIX.new)
        for relative in [LARGE] + [small_name(i) for i in range(1, SMALL_COUNT, 4)]:
            os.remove(os.path.join(install, relative))
            del old[relative]
        return install, old

    def kill_case(self, start, reply, where, sig):
        install, old = self.start_state(start)
        self.addCleanup(shutil.rmtree, install, True)
        to_fetch = [r for r in FIX.new if old.get(r) != FIX.new[r]]
        if reply == "large":
            key = url_path(LARGE)
            length = os.path.getsize(os.path.join(FIX.www2, LARGE + ".bz2"))
        else:
            key = "POST /download.php"
            length = sum(os.path.getsize(os.path.join(FIX.www2, r + ".bz2")) for r in to_fetch if r != LARGE)
        pause_after = {"headers": 0, "start": 100, "half": length // 2, "all but the end": length - 16}[where]
        mark = os.path.join(FIX.base, f"paused_{os.getpid()}_{time.monotonic_ns()}")
        routes = {key: {"pause_after": pause_after, "pause": 3600, "pause_mark": mark}}
        if reply == "batch":
            routes[key]["batch"] = True
        else:
            routes[key]["body_file"] = LARGE + ".bz2"

        with scripted_server(FIX.www2, routes) as address:
            process = subprocess.Popen(updater_command(address, install), stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
            try:
                wait_for(lambda: os.path.exists(mark) or process.poll() is not None, 120, "the pause")
                self.assertIsNone(process.poll(), "the run ended before the server paused")
                time.sleep(0.5)  # lets the run write what it received
                process.send_signal(sig)
                output = process.communicate(timeout=30)[0].decode("utf-8", "replace")
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            os.remove(mark)
        # Ended by the signal (or by its own handler of TERM): never as a success.
        if sig == signal.SIGKILL:
            self.assertEqual(process.returncode, -sig, output)
        self.assertNotEqual(process.returncode, 0, output)
        self.assertFalse([l for l in output.splitlines() if l in SUCCESS_LINES], output)
        self.assert_old_or_new(install, old)
        self.repair(install)


def killed_run_case(start, reply, where, sig):
    def test(self):
        self.kill_case(start, reply, where, sig)
    test.__doc__ = f"From {start}, killed by {sig.name} when the server has sent {where} of the {reply} reply."
    return test


# One case of its own per row: test_from_v1_killed_by_SIGKILL_in_the_large_reply_at_half etc.
for _row in KilledRunTest.CASES:
    _name = "test_from_{}_killed_by_{}_in_the_{}_reply_at_{}".format(_row[0], _row[3].name, *_row[1:3])
    setattr(KilledRunTest, re.sub(r"\W+", "_", _name), killed_run_case(*_row))
del _row, _name


class FullDiskTest(FaultTestCase):
    """No room for the new large file: a small tmpfs where this machine lets us mount
    one, else a limit on the size of files the run may write."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="fs_", dir=FIX.base)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", self.folder],
                                      capture_output=True).returncode == 0
        if self.mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", self.folder], capture_output=True)

    def remount(self, size):
        subprocess.run(["mount", "-o", f"remount,size={size}", self.folder], check=True, capture_output=True)

    def test_a_full_disk_keeps_the_working_file(self):
        install = FIX.copy(FIX.install1, parent=self.folder)
        limit = None
        if self.mounted:
            # Room for what is there and one MiB more: neither for a second large file
            # nor for the new one written over the old.
            used = shutil.disk_usage(self.folder).used
            self.remount(used + 1024 * 1024)
        else:
            def limit():
                resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 20, 3 << 20))
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        for attempt in ("the run", "the next quick run"):
            result = run_updater(FIX.address2, install, preexec_fn=limit)
            self.assert_failed(result)
            self.assertTrue(result.boxes() or [l for l in result.lines if l.startswith("error:")],
                            f"{attempt} ended without telling why: {result}")
            self.assert_old_or_new(install)
            with open(os.path.join(install, LARGE), "rb") as f:
                self.assertTrue(f.read() == FIX.old[LARGE], f"{attempt} damaged the working large file")

        # With room again, a quick run repairs.
        if self.mounted:
            self.remount("128m")
        self.repair(install)


class StalledServerTest(FaultTestCase):
    """A server that stops sending: the run fails as a transfer failure once nothing
    arrived for the no-data time (a large file's after its retries), and the working file
    is kept."""

    def stalled_run(self, routes, log):
        install = FIX.copy(FIX.install1)
        self.addCleanup(shutil.rmtree, install, True)
        with scripted_server(FIX.www2, routes, log=log) as address:
            result = run_updater(address, install, "--stall-seconds", STALL_SECONDS,
                                 "--retry-pauses", ",".join(map(str, RETRY_PAUSES_MS)), timeout=100)
        self.assert_failed(result)
        self.assert_old_or_new(install)
        with open(os.path.join(install, LARGE), "rb") as f:
            self.assertTrue(f.read() == FIX.old[LARGE])
        self.repair(install)
        return result

    def requests_for(self, log, path):
        with open(log) as f:
            return [r for r in map(json.loads, f) if r["path"] == path]

    def assert_stall_box(self, result, named):
        self.assertTrue([b for b in result.boxes() if b.startswith(f"box: Unable to download... | {named}")
                         and "Timeout was reached" in b], str(result))

    def test_a_stalled_large_file_fails_after_its_retries_and_keeps_the_file(self):
        # Headers and some bytes, then nothing; for every retry, headers and nothing.
        key = LARGE + ".bz2"
        routes = {"/" + key: [{"body_file": key, "pause_after": 200_000, "pause": 3600},
                              {"body_file": key, "pause_after": 0, "pause": 3600}]}
        log = os.path.join(FIX.base, "stalled_large.log")
        result = self.stalled_run(routes, log)
        self.assert_stall_box(result, LARGE)
        self.assertEqual(len(self.requests_for(log, "/" + key)), 1 + len(RETRY_PAUSES_MS))

    def test_a_stalled_list_fails_at_once_and_keeps_the_files(self):
        log = os.path.join(FIX.base, "stalled_list.log")
        result = self.stalled_run({"/files.xml": {"body_file": "files.xml", "pause_after": 0, "pause": 3600}}, log)
        self.assert_stall_box(result, "files.xml")
        self.assertEqual(len(self.requests_for(log, "/files.xml")), 1)


class OpenReaderTest(FaultTestCase):
    def test_a_reader_keeps_reading_the_old_bytes(self):
        install = FIX.copy(FIX.install1)
        self.addCleanup(shutil.rmtree, install, True)
        held = [LARGE, small_name(0)]  # one fetched on its own, one in a batch
        readers = {}
        for relative in held:
            readers[relative] = open(os.path.join(install, relative), "rb")
            self.addCleanup(readers[relative].close)
            self.assertEqual(readers[relative].read(1000), FIX.old[relative][:1000])

        result = run_updater(FIX.address2, install)
        self.assertEqual(result.code, 0, str(result))
        self.assertEqual(result.lines[-1], DOWNLOADED)
        for relative in held:
            rest = readers[relative].read()
            self.assertTrue(FIX.old[relative][:1000] + rest == FIX.old[relative],
                            f"{relative}: the reader saw bytes change under it")
        self.assert_published(install)
        again = run_updater(FIX.address2, install)
        self.assertEqual((again.code, again.lines[-1]), (0, UP_TO_DATE), str(again))


class SymbolicLinkTest(FaultTestCase):
    def test_a_linked_entry_is_replaced_not_written_through(self):
        for relative in (LARGE, small_name(3)):
            with self.subTest(entry=relative):
                install = FIX.copy(FIX.install1)
                self.addCleanup(shutil.rmtree, install, True)
                outside = os.path.join(FIX.base, f"private_{os.path.basename(relative)}")
                private = b"a file of the player's, outside the installation\n"
                with open(outside, "wb") as f:
                    f.write(private)
                self.addCleanup(os.remove, outside)
                path = os.path.join(install, relative)
                os.remove(path)
                os.symlink(outside, path)

                result = run_updater(FIX.address2, install)
                self.assertEqual(result.code, 0, str(result))
                self.assertEqual(result.lines[-1], DOWNLOADED)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), private, "written through the link")
                self.assertFalse(os.path.islink(path))
                self.assert_published(install)
                again = run_updater(FIX.address2, install)
                self.assertEqual((again.code, again.lines[-1]), (0, UP_TO_DATE), str(again))


class TwoRunsTest(FaultTestCase):
    """A second run started while the first is halfway through the large file. At the
    moment each run ends with success, the installation must be the published one: a
    second run that truncates the file under the first would leave a hole that the
    first then reports complete."""

    def test_two_runs_at_once_on_one_folder(self):
        install = FIX.copy(FIX.install1)
        self.addCleanup(shutil.rmtree, install, True)
        length = os.path.getsize(os.path.join(FIX.www2, LARGE + ".bz2"))
        first_paused = os.path.join(FIX.base, f"first_paused_{time.monotonic_ns()}")
        # The first request stops halfway for a while; a second one stops early for
        # longer, so that the second run still writes when the first ends.
        routes = {url_path(LARGE): [
            {"body_file": LARGE + ".bz2", "pause_after": length // 2, "pause": 3, "pause_mark": first_paused},
            {"body_file": LARGE + ".bz2", "pause_after": length // 10, "pause": 5},
            {"body_file": LARGE + ".bz2"}]}
        with scripted_server(FIX.www2, routes) as address:
            results = {}
            snapshots = {}

            def run(name):
                results[name] = run_updater(address, install, timeout=200)
                if results[name].code == 0:
                    # The other run may already hold the lock and stage its own files:
                    # those are not part of the tree this run reported.
                    snapshots[name] = {k: v for k, v in contents(install).items()
                                       if not os.path.basename(k).startswith(staged_prefixes())}

            first = threading.Thread(target=run, args=("first",))
            first.start()
            wait_for(lambda: os.path.exists(first_paused) or not first.is_alive(), 120, "the first run")
            second = threading.Thread(target=run, args=("second",))
            second.start()
            first.join()
            second.join()
        for name in ("first", "second"):
            result = results[name]
            self.assertEqual(result.code, 0, f"{name}: {result}")
            self.assertIn(result.lines[-1], SUCCESS_LINES)
            self.assertTrue(snapshots[name] == FIX.new, f"the {name} run reported success on a wrong tree")
        self.assert_published(install)
        again = run_updater(FIX.address2, install)
        self.assertEqual((again.code, again.lines[-1]), (0, UP_TO_DATE), str(again))


class ResumeTest(FaultTestCase):
    """A large file cut short continues from its last complete block: the server's logs
    show what the next request asked for and how many bytes it sent."""

    def large_requests(self, sent_log):
        with open(sent_log) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [l for l in lines if l["path"] == url_path(LARGE)]

    def test_a_killed_run_is_continued_by_the_next_one(self):
        install = FIX.copy(FIX.install1)
        self.addCleanup(shutil.rmtree, install, True)
        length = os.path.getsize(os.path.join(FIX.www2, LARGE + ".bz2"))
        mark = os.path.join(FIX.base, f"paused_resume_{time.monotonic_ns()}")
        sent_log = os.path.join(FIX.base, f"sent_{time.monotonic_ns()}.log")
        routes = {url_path(LARGE): [
            {"body_file": LARGE + ".bz2", "pause_after": length * 9 // 10, "pause": 3600, "pause_mark": mark},
            {"body_file": LARGE + ".bz2", "range": True}]}
        with scripted_server(FIX.www2, routes, sent_log=sent_log) as address:
            process = subprocess.Popen(updater_command(address, install), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(mark) or process.poll() is not None, 120, "the pause")
                self.assertIsNone(process.poll(), "the run ended before the server paused")
                time.sleep(1.5)  # lets the run decode and record what it received
                process.kill()
                process.wait(30)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            self.assert_old_or_new(install)
            with open(os.path.join(install, LARGE), "rb") as f:
                self.assertTrue(f.read() == FIX.old[LARGE], "the killed run touched the working file")

            result = run_updater(address, install)
            self.assertEqual((result.code, result.lines[-1]), (0, DOWNLOADED), str(result))
            requests = self.large_requests(sent_log)
        # The paused reply never ended; the next run's request asked for a range.
        self.assertEqual(len(requests), 1, requests)
        self.assertEqual(requests[0]["status"], 206, requests)
        first = int(requests[0]["range"].removeprefix("bytes=").removesuffix("-"))
        # Blocks of random bytes are about 900 kB each, and the blocks decoded but not yet
        # written when the run was killed are asked again: most of the file is not.
        self.assertGreater(first, length // 2, requests)
        self.assertEqual(requests[0]["bytes"], length - first, requests)
        self.assert_published(install)

    def test_a_cut_is_continued_within_the_run(self):
        """Cut at 90%; the first retry is cut again; the second completes. The server that
        ignores ranges gets the whole file asked for once more, and it still arrives right."""
        length = os.path.getsize(os.path.join(FIX.www2, LARGE + ".bz2"))
        cases = {
            "honours ranges": ([{"body_file": LARGE + ".bz2", "cut_after": length * 9 // 10},
                                {"body_file": LARGE + ".bz2", "range": True, "cut_after": length // 30},
                                {"body_file": LARGE + ".bz2", "range": True}], 206),
            "ignores ranges": ([{"body_file": LARGE + ".bz2", "cut_after": length * 9 // 10},
                                {"body_file": LARGE + ".bz2"}], 200),
        }
        for name, (replies, last_status) in cases.items():
            with self.subTest(server=name):
                install = FIX.copy(FIX.install1)
                self.addCleanup(shutil.rmtree, install, True)
                sent_log = os.path.join(FIX.base, f"sent_{time.monotonic_ns()}.log")
                with scripted_server(FIX.www2, {url_path(LARGE): replies}, sent_log=sent_log) as address:
                    result = run_updater(address, install)
                    requests = self.large_requests(sent_log)
                self.assertEqual((result.code, result.lines[-1]), (0, DOWNLOADED), str(result))
                self.assertEqual(len(requests), len(replies), requests)
                self.assertEqual(requests[-1]["status"], last_status, requests)
                self.assertTrue(all(r["range"].startswith("bytes=") for r in requests[1:]), requests)
                self.assert_published(install)


def list_entry(path, compressed, data, usize=None, timestamp="1"):
    attributes = (f"path={quoteattr(path, {chr(10): '&#10;'})} size=\"{len(compressed)}\" "
                  f"hash=\"{hashlib.md5(data).hexdigest()}\" timestamp=\"{timestamp}\"")
    if usize is not None:
        attributes += f" usize=\"{usize}\""
    return f"  <normal {attributes}/>\n"


def write_site(www, entries):
    """A served folder with download.php and a list written by hand: entries are
    (path, served .bz2 bytes or None for a file the server lacks, list line)."""
    os.makedirs(www, exist_ok=True)
    shutil.copy(ARGS.script, www)
    lines = []
    for path, served, line in entries:
        if served is not None:
            write_file(www, path.replace("\\", "/") + ".bz2", served)
        lines.append(line)
    with open(os.path.join(www, "files.xml"), "w", encoding="utf-8") as f:
        f.write("<files>\n" + "".join(lines) + "</files>\n")


class HandWrittenListTest(FaultTestCase):
    """Lists that publish would never write, served by PHP with download.php."""

    BOMB_BYTES = 256 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        cls.sites = os.path.join(FIX.base, "www", "sites")

    def bomb(self):
        """BOMB_BYTES of zeros, compressed: about 200 bytes."""
        compressor = bz2.BZ2Compressor(9)
        zeros = b"\0" * (16 << 20)
        packed = b"".join(compressor.compress(zeros) for _ in range(self.BOMB_BYTES // len(zeros)))
        return packed + compressor.flush()

    def site(self, name, entries):
        write_site(os.path.join(self.sites, name), entries)
        return f"http://127.0.0.1:{FIX.php.port}/sites/{name}/"

    def install_with(self, files):
        install = tempfile.mkdtemp(prefix="install_", dir=FIX.base)
        self.addCleanup(shutil.rmtree, install, True)
        for relative, data in files.items():
            write_file(install, relative, data)
        return install

    def assert_kept(self, install, files):
        self.assertEqual(contents(install), files)

    def test_a_decompression_bomb_stops_and_keeps_the_old_file(self):
        """256 MiB of zeros in a 200-byte entry whose digest is that of 4 KiB: with usize
        the run stops right past it; without, the digest check fails at the end."""
        new = b"the real new content\n" * 200
        old = {"bomb.bin": b"the working old content\n" * 100}
        bomb = self.bomb()
        written = {}
        for variant, usize in (("with usize", len(new)), ("without usize", None)):
            with self.subTest(variant=variant):
                address = self.site(f"bomb_{usize}", [
                    ("bomb.bin", bomb, list_entry("bomb.bin", bomb, new, usize=usize))])
                install = self.install_with(old)
                for attempt in ("the run", "the next quick run"):
                    result = run_updater(address, install, timeout=200)
                    self.assert_failed(result)
                    self.assert_kept(install, old)
                    written[variant] = result.rusage.ru_oublock * 512
        # Blocks the run wrote (counted where the file system accounts them): a run that
        # stops at usize never writes the expanded stream.
        self.assertLess(written.get("with usize", 0), 16 << 20, written)

    def test_not_enough_free_space_fails_before_writing(self):
        data = b"a file that claims to be huge\n"
        packed = bz2.compress(data)
        address = self.site("huge", [
            ("huge.bin", packed, list_entry("huge.bin", packed, data, usize=1 << 50))])
        old = {"huge.bin": b"the working old content\n"}
        install = self.install_with(old)
        before = len(FIX.php.requests())
        result = run_updater(address, install)
        self.assert_failed(result)
        self.assert_kept(install, old)
        requests = FIX.php.requests()[before:]
        self.assertEqual(requests, ["GET /sites/huge/files.xml"], "fetched despite no room")
        # A box says how much is needed and how much is free: two amounts.
        self.assertTrue([b for b in result.boxes() if len(re.findall(r"\d+", b)) >= 2],
                        f"no box says what is needed and what is free: {result}")

    def test_a_forged_status_line_never_appears(self):
        forged = "forged.txt\n" + DOWNLOADED
        data = b"forged entry content\n"
        packed = bz2.compress(data)
        cases = [
            ("fetched", [(forged, packed, list_entry(forged, packed, data)),
                         ("zzz missing.txt", None, list_entry("zzz missing.txt", packed, data))]),
            ("missing", [(forged, None, list_entry(forged, packed, data))]),
        ]
        for name, entries in cases:
            with self.subTest(case=name):
                address = self.site(f"forged_{name}", entries)
                install = self.install_with({})
                for attempt in ("the run", "the next quick run"):
                    result = run_updater(address, install)
                    self.assertNotIn(DOWNLOADED, result.lines, f"{attempt}: {result}")
                    self.assert_failed(result)

    def test_a_folder_in_the_place_of_a_file_is_not_current(self):
        install = FIX.copy(FIX.install2)
        self.addCleanup(shutil.rmtree, install, True)
        relative = small_name(7)  # a time stamp that the quick check trusts
        path = os.path.join(install, relative)
        os.remove(path)
        os.makedirs(os.path.join(path, "inner"))
        for attempt in ("the run", "the next quick run"):
            result = run_updater(FIX.address2, install)
            self.assert_failed(result)
            # The box names the file and why: no "FILE IN USE!" for a folder in its place.
            self.assertTrue(any(shown_path(path) + ": Is a directory" in b for b in result.boxes()),
                            f"{attempt}: {result}")
            self.assertTrue(os.path.isdir(path))
        shutil.rmtree(path)
        result = run_updater(FIX.address2, install)
        self.assertEqual((result.code, result.lines[-1]), (0, DOWNLOADED), str(result))
        self.assert_published(install)


class BadListReplyTest(FaultTestCase):
    def test_an_error_status_with_an_empty_list_is_a_failure(self):
        install = FIX.copy(FIX.install2)
        self.addCleanup(shutil.rmtree, install, True)
        routes = {"/files.xml": {"status": 503, "body": "<html></html>"}}
        with scripted_server(FIX.www2, routes) as address:
            result = run_updater(address, install)
        self.assert_failed(result)
        self.assertTrue(any("503" in b for b in result.boxes()), str(result))
        self.assert_published(install)
        again = run_updater(FIX.address2, install)
        self.assertEqual((again.code, again.lines[-1]), (0, UP_TO_DATE), str(again))

    def test_an_endless_list_fails_with_bounded_memory(self):
        install = FIX.copy(FIX.install2)
        self.addCleanup(shutil.rmtree, install, True)
        stream = 512 * 1024 * 1024  # eight times the cap on the list
        routes = {"/files.xml": {"stream_bytes": stream, "stream_text": " "}}
        with scripted_server(FIX.www2, routes) as address:
            result = run_updater(address, install, timeout=120, measure_memory=True)
        self.assert_failed(result)
        self.assertTrue(result.boxes(), str(result))
        self.assertGreater(result.peak_rss, 0)
        self.assertLess(result.peak_rss, 256 * 1024 * 1024, "the whole list was held in memory")
        self.assert_published(install)
        again = run_updater(FIX.address2, install)
        self.assertEqual((again.code, again.lines[-1]), (0, UP_TO_DATE), str(again))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--php", "--script", "--http-server"):
        parser.add_argument(name, required=True)
    parser.add_argument("--emulator", help="runs the updater through this program (Wine for a Windows build)")
    parser.add_argument("--make-fixture", metavar="DIR",
                        help="only publish and install the game into DIR, for runs with --fixture")
    parser.add_argument("--fixture", metavar="DIR", help="take the published game from DIR")
    ARGS, rest = parser.parse_known_args()
    if ARGS.make_fixture:
        shutil.rmtree(ARGS.make_fixture, ignore_errors=True)
        make_published_game(ARGS.make_fixture)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
