"""State recovery over a large fill journal: `Engine.recover_state` against Python's
sqlite3 reading the same journal and replaying it into a dict of positions.

Both sides read every fill of the journal (no snapshot) in journal order, mark the
fill ids as seen, rebuild the positions with the same arithmetic (volume-weighted
entry price on buys, realized P&L on sells, fees charged to realized P&L) and keep
the newest 1,000 fills.

    python bench/bench_recovery.py [--sizes 10000 100000] [--repeat 3]
"""
import argparse
import collections
import os
import random
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (sets the log level before the module loads)
from harness import agree, header, report  # noqa: E402

import _vantrel as vt  # noqa: E402

INSERT = ("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
          "token_id, exchange, inserted_at, multiplier, is_maker) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
SELECT = ("SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, token_id, "
          "exchange, multiplier, is_maker FROM fills ORDER BY rowid ASC")


def build_journal(path, n, markets=500, seed=7):
    e = vt.Engine(db_path=path)  # creates the schema
    del e
    rng = random.Random(seed)
    held = collections.defaultdict(float)
    rows = []
    now = time.time()
    for i in range(n):
        m = f"m{i % markets}"
        side = "yes" if (i // markets) % 3 else "no"
        sell = held[(m, side)] > 0 and rng.random() < 0.4
        size = round(rng.uniform(1, 10), 2)
        price = round(rng.uniform(0.05, 0.95), 2)
        held[(m, side)] = max(held[(m, side)] - size, 0.0) if sell else held[(m, side)] + size
        rows.append((f"f{i}", f"o{i}", m, side, "sell" if sell else "buy", price, size, 0.001 * price * size,
                     now - n + i, None, "paper", now, 1.0, 0))
    con = sqlite3.connect(path)
    with con:
        con.executemany(INSERT, rows)
    con.close()


def python_recover(path):
    con = sqlite3.connect(path)
    fills = con.execute(SELECT).fetchall()
    con.close()
    seen = set()
    recent = collections.deque(maxlen=1000)
    book = {}  # (market, side) -> [size, avg, realized, multiplier]
    for f in fills:
        fid, _, market, side, order_side, p, q, fee, _, _, _, mult, _ = f
        if fid not in seen:
            seen.add(fid)
            recent.append(f)
        pos = book.get((market, side))
        if pos is None:
            book[(market, side)] = [q, p, -fee, mult] if order_side == "buy" else [0.0, p, -fee, mult]
            continue
        s, a, _, m = pos
        if order_side == "buy":
            t = s + q
            pos[0], pos[1] = (t, (p * q + s * a) / t) if t > 1e-10 else (0.0, 0.0)
            pos[2] -= fee
        else:
            pos[2] += (p - a) * min(s, q) * m - fee
            pos[0] = max(s - q, 0.0)
    open_count = sum(1 for v in book.values() if v[0] > 0)
    return open_count, sum(v[2] for v in book.values())


def engine_recover(path):
    e = vt.Engine(db_path=path)
    t0 = time.perf_counter()
    n = e.recover_state()
    secs = time.perf_counter() - t0
    realized = e.status().total_realized_pnl
    del e  # its release snapshots the positions: drop that so the next run replays the whole journal again
    con = sqlite3.connect(path)
    with con:
        con.execute("DELETE FROM position_snapshots")
    con.close()
    return secs, n, realized


def run(n, repeat):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "journal.db")
        build_journal(path, n)
        ours, peer = [], []
        for _ in range(repeat):
            secs, count, realized = engine_recover(path)
            ours.append(secs)
            t0 = time.perf_counter()
            py_count, py_realized = python_recover(path)
            peer.append(time.perf_counter() - t0)
        agree(f"open positions after {n} fills", count, py_count)
        agree(f"realized P&L after {n} fills", realized, py_realized, rtol=1e-6)
        report("recover_state", n, min(ours), min(peer), "sqlite3 + dict", unit="per recovery")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    header("state recovery over a fill journal (no snapshot)")
    for n in args.sizes:
        run(n, args.repeat)


if __name__ == "__main__":
    main()
