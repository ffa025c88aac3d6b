"""Fill-journal inserts: the store (C++) against Python's sqlite3.

Both sides write the same rows, one committed INSERT OR IGNORE each, into a
fresh file with the same connection settings (WAL, synchronous FULL, ...); each
side's best of three runs, per insert, at two journal sizes a decade apart.

    python bench/bench_db_journal.py [--n 3000] [--build build/dev]

The store side runs the disabled GoogleTest DbBench.DISABLED_JournalInserts of
the C++ test binary (the store has no Python surface of its own).
"""
import harness  # noqa: F401  (same timing and printing as the others)
from harness import header, report

import argparse
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

PRAGMAS = [
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL",
    "PRAGMA cache_size = -8000",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA mmap_size = 0",
]

FILLS = """CREATE TABLE IF NOT EXISTS fills (
    fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL, side TEXT NOT NULL,
    order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, fee REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL, token_id TEXT, exchange TEXT NOT NULL DEFAULT '', inserted_at REAL NOT NULL,
    multiplier REAL NOT NULL DEFAULT 1.0, is_maker INTEGER NOT NULL DEFAULT 0)"""
INDEXES = [
    "CREATE INDEX IF NOT EXISTS idx_fills_market_ts ON fills(market_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_fills_order ON fills(order_id)",
    "CREATE INDEX IF NOT EXISTS idx_fills_inserted ON fills(inserted_at)",
    "CREATE INDEX IF NOT EXISTS idx_fills_exchange ON fills(exchange)",
]
INSERT = ("INSERT OR IGNORE INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
          "timestamp, token_id, exchange, inserted_at, multiplier, is_maker) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)")


def python_side(n: int) -> float:
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(os.path.join(d, "bench.db"), isolation_level=None)
        for p in PRAGMAS:
            con.execute(p).fetchall()
        con.execute(FILLS)
        for ix in INDEXES:
            con.execute(ix)
        t0 = time.perf_counter()
        for i in range(n):
            fid = f"fill-{i}"
            con.execute(INSERT, (fid, "o-" + fid, "m1", "no", "buy", 0.5, 10.0, 0.01, 1700000000.0 + i, None,
                                 "paper", time.time(), 2.0, 1))
        secs = time.perf_counter() - t0
        con.close()
    return n / secs


def store_side(n: int, build: str) -> float:
    exe = os.path.join(build, "vantrel_cpp_tests")
    if not os.path.exists(exe):
        sys.exit(f"{exe} not found: build first with `bash scripts/dev.sh`")
    out = subprocess.run(
        [exe, "--gtest_also_run_disabled_tests", "--gtest_filter=DbBench.DISABLED_JournalInserts"],
        env={**os.environ, "VT_BENCH_N": str(n)}, capture_output=True, text=True, check=True).stdout
    m = re.search(r"VT_BENCH inserts=\d+ seconds=[\d.]+ per_sec=([\d.]+)", out)
    if not m:
        sys.exit("benchmark line not found in:\n" + out)
    return float(m.group(1))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=3000)
    ap.add_argument("--build", default=None)
    a = ap.parse_args()
    if a.build is None:
        import glob
        found = [d for d in ["build/dev", *sorted(glob.glob("build/cp3*"))]
                 if os.path.exists(os.path.join(d, "vantrel_cpp_tests"))]
        a.build = found[0] if found else "build/dev"
    header("fill journal: one committed insert per fill")
    for n in (a.n // 10, a.n):
        ours = min(1.0 / store_side(n, a.build) for _ in range(3))
        theirs = min(1.0 / python_side(n) for _ in range(3))
        report("journal insert (committed)", n, ours, theirs, "Python sqlite3", unit="per insert")


if __name__ == "__main__":
    main()
