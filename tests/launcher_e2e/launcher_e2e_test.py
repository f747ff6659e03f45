#!/usr/bin/env python3
"""The launcher window end to end, on a virtual X server (Xvfb), with or without a real
window manager (--wm openbox).

- LauncherWindowTest: a small game is published and served by PHP's built-in server with
  download.php (or, with --server nginx, by nginx and PHP-FPM as admins deploy them); a
  stamped copy of the launcher updates an empty folder in its window; a real pointer
  click (xdotool) on Start runs the game, and the launcher ends.
- WindowShapeTest: on a coloured root window, the screen shows the background picture
  exactly where its pixels show (alpha at the threshold or above, no compositor runs
  here), the root elsewhere; a press on a pixel that is not drawn reaches the window
  behind (xev), a press on a button's transparent pixel drags; at QT_SCALE_FACTOR 1 and 2.
- SelfUpdateTest: a newer launcher is published; the running one fetches it, update.sh
  replaces it, the old process ends and the new one finishes the update.
- WindowManagerTest (--wm openbox): the window manager's move, close, minimise and
  restore.

    launcher_e2e_test.py --launcher LAUNCHER --stampwright STAMPWRIGHT --publish PUBLISH
                         --php PHP --script download.php --resources RESOURCES_DIR
                         [--server php|nginx] [--wm none|openbox] [--shots DIR] [TestClass...]

Skipped (and said so) when Xvfb, xdotool or another X client it needs is missing, or
openbox for --wm openbox; scripts/setup installs them all. --shots keeps screenshots.
"""

import argparse
import filecmp
import json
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nginx_fpm import NginxFpm  # noqa: E402
from php_server import PhpServer  # noqa: E402
from silent_server import SilentServer  # noqa: E402
from virtual_desktop import (ButtonWatcher, Panel, SelectionOwner, VirtualDisplay, WaylandDesktop,  # noqa: E402
                             as_unprivileged, missing, wait_until)

ARGS = None

# Where StartBtn lies in the window, and its size.
START_LEFT, START_TOP, START_WIDTH, START_HEIGHT = 346, 549, 158, 36

GAME_PATH = "game\\brindlemoor.sh"  # as the settings name it: backslashes
GAME_SCRIPT = """#!/bin/sh
# Records that it ran, where, with how many arguments, and the scale factor it was given.
here=$(cd "$(dirname "$0")" && pwd)
{ echo "cwd=$(pwd)"; echo "args=$#"; echo "scale=${QT_SCALE_FACTOR-unset}"; } > "$here/started.txt.tmp"
mv "$here/started.txt.tmp" "$here/started.txt"
"""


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


REQUIRED_TOOLS = ("Xvfb", "xdotool", "xprop", "xsetroot", "xev", "wmctrl", "import", "convert")


WAYLAND_TOOLS = ("sway", "swaymsg", "grim", "convert", "identify")


def missing_tools():
    if ARGS.desktop == "sway":
        return missing(*WAYLAND_TOOLS, *(("setpriv",) if as_unprivileged() else ()))
    return missing(*REQUIRED_TOOLS, *((ARGS.wm,) if ARGS.wm != "none" else ()))




class LauncherCase(unittest.TestCase):
    """A temporary folder with a published game, a server for it, a virtual display and
    a stamped launcher in an installation folder whose name holds a space."""

    SCREEN = (1024, 768)
    ROOT_COLOUR = None
    SILENT_SERVER = False

    def setUp(self):
        if missing_tools():
            self.skipTest(f"needs {' and '.join(missing_tools())} (scripts/setup installs them)")
        self.base = tempfile.mkdtemp(prefix="launcher_e2e_")
        self.addCleanup(shutil.rmtree, self.base)
        self.game = os.path.join(self.base, "game")
        self.www = os.path.join(self.base, "www")
        make_game(self.game)
        self.publish()
        shutil.copy(ARGS.script, self.www)
        if self.SILENT_SERVER:
            self.server = SilentServer()
        elif ARGS.server == "nginx":
            os.chmod(self.base, 0o755)  # nginx and PHP-FPM workers run as www-data under root
            self.server = NginxFpm(self.www, os.path.join(self.base, "server"))
        else:
            self.server = PhpServer(ARGS.php, self.www, os.path.join(self.base, "php.log"))
        self.addCleanup(self.server.stop)
        if ARGS.desktop == "sway":
            self.display = WaylandDesktop(self.base, size=self.SCREEN, root_colour=self.ROOT_COLOUR or "#ff00ff")
        else:
            self.display = VirtualDisplay(os.path.join(self.base, "xvfb.log"), size=self.SCREEN,
                                          root_colour=self.ROOT_COLOUR, wm=None if ARGS.wm == "none" else ARGS.wm)
        self.addCleanup(self.display.stop)

        self.install = os.path.join(self.base, "My Games", "Brindlemoor")
        os.makedirs(self.install)
        self.launcher = os.path.join(self.install, "brindlemoor-launcher")
        shutil.copy(ARGS.launcher, self.launcher)
        self.stamp(self.launcher)
        self.launches = 0

    def publish(self, *extra):
        subprocess.run([ARGS.publish, self.game, self.www, "--critical", "game/*", "--once", "*.ini", *extra],
                       check=True, capture_output=True, timeout=120)

    def stamp(self, launcher, *extra):
        subprocess.run([ARGS.stampwright, launcher, "--address", f"http://127.0.0.1:{self.server.port}/",
                        "--game-path", GAME_PATH, "--shortcut", "Brindlemoor", *extra],
                       check=True, capture_output=True, timeout=30)

    def start_launcher(self, same_home=False, **extra_env):
        """Starts the launcher with a home and runtime folder of its own, or, with
        same_home, those of the previous start (a second start of the same player)."""
        self.launches += 1
        home = self.home if same_home else os.path.join(self.base, f"home{self.launches}")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS") and not k.startswith(("XDG_", "QT_"))}
        if ARGS.desktop == "sway":
            env.pop("DISPLAY", None)
            env.update(WAYLAND_DISPLAY=self.display.socket, QT_QPA_PLATFORM="wayland")
        else:
            env.update(DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb")
        # No session bus, and none started on demand ("disabled:").
        env.update(DBUS_SESSION_BUS_ADDRESS="disabled:",
                   HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   **extra_env)
        self.home = home
        self.output_path = os.path.join(self.base, f"launcher{self.launches}.log")
        self.output = open(self.output_path, "wb")
        self.addCleanup(self.output.close)
        process = subprocess.Popen([self.launcher], cwd=self.install, env=env,
                                   stdout=self.output, stderr=subprocess.STDOUT)
        self.addCleanup(end_child, process)
        return process

    def output_text(self):
        self.output.flush()
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def launcher_window(self, pid, size=(849, 645), seconds=60):
        """(window id, (x, y, width, height)) of the process's window of that size."""
        found = {}

        def shown():
            found.clear()
            if ARGS.desktop == "sway":
                found.update({i: v["rect"] for i, v in enumerate(self.display.views_of(pid)) if v["rect"][2:] == size})
            else:
                found.update({w: g for w, g in self.display.windows_of(pid).items() if g[2:] == size})
            return bool(found) or not process_alive(pid)
        self.assertTrue(wait_until(shown, seconds), f"no launcher window of {size} within {seconds} s")
        self.assertTrue(found, "the launcher ended early:\n" + self.output_text())
        return next(iter(found.items()))

    def wait_for_update(self, pid, seconds=120):
        """Waits until the run has written the state cache and released its lock."""
        state_cache = os.path.join(self.install, "game", "data.dat")
        lock_file = os.path.join(self.install, ".lock\\update")

        def run_ended():
            written = os.path.exists(state_cache) and os.path.getsize(state_cache) == 8
            return (written and not os.path.exists(lock_file)) or not process_alive(pid)
        self.assertTrue(wait_until(run_ended, seconds), f"the update did not end within {seconds} s")
        self.assertTrue(process_alive(pid), "the launcher ended during the update:\n" + self.output_text())

    def assert_installed(self):
        """The installation holds the published game byte for byte."""
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(self.install, relative),
                                        shallow=False), relative)


def process_alive(pid):
    """True while pid runs (a zombie child has ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def end_child(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def end_process(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass  # not our child: init reaps it


class LauncherWindowTest(LauncherCase):
    def test_update_then_start_click_runs_the_game_and_ends_the_launcher(self):
        process = self.start_launcher()
        _, (x, y, _, _) = self.launcher_window(process.pid)

        # The run writes the state cache beside the game when it has fetched everything,
        # and holds the installation's lock file until its very end.
        self.wait_for_update(process.pid)
        state_cache = os.path.join(self.install, "game", "data.dat")

        # Byte for byte the published game, beside the launcher, the state cache and the
        # list kept for the next start's conditional request (nginx sends validators).
        self.assertEqual(tree(self.install) - {"brindlemoor-launcher", os.path.join("game", "data.dat"),
                                               os.path.join("game", ".launcher\\files.xml")},
                         tree(self.game))
        self.assert_installed()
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
            self.assertEqual(f.read().splitlines(), [f"cwd={os.path.realpath(self.install)}", "args=0", "scale=unset"])

        try:
            code = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after Start:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())

        # The launcher was stamped without a shortcut: no desktop entry anywhere in its home.
        written = [os.path.join(folder, name) for folder, _, names in os.walk(self.home) for name in names]
        self.assertEqual([p for p in written if p.endswith(".desktop")], [])


ROOT_COLOUR = (255, 0, 255)  # a colour the default pictures never use
ALPHA_THRESHOLD = 128          # without a compositor a pixel shows when its alpha reaches this


class Picture:
    """A PNG file's pixels as RGBA bytes, row by row (ImageMagick reads it)."""

    def __init__(self, path):
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                              check=True, timeout=30).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgba = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True,
                                   timeout=60).stdout
        assert len(self.rgba) == self.width * self.height * 4, path

    def alpha(self, x, y):
        return self.rgba[(y * self.width + x) * 4 + 3]

    def rgb(self, x, y):
        i = (y * self.width + x) * 4
        return tuple(self.rgba[i:i + 3])


def exported_picture(launcher, folder, identifier):
    """The launcher's picture of that identifier, exported with stampwright --export-pack."""
    subprocess.run([ARGS.stampwright, launcher, "--export-pack", folder], check=True, capture_output=True,
                   timeout=60)
    with open(os.path.join(folder, "manifest.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == str(identifier):
                return Picture(os.path.join(folder, fields[1]))
    raise AssertionError(f"picture {identifier} not in the exported pack")


def design_controls():
    with open(os.path.join(ARGS.resources, "design", "TMainForm.json"), encoding="utf-8") as f:
        return {c["name"]: c for c in json.load(f)["controls"]}


def control_rect(control):
    return control["left"], control["top"], control["width"], control["height"]


def inside(rect, x, y):
    return rect[0] <= x < rect[0] + rect[2] and rect[1] <= y < rect[1] + rect[3]


class WindowShapeTest(LauncherCase):
    """On a coloured root window and no compositor, the window shows its picture's pixels
    of alpha ALPHA_THRESHOLD and above, and nothing else takes the pointer."""

    SCREEN = (1920, 1440)  # the window at scale 2 fits
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    SILENT_SERVER = True

    def setUp(self):
        super().setUp()
        # The forum button shows only with an address.
        self.stamp(self.launcher, "--forum-url", "https://forum.example/")
        self.picture = exported_picture(self.launcher, os.path.join(self.base, "pack"), -1)
        self.controls = design_controls()
        self.forum = Picture(os.path.join(ARGS.resources, "images",
                                          self.controls["ForumBtn"]["pictures"]["Picture"]))

    def test_screen_and_pointer_follow_the_picture_at_scale_1(self):
        self.check_shape(1)

    def test_screen_and_pointer_follow_the_picture_at_scale_2(self):
        self.check_shape(2)

    def check_shape(self, scale):
        process = self.start_launcher(QT_SCALE_FACTOR=str(scale))
        window, (x, y, _, _) = self.launcher_window(process.pid, (849 * scale, 645 * scale))
        time.sleep(2)  # painted
        shot_path = os.path.join(ARGS.shots or self.base, f"shape-{ARGS.wm}-scale{scale}.png")
        shot = self.display.screenshot(shot_path)
        self.check_pixels(shot, x, y, scale)

        # A window behind the launcher that reports the presses it receives.
        behind = ButtonWatcher(self.display, (0, 0, *self.SCREEN))
        self.addCleanup(behind.stop)
        self.display.xdotool("windowlower", str(behind.window))
        self.display.run("wmctrl", "-i", "-a", str(window))
        time.sleep(0.5)

        def at(px, py):  # the screen position of the middle of picture pixel (px, py)
            return x + px * scale + scale // 2, y + py * scale + scale // 2

        # A press on an opaque pixel of the background reaches the launcher, not the window
        # behind it.
        self.assertEqual(self.picture.alpha(400, 300), 255)
        self.display.click(*at(400, 300))
        time.sleep(1)
        self.assertEqual(behind.presses, [], "a press on the drawn background reached the window behind")

        # A press on a transparent pixel of a button, over opaque background, falls through
        # the button to the background, which drags the window; a press on the button's
        # opaque middle does not drag.
        forum = control_rect(self.controls["ForumBtn"])
        self.assertEqual(self.forum.alpha(0, 0), 0)
        self.assertEqual(self.picture.alpha(forum[0], forum[1]), 255)
        before = self.display.geometry(window)
        self.display.drag(at(forum[0], forum[1]), (40, 30))
        moved = self.display.geometry(window)
        self.assertTrue(abs(moved[0] - before[0] - 40) <= 2 and abs(moved[1] - before[1] - 30) <= 2,
                        f"a press on the button's transparent corner did not drag: {before} -> {moved}")
        x, y = moved[:2]
        self.display.drag(at(forum[0] + forum[2] // 2, forum[1] + forum[3] // 2), (40, 30))
        self.assertEqual(self.display.geometry(window)[:2], (x, y), "a press on the button's middle dragged")

        # Presses on pixels that are not drawn reach the window behind: the browser panel's
        # place beside the right tower, and a half-transparent pixel of the title's glow.
        panel = control_rect(self.controls["Panel1"])
        panel_pixel = (panel[0] + 30, panel[1] + panel[3] // 2)
        glow_pixel = self.translucent_pixel()
        for px, py in (panel_pixel, glow_pixel):
            self.assertLess(self.picture.alpha(px, py), ALPHA_THRESHOLD)
            count = len(behind.presses)
            self.display.click(*at(px, py))
            self.assertTrue(wait_until(lambda: len(behind.presses) > count, 5),
                            f"a press on the undrawn pixel {px},{py} did not reach the window behind")
            self.assertEqual(behind.presses[-1], at(px, py))
            # Under a window manager that press raised the window behind: bring the launcher
            # back to the front.
            self.display.run("wmctrl", "-i", "-a", str(window))
            time.sleep(0.5)

    def translucent_pixel(self):
        """A pixel of the top half with 0 < alpha < threshold whose neighbours are alike, so
        that a press there is unambiguous."""
        for py in range(40, self.picture.height // 2):
            for px in range(40, self.picture.width - 40):
                if all(0 < self.picture.alpha(px + dx, py + dy) < ALPHA_THRESHOLD
                       for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
                    return px, py
        self.fail("the background picture has no half-transparent edge")

    def test_under_a_compositing_manager_soft_edges_are_kept_and_take_the_pointer(self):
        # An owner of _NET_WM_CM_S0 is what tells a compositing manager runs. This one
        # blends nothing, so the screen shows the window's pixels as they are: the picture
        # premultiplied, wherever its alpha is above 0.
        owner = SelectionOwner(self.display, "_NET_WM_CM_S0")
        self.addCleanup(owner.stop)
        process = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(process.pid)
        time.sleep(2)
        shot = self.display.screenshot(os.path.join(ARGS.shots or self.base, f"shape-{ARGS.wm}-composited.png"))
        self.check_pixels(shot, x, y, 1, blended=True)

        behind = ButtonWatcher(self.display, (0, 0, *self.SCREEN))
        self.addCleanup(behind.stop)
        self.display.xdotool("windowlower", str(behind.window))
        self.display.run("wmctrl", "-i", "-a", str(window))
        time.sleep(0.5)
        glow = self.translucent_pixel()
        self.display.click(x + glow[0], y + glow[1])
        time.sleep(1)
        self.assertEqual(behind.presses, [], "a press on a soft edge that shows reached the window behind")
        panel = control_rect(self.controls["Panel1"])
        self.display.click(x + panel[0] + 30, y + panel[1] + panel[3] // 2)
        self.assertTrue(wait_until(lambda: behind.presses, 5), "a press beside the tower did not reach the window behind")

    def check_pixels(self, shot, x, y, scale, blended=False):
        """Every screen pixel of the window: the root's colour where the picture's alpha is
        below the threshold; the picture's own colour, opaque, where it is not and no
        control is drawn over it; anything but the root's colour under a control. With
        blended, the threshold is 1 and the colour is premultiplied by alpha."""
        threshold = 1 if blended else ALPHA_THRESHOLD
        drawn = [control_rect(c) for name, c in self.controls.items()
                 if c.get("visible", True) and name != "background"]
        width = self.display.size[0]
        wrong = []
        for sy in range(self.picture.height * scale):
            row = (y + sy) * width
            py = sy // scale
            for sx in range(self.picture.width * scale):
                px = sx // scale
                i = (row + x + sx) * 3
                got = tuple(shot[i:i + 3])
                alpha = self.picture.alpha(px, py)
                if alpha < threshold:
                    want = ROOT_COLOUR
                elif any(inside(r, px, py) for r in drawn):
                    if got == ROOT_COLOUR:
                        wrong.append((px, py, got, "drawn"))
                    continue
                elif blended:
                    want = tuple((c * alpha + 127) // 255 for c in self.picture.rgb(px, py))
                else:
                    want = self.picture.rgb(px, py)
                if got != want:
                    wrong.append((px, py, got, want))
        self.assertEqual(len(wrong), 0, f"{len(wrong)} screen pixels differ at scale {scale}, first: {wrong[:8]}")


class SelfUpdateTest(LauncherCase):
    def test_newer_launcher_replaces_the_running_one_which_finishes_the_update(self):
        # The newer launcher: the same build, stamped with a text that tells it apart.
        newer = os.path.join(self.base, "newer", "brindlemoor-launcher")
        os.makedirs(os.path.dirname(newer))
        shutil.copy(ARGS.launcher, newer)
        self.stamp(newer, "--extra-text", "the newer build")
        self.publish("--self", newer)

        old = self.start_launcher()
        # The old launcher fetches the newer one, starts update.sh and ends by itself
        # (update.sh would end it with SIGTERM, and then SIGKILL, only if it did not).
        try:
            code = old.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end for its update:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())

        # update.sh removes the old build, renames the newer one into its place and starts it.
        def replaced():
            return os.path.exists(self.launcher) and filecmp.cmp(self.launcher, newer, shallow=False)
        self.assertTrue(wait_until(replaced, 30), "the launcher was not replaced by the published one")
        running = []

        def new_process():
            running[:] = launcher_processes(self.launcher)
            return bool(running)
        self.assertTrue(wait_until(new_process, 30), "the newer launcher did not start")
        new_pid = running[0]
        self.addCleanup(end_process, new_pid)
        self.assertNotEqual(new_pid, old.pid)
        self.assertTrue(filecmp.cmp(f"/proc/{new_pid}/exe", newer, shallow=False),
                        "the running launcher is not the newer build")

        # The new process shows its window and finishes the update.
        self.launcher_window(new_pid)
        self.wait_for_update(new_pid)
        self.assert_installed()
        for leftover in ("brindlemoor-launcher.new", "update.sh"):
            self.assertFalse(os.path.exists(os.path.join(self.install, leftover)), leftover)
        requests = self.server.requests()
        self.assertEqual(requests.count("GET /brindlemoor-launcher.bz2"), 1, requests)
        self.assertEqual(requests.count("GET /files.xml"), 2, requests)
        shown = subprocess.run([ARGS.stampwright, self.launcher, "--show"], capture_output=True, text=True)
        self.assertIn("the newer build", shown.stdout)


def launcher_processes(path):
    """Processes whose executable is the file at path."""
    found = []
    target = os.path.realpath(path)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == target and process_alive(int(entry)):
                    found.append(int(entry))
            except OSError:
                pass
    return found


class WindowManagerTest(LauncherCase):
    """Under a real window manager: the window moves with the manager's move, closes
    through it, and minimises and comes back."""

    SCREEN = (1280, 1024)

    def test_dragging_moves_the_window_through_the_window_manager(self):
        process = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(process.pid)
        time.sleep(1)
        controls = design_controls()
        label = control_rect(controls["lblStatus"])
        # There and back: the window stays clear of the screen's edges, where a window
        # manager may hold it back.
        for name, start, (dx, dy) in (("background", (400, 300), (60, 40)),
                                      ("status label", (label[0] + 10, label[1] + 8), (-70, -50))):
            self.display.drag((x + start[0], y + start[1]), (dx, dy))
            moved = self.display.geometry(window)
            self.assertTrue(abs(moved[0] - x - dx) <= 2 and abs(moved[1] - y - dy) <= 2,
                            f"dragging by the {name} by {(dx, dy)} moved the window from {(x, y)} to {moved[:2]}")
            x, y = moved[:2]
        # A press on a button is the button's: the window stays.
        minimise = control_rect(controls["MinBtn"])
        self.display.drag((x + minimise[0] + 4, y + minimise[1] + 4), (60, 40))
        self.assertEqual(self.display.geometry(window)[:2], (x, y))

    def test_closing_through_the_window_manager_ends_the_launcher(self):
        process = self.start_launcher()
        window, _ = self.launcher_window(process.pid)
        self.wait_for_update(process.pid)
        self.display.run("wmctrl", "-i", "-c", str(window), check=True)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end when the window manager closed its window:\n" + self.output_text())
        self.assertEqual(self.display.windows_of(process.pid), {})

    def test_minimise_button_minimises_and_the_window_manager_restores(self):
        process = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(process.pid)
        self.assertEqual(self.display.window_state(window), "Normal")
        minimise = control_rect(design_controls()["MinBtn"])
        self.display.click(x + minimise[0] + 4, y + minimise[1] + 4)
        self.assertTrue(wait_until(lambda: self.display.window_state(window) == "Iconic", 10),
                        "the minimise button did not minimise the window")
        self.assertNotIn(window, self.display.windows_of(process.pid))
        self.display.run("wmctrl", "-i", "-a", str(window), check=True)
        self.assertTrue(wait_until(lambda: self.display.window_state(window) == "Normal", 10),
                        "the window did not come back")
        self.assertTrue(wait_until(lambda: window in self.display.windows_of(process.pid), 10))
        self.assertEqual(self.display.geometry(window)[:2], (x, y))
        self.assertTrue(process_alive(process.pid))


def shot_path(case, name):
    return os.path.join(ARGS.shots or case.base, name)


def scaled_reference(path, size, filter_name):
    """The PNG picture at path resized to size with ImageMagick's filter (Triangle: a
    smooth, bilinear scaling; Point: the nearest pixel), as RGBA bytes."""
    return subprocess.run(["convert", path, "-filter", filter_name, "-resize", f"{size[0]}x{size[1]}!", "-depth", "8",
                           "rgba:-"], capture_output=True, check=True, timeout=60).stdout


def scaling_errors(case, shot, screen_width, x, y, scale, picture_path):
    """The mean difference of the window's opaque background pixels on screen (drawn at
    scale, not under a control) from the picture scaled smoothly, and from the picture
    scaled to the nearest pixel: (smooth, nearest)."""
    size = (round(849 * scale), round(645 * scale))
    smooth = scaled_reference(picture_path, size, "Triangle")
    nearest = scaled_reference(picture_path, size, "Point")
    drawn = [control_rect(c) for name, c in design_controls().items() if c.get("visible", True) and name != "background"]
    margin = 3
    covered = [(round(r[0] * scale) - margin, round(r[1] * scale) - margin, round(r[2] * scale) + 2 * margin,
                round(r[3] * scale) + 2 * margin) for r in drawn]
    totals = [0, 0]
    count = 0
    for sy in range(0, size[1], 2):
        for sx in range(0, size[0], 2):
            i = (sy * size[0] + sx) * 4
            if smooth[i + 3] != 255 or nearest[i + 3] != 255 or any(inside(r, sx, sy) for r in covered):
                continue
            j = ((y + sy) * screen_width + x + sx) * 3
            got = shot[j:j + 3]
            totals[0] += sum(abs(got[k] - smooth[i + k]) for k in range(3))
            totals[1] += sum(abs(got[k] - nearest[i + k]) for k in range(3))
            count += 1
    case.assertGreater(count, 10000)
    return totals[0] / count / 3, totals[1] / count / 3


def background_picture_file(case):
    folder = os.path.join(case.base, "pack")
    exported_picture(case.launcher, folder, -1)
    with open(os.path.join(folder, "manifest.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "-1":
                return os.path.join(folder, fields[1])
    raise AssertionError("no background picture")


class ScaledPicturesTest(LauncherCase):
    """At a fractional scale (1.5) the pictures are scaled smoothly: on screen they match
    the picture scaled smoothly, not the picture stretched to the nearest pixel. On X11
    under a compositing manager, and under sway (--desktop sway)."""

    SCREEN = (1920, 1440)
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    SILENT_SERVER = True

    def test_pictures_are_scaled_smoothly_at_scale_1_5(self):
        if ARGS.desktop == "x11":
            owner = SelectionOwner(self.display, "_NET_WM_CM_S0")
            self.addCleanup(owner.stop)
        process = self.start_launcher(QT_SCALE_FACTOR="1.5")
        _, (x, y, _, _) = self.launcher_window(process.pid, (1274, 968))
        time.sleep(2)
        shot = self.display.screenshot(shot_path(self, f"scale1.5-{ARGS.desktop}-{ARGS.wm}.png"))
        smooth, nearest = scaling_errors(self, shot, self.SCREEN[0], x, y, 1.5, background_picture_file(self))
        print(f"scale 1.5: {smooth:.2f} from the smooth picture, {nearest:.2f} from the nearest-pixel one",
              file=sys.stderr)
        self.assertLess(smooth, 3.0)
        self.assertLess(smooth * 2, nearest, "the picture is stretched to the nearest pixel")


def blend(rgb, alpha, under):
    return tuple((c * alpha + 127) // 255 + (u * (255 - alpha) + 127) // 255 for c, u in zip(rgb, under))


class WaylandWindowTest(LauncherCase):
    """Under sway's headless compositor with its default configuration (--desktop sway):
    the window floats at its size with per-pixel alpha over the coloured background; its
    input region is what is drawn; the background and a label drag it; the close button
    and the compositor's close end the launcher; a second start ends at once, with or
    without an activation token, and the token draws the compositor's attention to the
    first window."""

    SCREEN = (1280, 1024)
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    SILENT_SERVER = True

    def setUp(self):
        if ARGS.desktop != "sway":
            self.skipTest("runs under --desktop sway")
        super().setUp()
        self.stamp(self.launcher, "--forum-url", "https://forum.example/")
        self.picture = exported_picture(self.launcher, os.path.join(self.base, "pack"), -1)
        self.controls = design_controls()

    def launcher_view(self, pid):
        self.launcher_window(pid)
        views = [v for v in self.display.views_of(pid) if v["rect"][2:] == (849, 645)]
        self.assertEqual(len(views), 1, self.display.views())
        return views[0]

    def test_the_window_floats_at_its_size_with_per_pixel_alpha(self):
        process = self.start_launcher()
        view = self.launcher_view(process.pid)
        self.assertTrue(view["floating"], f"sway tiled the window: {view}")
        self.assertEqual(view["app_id"], "org.brindlemoor.Launcher")
        x, y = view["rect"][:2]
        time.sleep(2)
        shot = self.display.screenshot(shot_path(self, "sway-window.png"))
        drawn = [control_rect(c) for name, c in self.controls.items() if c.get("visible", True) and name != "background"]
        wrong = []
        for py in range(self.picture.height):
            for px in range(self.picture.width):
                if any(inside(r, px, py) for r in drawn):
                    continue
                i = ((y + py) * self.SCREEN[0] + x + px) * 3
                want = blend(self.picture.rgb(px, py), self.picture.alpha(px, py), ROOT_COLOUR)
                got = tuple(shot[i:i + 3])
                if max(abs(a - b) for a, b in zip(got, want)) > 2:
                    wrong.append((px, py, got, want))
        self.assertEqual(len(wrong), 0, f"{len(wrong)} pixels differ from the picture blended over the background, "
                                        f"first: {wrong[:8]}")

    def test_the_input_region_is_the_drawn_pixels_and_the_background_drags(self):
        # What the window tells the compositor, read from the client's protocol log: the
        # input region of its surface (sway 1.7 gives a press inside a floating window's
        # rectangle to that window whatever its input region, so the region is checked
        # where it is set).
        process = self.start_launcher(WAYLAND_DEBUG="client")
        view = self.launcher_view(process.pid)
        x, y = view["rect"][:2]
        time.sleep(2)
        region = self.input_region()
        panel = control_rect(self.controls["Panel1"])
        forum = control_rect(self.controls["ForumBtn"])
        start = control_rect(self.controls["StartBtn"])
        for what, (px, py), taken in (("the picture", (400, 300), True),
                                      ("the browser panel's place", (panel[0] + 30, panel[1] + 10), False),
                                      ("a half-transparent edge", self.translucent_pixel(), True),
                                      ("a fully transparent corner", (2, 2), False),
                                      ("the forum button's transparent corner, over the picture", forum[:2], True),
                                      ("the Start button", (start[0] + start[2] // 2, start[1] + 18), True)):
            self.assertEqual(any(inside(r, px, py) for r in region), taken,
                             f"{what} ({px}, {py}) {'lies outside' if taken else 'lies inside'} the input region")
        self.assertEqual(self.picture.alpha(2, 2), 0)

        # The background and the status label drag the window.
        label = control_rect(self.controls["lblStatus"])
        for name, start, (dx, dy) in (("background", (400, 300), (60, 40)),
                                      ("status label", (label[0] + 10, label[1] + 8), (-70, -50))):
            self.display.drag((x + start[0], y + start[1]), (dx, dy))
            moved = [v for v in self.display.views_of(process.pid) if v["rect"][2:] == (849, 645)][0]["rect"]
            self.assertTrue(abs(moved[0] - x - dx) <= 2 and abs(moved[1] - y - dy) <= 2,
                            f"dragging by the {name} moved the window from {(x, y)} to {moved[:2]}")
            x, y = moved[:2]

        close = control_rect(self.controls["CloseBtn"])
        self.display.click(x + close[0] + close[2] // 2, y + close[1] + close[3] // 2)
        try:
            code = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the close button did not end the launcher:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())
        self.assertEqual(self.display.views_of(process.pid), [])

    def input_region(self):
        """The rectangles of the last input region the launcher gave its surface."""
        text = self.output_text()
        regions = {}
        last = None
        for line in text.splitlines():
            added = re.search(r"-> wl_region@(\d+)\.add\((-?\d+), (-?\d+), (\d+), (\d+)\)", line)
            if added:
                regions.setdefault(added.group(1), []).append(tuple(int(v) for v in added.groups()[1:]))
                continue
            made = re.search(r"-> wl_compositor@\d+\.create_region\(new id wl_region@(\d+)\)", line)
            if made:
                regions[made.group(1)] = []
                continue
            used = re.search(r"-> wl_surface@\d+\.set_input_region\((?:wl_region@(\d+)|nil)\)", line)
            if used:
                last = regions.get(used.group(1)) if used.group(1) else None
        self.assertIsNotNone(last, "the launcher set no input region")
        return last

    def translucent_pixel(self):
        return WindowShapeTest.translucent_pixel(self)

    def test_the_compositor_closes_the_window(self):
        process = self.start_launcher()
        self.launcher_view(process.pid)
        self.display.swaymsg(f"[pid={process.pid}]", "kill")
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end when sway closed its window:\n" + self.output_text())

    def test_a_second_start_ends_at_once_and_hands_over_its_token(self):
        first = self.start_launcher()
        view = self.launcher_view(first.pid)
        # The player looks elsewhere: another workspace.
        self.display.swaymsg("workspace", "2")
        time.sleep(0.5)
        self.assertFalse(self.launcher_view(first.pid)["urgent"])

        for token in ("", self.display.token()):
            second = self.start_launcher(same_home=True, **({"XDG_ACTIVATION_TOKEN": token} if token else {}))
            self.assertEqual(second.wait(timeout=10), 0, self.output_text())
            self.assertEqual(self.display.views_of(second.pid), [])
            self.assertEqual(len(self.display.views_of(first.pid)), 1)
        # The token was the compositor's own: sway marks the window as wanting attention
        # (its default for activation requests) or focuses it.
        self.assertTrue(wait_until(lambda: (lambda v: v["urgent"] or v["focused"])(self.launcher_view(first.pid)), 10),
                        f"the token did not reach the compositor: {self.display.views()}")
        self.assertTrue(process_alive(first.pid))
        self.assertEqual(self.launcher_view(first.pid)["rect"], view["rect"])


class TilingWindowManagerTest(LauncherCase):
    """Under i3 with its default configuration (--wm i3): the window floats at its size
    instead of being tiled to the screen, and can be dragged; its class is the one its
    desktop entry names."""

    SCREEN = (1280, 1024)
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    SILENT_SERVER = True

    def setUp(self):
        if ARGS.wm != "i3":
            self.skipTest("runs under --wm i3")
        super().setUp()

    def test_the_window_keeps_its_size_and_drags(self):
        self.stamp(self.launcher, "--make-shortcut")
        process = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(process.pid, seconds=30)
        time.sleep(1.5)
        self.display.screenshot(shot_path(self, "i3-window.png"))
        hints = self.display.run("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout
        self.assertIn("minimum size: 849 by 645", hints)
        self.assertIn("maximum size: 849 by 645", hints)

        # The desktop entry names the window's class, and its icon is in the icon theme.
        application_id = "org.brindlemoor.Launcher"
        self.assertEqual(self.display.property(window, "WM_CLASS"), f'"{application_id}", "{application_id}"')
        entry = os.path.join(self.home, ".local", "share", "applications", application_id + ".desktop")
        self.assertTrue(wait_until(lambda: os.path.exists(entry), 10), "no desktop entry")
        with open(entry, encoding="utf-8") as f:
            keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(keys["StartupWMClass"], application_id)
        self.assertEqual(keys["StartupNotify"], "true")
        self.assertEqual(keys["Icon"], application_id)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "share", "icons", "hicolor", "256x256",
                                                    "apps", application_id + ".png")))
        if shutil.which("desktop-file-validate"):
            checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.display.drag((x + 400, y + 300), (60, 40))
        moved = self.display.geometry(window)
        self.assertEqual(moved[2:], (849, 645))
        self.assertTrue(abs(moved[0] - x - 60) <= 2 and abs(moved[1] - y - 40) <= 2,
                        f"dragging moved the window from {(x, y)} to {moved[:2]}")


class SmallScreenTest(LauncherCase):
    """A 1366 × 768 laptop screen at scale 1.25 with a panel along its bottom (--wm
    openbox): the window is shrunk and placed so that it lies wholly in the free area, and
    its Start button, where it shows, starts the game."""

    SCREEN = (1366, 768)
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    PANEL = 32

    def setUp(self):
        if ARGS.wm != "openbox":
            self.skipTest("runs under --wm openbox")
        super().setUp()

    def test_the_window_lies_wholly_on_the_screen(self):
        panel = Panel(self.display, self.PANEL)
        self.addCleanup(panel.stop)
        area = self.display.workarea()
        self.assertEqual(area, (0, 0, 1366, 768 - self.PANEL))
        process = self.start_launcher(QT_SCALE_FACTOR="1.25")
        found = {}

        def shown():
            found.clear()
            found.update({w: g for w, g in self.display.windows_of(process.pid).items() if g[2] > 400})
            return bool(found) or not process_alive(process.pid)
        self.assertTrue(wait_until(shown, 60), "no launcher window")
        self.assertTrue(found, self.output_text())
        window, (x, y, width, height) = next(iter(found.items()))
        time.sleep(1.5)
        shot = self.display.screenshot(shot_path(self, "small-screen.png"))
        print(f"window {width} x {height} at {x}, {y}; free area {area}", file=sys.stderr)
        self.assertTrue(area[0] <= x and area[1] <= y and x + width <= area[0] + area[2]
                        and y + height <= area[1] + area[3],
                        f"the window {(x, y, width, height)} is not wholly inside the free area {area}")
        # Shrunk as a whole: the picture's proportions, smaller than at 1.25.
        self.assertLess(height, round(645 * 1.25))
        self.assertAlmostEqual(width / height, 849 / 645, delta=0.01)
        # The picture's topmost and bottommost opaque rows are drawn: nothing is cut off.
        picture = exported_picture(self.launcher, os.path.join(self.base, "pack"), -1)
        opaque_rows = [py for py in range(picture.height)
                       if sum(picture.alpha(px, py) == 255 for px in range(picture.width)) > 20]
        for py in (opaque_rows[0], opaque_rows[-1]):
            columns = [px for px in range(picture.width) if picture.alpha(px, py) == 255]
            sx = x + columns[len(columns) // 2] * width // picture.width
            sy = y + py * height // picture.height
            i = (sy * self.SCREEN[0] + sx) * 3
            self.assertNotEqual(tuple(shot[i:i + 3]), ROOT_COLOUR, f"picture row {py} is not on the screen")

        # Start, where it shows in the shrunk window, runs the game, which gets the
        # player's own scale factor, not the window's.
        self.wait_for_update(process.pid)
        shrink = width / 849
        marker = os.path.join(self.install, "game", "started.txt")
        time.sleep(1)
        clicks = 0
        while not os.path.exists(marker) and process.poll() is None and clicks < 5:
            self.display.click(x + round((START_LEFT + START_WIDTH // 2) * shrink),
                               y + round((START_TOP + START_HEIGHT // 2) * shrink))
            clicks += 1
            wait_until(lambda: os.path.exists(marker), 3)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 10),
                        "a click on Start in the shrunk window did not start the game:\n" + self.output_text())
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines()[2], "scale=1.25")


class SecondStartTest(LauncherCase):
    """Under openbox (--wm openbox): a second start brings the minimised window back and
    activates it, without a startup id and with one, which reaches the first window."""

    SCREEN = (1280, 1024)
    ROOT_COLOUR = "#%02x%02x%02x" % ROOT_COLOUR
    SILENT_SERVER = True

    def setUp(self):
        if ARGS.wm != "openbox":
            self.skipTest("runs under --wm openbox")
        super().setUp()

    def test_a_second_start_restores_the_minimised_window(self):
        first = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(first.pid)
        minimise = control_rect(design_controls()["MinBtn"])
        for startup_id in ("", "brindlemoor-test-second-start"):
            self.display.click(x + minimise[0] + 4, y + minimise[1] + 4)
            self.assertTrue(wait_until(lambda: self.display.window_state(window) == "Iconic", 10),
                            "the minimise button did not minimise the window")
            second = self.start_launcher(same_home=True, **({"DESKTOP_STARTUP_ID": startup_id} if startup_id else {}))
            self.assertEqual(second.wait(timeout=10), 0, self.output_text())
            self.assertTrue(wait_until(lambda: self.display.window_state(window) == "Normal", 10),
                            f"a second start (startup id {startup_id!r}) did not restore the window")
            self.assertTrue(wait_until(lambda: self.display.active_window() == window, 10),
                            f"a second start (startup id {startup_id!r}) did not activate the window")
            if startup_id:
                self.assertEqual(self.display.property(window, "_NET_STARTUP_ID"), f'"{startup_id}"')
        time.sleep(1)
        self.display.screenshot(shot_path(self, "second-start-restored.png"))
        self.assertEqual(self.display.geometry(window)[:2], (x, y))
        self.assertTrue(process_alive(first.pid))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--launcher", "--stampwright", "--publish", "--php", "--script"):
        parser.add_argument(name, required=True)
    parser.add_argument("--resources", required=True, help="the repository's resources/ folder")
    parser.add_argument("--server", choices=("php", "nginx"), default="php",
                        help="php -S (default), or nginx with PHP-FPM from server/nginx/")
    parser.add_argument("--wm", choices=("none", "openbox", "i3"), default="none", help="the X11 window manager")
    parser.add_argument("--desktop", choices=("x11", "sway"), default="x11",
                        help="Xvfb (default), or sway's headless Wayland compositor")
    parser.add_argument("--shots", help="keep the screenshots in this folder")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
