"""A virtual X desktop for the window's end-to-end tests: Xvfb on a display number it
picks itself, optionally a coloured root window and a real window manager (openbox),
and the X clients the tests drive it with (xdotool, wmctrl, xprop, xev, import)."""

import ctypes
import os
import re
import shutil
import subprocess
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
    shows that colour; with wm="openbox" a window manager runs before the call returns."""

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
