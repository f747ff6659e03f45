#!/usr/bin/env python3
"""The parallel bzip2 decoder on its own (build/bin/bzip2_decode) against bzip2 -dc and
lbzip2 -dc -n<cores>, and pinned to one core (taskset) against lbzip2 -dc -n1, on one
150 MB file of game-like text tables compressed with
bzip2 -9, warm page cache, output to /dev/null. The commands take turns (one hyperfine
round of one run each); medians of wall time and of CPU time (user + system) are
reported, since the machine may be shared. Peak memory comes from /usr/bin/time -v.

    decoder_bench.py --decoder build/bin/bzip2_decode [--work DIR] [--runs N] [--size BYTES]

Prints one JSON object per line for scripts/bench:
    {"name", "ours_s", "baseline_s", "ratio", "goal", "note"}
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
import engine_bench  # noqa: E402  (the same game-like text as the engine's large fetch)

# The cores this run may use (a taskset or a container may allow fewer than the machine has).
CORES = len(os.sched_getaffinity(0)) or 1


def log(text):
    print(text, file=sys.stderr, flush=True)


def alternate(commands, runs, work):
    """Median wall and CPU seconds of each (name, command); the commands take turns."""
    out = os.path.join(work, "hyperfine.json")
    wall = [[] for _ in commands]
    cpu = [[] for _ in commands]
    for round_index in range(runs):
        cmd = ["hyperfine", "--style", "none", "--runs", "1", "--export-json", out]
        if round_index == 0:
            cmd += ["--warmup", "1"]
        for name, command in commands:
            cmd += ["-n", name, command]
        subprocess.run(cmd, check=True, stdout=sys.stderr)
        with open(out) as f:
            for i, result in enumerate(json.load(f)["results"]):
                wall[i].append(result["mean"])
                cpu[i].append(result["user"] + result["system"])
    return [statistics.median(t) for t in wall], [statistics.median(t) for t in cpu]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=150_000_000)
    args = parser.parse_args()
    own_work = args.work is None
    work = args.work or tempfile.mkdtemp(prefix="bzip2_bench_")
    try:
        os.makedirs(work, exist_ok=True)
        plain = os.path.join(work, f"tables_{args.size}.txt")
        packed = plain + ".bz2"
        if not os.path.exists(packed):
            log(f"bzip2 decoder: writing {args.size / 1e6:.0f} MB of text tables and compressing them (bzip2 -9)")
            with open(plain, "wb") as f:
                f.write(engine_bench.game_table_text(args.size, 150))
            subprocess.run(["bzip2", "-9", "-k", "-f", plain], check=True)
        if subprocess.run(f"{args.decoder} < {packed} | cmp -s - {plain}", shell=True).returncode:
            raise RuntimeError("bzip2_decode does not reproduce the file")
        load_before = os.getloadavg()[0]
        (ours, lbzip2, bzip2, ours_one, lbzip2_one), (ours_cpu, lbzip2_cpu, bzip2_cpu, ours_one_cpu, lbzip2_one_cpu) = \
            alternate([
                ("bzip2_decode", f"{args.decoder} < {packed} > /dev/null"),
                (f"lbzip2 -dc -n{CORES}", f"lbzip2 -dc -n{CORES} < {packed} > /dev/null"),
                ("bzip2 -dc", f"bzip2 -dc < {packed} > /dev/null"),
                # One core each (both pinned to CPU 0, their helper threads too): our block
                # decoder against lbzip2's own.
                ("bzip2_decode --workers 1", f"taskset -c 0 {args.decoder} --workers 1 < {packed} > /dev/null"),
                ("lbzip2 -dc -n1", f"taskset -c 0 lbzip2 -dc -n1 < {packed} > /dev/null"),
            ], args.runs, work)
        load = f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after"
        rss = engine_bench.peak_rss_kib(f"{args.decoder} < {packed} > /dev/null")
        rss_one = engine_bench.peak_rss_kib(f"{args.decoder} --workers 1 < {packed} > /dev/null")
        per_worker = (rss - rss_one) / max(CORES - 1, 1)
        size = f"{args.size / 1e6:.0f} MB ({os.path.getsize(packed) / 1e6:.0f} MB compressed), {CORES} cores"
        engine_bench.emit(f"decode {args.size / 1e6:.0f} MB vs lbzip2 -n{CORES}", ours, lbzip2, "<= 0.90",
             f"{size}; median of {args.runs}; CPU s ours {ours_cpu:.2f}, lbzip2 {lbzip2_cpu:.2f}; {load}")
        engine_bench.emit(f"decode {args.size / 1e6:.0f} MB vs bzip2 -dc", ours, bzip2, "<= 0.55",
             f"{size}; CPU s ours {ours_cpu:.2f}, bzip2 {bzip2_cpu:.2f}")
        engine_bench.emit("  one core vs lbzip2 -dc -n1", ours_one, lbzip2_one, "<= 1.0",
             f"both pinned to one CPU; CPU s ours {ours_one_cpu:.2f}, lbzip2 {lbzip2_one_cpu:.2f}")
        print(json.dumps({"name": "decoder peak RSS", "value_mib": rss / 1024, "goal": "< 64 MiB",
                          "note": f"{rss_one / 1024:.1f} MiB with one worker, about {per_worker / 1024:.1f} MiB "
                                  "per further worker"}), flush=True)
    finally:
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
