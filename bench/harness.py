"""Shared timing and printing for the benchmarks.

Every benchmark line compares our call with the peer a careful user would pick, on the
same work, timed the same way (best of `repeat` runs of `number` calls on both sides),
and prints both times and `speed-up = peer time / our time` (above 1: we are faster).
BLAS threads are pinned before numpy is imported, so results do not depend on how
many cores the BLAS happens to grab; the setting is printed once.

Each line is also kept in ROWS; with VANTREL_BENCH_ROWS set to a file, the rows are
appended to it when the script ends, and `python bench/harness.py table FILE` prints
every script's rows as one table (scripts/bench.sh does this).
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])
os.environ.setdefault("MKL_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])
os.environ.setdefault("VANTREL_LOG", "error")

import atexit  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import timeit  # noqa: E402

ROWS = []
_header_printed = False


def best_of(fn, repeat=5, number=1, setup=None):
    """Best time per call over `repeat` runs of `number` calls.

    With `setup`, each run first builds fresh state (untimed) and the calls are
    fn(state); the state is dropped after the clock stops, so neither its making
    nor its release is timed.
    """
    best = math.inf
    for _ in range(repeat):
        state = setup() if setup is not None else None
        t0 = time.perf_counter()
        for _ in range(number):
            if setup is not None:
                fn(state)
            else:
                fn()
        best = min(best, (time.perf_counter() - t0) / number)
        del state
    return best


def best_of_stmt(stmt, globals, repeat=7, number=100_000):
    """Best time per execution of a statement, without a wrapping function call
    (for calls so short that a lambda around them would be most of the cost)."""
    return min(timeit.Timer(stmt, globals=globals).repeat(repeat=repeat, number=number)) / number


def rss_mb(field="VmRSS"):
    """The resident set of this process, in MB (the memory figures' measure); with
    field="VmHWM", its peak (since the process began, or reset_peak())."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_peak():
    """Starts the peak of the resident set (VmHWM) afresh (Linux: /proc/self/clear_refs)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def _fmt(seconds):
    if seconds >= 1:
        return f"{seconds:8.3f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:8.3f} us"
    return f"{seconds * 1e9:8.1f} ns"


def namespace_certs(script):
    """The certificates folder of the test network namespace this process runs in. Outside
    one, `script` (the benchmark's own path) runs again through scripts/netns.sh as root,
    and this process ends with its status; without root it prints that it skips, and the
    answer is None."""
    certs = os.environ.get("VANTREL_NETNS_CERTS")
    if os.environ.get("VANTREL_NETNS") and certs:
        return certs
    name = os.path.splitext(os.path.basename(script))[0]
    if os.geteuid() != 0:
        print(f"{name}: needs the test network namespace (root, scripts/netns.sh); skipping")
        return None
    import subprocess

    netns = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "netns.sh")
    sys.exit(subprocess.call(["bash", netns, sys.executable, os.path.abspath(script)] + sys.argv[1:]))


def header(title):
    global _header_printed
    if not _header_printed:
        print(f"BLAS threads: OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
        _header_printed = True
    print(f"== {title}")


def _fmt_count(count):
    return f"{count:>11,.0f}"


def report(name, size, ours, peer, peer_name, unit="per call"):
    """One benchmark line: our time, the peer's, and the speed-up peer / ours."""
    speedup = peer / ours if ours > 0 else math.inf
    ROWS.append((name, size, ours, peer, peer_name, speedup, "s"))
    print(f"  {name:<38} n={size!s:<9} vantrel {_fmt(ours)}   {peer_name:<16} {_fmt(peer)}   "
          f"speed-up {speedup:7.2f}x  ({unit})")
    return speedup


def report_count(name, size, ours, peer, peer_name, what):
    """One benchmark line of counts instead of times (`what`, such as "instructions", per
    unit of work, as counted on both sides): ours, the peer's, and peer / ours."""
    speedup = peer / ours if ours > 0 else math.inf
    ROWS.append((name, size, ours, peer, peer_name, speedup, what))
    print(f"  {name:<38} n={size!s:<9} vantrel {_fmt_count(ours)}   {peer_name:<16} {_fmt_count(peer)}   "
          f"speed-up {speedup:7.2f}x  ({what})")
    return speedup


def compare(name, size, ours_fn, peer_fn, peer_name, repeat=5, number=1, unit="per call", ours_setup=None,
            peer_setup=None):
    """Times both sides the same way and reports them."""
    ours = best_of(ours_fn, repeat, number, ours_setup)
    peer = best_of(peer_fn, repeat, number, peer_setup)
    return report(name, size, ours, peer, peer_name, unit)


def compare_stmt(name, size, ours_stmt, peer_stmt, peer_name, globals, repeat=7, number=100_000, unit="per call"):
    """compare() for two statements timed in place."""
    ours = best_of_stmt(ours_stmt, globals, repeat, number)
    peer = best_of_stmt(peer_stmt, globals, repeat, number)
    return report(name, size, ours, peer, peer_name, unit)


def agree(what, ours, peer, rtol=1e-9, atol=1e-12):
    """Stops the benchmark when the two sides did not compute the same thing."""
    import numpy as np

    a = np.asarray(ours, dtype=float)
    b = np.asarray(peer, dtype=float)
    if a.shape != b.shape or not np.allclose(a, b, rtol=rtol, atol=atol):
        diff = np.max(np.abs(a - b)) if a.shape == b.shape else f"shapes {a.shape} and {b.shape}"
        sys.exit(f"{what}: vantrel and its peer disagree (largest difference {diff})")


def _save_rows():
    path = os.environ.get("VANTREL_BENCH_ROWS")
    if not path or not ROWS:
        return
    script = os.path.basename(sys.argv[0])
    with open(path, "a", encoding="utf-8") as f:
        for name, size, ours, peer, peer_name, speedup, what in ROWS:
            f.write("\t".join([script, name, str(size), repr(ours), repr(peer), peer_name, repr(speedup), what]) + "\n")


atexit.register(_save_rows)


def print_table(path):
    """All saved rows as one table, in the order the scripts ran (counts, such as
    instructions, shown as counts, times as times)."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            script, name, size, ours, peer, peer_name, speedup, what = line.rstrip("\n").split("\t")
            rows.append((script, name, size, float(ours), float(peer), peer_name, float(speedup), what))
    print(f"BLAS threads: OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; "
          "speed-up = peer time / vantrel time (above 1: vantrel faster)")
    head = f"{'script':<26} {'benchmark':<40} {'n':<10} {'vantrel':>11}   {'peer':<18} {'peer time':>11}   {'speed-up':>8}"
    print(head)
    print("-" * len(head))
    for script, name, size, ours, peer, peer_name, speedup, what in rows:
        show = _fmt if what == "s" else _fmt_count
        print(f"{script:<26} {name:<40} {size:<10} {show(ours):>11}   {peer_name:<18} {show(peer):>11}   "
              f"{speedup:7.2f}x{'' if what == 's' else '  (' + what + ')'}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "table":
        print_table(sys.argv[2])
    else:
        sys.exit("usage: python bench/harness.py table ROWS_FILE")
