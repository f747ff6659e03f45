#!/usr/bin/env python3
"""Runs the shell block of README.md's admin walk as it stands, in a fresh home folder,
with the example port swapped for a free one, and checks what the walk promises: each
program succeeds, the stamped settings are shown, and the player's game runs version 1,
then 2 after the update, then 1 again after the roll-back.

    admin_walk_test.py --readme README.md   (run from the repository's folder)
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

MARKER = "<!-- admin-walk:"
EXAMPLE_ADDRESS = "127.0.0.1:8080"


def walk_block(readme_text):
    """The first ```sh block after the marker, without its fences."""
    start = readme_text.index(MARKER)
    match = re.compile(r"```sh\n(.*?)\n```", re.S).search(readme_text, start)
    if not match:
        raise ValueError("no ```sh block after the admin-walk marker")
    return match.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AdminWalkTest(unittest.TestCase):
    def test_walk_runs_as_written(self):
        with open(ARGS.readme, encoding="utf-8") as f:
            block = walk_block(f.read())
        self.assertIn(EXAMPLE_ADDRESS, block)
        block = block.replace(EXAMPLE_ADDRESS, f"127.0.0.1:{free_port()}")

        with tempfile.TemporaryDirectory(prefix="admin-walk-") as home:
            env = dict(os.environ, HOME=home)
            env.pop("QT_QPA_PLATFORM", None)
            # Its own session, so that a failure half-way still takes the PHP server down.
            process = subprocess.Popen(["bash", "-euo", "pipefail", "-c", block],
                                       cwd=os.getcwd(), env=env, start_new_session=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                out, err = process.communicate(timeout=800)
            finally:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            self.assertEqual(process.returncode, 0, f"the walk failed:\n{out}\n{err}")

            self.assertEqual(re.findall(r"^My Game, version (\d)$", out, re.M), ["1", "2", "1"], out)
            self.assertRegex(out, r"address: http://127\.0\.0\.1:\d+/mygame/")
            self.assertRegex(out, r"publicKey: \S+")
            self.assertRegex(out, r"(?m)^name: My Game$")
            self.assertRegex(out, r"(?m)^communityUrl: \(not set: the button is hidden\)$")
            admin = os.path.join(home, "mygame-admin")
            # What the walk published and handed out is where it says.
            for path in ("www/mygame/files.xml", "www/mygame/files.xml.minisig",
                         "www/mygame/download.php", "www/mygame/launcher.bz2",
                         "mygame-linux.tar.gz", "player/mygame/launcher"):
                self.assertTrue(os.path.exists(os.path.join(admin, path)), path)
            self.assertEqual(oct(os.stat(os.path.join(admin, "keys/publish.key")).st_mode & 0o777), "0o600")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
