"""Record order books and trades of a few Polymarket tokens, then read them back.

    python examples/collect.py [--db PATH] [--seconds N] TOKEN_ID [TOKEN_ID ...]

The collector polls each token's book every second and its trades every two
seconds on a background runtime, writing into the SQLite file; the main thread
only sleeps and prints the status. After N seconds it stops the collector and
prints the recorded books and trades, read both through the collector's JSON
queries and straight from the file with Python's sqlite3.
"""
import argparse
import json
import os
import sqlite3
import sys
import time

import vantrel as vt


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("token_ids", nargs="+", help="outcome token ids to record")
    p.add_argument("--db", default=os.path.join("build", "demo", "collector.db"), help="SQLite file")
    p.add_argument("--seconds", type=float, default=10.0, help="how long to record")
    args = p.parse_args(argv)

    os.makedirs(os.path.dirname(os.path.abspath(args.db)), exist_ok=True)
    config = vt.CollectorConfig(args.token_ids, exchange="polymarket", orderbook_interval_secs=1.0,
                                trade_poll_interval_secs=2.0, max_book_levels=5, db_path=args.db)
    collector = vt.Collector(config)
    print(f"recording {config!r} into {args.db}")
    collector.start()
    try:
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            print(collector.status())
    finally:
        collector.stop()
    status = collector.status()
    if status.last_error:
        print(f"last error: {status.last_error}")

    for token in args.token_ids:
        books = json.loads(collector.query_orderbooks(token))
        trades = json.loads(collector.query_trades(token))
        print(f"\n{token}: {len(books)} book snapshots, {len(trades)} trades")
        for b in books[-3:]:
            print(f"  book t={b['timestamp']:.3f} bid={b['best_bid']} ask={b['best_ask']} "
                  f"mid={b['mid_price']} spread={b['spread']} levels={len(b['bids'])}/{len(b['asks'])}")
        for t in trades[:5]:
            print(f"  trade {t['trade_id']} {t['side']} {t['size']} @ {t['price']} t={t['timestamp']}")

    con = sqlite3.connect(args.db)
    try:
        counts = {table: con.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
                  for table in ("orderbook_snapshots", "market_trades", "collector_runs")}
    finally:
        con.close()
    print(f"\nrows in {args.db}: {counts}")
    return 0 if counts["orderbook_snapshots"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
