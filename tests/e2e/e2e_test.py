#!/usr/bin/env python3
"""End to end: `publish` a sample game into a folder served by PHP's built-in server with
download.php, then bring installations up to date with the headless `updater`.

    e2e_test.py --publish PUBLISH --updater UPDATER --php PHP --script download.php
                --http-server tests/support/http_server.py

With --emulator PROGRAM the updater runs through it (scripts/windows/wine-run for a
Windows build's updater.exe); everything else stays a program of this machine.
"""

import argparse
import filecmp
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402

ARGS = None


def updater_program():
    """The updater's command: the program, through its emulator when it has one."""
    return ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.updater]


def windows_updater():
    """Whether the updater is a Windows program (run under Wine)."""
    return ARGS.updater.lower().endswith(".exe")


UP_TO_DATE = "status: All files are up to date, You may start the game"
DOWNLOADED = "status: Download complete, You may start the game"
LARGE = "maps/world map.pak"  # incompressible, above the one-request-per-file threshold
TEXT = "My Files/Zażółć gęślą.txt"
CRITICAL = "bin/game.bin"
ONCE = "config/options.ini"


def make_game(root):
    """Nested folders, a name with a space and non-ASCII letters, one file of 10 MiB
    that bzip2 cannot shrink, and a few hundred small files."""
    rng = random.Random(1234)

    def write(relative, data):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    write(LARGE, rng.randbytes(10 * 1024 * 1024))
    write(TEXT, "Zażółć gęślą jaźń\n".encode() * 50)
    write(CRITICAL, b"\x7fELF game binary " + rng.randbytes(40000))
    write(ONCE, b"volume=3\n")
    write("a/b/c/d/deep.txt", b"deep inside\n")
    write("empty.dat", b"")
    for i in range(300):
        words = " ".join(rng.choice(["stone", "river", "tower", "gold", "mist", str(i)])
                         for _ in range(rng.randint(100, 3000)))
        write(f"data/set{i % 7}/item {i:03}.txt", words.encode())


def tree(root, skip=("data.dat",)):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), root)
            if relative not in skip:
                found.add(relative)
    return found


def newest_timestamp(list_text):
    return max(int(stamp, 16) for stamp in re.findall(r'timestamp="([0-9A-F]+)"', list_text))


class EndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="e2e_")
        cls.game = os.path.join(cls.base, "game")
        cls.www = os.path.join(cls.base, "www")
        make_game(cls.game)
        os.makedirs(cls.www)
        shutil.copy(ARGS.script, cls.www)
        cls.publish()
        cls.server = PhpServer(ARGS.php, cls.www, os.path.join(cls.base, "php.log"))
        cls.address = f"http://127.0.0.1:{cls.server.port}/"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.base)

    @classmethod
    def publish(cls):
        result = subprocess.run(
            [ARGS.publish, cls.game, cls.www, "--critical", "bin/*", "--once", "*.ini", "--index-from", "1048576"],
            capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr

    def list_text(self):
        with open(os.path.join(self.www, "files.xml"), encoding="utf-8") as f:
            return f.read()

    def update(self, install, *extra):
        """Runs the updater; returns its stdout lines and the requests it made."""
        before = len(self.server.requests())
        result = subprocess.run(
            [*updater_program(), "--address", self.address, "--dir", install, *extra],
            capture_output=True, text=True, errors="replace", timeout=300)
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse([l for l in lines if l.startswith(("box:", "error:"))], result.stdout)
        return lines, self.server.requests()[before:]

    def assert_identical(self, install):
        self.assertEqual(tree(install), tree(self.game))
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(install, relative),
                                        shallow=False), relative)

    def stored_timestamp(self, install):
        with open(os.path.join(install, "data.dat"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 8)
        return struct.unpack("<Q", data)[0]

    def fresh_install(self):
        install = tempfile.mkdtemp(prefix="install_", dir=self.base)
        lines, requests = self.update(install)
        self.assertEqual(lines[-1], DOWNLOADED)
        self.assert_identical(install)
        return install, requests

    def test_empty_folder_becomes_the_published_game_and_a_second_run_fetches_nothing(self):
        # The large file carries a chunk index, which this launcher does not read.
        self.assertRegex(self.list_text(), r'path="maps\\world map.pak" [^>]*index-sha256="[0-9a-f]{64}"')
        self.assertTrue(os.path.exists(os.path.join(self.www, "maps", "world map.pak.bz2.idx")))
        install, requests = self.fresh_install()
        self.assertEqual(self.stored_timestamp(install), newest_timestamp(self.list_text()))
        # The large file comes on its own, first; everything else in batches.
        self.assertEqual(requests[0], "GET /files.xml")
        self.assertEqual(requests[1], "GET /maps/world%20map.pak.bz2")
        self.assertTrue(requests[2:])
        self.assertEqual(set(requests[2:]), {"POST /download.php"})

        lines, requests = self.update(install)
        self.assertEqual(lines[-1], UP_TO_DATE)
        self.assertEqual(requests, ["GET /files.xml"])
        self.assert_identical(install)

    def test_full_check_repairs_what_a_quick_run_trusts(self):
        install, _ = self.fresh_install()
        stored = self.stored_timestamp(install)
        damaged = os.path.join(install, TEXT)
        with open(damaged, "r+b") as f:
            f.write(b"X")  # same size, one byte different

        # A quick run trusts the time stamp of an ordinary file and reads nothing.
        lines, requests = self.update(install)
        self.assertEqual(lines[-1], UP_TO_DATE)
        self.assertEqual(requests, ["GET /files.xml"])
        self.assertFalse(filecmp.cmp(damaged, os.path.join(self.game, TEXT), shallow=False))

        lines, requests = self.update(install, "--full-check")
        self.assertEqual(lines[-1], DOWNLOADED)
        self.assertEqual(requests, ["GET /files.xml", "POST /download.php"])
        self.assert_identical(install)
        self.assertEqual(self.stored_timestamp(install), stored)

    def test_quick_run_hashes_critical_files_and_fetches_missing_ones_but_keeps_once_files(self):
        install, _ = self.fresh_install()
        with open(os.path.join(install, CRITICAL), "r+b") as f:
            f.write(b"\0")
        os.remove(os.path.join(install, "a/b/c/d/deep.txt"))
        players_options = b"volume=9\n"
        with open(os.path.join(install, ONCE), "wb") as f:
            f.write(players_options)

        lines, requests = self.update(install)
        self.assertEqual(lines[-1], DOWNLOADED)
        self.assertEqual(requests, ["GET /files.xml", "POST /download.php"])
        with open(os.path.join(install, ONCE), "rb") as f:
            self.assertEqual(f.read(), players_options)
        with open(os.path.join(self.game, ONCE), "rb") as f:
            original = f.read()
        with open(os.path.join(install, ONCE), "wb") as f:
            f.write(original)
        self.assert_identical(install)

    def test_republished_changes_reach_a_quick_run(self):
        install, _ = self.fresh_install()
        stored = self.stored_timestamp(install)
        changed = "data/set3/item 010.txt"
        path = os.path.join(self.game, changed)
        with open(path, "ab") as f:
            f.write(" and a new line".encode())
        # Even with a modification time older than anything published before.
        os.utime(path, (1_000_000_000, 1_000_000_000))
        self.publish()
        try:
            lines, requests = self.update(install)
            self.assertEqual(lines[-1], DOWNLOADED)
            self.assertEqual(requests, ["GET /files.xml", "POST /download.php"])
            self.assert_identical(install)
            self.assertGreater(self.stored_timestamp(install), stored)
            lines, requests = self.update(install)
            self.assertEqual(lines[-1], UP_TO_DATE)
        finally:
            with open(path, "rb") as f:
                content = f.read()
            with open(path, "wb") as f:
                f.write(content[: -len(" and a new line")])
            self.publish()


class StreamsInOneBlockTest(unittest.TestCase):
    """A batch reply small enough to arrive in one block: every file's stream starts
    inside the block that ended the previous one."""

    def test_every_file_of_a_one_block_reply_is_written(self):
        base = tempfile.mkdtemp(prefix="e2e_block_")
        self.addCleanup(shutil.rmtree, base)
        game, www, install = (os.path.join(base, name) for name in ("game", "www", "install"))
        names = ["a.txt", "b/b.txt", "c.txt"]
        for i, relative in enumerate(names):
            os.makedirs(os.path.dirname(os.path.join(game, relative)), exist_ok=True)
            with open(os.path.join(game, relative), "wb") as f:
                f.write(f"file {i}\n".encode() * (i + 1))
        subprocess.run([ARGS.publish, game, www], check=True, capture_output=True, timeout=60)
        with open(os.path.join(www, "batch.bin"), "wb") as out:
            for relative in names:
                with open(os.path.join(www, relative + ".bz2"), "rb") as f:
                    out.write(f.read())
        server = subprocess.Popen(
            [sys.executable, ARGS.http_server, "--root", www,
             "--route", "POST /download.php", '{"body_file": "batch.bin"}'],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        port = int(server.stdout.readline())
        os.makedirs(install)
        result = subprocess.run(
            [*updater_program(), "--address", f"http://127.0.0.1:{port}/", "--dir", install],
            capture_output=True, text=True, errors="replace", timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.splitlines()[-1], DOWNLOADED)
        self.assertEqual(tree(install), set(names))
        for relative in names:
            self.assertTrue(filecmp.cmp(os.path.join(game, relative), os.path.join(install, relative),
                                        shallow=False), relative)


class MissingFileTest(unittest.TestCase):
    """A file the server folder lacks: download.php answers "Missing NAME", the updater
    asks once more from that entry, then names the file in its failure box. The name
    must arrive with "Missing " in the same block, whatever the reply's split."""

    def test_the_failure_box_names_the_missing_file(self):
        base = tempfile.mkdtemp(prefix="e2e_missing_")
        self.addCleanup(shutil.rmtree, base)
        game, www = os.path.join(base, "game"), os.path.join(base, "www")
        os.makedirs(game)
        for name, text in (("a.txt", "one\n"), ("plain.txt", "two\n")):
            with open(os.path.join(game, name), "w") as f:
                f.write(text)
        subprocess.run([ARGS.publish, game, www], check=True, capture_output=True, timeout=60)
        shutil.copy(ARGS.script, www)
        os.remove(os.path.join(www, "plain.txt.bz2"))
        server = PhpServer(ARGS.php, www, os.path.join(base, "php.log"))
        self.addCleanup(server.stop)
        expected = "box: Unable to download... | plain.txt\\nPath is case-sensitive - try to correct it."
        # The reply's split into blocks varies from run to run; several runs catch a
        # reply that carries the name apart from "Missing ".
        for attempt in range(12):
            install = tempfile.mkdtemp(prefix="install_", dir=base)
            result = subprocess.run(
                [*updater_program(), "--address", f"http://127.0.0.1:{server.port}/", "--dir", install],
                capture_output=True, text=True, errors="replace", timeout=60)
            boxes = [l for l in result.stdout.splitlines() if l.startswith("box:")]
            self.assertEqual(boxes, [expected], f"run {attempt}: {result.stdout}")
            self.assertEqual(result.returncode, 1)
            self.assertFalse(os.path.exists(os.path.join(install, "data.dat")))


class SignedListTest(unittest.TestCase):
    """A list that publish signed is taken with the publisher's public key; the same list
    changed after signing is refused, and nothing is written."""

    def test_a_signed_list_is_taken_and_one_changed_after_signing_is_refused(self):
        base = tempfile.mkdtemp(prefix="e2e_signed_")
        self.addCleanup(shutil.rmtree, base)
        game, keys = os.path.join(base, "game"), os.path.join(base, "keys")
        www = os.path.join(base, "www")  # its name is the channel publish signs for
        os.makedirs(os.path.join(game, "Zażółć"))
        with open(os.path.join(game, "Zażółć", "gęślą.txt"), "wb") as f:
            f.write("jaźń\n".encode() * 100)
        with open(os.path.join(game, "plain.txt"), "wb") as f:
            f.write(b"plain\n")
        subprocess.run([ARGS.publish, "--keygen", keys], check=True, capture_output=True, timeout=60)
        subprocess.run([ARGS.publish, game, www, "--sign", os.path.join(keys, "publish.key")],
                       check=True, capture_output=True, timeout=60)
        shutil.copy(ARGS.script, www)
        server = PhpServer(ARGS.php, base, os.path.join(base, "php.log"))
        self.addCleanup(server.stop)

        def run(install):
            return subprocess.run(
                [*updater_program(), "--address", f"http://127.0.0.1:{server.port}/www/", "--dir", install,
                 "--public-key", os.path.join(keys, "publish.pub")],
                capture_output=True, text=True, errors="replace", timeout=120)

        taken = os.path.join(base, "taken")
        os.makedirs(taken)
        result = run(taken)
        self.assertEqual((result.returncode, result.stdout.splitlines()[-1]), (0, DOWNLOADED), result.stdout)
        # The record of the accepted list, under one of the updater's own names: they hold
        # a backslash, which no listed file can carry; '~' on Windows.
        record = ".launcher" + ("~" if windows_updater() else "\\") + "signed.dat"
        self.assertEqual(tree(taken, skip=("data.dat", record)), tree(game))
        for relative in tree(game):
            self.assertTrue(filecmp.cmp(os.path.join(game, relative), os.path.join(taken, relative),
                                        shallow=False), relative)

        with open(os.path.join(www, "files.xml"), "a", encoding="utf-8") as f:
            f.write("<!-- changed after signing -->\n")
        refused = os.path.join(base, "refused")
        os.makedirs(refused)
        result = run(refused)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertTrue([l for l in result.stdout.splitlines() if l.startswith("box: Update list not trusted")],
                        result.stdout)
        self.assertEqual(os.listdir(refused), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--php", "--script", "--http-server"):
        parser.add_argument(name, required=True)
    parser.add_argument("--emulator", help="runs the updater through this program (Wine for a Windows build)")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
