#!/usr/bin/env python3
"""End to end for a native Linux game: permission bits and removed files. `publish` a game
into a folder served by PHP's built-in server with download.php, change it, publish again,
and bring installations up to date with the headless `updater`; a launcher that knows only
the original list format (a reader written here from that format alone) must still update
correctly from what `publish` writes.

    linux_game_test.py --publish PUBLISH --updater UPDATER --php PHP --script download.php

With --emulator PROGRAM the updater runs through it (scripts/windows/wine-run for a
Windows build's updater.exe); everything else stays a program of this machine.
"""

import argparse
import bz2
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request
import xml.dom.minidom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402
from e2e_test import tree  # noqa: E402  (the files below a folder, data.dat left out)

ARGS = None


def updater_program():
    """The updater's command: the program, through its emulator when it has one."""
    return ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.updater]


UMASK = os.umask(0o022)
os.umask(UMASK)

UP_TO_DATE = "status: All files are up to date, You may start the game"
DOWNLOADED = "status: Download complete, You may start the game"


def write(root, relative, data, mode=0o644):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def read(root, relative):
    with open(os.path.join(root, relative), "rb") as f:
        return f.read()


def mode_of(root, relative):
    return stat.S_IMODE(os.lstat(os.path.join(root, relative)).st_mode)


def make_game(root):
    """bin/start.sh runs bin/helper.sh; both executable. Maps, a plug-in folder, a
    library."""
    write(root, "bin/start.sh", '#!/bin/sh\nexec "$(dirname "$0")/helper.sh" "$@"\n', 0o755)
    write(root, "bin/helper.sh", "#!/bin/sh\necho helper ran\n", 0o755)
    write(root, "lib/libfoo.so.1", b"\x7fELF shared library", 0o755)
    write(root, "data/maps/level 1.map", "level 1\n" * 100)
    write(root, "data/maps/level 2.map", "level 2, version 1\n" * 100)
    write(root, "data/maps/level 3.map", "level 3\n" * 100)
    write(root, "plugins/old/stale.so", b"stale plug-in")
    write(root, "plugins/old/extra.txt", "extra")


class Publisher:
    """A game folder, its server folder served by php -S, and what the updater makes of it."""

    def __init__(self, test):
        self.test = test
        self.base = tempfile.mkdtemp(prefix="e2e_linux_")
        test.addCleanup(shutil.rmtree, self.base)
        self.game = os.path.join(self.base, "game")
        self.www = os.path.join(self.base, "www")
        os.makedirs(self.www)
        shutil.copy(ARGS.script, self.www)
        make_game(self.game)
        self.publish()
        self.server = PhpServer(ARGS.php, self.www, os.path.join(self.base, "php.log"))
        test.addCleanup(self.server.stop)
        self.address = f"http://127.0.0.1:{self.server.port}/"

    def publish(self):
        # Maps of 800 bytes and more get a chunk index, which no launcher here reads.
        result = subprocess.run([ARGS.publish, self.game, self.www, "--index-from", "800"], capture_output=True,
                                text=True, timeout=120)
        self.test.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def install(self):
        install = tempfile.mkdtemp(prefix="install_", dir=self.base)
        lines, _ = self.update(install)
        self.test.assertEqual(lines[-1], DOWNLOADED)
        # Paths on screen use "/", as Linux players write them.
        self.test.assertIn("status: Downloading bin/helper.sh", lines)
        self.test.assertFalse([l for l in lines if "\\" in l], lines)
        return install

    def update(self, install, *extra):
        """Runs the updater; returns its stdout lines and the requests it made."""
        before = len(self.server.requests())
        result = subprocess.run([*updater_program(), "--address", self.address, "--dir", install, *extra],
                                capture_output=True, text=True, errors="replace", timeout=120)
        lines = result.stdout.splitlines()
        self.test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.test.assertFalse([l for l in lines if l.startswith(("box:", "error:"))], result.stdout)
        return lines, self.server.requests()[before:]

    def list_text(self):
        with open(os.path.join(self.www, "files.xml"), encoding="utf-8") as f:
            return f.read()


EXEC = 0o755 & ~UMASK
PLAIN = 0o644 & ~UMASK


class ModesTest(unittest.TestCase):
    def test_executables_arrive_executable_and_mode_changes_travel_without_fetches(self):
        pub = Publisher(self)
        install = pub.install()
        for relative, mode in (("bin/start.sh", EXEC), ("bin/helper.sh", EXEC), ("lib/libfoo.so.1", EXEC),
                               ("data/maps/level 1.map", PLAIN)):
            self.assertEqual(mode_of(install, relative), mode, relative)
        # The start script runs its helper straight from the installation.
        ran = subprocess.run([os.path.join(install, "bin/start.sh")], capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.stdout, "helper ran\n")

        # (what changes, where, then the mode the updater leaves, with a quick run and a full check)
        table = [
            ("server makes the helper 0644", lambda: (os.chmod(os.path.join(pub.game, "bin/helper.sh"), 0o644),
                                                      pub.publish()), PLAIN),
            ("and back to 0755", lambda: (os.chmod(os.path.join(pub.game, "bin/helper.sh"), 0o755), pub.publish()),
             EXEC),
            ("the player's chmod 0644", lambda: os.chmod(os.path.join(install, "bin/helper.sh"), 0o644), EXEC),
            ("the player's chmod 6777", lambda: os.chmod(os.path.join(install, "bin/helper.sh"), 0o6777), EXEC),
        ]
        for what, change, expected in table:
            for extra in ((), ("--full-check",)):
                with self.subTest(what=what, run=extra or "quick"):
                    change()
                    lines, requests = pub.update(install, *extra)
                    self.assertEqual(lines[-1], UP_TO_DATE)
                    self.assertEqual(requests, ["GET /files.xml"])  # mended, not fetched
                    self.assertEqual(mode_of(install, "bin/helper.sh"), expected)

    def test_a_list_from_an_older_publisher_behaves_as_before(self):
        pub = Publisher(self)
        os.remove(os.path.join(pub.game, "plugins/old/stale.so"))
        pub.publish()
        # What publish wrote before modes and removals existed: none of the new attributes.
        older = re.sub(r' (mode|earlier|removed-sha256)="[^"]*"', "", pub.list_text())
        self.assertNotIn("mode=", older)
        with open(os.path.join(pub.www, "files.xml"), "w", encoding="utf-8") as f:
            f.write(older)
        install = pub.install()
        self.assertEqual(tree(install), tree(pub.game))
        self.assertEqual(mode_of(install, "bin/helper.sh"), PLAIN)  # only Start's chmod makes a game executable
        write(install, "plugins/old/stale.so", b"stale plug-in")
        lines, requests = pub.update(install)
        self.assertEqual(requests, ["GET /files.xml"])  # no removal record asked for
        self.assertTrue(os.path.exists(os.path.join(install, "plugins/old/stale.so")))


class RemovalsTest(unittest.TestCase):
    def test_only_what_the_publisher_published_and_took_away_is_removed(self):
        pub = Publisher(self)
        install = pub.install()
        # The player: changes one map that the publisher will remove, adds a file of their
        # own into a folder the publisher will empty, and skips the update that brings
        # version 2 of level 2.
        write(install, "data/maps/level 3.map", "level 3, my own edit\n")
        write(install, "plugins/mine.txt", "the player's own notes")
        write(pub.game, "data/maps/level 2.map", "level 2, version 2\n" * 100)
        pub.publish()
        for relative in ("data/maps/level 2.map", "data/maps/level 3.map", "plugins/old/stale.so",
                         "plugins/old/extra.txt"):
            os.remove(os.path.join(pub.game, relative))
        os.rmdir(os.path.join(pub.game, "plugins/old"))
        os.rmdir(os.path.join(pub.game, "plugins"))
        pub.publish()
        self.assertTrue(os.path.exists(os.path.join(pub.www, "removed.xml")))
        # The removed maps' chunk indexes went with their .bz2 files.
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(pub.www, "data/maps")) if n.endswith(".idx")),
                         ["level 1.map.bz2.idx"])

        lines, requests = pub.update(install)
        self.assertEqual(lines[-1], UP_TO_DATE)
        self.assertEqual(requests, ["GET /files.xml", "GET /removed.xml"])
        table = [
            ("data/maps/level 2.map", False, "an old version the publisher removed"),
            ("data/maps/level 3.map", True, "a removed file the player changed"),
            ("plugins/mine.txt", True, "a file the player added"),
            ("plugins/old", False, "a removed folder now empty"),
            ("plugins", True, "a folder the player's file still needs"),
            ("data/maps/level 1.map", True, "a file still published"),
        ]
        for relative, exists, what in table:
            with self.subTest(what):
                self.assertEqual(os.path.exists(os.path.join(install, relative)), exists, relative)
        self.assertEqual(read(install, "data/maps/level 3.map"), b"level 3, my own edit\n")

        # A full check removes nothing more and fetches nothing; the record it needs is
        # the one kept by the run before, bound to the list by its digest.
        lines, requests = pub.update(install, "--full-check")
        self.assertEqual(requests, ["GET /files.xml"])
        self.assertTrue(os.path.exists(os.path.join(install, "data/maps/level 3.map")))

    def test_a_record_that_does_not_belong_to_the_list_removes_nothing(self):
        pub = Publisher(self)
        install = pub.install()
        os.remove(os.path.join(pub.game, "data/maps/level 2.map"))
        pub.publish()
        with open(os.path.join(pub.www, "removed.xml"), "a", encoding="utf-8") as f:
            f.write("<!-- changed after publishing -->\n")
        pub.update(install)
        self.assertTrue(os.path.exists(os.path.join(install, "data/maps/level 2.map")))


class PlainLauncher:
    """A launcher that knows the list format as it was before modes and removals: every
    child node of the root is an entry (a leading <self> aside), attributes path, hash,
    size, timestamp and once; files come one by one (large ones) or from download.php."""

    LARGE = 9_437_184

    def __init__(self, address):
        self.address = address

    def entries(self, list_bytes):
        document = xml.dom.minidom.parseString(list_bytes)
        nodes = [n for n in document.documentElement.childNodes
                 if not (n.nodeType == n.TEXT_NODE and not n.data.strip())]
        if nodes and nodes[0].nodeType == nodes[0].ELEMENT_NODE and nodes[0].tagName == "self":
            nodes = nodes[1:]
        entries = []
        for node in nodes:
            if node.nodeType != node.ELEMENT_NODE:
                raise AssertionError(f"an entry without a path: {node!r}")
            entries.append({"path": node.getAttribute("path"), "hash": node.getAttribute("hash").lower(),
                            "size": int(node.getAttribute("size") or 0)})
        return entries

    def fetch(self, entries, install):
        large = [e for e in entries if e["size"] > self.LARGE]
        small = [e for e in entries if e["size"] <= self.LARGE]
        for entry in large:
            url = self.address + urllib.parse.quote(entry["path"].replace("\\", "/"), safe="/") + ".bz2"
            with urllib.request.urlopen(url, timeout=60) as reply:
                self.write_streams(reply.read(), [entry], install)
        if small:
            names = "*".join(e["path"] + ".bz2" for e in small).encode()
            body = ("files=" + urllib.parse.quote(bz2.compress(names), safe="")).encode()
            with urllib.request.urlopen(self.address + "download.php", data=body, timeout=60) as reply:
                self.write_streams(reply.read(), small, install)

    @staticmethod
    def write_streams(data, entries, install):
        for entry in entries:
            decoder = bz2.BZ2Decompressor()
            content = decoder.decompress(data)
            assert decoder.eof, f"no complete stream for {entry['path']}: {data[:40]!r}"
            data = decoder.unused_data
            assert hashlib.md5(content).hexdigest() == entry["hash"], entry["path"]
            write(install, entry["path"].replace("\\", "/"), content)


class OlderLauncherTest(unittest.TestCase):
    def test_a_launcher_that_ignores_the_additions_still_updates_correctly(self):
        pub = Publisher(self)
        os.remove(os.path.join(pub.game, "data/maps/level 2.map"))
        write(pub.game, "data/maps/level 1.map", "level 1, version 2\n")
        pub.publish()
        text = pub.list_text()
        self.assertIn('mode="755"', text)
        self.assertIn("earlier=", text)
        self.assertIn("removed-sha256=", text)
        self.assertIn("index-sha256=", text)

        launcher = PlainLauncher(pub.address)
        with urllib.request.urlopen(pub.address + "files.xml", timeout=60) as reply:
            entries = launcher.entries(reply.read())
        self.assertEqual({e["path"].replace("\\", "/") for e in entries}, tree(pub.game))
        install = tempfile.mkdtemp(prefix="plain_", dir=pub.base)
        launcher.fetch(entries, install)
        self.assertEqual(tree(install), tree(pub.game))
        for relative in tree(pub.game):
            self.assertEqual(read(install, relative), read(pub.game, relative), relative)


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
