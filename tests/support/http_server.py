#!/usr/bin/env python3
"""A small HTTP server for tests, bound to 127.0.0.1 on a free port.

It serves the files of a folder and, for chosen paths, scripted replies. On start it
prints its port on one line of stdout and flushes; it runs until it is killed.

    http_server.py [--root DIR] [--script FILE] [--script-json TEXT]
                   [--route PATH JSON] ... [--log FILE] [--tls CERT KEY]
                   [--rate BYTES_PER_SECOND] [--port-file FILE]

With --port-file it also writes its port to FILE (complete once the name appears), and
ends by itself once FILE is removed or the process that started it has ended: a test
program under Wine starts it as a Linux program, without a handle to stop it by or a
pipe to read its output from.

With --tls it speaks HTTPS with the given certificate and key (PEM files). With --rate,
every reply body goes out at most at that many bytes a second (a token bucket per reply
that holds 64 KiB), as over a line of that speed.

A script is a JSON object {"routes": {PATH: REPLY, ...}}. PATH is the request path
without the query (for example "/files.xml"); a key "METHOD PATH" (for example
"POST /download.php") applies to that method only and wins over the bare path. REPLY
is an object, or a list of objects given out in turn (the last one repeats), with:

    status          HTTP status, default 200
    body            reply body as text (sent as UTF-8)
    body_hex        reply body as hexadecimal bytes
    body_file       reply body read from this file (relative to --root)
    content_length  false: send no Content-Length header and end the reply by closing
                    the connection; default true
    headers         list of [name, value] pairs sent as given (names keep their case,
                    so {"headers": [["content-length", "5"]], "content_length": false}
                    sends a lower-case header)
    redirect        a location: status defaults to 302 and a Location header is sent
    cut_after       send the headers (with the full Content-Length) and only this many
                    body bytes, then drop the connection
    delay           seconds to wait before answering
    pause_after     send the headers and this many body bytes, then wait "pause" seconds
                    (default 3600) before sending the rest; with "pause_mark", the server
                    creates that file when the wait begins, so a test knows the client
                    holds exactly these bytes
    trickle         [BYTES, SECONDS]: send the body BYTES at a time with SECONDS between
                    the pieces (a server that keeps a reply coming, however slowly)
    stream_bytes    a generated body of this many bytes: "stream_text" (default "x")
                    repeated, sent as it is made, never held whole in memory
    range           true: honour a request's "Range: bytes=N-" with 206 and the bytes from
                    N on (416 past the end); files served from --root always do
    range_shift     with range: serve from N + range_shift instead, saying so in the
                    Content-Range header (a server that answers another range)
                    Requests for several ranges or closed ones ("bytes=A-B,C-D,E-") are
                    answered with 206, one range as it is and several as
                    multipart/byteranges (range_shift moves each range); with:
    ignore_ranges   true: such a request gets the whole body with 200 (a server or
                    cache that ignores ranges)
    coalesce_ranges true: several ranges are answered as one range from the first
                    byte asked to the last (as some servers merge them)
    range_lie       N: the Content-Range says what was asked, but the bytes are those
                    from N bytes further on (a cache that serves wrong bytes)
    parts_limit     N: more than N ranges are answered with the whole body (200), as
                    nginx's max_ranges does
    ranges_cut_after N: the answer to such a request sends its headers and only N
                    body bytes, then drops the connection
    batch           true: answer like the batch endpoint download.php from --root. The
                    request body is "files=" and the percent-encoded bzip2 compression
                    of names joined with "*" (backslashes as folder separators); the
                    reply is each named file's bytes back to back, and at the first name
                    that is not a file, or that is listed in "missing", the text
                    "Missing " followed by the name, and nothing after it
    missing         with batch: names (as requested) to answer as missing
    folder          with batch: names are files below this folder of --root (a batch
                    endpoint that lies in a subfolder), default its top
    validators      true: send an ETag (a digest of the body) and, for a body_file, its
                    Last-Modified; a request whose If-None-Match names the ETag (weakly
                    compared, "*" too), or without If-None-Match whose If-Modified-Since
                    is not older than the file, gets a 304 without a body. "ignore": send
                    them, but answer every request in full (a server that ignores them).
                    "last-modified": only the Last-Modified of a body_file, and only
                    If-Modified-Since honoured
    gzip            true: a request whose Accept-Encoding names gzip gets the body
                    gzip-compressed, with Content-Encoding: gzip (the ETag then weak, as
                    nginx sends it); others get it as it is
    gzip_of_zeros   a body that is the gzip compression of this many zero bytes, sent
                    with Content-Encoding: gzip whatever the request accepts (a small
                    reply that decodes huge)
    together        N: the reply waits until N requests whose replies say "together" are
                    being answered at once (from then on none waits); a request that
                    waits 30 seconds in vain gets status 503 and the text "never
                    together", so a client that sends one request at a time fails

Requests for paths without a route are answered from --root (404 when no such file).
With --log, every request is appended to FILE as one JSON line:
{"method", "path", "query", "headers", "body_hex"}. With --sent-log, every reply whose
body was sent (whole or cut) is appended to that file as {"method", "path", "status",
"range", "bytes"}: how many body bytes went out.

New kinds of reply are added in Handler.reply(): read a new key from REPLY there.
"""

import argparse
import bz2
import email.utils
import gzip
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    """The scripted routes and how many times each was used (for reply lists)."""

    def __init__(self, routes):
        self.routes = routes
        self.counts = {}
        self.lock = threading.Lock()

    def find(self, method, path):
        for key in (f"{method} {path}", path):
            if key in self.routes:
                return self.next_reply(key)
        return None

    def next_reply(self, key):
        reply = self.routes[key]
        if not isinstance(reply, list):
            return reply
        with self.lock:
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
        return reply[min(n, len(reply) - 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer/1"

    def log_message(self, fmt, *args):  # quiet: tests read the log file instead
        pass

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")

    def do_HEAD(self):
        self.handle_request("HEAD")

    def handle_request(self, method):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        length = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.request_body = body
        self.server.log_request_line(method, path, url.query, dict(self.headers), body)

        reply = self.server.script.find(method, path)
        if reply is None:
            reply = self.file_reply(path)
        self.reply(reply, send_body=(method != "HEAD"))

    def file_reply(self, path):
        root = self.server.root
        if root is None:
            return {"status": 404, "body": "Not found"}
        target = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
            return {"status": 404, "body": "Not found"}
        with open(target, "rb") as f:
            return {"status": 200, "body_bytes": f.read(), "range": True}

    def batch_body(self, reply):
        form = urllib.parse.parse_qs(self.request_body.decode("latin-1"), encoding="latin-1")
        packed = form.get("files", [""])[0].encode("latin-1")
        names = bz2.decompress(packed).decode("utf-8").split("*") if packed else []
        missing = set(reply.get("missing", []))
        out = b""
        folder = os.path.join(self.server.root or ".", reply.get("folder", ""))
        for name in names:
            target = os.path.realpath(os.path.join(folder, name.replace("\\", "/")))
            inside = os.path.commonpath([self.server.root or ".", target]) == (self.server.root or ".")
            if name in missing or not inside or not os.path.isfile(target):
                return out + ("Missing " + name).encode("utf-8")
            with open(target, "rb") as f:
                out += f.read()
        return out

    def reply_body(self, reply):
        if reply.get("batch"):
            return self.batch_body(reply)
        if "body_bytes" in reply:
            return reply["body_bytes"]
        if "body_hex" in reply:
            return bytes.fromhex(reply["body_hex"])
        if "body_file" in reply:
            with open(os.path.join(self.server.root or ".", reply["body_file"]), "rb") as f:
                return f.read()
        return reply.get("body", "").encode("utf-8")

    def reply(self, reply, send_body=True):
        self.pace = None  # --rate's bucket (tokens, time), per reply
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("together") and not self.server.meet(int(reply["together"])):
            reply = {"status": 503, "body": "never together"}
        if "stream_bytes" in reply:
            self.reply_stream(reply, send_body)
            return
        body = self.reply_body(reply)
        status = int(reply.get("status", 302 if "redirect" in reply else 200))
        extra_headers, body, status = self.coded_reply(reply, body, status)
        content_range = None
        asked = self.headers.get("Range", "")
        closed_ranges = asked.startswith("bytes=") and not re.fullmatch(r"bytes=\d+-", asked)
        if reply.get("range") and status == 200 and closed_ranges and send_body:
            self.reply_ranges(reply, body, asked)
            return
        if reply.get("range") and status == 200 and asked.startswith("bytes=") and asked.endswith("-"):
            first = int(asked[6:-1]) + int(reply.get("range_shift", 0))
            if first >= len(body):
                status, content_range, body = 416, f"bytes */{len(body)}", b""
            else:
                status, content_range = 206, f"bytes {first}-{len(body) - 1}/{len(body)}"
                body = body[first:]
        self.reply_status, self.reply_range = status, asked

        self.send_response(status)
        if content_range:
            self.send_header("Content-Range", content_range)
        if "redirect" in reply:
            self.send_header("Location", reply["redirect"])
        for name, value in extra_headers + reply.get("headers", []):
            self.send_header(name, value)
        with_length = reply.get("content_length", True)
        if status == 304:
            pass  # a 304 has no body, and says nothing of its length
        elif with_length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not send_body:
            return

        cut = reply.get("cut_after")
        if cut is not None:
            self.write_body(body[: int(cut)])
            self.wfile.flush()
            self.log_sent(min(len(body), int(cut)))
            self.drop_connection()
            return
        if reply.get("trickle"):
            self.trickle_body(body, int(reply["trickle"][0]), float(reply["trickle"][1]))
            return
        pause_at = reply.get("pause_after")
        if pause_at is not None:
            self.write_body(body[: int(pause_at)])
            self.wfile.flush()
            if reply.get("pause_mark"):
                open(reply["pause_mark"], "a").close()
            time.sleep(float(reply.get("pause", 3600)))
            body = body[int(pause_at):]
        try:
            self.write_body(body)
            self.wfile.flush()
        finally:
            self.log_sent(len(body) + int(pause_at or 0))

    def coded_reply(self, reply, body, status):
        """The reply's validators and content coding: (headers, body, status), a 304
        without a body when the request's validators match."""
        headers = []
        if "gzip_of_zeros" in reply:
            squeeze = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip wrapping
            block, left, packed = bytes(1 << 20), int(reply["gzip_of_zeros"]), []
            while left > 0:
                packed.append(squeeze.compress(block[:min(left, len(block))]))
                left -= len(block)
            return [["Content-Encoding", "gzip"]], b"".join(packed) + squeeze.flush(), status
        mode = reply.get("validators")
        gzipped = reply.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", "")
        if mode and status == 200:
            etag = None
            if mode != "last-modified":
                etag = ('W/"' if gzipped else '"') + hashlib.sha256(body).hexdigest()[:20] + '"'
                headers.append(["ETag", etag])
            modified = None
            if "body_file" in reply:
                modified = int(os.path.getmtime(os.path.join(self.server.root or ".", reply["body_file"])))
                headers.append(["Last-Modified", email.utils.formatdate(modified, usegmt=True)])
            if mode != "ignore" and self.not_modified(etag, modified):
                return headers, b"", 304
        if gzipped and status == 200:
            headers.append(["Content-Encoding", "gzip"])
            body = gzip.compress(body)
        return headers, body, status

    def not_modified(self, etag, modified):
        asked = self.headers.get("If-None-Match")
        if asked is not None:
            tags = [tag.strip() for tag in asked.split(",")]
            if etag is None:
                return False
            bare = etag.removeprefix("W/")
            return "*" in tags or any(tag.removeprefix("W/") == bare for tag in tags)
        since = self.headers.get("If-Modified-Since")
        if since is None or modified is None:
            return False
        try:
            return modified <= email.utils.parsedate_to_datetime(since).timestamp()
        except (TypeError, ValueError):
            return False

    def reply_ranges(self, reply, body, asked):
        """A request for closed or several ranges: 206 with one range or a
        multipart/byteranges body, 416 when none lies within the body, 200 with the whole
        body where the reply says to ignore them."""
        spans = []
        for item in asked[6:].split(","):
            first, _, last = item.strip().partition("-")
            if not first:  # a suffix range: the last N bytes
                first, last = max(0, len(body) - int(last)), len(body) - 1
            first, last = int(first), min(int(last) if last else len(body) - 1, len(body) - 1)
            if first <= last:
                spans.append((first, last))
        limit = reply.get("parts_limit")
        if reply.get("ignore_ranges") or (limit is not None and len(spans) > int(limit)):
            self.send_whole(body, asked)
            return
        if not spans:
            self.send_reply(416, [("Content-Range", f"bytes */{len(body)}")], b"", asked)
            return
        if reply.get("coalesce_ranges"):
            spans = [(spans[0][0], max(last for _, last in spans))]
        shift, lie = int(reply.get("range_shift", 0)), int(reply.get("range_lie", 0))
        cut = reply.get("ranges_cut_after")
        cut = None if cut is None else int(cut)

        def piece(first, last):
            said = (first + shift, last + shift)
            data = body[said[0] + lie:said[1] + lie + 1]
            return f"bytes {said[0]}-{said[0] + len(data) - 1}/{len(body)}", data

        if len(spans) == 1:
            content_range, data = piece(*spans[0])
            self.send_reply(206, [("Content-Range", content_range)], data, asked, cut)
            return
        boundary = "TestServerParts0123"
        out = b""
        for first, last in spans:
            content_range, data = piece(first, last)
            out += (f"\r\n--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                    f"Content-Range: {content_range}\r\n\r\n").encode("ascii") + data
        out += f"\r\n--{boundary}--\r\n".encode("ascii")
        self.send_reply(206, [("Content-Type", f"multipart/byteranges; boundary={boundary}")], out, asked, cut)

    def send_whole(self, body, asked):
        self.send_reply(200, [], body, asked)

    def send_reply(self, status, headers, body, asked, cut=None):
        self.reply_status, self.reply_range = status, asked
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut is not None:
            self.write_body(body[:cut])
            self.wfile.flush()
            self.log_sent(min(len(body), cut))
            self.drop_connection()
            return
        try:
            self.write_body(body)
            self.wfile.flush()
        finally:
            self.log_sent(len(body))

    PACE_BURST = 1 << 16  # bytes the bucket holds: what a line sends at once at most

    def write_body(self, data):
        """Writes body bytes, paced by --rate: a piece goes out once the bucket, which
        fills at the rate and holds PACE_BURST bytes, has that many."""
        rate = self.server.rate
        if not rate:
            self.wfile.write(data)
            return
        if self.pace is None:  # the reply's first body byte: a full bucket
            self.pace = [float(self.PACE_BURST), time.monotonic()]
        view = memoryview(data)
        for at in range(0, len(view), self.PACE_BURST):
            piece = view[at:at + self.PACE_BURST]
            while True:
                now = time.monotonic()
                self.pace[0] = min(float(self.PACE_BURST), self.pace[0] + (now - self.pace[1]) * rate)
                self.pace[1] = now
                if self.pace[0] >= len(piece):
                    break
                time.sleep((len(piece) - self.pace[0]) / rate)
            self.pace[0] -= len(piece)
            self.wfile.write(piece)

    def trickle_body(self, body, piece, pause):
        sent = 0
        try:
            while sent < len(body):
                if sent:
                    time.sleep(pause)
                self.write_body(body[sent:sent + piece])
                self.wfile.flush()
                sent += min(piece, len(body) - sent)
        except OSError:  # the client gave up
            self.close_connection = True
        finally:
            self.log_sent(sent)

    def log_sent(self, count):
        self.server.log_sent_line(self.command, urllib.parse.unquote(urllib.parse.urlsplit(self.path).path),
                                  getattr(self, "reply_status", 0), getattr(self, "reply_range", ""), count)

    def reply_stream(self, reply, send_body):
        total = int(reply["stream_bytes"])
        self.send_response(int(reply.get("status", 200)))
        self.send_header("Content-Length", str(total))
        self.end_headers()
        if not send_body:
            return
        text = reply.get("stream_text", "x").encode("utf-8")
        chunk = text * max(1, (1 << 16) // len(text))
        sent = 0
        try:
            while sent < total:
                piece = chunk[: total - sent]
                self.write_body(piece)
                sent += len(piece)
        except OSError:  # the client gave up
            self.close_connection = True

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Clients open several connections at once (a list and its signature, runs side by
    # side): a backlog of socketserver's default 5 drops their SYNs, and each waits a
    # second for TCP to try again.
    request_queue_size = 128

    def __init__(self, root, script, log_path, sent_log_path=None, rate=0):
        super().__init__(("127.0.0.1", 0), Handler)
        self.rate = rate
        self.sent_log_path = sent_log_path
        self.root = os.path.realpath(root) if root else None
        self.script = script
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.together = threading.Condition()
        self.together_arrived = 0
        self.together_met = False

    def meet(self, count, timeout=30):
        """Waits until `count` replies that say "together" have arrived; False after
        `timeout` seconds in vain."""
        with self.together:
            self.together_arrived += 1
            if self.together_arrived >= count:
                self.together_met = True
                self.together.notify_all()
            return self.together.wait_for(lambda: self.together_met, timeout)

    def log_request_line(self, method, path, query, headers, body):
        if not self.log_path:
            return
        line = json.dumps({"method": method, "path": path, "query": query,
                           "headers": headers, "body_hex": body.hex()})
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(line + "\n")


    def log_sent_line(self, method, path, status, asked, count):
        if not self.sent_log_path:
            return
        line = json.dumps({"method": method, "path": path, "status": status, "range": asked, "bytes": count})
        with self.log_lock, open(self.sent_log_path, "a") as f:
            f.write(line + "\n")


def load_routes(args):
    routes = {}
    if args.script:
        with open(args.script) as f:
            routes.update(json.load(f).get("routes", {}))
    if args.script_json:
        routes.update(json.loads(args.script_json).get("routes", {}))
    for path, reply in args.route or []:
        routes[path] = json.loads(reply)
    return routes


def announce_port(server, path):
    """Writes the port to `path` and ends the server once that file is gone, or once the
    process that started this one has ended."""
    parent = os.getppid()
    partial = path + ".partial"
    with open(partial, "w") as out:
        out.write(f"{server.server_address[1]}\n")
    os.replace(partial, path)

    def end_when_released():
        while os.path.exists(path) and os.getppid() == parent:
            time.sleep(0.1)
        server.shutdown()

    threading.Thread(target=end_when_released, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="HTTP server for tests (127.0.0.1 only)")
    parser.add_argument("--root", help="folder whose files are served")
    parser.add_argument("--script", help="JSON file with scripted routes")
    parser.add_argument("--script-json", help="scripted routes as JSON text")
    parser.add_argument("--route", nargs=2, action="append", metavar=("PATH", "JSON"),
                        help="one scripted route")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--sent-log", help="append one JSON line per reply body sent to this file")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS")
    parser.add_argument("--rate", type=float, default=0,
                        help="send reply bodies at most at this many bytes a second")
    parser.add_argument("--port-file", help="write the port here too; end once this file is removed")
    args = parser.parse_args()
    if args.rate < 0:
        parser.error("--rate must not be negative")

    server = Server(args.root, Script(load_routes(args)), args.log, args.sent_log, args.rate)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        # A client that refuses the certificate fails the handshake inside accept(),
        # which the server treats as a dropped connection.
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    if args.port_file:
        announce_port(server, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
