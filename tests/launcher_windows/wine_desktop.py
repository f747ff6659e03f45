"""A virtual desktop for Windows programs: Xvfb on a display number of its own, its root
painted one colour, optionally xcompmgr (so that translucent windows are blended with
what lies behind them), and a Wine server of a prefix private to this desktop, so that
every Windows window opens on this display and nothing is shared with another desktop.

The prefix is a copy of a template prefix, made once per cache folder (wineboot takes
seconds, a copy a fraction of one)."""

import fcntl
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher_e2e"))
from virtual_desktop import VirtualDisplay, wait_until  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"


def wine_environment(prefix, home):
    """The environment Wine runs in here: the prefix and home given, no desktop menu
    entries, no .NET or HTML engine installs, no debug chatter."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "QT_", "XDG_"))}
    env.update(WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all", HOME=home,
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d", WINESERVER=WINESERVER)
    return env


def template_prefix(cache):
    """The template prefix in the cache folder, booted once (one caller at a time)."""
    folder = os.path.join(cache, "launcher-windows-e2e")
    prefix = os.path.join(folder, "prefix")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            home = os.path.join(folder, "home")
            os.makedirs(home, exist_ok=True)
            env = wine_environment(prefix, home)
            subprocess.run([WINE, "wineboot.exe", "--init"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
            subprocess.run([WINESERVER, "-w"], env=env, timeout=120, check=True)
    return prefix


def server_socket(prefix):
    """Where Wine's programs find the server of `prefix`: in a folder named after the
    prefix's device and inode, under /tmp/.wine-UID upstream, under the temporary folder
    that the prefix's file "wineserver" names in Debian's Wine."""
    info = os.stat(prefix)
    top = f"/tmp/.wine-{os.getuid()}"
    named = os.path.join(prefix, "wineserver")
    if os.access(named, os.R_OK):
        with open(named, encoding="utf-8") as f:
            top = os.path.join(os.environ.get("TMPDIR", "/tmp"), f.read().strip())
    return os.path.join(top, f"server-{info.st_dev:x}-{info.st_ino:x}", "socket")


def own_home_links(prefix, template_home, home):
    """Wine links the user's Desktop, Documents and the like to the Unix home it was
    booted with: in a copy they would lead to the template's home, shared by every copy.
    Each such link is pointed at `home` instead."""
    users = os.path.join(prefix, "drive_c", "users")
    for user in os.listdir(users):
        folder = os.path.join(users, user)
        for name in os.listdir(folder):
            link = os.path.join(folder, name)
            if os.path.islink(link) and os.path.realpath(link).startswith(os.path.realpath(template_home)):
                target = os.path.join(home, os.path.relpath(os.path.realpath(link), os.path.realpath(template_home)))
                os.makedirs(target, exist_ok=True)
                os.remove(link)
                os.symlink(target, link)


def z_drive(path):
    """A Linux path as Windows programs under Wine see it: on drive Z:."""
    return "Z:" + os.path.realpath(path).replace("/", "\\")


class WineDesktop:
    """Xvfb of `size` with its root `root_colour` ("#RRGGBB"), xcompmgr when `composite`,
    openbox when `wm` is "openbox", and a Wine server for a prefix below `work`.
    Programs started with start() run there; stop() ends everything it started."""

    def __init__(self, work, cache, size=(1024, 768), root_colour="#ff00ff", composite=True, wm=None):
        self.work = work
        self.compositor = None
        self.display = VirtualDisplay(os.path.join(work, "xvfb.log"), size=size, wm=wm)
        try:
            # hsetroot names the root's pixmap (_XROOTPMAP_ID), which xcompmgr paints the
            # root from; xsetroot -solid names none, and xcompmgr would paint grey.
            if shutil.which("hsetroot"):
                self.display.run("hsetroot", "-solid", root_colour, check=True)
            else:
                self.display.run("xsetroot", "-solid", root_colour, check=True)
            if composite:
                self.compositor = subprocess.Popen(["xcompmgr"], env=self.display.env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL)
                if not wait_until(lambda: '"xcompmgr"' in self.display.run("xwininfo", "-root", "-children").stdout,
                                  20):
                    raise RuntimeError("xcompmgr did not start")
            self.prefix = os.path.join(work, "wineprefix")
            template = template_prefix(cache)
            shutil.copytree(template, self.prefix, symlinks=True)
            home = os.path.join(work, "winehome")
            os.makedirs(home, exist_ok=True)
            own_home_links(self.prefix, os.path.join(os.path.dirname(template), "home"), home)
            self.env = {**wine_environment(self.prefix, home), "DISPLAY": self.display.name}
            # The server in a session of its own and detached from our streams; it ends
            # with stop().
            self.server = subprocess.Popen([WINESERVER, "--foreground", "--persistent"], env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
            # A program started before the server listens would start a server of its own.
            if not wait_until(lambda: os.path.exists(server_socket(self.prefix)) or self.server.poll() is not None,
                              20) or self.server.poll() is not None:
                raise RuntimeError("the Wine server did not start")
        except BaseException:
            self.stop()
            raise

    def start(self, program, *args, cwd=None, log=None, **extra_env):
        """Starts a Windows program under Wine on this desktop; the Popen of its Wine
        process, whose exit status is the program's."""
        return subprocess.Popen([WINE, program, *args], cwd=cwd, env={**self.env, **extra_env},
                                stdin=subprocess.DEVNULL, stdout=log or subprocess.DEVNULL,
                                stderr=subprocess.STDOUT if log else subprocess.DEVNULL)

    def set_display_scaling(self, percent):
        """Windows' display scaling for programs started from now on: the desktop's DPI,
        96 at 100 %."""
        # Its output into a file: the system processes that a first program starts would
        # keep a pipe open long after it.
        log_path = os.path.join(self.work, "reg.log")
        with open(log_path, "wb") as log:
            code = self.start("reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                              "/d", str(96 * percent // 100), "/f", log=log).wait(timeout=120)
        if code != 0:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                raise RuntimeError(f"reg add LogPixels: {f.read()}")

    def stop(self):
        server = getattr(self, "server", None)
        if server is not None:
            # Every program of the prefix ends with its server.
            subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            self.server = None
        if self.compositor is not None:
            self.compositor.terminate()
            self.compositor.wait(timeout=10)
            self.compositor = None
        self.display.stop()
