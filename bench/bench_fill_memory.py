"""Memory of the fill road: how much the resident set of a process grows while an engine
processes fills one by one (`Engine.process_fill`), with a store and without one, and
while a new engine on that store recovers from the whole journal (no snapshot, as after
a kill). The engine keeps at most 50,000 fill ids in memory and looks older ones up in
the store's index, so the growth stays flat as the fills go into the millions.

Each measurement runs in a fresh process; with the default n the lines give the growth
per million fills. This is a memory figure, not a timing: there is no peer and no
speed-up.

    python bench/bench_fill_memory.py [--n 1000000] [--dir /dev/shm]

The store goes to --dir (default: /dev/shm when there is one, else the temporary
folder): every fill is one synced transaction, and on a disk a million of them take long.
"""
import harness  # noqa: F401  (sets the log level before the module loads)
from harness import header, rss_mb

import argparse
import json
import os
import subprocess
import sys
import tempfile


def fill(vt, i):
    return vt.Fill(f"fill-{i:012d}-{i * 7919 % 1000003:07d}", f"order-{i // 4}", f"m{i % 500}", vt.Side.Yes,
                   vt.OrderSide.Buy, 0.5, 1.0, exchange="paper")


def child(what, n, path):
    import _vantrel as vt

    if what == "recover":
        before = rss_mb()
        e = vt.Engine(db_path=path)
        e.recover_state()
        return rss_mb() - before
    e = vt.Engine(db_path=path if what == "store" else None)
    before = rss_mb()
    for i in range(n):
        e.process_fill(fill(vt, i))
    return rss_mb() - before


def measure(what, n, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", what, str(n), path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), sys.argv[4])), flush=True)
        os._exit(0)  # gone without a release, as after a kill: no snapshot, the whole journal to recover
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()
    header(f"resident memory of the fill road over {args.n} fills")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        path = os.path.join(d, "fills.db")
        rows = [("process_fill, no store", measure("none", args.n, path)),
                ("process_fill, with a store", measure("store", args.n, path)),
                ("recover_state over the journal", measure("recover", args.n, path))]
    for name, grown in rows:
        print(f"  {name:<38} n={args.n!s:<9} RSS growth {grown:8.1f} MB")


if __name__ == "__main__":
    main()
