"""What the store costs on the order path: a paper round trip (submit, then a tick that
fills it) and order entry alone (submit, the order rests), with a store file and without
one, beside the same work of the plain-Python engine of bench_engine.py, whose journal
writes the same rows through Python's sqlite3 (the store's schema and settings).

With valgrind present, the figures are instruction counts (callgrind, which runs one
thread at a time): each is the difference between two runs in fresh processes, of n and
of 2n round trips (or orders) after the same warm-up, divided by n, so that start-up,
imports and the making of the engine drop out and what is left is the cost of one more
round trip, its commits and checkpoints included. A commit's wait for the disk is no
instruction: it shows in the wall times (bench_engine.py). Instruction counts move little
from run to run, so the next change to the journal shows its price here. Without valgrind
(or with --wall) the figures are wall times, best of 3 runs of the whole loop on fresh
state, as in bench_engine.py.

    python bench/bench_store_cost.py [--quick] [--wall]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (sets the log level before the module loads)

KINDS = ("paper round trip", "order entry")
# Round trips (or orders) counted, a decade apart; more without a store, where one costs
# some twenty times less.
SIZES = {True: (100, 1_000), False: (1_000, 10_000)}
QUICK = {True: (100,), False: (1_000,)}
WARM_UP = 200


def child(kind, side, n, path):
    """The warm-up, then `n` of `kind` on `side` ("ours" or "peer"), with a store at `path`
    ("" for none); ends the process without its release (no part of the count)."""
    import bench_engine as be

    if side == "ours":
        engine = be.vt.Engine(risk_config=be.risk_config(), db_path=path or None)
        loop = be.ours_paper if kind == KINDS[0] else be.ours_entry
    else:
        engine = be.PyEngine(be.PyPaperVenue(), journal=be.PyJournal(path) if path else None)
        loop = be.peer_paper if kind == KINDS[0] else be.peer_entry
    loop(engine, WARM_UP + n)
    os._exit(0)


def instructions(kind, side, n, store):
    """The instructions callgrind counts in a fresh process running `n` of `kind`, on a
    fresh copy of the store's schema at `store` (None: no store)."""
    if store:
        shutil.copyfile(store + ".schema", store)
    args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
            os.path.abspath(__file__), "--child", kind, side, str(n), store or ""]
    # String hashes seeded alike in every run, so that two runs differ by their work alone.
    out = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    if store:
        for suffix in ("", "-wal", "-shm", "-lock"):
            if os.path.exists(store + suffix):
                os.remove(store + suffix)
    m = re.search(r"Collected : (\d+)", out.stderr)
    if out.returncode != 0 or not m:
        sys.exit(f"callgrind run failed ({' '.join(args)}):\n{out.stderr[-2000:]}")
    return int(m.group(1))


def per_unit(kind, side, n, store):
    """The instructions of one more round trip (or order) past the warm-up, at n."""
    return (instructions(kind, side, 2 * n, store) - instructions(kind, side, n, store)) / n


def name(kind, store):
    return f"{kind} + store" if store else f"{kind}, no store"


def peer_name(store):
    return "Python sqlite3" if store else "plain Python"


def counted(sizes, d):
    import _vantrel as vt

    path = os.path.join(d, "run.db")
    vt.Engine(db_path=path + ".schema")  # the store's schema, copied for every run of both sides
    for store in (False, True):
        harness.header(f"store cost: instructions per unit of work ({'with a store file' if store else 'no store'})")
        for kind in KINDS:
            for n in sizes[store]:
                ours = per_unit(kind, "ours", n, path if store else None)
                peer = per_unit(kind, "peer", n, path if store else None)
                harness.report_count(name(kind, store), n, ours, peer, peer_name(store), "instructions")


def timed(sizes, d):
    import bench_engine as be

    fresh_path = be.store_copies(d)

    for store in (False, True):
        harness.header(f"store cost: wall time per unit of work ({'with a store file' if store else 'no store'})")
        for kind in KINDS:
            ours_loop, peer_loop = (be.ours_paper, be.peer_paper) if kind == KINDS[0] else (be.ours_entry, be.peer_entry)
            for n in sizes[store]:
                ours = harness.best_of(lambda e: ours_loop(e, n), 3, setup=lambda: be.vt.Engine(
                    risk_config=be.risk_config(), db_path=fresh_path() if store else None))
                peer = harness.best_of(lambda p: peer_loop(p, n), 3, setup=lambda: be.PyEngine(
                    be.PyPaperVenue(), journal=be.PyJournal(fresh_path()) if store else None))
                harness.report(name(kind, store), n, ours / n, peer / n, peer_name(store),
                               "per round trip" if kind == KINDS[0] else "per order")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="one size each")
    ap.add_argument("--wall", action="store_true", help="wall times even where valgrind is present")
    args = ap.parse_args()
    sizes = QUICK if args.quick else SIZES
    with tempfile.TemporaryDirectory() as d:
        if shutil.which("valgrind") and not args.wall:
            counted(sizes, d)
        else:
            timed(sizes, d)


if __name__ == "__main__":
    main()
