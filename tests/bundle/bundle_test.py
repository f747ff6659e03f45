#!/usr/bin/env python3
"""The player bundle where no Qt exists: a minimal Debian root (mmdebstrap --variant=minbase,
plus only the system libraries the bundle leaves to the player's system) runs the bundled
launcher with chroot, against Xvfb on the host (the X socket bound in), and a server on
127.0.0.1.

In the root the stamped launcher first replaces itself with the launcher the server
publishes, then brings the game and the bundle's own lib/ and plugins/ (published as part
of the game set) up to date, and Start runs the game. ldd in the root finds every library
the bundle's programs need either in the bundle or on the expected system list.

    bundle_test.py --dist DIR --publish PUBLISH --stampwright STAMPWRIGHT --php PHP
                   --script download.php --roots DIR --suite bookworm|trixie

The bundle ships nothing that the root's graphics stack (Mesa's EGL and GLX, libgbm,
libwayland) holds or loads: those must be the system's, matching its Mesa. And the bundle
runs in the root under sway's headless Wayland compositor too (its socket bound in),
where a bundled libwayland older than the system's Mesa needs would end it at once.

Roots are cached under --roots (a second run reuses them). Needs root, mmdebstrap,
chroot, Xvfb and xdotool (sway and setpriv for the Wayland case); skipped, and said so,
without them.
"""

import argparse
import filecmp
import glob
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "launcher_e2e"))
from launcher_e2e_test import VirtualDisplay, wait_until  # noqa: E402
from virtual_desktop import WaylandDesktop, as_unprivileged  # noqa: E402
from php_server import PhpServer  # noqa: E402

ARGS = None
SYSTEM_LIBS_FILE = os.path.join(HERE, "..", "..", "scripts", "bundle-system-libs.txt")

# What a root adds to minbase: the packages of the system libraries the bundle needs
# (see scripts/bundle-system-libs.txt), and nothing else.
SYSTEM_PACKAGES = ["libegl1", "libglx0", "libopengl0", "libx11-6", "libxcb1", "libice6", "libsm6",
                   "libfontconfig1", "libfreetype6", "libharfbuzz0b", "libcom-err2", "libgpg-error0",
                   "libp11-kit0",
                   # What Mesa loads beside its drivers, on X11 and Wayland.
                   "libwayland-client0", "libwayland-cursor0", "libwayland-egl1", "libx11-xcb1", "libxcb-glx0",
                   "libxcb-present0", "libxcb-randr0", "libxcb-shm0", "libxcb-sync1", "libxcb-xfixes0",
                   "libxshmfence1", "libffi8", "liblzma5", "libzstd1"]
# The packages of the graphics stack whose libraries, and what those load, the bundle must
# leave to the system.
GRAPHICS_PACKAGES = ["libegl1", "libegl-mesa0", "libglx0", "libglx-mesa0", "libgbm1", "mesa-libgallium",
                     "libgl1-mesa-dri", "libwayland-client0", "libwayland-cursor0", "libwayland-egl1",
                     "libwayland-server0"]
ROOT_PACKAGES = {
    "bookworm": SYSTEM_PACKAGES + ["libglib2.0-0"],
    "trixie": SYSTEM_PACKAGES + ["libglib2.0-0t64"],
}
# Leaner roots: no documentation, no translations, no GPU drivers (Xvfb draws in memory).
DPKG_EXCLUDES = ["/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*",
                 "/usr/lib/x86_64-linux-gnu/dri/*"]

GAME_PATH = "game\\run.sh"
GAME_SCRIPT = b"""#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
{ echo "cwd=$(pwd)"; echo "args=$#"; } > "$here/started.txt.tmp"
mv "$here/started.txt.tmp" "$here/started.txt"
"""


def missing_requirements():
    found = []
    if os.geteuid() != 0:
        found.append("root (for mmdebstrap and chroot)")
    for tool in ("mmdebstrap", "chroot", "Xvfb", "xdotool", "readelf"):
        if shutil.which(tool) is None:
            found.append(tool)
    return found


def host_mirror():
    """The Debian mirror this machine's apt uses."""
    for path in ["/etc/apt/sources.list.d/debian.sources"]:
        try:
            with open(path, encoding="utf-8") as f:
                uris = re.findall(r"^URIs:\s*(\S+)", f.read(), re.M)
            for uri in uris:
                if "security" not in uri:
                    return uri
        except OSError:
            pass
    return "http://deb.debian.org/debian"


def mounts_below(folder):
    folder = os.path.realpath(folder)
    with open("/proc/mounts", encoding="utf-8") as f:
        points = [line.split()[1].replace("\\040", " ") for line in f]
    return sorted((p for p in points if p == folder or p.startswith(folder + "/")), key=len, reverse=True)


def unmount_all(folder):
    for point in mounts_below(folder):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    if mounts_below(folder):
        raise RuntimeError(f"cannot unmount what is mounted below {folder}")


def remove_tree(folder):
    """rm -rf that never reaches through a mount into the host."""
    if os.path.exists(folder):
        unmount_all(folder)
        shutil.rmtree(folder)


def processes_in(root):
    root = os.path.realpath(root)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/root") == root:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def ensure_root(roots, suite):
    """The cached root of suite, built first when missing or made from another list."""
    folder = os.path.join(roots, suite)
    key = " ".join(ROOT_PACKAGES[suite] + DPKG_EXCLUDES + [host_mirror()]) + "\n"
    stamp = os.path.join(folder, ".bundle-test-root")
    try:
        with open(stamp, encoding="utf-8") as f:
            if f.read() == key:
                return folder
    except OSError:
        pass
    remove_tree(folder)
    building = folder + ".building"
    remove_tree(building)
    os.makedirs(roots, exist_ok=True)
    started = time.monotonic()
    command = ["mmdebstrap", "--variant=minbase", "--mode=root", "--quiet",
               "--include=" + ",".join(ROOT_PACKAGES[suite])]
    command += [f"--dpkgopt=path-exclude={pattern}" for pattern in DPKG_EXCLUDES]
    command += [suite, building, host_mirror()]
    result = subprocess.run(command, capture_output=True, text=True, timeout=1500)
    if result.returncode != 0:
        raise RuntimeError(f"mmdebstrap {suite} failed:\n{result.stderr[-4000:]}")
    with open(os.path.join(building, ".bundle-test-root"), "w", encoding="utf-8") as f:
        f.write(key)
    os.rename(building, folder)
    print(f"built the {suite} root in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return folder


def missing_wayland():
    return [tool for tool in ("sway", "swaymsg", "grim", "convert") + (("setpriv",) if as_unprivileged() else ())
            if shutil.which(tool) is None]


def soname(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return found.group(1) if found else None


def newest_bundle(dist):
    found = glob.glob(os.path.join(dist, "brindlemoor-launcher-*-linux-x86_64.tar.gz"))
    if not found:
        raise RuntimeError(f"no bundle in {dist}: run scripts/bundle")
    return max(found, key=os.path.getmtime)


def tree(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@unittest.skipIf(missing_requirements(), "needs " + ", ".join(missing_requirements()))
class BundleInMinimalRootTest(unittest.TestCase):
    def setUp(self):
        self.root = ensure_root(ARGS.roots, ARGS.suite)
        self.bundle = newest_bundle(ARGS.dist)
        self.bundle_name = os.path.basename(self.bundle)[:-len(".tar.gz")]
        self.base = tempfile.mkdtemp(prefix="bundle_test_")
        self.addCleanup(shutil.rmtree, self.base)
        # The player's folder, inside the root; removed (mounts first) afterwards.
        self.inside = "/player-" + os.path.basename(self.base)
        self.host_side = self.root + self.inside
        os.makedirs(self.host_side)
        self.addCleanup(remove_tree, self.host_side)
        with tarfile.open(self.bundle) as tar:
            tar.extractall(self.host_side)
        self.player = os.path.join(self.host_side, self.bundle_name)
        self.player_inside = os.path.join(self.inside, self.bundle_name)
        self.unpacked = os.path.join(self.base, "unpacked")
        with tarfile.open(self.bundle) as tar:
            tar.extractall(self.unpacked)
        self.unpacked = os.path.join(self.unpacked, self.bundle_name)

    def mount(self):
        """/proc (the launcher reads its resources through /proc/self/exe), /dev and the
        host's X socket folder, bound into the root; unmounted at cleanup."""
        self.addCleanup(unmount_all, os.path.join(self.root, "tmp", ".X11-unix"))
        self.addCleanup(unmount_all, os.path.join(self.root, "dev"))
        self.addCleanup(unmount_all, os.path.join(self.root, "proc"))
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(self.root, "proc")], check=True)
        subprocess.run(["mount", "--rbind", "/dev", os.path.join(self.root, "dev")], check=True)
        # Unmounting the copy later must not reach the host's own /dev mounts.
        subprocess.run(["mount", "--make-rslave", os.path.join(self.root, "dev")], check=True)
        sockets = os.path.join(self.root, "tmp", ".X11-unix")
        os.makedirs(sockets, exist_ok=True)
        # On a fresh machine no X server has made the socket folder yet.
        if not os.path.isdir("/tmp/.X11-unix"):
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        subprocess.run(["mount", "--bind", "/tmp/.X11-unix", sockets], check=True)

    def in_root(self, *command, **kwargs):
        return subprocess.run(["chroot", self.root, *command], capture_output=True, text=True, timeout=120, **kwargs)

    def test_bundle_runs_updates_itself_and_starts_the_game(self):
        with open(SYSTEM_LIBS_FILE, encoding="utf-8") as f:
            system = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        self.mount()

        # The bundle's program is stripped, and its resources survived.
        launcher = os.path.join(self.player, "launcher")
        sections = subprocess.run(["readelf", "-S", "-W", launcher], capture_output=True, text=True).stdout
        self.assertNotIn(".symtab", sections, "the bundled launcher is not stripped")
        listed = subprocess.run([ARGS.stampwright, launcher, "--list"], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        for resource in ("RCDATA   #1 ", "CALADEA", "DESIGN", "STRING   #64834"):
            self.assertIn(resource, listed.stdout)

        # ldd in the root: each library a bundled program needs comes from the bundle or
        # is one the bundle leaves to the system.
        elves = [p for p in sorted(tree(self.player)) if is_elf(os.path.join(self.player, p))]
        self.assertGreater(len(elves), 20)
        problems = []
        for relative in elves:
            result = self.in_root("ldd", os.path.join(self.player_inside, relative))
            found = dict(re.findall(r"^\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$", result.stdout, re.M))
            # The dynamic loader shows as its path alone.
            for path in re.findall(r"^\s*(/\S+) \(0x[0-9a-f]+\)$", result.stdout, re.M):
                found[os.path.basename(path)] = path
            for soname in needed(os.path.join(self.player, relative)):
                where = found.get(soname, "not listed by ldd")
                where = os.path.normpath(where) if where.startswith("/") else where
                if soname in system and where.startswith("/") and not where.startswith(self.player_inside):
                    continue
                if where.startswith(self.player_inside + "/lib/"):
                    continue
                problems.append(f"{relative}: {soname} => {where}")
        self.assertEqual(problems, [], "libraries neither bundled nor expected from the system:\n"
                         + "\n".join(problems))

        # The server: the game, plus the bundle's lib/, plugins/ and qt.conf as part of the
        # game set, and a newer launcher (stamped differently) as the launcher's own entry.
        game = os.path.join(self.base, "game")
        www = os.path.join(self.base, "www")
        write(game, "game/run.sh", GAME_SCRIPT)
        write(game, "game/data/moor.pak", os.urandom(400_000))
        for i in range(30):
            write(game, f"game/data/sets/item {i:02}.txt", f"item {i}\n".encode() * (i * 50 + 1))
        for relative in tree(self.unpacked):
            if relative != "launcher":
                os.makedirs(os.path.dirname(os.path.join(game, relative)), exist_ok=True)
                shutil.copy(os.path.join(self.unpacked, relative), os.path.join(game, relative))
        os.makedirs(www)
        shutil.copy(ARGS.script, www)
        server = PhpServer(ARGS.php, www, os.path.join(self.base, "php.log"))
        self.addCleanup(server.stop)
        address = f"http://127.0.0.1:{server.port}/"
        self.republish(game, www, address)

        # The player's launcher carries the older stamp; one of its plugins is damaged
        # (an older build, say): the list brings it back.
        self.stamp(launcher, address, "first")
        damaged = os.path.join("plugins", "imageformats", "libqgif.so")
        write(self.player, damaged, b"an older plugin build")

        display = VirtualDisplay(os.path.join(self.base, "xvfb.log"))
        self.addCleanup(display.stop)
        self.addCleanup(self.end_processes_in_root)
        env = ["DISPLAY=" + display.name, "HOME=/root", "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb",
               "DBUS_SESSION_BUS_ADDRESS=disabled:", "XDG_RUNTIME_DIR=/tmp/runtime-player", "LANG=C.UTF-8"]
        log = open(os.path.join(self.base, "launcher.log"), "wb")
        self.addCleanup(log.close)
        os.makedirs(os.path.join(self.root, "tmp", "runtime-player"), mode=0o700, exist_ok=True)
        first = subprocess.Popen(["chroot", self.root, "/usr/bin/env", "-i", *env, "/bin/sh", "-c",
                                  'cd "$1" && exec ./launcher', "sh", self.player_inside],
                                 stdout=log, stderr=subprocess.STDOUT)

        def output():
            log.flush()
            with open(os.path.join(self.base, "launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()

        # The first launcher replaces itself and ends; update.sh starts the new one.
        try:
            code = first.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not replace itself within 120 s:\n" + output())
        self.assertEqual(code, 0, output())
        # update.sh removes the old file before it renames the new one into its place.
        def replaced():
            return os.path.exists(launcher) and filecmp.cmp(launcher, self.newer, shallow=False)
        self.assertTrue(wait_until(replaced, 30), "the launcher was not replaced by the published one")

        state_cache = os.path.join(self.player, "game", "data.dat")
        self.assertTrue(wait_until(lambda: os.path.exists(state_cache), 180),
                        "the replaced launcher did not finish the update within 180 s:\n" + output())
        windows = []

        # The launcher's window: the one of its design's size (the search sees the root
        # window too).
        def window_shown():
            windows[:] = [g for g in self.visible_windows(display) if g[2:] == (849, 645)]
            return bool(windows)
        self.assertTrue(wait_until(window_shown, 30), "no launcher window of 849 x 645:\n" + output())
        x, y, _, _ = windows[0]

        for relative in tree(game):
            self.assertTrue(filecmp.cmp(os.path.join(game, relative), os.path.join(self.player, relative),
                                        shallow=False), relative)
        self.assertTrue(filecmp.cmp(os.path.join(self.unpacked, damaged), os.path.join(self.player, damaged),
                                    shallow=False))
        shown = subprocess.run([ARGS.stampwright, launcher, "--show"], capture_output=True, text=True)
        self.assertIn("second", shown.stdout, shown.stderr)

        # Start runs the game (inside the root), and the launcher ends.
        marker = os.path.join(self.player, "game", "started.txt")
        time.sleep(1)
        clicks = 0
        while not os.path.exists(marker) and clicks < 5:
            display.click(x + 346 + 158 // 2, y + 549 + 36 // 2)
            clicks += 1
            wait_until(lambda: os.path.exists(marker), 3)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 10), "Start did not run the game:\n" + output())
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), [f"cwd={self.player_inside}", "args=0"])
        self.assertTrue(wait_until(lambda: not self.launcher_processes(), 15), "the launcher did not end after Start")

    def test_the_bundle_ships_nothing_of_the_systems_graphics_stack(self):
        # The shared libraries of the graphics packages in the root, and every library
        # they load there (ldd), by soname.
        listed = self.in_root("dpkg-query", "-L", *[p for p in GRAPHICS_PACKAGES if self.installed(p)])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        libraries = [p for p in listed.stdout.split() if re.search(r"\.so(\.\d+)*$", p)
                     and os.path.isfile(self.root + p) and not os.path.islink(self.root + p)]
        self.assertTrue(any("libEGL_mesa" in p for p in libraries), libraries)
        graphics = set()
        for library in libraries:
            graphics.add(soname(self.root + library) or os.path.basename(library))
            result = self.in_root("ldd", library)
            graphics.update(re.findall(r"^\s*(\S+) => /", result.stdout, re.M))
        bundled = set(os.listdir(os.path.join(self.player, "lib")))
        self.assertIn("libwayland-client.so.0", graphics)
        self.assertEqual(sorted(bundled & graphics), [],
                         "the bundle ships libraries of the system's graphics stack (scripts/bundle-system-libs.txt)")

    def installed(self, package):
        return "install ok installed" in self.in_root("dpkg-query", "-W", "-f=${Status}", package).stdout

    @unittest.skipIf(missing_wayland(), "needs " + ", ".join(missing_wayland()))
    def test_bundle_shows_its_window_under_a_wayland_compositor(self):
        self.mount()
        desktop = WaylandDesktop(self.base)
        self.addCleanup(desktop.stop)
        # The compositor's runtime folder, bound into the root.
        inside_runtime = "/tmp/runtime-wayland"
        os.makedirs(self.root + inside_runtime, exist_ok=True)
        self.addCleanup(unmount_all, self.root + inside_runtime)
        subprocess.run(["mount", "--bind", desktop.runtime, self.root + inside_runtime], check=True)
        launcher = os.path.join(self.player, "launcher")
        # A server that never answers: the window stays as it first shows.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        self.stamp(launcher, f"http://127.0.0.1:{listener.getsockname()[1]}/", "wayland")
        self.addCleanup(self.end_processes_in_root)
        env = ["WAYLAND_DISPLAY=" + inside_runtime + "/wayland-1", "HOME=/root", "PATH=/usr/bin:/bin",
               "QT_QPA_PLATFORM=wayland", "DBUS_SESSION_BUS_ADDRESS=disabled:",
               "XDG_RUNTIME_DIR=/tmp/runtime-player", "LANG=C.UTF-8"]
        os.makedirs(os.path.join(self.root, "tmp", "runtime-player"), mode=0o700, exist_ok=True)
        log_path = os.path.join(self.base, "launcher-wayland.log")
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(["chroot", self.root, "/usr/bin/env", "-i", *env, "/bin/sh", "-c",
                                    'cd "$1" && exec ./launcher', "sh", self.player_inside],
                                   stdout=log, stderr=subprocess.STDOUT)

        def output():
            log.flush()
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        def shown():
            return process.poll() is not None or any(
                v["app_id"] == "org.brindlemoor.Launcher" and v["rect"][2:] == (849, 645) for v in desktop.views())
        self.assertTrue(wait_until(shown, 60), "no launcher window under sway:\n" + output())
        self.assertIsNone(process.poll(), f"the launcher ended with {process.returncode}:\n" + output())
        time.sleep(1.5)
        desktop.screenshot(os.path.join(ARGS.shots or self.base, f"bundle-{ARGS.suite}-sway.png"))
        self.assertNotIn("symbol lookup error", output())

    def stamp(self, launcher, address, extra_text):
        subprocess.run([ARGS.stampwright, launcher, "--address", address, "--game-path", GAME_PATH,
                        "--shortcut", "Brindlemoor", "--extra-text", extra_text],
                       check=True, capture_output=True, timeout=60)

    def republish(self, game, www, address):
        # The newer launcher: the bundle's, stamped for the same server with another text.
        newer_folder = os.path.join(self.base, "newer")
        os.makedirs(newer_folder)
        self.newer = os.path.join(newer_folder, "launcher")
        shutil.copy2(os.path.join(self.unpacked, "launcher"), self.newer)
        self.stamp(self.newer, address, "second")
        subprocess.run([ARGS.publish, game, www, "--self", self.newer], check=True, capture_output=True, timeout=300)

    def visible_windows(self, display):
        found = display.xdotool("search", "--onlyvisible", "--name", "")
        geometries = []
        for window in found.stdout.split():
            shell = display.xdotool("getwindowgeometry", "--shell", window).stdout
            values = dict(re.findall(r"^(X|Y|WIDTH|HEIGHT)=(-?\d+)$", shell, re.M))
            if len(values) == 4:
                geometries.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
        return geometries

    def launcher_processes(self):
        found = []
        for pid in processes_in(self.root):
            try:
                with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                    if f.read().strip() == "launcher":
                        found.append(pid)
            except OSError:
                pass
        return found

    def end_processes_in_root(self):
        for pid in processes_in(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not processes_in(self.root), 10)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--dist", "--publish", "--stampwright", "--php", "--script", "--roots"):
        parser.add_argument(name, required=True)
    parser.add_argument("--suite", required=True, choices=sorted(ROOT_PACKAGES))
    parser.add_argument("--shots", help="keep the screenshots in this folder")
    ARGS, rest = parser.parse_known_args()
    ARGS.roots = os.path.realpath(ARGS.roots)

    # A test stopped from outside (ctest's timeout, a closed terminal) runs no cleanups:
    # the root's mounts would stay, and removing the build folder would then reach the
    # host's /dev and X sockets through them.
    def unmount_and_exit(signum, _frame):
        unmount_all(ARGS.roots)
        os._exit(128 + signum)

    for stop in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(stop, unmount_and_exit)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
