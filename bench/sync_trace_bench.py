#!/usr/bin/env python3
"""What sync_trace costs: per traced call, on a long race, in bytes and in memory.

usage: sync_trace_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 3; run from the top folder)
With PTK_BENCH_SMOKE set, every size shrinks and each measurement runs once (what CI runs).

- Per call: bench/ptk_trace_bench (pthread calls in a loop, a fixed number of iterations) run
  as it is and under sync_trace; the difference per iteration over the events per iteration is
  the cost of one traced event.
- race_sim on the 20,000-unit race (the race benchmark's), untraced and traced: while the program
  runs (sync_trace's own measure, from the program's start to its end, "program_ns") and for the
  whole command (the trace read, named and written), with the default cap of 1,000,000 events
  and with a cap above the race's events; the JSON's bytes per event.
- Peak memory (GNU time's %M): race_sim untraced and with the tracer preloaded (and a trace
  directory of its own), on a race of a quarter of the length and on the whole, and the whole
  traced command (sync_trace's own reading of the trace included).
Medians of REPETITIONS runs after a warm-up.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from peak_memory import peak_rss_kib

SMOKE = os.environ.get("PTK_BENCH_SMOKE") is not None
UNITS = 1000 if SMOKE else 20000
RAW_RECORD_BYTES = 80                         # sizeof(Event)


def race_file(directory, units):
    path = os.path.join(directory, f"race{units}.txt")
    with open(path, "w") as f:
        f.write(f"100 1 1 1000000 1 {units} 0 T\n")
    return path


def wall(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return time.perf_counter() - start


def median_of(repetitions, measure):
    measure()
    return statistics.median(measure() for _ in range(repetitions))


def per_call(build, scratch, repetitions):
    bench = os.path.join(build, "bench", "ptk_trace_bench")
    results = {}
    for label, prefix in (("untraced", []),
                          ("traced", [os.path.join(build, "sync_trace"), "--max-events",
                                      "8000000", "-o", os.path.join(scratch, "calls.json"),
                                      "--"])):
        out = os.path.join(scratch, f"calls-{label}.json")
        subprocess.run(prefix + [bench, f"--benchmark_repetitions={repetitions}",
                                 f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            runs = json.load(f)["benchmarks"]
        for run in runs:
            if run.get("aggregate_name") == "median" or (repetitions == 1 and "aggregate_name" not in run):
                name = run["run_name"].split("/")[1]
                results.setdefault(name, {})[label] = (run["real_time"], run["events_per_iteration"])
    print("| call | untraced | traced | ratio | cost per traced event |")
    print("|---|---|---|---|---|")
    for name, by in results.items():
        (plain, events), (traced, _) = by["untraced"], by["traced"]
        print(f"| {name} | {plain:,.1f} ns | {traced:,.1f} ns | {traced / plain:.1f}x "
              f"| {(traced - plain) / events:,.0f} ns |")


def program_ns(trace):
    with open(trace) as f:
        head = f.read(4096)
    start = head.index('"program_ns":') + len('"program_ns":')
    end = start
    while head[end].isdigit():
        end += 1
    other = json.loads(head[head.index('"otherData":') + 12:head.index(',"traceEvents"')])
    return int(head[start:end]), other


def long_race(build, scratch, repetitions):
    race_sim = os.path.join(build, "race_sim")
    sync_trace = os.path.join(build, "sync_trace")
    race = race_file(scratch, UNITS)
    trace = os.path.join(scratch, "race.json")
    caps = (1000000, 4000000)
    # Interleaved, one untraced run and one traced run per cap in each round, so that a machine
    # whose speed drifts during the benchmark changes both sides of a ratio alike.
    rounds = []
    for round_number in range(repetitions + 1):
        row = {"untraced": wall([race_sim, f"test-file={race}"])}
        for cap in caps:
            whole = wall([sync_trace, "--max-events", str(cap), "-o", trace, race_sim,
                          f"test-file={race}"])
            ran, other = program_ns(trace)
            row[cap] = (ran / 1e9, whole, other, os.path.getsize(trace))
        if round_number > 0:
            rounds.append(row)
    untraced = statistics.median(r["untraced"] for r in rounds)
    print(f"| race_sim, {UNITS:,} units | while it runs | ratio | whole command | ratio "
          "| events kept | dropped | JSON | per event |")
    print("|---|---|---|---|---|---|---|---|---|")
    print(f"| untraced | {untraced:.3f} s | 1.00x | {untraced:.3f} s | 1.00x | - | - | - | - |")
    for cap in caps:
        ran = statistics.median(r[cap][0] for r in rounds)
        whole = statistics.median(r[cap][1] for r in rounds)
        ran_ratio = statistics.median(r[cap][0] / r["untraced"] for r in rounds)
        whole_ratio = statistics.median(r[cap][1] / r["untraced"] for r in rounds)
        other, size = rounds[-1][cap][2], rounds[-1][cap][3]
        kept = other["events_kept"]
        print(f"| traced, cap {cap:,} | {ran:.3f} s | {ran_ratio:.2f}x | {whole:.3f} s "
              f"| {whole_ratio:.2f}x | {kept:,} | {other['events_dropped']:,} "
              f"| {size / 2**20:,.1f} MiB | {size / max(kept, 1):.0f} B |")
    print(f"\nRatios are medians of the rounds' own ratios. Raw trace: {RAW_RECORD_BYTES} B per "
          "record while the program runs (an uncontended lock and its unlock share one, and so "
          "does the next such pair).")


def memory(build, scratch):
    race_sim = os.path.join(build, "race_sim")
    print("\n| run | race of | peak RSS |")
    print("|---|---|---|")
    for units in (UNITS // 4, UNITS):
        race = race_file(scratch, units)
        plain = peak_rss_kib([race_sim, f"test-file={race}"])
        # The program's own peak with the tracer in it: GNU time runs under sync_trace and
        # measures its child, race_sim, alone.
        preloaded = peak_rss_kib([race_sim, f"test-file={race}"],
                                 wrapper=[os.path.join(build, "sync_trace"), "--no-json", "--"])
        whole = peak_rss_kib([os.path.join(build, "sync_trace"), "-o",
                              os.path.join(scratch, "m.json"), race_sim, f"test-file={race}"])
        print(f"| race_sim untraced | {units:,} units | {plain:,} KiB |")
        print(f"| race_sim with the tracer | {units:,} units | {preloaded:,} KiB |")
        print(f"| the whole sync_trace command (cap 1,000,000) | {units:,} units | {whole:,} KiB |")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repetitions = 1 if SMOKE else int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = tempfile.mkdtemp(prefix="ptk-trace-bench.")
    try:
        per_call(build, scratch, repetitions)
        print()
        long_race(build, scratch, repetitions)
        memory(build, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
