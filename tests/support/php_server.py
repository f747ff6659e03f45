"""PHP's built-in server for the Python tests: `php -S 127.0.0.1:PORT -t ROOT`, started on
a free port, ready when the constructor returns, stopped by stop()."""

import os
import re
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PhpServer:
    # A port found free may be taken by another test before php binds it: php then ends
    # at once ("Failed to listen"), and another port is tried.
    ATTEMPTS = 5

    def __init__(self, php, root, log_path=None, php_options=()):
        """With log_path, the server's request log is appended there (see requests())."""
        self.log_path = log_path
        # php says on its log when it listens; without a log of the caller's, a file of
        # its own takes that line.
        self.log = open(log_path, "a+b") if log_path else tempfile.TemporaryFile()
        self.process = None
        for _ in range(self.ATTEMPTS):
            self.port = free_port()
            started_from = self.log.seek(0, os.SEEK_END)
            self.process = subprocess.Popen(
                [php, *php_options, "-S", f"127.0.0.1:{self.port}", "-t", root],
                stdout=subprocess.DEVNULL, stderr=self.log)
            if self._wait_until_listening(started_from):
                return
        self.stop()
        raise RuntimeError("php -S did not start")

    def _wait_until_listening(self, log_offset):
        """True once this php says it listens on its port and takes a connection; false
        when it ended (the port was taken) or did not start within 10 s."""
        started = f"(http://127.0.0.1:{self.port}) started".encode()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if started in self._log_since(log_offset):
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.05)
        self.process.kill()
        self.process.wait()
        return False

    def _log_since(self, offset):
        # pread: the file's offset, which php shares, stays where it is.
        return os.pread(self.log.fileno(), 1 << 16, offset)

    def requests(self):
        """Requests logged so far, as "METHOD /path" texts, in order."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return re.findall(r"\[\d{3}\]: ((?:GET|POST) \S+)", f.read())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if self.log:
            self.log.close()
            self.log = None
