#!/usr/bin/env python3
"""The signed channel with real programs: `publish` signing into a folder that a local
server serves while `updater` runs start against it, and the launcher itself, stamped
with `stampwright`, meeting a list signed for another channel.

    signed_channel_test.py --publish PUBLISH --updater UPDATER --stampwright STAMPWRIGHT
                           --launcher LAUNCHER --http-server tests/support/http_server.py
                           [--runs N] [--publish-pause SECONDS] [TestCase.test_name]

The race runs against any build of publish and updater (an updater without
--list-retry-ms runs without it), so the same count can be taken of an older one.
"""

import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None

NOT_MATCHING = "files.xml does not match its signature"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Served:
    """http_server.py serving a folder; its base address in `address`."""

    def __init__(self, root):
        self.process = subprocess.Popen(
            [sys.executable, ARGS.http_server, "--root", root, "--script-json",
             '{"routes": {"POST /download.php": {"batch": true}}}'],
            stdout=subprocess.PIPE, text=True)
        self.address = f"http://127.0.0.1:{int(self.process.stdout.readline())}/"

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class Workspace(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="signed_channel_")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.keys = os.path.join(self.base, "keys")
        subprocess.run([ARGS.publish, "--keygen", self.keys], check=True, capture_output=True)
        self.key = os.path.join(self.keys, "publish.key")
        self.pub = os.path.join(self.keys, "publish.pub")

    def publish(self, game, www, *extra):
        return subprocess.run([ARGS.publish, game, www, "--sign", self.key, "--no-wait", *extra],
                              capture_output=True, text=True)


class PublishRaceTest(Workspace):
    """Publishes follow each other while many updater runs start: each run must take the
    pair of files.xml and its signature that belong together, never one of each."""

    def test_no_run_is_refused_while_publishes_follow_each_other(self):
        game = os.path.join(self.base, "game")
        www = os.path.join(self.base, "www")
        # One `once` file, which an installation that has it never fetches: every run
        # checks the list and its signature and finds nothing to fetch, whatever was
        # published meanwhile. Its content changes with every publish, so does the list.
        settings = os.path.join(game, "settings.ini")
        write(settings, b"version 0\n")
        first = self.publish(game, www, "--once", "settings.ini")
        self.assertEqual(first.returncode, 0, first.stderr)
        server = Served(www)
        self.addCleanup(server.stop)

        stop = threading.Event()
        published = []
        failed_publishes = []

        def publish_loop():
            version = 1
            while not stop.is_set():
                write(settings, b"version %d\n" % version)
                result = self.publish(game, www, "--once", "settings.ini")
                (published if result.returncode == 0 else failed_publishes).append(result.stderr)
                version += 1
                stop.wait(ARGS.publish_pause)

        publisher = threading.Thread(target=publish_loop)
        publisher.start()

        help_text = subprocess.run([ARGS.updater, "--help"], capture_output=True, text=True).stdout
        # A short pause before a mismatched pair is fetched again, so that runs go on
        # while publishes still follow each other.
        retry = ["--list-retry-ms", "20"] if "--list-retry-ms" in help_text else []

        def run(index):
            install = os.path.join(self.base, "install", str(index))
            write(os.path.join(install, "settings.ini"), b"the player's own\n")
            result = subprocess.run([ARGS.updater, "--address", server.address, "--dir", install,
                                     "--public-key", self.pub, *retry],
                                    capture_output=True, text=True, timeout=120)
            return result.returncode, result.stdout

        # At least --runs runs, and more while fewer than 10 publishes have come: runs that
        # end quickly (the list and its signature asked for at once) must still meet them.
        outcomes = []
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
                while len(outcomes) < ARGS.runs or (len(published) < 10 and len(outcomes) < 20 * ARGS.runs):
                    outcomes += pool.map(run, range(len(outcomes), len(outcomes) + 6))
        finally:
            stop.set()
            publisher.join()

        refused = [out for code, out in outcomes if NOT_MATCHING in out]
        failed = [out for code, out in outcomes if code != 0 and NOT_MATCHING not in out]
        print(f"{len(published)} publishes, {len(outcomes)} runs, {len(refused)} refused as not matching "
              f"their signature, {len(failed)} failed otherwise", file=sys.stderr)
        self.assertEqual(failed_publishes, [])
        # Publishes kept coming during the runs: the race was there to be lost.
        self.assertGreaterEqual(len(published), 10)
        self.assertEqual(refused, [], refused[:1])
        self.assertEqual(failed, [], failed[:1])


class LauncherWindowTest(Workspace):
    """The launcher itself, stamped with stampwright, on the offscreen platform: it
    writes every box on standard error before it shows it, then waits for the player."""

    def setUp(self):
        super().setUp()
        self.game = os.path.join(self.base, "game")
        write(os.path.join(self.game, "bin", "game.sh"), b"#!/bin/sh\necho game\n")
        self.www = os.path.join(self.base, "www")
        self.server = Served(self.www)
        self.addCleanup(self.server.stop)

    def launcher(self, *stamped):
        folder = os.path.join(self.base, "player")
        os.makedirs(folder)
        program = os.path.join(folder, "launcher")
        shutil.copy(ARGS.launcher, program)
        stamp = subprocess.run([ARGS.stampwright, program, "--address", self.server.address + "live/",
                                "--game-path", "bin\\game.sh", "--shortcut", "Game", "--public-key", self.pub,
                                *stamped], capture_output=True, text=True)
        self.assertEqual(stamp.returncode, 0, stamp.stderr)
        return folder, program

    def box_line(self, folder, program, expected):
        """Starts the launcher and waits for `expected` on its standard error; it is then
        waiting for its box to be dismissed, and is ended."""
        err_path = os.path.join(self.base, "launcher.err")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.base)
        with open(err_path, "wb") as err:
            process = subprocess.Popen([program], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                       start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and process.poll() is None:
                with open(err_path, encoding="utf-8", errors="replace") as f:
                    if expected in f.read():
                        break
                time.sleep(0.05)
        finally:
            still_running = process.poll() is None
            if still_running:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
        with open(err_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertIn(expected, text)
        self.assertTrue(still_running, "the launcher waits for its box: " + text)
        self.assertFalse(os.path.exists(os.path.join(folder, "bin")), "nothing of the list was installed")

    def test_a_launcher_stamped_with_a_channel_refuses_another_channels_list(self):
        # The beta's list, signed with the same key, is served at the live address.
        published = self.publish(self.game, os.path.join(self.www, "live"), "--channel", "beta")
        self.assertEqual(published.returncode, 0, published.stderr)
        folder, program = self.launcher("--channel", "live")
        self.box_line(folder, program,
                      'Update list not trusted: files.xml is signed for channel "beta"; this launcher takes '
                      'only lists of channel "live". Nothing was changed.')

    def test_a_launcher_stamped_after_the_live_list_refuses_an_older_one(self):
        live = os.path.join(self.www, "live")
        self.assertEqual(self.publish(self.game, live).returncode, 0)
        older = os.path.join(self.base, "older")
        shutil.copytree(live, older)
        time.sleep(1.1)  # signing times count whole seconds
        write(os.path.join(self.game, "bin", "game.sh"), b"#!/bin/sh\necho game 2\n")
        self.assertEqual(self.publish(self.game, live).returncode, 0)
        # Stamped once the newer list is live; then the older one is served again.
        folder, program = self.launcher("--signed-after-signature", os.path.join(live, "files.xml.minisig"))
        shutil.rmtree(live)
        shutil.copytree(older, live)
        self.box_line(folder, program, "Older update list refused: The server sent an update list signed at ")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--publish", "--updater", "--stampwright", "--launcher", "--http-server"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=220)
    parser.add_argument("--publish-pause", type=float, default=0.1)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
