#!/usr/bin/env python3
"""Hostile cases of a second hardening pass: the headless `updater` (and `publish`)
against PHP's built-in server with download.php, on real folders.

    hardening_test.py --publish PUBLISH --updater UPDATER --php PHP --script download.php
                      [Class.test_name ...]

With --emulator PROGRAM the updater runs through it (scripts/windows/wine-run for a
Windows build's updater.exe); everything else stays a program of this machine.

Every run of the script has its own PHP server and folders, so that cases run side by
side (ctest runs each as an entry of its own).
"""

import argparse
import bz2
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402

ARGS = None
SERVER = None  # one PHP server for the module, serving SITES
SITES = None
BASE = None  # the module's temporary folder: SITES, the installations, the server's log


def updater_program():
    """The updater's command: the program, through its emulator when it has one."""
    return ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.updater]


def windows_updater():
    """Whether the updater is a Windows program (run under Wine)."""
    return ARGS.updater.lower().endswith(".exe")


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
    command = [*updater_program(), "--address", address, "--dir", install, *extra]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return Result(done.returncode, done.stdout.decode("utf-8", "replace"))


def own_mark():
    """The mark in the names the updater keeps for itself beside game files: a backslash,
    which no listed file can carry; '~' on Windows, whose names cannot hold one."""
    return "~" if windows_updater() else "\\"


def shown_path(path):
    """A path of this machine as the updater names it: under Wine, on drive Z:, which
    maps the root."""
    return "Z:" + path.replace("/", "\\") if windows_updater() else path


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
                 ("future", future)]
        if not windows_updater():  # Windows has no FIFOs
            cases.append(("FIFO", None))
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
        write_file(install, f".lock{own_mark()}update", b"")
        write_file(install, f"bin/.updating{own_mark()}state-0123456789abcdef", b"\x01" * 8)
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
        # The folder that cannot be made, with the system's reason.
        self.assertIn(f"box: 17 | {shown_path(os.path.join(install, 'maps'))}: File exists", result.lines,
                      str(result))
        self.assertEqual(result.lines[-1], "status: Could not update files", str(result))
        self.assertEqual(read_file(install, "maps"), b"one map file\n")
        # The run ended through its result: no lock file and no staged file is left.
        self.assertEqual(sorted(os.listdir(install)), ["maps"])


def memory_folder():
    """/dev/shm when it is a memory file system (tmpfs) that this user may write, else
    None (tempfile's folder)."""
    with open("/proc/mounts", encoding="utf-8", errors="replace") as f:
        mounted = any(line.split()[1:3] == ["/dev/shm", "tmpfs"] for line in f)
    return "/dev/shm" if mounted and os.access("/dev/shm", os.W_OK) else None


class ManyFilesTest(HardeningCase):
    def test_a_fresh_install_of_200000_files_goes_through_php_with_its_default_limits(self):
        """Names that compress poorly, as real ones do: in one request their body would
        pass PHP's default 8 MB post_max_size. The files are empty, so the run is about
        the requests alone; the server holds one .bz2 under every name (links to it).
        Both folders lie on a memory file system where there is one: 200,000 names are
        made, renamed and removed on each, and the case is about the requests, not about
        a disk's journal."""
        if windows_updater():
            # Wine looks a new name up by reading the whole folder (Windows names ignore
            # letter case, Linux's do not): 200,000 names in one folder take well over an
            # hour there, and the requests this case is about are the same code on both.
            self.skipTest("under Wine, 200,000 names in one folder take over an hour")
        count = 200_000
        scratch = tempfile.mkdtemp(prefix="hardening_many_", dir=memory_folder())
        self.addCleanup(shutil.rmtree, scratch, True)
        www = os.path.join(scratch, "www")
        os.symlink(www, os.path.join(SITES, "many"))
        os.makedirs(os.path.join(www, "data"))
        shutil.copy(ARGS.script, www)
        packed = bz2.compress(b"")
        first = os.path.join(www, "empty.bz2")
        with open(first, "wb") as f:
            f.write(packed)
        rng = random.Random(7)
        digest = hashlib.md5(b"").hexdigest()
        lines = []
        for i in range(count):
            name = f"data\\{rng.getrandbits(128):032x}.bin"
            os.symlink("../empty.bz2", os.path.join(www, name.replace("\\", "/") + ".bz2"))
            lines.append(f'<normal path="{name}" size="{len(packed)}" hash="{digest}" timestamp="1"/>\n')
        with open(os.path.join(www, "files.xml"), "w") as f:
            f.write("<files>\n" + "".join(lines) + "</files>\n")
        install = os.path.join(scratch, "install")
        os.makedirs(install)
        result = run_updater(f"http://127.0.0.1:{SERVER.port}/sites/many/", install, timeout=900)
        self.assert_ends(result, DOWNLOADED)
        self.assertEqual(len(os.listdir(os.path.join(install, "data"))), count)


class BatchStatusTest(HardeningCase):
    def test_an_error_status_from_the_batch_endpoint_is_shown_with_its_status(self):
        for status in (400, 503):
            with self.subTest(status=status):
                address = site(f"status_{status}", {"a.txt": (b"a\n", "1")})
                with open(os.path.join(SITES, f"status_{status}", "download.php"), "w") as f:
                    f.write(f'<?php http_response_code({status}); echo "POST a \\"files\\" field \\xff";\n')
                result = run_updater(address, self.install())
                self.assertEqual(result.code, 1, str(result))
                self.assertTrue([b for b in result.boxes() if f"HTTP status {status}" in b], str(result))
                self.assertFalse([b for b in result.boxes() if "case-sensitive" in b], str(result))


def listed_files(www):
    import xml.etree.ElementTree as ElementTree
    return {e.get("path"): int(e.get("size")) for e in ElementTree.parse(os.path.join(www, "files.xml")).getroot()}


class PublishTest(HardeningCase):
    def folder(self):
        folder = tempfile.mkdtemp(prefix="publish_", dir=os.path.dirname(SITES))
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_two_publishes_into_one_folder_take_turns(self):
        base = self.folder()
        game_a, game_b, www = (os.path.join(base, n) for n in ("a", "b", "www"))
        slow = random.Random(8).randbytes(12_000_000)  # a few seconds of bzip2 on one thread
        for game in (game_a, game_b):
            write_file(game, "big.bin", slow)
            write_file(game, "zz.txt", b"kept\n")
        write_file(game_a, "aa.txt", b"dropped by the second game\n")
        first = subprocess.Popen([ARGS.publish, game_a, www, "--jobs", "1"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        lock = os.path.join(www, ".publish.lock")
        deadline = time.monotonic() + 30
        while not (os.path.exists(lock) and os.path.getsize(lock) > 0):
            self.assertLess(time.monotonic(), deadline, "the first publish never took its lock")
            time.sleep(0.01)
        refused = subprocess.run([ARGS.publish, game_b, www, "--no-wait"], capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn(f"process id {first.pid}", refused.stderr)
        second = subprocess.run([ARGS.publish, game_b, www, "--jobs", "1"], capture_output=True, text=True,
                                timeout=300)
        out_first = first.communicate(timeout=300)[0]
        self.assertEqual(first.returncode, 0, out_first)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("waiting for the publish run", second.stdout)
        # The second publish came last: its list, and every file it lists is served.
        listed = listed_files(www)
        self.assertEqual(sorted(listed), ["big.bin", "zz.txt"])
        for path, size in listed.items():
            self.assertEqual(os.path.getsize(os.path.join(www, path + ".bz2")), size, path)
        self.assertFalse(os.path.exists(os.path.join(www, "aa.txt.bz2")))

    def test_a_folder_that_cannot_be_walked_or_a_name_too_long_is_refused(self):
        # What the message must name: the path, and the reason.
        cases = {
            "a link that leads to itself": (("game/loop", "symbolic links"),
                                            lambda game: os.symlink("loop", os.path.join(game, "loop"))),
            "a link into a circle of links": (("game/", "symbolic links"),
                                              lambda game: (os.symlink("b", os.path.join(game, "a")),
                                                            os.symlink("a", os.path.join(game, "b")))),
            "a name that is too long with .bz2": (("x" * 252, ".bz2"),
                                                  lambda game: write_file(game, "x" * 252, b"x")),
        }
        for name, (named, make) in cases.items():
            with self.subTest(name):
                base = self.folder()
                game, www = os.path.join(base, "game"), os.path.join(base, "www")
                write_file(game, "ok.txt", b"fine\n")
                make(game)
                result = subprocess.run([ARGS.publish, game, www], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                for part in named:
                    self.assertIn(part, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(www, "files.xml")))


COMPRESSORS = {
    "bzip2-1": ["bzip2", "-1", "-c"],
    "bzip2-9": ["bzip2", "-9", "-c"],
    "lbzip2": ["lbzip2", "-c"],
    "pbzip2-b1": ["pbzip2", "-b1", "-c"],  # one stream per 100 kB block
}


def compress(tool, data):
    return subprocess.run(COMPRESSORS[tool], input=data, stdout=subprocess.PIPE, check=True).stdout


def streams(packed):
    """The number of bzip2 streams in a file, as Python's decoder walks them."""
    count = 0
    while packed:
        decoder = bz2.BZ2Decompressor()
        decoder.decompress(packed)
        packed = decoder.unused_data
        count += 1
    return count


@unittest.skipUnless(all(shutil.which(c[0]) for c in COMPRESSORS.values()), "a compressor is missing")
class RealCompressorsTest(HardeningCase):
    def test_files_from_every_compressor_arrive_large_and_batched(self):
        rng = random.Random(5)
        files, packed = {}, {}
        for tool in COMPRESSORS:
            # Above the one-request threshold once compressed: random bytes do not shrink.
            large = rng.randbytes(9_600_000)
            files[f"large\\{tool}.bin"] = (large, "10")
            packed[f"large\\{tool}.bin"] = compress(tool, large)
            for i in range(3):
                words = " ".join(rng.choice(["stone", "river", "mist", str(i)]) for _ in range(60_000)).encode()
                files[f"small\\{tool} {i}.txt"] = (words, "10")
                packed[f"small\\{tool} {i}.txt"] = compress(tool, words)
        self.assertGreater(streams(packed["large\\pbzip2-b1.bin"]), 50)
        self.assertGreater(streams(packed["small\\pbzip2-b1 0.txt"]), 2)
        self.assertGreater(len(packed["large\\bzip2-9.bin"]), 9_437_184)
        address = site("compressors", files, packed)
        install = self.install()
        result = run_updater(address, install, timeout=600)
        self.assert_ends(result, DOWNLOADED)
        for path, (data, _) in files.items():
            self.assertTrue(read_file(install, path) == data, path)
        self.assert_ends(run_updater(address, install, "--full-check", timeout=600), UP_TO_DATE)

    def test_a_damaged_file_names_itself_and_the_error_never_its_bytes(self):
        for name, size in (("batched", 300_000), ("large", 9_600_000)):
            with self.subTest(name):
                data = random.Random(6).randbytes(size)
                packed = bytearray(compress("pbzip2-b1", data))
                packed[len(packed) // 2] ^= 0x55
                path = f"{name}.bin"
                address = site(f"damaged_{name}", {path: (data, "10")}, {path: bytes(packed)})
                result = run_updater(address, self.install(), timeout=300)
                self.assertEqual(result.code, 1, str(result))
                boxes = [b for b in result.boxes() if b.startswith("box: BZ_Error: ")]
                self.assertEqual(boxes, [f"box: BZ_Error: -4 | {path}: the compressed data is damaged"], str(result))


def setUpModule():
    global SERVER, SITES, BASE
    BASE = tempfile.mkdtemp(prefix="hardening_")
    SITES = os.path.join(BASE, "www", "sites")
    os.makedirs(SITES)
    SERVER = PhpServer(ARGS.php, os.path.join(BASE, "www"), os.path.join(BASE, "php.log"))


def tearDownModule():
    if SERVER:
        SERVER.stop()
    shutil.rmtree(BASE, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--php", "--script"):
        parser.add_argument(name, required=True)
    parser.add_argument("--emulator", help="runs the updater through this program (Wine for a Windows build)")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
