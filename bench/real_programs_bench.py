#!/usr/bin/env python3
"""What sync_trace costs on programs nobody wrote for it.

usage: real_programs_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 5; run from the top)
With PTK_BENCH_SMOKE set, every size shrinks and each measurement runs once (what CI runs).

Rows (each the whole command, untraced and under `sync_trace --no-json`, runs alternated, the
median of REPETITIONS of each after a warm-up, and their ratio):
- pigz -p 8, xz -T8 -0 and sort --parallel=8 on one input of 200 MB of text (a program that is
  not installed gets a line saying so);
- bench/ptk_queue (a std::mutex queue, two operations per item) on 10^6 items, traced whole with
  --keep last (each thread's latest events kept) and with --keep first at the default cap;
- bench/ptk_threads_in_turn: 3,000 and 30,000 threads created one after another, with the
  program's peak memory untraced and under the tracer, and sync_trace's own;
- sync_trace's own peak memory under --keep last on the queue at 10^5 and 10^6 items: flat in
  the length of the run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from peak_memory import peak_rss_kib

SMOKE = os.environ.get("PTK_BENCH_SMOKE") is not None
INPUT_MB = 4 if SMOKE else 200
QUEUE_ITEMS = 20000 if SMOKE else 1000000
THREADS = 300 if SMOKE else 3000


def wall(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def paired(repetitions, plain, traced):
    """Medians of both, runs alternated (after one warm-up of each)."""
    wall(plain)
    wall(traced)
    a, b = [], []
    for _ in range(repetitions):
        a.append(wall(plain))
        b.append(wall(traced))
    return statistics.median(a), statistics.median(b)


def text_input(directory):
    """INPUT_MB of lines of words: compressible as text is, sortable."""
    path = os.path.join(directory, "input.txt")
    words = [w.encode() for w in "the quick brown fox jumps over a lazy dog while seven "
             "sleepy cats watch from under an old red barn".split()]
    line = 0
    with open(path, "wb") as out:
        written = 0
        while written < INPUT_MB << 20:
            chunk = bytearray()
            for _ in range(4096):
                line += 1
                chunk += b" ".join(words[(line * k) % len(words)] for k in (3, 5, 7, 11))
                chunk += b" %d\n" % ((line * 2654435761) % 1000003)
            out.write(chunk)
            written += len(chunk)
    return path


def row(label, plain_s, traced_s):
    print(f"| {label} | {plain_s * 1000:,.1f} ms | {traced_s * 1000:,.1f} ms | "
          f"{traced_s / plain_s:.2f}x |")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repetitions = 1 if SMOKE else (int(sys.argv[2]) if len(sys.argv) > 2 else 5)
    sync_trace = os.path.join(build, "sync_trace")
    queue = os.path.join(build, "bench", "ptk_queue")
    in_turn = os.path.join(build, "bench", "ptk_threads_in_turn")
    with tempfile.TemporaryDirectory(prefix="ptk_real_bench.") as scratch:
        tracer = [sync_trace, "--no-json", "--"]
        data = text_input(scratch)
        print(f"Whole commands, medians of {repetitions}, runs alternated:\n")
        print("| program | untraced | traced | ratio |")
        print("|---|---|---|---|")
        programs = [
            ("pigz -p 8", ["pigz", "-p", "8", "-c", data]),
            ("xz -T8 -0", ["xz", "-T8", "-0", "-c", data]),
            ("sort --parallel=8", ["sort", "--parallel=8", "-o", os.devnull, data]),
        ]
        for label, command in programs:
            if shutil.which(command[0]) is None:
                print(f"| {label} | not installed | | |")
                continue
            row(f"{label}, {INPUT_MB} MB", *paired(repetitions, command, tracer + command))
        items = [queue, str(QUEUE_ITEMS)]
        for keep in ("last", "first"):
            row(f"std::mutex queue, {QUEUE_ITEMS:,} items, --keep {keep}",
                *paired(repetitions, items,
                        [sync_trace, "--no-json", "--keep", keep, "--"] + items))
        counts = (THREADS, 10 * THREADS)
        for count in counts:
            threads = [in_turn, str(count)]
            row(f"{count:,} threads in turn", *paired(repetitions, threads, tracer + threads))
        print("\nPeak memory (GNU time's %M):\n")
        print("| run | peak RSS |")
        print("|---|---|")
        for count in counts:
            threads = [in_turn, str(count)]
            print(f"| {count:,} threads in turn, untraced | {peak_rss_kib(threads):,} KiB |")
            print(f"| {count:,} threads in turn, the program under the tracer | "
                  f"{peak_rss_kib(threads, wrapper=tracer):,} KiB |")
            print(f"| {count:,} threads in turn, sync_trace (the whole command) | "
                  f"{peak_rss_kib(tracer + threads):,} KiB |")
        for n in (QUEUE_ITEMS // 10, QUEUE_ITEMS):
            command = [sync_trace, "--no-json", "--keep", "last", "--", queue, str(n)]
            print(f"| sync_trace --keep last, queue of {n:,} items (the whole command) | "
                  f"{peak_rss_kib(command):,} KiB |")


if __name__ == "__main__":
    main()
