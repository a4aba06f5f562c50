#!/usr/bin/env python3
"""What a traced event costs, in the program and after it, against LTTng-UST's pthread wrapper.

usage: trace_cost_bench.py [BUILD_DIR] [REPETITIONS]   (defaults: build 3; run from the top folder)
With PTK_BENCH_SMOKE set, every size shrinks and each measurement runs once (what CI runs).

- Per event: bench/ptk_lock_pairs (lock and unlock pairs alone, on one thread or on two that
  share the mutex) untraced, under sync_trace with every event kept (--keep first, a cap above
  the run's events; and so with PTK_TRACE_CLOCK=monotonic, every time a clock_gettime where the
  tracer would read the time-stamp counter), with the cap used up at once (--max-events 1000: every event only
  counted), in a ring (--keep last), and under an LTTng session with liblttng-ust-pthread-wrapper
  preloaded when it is installed (3 events per pair: request, acquisition, release). The cost
  of an event is the difference from the untraced run over the events, the time of the pairs
  alone as the program measures it.
- After the run: uncontended pairs of 10^5, 10^6, 10^7 and 2 x 10^7 events, all kept: the whole command
  less the program's own time, per kept event, and sync_trace's peak memory.
- Whole commands, every event kept: 10^6 contended pairs and a 200,000-round condition
  ping-pong (bench/ptk_handoff cond), against the program untraced.
Medians of REPETITIONS runs after a warm-up; the runs of one row alternate with the untraced
run, so that a machine whose speed drifts changes both sides of a ratio alike.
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
PAIRS = 10000 if SMOKE else 1000000
POST_RUN_EVENTS = (10**4, 10**5) if SMOKE else (10**5, 10**6, 10**7, 2 * 10**7)
PING_PONG_ROUNDS = 2000 if SMOKE else 200000
LTTNG_WRAPPER = "liblttng-ust-pthread-wrapper.so.1"


def wall(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def loop_seconds(command, env=None):
    """The pairs' own time, as ptk_lock_pairs prints it ("N pairs in T ns")."""
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    return int(out.split()[-2]) / 1e9


def program_seconds(trace):
    with open(trace) as f:
        other = json.load(f)["otherData"]
    return other["program_ns"] / 1e9, other["events_kept"]


def lttng_available():
    if shutil.which("lttng") is None:
        return False
    found = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    return LTTNG_WRAPPER in found


def session_daemons():
    found = subprocess.run(["pgrep", "-x", "lttng-sessiond"], capture_output=True, text=True)
    return set(found.stdout.split())


class LttngSession:
    """One LTTng session that records the wrapper's events, in a home of its own. The session
    daemon that `lttng create` starts when none runs is stopped again by close()."""

    def __init__(self, scratch):
        self.env = dict(os.environ, LTTNG_HOME=os.path.join(scratch, "lttng-home"))
        os.makedirs(self.env["LTTNG_HOME"], exist_ok=True)
        self.name = f"ptk-bench-{os.getpid()}"
        self.output = os.path.join(scratch, "lttng-trace")
        self.daemons_before = session_daemons()

    def close(self):
        for pid in session_daemons() - self.daemons_before:
            subprocess.run(["kill", pid], check=False)

    def run(self, command):
        """The command's wall time with the wrapper preloaded, inside a started session."""
        lttng = lambda *args: subprocess.run(["lttng", *args], env=self.env, check=True,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                             timeout=60)
        lttng("create", self.name, f"--output={self.output}")
        try:
            lttng("enable-event", "-u", "lttng_ust_pthread:*")
            lttng("start")
            seconds = loop_seconds(command, env=dict(self.env, LD_PRELOAD=LTTNG_WRAPPER))
            lttng("stop")
        finally:
            lttng("destroy", self.name)
            shutil.rmtree(self.output, ignore_errors=True)
        return seconds


def per_event(build, scratch, repetitions):
    sync_trace = os.path.join(build, "sync_trace")
    pairs_program = os.path.join(build, "bench", "ptk_lock_pairs")
    trace = os.path.join(scratch, "pairs.json")
    session = LttngSession(scratch) if lttng_available() else None
    lttng_missing = session is None
    kept = ["--keep", "first", "--max-events", str(4 * PAIRS)]
    monotonic = dict(os.environ, PTK_TRACE_CLOCK="monotonic")
    tracers = {  # options, environment
        "sync_trace, every event kept": (kept, None),
        "sync_trace, every event kept, clock_gettime's clock": (kept, monotonic),
        "sync_trace, past the cap": (["--keep", "first", "--max-events", "1000"], None),
        "sync_trace, in a ring (--keep last)": (["--keep", "last"], None),
    }
    print(f"| {PAIRS:,} pairs | untraced | tracer | traced program | per pair | per event |")
    print("|---|---|---|---|---|---|")
    for mode in ("uncontended", "contended"):
        command = [pairs_program, mode, str(PAIRS)]
        rows = {name: [] for name in tracers}
        if session is not None:
            rows["LTTng-UST pthread wrapper"] = []
        untraced = []
        for round_number in range(repetitions + 1):
            plain = loop_seconds(command)
            for name, (options, env) in tracers.items():
                seconds = loop_seconds([sync_trace, *options, "-o", trace, *command], env=env)
                if round_number > 0:
                    rows[name].append((seconds, 2))
            if session is not None:
                try:
                    seconds = session.run(command)
                except subprocess.SubprocessError as failure:
                    print(f"(no LTTng row: {' '.join(failure.cmd)} failed or hung)")
                    session.close()
                    session = None
                    del rows["LTTng-UST pthread wrapper"]
                    continue
                if round_number > 0:
                    rows["LTTng-UST pthread wrapper"].append((seconds, 3))
            if round_number > 0:
                untraced.append(plain)
        base = statistics.median(untraced)
        for name, runs in rows.items():
            traced = statistics.median(seconds for seconds, _ in runs)
            per_pair = (traced - base) / PAIRS * 1e9
            print(f"| {mode} | {base * 1e3:,.1f} ms | {name} | {traced * 1e3:,.1f} ms "
                  f"| {per_pair:,.0f} ns | {per_pair / runs[0][1]:,.0f} ns |")
    if lttng_missing:
        print(f"\n(no LTTng row: lttng and {LTTNG_WRAPPER} are not installed; "
              "make bench installs them)")
    elif session is not None:
        session.close()


def after_the_run(build, scratch, repetitions):
    sync_trace = os.path.join(build, "sync_trace")
    pairs_program = os.path.join(build, "bench", "ptk_lock_pairs")
    trace = os.path.join(scratch, "after.json")
    print("\n| events kept | whole command | the program | after it | per kept event "
          "| sync_trace's peak RSS | per kept event |")
    print("|---|---|---|---|---|---|---|")
    for events in POST_RUN_EVENTS:
        command = [sync_trace, "--max-events", str(events + 1000), "-o", trace, pairs_program,
                   "uncontended", str(events // 2)]
        runs = []
        for round_number in range(repetitions + 1):
            whole = wall(command)
            program, kept = program_seconds(trace)
            if round_number > 0:
                runs.append((whole, program, kept))
        whole = statistics.median(r[0] for r in runs)
        program = statistics.median(r[1] for r in runs)
        after = statistics.median(r[0] - r[1] for r in runs)
        kept = runs[-1][2]
        peak = peak_rss_kib(command)
        print(f"| {kept:,} | {whole:.3f} s | {program:.3f} s | {after:.3f} s "
              f"| {after / kept * 1e9:,.0f} ns | {peak:,} KiB | {peak * 1024 / kept:,.1f} B |")


def whole_commands(build, scratch, repetitions):
    sync_trace = os.path.join(build, "sync_trace")
    trace = os.path.join(scratch, "whole.json")
    workloads = {
        f"{PAIRS:,} contended pairs": [os.path.join(build, "bench", "ptk_lock_pairs"),
                                       "contended", str(PAIRS)],
        f"condition ping-pong, {PING_PONG_ROUNDS:,} rounds":
            [os.path.join(build, "bench", "ptk_handoff"), "cond", str(PING_PONG_ROUNDS)],
    }
    print("\n| every event kept | untraced | traced, whole command | ratio | events kept "
          "| JSON |")
    print("|---|---|---|---|---|---|")
    for name, command in workloads.items():
        plain, traced = [], []
        for round_number in range(repetitions + 1):
            p = wall(command)
            t = wall([sync_trace, "--max-events", "100000000", "-o", trace, *command])
            if round_number > 0:
                plain.append(p)
                traced.append(t)
        _, kept = program_seconds(trace)
        ratio = statistics.median(t / p for t, p in zip(traced, plain))
        print(f"| {name} | {statistics.median(plain) * 1e3:,.1f} ms "
              f"| {statistics.median(traced) * 1e3:,.1f} ms | {ratio:.2f}x | {kept:,} "
              f"| {os.path.getsize(trace) / 2**20:,.1f} MiB |")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repetitions = 1 if SMOKE else int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = tempfile.mkdtemp(prefix="ptk-trace-cost.")
    try:
        per_event(build, scratch, repetitions)
        after_the_run(build, scratch, repetitions)
        whole_commands(build, scratch, repetitions)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
