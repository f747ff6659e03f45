#!/usr/bin/env python3
"""launcher.exe end to end under Wine, on a virtual X server (Xvfb) whose root is one
colour, with a compositing manager (xcompmgr) that blends translucent windows:

- WindowTest: the window shows at its size, its background picture blended with the
  root by each pixel's alpha (opaque pixels in their colour, soft edges mixed, nothing
  where the picture is transparent); a press where nothing is drawn reaches the window
  behind; a press on the background drags the window.
- LanguageTest: the window starts in the account's display language when it carries
  it, else in its first language block.
- StrippedLauncherTest: a launcher.exe whose resources strip cut off shows a box and ends
  with 1.
- UpdateTest: a small game with a Windows program in it is published and served by PHP's
  built-in server with download.php; the stamped launcher updates an empty folder; a real
  pointer click on Start runs the game from the launcher's folder with no arguments, and
  the launcher ends.
- SelfUpdateTest: a newer launcher.exe is published; the running one fetches it, update.bat
  replaces it once the old process has ended, and the newer one finishes the update.
- SmallScreenTest: on a screen smaller than the window, the window shows at its size from
  the screen's top-left corner, drawn as its picture, and Start works.
- DisplayScalingTest: at 150 % display scaling the window shows at 1.5 times its size,
  its picture scaled to those pixels.
- ShortcutTest: with --make-shortcut a shell link on the user's desktop starts the launcher
  from its folder.
- WindowButtonsTest (under openbox): the close button ends the launcher, and so does the
  window manager's close; the minimise button minimises it; a second start restores the
  window and ends at once.

    launcher_windows_e2e_test.py --launcher launcher.exe --game sample_game.exe
                                 --stampwright STAMPWRIGHT --publish PUBLISH --php PHP
                                 --script download.php --resources RESOURCES_DIR
                                 --wine-run WINE_RUN [--cache CACHE] [--shots DIR] [TestClass...]

STAMPWRIGHT and PUBLISH are programs of this machine or Windows programs (".exe"), which
run under WINE_RUN. CACHE is the Windows build's cache folder (LAUNCHER_WIN_CACHE), where
the template Wine prefix is made once. Skipped (and said so) when an X tool, Wine, PHP or the publisher is
missing. --shots keeps the screenshots there.
"""

import argparse
import filecmp
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "launcher_e2e"))
sys.path.insert(0, here)
from php_server import PhpServer  # noqa: E402
from silent_server import SilentServer  # noqa: E402
from virtual_desktop import ButtonWatcher, missing, wait_until  # noqa: E402
from wine_desktop import WINE, WineDesktop, z_drive  # noqa: E402

ARGS = None

WINDOW_SIZE = (849, 645)
PRODUCT = "Brindlemoor"  # the window's title: the product's name in the string table
GAME_PATH = "game\\sample.exe"
ROOT_COLOUR = (255, 0, 255)  # a colour the default pictures never use
TOLERANCE = 8  # per channel: rounding in Qt, Wine and the compositor
REQUIRED_TOOLS = ("Xvfb", "xcompmgr", "xdotool", "xwininfo", "xprop", "xev", "wmctrl", "openbox", "import",
                  "convert", "identify", "x86_64-w64-mingw32-strip")


def missing_tools():
    found = missing(*REQUIRED_TOOLS)
    if not os.access(WINE, os.X_OK):
        found.append(WINE)
    for program in (ARGS.php, ARGS.publish):
        if not program or not os.access(program, os.X_OK):
            found.append(program or "the publisher")
    return found


def run_tool(program, *args):
    """Runs an admin tool, under Wine when it is a Windows program."""
    command = [ARGS.wine_run, program, *args] if program.lower().endswith(".exe") else [program, *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=180)
    if done.returncode != 0:
        raise AssertionError(f"{os.path.basename(program)} {' '.join(args)} failed:\n{done.stdout}{done.stderr}")
    return done


def make_game(root):
    """The sample Windows game with data beside it: nested folders, a name with a space
    and non-ASCII letters, an incompressible file of a few hundred KB."""
    rng = random.Random(41)
    files = {
        "game/data/terrain.pak": rng.randbytes(400_000),
        "game/data/maps/north/moor.map": b"heather " * 10_000,
        "My Files/Zażółć gęślą.txt": "Zażółć gęślą jaźń\n".encode() * 40,
        "config/options.ini": b"volume=3\n",
    }
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    shutil.copy(ARGS.game, os.path.join(root, "game", "sample.exe"))


def tree(root):
    return {os.path.relpath(os.path.join(folder, name), root) for folder, _, names in os.walk(root) for name in names}


class Picture:
    """A PNG file's pixels as RGBA bytes, row by row (ImageMagick reads it)."""

    def __init__(self, path):
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True,
                              timeout=30).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgba = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True,
                                   timeout=60).stdout

    def alpha(self, x, y):
        return self.rgba[(y * self.width + x) * 4 + 3]

    def rgb(self, x, y):
        i = (y * self.width + x) * 4
        return tuple(self.rgba[i:i + 3])


def shell_links(users):
    """The shell links (.lnk) below the Windows users' folders, each once (Wine links
    several of a user's folders to one Unix folder), by their real paths."""
    return sorted({os.path.realpath(os.path.join(folder, name))
                   for folder, _, names in os.walk(users, followlinks=True) for name in names
                   if name.lower().endswith(".lnk")})


def design_controls():
    with open(os.path.join(ARGS.resources, "design", "TMainForm.json"), encoding="utf-8") as f:
        return {c["name"]: c for c in json.load(f)["controls"]}


def blend(rgb, alpha, under):
    return tuple((c * alpha + u * (255 - alpha) + 127) // 255 for c, u in zip(rgb, under))


def near(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


class LauncherCase(unittest.TestCase):
    """A temporary folder with a published game, a server for it (or one that never
    answers), a Wine desktop and a stamped launcher.exe in an installation folder whose
    name holds a space."""

    SILENT_SERVER = False
    WM = None
    SCREEN = (1024, 768)

    def setUp(self):
        if missing_tools():
            self.skipTest(f"needs {' and '.join(missing_tools())} (scripts/setup installs them)")
        self.base = tempfile.mkdtemp(prefix="launcher_windows_e2e_")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.game = os.path.join(self.base, "game")
        self.www = os.path.join(self.base, "www")
        make_game(self.game)
        run_tool(ARGS.publish, self.game, self.www, "--critical", "game/*", "--once", "*.ini")
        shutil.copy(ARGS.script, self.www)
        if self.SILENT_SERVER:
            self.server = SilentServer()
        else:
            self.server = PhpServer(ARGS.php, self.www, os.path.join(self.base, "php.log"))
        self.addCleanup(self.server.stop)
        self.desktop = WineDesktop(self.base, ARGS.cache, size=self.SCREEN, root_colour="#%02x%02x%02x" % ROOT_COLOUR,
                                   wm=self.WM)
        self.addCleanup(self.desktop.stop)
        self.display = self.desktop.display

        self.install = os.path.join(self.base, "My Games", "Brindlemoor")
        os.makedirs(self.install)
        self.launcher = os.path.join(self.install, "launcher.exe")
        shutil.copy(ARGS.launcher, self.launcher)
        run_tool(ARGS.stampwright, self.launcher, "--address", f"http://127.0.0.1:{self.server.port}/",
                 "--game-path", GAME_PATH, "--shortcut", "Brindlemoor")
        self.launches = 0

    def start_launcher(self, **extra_env):
        self.launches += 1
        log_path = os.path.join(self.base, f"launcher{self.launches}.log")
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        self.log_path = log_path
        process = self.desktop.start(self.launcher, cwd=self.install, log=log, **extra_env)
        self.addCleanup(end_child, process)
        return process

    def output_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def visible_windows(self):
        """{X window: (x, y, width, height)} of the launcher's visible windows."""
        found = self.display.xdotool("search", "--onlyvisible", "--name", f"^{PRODUCT}$").stdout.split()
        return {int(w): g for w in found if (g := self.display.geometry(w)) is not None}

    def launcher_window(self, process, seconds=90):
        """(X window, (x, y, width, height)) of the launcher window once it shows."""
        found = {}

        def shown():
            found.clear()
            found.update({w: g for w, g in self.visible_windows().items() if g[2:] == WINDOW_SIZE})
            return bool(found) or process.poll() is not None
        self.assertTrue(wait_until(shown, seconds), f"no launcher window of {WINDOW_SIZE} within {seconds} s")
        self.assertTrue(found, f"the launcher ended early ({process.returncode}):\n" + self.output_text())
        return next(iter(found.items()))

    def screenshot(self, name):
        path = os.path.join(ARGS.shots or self.base, f"windows-{name}.png")
        return self.display.screenshot(path)

    def pixel(self, shot, x, y):
        i = (y * self.display.size[0] + x) * 3
        return tuple(shot[i:i + 3])




def end_child(process):
    if process.poll() is None:
        process.kill()
    process.wait()


class WindowTest(LauncherCase):
    SILENT_SERVER = True

    def setUp(self):
        super().setUp()
        pack = os.path.join(self.base, "pack")
        run_tool(ARGS.stampwright, self.launcher, "--export-pack", pack)
        with open(os.path.join(pack, "manifest.txt"), encoding="utf-8") as f:
            fields = [line.rstrip("\n").split("\t") for line in f]
        background = [row[1] for row in fields if row[0] == "-1"]
        self.assertTrue(background, "no background picture in the exported pack")
        self.picture = Picture(os.path.join(pack, background[0]))
        # Where a control of the foreground lies, the background does not show alone.
        self.covered = [(c["left"], c["top"], c["width"], c["height"]) for c in design_controls().values()
                        if c.get("visible", True) and c["name"].lower() != "background"]

    def background_only(self, px, py):
        return not any(left <= px < left + width and top <= py < top + height
                       for left, top, width, height in self.covered)

    def sample(self, wanted, limit=300):
        """Up to `limit` pixels of the background picture, spread over it, that no
        control covers and whose alpha `wanted` accepts."""
        found = []
        for py in range(0, self.picture.height, 3):
            for px in range(py % 7, self.picture.width, 7):
                if wanted(self.picture.alpha(px, py)) and self.background_only(px, py):
                    found.append((px, py))
        step = max(1, len(found) // limit)
        return found[::step][:limit]

    def test_window_shows_at_its_size_with_per_pixel_alpha(self):
        process = self.start_launcher()
        _, (x, y, _, _) = self.launcher_window(process)
        kinds = {
            "opaque": self.sample(lambda a: a == 255),
            "translucent": self.sample(lambda a: 40 <= a <= 215),
            "transparent": self.sample(lambda a: a == 0),
        }
        for name, pixels in kinds.items():
            self.assertTrue(pixels, f"the background picture has no {name} pixels to check")

        def wrong_pixels(shot):
            wrong = []
            for name, pixels in kinds.items():
                for px, py in pixels:
                    alpha = self.picture.alpha(px, py)
                    want = blend(self.picture.rgb(px, py), alpha, ROOT_COLOUR)
                    got = self.pixel(shot, x + px, y + py)
                    if not near(got, want):
                        wrong.append(f"{name} ({px},{py}) alpha {alpha}: {got} on screen, {want} expected")
            return wrong
        # Painted and composited within a few seconds.
        wrong = []
        for _ in range(20):
            wrong = wrong_pixels(self.screenshot("window"))
            if not wrong:
                break
            time.sleep(0.5)
        self.assertEqual(wrong[:10], [], f"{len(wrong)} pixels differ")
        self.assertIsNone(process.poll(), self.output_text())

    def test_a_press_where_nothing_is_drawn_reaches_the_window_behind(self):
        behind = ButtonWatcher(self.display, (0, 0, *self.display.size))
        self.addCleanup(behind.stop)
        process = self.start_launcher()
        _, (x, y, _, _) = self.launcher_window(process)
        time.sleep(1)
        transparent = self.sample(lambda a: a == 0, limit=4000)
        # Well inside the picture's transparent part: its neighbours are transparent too.
        inner = [(px, py) for px, py in transparent
                 if all(0 <= px + dx < self.picture.width and 0 <= py + dy < self.picture.height
                        and self.picture.alpha(px + dx, py + dy) == 0 for dx in (-3, 3) for dy in (-3, 3))]
        self.assertTrue(inner)
        px, py = inner[len(inner) // 2]
        self.display.click(x + px, y + py)
        self.assertTrue(wait_until(lambda: (x + px, y + py) in behind.presses, 10),
                        f"the window behind got {behind.presses}, not the press at ({x + px},{y + py})")

    def test_a_press_on_the_background_drags_the_window(self):
        process = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(process)
        time.sleep(1)
        opaque = self.sample(lambda a: a == 255, limit=4000)
        # The picture's frame near the top, clear of every control.
        px, py = min(opaque, key=lambda p: (p[1], abs(p[0] - self.picture.width // 2)))
        py += 4
        self.assertTrue(self.background_only(px, py) and self.picture.alpha(px, py) == 255)
        self.display.drag((x + px, y + py), (-60, 40))

        def followed():
            # The system's move starts at the pointer's first motion, a pixel from the press.
            at = self.display.geometry(window) or (x, y)
            return abs(at[0] - (x - 60)) <= 2 and abs(at[1] - (y + 40)) <= 2
        moved = wait_until(followed, 10)
        self.assertTrue(moved, f"the window lies at {self.display.geometry(window)}, dragged from ({x},{y}) by (-60,40)")
        self.assertIsNone(process.poll(), self.output_text())


class LanguageTest(LauncherCase):
    """Windows programs take the player's language from the account's display languages,
    which Wine sets from the locale it runs in (LANG)."""

    SILENT_SERVER = True

    def start_button_errors(self, language, picture):
        """The opaque pixels of `picture` that the Start button does not show when
        launcher.exe starts with Windows' display language `language`."""
        process = self.start_launcher(LANG=language, LC_ALL=language)
        window, (x, y, _, _) = self.launcher_window(process)
        start = design_controls()["StartBtn"]
        opaque = [(px, py) for py in range(picture.height) for px in range(picture.width)
                  if picture.alpha(px, py) == 255]
        self.assertTrue(opaque)
        errors = []
        for _ in range(20):
            shot = self.screenshot(f"language-{language.split('.')[0]}")
            errors = [(px, py) for px, py in opaque
                      if not near(self.pixel(shot, x + start["left"] + px, y + start["top"] + py), picture.rgb(px, py))]
            if not errors:
                break
            time.sleep(0.5)
        end_child(process)
        return errors, opaque

    def test_the_window_starts_in_the_display_language_it_carries(self):
        images = os.path.join(ARGS.resources, "images")
        arabic = Picture(os.path.join(images, "start_disabled_ar.png"))
        english = Picture(os.path.join(images, "start_disabled.png"))
        # The two pictures differ where the test looks, or it could not tell them apart.
        differing = [(px, py) for py in range(arabic.height) for px in range(arabic.width)
                     if arabic.alpha(px, py) == 255 and not near(arabic.rgb(px, py), english.rgb(px, py))]
        self.assertGreater(len(differing), 50)
        errors, opaque = self.start_button_errors("ar_EG.UTF-8", arabic)
        self.assertEqual(errors[:10], [], f"{len(errors)} of {len(opaque)} pixels are not the Arabic Start's")
        errors, opaque = self.start_button_errors("de_DE.UTF-8", english)
        self.assertEqual(errors[:10], [], f"a language it does not carry: {len(errors)} of {len(opaque)} pixels "
                                          "are not the first block's Start")


class StrippedLauncherTest(LauncherCase):
    """strip cuts off everything appended to a program: a stripped launcher.exe has no
    texts, pictures or settings, says so in a plain box and ends with 1."""

    SILENT_SERVER = True

    def test_a_stripped_launcher_shows_a_box_and_ends_with_1(self):
        subprocess.run(["x86_64-w64-mingw32-strip", self.launcher], check=True, timeout=120)
        process = self.start_launcher()
        boxes = []

        def box_shown():
            boxes[:] = self.display.xdotool("search", "--onlyvisible", "--name", "^Error$").stdout.split()
            return bool(boxes) or process.poll() is not None
        self.assertTrue(wait_until(box_shown, 90), "no box within 90 s")
        self.assertTrue(boxes, f"the launcher ended without a box ({process.returncode}):\n" + self.output_text())
        self.assertEqual(self.visible_windows(), {}, "a window showed besides the box")
        self.screenshot("stripped")
        self.display.xdotool("windowactivate", "--sync", boxes[0])
        self.display.xdotool("key", "--window", boxes[0], "Return")
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end once its box was closed")
        self.assertEqual(code, 1, self.output_text())


class UpdateTest(LauncherCase):
    def test_update_then_start_click_runs_the_game_from_the_launcher_folder_and_ends_the_launcher(self):
        process = self.start_launcher()
        _, (x, y, _, _) = self.launcher_window(process)
        state_cache = os.path.join(self.install, "game", "data.dat")
        self.assertTrue(wait_until(lambda: os.path.exists(state_cache) and os.path.getsize(state_cache) == 8
                                   or process.poll() is not None, 180), "the update did not end within 180 s")
        self.assertIsNone(process.poll(), "the launcher ended during the update:\n" + self.output_text())
        # Byte for byte the published game, beside the launcher and the state cache.
        installed = tree(self.install) - {"launcher.exe", os.path.join("game", "data.dat")}
        installed = {p for p in installed if not p.startswith(".lock")}
        self.assertEqual(installed, tree(self.game))
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(self.install, relative),
                                        shallow=False), relative)
        self.screenshot("updated")

        # Start is enabled once the run has ended; a press on a still disabled button
        # does nothing, so a press that came too early is repeated.
        controls = design_controls()
        start = controls["StartBtn"]
        marker = os.path.join(self.install, "game", "started.txt")
        clicks = 0
        while not os.path.exists(marker) and process.poll() is None and clicks < 6:
            time.sleep(1)
            self.display.click(x + start["left"] + start["width"] // 2, y + start["top"] + start["height"] // 2)
            clicks += 1
            wait_until(lambda: os.path.exists(marker), 5)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 15),
                        f"the game did not start after {clicks} clicks on Start:\n" + self.output_text())
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), [f"cwd={z_drive(self.install)}", "args=0", "scale=unset"])
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after Start:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())
        # Stamped without --make-shortcut: no shell link anywhere in the Windows user's folders.
        users = os.path.join(self.desktop.prefix, "drive_c", "users")
        links = shell_links(users)
        self.assertEqual(links, [])


class SelfUpdateTest(LauncherCase):
    def test_newer_launcher_replaces_the_running_one_which_finishes_the_update(self):
        # The newer launcher: the same build, stamped with a text that tells it apart.
        newer = os.path.join(self.base, "newer", "launcher.exe")
        os.makedirs(os.path.dirname(newer))
        shutil.copy(ARGS.launcher, newer)
        run_tool(ARGS.stampwright, newer, "--address", f"http://127.0.0.1:{self.server.port}/",
                 "--game-path", GAME_PATH, "--shortcut", "Brindlemoor", "--extra-text", "the newer build")
        run_tool(ARGS.publish, self.game, self.www, "--critical", "game/*", "--once", "*.ini", "--self", newer)

        old = self.start_launcher()
        # The old launcher fetches the newer one, starts its replacement script and ends.
        try:
            code = old.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end for its update:\n" + self.output_text())
        self.assertEqual(code, 0, self.output_text())

        def replaced():
            return os.path.exists(self.launcher) and filecmp.cmp(self.launcher, newer, shallow=False)
        self.assertTrue(wait_until(replaced, 60), "the launcher was not replaced by the published one: "
                        + ", ".join(sorted(os.listdir(self.install))))
        # The newer launcher, started by the script, shows its window and finishes the update.
        found = {}

        def shown():
            found.update({w: g for w, g in self.visible_windows().items() if g[2:] == WINDOW_SIZE})
            return bool(found)
        self.assertTrue(wait_until(shown, 90), "the newer launcher shows no window")
        state_cache = os.path.join(self.install, "game", "data.dat")
        self.assertTrue(wait_until(lambda: os.path.exists(state_cache) and os.path.getsize(state_cache) == 8, 180),
                        "the newer launcher did not finish the update")
        for relative in tree(self.game):
            self.assertTrue(filecmp.cmp(os.path.join(self.game, relative), os.path.join(self.install, relative),
                                        shallow=False), relative)
        leftovers = [name for name in os.listdir(self.install) if name.lower() not in ("launcher.exe", "game",
                                                                                       "my files", "config")
                     and not name.startswith(".lock")]
        self.assertEqual(leftovers, [])
        requests = self.server.requests()
        self.assertEqual(requests.count("GET /launcher.exe.bz2"), 1, requests)
        self.assertEqual(requests.count("GET /files.xml"), 2, requests)
        shown_settings = run_tool(ARGS.stampwright, self.launcher, "--show").stdout
        self.assertIn("the newer build", shown_settings)


class SmallScreenTest(LauncherCase):
    """An 800 × 600 screen, smaller than the window. On Windows the window is not shrunk
    (Qt draws a scale factor below 1 unscaled there): it shows at its size from the
    screen's top-left corner, drawn as its picture wherever it lies on the screen, and
    Start, which lies on the screen, starts the game."""

    SCREEN = (800, 600)

    def test_the_window_shows_at_its_size_from_the_top_left_corner_and_start_works(self):
        pack = os.path.join(self.base, "pack")
        run_tool(ARGS.stampwright, self.launcher, "--export-pack", pack)
        with open(os.path.join(pack, "manifest.txt"), encoding="utf-8") as f:
            background = [row[1] for row in (line.rstrip("\n").split("\t") for line in f) if row[0] == "-1"]
        picture = Picture(os.path.join(pack, background[0]))
        covered = [(c["left"], c["top"], c["width"], c["height"]) for c in design_controls().values()
                   if c.get("visible", True) and c["name"].lower() != "background"]
        on_screen = [(px, py) for py in range(0, self.SCREEN[1], 5) for px in range(0, self.SCREEN[0], 5)
                     if picture.alpha(px, py) == 255
                     and not any(l <= px < l + w and t <= py < t + h for l, t, w, h in covered)]
        self.assertTrue(on_screen)

        process = self.start_launcher()
        _, (x, y, width, height) = self.launcher_window(process)
        self.assertEqual((x, y), (0, 0), "the window does not start at the screen's top-left corner")
        wrong = []
        for _ in range(20):
            shot = self.screenshot("small-screen")
            wrong = [(px, py) for px, py in on_screen if not near(self.pixel(shot, px, py), picture.rgb(px, py))]
            if not wrong:
                break
            time.sleep(0.5)
        self.assertEqual(wrong[:10], [], f"{len(wrong)} of {len(on_screen)} pixels on the screen are not the picture's")

        state_cache = os.path.join(self.install, "game", "data.dat")
        self.assertTrue(wait_until(lambda: os.path.exists(state_cache) and os.path.getsize(state_cache) == 8
                                   or process.poll() is not None, 180), "the update did not end within 180 s")
        start = design_controls()["StartBtn"]
        marker = os.path.join(self.install, "game", "started.txt")
        clicks = 0
        while not os.path.exists(marker) and process.poll() is None and clicks < 6:
            time.sleep(1)
            self.display.click(start["left"] + start["width"] // 2, start["top"] + start["height"] // 2)
            clicks += 1
            wait_until(lambda: os.path.exists(marker), 5)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 15),
                        "a click on Start did not start the game:\n" + self.output_text())


class DisplayScalingTest(LauncherCase):
    """Windows' display scaling at 150 %: the window shows at 1.5 times its size, its
    picture scaled smoothly to those pixels."""

    SCREEN = (1600, 1200)
    SILENT_SERVER = True

    def test_the_window_is_drawn_at_150_percent(self):
        self.desktop.set_display_scaling(150)
        pack = os.path.join(self.base, "pack")
        run_tool(ARGS.stampwright, self.launcher, "--export-pack", pack)
        with open(os.path.join(pack, "manifest.txt"), encoding="utf-8") as f:
            background = [row[1] for row in (line.rstrip("\n").split("\t") for line in f) if row[0] == "-1"][0]
        size = (round(WINDOW_SIZE[0] * 1.5), round(WINDOW_SIZE[1] * 1.5))
        reference_path = os.path.join(self.base, "reference.png")
        subprocess.run(["convert", os.path.join(pack, background), "-filter", "Triangle", "-resize",
                        f"{size[0]}x{size[1]}!", reference_path], check=True, timeout=60)
        reference = Picture(reference_path)
        covered = [(c["left"] * 1.5, c["top"] * 1.5, c["width"] * 1.5, c["height"] * 1.5)
                   for c in design_controls().values() if c.get("visible", True) and c["name"].lower() != "background"]
        # Opaque pixels inside the picture, away from its edges and from every control.
        spots = [(px, py) for py in range(2, size[1] - 2, 9) for px in range(2, size[0] - 2, 9)
                 if all(reference.alpha(px + dx, py + dy) == 255 for dx in (-2, 2) for dy in (-2, 2))
                 and not any(l - 3 <= px < l + w + 3 and t - 3 <= py < t + h + 3 for l, t, w, h in covered)]
        self.assertGreater(len(spots), 1000)

        process = self.start_launcher()
        found = {}

        def shown():
            found.clear()
            found.update({w: g for w, g in self.visible_windows().items() if g[2] > 400})
            return bool(found) or process.poll() is not None
        self.assertTrue(wait_until(shown, 90), "no launcher window")
        self.assertTrue(found, self.output_text())
        _, (x, y, width, height) = next(iter(found.items()))
        self.assertLessEqual(abs(width - size[0]) + abs(height - size[1]), 2, f"{width} x {height}, not about {size}")
        wrong = []
        for _ in range(20):
            shot = self.screenshot("scaling-150")
            wrong = [(px, py) for px, py in spots
                     if not all(abs(a - b) <= 40 for a, b in zip(self.pixel(shot, x + px, y + py), reference.rgb(px, py)))]
            if len(wrong) <= len(spots) // 50:
                break
            time.sleep(0.5)
        # Smooth scaling filters differ a little; a picture drawn at another scale differs everywhere.
        self.assertLessEqual(len(wrong), len(spots) // 50, f"{len(wrong)} of {len(spots)} pixels differ, such as {wrong[:5]}")


class ShortcutTest(LauncherCase):
    """Stamped with --make-shortcut, the launcher puts a shell link named after the
    shortcut on the user's desktop, pointing at itself and starting in its folder."""

    SILENT_SERVER = True

    def test_the_shortcut_is_a_link_on_the_desktop_to_the_launcher(self):
        run_tool(ARGS.stampwright, self.launcher, "--address", f"http://127.0.0.1:{self.server.port}/",
                 "--game-path", GAME_PATH, "--shortcut", "Brindlemoor Zażółć", "--make-shortcut")
        process = self.start_launcher()
        self.launcher_window(process)
        users = os.path.join(self.desktop.prefix, "drive_c", "users")
        links = []

        def linked():
            links[:] = shell_links(users)
            return bool(links)
        self.assertTrue(wait_until(linked, 30), "no shell link in the Windows user's folders")
        desktops = {os.path.realpath(os.path.join(users, user, "Desktop")) for user in os.listdir(users)}
        self.assertEqual([(os.path.dirname(p) in desktops, os.path.basename(p)) for p in links],
                         [(True, "Brindlemoor Zażółć.lnk")])
        # A shell link holds its target and working folder as UTF-16 text.
        with open(links[0], "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"\x4c\x00\x00\x00", "not a shell link")
        for text in (z_drive(self.launcher), z_drive(self.install)):
            self.assertIn(text.encode("utf-16-le"), data, text)


class WindowButtonsTest(LauncherCase):
    SILENT_SERVER = True
    WM = "openbox"

    def click_control(self, name, x, y):
        control = design_controls()[name]
        self.display.click(x + control["left"] + control["width"] // 2, y + control["top"] + control["height"] // 2)

    def test_the_close_button_ends_the_launcher(self):
        process = self.start_launcher()
        _, (x, y, _, _) = self.launcher_window(process)
        time.sleep(1)
        self.click_control("CloseBtn", x, y)
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after its close button")
        self.assertEqual(code, 0, self.output_text())
        self.assertFalse(os.path.exists(os.path.join(self.install, "game", "started.txt")))

    def test_closing_through_the_window_manager_ends_the_launcher(self):
        process = self.start_launcher()
        window, _ = self.launcher_window(process)
        time.sleep(1)
        # WM_DELETE_WINDOW, which Wine hands to the window as WM_CLOSE.
        self.display.run("wmctrl", "-i", "-c", hex(window), check=True)
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end when the window manager closed its window")
        self.assertEqual(code, 0, self.output_text())

    def test_minimise_then_a_second_start_restores_the_window_and_ends_at_once(self):
        first = self.start_launcher()
        window, (x, y, _, _) = self.launcher_window(first)
        time.sleep(1)
        self.click_control("MinBtn", x, y)
        self.assertTrue(wait_until(lambda: window not in self.visible_windows(), 15),
                        "the window still shows after its minimise button")
        self.assertIsNone(first.poll(), self.output_text())
        time.sleep(1)
        second = self.start_launcher()
        try:
            code = second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("a second start did not end")
        self.assertEqual(code, 0, self.output_text())
        self.assertTrue(wait_until(lambda: window in self.visible_windows(), 15),
                        "the second start did not restore the first launcher's window")
        self.assertIsNone(first.poll(), "the first launcher ended")
        self.screenshot("restored")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--launcher", "--game", "--stampwright", "--script", "--resources", "--wine-run"):
        parser.add_argument(option, required=True)
    parser.add_argument("--publish", default="")
    parser.add_argument("--php", default="")
    parser.add_argument("--cache", default=os.environ.get("LAUNCHER_WIN_CACHE")
                        or os.path.expanduser("~/.cache/brindlemoor-windows"))
    parser.add_argument("--shots")
    ARGS, rest = parser.parse_known_args()
    if ARGS.shots:
        os.makedirs(ARGS.shots, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
