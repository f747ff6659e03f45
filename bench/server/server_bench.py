#!/usr/bin/env python3
"""Load on the update server as admins deploy it: nginx and PHP-FPM started from the files
in server/nginx/, on 127.0.0.1 only.

1. Many fresh installations at once: a sample game (about 2,000 small files and two
   large ones) installed by --clients `updater` processes started together, each bounded
   by --timeout. Every one must end with exit 0 and the game byte for byte. Reports the
   wall time, requests per second, served MB/s, the peak RSS of each PHP-FPM worker and
   any error from nginx or PHP-FPM.
2. The same bytes served statically: --clients `curl` processes each fetch every .bz2 of
   the publication from nginx; the ratio of the two MB/s figures is what carries across
   machines.
3. One batch of 5,000 files through download.php, on a pool of one worker: its peak RSS
   after a batch of 10 files and after the big batch shows that the reply is streamed.

Prints one JSON object per line. Bounded in count and time; stops by itself.

    server_bench.py --updater UPDATER --publish PUBLISH --script download.php [--clients 50]
"""

import argparse
import bz2
import concurrent.futures
import filecmp
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from nginx_fpm import NginxFpm  # noqa: E402

GAME_PATH = "bin\\game.sh"


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_game(root, small_files, rng):
    words = [rng.randbytes(rng.randint(3, 9)).hex().encode() for _ in range(400)]
    write(root, "bin/game.sh", b"#!/bin/sh\necho game\n")
    for i in range(small_files):
        size = rng.randint(500, 16_000)
        text = b" ".join(rng.choice(words) for _ in range(size // 8))
        write(root, f"data/set{i % 40:02}/item{i:05}.dat", text[:size])
    for name in ("textures.pak", "sounds.pak"):  # above the engine's large-file threshold
        write(root, f"data/{name}", rng.randbytes(9_600_000))


def published(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names if name.endswith(".bz2"))


class RssSampler:
    """Peak RSS (VmHWM) of every PHP-FPM worker seen while it runs."""

    def __init__(self, server):
        self.server = server
        self.peaks = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        for pid in self.server.fpm_worker_pids():
            try:
                with open(f"/proc/{pid}/status", encoding="utf-8") as f:
                    peak = int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
            except (OSError, AttributeError):
                continue
            self.peaks[pid] = max(self.peaks.get(pid, 0), peak)

    def run(self):
        while not self.stopping.wait(0.1):
            self.sample()

    def stop(self):
        self.sample()
        self.stopping.set()
        self.thread.join()
        return self.peaks


def access_log(server):
    """(requests, body bytes sent) from nginx's access log (combined format)."""
    requests = sent = 0
    with open(os.path.join(server.work, "nginx-access.log"), encoding="utf-8", errors="replace") as f:
        for line in f:
            match = re.search(r'" (\d{3}) (\d+) ', line)
            if match:
                requests += 1
                sent += int(match.group(2))
    return requests, sent


def truncate_log(server):
    open(os.path.join(server.work, "nginx-access.log"), "w").close()
    # nginx keeps its file open in append mode: truncation is seen at once.


def installations(args, server, game, base):
    """Phase 1: --clients fresh installations at once."""
    truncate_log(server)
    sampler = RssSampler(server)
    folders = [os.path.join(base, f"install{i:03}") for i in range(args.clients)]
    for folder in folders:
        os.makedirs(folder)
    started = time.monotonic()
    processes = [subprocess.Popen([args.updater, "--address", server.address, "--dir", folder,
                                   "--game-path", GAME_PATH],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for folder in folders]
    failures = []
    deadline = started + args.timeout
    for i, process in enumerate(processes):
        try:
            output, _ = process.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            failures.append(f"install{i:03}: still running after {args.timeout} s")
            continue
        if process.returncode != 0:
            failures.append(f"install{i:03}: exit {process.returncode}: {output.decode(errors='replace')[-300:]}")
    wall = time.monotonic() - started
    peaks = sampler.stop()
    requests, sent = access_log(server)

    # Correct bytes: every installation holds the game exactly.
    files = [os.path.relpath(os.path.join(folder, name), game)
             for folder, _, names in os.walk(game) for name in names]
    for folder in folders:
        wrong = [f for f in files if not filecmp.cmp(os.path.join(game, f), os.path.join(folder, f), shallow=False)]
        if wrong:
            failures.append(f"{os.path.basename(folder)}: {len(wrong)} files differ, e.g. {wrong[0]}")
        shutil.rmtree(folder)
    return {"name": "server_installations", "clients": args.clients, "files": len(files),
            "wall_s": round(wall, 2), "requests": requests, "requests_per_s": round(requests / wall, 1),
            "served_mb": round(sent / 1e6, 1), "served_mb_per_s": round(sent / 1e6 / wall, 1),
            "fpm_worker_peak_rss_mib": sorted(round(kb / 1024, 1) for kb in peaks.values()),
            "failures": failures}


def static_fetch(args, server, www, base):
    """Phase 2: the same .bz2 bytes, fetched statically by --clients curl processes."""
    truncate_log(server)
    config = os.path.join(base, "curl.conf")
    with open(config, "w", encoding="utf-8") as f:
        for relative in published(www):
            f.write(f'url = "{server.address}{urllib.parse.quote(relative)}"\noutput = "/dev/null"\n')
    started = time.monotonic()
    processes = [subprocess.Popen(["curl", "--silent", "--fail", "--max-time", str(args.timeout), "-K", config],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(args.clients)]
    failures = []
    for process in processes:
        _, error = process.communicate(timeout=args.timeout + 30)
        if process.returncode != 0:
            failures.append(f"curl exit {process.returncode}: {error.decode(errors='replace')[-200:]}")
    wall = time.monotonic() - started
    requests, sent = access_log(server)
    return {"name": "server_static", "clients": args.clients, "wall_s": round(wall, 2),
            "requests": requests, "served_mb": round(sent / 1e6, 1),
            "served_mb_per_s": round(sent / 1e6 / wall, 1), "failures": failures}


def big_batch(args, base):
    """Phase 3: one worker; peak RSS after a 10-file batch, then after a 5,000-file one."""
    www = os.path.join(base, "batch-www")
    rng = random.Random(5)
    names = []
    for i in range(args.batch_files):
        relative = f"batch/d{i % 50:02}/f{i:05}.txt.bz2"
        write(www, relative, bz2.compress(rng.randbytes(6_000) + b"x" * 4_000, 9))
        names.append(relative)
    shutil.copy(args.script, www)
    server = NginxFpm(www, os.path.join(base, "batch-server"),
                      fpm_options=["pm = static", "pm.max_children = 1"])
    try:
        def post(batch):
            field = urllib.parse.quote_from_bytes(bz2.compress("*".join(batch).encode(), 9))
            request = urllib.request.Request(server.address + "download.php", data=b"files=" + field.encode())
            size = 0
            with urllib.request.urlopen(request, timeout=args.timeout) as reply:
                while chunk := reply.read(1 << 16):
                    size += len(chunk)
            return size

        def worker_peak_kib():
            pids = server.fpm_worker_pids()
            with open(f"/proc/{pids[0]}/status", encoding="utf-8") as f:
                return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
        expected = sum(os.path.getsize(os.path.join(www, n)) for n in names)
        post(names[:10])
        small_peak = worker_peak_kib()
        started = time.monotonic()
        size = post(names)
        wall = time.monotonic() - started
        big_peak = worker_peak_kib()
        failures = [] if size == expected else [f"reply of {size} bytes, expected {expected}"]
        errors = [line for line in server.error_log().splitlines() if "NOTICE" not in line]
    finally:
        server.stop()
    return {"name": "server_big_batch", "files": args.batch_files, "reply_mb": round(size / 1e6, 1),
            "wall_s": round(wall, 2), "worker_peak_rss_after_10_files_mib": round(small_peak / 1024, 1),
            "worker_peak_rss_after_batch_mib": round(big_peak / 1024, 1), "failures": failures + errors}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--publish", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--small-files", type=int, default=2000)
    parser.add_argument("--batch-files", type=int, default=5000)
    parser.add_argument("--timeout", type=int, default=900, help="seconds one phase may take")
    args = parser.parse_args()
    if not 1 <= args.clients <= 200:
        parser.error("--clients must lie between 1 and 200")

    base = tempfile.mkdtemp(prefix="server-bench.")
    os.chmod(base, 0o755)  # the workers run as www-data when started by root
    try:
        game = os.path.join(base, "game")
        www = os.path.join(base, "www")
        make_game(game, args.small_files, random.Random(50))
        subprocess.run([args.publish, game, www], check=True, capture_output=True, timeout=600)
        shutil.copy(args.script, www)
        server = NginxFpm(www, os.path.join(base, "server"))
        try:
            dynamic = installations(args, server, game, base)
            static = static_fetch(args, server, www, base)
            errors = [line for line in server.error_log().splitlines() if "NOTICE" not in line]
        finally:
            server.stop()
        dynamic["server_errors"] = errors
        dynamic["static_mb_per_s"] = static["served_mb_per_s"]
        dynamic["ratio_to_static"] = round(dynamic["served_mb_per_s"] / static["served_mb_per_s"], 3)
        print(json.dumps(dynamic), flush=True)
        print(json.dumps(static), flush=True)
        print(json.dumps(big_batch(args, base)), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
