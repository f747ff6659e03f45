"""nginx and PHP-FPM in the foreground, from the site and pool files in server/nginx/, for
the tests and the load benchmark. Everything they write lies under one work folder; both
listen on 127.0.0.1 / a socket there only.

    with NginxFpm(root, work) as server:
        server.port, server.fpm_worker_pids(), server.error_log()

Besides nginx-access.log (combined format), nginx writes server.bytes_log: one line per
request, "METHOD STATUS BYTES_SENT REQUEST_LENGTH REQUEST_URI" (both byte counts with
their headers).

root is the published folder (download.php beside files.xml). Run as root, the workers
drop to www-data (as in production), so root and its parents must be readable by it.

A benchmark that serves from a network namespace passes host (the address to listen on
there) and wrap, the command prefix that runs a program in it (["ip", "netns", "exec",
NAME]): both servers are started through it, and so is the check that nginx answers.
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

CONFIG_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "nginx")
SITE_FILE = os.path.join(CONFIG_DIR, "brindlemoor-updates.conf")
POOL_FILE = os.path.join(CONFIG_DIR, "brindlemoor-updates-fpm.conf")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_fpm():
    found = shutil.which("php-fpm") or sorted(glob.glob("/usr/sbin/php-fpm*"))
    return found if isinstance(found, str) else (found[-1] if found else None)


def find_nginx():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def fill(template_path, values):
    with open(template_path, encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    if "@" in "".join(line.split("#")[0].split(";")[0] for line in text.splitlines()):
        raise RuntimeError(f"{template_path}: a value was left unfilled")
    return text


class NginxFpm:
    def __init__(self, root, work, nginx=None, fpm=None, fpm_options=(), host="127.0.0.1", wrap=()):
        self.host = host
        self.wrap = list(wrap)
        self.root = os.path.realpath(root)
        self.work = os.path.realpath(work)
        self.nginx = nginx or find_nginx()
        self.fpm = fpm or find_fpm()
        if not self.nginx or not self.fpm:
            raise RuntimeError("nginx or php-fpm is missing (scripts/setup installs them)")
        os.makedirs(self.work, exist_ok=True)
        self.port = free_port()
        self.socket = os.path.join(self.work, "fpm.sock")
        as_root = os.geteuid() == 0
        values = {"PORT": f"{host}:{self.port}", "ROOT": self.root, "FPM_SOCKET": self.socket}

        pool = fill(POOL_FILE, values)
        if not as_root:  # an ordinary user can neither switch to nor hand sockets to www-data
            pool = "\n".join(line for line in pool.splitlines()
                             if not line.startswith(("user", "group", "listen.owner", "listen.group")))
        with open(os.path.join(self.work, "pool.conf"), "w", encoding="utf-8") as f:
            f.write(pool + "\n" + "".join(f"{line}\n" for line in fpm_options))
        self.fpm_log = os.path.join(self.work, "fpm.log")
        with open(os.path.join(self.work, "fpm.conf"), "w", encoding="utf-8") as f:
            f.write("[global]\n"
                    f"pid = {self.work}/fpm.pid\n"
                    f"error_log = {self.fpm_log}\n"
                    "daemonize = no\n"
                    f"include = {self.work}/pool.conf\n")

        with open(os.path.join(self.work, "site.conf"), "w", encoding="utf-8") as f:
            f.write(fill(SITE_FILE, values))
        # The site includes Debian's fastcgi_params, found beside the main file.
        shutil.copy("/etc/nginx/fastcgi_params", self.work)
        self.nginx_error_log = os.path.join(self.work, "nginx-error.log")
        self.bytes_log = os.path.join(self.work, "nginx-bytes.log")
        temp = os.path.join(self.work, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        with open(os.path.join(self.work, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(("user www-data;\n" if as_root else "")
                    + "worker_processes 2;\n"
                    f"pid {self.work}/nginx.pid;\n"
                    f"error_log {self.nginx_error_log} warn;\n"
                    "events { worker_connections 1024; }\n"
                    "http {\n"
                    "  default_type application/octet-stream;\n"
                    f"  access_log {self.work}/nginx-access.log;\n"
                    # What each request cost on the wire, headers included, both ways.
                    "  log_format bytes '$request_method $status $bytes_sent $request_length $request_uri';\n"
                    f"  access_log {self.bytes_log} bytes;\n"
                    + "".join(f"  {kind}_temp_path {temp}/{kind};\n"
                              for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
                    + f"  include {self.work}/site.conf;\n"
                    "}\n")

        self.fpm_out = open(os.path.join(self.work, "fpm.out"), "wb")
        self.nginx_out = open(os.path.join(self.work, "nginx.out"), "wb")
        self.fpm_process = subprocess.Popen(
            self.wrap + [self.fpm, "--nodaemonize", "--fpm-config", os.path.join(self.work, "fpm.conf"),
             "--prefix", self.work],
            stdout=self.fpm_out, stderr=subprocess.STDOUT)
        self.nginx_process = None
        try:
            self._wait(lambda: os.path.exists(self.socket), "php-fpm", self.fpm_process, self.fpm_log)
            self.nginx_process = subprocess.Popen(
                self.wrap + [self.nginx, "-p", self.work, "-c", os.path.join(self.work, "nginx.conf"), "-g", "daemon off;"],
                stdout=self.nginx_out, stderr=subprocess.STDOUT)
            self._wait(self._answers, "nginx", self.nginx_process, self.nginx_error_log)
        except BaseException:
            self.stop()
            raise

    def _answers(self):
        if self.wrap:  # the port is reachable only from inside the namespace
            probe = "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)"
            return subprocess.run(self.wrap + [sys.executable, "-c", probe, self.host, str(self.port)],
                                  stderr=subprocess.DEVNULL).returncode == 0
        try:
            socket.create_connection((self.host, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _wait(self, ready, name, process, log):
        deadline = time.monotonic() + 15
        while not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not start:\n" + self._tail(log))
            time.sleep(0.05)

    @staticmethod
    def _tail(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    @property
    def address(self):
        return f"http://{self.host}:{self.port}/"

    def fpm_worker_pids(self):
        """The pool's worker processes (children of the fpm master)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == self.fpm_process.pid:
                found.append(int(entry))
        return found

    def error_log(self):
        """What nginx and PHP-FPM logged as errors or warnings."""
        return self._tail(self.nginx_error_log) + self._tail(self.fpm_log)

    def stop(self):
        for process in (self.nginx_process, self.fpm_process):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGQUIT if process is self.nginx_process else signal.SIGTERM)
        for process in (self.nginx_process, self.fpm_process):
            if process is None:
                continue
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.fpm_out.close()
        self.nginx_out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
