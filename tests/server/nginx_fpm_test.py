#!/usr/bin/env python3
"""The server as admins deploy it: Debian's nginx and PHP-FPM, run in the foreground from
the site and pool files in server/nginx/ (only their @...@ values filled in), serve a
published game on 127.0.0.1. `updater` installs it into an empty folder, then brings a
changed installation up to date from a changed publication.

    nginx_fpm_test.py --publish PUBLISH --updater UPDATER --script download.php
"""

import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nginx_fpm import NginxFpm, find_fpm, find_nginx  # noqa: E402

ARGS = None
GAME_PATH = "bin\\game.sh"


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tree(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def missing():
    return [name for name, found in (("nginx", find_nginx()), ("php-fpm", find_fpm())) if not found]


@unittest.skipIf(missing(), f"needs {' and '.join(missing())} (scripts/setup installs them)")
class NginxFpmTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="nginx_fpm_")
        self.addCleanup(shutil.rmtree, self.base)
        os.chmod(self.base, 0o755)  # the workers run as www-data when started by root
        self.game = os.path.join(self.base, "game")
        self.www = os.path.join(self.base, "www")
        rng = random.Random(19)
        write(self.game, "bin/game.sh", b"#!/bin/sh\necho game\n")
        # Large files go one request each; the many small ones go through download.php.
        write(self.game, "data/big.pak", rng.randbytes(3_000_000))
        for i in range(300):
            write(self.game, f"data/set{i % 7}/item {i:03}.txt", f"item {i}\n".encode() * rng.randint(1, 400))
        write(self.game, "Zażółć/gęślą.txt", "jaźń\n".encode() * 50)
        self.publish()
        self.server = NginxFpm(self.www, os.path.join(self.base, "server"))
        self.addCleanup(self.server.stop)
        self.install = os.path.join(self.base, "install")
        os.makedirs(self.install)

    def publish(self):
        subprocess_run([ARGS.publish, self.game, self.www])
        shutil.copy(ARGS.script, self.www)

    def update(self):
        result = subprocess_run([ARGS.updater, "--address", self.server.address, "--dir", self.install,
                                 "--game-path", GAME_PATH], check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.server.error_log())
        self.assertNotIn("box:", result.stdout)

    def assert_installed(self):
        # Beside the game: the state cache, and the list kept for the next start.
        self.assertEqual({path for path in tree(self.install) if not path.startswith("bin/.launcher\\")} - {"bin/data.dat"},
                         tree(self.game))
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(self.install, relative),
                                        shallow=False), relative)

    def batch_requests(self):
        with open(os.path.join(self.server.work, "nginx-access.log"), encoding="utf-8") as f:
            return [line for line in f if '"POST /download.php ' in line and '" 200 ' in line]

    def test_fresh_then_changed_installation(self):
        self.update()
        self.assert_installed()
        fresh_batches = len(self.batch_requests())
        self.assertGreater(fresh_batches, 0, "the small files did not come through download.php")

        # The publication changes (files edited, added, one made large), and so does the
        # installation (a file damaged, one deleted).
        write(self.game, "data/set1/item 001.txt", b"edited\n")
        write(self.game, "data/new/added.txt", b"added\n" * 100)
        write(self.game, "data/set2/item 002.txt", random.Random(2).randbytes(2_500_000))
        self.publish()
        write(self.install, "data/set3/item 003.txt", b"damaged by the player")
        os.remove(os.path.join(self.install, "data", "set4", "item 004.txt"))
        result = subprocess_run([ARGS.updater, "--address", self.server.address, "--dir", self.install,
                                 "--game-path", GAME_PATH, "--full-check"], check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.server.error_log())
        self.assert_installed()
        self.assertGreater(len(self.batch_requests()), fresh_batches)

    def test_the_list_comes_gzipped_and_an_unchanged_start_costs_a_304(self):
        def list_replies():
            with open(self.server.bytes_log, encoding="utf-8") as f:
                return [line.split() for line in f if line.split()[-1] == "/files.xml"]

        self.update()
        (method, status, sent, _, _), = list_replies()
        self.assertEqual((method, status), ("GET", "200"))
        self.assertLess(int(sent), os.path.getsize(os.path.join(self.www, "files.xml")) // 2)
        self.update()
        self.assert_installed()
        replies = list_replies()
        self.assertEqual(len(replies), 2)
        self.assertEqual(replies[1][1], "304")
        self.assertLess(int(replies[1][2]), 1000)

    def test_only_the_published_folder_and_download_php_are_served(self):
        def status(path, data=None):
            try:
                with urllib.request.urlopen(self.server.address + path, data=data, timeout=10) as reply:
                    return reply.status, reply.headers, reply.read()
            except urllib.error.HTTPError as error:
                return error.code, error.headers, error.read()

        code, headers, body = status("files.xml")
        self.assertEqual(code, 200)
        self.assertEqual(headers["Cache-Control"], "no-cache")
        # A GET of the endpoint is refused by nginx; a bad POST gets download.php's own
        # plain answer, with no PHP error text in it.
        self.assertEqual(status("download.php")[0], 403)
        code, _, body = status("download.php", data=b"files=not-bzip2")
        self.assertEqual((code, body), (400, b'The "files" field is not a bzip2-compressed name list\n'))
        # No other script runs or shows its source.
        with open(os.path.join(self.www, "other.php"), "w", encoding="utf-8") as f:
            f.write("<?php echo 'ran';")
        self.assertEqual(status("other.php")[0], 404)
        self.assertEqual(status("missing.bz2")[0], 404)

    def access_lines(self, path):
        """(status, body bytes sent) of every GET of `path` so far, from nginx's log."""
        found = []
        with open(os.path.join(self.server.work, "nginx-access.log"), encoding="utf-8") as f:
            for line in f:
                if f'"GET {path} ' in line:
                    status, sent = line.split('" ', 1)[1].split()[:2]
                    found.append((int(status), int(sent)))
        return found

    def test_a_changed_large_file_comes_in_ranges_of_its_changed_blocks(self):
        """publish cuts a large file's blocks by content and writes its index; after a
        change in its middle the launcher copies the blocks it holds and asks nginx only
        for the others, as ranges of the same static .bz2."""
        content = bytearray(random.Random(5).randbytes(18_000_000))
        write(self.game, "data/huge.pak", bytes(content))
        self.publish()
        self.update()
        self.assert_installed()
        path = "/data/huge.pak.bz2"
        self.assertTrue(os.path.exists(os.path.join(self.www, "data", "huge.pak.bz2.idx")))
        first = len(self.access_lines(path))

        content[9_000_000:9_100_000] = random.Random(6).randbytes(100_000)
        write(self.game, "data/huge.pak", bytes(content))
        self.publish()
        self.update()
        self.assert_installed()
        answers = self.access_lines(path)[first:]
        self.assertTrue(answers, "the changed file was not asked for")
        self.assertEqual({status for status, _ in answers}, {206}, answers)
        compressed = os.path.getsize(os.path.join(self.www, "data", "huge.pak.bz2"))
        self.assertLess(sum(sent for _, sent in answers), compressed // 10, answers)

    def test_large_files_are_served_in_ranges(self):
        """A launcher fetches the blocks it lacks as ranges of the static .bz2: one range
        comes as 206 with its Content-Range, several as multipart/byteranges, and more than
        the launcher ever asks at once as the whole file."""
        path = "data/big.pak.bz2"
        with open(os.path.join(self.www, path), "rb") as f:
            whole = f.read()

        def get(ranges):
            request = urllib.request.Request(self.server.address + path, headers={"Range": "bytes=" + ranges})
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.headers, reply.read()

        code, headers, body = get("100-199")
        self.assertEqual((code, headers["Content-Range"], body), (206, f"bytes 100-199/{len(whole)}", whole[100:200]))
        code, headers, body = get("0-9,5000-5099")
        self.assertEqual(code, 206)
        self.assertTrue(headers["Content-Type"].startswith("multipart/byteranges; boundary="), headers["Content-Type"])
        self.assertIn(f"Content-Range: bytes 5000-5099/{len(whole)}\r\n\r\n".encode() + whole[5000:5100], body)
        code, _, body = get(",".join(f"{i * 1000}-{i * 1000 + 9}" for i in range(65)))
        self.assertEqual((code, len(body)), (200, len(whole)))


def subprocess_run(command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=300)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--script"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
