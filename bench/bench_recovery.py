"""State recovery, in three parts.

1. Over a large fill journal (no snapshot): `Engine.recover_state` against Python's sqlite3
   reading the same journal and replaying it into a dict of positions. Both sides read every
   fill in journal order, mark the fill ids as seen, rebuild the positions with the same
   arithmetic (volume-weighted entry price on buys, realized P&L on sells, fees charged to
   realized P&L) and keep the newest 1,000 fills.

2. Over a journal that also holds position listings, as a store of an earlier build left it
   (no snapshot folded any in): fills over 1,000 markets and, every 5,000 fills, a listing of
   1,000 positions of another venue (some 190 kB of text each). Recovery's time and the peak
   of its resident set over what the engine held before it, each in a fresh process, against
   Python's sqlite3 reading the same rows one at a time into a dict: the listings are read
   one at a time beside the fills, so the peak stays flat whatever the journal's length.

3. A store synced many times: an engine on a venue of the process's own (the test module's
   benchmark venue, a live kind that lists its positions) holding 200 positions syncs N times,
   then its process ends without its release (os._exit, as a kill): the store's growth per sync
   (the pages in use, less those of an engine that synced no time), the bytes a position takes
   in a listing, the listing rows and bytes the store keeps, the snapshots the listing bound
   wrote and the timeline text kept; then a new engine's recovery of it, its time and peak.
   Store and memory figures: there is no peer and no speed-up.

    python bench/bench_recovery.py [--sizes 10000 100000] [--listed 10000 100000]
                                   [--syncs 1000 10000] [--repeat 3] [--dir /dev/shm]
"""
import argparse
import collections
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (sets the log level before the module loads)
from harness import agree, header, report, report_count  # noqa: E402

import _vantrel as vt  # noqa: E402

INSERT = ("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
          "token_id, exchange, inserted_at, multiplier, is_maker) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
SELECT = ("SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, token_id, "
          "exchange, multiplier, is_maker FROM fills ORDER BY rowid ASC")


def fill_rows(n, markets, seed=7, exchange="paper"):
    rng = random.Random(seed)
    held = collections.defaultdict(float)
    now = time.time()
    for i in range(n):
        m = f"m{i % markets}"
        side = "yes" if (i // markets) % 3 else "no"
        sell = held[(m, side)] > 0 and rng.random() < 0.4
        size = round(rng.uniform(1, 10), 2)
        price = round(rng.uniform(0.05, 0.95), 2)
        held[(m, side)] = max(held[(m, side)] - size, 0.0) if sell else held[(m, side)] + size
        yield (f"f{i}", f"o{i}", m, side, "sell" if sell else "buy", price, size, 0.001 * price * size,
               now - n + i, None, exchange, now, 1.0, 0)


def build_journal(path, n, markets=500, seed=7):
    e = vt.Engine(db_path=path)  # creates the schema
    del e
    con = sqlite3.connect(path)
    with con:
        con.executemany(INSERT, fill_rows(n, markets, seed))
    con.close()


def replay_fill(book, f):
    fid, _, market, side, order_side, p, q, fee, _, _, _, mult, _ = f
    pos = book.get((market, side))
    if pos is None:
        book[(market, side)] = [q, p, -fee, mult] if order_side == "buy" else [0.0, p, -fee, mult]
        return
    s, a, _, m = pos
    if order_side == "buy":
        t = s + q
        pos[0], pos[1] = (t, (p * q + s * a) / t) if t > 1e-10 else (0.0, 0.0)
        pos[2] -= fee
    else:
        pos[2] += (p - a) * min(s, q) * m - fee
        pos[0] = max(s - q, 0.0)


def python_recover(path):
    con = sqlite3.connect(path)
    fills = con.execute(SELECT).fetchall()
    con.close()
    seen = set()
    recent = collections.deque(maxlen=1000)
    book = {}  # (market, side) -> [size, avg, realized, multiplier]
    for f in fills:
        if f[0] not in seen:
            seen.add(f[0])
            recent.append(f)
        replay_fill(book, f)
    open_count = sum(1 for v in book.values() if v[0] > 0)
    return open_count, sum(v[2] for v in book.values())


def drop_snapshots(path):
    con = sqlite3.connect(path)
    with con:
        con.execute("DELETE FROM position_snapshots")
        con.execute("DELETE FROM position_timelines")
    con.close()


def engine_recover(path):
    e = vt.Engine(db_path=path)
    t0 = time.perf_counter()
    n = e.recover_state()
    secs = time.perf_counter() - t0
    realized = e.status().total_realized_pnl
    del e  # its release snapshots the positions: drop that so the next run replays the whole journal again
    drop_snapshots(path)
    return secs, n, realized


def run_fills(n, repeat):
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


# ---------------------------------------------------------------------------
# 2. listings in the journal

LISTED_MARKETS = 1000
LISTING_EVERY = 5000


def listing_text(path):
    """The positions text of a listing the engine itself journals: 1,000 positions of the
    benchmark venue (alpaca), synced once by an engine of its own on `path`."""
    import _vantrel_testing as vth

    e = vt.Engine(db_path=path)
    vth.attach_bench_venue(e, LISTED_MARKETS)
    vth.release_bench_fills(e, LISTED_MARKETS)  # one buy of each market
    e.poll_fills()
    e.sync_positions("alpaca")
    con = sqlite3.connect(path)
    (text,) = con.execute("SELECT positions FROM position_listings ORDER BY id DESC LIMIT 1").fetchone()
    con.close()
    del e  # its release's snapshot (which folds the listing in) is dropped by the caller
    return text


def build_listed_journal(path, n):
    """A store as an earlier build left it: the benchmark venue's fills and first listing,
    then `n` paper fills over 1,000 markets with that listing journalled again every 5,000
    of them; no snapshot."""
    text = listing_text(path)
    drop_snapshots(path)
    con = sqlite3.connect(path)
    with con:
        rows = fill_rows(n, LISTED_MARKETS, seed=11)
        now = time.time()
        done = 0
        while done < n:
            batch = [next(rows) for _ in range(min(LISTING_EVERY, n - done))]
            con.executemany(INSERT, batch)
            done += len(batch)
            con.execute("INSERT INTO position_listings (exchange, asked_at, answered_at, taken_at, fill_row, "
                        "positions, inserted_at) VALUES ('alpaca', ?, ?, ?, (SELECT MAX(rowid) FROM fills), ?, ?)",
                        (now, now, now, text, now))
    con.close()
    return len(json.loads(text))


def recovery_child(path):
    """Runs in a fresh process: recover_state on `path`; prints its seconds, the peak of the
    resident set over the engine's before it (MB), the positions held and the realized P&L."""
    from harness import reset_peak, rss_mb

    e = vt.Engine(db_path=path)
    before = rss_mb()
    reset_peak()
    t0 = time.perf_counter()
    held = e.recover_state()
    secs = time.perf_counter() - t0
    peak = rss_mb("VmHWM") - before
    print(json.dumps({"secs": secs, "peak": peak, "held": held, "realized": e.status().total_realized_pnl}))
    sys.stdout.flush()
    os._exit(0)  # no release: the store stays as it is for the next run


def python_listed_child(path):
    """The peer in a fresh process: the same rows read one at a time (fills and listings in
    journal order) into a dict; each listing replaces its venue's positions."""
    from harness import reset_peak, rss_mb

    before = rss_mb()
    reset_peak()
    t0 = time.perf_counter()
    con = sqlite3.connect(path)
    book, listed = {}, {}
    for f in con.execute(SELECT):
        if f[10] == "paper":
            replay_fill(book, f)
    for (exchange, text) in con.execute("SELECT exchange, positions FROM position_listings ORDER BY id"):
        listed[exchange] = json.loads(text)
    con.close()
    secs = time.perf_counter() - t0
    held = sum(1 for v in book.values() if v[0] > 0) + sum(len(v) for v in listed.values())
    print(json.dumps({"secs": secs, "peak": rss_mb("VmHWM") - before, "held": held,
                      "realized": sum(v[2] for v in book.values())}))


def in_child(kind, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, path], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_listed(n, repeat, folder):
    with tempfile.TemporaryDirectory(dir=folder) as d:
        path = os.path.join(d, "listed.db")
        build_listed_journal(path, n)
        listings = n // LISTING_EVERY + (1 if n % LISTING_EVERY else 0)
        ours = [in_child("recover", path) for _ in range(repeat)]
        peer = [in_child("python", path) for _ in range(repeat)]
        agree(f"open positions after {n} fills and {listings} listings", ours[0]["held"], peer[0]["held"])
        name = f"recover_state, {listings + 1} listings"
        report(name, n, min(r["secs"] for r in ours), min(r["secs"] for r in peer), "sqlite3 + dict",
               unit="per recovery")
        report_count("  its peak over the engine's", n, min(r["peak"] for r in ours),
                     min(r["peak"] for r in peer), "sqlite3 + dict", "MB")


# ---------------------------------------------------------------------------
# 3. a store synced many times

SYNCED = 200


def sync_child(path, syncs):
    """Runs in a fresh process: an engine holding 200 positions at the benchmark venue syncs
    `syncs` times and ends without its release."""
    import _vantrel_testing as vth

    e = vt.Engine(db_path=path)
    vth.attach_bench_venue(e, SYNCED)
    vth.release_bench_fills(e, SYNCED)
    e.poll_fills()
    t0 = time.perf_counter()
    for _ in range(syncs):
        e.sync_positions("alpaca")
    print(json.dumps({"secs": time.perf_counter() - t0 if syncs else 0.0, "held": len(e.positions())}))
    sys.stdout.flush()
    os._exit(0)


def store_figures(path):
    con = sqlite3.connect(path)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    page = con.execute("PRAGMA page_size").fetchone()[0]
    pages = con.execute("PRAGMA page_count").fetchone()[0]
    free = con.execute("PRAGMA freelist_count").fetchone()[0]
    rows, text = con.execute("SELECT COUNT(*), COALESCE(SUM(LENGTH(positions)), 0) FROM position_listings").fetchone()
    batches = con.execute("SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots").fetchone()[0]
    timeline = con.execute("SELECT COALESCE(SUM(LENGTH(state)), 0) FROM position_timelines").fetchone()[0]
    con.close()
    return {"file": page * pages, "used": page * (pages - free), "rows": rows, "text": text, "batches": batches,
            "timeline": timeline}


def synced_store(syncs, folder):
    """A store synced `syncs` times by an engine that was then killed: (its folder, its path,
    the sync loop's figures)."""
    d = tempfile.mkdtemp(dir=folder)
    path = os.path.join(d, "synced.db")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "sync", path, str(syncs)],
                         capture_output=True, text=True, check=True)
    return d, path, json.loads(out.stdout.strip().splitlines()[-1])


def run_syncs(sizes, folder):
    import shutil

    d, path, _ = synced_store(0, folder)
    base = store_figures(path)["used"]
    shutil.rmtree(d)
    for syncs in sizes:
        d, path, took = synced_store(syncs, folder)
        try:
            s = store_figures(path)
            per_position = s["text"] / s["rows"] / SYNCED if s["rows"] else float("nan")
            print(f"  {syncs:,} syncs ({took['secs'] / syncs * 1e3:.2f} ms a sync): {s['used'] / 1e6:.2f} MB in "
                  f"use ({(s['used'] - base) / syncs:,.0f} B a sync; file {s['file'] / 1e6:.2f} MB); listings kept: "
                  f"{s['rows']} rows, {s['text'] / 1e6:.2f} MB ({per_position:.0f} B a position listed); "
                  f"{s['batches']} snapshot batches, timeline {s['timeline'] / 1e3:.0f} kB")
            r = in_child("recover", path)
            print(f"    recovery after the kill: {r['secs'] * 1e3:.1f} ms, peak {r['peak']:.1f} MB over the "
                  f"engine's, {r['held']} positions")
        finally:
            shutil.rmtree(d)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, path = sys.argv[2], sys.argv[3]
        if kind == "recover":
            recovery_child(path)
        elif kind == "python":
            python_listed_child(path)
        else:
            sync_child(path, int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--listed", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--syncs", type=int, nargs="+", default=[1_000, 10_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()
    header("state recovery over a fill journal (no snapshot)")
    for n in args.sizes:
        run_fills(n, args.repeat)
    try:
        import _vantrel_testing  # noqa: F401  (the benchmark venue comes with the test build)
    except ImportError:
        print("_vantrel_testing is not importable; skipping the parts with listings")
        return
    header(f"state recovery over fills and listings of {LISTED_MARKETS:,} positions (no snapshot)")
    for n in args.listed:
        run_listed(n, args.repeat, args.dir)
    header(f"a store synced many times ({SYNCED} positions), then killed and recovered")
    run_syncs(args.syncs, args.dir)


if __name__ == "__main__":
    main()
