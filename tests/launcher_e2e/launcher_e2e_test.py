#!/usr/bin/env python3
"""The launcher window end to end, on a virtual X server (Xvfb).

A small game is published and served by PHP's built-in server with download.php (or,
with --server nginx, by nginx and PHP-FPM as admins deploy them); a
stamped copy of the launcher updates an empty folder in its window; a real pointer click
(xdotool) on Start runs the game, and the launcher ends.

    launcher_e2e_test.py --launcher LAUNCHER --stampwright STAMPWRIGHT --publish PUBLISH
                         --php PHP --script download.php

Skipped (and said so) when Xvfb or xdotool is missing; scripts/setup installs both.
"""

import argparse
import filecmp
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nginx_fpm import NginxFpm  # noqa: E402
from php_server import PhpServer  # noqa: E402

ARGS = None

# Where StartBtn lies in the window, and its size.
START_LEFT, START_TOP, START_WIDTH, START_HEIGHT = 346, 549, 158, 36

GAME_PATH = "game\\brindlemoor.sh"  # as the settings name it: backslashes
GAME_SCRIPT = """#!/bin/sh
# Records that it ran, where, and with how many arguments.
here=$(cd "$(dirname "$0")" && pwd)
{ echo "cwd=$(pwd)"; echo "args=$#"; } > "$here/started.txt.tmp"
mv "$here/started.txt.tmp" "$here/started.txt"
"""


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]


def make_game(root):
    """Nested folders, a name with a space and non-ASCII letters, one incompressible
    file of a few hundred KB, and the start script (without the execute bit: Start makes
    the game executable itself, whatever mode the list gives)."""
    rng = random.Random(77)
    files = {
        "game/brindlemoor.sh": GAME_SCRIPT.encode(),
        "game/data/terrain.pak": rng.randbytes(600_000),
        "game/data/maps/north/moor.map": b"heather " * 20_000,
        "My Files/Zażółć gęślą.txt": "Zażółć gęślą jaźń\n".encode() * 40,
        "config/options.ini": b"volume=3\n",
        "empty.dat": b"",
    }
    for i in range(40):
        files[f"game/data/sets/set{i % 4}/item {i:02}.txt"] = f"item {i} ".encode() * rng.randint(10, 3000)
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)


def tree(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def wait_until(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


class VirtualDisplay:
    """Xvfb on a display number it picks itself (-displayfd); stop() ends it."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=self.log, stderr=self.log)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number.isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start; see " + log_path)
        self.name = ":" + number

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.name},
                              capture_output=True, text=True, timeout=30)

    def windows_of(self, pid):
        """Geometry (x, y, width, height) of the visible windows of process pid."""
        found = self.xdotool("search", "--onlyvisible", "--pid", str(pid))
        geometries = []
        for window in found.stdout.split():
            shell = self.xdotool("getwindowgeometry", "--shell", window).stdout
            values = dict(re.findall(r"^(X|Y|WIDTH|HEIGHT)=(-?\d+)$", shell, re.M))
            if len(values) == 4:
                geometries.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
        return geometries

    def click(self, x, y):
        moved = self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
        if moved.returncode != 0:
            raise RuntimeError("xdotool: " + moved.stderr)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


@unittest.skipIf(missing_tools(), f"needs {' and '.join(missing_tools())} (scripts/setup installs them)")
class LauncherWindowTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="launcher_e2e_")
        self.addCleanup(shutil.rmtree, self.base)
        self.game = os.path.join(self.base, "game")
        self.www = os.path.join(self.base, "www")
        make_game(self.game)
        subprocess.run([ARGS.publish, self.game, self.www, "--critical", "game/*", "--once", "*.ini"],
                       check=True, capture_output=True, timeout=120)
        shutil.copy(ARGS.script, self.www)
        if ARGS.server == "nginx":
            os.chmod(self.base, 0o755)  # nginx and PHP-FPM workers run as www-data under root
            self.server = NginxFpm(self.www, os.path.join(self.base, "server"))
        else:
            self.server = PhpServer(ARGS.php, self.www, os.path.join(self.base, "php.log"))
        self.addCleanup(self.server.stop)
        self.display = VirtualDisplay(os.path.join(self.base, "xvfb.log"))
        self.addCleanup(self.display.stop)

        # The installation folder's name holds a space; the launcher lives in it.
        self.install = os.path.join(self.base, "My Games", "Brindlemoor")
        os.makedirs(self.install)
        self.launcher = os.path.join(self.install, "brindlemoor-launcher")
        shutil.copy(ARGS.launcher, self.launcher)
        subprocess.run([ARGS.stampwright, self.launcher, "--address", f"http://127.0.0.1:{self.server.port}/",
                        "--game-path", GAME_PATH, "--shortcut", "Brindlemoor"],
                       check=True, capture_output=True, timeout=30)

    def start_launcher(self):
        home = os.path.join(self.base, "home")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS") and not k.startswith("XDG_")}
        # No session bus, and none started on demand ("disabled:").
        env.update(DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="disabled:",
                   HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"))
        self.home = home
        self.output_path = os.path.join(self.base, "launcher.log")
        self.output = open(self.output_path, "wb")
        self.addCleanup(self.output.close)
        process = subprocess.Popen([self.launcher], cwd=self.install, env=env,
                                   stdout=self.output, stderr=subprocess.STDOUT)

        def end():
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
                process.wait()
        self.addCleanup(end)
        return process

    def output_text(self):
        self.output.flush()
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_update_then_start_click_runs_the_game_and_ends_the_launcher(self):
        process = self.start_launcher()
        windows = []

        def window_shown():
            windows[:] = self.display.windows_of(process.pid)
            return bool(windows) or process.poll() is not None
        self.assertTrue(wait_until(window_shown, 60), "no launcher window within 60 s")
        self.assertIsNone(process.poll(), "the launcher ended early:\n" + self.output_text())
        x, y, width, height = max(windows, key=lambda g: g[2] * g[3])
        self.assertEqual((width, height), (849, 645))

        # The run writes the state cache beside the game when it has fetched everything.
        state_cache = os.path.join(self.install, "game", "data.dat")

        # The run holds the installation's lock file until its very end.
        lock_file = os.path.join(self.install, ".lock\\update")

        def run_ended():
            written = os.path.exists(state_cache) and os.path.getsize(state_cache) == 8
            return (written and not os.path.exists(lock_file)) or process.poll() is not None
        self.assertTrue(wait_until(run_ended, 120), "the update did not end within 120 s")
        self.assertIsNone(process.poll(), "the launcher ended during the update:\n" + self.output_text())

        # Byte for byte the published game, beside the launcher and the state cache.
        self.assertEqual(tree(self.install) - {"brindlemoor-launcher", os.path.join("game", "data.dat")},
                         tree(self.game))
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(self.install, relative),
                                        shallow=False), relative)
        with open(os.path.join(self.www, "files.xml"), encoding="utf-8") as f:
            newest = max(int(s, 16) for s in re.findall(r'timestamp="([0-9A-Fa-f]+)"', f.read()))
        with open(state_cache, "rb") as f:
            self.assertEqual(f.read(), struct.pack("<Q", newest))

        # Start is enabled right after the state cache is written; a press on a still
        # disabled button does nothing, so a press that came too early is repeated.
        marker = os.path.join(self.install, "game", "started.txt")
        time.sleep(1)
        clicks = 0
        while not os.path.exists(marker) and process.poll() is None and clicks < 5:
            self.display.click(x + START_LEFT + START_WIDTH // 2, y + START_TOP + START_HEIGHT // 2)
            clicks += 1
            wait_until(lambda: os.path.exists(marker), 3)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 10),
                        f"the game did not start after {clicks} clicks on Start:\n" + self.output_text())
        print(f"Start pressed {clicks} time(s)", file=sys.stderr)
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), [f"cwd={os.path.realpath(self.install)}", "args=0"])

        try:
            code = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after Start:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())

        # The launcher was stamped without a shortcut: no desktop entry anywhere in its home.
        written = [os.path.join(folder, name) for folder, _, names in os.walk(self.home) for name in names]
        self.assertEqual([p for p in written if p.endswith(".desktop")], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--launcher", "--stampwright", "--publish", "--php", "--script"):
        parser.add_argument(name, required=True)
    parser.add_argument("--server", choices=("php", "nginx"), default="php",
                        help="php -S (default), or nginx with PHP-FPM from server/nginx/")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
