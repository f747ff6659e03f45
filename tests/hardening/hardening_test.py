#!/usr/bin/env python3
"""Hostile cases of a second hardening pass: the headless `updater` (and `publish`)
against PHP's built-in server with download.php, on real folders.

    hardening_test.py --publish PUBLISH --updater UPDATER --php PHP --script download.php
"""

import argparse
import bz2
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402

ARGS = None
SERVER = None  # one PHP server for the module, serving SITES
SITES = None

UP_TO_DATE = "status: All files are up to date, You may start the game"
DOWNLOADED = "status: Download complete, You may start the game"


class Result:
    def __init__(self, code, stdout):
        self.code = code
        self.stdout = stdout
        self.lines = stdout.splitlines()

    def boxes(self):
        return [line for line in self.lines if line.startswith("box:")]

    def __str__(self):
        return f"exit {self.code}\n{self.stdout}"


def run_updater(address, install, *extra, timeout=120):
    command = [ARGS.updater, "--address", address, "--dir", install, *extra]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return Result(done.returncode, done.stdout.decode("utf-8", "replace"))


def write_file(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path) or root, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_file(root, relative):
    """The bytes of a list path on disk, where folders of either letter case are reused."""
    path = root
    for part in relative.replace("\\", "/").split("/"):
        names = os.listdir(path)
        path = os.path.join(path, part if part in names else next(n for n in names if n.lower() == part.lower()))
    with open(path, "rb") as f:
        return f.read()


def site(name, files, packed=None):
    """A served folder with download.php and a list written by hand: files maps list
    paths (backslashes) to (bytes, hexadecimal time stamp); packed may give the served
    .bz2 bytes of a path. Returns the folder's address."""
    www = os.path.join(SITES, name)
    shutil.rmtree(www, ignore_errors=True)
    os.makedirs(www)
    shutil.copy(ARGS.script, www)
    lines = []
    for path, (data, stamp) in files.items():
        served = (packed or {}).get(path) or bz2.compress(data)
        write_file(www, path.replace("\\", "/") + ".bz2", served)
        lines.append(f"  <normal path={quoteattr(path)} size=\"{len(served)}\" "
                     f"hash=\"{hashlib.md5(data).hexdigest()}\" timestamp=\"{stamp}\"/>\n")
    with open(os.path.join(www, "files.xml"), "w", encoding="utf-8") as f:
        f.write("<files>\n" + "".join(lines) + "</files>\n")
    return f"http://127.0.0.1:{SERVER.port}/sites/{name}/"


class HardeningCase(unittest.TestCase):
    def install(self):
        folder = tempfile.mkdtemp(prefix="install_", dir=os.path.dirname(SITES))
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def assert_ends(self, result, last):
        self.assertEqual((result.code, result.lines[-1] if result.lines else ""), (0, last), str(result))


# Game data of exactly eight bytes, then more: read as a time stamp it is a huge number.
GAME_DATA = b"GAMEDATA and the rest of the game's own data.dat\n"
STARTER_V1 = b"#!/bin/sh\necho version one\n"
STARTER_V2 = b"#!/bin/sh\necho version TWO\n"  # same size: only its time stamp tells


class StateFileTest(HardeningCase):
    def test_a_listed_file_under_the_state_files_name_is_never_overwritten_nor_trusted(self):
        cases = [
            # (game path, the list's name for the game's data file)
            ("bin\\game.sh", "bin\\data.dat"),
            ("bin\\game.sh", "bin\\Data.dat"),
            ("bin\\game.sh", "BIN\\DATA.DAT"),
            ("game.sh", "data.DAT"),
            ("bin\\game.sh", "bin\\data.dat\\inside.txt"),  # a folder of the game
        ]
        self.assertEqual(len(STARTER_V1), len(STARTER_V2))
        for game_path, data_name in cases:
            with self.subTest(data=data_name):
                starter = game_path
                name = data_name.replace("\\", "_").replace(".", "_")
                v1 = {starter: (STARTER_V1, "10"), data_name: (GAME_DATA, "10")}
                v2 = {starter: (STARTER_V2, "20"), data_name: (GAME_DATA, "10")}
                address1 = site(f"collide_{name}_1", v1)
                address2 = site(f"collide_{name}_2", v2)
                install = self.install()
                on_disk = data_name.replace("\\", "/")
                self.assert_ends(run_updater(address1, install, "--game-path", game_path), DOWNLOADED)
                self.assertEqual(read_file(install, on_disk), GAME_DATA)
                self.assert_ends(run_updater(address1, install, "--game-path", game_path), UP_TO_DATE)
                self.assertEqual(read_file(install, on_disk), GAME_DATA)
                # The new starter has the old one's size: only a trusted state would keep it.
                self.assert_ends(run_updater(address2, install, "--game-path", game_path), DOWNLOADED)
                self.assertEqual(read_file(install, starter.replace("\\", "/")), STARTER_V2)
                self.assertEqual(read_file(install, on_disk), GAME_DATA)
                self.assert_ends(run_updater(address2, install, "--game-path", game_path), UP_TO_DATE)

    def test_an_implausible_stored_value_gives_a_full_check(self):
        v1 = {"bin\\game.sh": (STARTER_V1, "10"), "bin\\other.txt": (b"other\n", "10")}
        v2 = {"bin\\game.sh": (STARTER_V2, "20"), "bin\\other.txt": (b"other\n", "10")}
        address1 = site("plausible_1", v1)
        address2 = site("plausible_2", v2)
        inf = (0x7FF0000000000000).to_bytes(8, "little")
        nan = (0x7FF8000000000001).to_bytes(8, "little")
        negative = (0xBFF0000000000000).to_bytes(8, "little")  # -1.0
        future = (0x30).to_bytes(8, "little")  # later than every listed time (0x20)
        cases = [("ASCII", b"GAMEDATA"), ("+infinity", inf), ("NaN", nan), ("negative", negative),
                 ("future", future), ("FIFO", None)]
        for name, stored in cases:
            with self.subTest(value=name):
                install = self.install()
                self.assert_ends(run_updater(address1, install, "--game-path", "bin\\game.sh"), DOWNLOADED)
                state = os.path.join(install, "bin", "data.dat")
                os.remove(state)
                if stored is None:
                    os.mkfifo(state)
                else:
                    write_file(install, "bin/data.dat", stored)
                result = run_updater(address2, install, "--game-path", "bin\\game.sh", timeout=30)
                self.assert_ends(result, DOWNLOADED)
                self.assertEqual(read_file(install, "bin/game.sh"), STARTER_V2)
                # The state is sound again: the next run trusts it.
                self.assertEqual(read_file(install, "bin/data.dat"), (0x20).to_bytes(8, "little"))
                self.assert_ends(run_updater(address2, install, "--game-path", "bin\\game.sh"), UP_TO_DATE)

    def test_a_killed_runs_temporary_state_file_is_removed(self):
        address = site("stale_state", {"bin\\game.sh": (STARTER_V1, "10")})
        install = self.install()
        self.assert_ends(run_updater(address, install, "--game-path", "bin\\game.sh"), DOWNLOADED)
        # What a run killed while flushing the state leaves: its lock file, and the
        # temporary state file (of this version, and of earlier ones).
        write_file(install, ".lock\\update", b"")
        write_file(install, "bin/.updating\\state-0123456789abcdef", b"\x01" * 8)
        write_file(install, "bin/data.dat.tmp-4242-0123456789abcdef", b"\x01" * 8)
        self.assert_ends(run_updater(address, install, "--game-path", "bin\\game.sh"), UP_TO_DATE)
        self.assertEqual(sorted(os.listdir(os.path.join(install, "bin"))), ["data.dat", "game.sh"])
        self.assertEqual(sorted(os.listdir(install)), ["bin"])


class FileBecomesFolderTest(HardeningCase):
    def test_an_obsolete_file_in_the_way_of_a_folder_is_replaced(self):
        v1 = {"maps": (b"one map file\n", "10"), "readme.txt": (b"read me\n", "10")}
        v2 = {"maps\\level1": (b"level one\n", "20"), "maps\\sub\\level2": (b"level two\n", "20"),
              "readme.txt": (b"read me\n", "10")}
        install = self.install()
        self.assert_ends(run_updater(site("to_folder_1", v1), install), DOWNLOADED)
        self.assert_ends(run_updater(site("to_folder_2", v2), install), DOWNLOADED)
        self.assertEqual(read_file(install, "maps/level1"), b"level one\n")
        self.assertEqual(read_file(install, "maps/sub/level2"), b"level two\n")
        self.assertEqual(sorted(os.listdir(install)), ["data.dat", "maps", "readme.txt"])

    def test_a_file_the_list_still_names_stays_and_the_run_ends_with_its_lock_released(self):
        both = {"maps": (b"one map file\n", "10"), "maps\\level1": (b"level one\n", "20")}
        install = self.install()
        write_file(install, "maps", b"one map file\n")
        result = run_updater(site("file_and_folder", both), install)
        self.assertEqual(result.code, 1, str(result))
        self.assertIn("box: 17 | maps", result.lines, str(result))
        self.assertEqual(result.lines[-1], "status: Could not update files", str(result))
        self.assertEqual(read_file(install, "maps"), b"one map file\n")
        # The run ended through its result: no lock file and no staged file is left.
        self.assertEqual(sorted(os.listdir(install)), ["maps"])


def main():
    global ARGS, SERVER, SITES
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--php", "--script"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    base = tempfile.mkdtemp(prefix="hardening_")
    SITES = os.path.join(base, "www", "sites")
    os.makedirs(SITES)
    SERVER = PhpServer(ARGS.php, os.path.join(base, "www"), os.path.join(base, "php.log"))
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        SERVER.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
