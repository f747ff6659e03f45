"""PHP's built-in server for the Python tests: `php -S 127.0.0.1:PORT -t ROOT`, started on
a free port, ready when the constructor returns, stopped by stop()."""

import re
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PhpServer:
    def __init__(self, php, root, log_path=None, php_options=()):
        """With log_path, the server's request log is appended there (see requests())."""
        self.port = free_port()
        self.log_path = log_path
        self.log = open(log_path, "ab") if log_path else None
        self.process = subprocess.Popen(
            [php, *php_options, "-S", f"127.0.0.1:{self.port}", "-t", root],
            stdout=subprocess.DEVNULL, stderr=self.log or subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("php -S did not start")
                time.sleep(0.05)

    def requests(self):
        """Requests logged so far, as "METHOD /path" texts, in order."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return re.findall(r"\[\d{3}\]: ((?:GET|POST) \S+)", f.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        if self.log:
            self.log.close()
