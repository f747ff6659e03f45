"""A virtual X desktop for the window's end-to-end tests: Xvfb on a display number it
picks itself, optionally a coloured root window and a real window manager (openbox),
and the X clients the tests drive it with (xdotool, wmctrl, xprop, xev, import)."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time


def wait_until(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


class VirtualDisplay:
    """Xvfb (-displayfd), stopped by stop(). With root_colour ("#RRGGBB") the root window
    shows that colour; with wm="openbox" or wm="i3" (i3's default configuration, without
    its first-start wizard) a window manager runs before the call returns."""

    def __init__(self, log_path, size=(1024, 768), root_colour=None, wm=None):
        read_end, write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.size = size
        self.wm_process = None
        # -noreset: the server keeps its root colour when its last client leaves.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size[0]}x{size[1]}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=self.log, stderr=self.log)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number.isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start; see " + log_path)
        self.name = ":" + number
        self.env = {**os.environ, "DISPLAY": self.name}
        if root_colour:
            self.run("xsetroot", "-solid", root_colour, check=True)
        if wm == "openbox":
            self.wm_process = subprocess.Popen(["openbox"], env=self.env, stdout=self.log, stderr=self.log)
            if not wait_until(lambda: "Openbox" in self.run("wmctrl", "-m").stdout, 20):
                self.stop()
                raise RuntimeError("openbox did not start; see " + log_path)
        elif wm == "i3":
            config = os.path.join(os.path.dirname(log_path), "i3.config")
            with open("/etc/i3/config", encoding="utf-8") as f:
                lines = [line for line in f if "i3-config-wizard" not in line and "nm-applet" not in line
                         and "xss-lock" not in line and "dex" not in line]
            with open(config, "w", encoding="utf-8") as f:
                f.writelines(lines)
            self.wm_process = subprocess.Popen(["i3", "-c", config], env=self.env, stdout=self.log,
                                               stderr=self.log)
            if not wait_until(lambda: "i3" in self.run("wmctrl", "-m").stdout, 20):
                self.stop()
                raise RuntimeError("i3 did not start; see " + log_path)

    def run(self, *args, check=False):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise RuntimeError(f"{args[0]}: {done.stderr}")
        return done

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def windows_of(self, pid):
        """The visible windows of process pid: {window id: (x, y, width, height)}."""
        found = self.xdotool("search", "--onlyvisible", "--pid", str(pid))
        return {int(w): g for w in found.stdout.split() if (g := self.geometry(w)) is not None}

    def geometry(self, window):
        shell = self.xdotool("getwindowgeometry", "--shell", str(window)).stdout
        values = dict(re.findall(r"^(X|Y|WIDTH|HEIGHT)=(-?\d+)$", shell, re.M))
        if len(values) != 4:
            return None
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def workarea(self):
        """The window manager's work area (x, y, width, height): the screen less its panels."""
        found = re.search(r"= (\d+), (\d+), (\d+), (\d+)", self.run("xprop", "-root", "_NET_WORKAREA").stdout)
        return tuple(int(v) for v in found.groups()) if found else (0, 0, *self.size)

    def property(self, window, name):
        """A window property as xprop prints its value, "" when it is not set."""
        found = re.search(r"= (.*)$", self.run("xprop", "-id", str(window), name).stdout, re.M)
        return found.group(1) if found else ""

    def active_window(self):
        found = re.search(r"window id # (0x[0-9a-f]+)", self.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout)
        return int(found.group(1), 16) if found else 0

    def window_state(self, window):
        """The ICCCM state the window manager gave the window: "Normal", "Iconic" or ""."""
        found = re.search(r"window state: (\w+)", self.run("xprop", "-id", str(window), "WM_STATE").stdout)
        return found.group(1) if found else ""

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1").check_returncode()

    def drag(self, start, delta, steps=10):
        """Presses at start, moves by delta in steps, releases there (a real pointer)."""
        x, y = start
        self.xdotool("mousemove", "--sync", str(x), str(y)).check_returncode()
        self.xdotool("mousedown", "1").check_returncode()
        time.sleep(0.3)
        # A hand on a mouse starts with a pixel, where a drag begins.
        self.xdotool("mousemove", str(x + (delta[0] > 0) - (delta[0] < 0)), str(y))
        time.sleep(0.3)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", str(x + delta[0] * i // steps), str(y + delta[1] * i // steps))
            time.sleep(0.05)
        time.sleep(0.3)
        self.xdotool("mouseup", "1").check_returncode()
        time.sleep(0.5)

    def screenshot(self, path=None):
        """The whole screen as rows of RGB bytes (width × 3 per row); also saved as PNG at path."""
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True, timeout=60, check=True).stdout
        if path:
            subprocess.run(["convert", "-size", f"{self.size[0]}x{self.size[1]}", "-depth", "8", "rgb:-", path],
                           input=raw, capture_output=True, timeout=60, check=True)
        return raw

    def stop(self):
        if self.wm_process is not None:
            self.wm_process.terminate()
            self.wm_process.wait(timeout=10)
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class ButtonWatcher:
    """xev on a window of the given geometry: collects the root coordinates of every
    button press it receives. Started before the launcher, it lies behind it."""

    def __init__(self, display, geometry):
        self.presses = []
        x, y, width, height = geometry
        self.process = subprocess.Popen(["xev", "-geometry", f"{width}x{height}+{x}+{y}", "-event", "button"],
                                        env=display.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.window = None
        found = []

        def mapped():
            found[:] = display.xdotool("search", "--onlyvisible", "--pid", str(self.process.pid)).stdout.split()
            if not found:
                found[:] = display.xdotool("search", "--onlyvisible", "--name", "^Event Tester$").stdout.split()
            return bool(found)
        if not wait_until(mapped, 20):
            self.stop()
            raise RuntimeError("xev did not show its window")
        self.window = int(found[0])

    def _read(self):
        pressed = False
        for line in self.process.stdout:
            if line.startswith("ButtonPress event"):
                pressed = True
            elif pressed and "root:(" in line:
                x, y = re.search(r"root:\((-?\d+),(-?\d+)\)", line).groups()
                self.presses.append((int(x), int(y)))
                pressed = False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdout.close()


class Panel:
    """A panel along the bottom of the screen: a window that reserves its height there
    (_NET_WM_STRUT_PARTIAL), so the window manager's work area ends above it."""

    def __init__(self, display, height):
        width, screen_height = display.size
        self.process = subprocess.Popen(["xev", "-geometry", f"{width}x{height}+0+{screen_height - height}",
                                         "-name", "panel", "-event", "structure"], env=display.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = []

        def mapped():
            found[:] = display.xdotool("search", "--onlyvisible", "--name", "^panel$").stdout.split()
            return bool(found)
        if not wait_until(mapped, 20):
            self.stop()
            raise RuntimeError("the panel did not show")
        strut = f"0, 0, 0, {height}, 0, 0, 0, 0, 0, 0, 0, {width - 1}"
        display.run("xprop", "-id", found[0], "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
                    "_NET_WM_STRUT_PARTIAL", strut, check=True)
        if not wait_until(lambda: display.workarea()[3] == screen_height - height, 10):
            self.stop()
            raise RuntimeError(f"the window manager did not reserve the panel: {display.workarea()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def missing(*tools):
    return [tool for tool in tools if shutil.which(tool) is None]


class _Cookie(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint)]


class _ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint32)), ("rem", ctypes.c_int), ("index", ctypes.c_int)]


class SelectionOwner:
    """Owns an X selection (such as _NET_WM_CM_S0, which a compositing manager owns) from
    a window of its own, through libxcb, until stop()."""

    def __init__(self, display, selection):
        xcb = ctypes.CDLL("libxcb.so.1")
        xcb.xcb_connect.restype = ctypes.c_void_p
        xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        xcb.xcb_get_setup.restype = ctypes.c_void_p
        xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
        xcb.xcb_setup_roots_iterator.restype = _ScreenIterator
        xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
        xcb.xcb_generate_id.restype = ctypes.c_uint32
        xcb.xcb_generate_id.argtypes = [ctypes.c_void_p]
        xcb.xcb_create_window.restype = _Cookie
        xcb.xcb_create_window.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.c_int16, ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint16,
                                          ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.c_void_p]
        xcb.xcb_intern_atom.restype = _Cookie
        xcb.xcb_intern_atom.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_char_p]
        xcb.xcb_intern_atom_reply.restype = ctypes.POINTER(ctypes.c_uint32)
        xcb.xcb_intern_atom_reply.argtypes = [ctypes.c_void_p, _Cookie, ctypes.c_void_p]
        xcb.xcb_set_selection_owner.restype = _Cookie
        xcb.xcb_set_selection_owner.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32]
        xcb.xcb_flush.argtypes = [ctypes.c_void_p]
        xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        self.xcb = xcb
        screen = ctypes.c_int(0)
        self.connection = xcb.xcb_connect(display.name.encode(), ctypes.byref(screen))
        root = xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(self.connection)).data[0]  # xcb_screen_t starts with root
        window = xcb.xcb_generate_id(self.connection)
        xcb.xcb_create_window(self.connection, 0, window, root, 0, 0, 1, 1, 0, 2, 0, 0, None)  # 2: input only
        name = selection.encode()
        reply = xcb.xcb_intern_atom_reply(self.connection, xcb.xcb_intern_atom(self.connection, 0, len(name), name),
                                          None)
        atom = reply[2]  # response type, pad, sequence (4 bytes), length, then the atom
        libc.free(reply)
        xcb.xcb_set_selection_owner(self.connection, window, atom, 0)
        xcb.xcb_flush(self.connection)

    def stop(self):
        if self.connection:
            self.xcb.xcb_disconnect(self.connection)
            self.connection = None


def as_unprivileged():
    """The command prefix that runs a program as nobody when this process is root: sway
    refuses to start as root."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class WaylandDesktop:
    """sway on its headless backend (no GPU, no input devices), with sway's own default
    behaviour: only the output's size, scale and background colour are configured.
    Screenshots come from grim; the pointer from sway's seat commands, through a virtual
    pointer kept attached to the seat (wayland_client.py), so clients get pointer events.
    Stopped by stop()."""

    def __init__(self, folder, size=(1280, 1024), scale=1, root_colour="#ff00ff"):
        self.size = size
        self.scale = scale
        self.runtime = os.path.join(folder, "sway-runtime")
        os.makedirs(self.runtime, mode=0o700)
        if os.geteuid() == 0:
            os.chmod(folder, 0o755)
            os.chown(self.runtime, 65534, 65534)
        config = os.path.join(self.runtime, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"output * resolution {size[0]}x{size[1]} scale {scale} bg {root_colour} solid_color\n"
                    "xwayland disable\n")
        self.log = open(os.path.join(folder, "sway.log"), "wb")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime,
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        self.process = subprocess.Popen([*as_unprivileged(), "sway", "-c", config], env=env, stdout=self.log,
                                        stderr=self.log)
        self.socket = os.path.join(self.runtime, "wayland-1")
        self.pointer = None

        def ready():
            return os.path.exists(self.socket) and self._ipc_socket() is not None

        if not wait_until(ready, 20) or self.process.poll() is not None:
            self.stop()
            raise RuntimeError("sway did not start; see " + self.log.name)
        self.env = {**os.environ, "WAYLAND_DISPLAY": self.socket, "SWAYSOCK": self._ipc_socket()}
        self.env.pop("DISPLAY", None)
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_client.py")
        self.pointer = subprocess.Popen([sys.executable, helper, "pointer", self.socket], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        if self.pointer.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("no virtual pointer on sway; see " + self.log.name)
        self.park_pointer()

    def _ipc_socket(self):
        found = [n for n in os.listdir(self.runtime) if n.startswith("sway-ipc.") and n.endswith(".sock")]
        return os.path.join(self.runtime, found[0]) if found else None

    def swaymsg(self, *args):
        done = subprocess.run(["swaymsg", *args], env=self.env, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"swaymsg {' '.join(args)}: {done.stdout}{done.stderr}")
        return done.stdout

    def views(self):
        """Every window (view) of the tree: dicts with app_id, pid, rect (x, y, width,
        height in logical pixels), floating, focused, urgent."""
        found = []

        def walk(node, floating):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                r = node["rect"]
                found.append({"app_id": node.get("app_id"), "pid": node["pid"], "floating": floating,
                              "rect": (r["x"], r["y"], r["width"], r["height"]), "focused": node.get("focused"),
                              "urgent": node.get("urgent"), "name": node.get("name")})
            for child in node.get("nodes", []):
                walk(child, floating)
            for child in node.get("floating_nodes", []):
                walk(child, True)

        walk(json.loads(self.swaymsg("-t", "get_tree")), False)
        return found

    def views_of(self, pid):
        return [v for v in self.views() if v["pid"] == pid]

    def cursor(self, *args):
        self.swaymsg("seat", "seat0", "cursor", *args)

    def park_pointer(self):
        """Moves the pointer off every window, so that no cursor shows on a screenshot."""
        self.cursor("set", str(self.size[0] // self.scale - 1), str(self.size[1] // self.scale - 1))

    def click(self, x, y):
        self.cursor("set", str(x), str(y))
        time.sleep(0.2)
        self.cursor("press", "button1")
        time.sleep(0.1)
        self.cursor("release", "button1")
        time.sleep(0.3)

    def pointer_event(self, *words):
        """A real event of the virtual pointer: ("motion", dx, dy) or ("button", code, 1|0)."""
        self.pointer.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.pointer.stdin.flush()
        if self.pointer.stdout.readline().strip() != "ok":
            raise RuntimeError("the virtual pointer is gone")

    def drag(self, start, delta, steps=10):
        """Presses at start (logical pixels), moves by delta in steps, releases there. The
        press and the motions are the virtual pointer's own events, which a compositor's
        interactive move follows (its cursor commands only place the pointer)."""
        button_left = 272
        x, y = start
        self.cursor("set", str(x), str(y))
        time.sleep(0.3)
        self.pointer_event("button", button_left, 1)
        time.sleep(0.3)
        first = (delta[0] > 0) - (delta[0] < 0)
        self.pointer_event("motion", first, 0)
        time.sleep(0.3)
        done = [first, 0]
        for i in range(1, steps + 1):
            to = (delta[0] * i // steps, delta[1] * i // steps)
            self.pointer_event("motion", to[0] - done[0], to[1] - done[1])
            done = list(to)
            time.sleep(0.05)
        time.sleep(0.3)
        self.pointer_event("button", button_left, 0)
        time.sleep(0.5)

    def screenshot(self, path=None):
        """The whole output (device pixels) as rows of RGB bytes; also saved as PNG at path."""
        self.park_pointer()
        time.sleep(0.3)
        ppm = subprocess.run(["grim", "-t", "ppm", "-"], env=self.env, capture_output=True, timeout=60,
                             check=True).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
        width, height = int(header.group(1)), int(header.group(2))
        raw = ppm[header.end():]
        assert (width, height) == self.size and len(raw) == width * height * 3, (width, height)
        if path:
            subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", "rgb:-", path],
                           input=raw, capture_output=True, timeout=60, check=True)
        return raw

    def token(self):
        """An activation token from the compositor, as a launching desktop gets one."""
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_client.py")
        done = subprocess.run([sys.executable, helper, "token", self.socket], capture_output=True, text=True,
                              timeout=30, check=True)
        return done.stdout.strip()

    def stop(self):
        if self.pointer is not None and self.pointer.poll() is None:
            self.pointer.stdin.close()
            self.pointer.wait(timeout=10)
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
