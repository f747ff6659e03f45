#!/usr/bin/env python3
"""Speed and memory of the update engine against plain command-line tools, on
generated data, with the real `updater`, `publish`, download.php and PHP's built-in
server on 127.0.0.1. Timings come from hyperfine (warm page cache, the two commands taking
turns in the same run, medians); peak memory from /usr/bin/time -v.

    engine_bench.py --updater U --publish P --php PHP --script download.php
                    [--work DIR] [--runs N] [--updater-before U]
                    [--only full_check,large_fetch,resume,partial_fetch,small_files,small_batches,list_memory]
                    [--http-server tests/support/http_server.py]

Prints one JSON object per line for scripts/bench:
    {"name", "ours_s", "baseline_s", "ratio", "goal", "note"}
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ARGS = None
# The cores this run may use (a taskset or a container may allow fewer than the machine has).
CORES = len(os.sched_getaffinity(0)) or 1


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("server did not start")
            time.sleep(0.05)


class Server:
    """PHP's built-in server on a folder (it closes every connection after one reply)."""

    def __init__(self, root):
        self.port = free_port()
        self.process = subprocess.Popen([ARGS.php, "-S", f"127.0.0.1:{self.port}", "-t", root],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class KeepAliveServer:
    """A static HTTP/1.1 server that keeps connections open, for the per-file baseline."""

    CODE = r"""
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
                                         functools.partial(Handler, directory=sys.argv[2]))
server.serve_forever()
"""

    def __init__(self, root):
        self.port = free_port()
        self.process = subprocess.Popen([sys.executable, "-c", self.CODE, str(self.port), root])
        wait_for_port(self.port, self.process)
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def hyperfine(commands, runs, prepare=None, after_round=None):
    """Median seconds of each (name, command) pair. The commands take turns, one hyperfine
    round of one run each, so that a slow spell of a shared machine falls on both sides
    alike instead of on whichever command happened to run then. The fetch benchmarks
    prepare each run with `sync`: the updater flushes its file system before it records
    success, and must not pay for writing out what the command before it left behind.
    `prepare` is one command for all, or a list with one per command."""
    out = os.path.join(ARGS.work, "hyperfine.json")
    times = [[] for _ in commands]
    for round_index in range(runs):
        cmd = ["hyperfine", "--style", "none", "--runs", "1", "--export-json", out]
        if round_index == 0:
            cmd += ["--warmup", "1"]
        for index, (name, command) in enumerate(commands):
            if prepare:
                cmd += ["--prepare", prepare[index] if isinstance(prepare, list) else prepare]
            cmd += ["-n", name, command]
        subprocess.run(cmd, check=True, stdout=sys.stderr)
        with open(out) as f:
            for i, result in enumerate(json.load(f)["results"]):
                times[i].append(result["mean"])
        if after_round:
            after_round()
    return [statistics.median(t) for t in times]


def peak_rss_kib(command):
    result = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{command} failed: {result.stdout}{result.stderr}")
    for line in result.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise RuntimeError("no peak memory reported")


def updater(url, install, extra=""):
    return f"{ARGS.updater} --address {url} --dir {install} {extra} > /dev/null"


def quote(path):
    return "'" + path.replace("'", "'\\''") + "'"


def emit(name, ours, baseline, goal, note):
    print(json.dumps({"name": name, "ours_s": ours, "baseline_s": baseline, "ratio": ours / baseline,
                      "goal": goal, "note": note}), flush=True)


def bench_full_check():
    """About 600 MB in 600 files, every file current: a full check hashes them all."""
    game = os.path.join(ARGS.work, "full_check")
    os.makedirs(game, exist_ok=True)
    www = os.path.join(ARGS.work, "full_check_www")
    os.makedirs(www, exist_ok=True)
    rng = random.Random(600)
    entries = []
    log("full check: writing 600 files of about 1 MB")
    for i in range(600):
        relative = f"data{i % 10}/file{i:03}.bin"
        path = os.path.join(game, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = rng.randbytes(rng.randint(900_000, 1_200_000))
        with open(path, "wb") as f:
            f.write(data)
        # Nothing is fetched in this benchmark, so the list needs no .bz2 files: any
        # non-zero size will do.
        entries.append(f'<normal path="{relative.replace("/", chr(92))}" size="1" '
                       f'hash="{hashlib.md5(data).hexdigest()}" timestamp="1"/>')
    with open(os.path.join(www, "files.xml"), "w") as f:
        f.write("<files>\n" + "\n".join(entries) + "\n</files>\n")
    total = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(game) for n in ns)
    # The same run over a list of one small file: what a full check costs besides hashing
    # (starting the process and its libraries, fetching and reading the list, ending).
    small_game = os.path.join(ARGS.work, "full_check_one")
    os.makedirs(small_game, exist_ok=True)
    with open(os.path.join(small_game, "one.bin"), "wb") as f:
        f.write(b"one")
    os.makedirs(os.path.join(www, "one"), exist_ok=True)
    with open(os.path.join(www, "one", "files.xml"), "w") as f:
        f.write(f'<files>\n<normal path="one.bin" size="1" hash="{hashlib.md5(b"one").hexdigest()}" '
                f'timestamp="1"/>\n</files>\n')
    server = Server(www)
    try:
        per_call = max(1, 600 // (CORES * 8))
        # OpenSSL's MD5 speed is taken between the rounds, so that it sees the machine as
        # the timed commands did.
        rates = []
        ours, baseline, fixed = hyperfine([
            ("updater --full-check", updater(server.url, game, "--full-check")),
            (f"find | xargs -P{CORES} md5sum",
             f"find {game} -type f -print0 | xargs -0 -P{CORES} -n{per_call} md5sum > /dev/null"),
            ("updater --full-check, one file", updater(server.url + "one/", small_game, "--full-check")),
        ], ARGS.runs, after_round=lambda: rates.append(md5_rate_per_core()))
    finally:
        server.stop()
    emit("full check, 600 files", ours, baseline, "<= 1.0",
         f"{total / 1e6:.0f} MB, warm cache, {CORES} cores; baseline: xargs -P{CORES} -n{per_call} md5sum")
    rate = statistics.median(rates)
    limit = total / (rate * CORES)
    # The share of the limit: 1.0 would be every core hashing from the first moment to the
    # last with nothing else to do.
    print(json.dumps({"name": "full check against the MD5 limit", "ours_s": ours, "baseline_s": limit,
                      "ratio": limit / ours, "goal": ">= 0.90 (share)",
                      "note": f"limit = {total / 1e6:.0f} MB / ({rate / 1e6:.0f} MB/s per core x {CORES} cores), "
                              f"openssl speed md5, {MD5_BLOCK}-byte blocks, median of {len(rates)} runs between the rounds; "
                              f"ratio = limit / ours"}), flush=True)
    # The hashing alone: the run less what a run over one file costs.
    hashing = ours - fixed
    print(json.dumps({"name": "full check less a one-file run, against the MD5 limit", "ours_s": hashing,
                      "baseline_s": limit, "ratio": limit / hashing, "goal": "(shown)",
                      "note": f"a one-file full check takes {fixed * 1000:.0f} ms (process and library start, "
                              f"list, end); ratio = limit / (ours - that)"}), flush=True)
    shutil.rmtree(game)
    shutil.rmtree(small_game)


MD5_BLOCK = 16384  # the largest block size of openssl speed's own table


def md5_rate_per_core():
    """OpenSSL's MD5 speed on one core in bytes per second, on blocks of MD5_BLOCK bytes.
    openssl speed divides by the CPU time it used, so other work on the machine lowers the
    figure little."""
    out = subprocess.run(["openssl", "speed", "-mr", "-seconds", "1", "-bytes", str(MD5_BLOCK), "md5"],
                         check=True, capture_output=True, text=True).stdout
    return float(next(l for l in out.splitlines() if l.startswith("+F:")).split(":")[3])


def game_table_text(size, seed):
    """Text tables like a game's data files: rows of names, numbers and flags."""
    rng = random.Random(seed)
    words = ["sword", "shield", "potion", "goblin", "dragon", "castle", "forest", "river", "gold",
             "silver", "iron", "mage", "archer", "knight", "quest", "tower", "cave", "bridge"]
    rows = []
    for i in range(20000):
        rows.append(f"{i}\t{rng.choice(words)}_{rng.choice(words)}\t{rng.randint(1, 99)}\t"
                    f"{rng.randint(0, 100000)}\t{rng.random():.4f}\t{rng.choice(('yes', 'no'))}\t"
                    f"{' '.join(rng.choices(words, k=rng.randint(2, 8)))}\n")
    out = []
    written = 0
    while written < size:
        chunk = "".join(rng.choices(rows, k=5000))
        out.append(chunk)
        written += len(chunk)
    return "".join(out).encode()[:size]


def publish_large_game(prefix, what):
    """The 150 MB table file published into a served folder: (game, www, compressed size)."""
    game = os.path.join(ARGS.work, f"{prefix}_game")
    www = os.path.join(ARGS.work, f"{prefix}_www")
    os.makedirs(game, exist_ok=True)
    log(f"{what}: writing 150 MB of text tables and compressing them")
    with open(os.path.join(game, "tables.txt"), "wb") as f:
        f.write(game_table_text(150_000_000, 150))
    os.makedirs(www, exist_ok=True)
    subprocess.run([ARGS.publish, game, www], check=True, stdout=subprocess.DEVNULL)
    return game, www, os.path.getsize(os.path.join(www, "tables.txt.bz2"))


def bench_large_fetch():
    """One 150 MB table file, bzip2 -9, fetched on its own request, against curl piped
    into bzip2 -dc (one core) and into lbzip2 -dc on every core."""
    game, www, compressed = publish_large_game("large", "large fetch")
    install = os.path.join(ARGS.work, "large_install")
    shutil.copy(ARGS.script, www)
    server = Server(www)
    out = os.path.join(ARGS.work, "large_out.txt")
    fresh = f"rm -rf {install} {out} && mkdir -p {install} && sync"
    load_before = os.getloadavg()[0]
    try:
        ours, baseline, peer = hyperfine([
            ("updater (one 150 MB file)", updater(server.url, install)),
            ("curl | bzip2 -dc", f"curl -s {server.url}tables.txt.bz2 | bzip2 -dc > {out}"),
            (f"curl | lbzip2 -dc -n{CORES}", f"curl -s {server.url}tables.txt.bz2 | lbzip2 -dc -n{CORES} > {out}"),
        ], ARGS.runs, prepare=fresh)
        subprocess.run(fresh, shell=True, check=True)
        rss = peak_rss_kib(updater(server.url, install))
    finally:
        server.stop()
    if subprocess.run(["cmp", "-s", os.path.join(game, "tables.txt"), os.path.join(install, "tables.txt")]).returncode:
        raise RuntimeError("the fetched file differs from the published one")
    emit("fetch one 150 MB file", ours, baseline, "<= 0.55",
         f"vs curl | bzip2 -dc; {compressed / 1e6:.0f} MB compressed; updater peak RSS {rss / 1024:.1f} MiB (goal < 64 MiB)")
    emit("  same, vs curl | lbzip2", ours, peer, "<= 0.90",
         f"peer: curl | lbzip2 -dc -n{CORES}, all cores decoding; median of {ARGS.runs}; "
         f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    print(json.dumps({"name": "updater peak RSS, 150 MB fetch", "value_mib": rss / 1024, "goal": "< 64 MiB"}),
          flush=True)
    shutil.rmtree(game)
    shutil.rmtree(install, ignore_errors=True)


LINE_RATE = 12_500_000  # bytes a second: a 100 Mbit/s line


def start_http_server(www, routes, sent_log, rate=0):
    """tests/support/http_server.py on `www` with scripted routes: (process, url)."""
    command = [sys.executable, ARGS.http_server, "--root", www, "--sent-log", sent_log,
               "--script-json", json.dumps({"routes": routes})]
    if rate:
        command += ["--rate", str(rate)]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    return server, f"http://127.0.0.1:{int(server.stdout.readline())}/"


def stop_http_server(server):
    server.terminate()
    server.wait(10)
    server.stdout.close()


def bench_resume():
    """The 150 MB table file cut at 90%: the connection is dropped there (the run that
    received it is ended by SIGKILL right after, so it cannot go on by itself), and the
    next run fetches on from its last complete block. Its time against a full fetch's,
    and the bytes it asked for, from the server's own log: on loopback, and again from a
    server that sends at the rate of a 100 Mbit/s line (both fetches alike)."""
    game, www, compressed = publish_large_game("resume", "resume")
    install = os.path.join(ARGS.work, "resume_install")
    cut_state = os.path.join(ARGS.work, "resume_cut_state")
    cut_at = compressed * 9 // 10
    sent_log = os.path.join(ARGS.work, "resume_sent.log")
    mark = os.path.join(ARGS.work, "resume_paused")
    # The first request is answered up to 90% and then waits; every later one is served
    # whole or as the range asked for.
    whole_or_range = {"body_file": "tables.txt.bz2", "range": True}
    routes = {"/tables.txt.bz2": [
        {"body_file": "tables.txt.bz2", "pause_after": cut_at, "pause": 3600, "pause_mark": mark}, whole_or_range]}
    server, url = start_http_server(www, routes, sent_log)
    try:
        os.makedirs(install)
        run = subprocess.Popen(updater(url, install), shell=True, start_new_session=True)
        deadline = time.monotonic() + 300
        while not os.path.exists(mark):
            if time.monotonic() > deadline or run.poll() is not None:
                raise RuntimeError("the cut run did not reach the cut")
            time.sleep(0.05)
        time.sleep(3)  # the run decodes what it has and records its last complete block
        os.killpg(run.pid, 9)
        run.wait()
        if os.path.exists(os.path.join(install, "tables.txt")):
            raise RuntimeError("the cut run installed the file")
        shutil.copytree(install, cut_state)
        loopback = measure_resume(url, install, cut_state, sent_log)
    finally:
        stop_http_server(server)
    line_log = os.path.join(ARGS.work, "resume_line_sent.log")
    server, url = start_http_server(www, {"/tables.txt.bz2": whole_or_range}, line_log, rate=LINE_RATE)
    try:
        line = measure_resume(url, install, cut_state, line_log)
    finally:
        stop_http_server(server)
    if subprocess.run(["cmp", "-s", os.path.join(game, "tables.txt"), os.path.join(install, "tables.txt")]).returncode:
        raise RuntimeError("the resumed file differs from the published one")
    for name, (resumed, full, per_run, load) in (("resume a 150 MB file cut at 90%", loopback),
                                                  ("resume a 150 MB file cut at 90%, on a 100 Mbit/s line", line)):
        first = compressed - per_run
        emit(name, resumed, full, "<= 0.20",
             f"bytes sent after the cut: {per_run / 1e6:.1f} MB of {compressed / 1e6:.1f} MB "
             f"({per_run / compressed:.1%}, goal <= 15%), from byte {first} (cut at {cut_at}); "
             f"median of {ARGS.runs}; load average {load[0]:.1f} before, {load[1]:.1f} after")
    shutil.rmtree(game)
    shutil.rmtree(install, ignore_errors=True)
    shutil.rmtree(cut_state, ignore_errors=True)


def measure_resume(url, install, cut_state, sent_log):
    """Runs after the cut (from a copy of cut_state) against full fetches, taking turns:
    (resumed seconds, full seconds, bytes each resumed run was sent, (load before, after)).
    Leaves `install` holding what one more resumed run installed."""
    open(sent_log, "w").close()
    load_before = os.getloadavg()[0]
    restore = f"rm -rf {install} && cp -a {cut_state} {install} && sync"
    fresh = f"rm -rf {install} && mkdir -p {install} && sync"
    resumed, full = hyperfine([("updater after the cut", updater(url, install)),
                               ("updater, full fetch", updater(url, install))],
                              ARGS.runs, prepare=[restore, fresh])
    load_after = os.getloadavg()[0]
    with open(sent_log) as f:
        sent = [json.loads(line) for line in f if line.strip()]
    subprocess.run(restore, shell=True, check=True)
    subprocess.run(updater(url, install), shell=True, check=True)
    # Every run after the cut asked for the same range; the full fetches got status 200.
    resumed_replies = [r for r in sent if r["path"] == "/tables.txt.bz2" and r["status"] == 206]
    if not resumed_replies or len({r["bytes"] for r in resumed_replies}) != 1:
        raise RuntimeError(f"the runs after the cut did not all ask for one range: {sent}")
    return resumed, full, resumed_replies[0]["bytes"], (load_before, load_after)


def bench_partial_fetch():
    """The 150 MB table file published with its chunk index, installed, then changed (10 KB
    inserted near its start, 1 MB rewritten in its middle) and published again. A run
    that holds the old copy fetches only the changed blocks, by range; against a full
    fetch of the new file, on loopback and from a server that sends at the rate of a 100
    Mbit/s line. The bytes come from the server's own log."""
    game, www, _ = publish_large_game("partial", "partial fetch")
    install = os.path.join(ARGS.work, "partial_install")
    old_state = os.path.join(ARGS.work, "partial_old_state")
    routes = {"/tables.txt.bz2": {"body_file": "tables.txt.bz2", "range": True}}
    sent_log = os.path.join(ARGS.work, "partial_sent.log")
    server, url = start_http_server(www, routes, sent_log)
    try:
        os.makedirs(install)
        subprocess.run(updater(url, install), shell=True, check=True)
    finally:
        stop_http_server(server)
    shutil.copytree(install, old_state)
    path = os.path.join(game, "tables.txt")
    with open(path, "rb") as f:
        content = f.read()
    changed = content[:2_000_000] + game_table_text(10_000, 7) + content[2_000_000:75_000_000] + \
        game_table_text(1_000_000, 8) + content[76_000_000:]
    with open(path, "wb") as f:
        f.write(changed)
    subprocess.run([ARGS.publish, game, www], check=True, stdout=subprocess.DEVNULL)
    compressed = os.path.getsize(os.path.join(www, "tables.txt.bz2"))
    results = []
    for rate, log_name in ((0, "partial_sent.log"), (LINE_RATE, "partial_line_sent.log")):
        log_path = os.path.join(ARGS.work, log_name)
        server, url = start_http_server(www, routes, log_path, rate=rate)
        try:
            open(log_path, "w").close()
            load_before = os.getloadavg()[0]
            restore = f"rm -rf {install} && cp -a {old_state} {install} && sync"
            fresh = f"rm -rf {install} && mkdir -p {install} && sync"
            partial, full = hyperfine([("updater holding the old copy", updater(url, install)),
                                       ("updater, full fetch", updater(url, install))],
                                      ARGS.runs, prepare=[restore, fresh])
            load_after = os.getloadavg()[0]
            # One more run from the old copy, alone in the log: what one run is sent.
            subprocess.run(restore, shell=True, check=True)
            open(log_path, "w").close()
            rss = peak_rss_kib(updater(url, install))
            with open(log_path) as f:
                sent = [json.loads(line) for line in f if line.strip()]
            if any(r["path"] == "/tables.txt.bz2" and r["status"] != 206 for r in sent):
                raise RuntimeError(f"the run from the old copy fetched the whole file: {sent}")
            ranged = [r for r in sent if r["path"] == "/tables.txt.bz2"]
            per_run = sum(r["bytes"] for r in ranged)
            results.append((rate, partial, full, per_run, len(ranged), rss, (load_before, load_after)))
        finally:
            stop_http_server(server)
        if subprocess.run(["cmp", "-s", path, os.path.join(install, "tables.txt")]).returncode:
            raise RuntimeError("the partly fetched file differs from the published one")
    for rate, partial, full, per_run, requests, rss, load in results:
        # On loopback the network costs nothing: cutting and copying the old copy may cost
        # a little more than a full fetch decoded on every core. On a line it must pay.
        where = ", on a 100 Mbit/s line" if rate else ""
        emit(f"update a changed 150 MB file from its old copy{where}", partial, full, "<= 0.50" if rate else "<= 1.50",
             f"vs a full fetch; bytes of the .bz2 sent: {per_run / 1e6:.2f} MB of {compressed / 1e6:.1f} MB "
             f"({per_run / compressed:.1%}) in {requests} range requests; updater peak RSS {rss / 1024:.1f} MiB; "
             f"median of {ARGS.runs}; "
             f"load average {load[0]:.1f} before, {load[1]:.1f} after")
    shutil.rmtree(game)
    shutil.rmtree(install, ignore_errors=True)
    shutil.rmtree(old_state, ignore_errors=True)


def bench_small_files():
    """5,000 files of 1 to 20 KB: batches through download.php against one curl process
    that fetches every .bz2, then bzip2 -d on all of them."""
    game = os.path.join(ARGS.work, "small_game")
    www = os.path.join(ARGS.work, "small_www")
    install = os.path.join(ARGS.work, "small_install")
    fetched = os.path.join(ARGS.work, "small_curl")
    log("small files: writing and compressing 5,000 files")
    rng = random.Random(5000)
    text = game_table_text(2_000_000, 5000)
    names = []
    for i in range(5000):
        relative = f"set{i % 25}/part{i // 25 % 8}/file{i:04}.txt"
        names.append(relative)
        path = os.path.join(game, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rng.randint(1000, 20000)
        start = rng.randint(0, len(text) - size)
        with open(path, "wb") as f:
            f.write(text[start:start + size])
    os.makedirs(www, exist_ok=True)
    shutil.copy(ARGS.script, www)
    subprocess.run([ARGS.publish, game, www], check=True, stdout=subprocess.DEVNULL)

    php = Server(www)
    keep_alive = KeepAliveServer(www)
    config = os.path.join(ARGS.work, "small_curl.config")
    with open(config, "w") as f:
        for relative in names:
            f.write(f'url = "{keep_alive.url}{relative}.bz2"\noutput = "{fetched}/{relative}.bz2"\n')
    fetch = f"curl -s --create-dirs -K {config}"
    each = f"find {fetched} -name '*.bz2' -print0 | xargs -0 -n1 bzip2 -d"
    grouped = f"find {fetched} -name '*.bz2' -print0 | xargs -0 bzip2 -d"
    fresh = f"rm -rf {install} {fetched} && mkdir -p {install} && sync"
    try:
        ours, baseline_each, baseline_grouped = hyperfine([
            ("updater (5,000 files)", updater(php.url, install)),
            ("curl keep-alive + bzip2 -d on each", f"{fetch} && {each}"),
            ("curl keep-alive + one bzip2 -d for all", f"{fetch} && {grouped}"),
        ], ARGS.runs, prepare=fresh)
        subprocess.run(fresh, shell=True, check=True)
        subprocess.run(updater(php.url, install), shell=True, check=True)
    finally:
        php.stop()
        keep_alive.stop()
    if subprocess.run(["diff", "-r", "-x", "data.dat", "-x", ".launcher*", game, install], stdout=subprocess.DEVNULL).returncode:
        raise RuntimeError("the installation differs from the published files")
    emit("fetch 5,000 small files", ours, baseline_each, "<= 0.5",
         "batches via download.php vs one curl over one kept-alive connection, then bzip2 -d on each file")
    emit("  same, bzip2 -d once for all", ours, baseline_grouped, "(info)",
         "baseline pays no process start per file; both sides then spend most time decompressing")
    shutil.rmtree(game)


def rsync_daemon(root, name):
    """An rsync daemon on 127.0.0.1 serving `root` as module `name` (read only)."""
    port = free_port()
    config = os.path.join(ARGS.work, f"rsyncd_{name}.conf")
    with open(config, "w") as f:
        f.write(f"use chroot = no\nuid = {os.getuid()}\ngid = {os.getgid()}\n"
                f"pid file = {ARGS.work}/rsyncd_{name}.pid\n[{name}]\npath = {root}\nread only = yes\n")
    process = subprocess.Popen(["rsync", "--daemon", "--no-detach", f"--port={port}", f"--config={config}",
                                "--address=127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process, f"rsync://127.0.0.1:{port}/{name}/"


def small_picture_game(game, count, seed):
    """`count` files shaped like a game's pictures and sounds: sizes spread from 1 KB to
    96 KB (most of them small), mostly incompressible bytes with some text, in folders of
    a few dozen. Returns the relative names."""
    rng = random.Random(seed)
    text = game_table_text(1_000_000, seed)
    names = []
    for i in range(count):
        relative = f"images/set{i % 40}/group{i // 40 % 6}/picture{i:05}.png"
        names.append(relative)
        size = int(1000 * 96 ** rng.random())
        noise = rng.randbytes(size - size // 5)
        start = rng.randint(0, len(text) - size // 5)
        path = os.path.join(game, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(noise + text[start:start + size // 5])
    return names


def bench_small_batches():
    """A fresh install of many small files that compress little (as a game's pictures),
    from nginx and PHP-FPM as admins deploy them: the updater's batches in flight against
    lbzip2 -dc over the same .bz2 files and rsync -az from a local daemon, on every core
    and pinned to cores 0 and 1. With --updater-before, the build it is compared with too."""
    base = os.path.join(ARGS.work, "batches")
    game = os.path.join(base, "game")
    www = os.path.join(base, "www")
    install = os.path.join(base, "install")
    os.makedirs(base, exist_ok=True)
    os.chmod(ARGS.work, 0o755)  # PHP-FPM's workers run as www-data when started by root
    os.chmod(base, 0o755)
    log("small batches: writing and compressing 8,000 files")
    names = small_picture_game(game, 8000, 8000)
    os.makedirs(www, exist_ok=True)
    shutil.copy(ARGS.script, www)
    subprocess.run([ARGS.publish, game, www], check=True, stdout=subprocess.DEVNULL)
    for folder, dirs, files in os.walk(base):
        for d in dirs:
            os.chmod(os.path.join(folder, d), 0o755)
    compressed = [os.path.join(www, n + ".bz2") for n in names]
    listing = os.path.join(base, "bz2-files.txt")
    with open(listing, "w") as f:
        f.write("\0".join(compressed) + "\0")
    raw_mb = sum(os.path.getsize(os.path.join(game, n)) for n in names) / 1e6
    bz2_mb = sum(os.path.getsize(p) for p in compressed) / 1e6
    log(f"small batches: {raw_mb:.0f} MB in 8,000 files, {bz2_mb:.0f} MB of .bz2")

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
    from nginx_fpm import NginxFpm
    server = NginxFpm(www, os.path.join(base, "server"))
    rsyncd, rsync_url = rsync_daemon(game, "game")
    fresh = f"rm -rf {install} && mkdir -p {install} && sync"
    lbzip2 = "xargs -0 cat < {} | {}lbzip2 -dc -n{} > /dev/null"
    try:
        with server:
            url = server.address
            for cpus, pin in ((CORES, ""), (2, "taskset -c 0,1 ")):
                commands = [(f"updater, {cpus} cores", pin + updater(url, install))]
                if ARGS.updater_before:
                    commands.append((f"updater before, {cpus} cores",
                                     pin + f"{ARGS.updater_before} --address {url} --dir {install} > /dev/null"))
                commands += [(f"lbzip2 -dc -n{cpus}", lbzip2.format(listing, pin, cpus)),
                             (f"rsync -az, {cpus} cores", pin + f"rsync -az --delete {rsync_url} {install}/")]
                times = hyperfine(commands, ARGS.runs, prepare=fresh)
                by_name = dict(zip((c[0] for c in commands), times))
                ours = by_name[commands[0][0]]
                if ARGS.updater_before:
                    emit(f"small batches, {cpus} cores: against the build before", ours, times[1], "(info)",
                         "fresh install of 8,000 small files from nginx + PHP-FPM")
                emit(f"small batches, {cpus} cores: against lbzip2 -dc -n{cpus}", ours,
                     by_name[f"lbzip2 -dc -n{cpus}"], "<= 1.2" if cpus == 2 else "(info)",
                     "lbzip2 decodes the same .bz2 files to /dev/null, writing nothing")
                emit(f"small batches, {cpus} cores: against rsync -az", ours, by_name[f"rsync -az, {cpus} cores"],
                     "<= 1.2" if cpus > 2 else "(info)", "rsync -az --delete from a daemon on 127.0.0.1")
            subprocess.run(fresh, shell=True, check=True)
            subprocess.run(updater(url, install), shell=True, check=True)
    finally:
        rsyncd.terminate()
        rsyncd.wait(timeout=10)
    if subprocess.run(["diff", "-r", "-x", "data.dat", "-x", ".launcher*", game, install], stdout=subprocess.DEVNULL).returncode:
        raise RuntimeError("the installation differs from the published files")
    shutil.rmtree(base)


def bench_list_memory():
    """Lists of 100,000 and 870,000 entries (76 bytes a line; 870,000 stay under the 64 MiB
    cap on a list): the
    updater's time and peak memory up to its first batch, which the server answers
    "Missing" at once, so that nothing is downloaded."""
    for count in (100_000, 870_000):
        www = os.path.join(ARGS.work, f"list_{count}")
        install = os.path.join(ARGS.work, f"list_{count}_install")
        os.makedirs(www, exist_ok=True)
        os.makedirs(install, exist_ok=True)
        rng = random.Random(count)
        with open(os.path.join(www, "files.xml"), "w") as f:
            f.write("<files>\n")
            for i in range(count):
                f.write(f'<normal path="{i:05x}.p" size="{rng.randint(1000, 9999)}" '
                        f'hash="{rng.getrandbits(128):032x}"/>\n')
            f.write("</files>\n")
        with open(os.path.join(www, "download.php"), "w") as f:
            f.write('<?php echo "Missing x";\n')
        php = Server(www)
        try:
            command = updater(php.url, install) + " || true"
            start = time.monotonic()
            peak = peak_rss_kib(command)
            seconds = time.monotonic() - start
        finally:
            php.stop()
        mib = os.path.getsize(os.path.join(www, "files.xml")) / (1 << 20)
        print(json.dumps({"name": f"list of {count:,} entries ({mib:.0f} MiB): time to the first batch",
                          "value_s": seconds, "goal": "(info)"}), flush=True)
        print(json.dumps({"name": f"list of {count:,} entries ({mib:.0f} MiB): peak memory",
                          "value_mib": peak / 1024, "goal": "(info)"}), flush=True)
        shutil.rmtree(www)
        shutil.rmtree(install)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--updater", "--publish", "--php", "--script"):
        parser.add_argument(name, required=True)
    parser.add_argument("--http-server", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                              "tests", "support", "http_server.py"))
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="full_check,large_fetch,resume,partial_fetch,small_files,small_batches,list_memory")
    parser.add_argument("--updater-before", help="another build of updater to compare small_batches with")
    ARGS = parser.parse_args()
    own_work = ARGS.work is None
    if own_work:
        ARGS.work = tempfile.mkdtemp(prefix="engine_bench_")
    try:
        benches = {"full_check": bench_full_check, "large_fetch": bench_large_fetch, "resume": bench_resume,
                   "partial_fetch": bench_partial_fetch, "small_files": bench_small_files, "small_batches": bench_small_batches,
                   "list_memory": bench_list_memory}
        for name in ARGS.only.split(","):
            benches[name]()
    finally:
        if own_work:
            shutil.rmtree(ARGS.work, ignore_errors=True)


if __name__ == "__main__":
    main()
