#!/usr/bin/env python3
"""Prints the benchmark tables with their ratios from a Google Benchmark JSON file.

usage: bench_report.py RESULTS.json

Ratios compare figures of one run: each barrier to glibc's pthread_barrier_wait and to the
design's floor (the plainest correct two-phase barrier), the race's time unit to the protocol's
floor, race_sim's peak memory across race lengths, and the tools' time per item at two sizes. Sizes (units, records, bytes) are the
ones the benchmarks report, so the tables state what the code really ran. Row names are the
ones bench/README.md uses.
"""
import json
import sys

BARRIER_ROWS = [
    ("Project", "this project"),
    ("Glibc", "glibc `pthread_barrier_wait`"),
    ("Std", "`std::barrier`"),
    ("SinglePhase", "single-phase mutex + cv"),
    ("TwoPhaseFloor", "two-phase floor"),
]


def load_runs(path):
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
    return runs


def ns(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def barrier_table(runs):
    print("Barrier: ns per back-to-back episode (ratio to glibc, ratio to two-phase floor)")
    counts = sorted({int(n.split("/")[2]) for n in runs if n.startswith("episode/")})
    print("| barrier | " + " | ".join(f"{n} threads" for n in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for kind, row in BARRIER_ROWS:
        cells = []
        for n in counts:
            glibc = ns(runs[f"episode/Glibc/{n}/real_time"])
            floor = ns(runs[f"episode/TwoPhaseFloor/{n}/real_time"])
            t = ns(runs[f"episode/{kind}/{n}/real_time"])
            cells.append(f"{t:,.0f} ns ({t / glibc:.2f}x, {t / floor:.2f}x)")
        print(f"| {row} | " + " | ".join(cells) + " |")


def race_table(runs):
    race = runs[next(n for n in runs if n.startswith("race/init/"))]
    floor = runs[next(n for n in runs if n.startswith("race/protocol_floor/"))]
    # The ns_per_unit counter is inverted, so it holds seconds per unit.
    per_unit_race = race["ns_per_unit"]
    per_unit_floor = floor["ns_per_unit"]
    print()
    print(f"Race: time per unit, on a race of {race['units']:,.0f} units")
    print("| race | per unit | ratio to floor |")
    print("|---|---|---|")
    print(f"| `init` | {per_unit_race * 1e9:,.0f} ns | {per_unit_race / per_unit_floor:.2f}x |")
    print(f"| protocol floor | {per_unit_floor * 1e9:,.0f} ns | 1.00x |")


def reader_table(runs):
    names = {
        "read_race_config": "`read_race_config`",
        "race_sim_parse_and_print": "`race_sim` reading the same file and printing its table",
    }
    order = list(names)
    readers = sorted((n for n in runs if n.startswith("reader/")),
                     key=lambda n: order.index(n.split("/")[1]) if n.split("/")[1] in order else 99)
    if not readers:
        return
    first = runs[readers[0]]
    print()
    print(f"Reader: a file of {first['records']:,.0f} records, "
          f"{first['file_bytes'] / 1e6:,.1f} MB")
    print("| reader | MB/s |")
    print("|---|---|")
    for name in readers:
        row = names.get(name.split("/")[1], name.split("/")[1])
        print(f"| {row} | {runs[name]['bytes_per_second'] / 1e6:,.0f} |")


def memory_table(runs):
    memory = sorted((runs[n]["units"], runs[n]["peak_rss_kb"])
                    for n in runs if n.startswith("race_sim/peak_memory"))
    print()
    print("race_sim peak memory")
    print("| race length | peak RSS |")
    print("|---|---|")
    for units, rss in memory:
        print(f"| {units:,.0f} units | {rss:,.0f} KiB |")
    if len(memory) >= 2:
        print(f"ratio longest/shortest: {memory[-1][1] / memory[0][1]:.3f}")


def tools_table(runs):
    rows = [("lint_records", "race_lint: a file of N records", "records", "record"),
            ("race_outcome", "race_lint: the end of a race of N records near unit 2^31",
             "records", "record"),
            ("fold_distinct_runs", "race_check: N repeats that all differ", "runs", "run")]
    printed = False
    for key, title, size, item in rows:
        sizes = sorted((runs[n][size], runs[n]) for n in runs if n.startswith(f"tools/{key}/"))
        if len(sizes) < 2:
            continue
        if not printed:
            print()
            print("Tools: time per item at two sizes (linear work keeps it flat)")
            print("| work | N | per item | ratio to the smaller N |")
            print("|---|---|---|---|")
            printed = True
        base = ns(sizes[0][1]) / sizes[0][0]
        for n, run in sizes:
            per = ns(run) / n
            print(f"| {title} | {n:,.0f} | {per:,.0f} ns per {item} | {per / base:.2f}x |")


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        runs = load_runs(argv[1])
    except (OSError, ValueError, KeyError) as error:
        print(f"bench_report.py: cannot read {argv[1]}: {error}", file=sys.stderr)
        return 1
    barrier_table(runs)
    race_table(runs)
    reader_table(runs)
    memory_table(runs)
    tools_table(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
