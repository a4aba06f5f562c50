#!/usr/bin/env python3
"""What the controlled scheduler costs, and how soon each strategy finds a bug.

usage: schedule_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 3; run from the top folder)
With PTK_BENCH_SMOKE set, every size shrinks and each measurement runs once (what CI runs).

- race_sim on the 20,000-unit race: untraced, traced (sync_trace) and scheduled (one schedule
  of sync_trace --explore), and the scheduled run's decisions.
- One hand-off between two threads (bench/handoff.c): through a futex (the floor) and through a
  mutex and a condition variable, untraced and scheduled; the scheduled cost per decision.
- Schedules per second of race_check --explore 100 on races/ (46 files).
- Schedules to the first failure, for each bug of tests/sync_trace/sched_bugs.c: each strategy
  with seed 1 (sync_trace --explore 1000), against --chaos runs with seeds 1, 2, ... (at most
  100; a run that does not end in 2 s counts as failed: it hangs).
Medians of REPETITIONS runs after a warm-up.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

SMOKE = os.environ.get("PTK_BENCH_SMOKE") is not None
UNITS = 1000 if SMOKE else 20000
ROUNDS = 2000 if SMOKE else 20000
BUGS = ["abba", "lost_signal", "if_for_while", "barrier_signal", "atomicity", "philosophers"]


def wall(command, cwd=None, env=None, timeout=None):
    start = time.perf_counter()
    try:
        result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=timeout, check=False)
        return time.perf_counter() - start, result.returncode, result.stderr.decode()
    except subprocess.TimeoutExpired:
        return time.perf_counter() - start, None, ""


def median_wall(repetitions, command, cwd=None):
    wall(command, cwd)
    return statistics.median(wall(command, cwd)[0] for _ in range(repetitions))


def decisions(sync_trace, command, scratch):
    schedule = os.path.join(scratch, "count.schedule")
    expect = os.path.join(scratch, "nothing")
    open(expect, "w").close()
    subprocess.run([sync_trace, "--no-json", "--explore", "1", "--no-minimize", "--expect",
                    expect, "--schedule-out", schedule, "--"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(schedule) as f:
        for line in f:
            if line.startswith("decisions "):
                return int(line.split()[1])
    return 0


def race(build, scratch, repetitions):
    sync_trace = os.path.join(build, "sync_trace")
    path = os.path.join(scratch, f"race{UNITS}.txt")
    with open(path, "w") as f:
        f.write(f"100 1 1 1000000 1 {UNITS} 0 T\n")
    command = [os.path.join(build, "race_sim"), "test-file=" + path]
    plain = median_wall(repetitions, command)
    traced = median_wall(repetitions, [sync_trace, "--no-json", "--"] + command)
    scheduled = median_wall(repetitions, [sync_trace, "--no-json", "--explore", "1", "--"] + command)
    n = decisions(sync_trace, command, scratch)
    print(f"| race_sim, {UNITS:,} units | {plain * 1e3:,.0f} ms | {traced * 1e3:,.0f} ms "
          f"({traced / plain:.2f}x) | {scheduled * 1e3:,.0f} ms ({scheduled / plain:.2f}x) "
          f"| {n:,} decisions |")


def handoff(build, scratch, repetitions):
    sync_trace = os.path.join(build, "sync_trace")
    program = os.path.join(build, "bench", "ptk_handoff")
    futex = median_wall(repetitions, [program, "futex", str(ROUNDS)])
    cond = median_wall(repetitions, [program, "cond", str(ROUNDS)])
    command = [program, "cond", str(ROUNDS)]
    scheduled = median_wall(repetitions, [sync_trace, "--no-json", "--explore", "1", "--"] + command)
    n = decisions(sync_trace, command, scratch)
    print(f"| hand-off, {ROUNDS:,} rounds | futex {futex / ROUNDS / 2 * 1e9:,.0f} ns | condition "
          f"{cond / ROUNDS / 2 * 1e9:,.0f} ns | scheduled {scheduled / ROUNDS / 2 * 1e9:,.0f} ns "
          f"| {scheduled / n * 1e9:,.0f} ns per decision ({n:,}) |")


def race_check_rate(build, scratch, repetitions):
    runs = 10 if SMOKE else 100
    seconds = median_wall(repetitions, [os.path.join(build, "race_check"), "--explore", str(runs),
                                        "--schedules", os.path.join(scratch, "schedules"), "races"])
    print(f"| race_check --explore {runs} races/ | {seconds:.2f} s | {46 * runs / seconds:,.0f} "
          f"schedules/s |")


def first_failures(build, scratch):
    sync_trace = os.path.join(build, "sync_trace")
    program = os.path.join(build, "tests", "sync_trace_sched_bugs")
    library = os.path.join(build, "libptk_trace.so")
    if not os.path.exists(program):
        print("(tests/sync_trace/sched_bugs.c is not built: no table of first failures)")
        return
    print("| bug | random | pct:3 | dfs:2 | --chaos (runs) |")
    print("|---|---|---|---|---|")
    for bug in BUGS[:2] if SMOKE else BUGS:
        row = [bug]
        for strategy in ("random", "pct", "dfs"):
            _, _, err = wall([sync_trace, "--no-json", "--no-minimize", "--explore", "1000",
                              "--strategy", strategy, "--schedule-out",
                              os.path.join(scratch, "b.schedule"), "--", program, bug],
                             cwd=scratch)
            m = re.search(r"failed on schedule (\d+)", err)
            row.append(m.group(1) if m else "not in 1000")
        found = "not in 100"
        for seed in range(1, (5 if SMOKE else 100) + 1):
            env = dict(os.environ, LD_PRELOAD=library, CHAOS_SEED=str(seed))
            _, status, _ = wall([program, bug], env=env, timeout=2)
            if status != 0:
                found = str(seed)
                break
        row.append(found)
        print("| " + " | ".join(row) + " |")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repetitions = 1 if SMOKE else int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="ptk_schedule_bench") as scratch:
        print("| run | untraced | traced | scheduled | |")
        print("|---|---|---|---|---|")
        race(build, scratch, repetitions)
        handoff(build, scratch, repetitions)
        print()
        print("| command | time | rate |")
        print("|---|---|---|")
        race_check_rate(build, scratch, repetitions)
        print()
        first_failures(build, scratch)


if __name__ == "__main__":
    main()
