"""Peak resident memory of a whole command, for the benchmarks.

The kernel counts in a child's peak (wait4's ru_maxrss) the memory of the process it was forked
or spawned from, so a child of a Python interpreter never reports less than the interpreter.
GNU time is small: its own peak, about 1 MiB, is the floor of every figure measured through it.
"""
import subprocess
import tempfile

TIME = "/usr/bin/time"


def peak_rss_kib(command, env=None, wrapper=()):
    """The peak of `command`; `wrapper` (a command prefix, such as sync_trace's) runs GNU time
    itself, so that only `command` is measured."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(list(wrapper) + [TIME, "-f", "%M", "-o", out.name] + command, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return int(out.read().strip().splitlines()[-1])
