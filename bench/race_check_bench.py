#!/usr/bin/env python3
"""Times race_check against the way suites are checked without it, and measures its memory.

usage: race_check_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 5; run from the top folder)

- The baselines: serial shell loops over every file of races/: one that runs race_sim and greps
  the last line for the verdict, and one that compares race_sim's output with the file's .out
  (cmp; the verdict's grep where a file has none), as race_check does.
- race_check --jobs 1 races/, and race_check races/ with every CPU this process may use.
Each is run REPETITIONS times after one warm-up run; the medians are compared.
- Peak resident memory of race_check (through GNU time) on a suite of 1,000 files, and on one endless
  race whose program under test writes without end, stopped at the default 64 MiB output cap.
- What the pictures cost: race_check with --html and --chart against the same run without
  them, on races/ and on one race of 10^6 progress lines (printed by a stand-in for race_sim),
  with the sizes of the page and the charts.
"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from peak_memory import peak_rss_kib

LOOP = ('for f in races/*.txt; do '
        '"$RACE_SIM" "test-file=$f" | tail -n 1 | grep -qx "Correct output." '
        '&& echo "PASS $f" || echo "FAIL $f"; done')
LOOP_CMP = ('for f in races/*.txt; do o="${f%.txt}.out"; '
            'if [ -f "$o" ]; then "$RACE_SIM" "test-file=$f" | cmp -s - "$o"; '
            'else "$RACE_SIM" "test-file=$f" | tail -n 1 | grep -qx "Correct output."; fi '
            '&& echo "PASS $f" || echo "FAIL $f"; done')


def timed(command, env=None, repetitions=5):
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=False)
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def thousand_file_suite(directory):
    suite = os.path.join(directory, "suite")
    os.mkdir(suite)
    with open("races/customary_layout.txt", "rb") as f:
        race = f.read()
    with open("races/customary_layout.out", "rb") as f:
        expected = f.read().split(b"\n", 1)[1]
    for i in range(1000):
        name = f"race{i:04d}"
        with open(os.path.join(suite, name + ".txt"), "wb") as f:
            f.write(race)
        with open(os.path.join(suite, name + ".out"), "wb") as f:
            f.write(b"Entered filename : suite/" + name.encode() + b".txt\n" + expected)
    return suite


def main(argv):
    if len(argv) > 3 or (len(argv) > 1 and argv[1] in ("-h", "--help")):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = argv[1] if len(argv) > 1 else "build"
    repetitions = int(argv[2]) if len(argv) > 2 else 5
    race_sim = os.path.abspath(os.path.join(build, "race_sim"))
    race_check = os.path.abspath(os.path.join(build, "race_check"))
    files = len([n for n in os.listdir("races") if n.endswith(".txt")])
    cpus = len(os.sched_getaffinity(0))

    loop = timed(["bash", "-c", LOOP], env=dict(os.environ, RACE_SIM=race_sim),
                 repetitions=repetitions)
    loop_cmp = timed(["bash", "-c", LOOP_CMP], env=dict(os.environ, RACE_SIM=race_sim),
                     repetitions=repetitions)
    serial = timed([race_check, "--jobs", "1", "races/"], repetitions=repetitions)
    parallel = timed([race_check, "races/"], repetitions=repetitions)
    print(f"race_check on races/ ({files} files, {cpus} CPUs), medians of {repetitions} runs")
    print("| run | wall time | ratio |")
    print("|---|---|---|")
    print(f"| shell loop, race_sim and grep | {loop * 1e3:,.1f} ms | 1.00x |")
    print(f"| shell loop, race_sim and cmp with the .out | {loop_cmp * 1e3:,.1f} ms "
          f"| {loop_cmp / loop:.2f}x |")
    print(f"| `race_check --jobs 1` | {serial * 1e3:,.1f} ms | {serial / loop:.2f}x the loop, "
          f"{serial / loop_cmp:.2f}x the cmp loop |")
    print(f"| `race_check` (all CPUs) | {parallel * 1e3:,.1f} ms | "
          f"{loop / parallel:.2f}x faster than the loop |")
    print(f"target: --jobs 1 at most 1.10x the loop; all CPUs at least "
          f"{0.6 * min(cpus, files):.1f}x faster (0.6 x min(CPUs, files))")

    scratch = tempfile.mkdtemp(prefix="ptk_race_check_bench.")
    try:
        suite = thousand_file_suite(scratch)
        endless = os.path.join(scratch, "endless")
        os.mkdir(endless)
        with open(os.path.join(endless, "endless.txt"), "w") as f:
            f.write("1 0 0 0 1 10 0 T\n")
        suite_rss = peak_rss_kib([race_check, suite])
        endless_rss = peak_rss_kib([race_check, "--race-sim", shutil.which("yes"), "--jobs", "1",
                                    "--timeout", "300", endless])
    finally:
        shutil.rmtree(scratch)
    print()
    print("| race_check run | peak RSS |")
    print("|---|---|")
    print(f"| a suite of 1,000 files | {suite_rss:,} KiB |")
    print(f"| one endless output, stopped at the 64 MiB cap | {endless_rss:,} KiB |")
    report_costs(race_check, repetitions)
    return 0


MILLION = """#!/bin/sh
printf '| Total distance  : 2000000    |\\n'
awk 'BEGIN { for (u = 0; u < 1000000; u++) printf "Hare distance %d and turtle distance %d at time unit %d\\n", u, 2 * u, u }'
echo 'Correct output.'
"""


def report_costs(race_check, repetitions):
    scratch = tempfile.mkdtemp(prefix="ptk_race_check_bench.")
    try:
        stand_in = os.path.join(scratch, "million.sh")
        with open(stand_in, "w") as f:
            f.write(MILLION)
        os.chmod(stand_in, 0o755)
        big = os.path.join(scratch, "big")
        os.mkdir(big)
        with open(os.path.join(big, "big.txt"), "w") as f:
            f.write("1 2 1 0 1 2000000 0 T\n")
        page = os.path.join(scratch, "report.html")
        charts = os.path.join(scratch, "charts")
        cases = [(f"races/ ({len(glob.glob('races/*.txt'))} files)", [race_check, "races/"]),
                 ("one race of 10^6 progress lines",
                  [race_check, "--race-sim", stand_in, "--max-output", "200000000", big])]
        print()
        print("| suite | runs alone | with --html and --chart | ratio | page | charts |")
        print("|---|---|---|---|---|---|")
        for name, command in cases:
            plain = timed(command, repetitions=repetitions)
            pictured = timed(command + ["--html", page, "--chart", charts], repetitions=repetitions)
            chart_bytes = sum(os.path.getsize(os.path.join(charts, n)) for n in os.listdir(charts))
            print(f"| {name} | {plain * 1e3:,.1f} ms | {pictured * 1e3:,.1f} ms | "
                  f"{pictured / plain:.2f}x | {os.path.getsize(page) / 1024:,.0f} KiB | "
                  f"{chart_bytes / 1024:,.0f} KiB |")
            shutil.rmtree(charts)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
