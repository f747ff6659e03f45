#!/usr/bin/env python3
"""download.php under PHP's built-in server on 127.0.0.1: batches, the "Missing" reply,
names that leave the folder, malformed requests.

    download_php_test.py --php PHP --script PATH/download.php
"""

import argparse
import bz2
import os
import shutil
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from php_server import PhpServer  # noqa: E402

ARGS = None


def peak_kib(pid):
    """The process's peak resident size so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


class DownloadPhpTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="download_php_")
        self.root = os.path.join(self.base, "www")
        os.makedirs(self.root)
        shutil.copy(ARGS.script, self.root)
        self.server = PhpServer(ARGS.php, self.root)
        self.addCleanup(shutil.rmtree, self.base)
        self.addCleanup(self.server.stop)

    def publish(self, relative, content, root=None):
        """Writes relative + ".bz2" holding `content`; returns the compressed bytes."""
        path = os.path.join(root or self.root, relative + ".bz2")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = bz2.compress(content, 9)
        with open(path, "wb") as f:
            f.write(data)
        return data

    def post(self, body, method="POST"):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.server.port}/download.php", data=body, method=method)
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def batch(self, names):
        """Posts the names as the launcher does: joined with "*", bzip2, percent-encoded."""
        compressed = bz2.compress("*".join(names).encode("utf-8"), 9)
        return self.post(b"files=" + urllib.parse.quote(compressed, safe="").encode())

    def test_sends_the_requested_files_back_to_back_in_order(self):
        a = self.publish("sys/a.dat", b"first file")
        b = self.publish("My Files/zażółć b.dat", b"second file" * 1000)
        c = self.publish("c.dat", b"")
        status, body = self.batch(["My Files\\zażółć b.dat.bz2", "sys\\a.dat.bz2", "c.dat.bz2"])
        self.assertEqual(status, 200)
        self.assertEqual(body, b + a + c)

        status, body = self.batch(["sys/a.dat.bz2"])  # slashes work as well
        self.assertEqual((status, body), (200, a))

    def test_stops_at_the_first_missing_file_and_names_it(self):
        a = self.publish("sys/a.dat", b"first")
        self.publish("sys/c.dat", b"third")
        status, body = self.batch(["sys\\a.dat.bz2", "sys\\b.dat.bz2", "sys\\c.dat.bz2"])
        self.assertEqual(status, 200)
        self.assertEqual(body, a + b"Missing sys\\b.dat.bz2")

    def test_never_serves_a_name_outside_its_folder_or_without_bz2(self):
        secret = self.publish("secret", b"outside the server folder", root=self.base)
        self.publish("inner/x", b"x")
        names = [
            "..\\secret.bz2",
            "../secret.bz2",
            "inner\\..\\..\\secret.bz2",
            os.path.join(self.base, "secret.bz2"),
            "/" + os.path.join(self.base, "secret.bz2").lstrip("/"),
            "\\\\host\\share\\secret.bz2",
            "C:\\secret.bz2",
            "download.php",
            "inner/./x.bz2",
            "inner\0/x.bz2",
        ]
        for name in names:
            with self.subTest(name=name):
                status, body = self.batch([name])
                self.assertEqual(status, 200)
                self.assertEqual(body, b"Missing " + name.encode("utf-8"))
                self.assertNotIn(secret, body)
        with open(ARGS.script, "rb") as f:
            self.assertNotIn(f.read()[:40], self.batch(["download.php"])[1])

    def test_rejects_requests_that_carry_no_name_list(self):
        cases = [
            (b"", "POST"),
            (b"other=1", "POST"),
            (b"files=hello", "POST"),
            (b"files=" + urllib.parse.quote(b"BZh91AY&SY" + b"\0" * 40, safe="").encode(), "POST"),
            (None, "GET"),
        ]
        for body, method in cases:
            with self.subTest(body=body, method=method):
                status, reply = self.post(body, method)
                self.assertIn(status, (400, 405))
                self.assertFalse(reply.startswith(b"BZh"))

    def test_a_host_without_the_bz2_extension_says_it_is_the_servers_fault(self):
        self.publish("a.dat", b"first")
        # -n: no php.ini, so no extensions beyond the built-in ones.
        bare = PhpServer(ARGS.php, self.root, php_options=("-n",))
        self.addCleanup(bare.stop)
        self.server, served = bare, self.server
        try:
            status, body = self.batch(["a.dat.bz2"])
        finally:
            self.server = served
        self.assertEqual((status, body), (500, b"The server lacks PHP's bz2 extension\n"))

    def test_refuses_a_name_list_that_decompresses_beyond_its_limit(self):
        self.publish("a", b"a")
        huge = bz2.compress(b"a" * (36 * 1024 * 1024), 9)  # a 36 MiB name from 50 bytes
        status, _ = self.post(b"files=" + urllib.parse.quote(huge, safe="").encode())
        self.assertEqual(status, 400)

    def test_stops_decompressing_a_name_list_at_its_limit(self):
        # 786 bytes that decompress to 1 GiB. Under a memory limit far below that, the
        # server must stop at its own 32 MiB limit and refuse the request, instead of
        # running out of memory (or time) decompressing the whole field first.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "names_1GiB.bz2"), "rb") as f:
            bomb = f.read()
        limited = PhpServer(ARGS.php, self.root, php_options=("-d", "memory_limit=160M"))
        self.addCleanup(limited.stop)
        self.server, served = limited, self.server
        try:
            status, body = self.post(b"files=" + urllib.parse.quote(bomb, safe="").encode())
        finally:
            self.server = served
        self.assertEqual((status, body), (400, b'The "files" field is not a bzip2-compressed name list\n'))

    def test_serves_as_many_names_as_a_launcher_sends_and_refuses_more(self):
        a = self.publish("a", b"a")
        long_name = "d" * 4000 + ".bz2"  # as long as a launcher's path can be, plus ".bz2"
        status, body = self.batch(["a.bz2"] * 4998 + [long_name, "gone.bz2"])
        self.assertEqual((status, body), (200, a * 4998 + b"Missing " + long_name.encode()))
        for names in (["a.bz2"] * 5001, ["a.bz2", "d" * 5000 + ".bz2"]):
            status, body = self.batch(names)
            self.assertEqual(status, 400)
            self.assertFalse(body.startswith(b"BZh"))

    def test_a_small_field_of_many_names_costs_little_memory(self):
        # 33 MB of "xy*" from a field of a few kB: eleven million names. Under Debian's
        # memory limit the server refuses them while its peak size stays small.
        field = bz2.compress(b"xy*" * 11_000_000, 9)
        self.assertLess(len(field), 8000)
        limited = PhpServer(ARGS.php, self.root, php_options=("-d", "memory_limit=128M"))
        self.addCleanup(limited.stop)
        self.server, served = limited, self.server
        try:
            before = peak_kib(limited.process.pid)
            status, body = self.post(b"files=" + urllib.parse.quote(field, safe="").encode())
            after = peak_kib(limited.process.pid)
        finally:
            self.server = served
        self.assertEqual(status, 400, body)
        print(f"\npeak of php -S: {before} KiB before the request, {after} KiB after", file=sys.stderr)
        self.assertLess(after - before, 32 * 1024, "the names were held in memory")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--php", required=True)
    parser.add_argument("--script", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
