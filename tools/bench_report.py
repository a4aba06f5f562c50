#!/usr/bin/env python3
"""Prints the benchmark tables with their ratios from a Google Benchmark JSON file.

usage: bench_report.py RESULTS.json

Ratios compare figures of one run: each barrier to glibc's pthread_barrier_wait and to the
design's floor (the plainest correct two-phase barrier), the race's time unit to the protocol's
floor, and race_sim's peak memory across race lengths.
"""
import json
import sys


def main(path):
    with open(path) as f:
        results = json.load(f)
    # With repetitions, each figure is the median of its repetitions; otherwise its one run.
    runs = {}
    for b in results["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            runs[b["run_name"]] = b
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("run_name", b["name"]), b)

    def ns(name):
        run = runs[name]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        return run["real_time"] * scale

    print("Barrier: ns per back-to-back episode (ratio to glibc, ratio to two-phase floor)")
    kinds = ["Project", "Glibc", "Std", "SinglePhase", "TwoPhaseFloor"]
    counts = sorted({int(n.split("/")[2]) for n in runs if n.startswith("episode/")})
    print("| barrier | " + " | ".join(f"{n} threads" for n in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for kind in kinds:
        cells = []
        for n in counts:
            name = f"episode/{kind}/{n}/real_time"
            glibc = ns(f"episode/Glibc/{n}/real_time")
            floor = ns(f"episode/TwoPhaseFloor/{n}/real_time")
            t = ns(name)
            cells.append(f"{t:,.0f} ns ({t / glibc:.2f}x, {t / floor:.2f}x)")
        print(f"| {kind} | " + " | ".join(cells) + " |")

    race = next(n for n in runs if n.startswith("race/init/"))
    floor = next(n for n in runs if n.startswith("race/protocol_floor/"))
    # The ns_per_unit counter is inverted, so it holds seconds per unit.
    per_unit_race = runs[race]["ns_per_unit"]
    per_unit_floor = runs[floor]["ns_per_unit"]
    print()
    print("Race: time per unit")
    print("| run | per unit | ratio to floor |")
    print("|---|---|---|")
    print(f"| init | {per_unit_race * 1e9:,.0f} ns | {per_unit_race / per_unit_floor:.3f}x |")
    print(f"| protocol floor | {per_unit_floor * 1e9:,.0f} ns | 1.000x |")

    print()
    print("Reader")
    print("| run | MB/s |")
    print("|---|---|")
    for name in sorted(n for n in runs if n.startswith("reader/")):
        print(f"| {name.split('/')[1]} | {runs[name]['bytes_per_second'] / 1e6:,.1f} |")

    print()
    print("race_sim peak memory")
    print("| units | peak RSS |")
    print("|---|---|")
    memory = sorted((runs[n]["units"], runs[n]["peak_rss_kb"]) for n in runs if n.startswith("race_sim/peak_memory"))
    for units, rss in memory:
        print(f"| {units:,.0f} | {rss:,.0f} KiB |")
    if len(memory) >= 2:
        print(f"ratio longest/shortest: {memory[-1][1] / memory[0][1]:.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
