#!/usr/bin/env python3
"""The update engine on a real game over shaped links, against rsync.

Two releases of a real game come from Debian's package archive (Battle for Wesnoth's data:
wesnoth-1.14-data from bullseye and wesnoth-1.16-data from bookworm, about 14,400 and
16,100 files, 156 and 178 MB; bookworm's 1.16 and trixie's 1.18 when bullseye is gone),
fetched with apt-get through the mirror of this machine's own apt sources and kept in
--cache. When the archive cannot be reached, a generated game of the same shape takes
their place (file count, size distribution, the share of files changed, added and
removed between the releases).

The newer release is published with `publish` over the older one's publication (as an
admin would), served by nginx and PHP-FPM from server/nginx/ and, for rsync, by an rsync
daemon beside them. Server and client live in network namespaces of their own; between
them lies a plain veth pair (unlimited) or vde_switch plus wirefilter on tap devices,
which add the delay (half the round trip each way) and limit the bandwidth, with a
queue of one bandwidth-delay product (this kernel has no netem).

Jobs, each by `updater`, `rsync -a --delete` and `rsync -az --delete`, taking turns:
  fresh install   into an empty folder
  update A to B   an installation of the older release, as that tool left it
  unchanged       the installation the update left, run again
Each job's wall time (the client process, started in its namespace) and the bytes on the
wire (received plus sent at the server's interface, headers included) are reported as
medians of --runs, with the client's CPU time. Every result is compared with the release
file by file. Prints a Markdown table; --json FILE also writes the rows, with the TCP
segments the server sent again (the shaped links' queues drop what overflows them).

Where the updater's bytes go: nginx logs every request with the bytes it sent and
received (headers included), and each updater job's requests are summed by what they
asked for: the list and its signature, the removal record, small files in download.php
batches, large files whole, blocks of large files (range answers on .bz2, 206), chunk
indexes (.idx) and other requests; what the wire carried beyond that is TCP/IP (packet
headers, handshakes, acknowledgements, resent segments). Printed per job in the log, as
a second table, and in --json ("bytes_by_kind").

    realworld_bench.py --updater U --publish P --script download.php [--cache DIR] [--runs N]
                       [--links unlimited,40ms-100mbit,150ms-20mbit] [--client-cpus 0,1]
                       [--source auto|debian|generated] [--scale F] [--work DIR] [--smoke]

--smoke is a quick check of the whole benchmark (a minute or two): a generated game at
scale 0.02, one run, the unlimited and the 150 ms link, unless those are given.

Needs root (namespaces), nginx, php-fpm, rsync, vde_switch, wirefilter and ethtool
(scripts/setup).
All traffic stays between the namespaces it makes; they, their tap devices and every
process it started are removed on exit, on Ctrl-C and on SIGTERM; what a run killed
outright left (namespaces, scratch folder) is removed at the next start.
"""

import argparse
import contextlib
import filecmp
import glob
import json
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from nginx_fpm import NginxFpm  # noqa: E402

# Releases to try, in order: (suite, package, folder of the game inside the package).
RELEASE_PAIRS = [
    (("bullseye", "wesnoth-1.14-data", "usr/share/games/wesnoth/1.14"),
     ("bookworm", "wesnoth-1.16-data", "usr/share/games/wesnoth/1.16")),
    (("bookworm", "wesnoth-1.16-data", "usr/share/games/wesnoth/1.16"),
     ("trixie", "wesnoth-1.18-data", "usr/share/games/wesnoth/1.18")),
]
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

# name: (round trip in ms, bandwidth in bytes a second); 0 for neither: a plain veth pair.
LINKS = {
    "unlimited": (0, 0),
    "40ms-100mbit": (40, 100_000_000 // 8),
    "150ms-20mbit": (150, 20_000_000 // 8),
}
JOBS = ("fresh install", "update A to B", "unchanged")
TOOLS = ("updater", "rsync", "rsync -z")

# What the updater's requests asked for, in the order the tables show them; "TCP/IP" is
# what the wire carried beyond the requests and replies nginx logged.
BYTE_KINDS = ("list and signature", "removals", "small files (batches)", "large files whole", "blocks (206)",
              "chunk indexes", "other requests", "TCP/IP")

SERVER_IP, CLIENT_IP = "10.231.0.1", "10.231.0.2"
NETNS_PREFIX = "rwbench-"
RSYNC_PORT = 873


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


# ---------------------------------------------------------------- the two releases

def debian_mirror():
    """The Debian mirror of this machine's apt sources (deb822 or one-line form)."""
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        with contextlib.suppress(OSError):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    for text in texts:
        for uri in re.findall(r"^\s*URIs:\s*(\S+)", text, re.M) + re.findall(r"^\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            if re.search(r"/debian/?$", uri):
                return uri.rstrip("/")
    return None


class Archive:
    """apt-get with a sources list and state of its own under cache/apt (the machine's
    own apt configuration is left as it is)."""

    def __init__(self, cache, mirror, suites):
        self.root = os.path.join(cache, "apt")
        for sub in ("lists/partial", "archives/partial"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        self.sources = os.path.join(self.root, "sources.list")
        with open(self.sources, "w", encoding="utf-8") as f:
            for suite in suites:
                f.write(f"deb [signed-by={KEYRING}] {mirror} {suite} main\n")
        self.options = ["-o", f"Dir::Etc::SourceList={self.sources}", "-o", "Dir::Etc::SourceParts=/dev/null",
                        "-o", f"Dir::State::Lists={self.root}/lists", "-o", f"Dir::Cache={self.root}",
                        "-o", "APT::Sandbox::User=root", "-q"]
        self.updated = False

    def download(self, package, suite, folder):
        if not self.updated:
            run(["apt-get", *self.options, "update"], stdout=subprocess.DEVNULL, timeout=600)
            self.updated = True
        run(["apt-get", *self.options, "download", f"{package}/{suite}"], cwd=folder,
            stdout=subprocess.DEVNULL, timeout=1800)


def cached_deb(folder, package):
    found = sorted(glob.glob(os.path.join(folder, f"{package}_*.deb")))
    return found[-1] if found else None


def deb_version(path):
    return subprocess.run(["dpkg-deb", "-f", path, "Version"], check=True, capture_output=True,
                          text=True).stdout.strip()


def unpack_game(deb, inner, target):
    """The game's folder of a .deb, without its symbolic links: they all lead to font
    packages outside the game, which publish refuses and rsync would carry as links."""
    scratch = target + ".unpack"
    shutil.rmtree(scratch, ignore_errors=True)
    run(["dpkg-deb", "-x", deb, scratch])
    shutil.move(os.path.join(scratch, inner), target)
    shutil.rmtree(scratch)
    links = 0
    for folder, dirs, names in os.walk(target):
        for name in names + dirs:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                os.unlink(path)
                links += 1
    return links


def debian_releases(args, game_a, game_b):
    """Both releases from the archive (or the cache): a description, or None."""
    debs = os.path.join(args.cache, "debs")
    os.makedirs(debs, exist_ok=True)
    mirror = args.mirror or debian_mirror()
    for pair in RELEASE_PAIRS:
        found = [cached_deb(debs, package) for _, package, _ in pair]
        if not all(found):
            if not mirror:
                log("realworld: no Debian mirror in this machine's apt sources (give --mirror)")
                return None
            try:
                archive = Archive(args.cache, mirror, [suite for suite, _, _ in pair])
                for (suite, package, _), deb in zip(pair, found):
                    if not deb:
                        log(f"realworld: fetching {package} from {suite}")
                        archive.download(package, suite, debs)
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
                log(f"realworld: {pair[0][1]} / {pair[1][1]} not to be had: {error}")
                continue
            found = [cached_deb(debs, package) for _, package, _ in pair]
            if not all(found):
                continue
        names = []
        for (suite, package, inner), deb, target in zip(pair, found, (game_a, game_b)):
            links = unpack_game(deb, inner, target)
            names.append(f"{package} {deb_version(deb)} ({suite}; {links} links to fonts left out)")
        return " -> ".join(names)
    return None


# Sizes of the Wesnoth 1.14 data files at quantiles 0, 5, 10, 20, ... 90, 95, 98, 99,
# 99.5, 99.9 and 100 %; the generated game draws its sizes between them (log scale).
SIZE_QUANTILES = [(0.0, 16), (0.05, 240), (0.1, 432), (0.2, 913), (0.3, 1142), (0.4, 1446), (0.5, 1865),
                  (0.6, 2793), (0.7, 4790), (0.8, 7368), (0.9, 12339), (0.95, 31019), (0.98, 145733),
                  (0.99, 210594), (0.995, 246196), (0.999, 371300), (1.0, 6435492)]
# Between the two releases: shares of the older release's files.
CHANGED, REMOVED, ADDED = 0.154, 0.012, 0.133
TEXT_SHARE = 0.11  # configuration, scripts and translations; the rest is pictures and sound


def draw_size(rng):
    q = rng.random()
    for (q0, s0), (q1, s1) in zip(SIZE_QUANTILES, SIZE_QUANTILES[1:]):
        if q <= q1:
            t = (q - q0) / (q1 - q0)
            return max(1, int(s0 * (s1 / s0) ** t))
    return SIZE_QUANTILES[-1][1]


def file_content(rng, size, text):
    if not text:
        return rng.randbytes(size)  # PNG and Ogg data do not compress
    words = [b"unit", b"attack", b"id", b"name", b"=", b"[side]", b"[/side]", b"hitpoints", b"_\"", b"terrain"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=12)) + b" %d\n" % rng.randint(0, 99999)
    return bytes(out[:size])


def write_file(root, relative, data, mtime):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def generated_releases(args, game_a, game_b):
    """Two releases of a generated game shaped like the Wesnoth pair."""
    rng = random.Random(14364)
    count = max(20, int(14364 * args.scale))
    entries = []
    for i in range(count):
        text = rng.random() < TEXT_SHARE
        entries.append((f"data/{'campaigns' if text else 'images'}/set{i % 97:02}/item{i:05}.{'cfg' if text else 'png'}",
                        draw_size(rng), text))
    old_time, new_time = 1_600_000_000, 1_680_000_000
    for relative, size, text in entries:
        write_file(game_a, relative, file_content(rng, size, text), old_time)
    rng.shuffle(entries)
    changed = int(count * CHANGED)
    removed = int(count * REMOVED)
    for index, (relative, size, text) in enumerate(entries[removed:]):
        source = os.path.join(game_a, relative)
        if index < changed:
            write_file(game_b, relative, file_content(rng, size, text), new_time)
        else:
            os.makedirs(os.path.dirname(os.path.join(game_b, relative)), exist_ok=True)
            shutil.copy2(source, os.path.join(game_b, relative))
    for i in range(int(count * ADDED)):
        text = rng.random() < TEXT_SHARE
        write_file(game_b, f"data/new/set{i % 31:02}/added{i:05}.{'cfg' if text else 'png'}",
                   file_content(rng, draw_size(rng), text), new_time)
    return f"generated game shaped like Wesnoth 1.14 -> 1.16 (scale {args.scale})"


def tree(root):
    """{relative path: size} of the regular files below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found[os.path.relpath(path, root)] = os.path.getsize(path)
    return found


def describe_change(game_a, game_b):
    a, b = tree(game_a), tree(game_b)
    same = changed = 0
    for relative in a.keys() & b.keys():
        if a[relative] == b[relative] and filecmp.cmp(os.path.join(game_a, relative),
                                                        os.path.join(game_b, relative), shallow=False):
            same += 1
        else:
            changed += 1
    return {"files_a": len(a), "mb_a": sum(a.values()) / 1e6, "files_b": len(b), "mb_b": sum(b.values()) / 1e6,
            "changed": changed, "unchanged": same, "removed": len(a.keys() - b.keys()),
            "added": len(b.keys() - a.keys())}


# ---------------------------------------------------------------- the link

def process_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def netns_list():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def delete_netns(name):
    """Ends what still runs in a namespace of ours (by process id), removes its tap
    devices and the namespace."""
    pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)
    links = subprocess.run(["ip", "-n", name, "-j", "link", "show"], capture_output=True, text=True).stdout
    with contextlib.suppress(ValueError):
        for link in json.loads(links or "[]"):
            if link.get("ifname", "").startswith("tap"):
                subprocess.run(["ip", "-n", name, "tuntap", "del", link["ifname"], "mode", "tap"],
                               stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


WORK_PREFIX = "realworld-bench."


def sweep_stale_runs():
    """Namespaces and scratch folders left by a run of this benchmark that was killed
    outright (both carry its process id)."""
    for name in netns_list():
        match = re.fullmatch(NETNS_PREFIX + r"(\d+)-\w+", name)
        if match and not process_alive(int(match.group(1))):
            log(f"realworld: removing {name}, left by an earlier run")
            delete_netns(name)
    for folder in glob.glob(os.path.join(tempfile.gettempdir(), WORK_PREFIX + "*.*")):
        match = re.fullmatch(re.escape(WORK_PREFIX) + r"(\d+)\..*", os.path.basename(folder))
        if match and not process_alive(int(match.group(1))):
            log(f"realworld: removing {folder}, left by an earlier run")
            shutil.rmtree(folder, ignore_errors=True)


class Link:
    """Server and client namespaces joined by a veth pair each to a wire namespace, which
    bridges them directly (unlimited) or through vde_switch and wirefilter."""

    def __init__(self, name, work):
        self.name = name
        rtt_ms, rate = LINKS[name]
        base = f"{NETNS_PREFIX}{os.getpid()}-"
        self.server_ns, self.client_ns, self.wire_ns = base + "srv", base + "cli", base + "wire"
        self.processes = []
        self.logs = []
        self.work = os.path.join(work, "link-" + name)
        os.makedirs(self.work, exist_ok=True)
        try:
            self._build(rtt_ms, rate)
        except BaseException:
            self.close()
            raise

    def _ip(self, ns, *command):
        run(["ip", "-n", ns, *command])

    def _build(self, rtt_ms, rate):
        for ns in (self.server_ns, self.client_ns, self.wire_ns):
            run(["ip", "netns", "add", ns])
            self._ip(ns, "link", "set", "lo", "up")
            # No router solicitations or other IPv6 chatter in the byte counts.
            run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"])
        run(["ip", "link", "add", "s0", "netns", self.server_ns, "type", "veth", "peer", "name", "s1",
             "netns", self.wire_ns])
        run(["ip", "link", "add", "c0", "netns", self.client_ns, "type", "veth", "peer", "name", "c1",
             "netns", self.wire_ns])
        for ns, device, address in ((self.server_ns, "s0", SERVER_IP), (self.client_ns, "c0", CLIENT_IP)):
            self._ip(ns, "addr", "add", address + "/24", "dev", device)
            # Without offloads a veth counts packets as they go on a wire; with them it
            # counts one set of headers per 64 KiB super-packet.
            run(["ip", "netns", "exec", ns, "ethtool", "-K", device, "tso", "off", "gso", "off", "gro", "off"],
                stdout=subprocess.DEVNULL)
            self._ip(ns, "link", "set", device, "up")
        if not rtt_ms and not rate:
            self._bridge("br0", "s1", "c1")
            return
        self._ip(self.wire_ns, "tuntap", "add", "tapa", "mode", "tap")
        self._ip(self.wire_ns, "tuntap", "add", "tapb", "mode", "tap")
        self._bridge("brs", "s1", "tapa")
        self._bridge("brc", "c1", "tapb")
        sock = os.path.join(self.work, "switch")
        self._start(["vde_switch", "--hub", "--tap", "tapa", "--sock", sock], "vde_switch.log")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")):
            if time.monotonic() > deadline or self.processes[-1].poll() is not None:
                raise RuntimeError("vde_switch did not start: " + self._tail("vde_switch.log"))
            time.sleep(0.05)
        queue = max(64 * 1024, rate * rtt_ms // 1000)  # one bandwidth-delay product
        self._start(["wirefilter", "-v", f"{sock}:tap://tapb", "-d", str(rtt_ms // 2), "-b", str(rate),
                     "-c", str(queue)], "wirefilter.log")
        time.sleep(0.5)
        if self.processes[-1].poll() is not None:
            raise RuntimeError("wirefilter did not start: " + self._tail("wirefilter.log"))

    def _bridge(self, bridge, *members):
        self._ip(self.wire_ns, "link", "add", bridge, "type", "bridge")
        for member in members:
            self._ip(self.wire_ns, "link", "set", member, "master", bridge)
            self._ip(self.wire_ns, "link", "set", member, "up")
        self._ip(self.wire_ns, "link", "set", bridge, "up")

    def _start(self, command, log_name):
        out = open(os.path.join(self.work, log_name), "wb")
        self.logs.append(out)
        # Both read commands from standard input and end at its end: a pipe kept open.
        self.processes.append(subprocess.Popen(["ip", "netns", "exec", self.wire_ns, *command],
                                               stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT))

    def _tail(self, log_name):
        with open(os.path.join(self.work, log_name), errors="replace") as f:
            return f.read()[-2000:]

    def in_server(self):
        return ["ip", "netns", "exec", self.server_ns]

    def in_client(self):
        return ["ip", "netns", "exec", self.client_ns]

    def server_bytes(self):
        """Bytes received plus sent at the server's interface."""
        out = subprocess.run(["ip", "-n", self.server_ns, "-s", "-j", "link", "show", "s0"], check=True,
                             capture_output=True, text=True).stdout
        stats = json.loads(out)[0]["stats64"]
        return stats["rx"]["bytes"] + stats["tx"]["bytes"]

    def server_retransmissions(self):
        """TCP segments the server has sent again so far (its namespace's counter)."""
        out = subprocess.run(self.in_server() + ["cat", "/proc/net/snmp"], check=True, capture_output=True,
                             text=True).stdout
        names, values = [line.split()[1:] for line in out.splitlines() if line.startswith("Tcp:")][:2]
        return int(values[names.index("RetransSegs")])

    def round_trip_ms(self, port):
        """The median time of a TCP connect from the client to the server."""
        probe = ("import socket, statistics, sys, time\n"
                 "times = []\n"
                 "for _ in range(7):\n"
                 "    start = time.monotonic()\n"
                 "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5).close()\n"
                 "    times.append(time.monotonic() - start)\n"
                 "print(statistics.median(times) * 1000)\n")
        out = subprocess.run(self.in_client() + [sys.executable, "-c", probe, SERVER_IP, str(port)],
                             check=True, capture_output=True, text=True).stdout
        return float(out)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdin:
                process.stdin.close()
        for out in self.logs:
            out.close()
        for ns in (self.client_ns, self.server_ns, self.wire_ns):
            if ns in netns_list():
                delete_netns(ns)


class RsyncDaemon:
    """rsync --daemon in the server's namespace with the two releases as modules A and B."""

    def __init__(self, link, modules, work):
        os.makedirs(work, exist_ok=True)
        config = os.path.join(work, "rsyncd.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"use chroot = no\nnumeric ids = yes\nread only = yes\nlog file = {work}/rsyncd.log\n"
                    "max connections = 8\n")
            for name, path in modules.items():
                f.write(f"[{name}]\n    path = {path}\n")
        self.out = open(os.path.join(work, "rsyncd.out"), "wb")
        self.process = subprocess.Popen(link.in_server() + ["rsync", "--daemon", "--no-detach", "--config", config,
                                                            "--address", SERVER_IP, "--port", str(RSYNC_PORT)],
                                        stdout=self.out, stderr=subprocess.STDOUT)
        probe = "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)"
        deadline = time.monotonic() + 10
        while subprocess.run(link.in_server() + [sys.executable, "-c", probe, SERVER_IP, str(RSYNC_PORT)],
                             stderr=subprocess.DEVNULL).returncode:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the rsync daemon did not start")
            time.sleep(0.1)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()


# ---------------------------------------------------------------- where the bytes go

def byte_kind(method, status, uri):
    """What one request of the updater asked for (one of BYTE_KINDS)."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(uri).path)
    name = path.rsplit("/", 1)[-1]
    if name in ("files.xml", "files.xml.minisig"):
        return "list and signature"
    if name == "removed.xml":
        return "removals"
    if method == "POST" and name == "download.php":
        return "small files (batches)"
    if path.endswith(".idx"):
        return "chunk indexes"
    if path.endswith(".bz2") and status == 206:
        return "blocks (206)"
    if path.endswith(".bz2") and status == 200:
        return "large files whole"
    return "other requests"


class BytesLog:
    """nginx's bytes log (NginxFpm.bytes_log), read from a mark on: each line
    "METHOD STATUS BYTES_SENT REQUEST_LENGTH REQUEST_URI"."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since_mark(self, wire_bytes):
        """{kind: bytes} of the requests logged since the mark, with the rest of
        wire_bytes as TCP/IP."""
        split = dict.fromkeys(BYTE_KINDS, 0)
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            lines = f.read().decode("utf-8", errors="replace").splitlines()
        for line in lines:
            parts = line.split(" ", 4)
            if len(parts) != 5 or not parts[1].isdigit():
                continue
            method, status, sent, received, uri = parts
            split[byte_kind(method, int(status), uri)] += int(sent) + int(received)
        split["TCP/IP"] = max(0, wire_bytes - sum(split.values()))
        return split


def split_text(split):
    return ", ".join(f"{kind} {split[kind] / 1e3:,.1f} kB" for kind in BYTE_KINDS if split[kind])


# ---------------------------------------------------------------- the jobs

class Bench:
    def __init__(self, args, work, game_a, game_b, www):
        self.args = args
        self.work = work
        self.game_a, self.game_b, self.www = game_a, game_b, www
        self.pin = ["taskset", "-c", args.client_cpus] if args.client_cpus else []
        self.installs = {tool: os.path.join(work, "install-" + tool.replace(" ", "")) for tool in TOOLS}
        self.older = {}  # tool: a copy of the older release as that tool installed it

    def command(self, tool, address, module):
        if tool == "updater":
            return [self.args.updater, "--address", address, "--dir", self.installs[tool]]
        flags = "-az" if tool == "rsync -z" else "-a"
        return ["rsync", flags, "--delete", f"rsync://{SERVER_IP}:{RSYNC_PORT}/{module}/",
                self.installs[tool] + "/"]

    def timed(self, link, command):
        """(wall seconds, bytes on the wire, client CPU seconds, segments the server sent
        again) of one client command."""
        subprocess.run(["sync"], check=True)
        before_resent = link.server_retransmissions()
        before_bytes = link.server_bytes()
        before_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        result = subprocess.run(link.in_client() + self.pin + command, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=self.args.timeout)
        wall = time.monotonic() - start
        after_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
        moved = link.server_bytes() - before_bytes
        resent = link.server_retransmissions() - before_resent
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}):\n"
                               + result.stdout.decode(errors="replace")[-2000:])
        cpu = (after_cpu.ru_utime - before_cpu.ru_utime) + (after_cpu.ru_stime - before_cpu.ru_stime)
        return wall, moved, cpu, resent

    def check(self, tool, game):
        """The installation holds the release exactly (the updater's data.dat aside)."""
        filecmp.clear_cache()  # it would answer from an earlier job's files of equal size and time
        want, have = tree(game), tree(self.installs[tool])
        if tool == "updater":
            # Its own files: the state cache, and the list and removal record it keeps
            # for the next start's conditional request.
            have.pop("data.dat", None)
            for own in [name for name in have if name.startswith(".launcher\\")]:
                have.pop(own)
        if want.keys() != have.keys():
            missing, extra = sorted(want.keys() - have.keys()), sorted(have.keys() - want.keys())
            raise RuntimeError(f"{tool}: installation differs: {len(missing)} missing (e.g. {missing[:3]}), "
                               f"{len(extra)} extra (e.g. {extra[:3]})")
        for relative in want:
            if not filecmp.cmp(os.path.join(game, relative), os.path.join(self.installs[tool], relative),
                               shallow=False):
                raise RuntimeError(f"{tool}: {relative} differs from the release")

    def install_older(self, link, address):
        """Each tool installs the older release once, untimed; the copy is the starting
        point of every update job. The updater's comes from the older publication."""
        for tool in ("updater", "rsync"):
            shutil.rmtree(self.installs[tool], ignore_errors=True)
            os.makedirs(self.installs[tool])
            self.timed(link, self.command(tool, address, "A"))
            self.check(tool, self.game_a)
            self.older[tool] = self.installs[tool] + ".older"
            shutil.rmtree(self.older[tool], ignore_errors=True)
            shutil.copytree(self.installs[tool], self.older[tool], symlinks=True)
        self.older["rsync -z"] = self.older["rsync"]

    def prepare(self, tool, job):
        install = self.installs[tool]
        if job == "fresh install":
            shutil.rmtree(install, ignore_errors=True)
            os.makedirs(install)
        elif job == "update A to B":
            shutil.rmtree(install, ignore_errors=True)
            shutil.copytree(self.older[tool], install, symlinks=True)
        # unchanged: the installation the update job left.

    def measure_link(self, link, nginx):
        """({(job, tool): [(wall, bytes, cpu, resent), ...]}, {job: [updater's bytes by
        kind, ...]}) over --runs turns. Within a turn the tools take turns, in an order
        that rotates from turn to turn."""
        results, splits = {}, {}
        bytes_log = BytesLog(nginx.bytes_log)
        for turn in range(self.args.runs):
            order = TOOLS[turn % len(TOOLS):] + TOOLS[:turn % len(TOOLS)]
            for job in JOBS:
                for tool in order:
                    self.prepare(tool, job)
                    bytes_log.mark()
                    sample = self.timed(link, self.command(tool, nginx.address, "B"))
                    self.check(tool, self.game_b)
                    results.setdefault((job, tool), []).append(sample)
                    split = ""
                    if tool == "updater":
                        splits.setdefault(job, []).append(bytes_log.since_mark(sample[1]))
                        split = "; " + split_text(splits[job][-1])
                    log(f"realworld: {link.name}, turn {turn + 1}/{self.args.runs}, {job}, {tool}: "
                        f"{sample[0]:.2f} s, {sample[1] / 1e6:.2f} MB, {sample[2]:.2f} s CPU, "
                        f"{sample[3]} segments resent by the server{split}")
        return results, splits


@contextlib.contextmanager
def servers(link, www, modules, work):
    nginx = NginxFpm(www, os.path.join(work, "nginx-" + link.name), host=SERVER_IP, wrap=link.in_server())
    rsyncd = None
    try:
        rsyncd = RsyncDaemon(link, modules, os.path.join(work, "rsync-" + link.name))
        yield nginx
    finally:
        if rsyncd:
            rsyncd.stop()
        errors = [line for line in nginx.error_log().splitlines() if "NOTICE" not in line]
        nginx.stop()
        if errors:
            log("realworld: the server logged:\n" + "\n".join(errors[-10:]))


def median_row(samples):
    return tuple(statistics.median(s[i] for s in samples) for i in range(len(samples[0])))


def median_split(samples):
    return {kind: statistics.median(sample[kind] for sample in samples) for kind in BYTE_KINDS}


def split_table(args, splits):
    """The updater's bytes by what its requests asked for, medians, in kB."""
    lines = ["", "Where the updater's bytes go (kB on the wire, medians; requests and replies with their "
             "headers as nginx logged them, TCP/IP the rest of what the link carried):", "",
             "| link | job | " + " | ".join(BYTE_KINDS) + " | total |",
             "|---|---|" + "---:|" * (len(BYTE_KINDS) + 1)]
    for name in args.links.split(","):
        for job in JOBS:
            split = median_split(splits[name][job])
            cells = [f"{split[kind] / 1e3:,.1f}" for kind in BYTE_KINDS]
            lines.append(f"| {name} | {job} | " + " | ".join(cells) + f" | {sum(split.values()) / 1e3:,.1f} |")
    return "\n".join(lines)


def table(args, source, change, link_info, results):
    lines = [f"Data: {source}.",
             f"Older release {change['files_a']:,} files, {change['mb_a']:.0f} MB; newer {change['files_b']:,} files, "
             f"{change['mb_b']:.0f} MB: {change['unchanged']:,} unchanged, {change['changed']:,} changed, "
             f"{change['added']:,} added, {change['removed']:,} removed; published {link_info['published_mb']:.0f} MB "
             f"of .bz2 and a {link_info['list_mb']:.1f} MB files.xml.",
             f"Client: {'taskset -c ' + args.client_cpus if args.client_cpus else 'all cores'} "
             f"({len(os.sched_getaffinity(0)) if not args.client_cpus else len(parse_cpus(args.client_cpus))} of "
             f"{os.cpu_count()}); medians of {args.runs} runs; load average {link_info['load_before']:.1f} before, "
             f"{os.getloadavg()[0]:.1f} after.", "",
             "| link (TCP connect) | job | updater s | MB | CPU s | rsync s | MB | CPU s | rsync -z s | MB | CPU s |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in args.links.split(","):
        for job in JOBS:
            cells = []
            for tool in TOOLS:
                wall, moved, cpu, _ = median_row(results[name][(job, tool)])
                cells += [f"{wall:.2f}", f"{moved / 1e6:.1f}", f"{cpu:.1f}"]
            lines.append(f"| {name} ({link_info[name]:.2f} ms) | {job} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--updater", required=True)
    parser.add_argument("--publish", required=True)
    parser.add_argument("--script", required=True, help="server/download.php")
    parser.add_argument("--cache", default=os.path.join(HERE, "..", "..", "build", "bench-cache", "realworld"),
                        help="where the fetched packages are kept")
    parser.add_argument("--work", help="scratch folder (default: a new temporary one, removed at the end)")
    parser.add_argument("--runs", type=int, help="default 3 (1 with --smoke)")
    parser.add_argument("--links", help=f"default {','.join(LINKS)} (unlimited,150ms-20mbit with --smoke)")
    parser.add_argument("--client-cpus", help="pin the client side to these cores (taskset -c)")
    parser.add_argument("--source", choices=("auto", "debian", "generated"),
                        help="default auto (generated with --smoke)")
    parser.add_argument("--mirror", help="Debian mirror (default: the one of this machine's apt sources)")
    parser.add_argument("--scale", type=float,
                        help="size of the generated game (default 1.0: as Wesnoth; 0.02 with --smoke)")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick check of the whole benchmark: small generated game, one run, two links")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds one job may take")
    parser.add_argument("--json", help="also write the measured rows to this file")
    args = parser.parse_args()
    smoke = {"runs": 1, "links": "unlimited,150ms-20mbit", "source": "generated", "scale": 0.02}
    full = {"runs": 3, "links": ",".join(LINKS), "source": "auto", "scale": 1.0}
    for key, value in (smoke if args.smoke else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    for name in args.links.split(","):
        if name not in LINKS:
            parser.error(f"unknown link {name}; known: {', '.join(LINKS)}")
    if os.geteuid() != 0:
        parser.error("network namespaces need root")
    for program in ("vde_switch", "wirefilter", "rsync", "taskset", "dpkg-deb", "ethtool"):
        if not shutil.which(program):
            parser.error(f"{program} is missing (scripts/setup installs it)")
    args.updater, args.publish, args.script = map(os.path.abspath, (args.updater, args.publish, args.script))
    args.cache = os.path.abspath(args.cache)

    # SIGTERM and SIGHUP unwind like Ctrl-C, so that every cleanup below runs.
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, leave)
    if signal.getsignal(signal.SIGHUP) is not signal.SIG_IGN:  # nohup keeps it ignored
        signal.signal(signal.SIGHUP, leave)

    sweep_stale_runs()
    own_work = args.work is None
    work = tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}.") if own_work else os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx and PHP-FPM workers run as www-data when started by root
    try:
        game_a, game_b, www = (os.path.join(work, name) for name in ("game-A", "game-B", "www"))
        for folder in (game_a, game_b, www):
            shutil.rmtree(folder, ignore_errors=True)
        source = None
        if args.source != "generated":
            source = debian_releases(args, game_a, game_b)
            if source is None and args.source == "debian":
                raise SystemExit("realworld: the releases could not be fetched")
        if source is None:
            for folder in (game_a, game_b):
                shutil.rmtree(folder, ignore_errors=True)
            log("realworld: generating a game of the same shape")
            source = generated_releases(args, game_a, game_b)
        change = describe_change(game_a, game_b)
        log(f"realworld: {source}; {change}")

        log("realworld: publishing the older release")
        run([args.publish, game_a, www], stdout=subprocess.DEVNULL)
        shutil.copy(args.script, www)
        bench = Bench(args, work, game_a, game_b, www)
        modules = {"A": game_a, "B": game_b}
        link_info = {"load_before": os.getloadavg()[0]}
        with contextlib.closing(Link("unlimited", work)) as link, servers(link, www, modules, work) as nginx:
            log("realworld: installing the older release with each tool")
            bench.install_older(link, nginx.address)
            log("realworld: publishing the newer release over it")
            run([args.publish, game_b, www], stdout=subprocess.DEVNULL)
        link_info["published_mb"] = sum(size for relative, size in tree(www).items() if relative.endswith(".bz2")) / 1e6
        link_info["list_mb"] = os.path.getsize(os.path.join(www, "files.xml")) / 1e6

        results, splits = {}, {}
        for name in args.links.split(","):
            log(f"realworld: link {name}")
            with contextlib.closing(Link(name, work)) as link, servers(link, www, modules, work) as nginx:
                link_info[name] = link.round_trip_ms(nginx.port)
                log(f"realworld: {name}: TCP connect {link_info[name]:.1f} ms")
                results[name], splits[name] = bench.measure_link(link, nginx)
        text = table(args, source, change, link_info, results) + "\n" + split_table(args, splits)
        print(text, flush=True)
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                for name, rows in results.items():
                    for (job, tool), samples in rows.items():
                        row = {"link": name, "job": job, "tool": tool, "samples": samples,
                               "median": median_row(samples)}
                        if tool == "updater":
                            row["bytes_by_kind"] = median_split(splits[name][job])
                            row["bytes_by_kind_samples"] = splits[name][job]
                        f.write(json.dumps(row) + "\n")
    finally:
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        log("realworld: interrupted; namespaces, processes and scratch files are removed")
        sys.exit(130)
