"""A server on 127.0.0.1 that accepts connections and never answers: a launcher's list
request waits, so its window stays as it first shows (no box, no change of state)."""

import socket
import threading


class SilentServer:
    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.connections.append(self.socket.accept()[0])
            except OSError:
                return

    def stop(self):
        self.socket.close()
        for connection in self.connections:
            connection.close()
