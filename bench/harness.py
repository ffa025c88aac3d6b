"""Shared timing and printing for the benchmarks.

Every benchmark line compares our call with the peer a careful user would pick, on the
same work, timed the same way (best of `repeat` runs of `number` calls on both sides),
and prints both times and `speed-up = peer time / our time` (above 1: we are faster).
BLAS threads are pinned before numpy is imported, so results do not depend on how
many cores the BLAS happens to grab; the setting is printed once.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])
os.environ.setdefault("MKL_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])
os.environ.setdefault("VANTREL_LOG", "error")

import math  # noqa: E402
import time  # noqa: E402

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


def _fmt(seconds):
    if seconds >= 1:
        return f"{seconds:8.3f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:8.3f} us"
    return f"{seconds * 1e9:8.1f} ns"


def header(title):
    global _header_printed
    if not _header_printed:
        print(f"BLAS threads: OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
        _header_printed = True
    print(f"== {title}")


def report(name, size, ours, peer, peer_name, unit="per call"):
    """One benchmark line: our time, the peer's, and the speed-up peer / ours."""
    speedup = peer / ours if ours > 0 else math.inf
    ROWS.append((name, size, ours, peer, peer_name, speedup))
    print(f"  {name:<38} n={size!s:<9} vantrel {_fmt(ours)}   {peer_name:<16} {_fmt(peer)}   "
          f"speed-up {speedup:7.2f}x  ({unit})")
    return speedup


def compare(name, size, ours_fn, peer_fn, peer_name, repeat=5, number=1, unit="per call", ours_setup=None,
            peer_setup=None):
    """Times both sides the same way and reports them."""
    ours = best_of(ours_fn, repeat, number, ours_setup)
    peer = best_of(peer_fn, repeat, number, peer_setup)
    return report(name, size, ours, peer, peer_name, unit)
