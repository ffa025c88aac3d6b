"""Memory of a long paper run: how much the resident set of a process grows while an engine
without a store places, fills and cancels a million orders on the paper exchange. The
engine keeps every open order and the newest 10,000 finished ones (filled, canceled,
rejected); older finished orders leave its order book by themselves, as do the paper
exchange's own records of them, so the growth stays flat however long the run.

Each block of ten orders on one of 50 markets: four buys and four sells at 0.50 that the
next tick fills (positions stay flat; the risk check keeps its defaults but for raised
position, notional and rate limits), a buy at 0.40 canceled by id, and a FAK buy at 0.30
that the tick expires. 100 buys at 0.05 rest on another market from the start to the end:
they must still be listed and cancellable after the run.

The run goes in a fresh process; a line is printed at every tenth of the orders with the
growth since the engine was built. This is a memory figure, not a timing: there is no
peer and no speed-up.

    python bench/bench_order_memory.py [--n 1000000]
"""
import harness  # noqa: F401  (sets the log level before the module loads)
from harness import header, rss_mb

import argparse
import json
import os
import subprocess
import sys

BOUND_MB = 64.0
RESTING = 100
MARKETS = [f"m{i}" for i in range(50)]


def child(n):
    import _vantrel as vt

    risk = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, rate_limit_sustained=2**32 - 1,
                         rate_limit_burst=2**32 - 1)
    e = vt.Engine(risk_config=risk)
    Yes, Buy, Sell = vt.Side.Yes, vt.OrderSide.Buy, vt.OrderSide.Sell
    fak = vt.TimeInForce.FAK
    resting = [e.submit_order(vt.OrderRequest("rest", Yes, Buy, 1.0 + i * 1e-3, 0.05)) for i in range(RESTING)]
    before = rss_mb()
    checkpoints = []
    step = max(n // 10, 10)
    placed = 0
    block = 0
    while placed < n:
        m = MARKETS[block % len(MARKETS)]
        block += 1
        # Sizes differ from order to order for longer than the run (a size comes back after
        # 4,000,000 orders), so that the risk check's duplicate window (on, at its default)
        # refuses none of them however fast the orders go.
        size = 1.0 + (block % 400000) * 1e-4  # at most 41, within the size limit of 50
        for k in range(4):
            e.submit_order(vt.OrderRequest(m, Yes, Buy, size + k * 1e-4, 0.50))
            e.submit_order(vt.OrderRequest(m, Yes, Sell, size + k * 1e-4, 0.50))
        e.cancel(e.submit_order(vt.OrderRequest(m, Yes, Buy, size, 0.40)))
        e.submit_order(vt.OrderRequest(m, Yes, Buy, size, 0.30, time_in_force=fak))
        e.tick(m, 0.50)
        placed += 10
        if placed % step == 0 or placed >= n:
            checkpoints.append((placed, rss_mb() - before))
    listed = {o.id for o in e.open_orders()}
    e.cancel(resting[0])
    return {
        "checkpoints": checkpoints,
        "open_orders": e.status().open_orders,
        "resting_listed": sum(1 for r in resting if r in listed),
        "resting_cancelled": resting[0] not in {o.id for o in e.open_orders()},
        "finished_kept": e.evict_stale_orders(-1.0),
    }


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(int(sys.argv[2]))), flush=True)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    args = ap.parse_args()
    header(f"resident memory of a paper run over {args.n} orders, no store")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(args.n)], capture_output=True,
                         text=True, check=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    worst = 0.0
    for placed, grown in r["checkpoints"]:
        worst = max(worst, grown)
        print(f"  {'orders placed, filled or canceled':<38} n={placed!s:<9} RSS growth {grown:8.1f} MB")
    print(f"  largest growth {worst:.1f} MB ({'within' if worst < BOUND_MB else 'BEYOND'} {BOUND_MB:.0f} MB); "
          f"finished orders kept {r['finished_kept']}; open orders {r['open_orders']}; "
          f"resting orders listed {r['resting_listed']}/{RESTING}, "
          f"one cancelled after the run: {r['resting_cancelled']}")


if __name__ == "__main__":
    main()
