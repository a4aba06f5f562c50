#!/usr/bin/env python3
"""What the box costs pthread_grade: one run, and the kit's own submission graded whole.

usage: box_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 5; run from the top folder)

- One run of a program that does nothing (/bin/true), through ptk_box in a box of the default
  run limits, against the program run directly: the box's own cost per run. Then 30 explored
  schedules of barrier_pingpong under sync_trace, in a box (one box for them all) and without.
- The kit's own submission (this tree) graded by pthread_grade with the default rubric, with its
  boxes and with --no-sandbox.
Each is run REPETITIONS times after one warm-up run (the grading: REPETITIONS // 2, at least 1);
the medians are compared. With PTK_BENCH_SMOKE=1, each runs once and the grading uses a rubric
of 2 schedules and no race files, so that the benchmark cannot rot.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, repetitions, cwd=None):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                   cwd=cwd)
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       cwd=cwd)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def spec_file(directory):
    """A box of the default run limits, with a user of its own under root."""
    spec = {"version": 1}
    if os.geteuid() == 0:
        spec["uid"] = spec["gid"] = 0x7c000000 + (os.getpid() & 0xffff)
    path = os.path.join(directory, "run.box")
    with open(path, "w") as f:
        json.dump(spec, f)
    return path


def main(argv):
    if len(argv) > 3 or (len(argv) > 1 and argv[1] in ("-h", "--help")):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = os.path.abspath(argv[1] if len(argv) > 1 else "build")
    smoke = os.environ.get("PTK_BENCH_SMOKE") == "1"
    repetitions = 1 if smoke else int(argv[2]) if len(argv) > 2 else 5
    box = os.path.join(build, "ptk_box")
    probe = subprocess.run([box, "--probe"], capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        print("box rows skipped: " + probe.stderr.strip())
        return 0
    cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="ptk_box_bench.") as scratch:
        os.chmod(scratch, 0o755)
        spec = spec_file(scratch)
        boxed = timed([box, "--spec", spec, "--program", "/bin/true", "--", "true"], repetitions)
        plain = timed(["/bin/true"], repetitions)
        pingpong = os.path.join(build, "barrier_pingpong")
        sync_trace = os.path.join(build, "sync_trace")
        explore = [sync_trace, "--explore", "30", "--no-json", "--", pingpong]
        explored_boxed = timed(explore[:1] + ["--box", spec] + explore[1:], repetitions,
                               cwd=scratch)
        explored = timed(explore, repetitions, cwd=scratch)
        print(f"one run ({cpus} CPUs), medians of {repetitions}: /bin/true {plain * 1e3:.1f} ms, "
              f"in a box {boxed * 1e3:.1f} ms: the box costs {(boxed - plain) * 1e3:.1f} ms")
        print(f"30 schedules of barrier_pingpong: {explored * 1e3:.0f} ms, in a box "
              f"{explored_boxed * 1e3:.0f} ms ({explored_boxed / explored:.2f}x)")
        grade = [os.path.join(build, "pthread_grade"), "."]
        if smoke:
            rubric = os.path.join(scratch, "smoke.json")
            with open(rubric, "w") as f:
                json.dump({"explore": 2, "plain_runs": 0, "pause_seconds": 0.2,
                           "kit_suite": False}, f)
            grade += ["--rubric", rubric]
        runs = max(1, repetitions // 2)
        sandboxed = timed(grade, runs)
        unboxed = timed(grade + ["--no-sandbox"], runs)
        print(f"the kit's submission graded, medians of {runs}: {sandboxed:.1f} s in boxes, "
              f"{unboxed:.1f} s with --no-sandbox ({sandboxed / unboxed:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
