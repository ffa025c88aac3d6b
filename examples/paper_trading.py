"""A short paper-trading session on the embedded default store.

Run with: bash scripts/demo.sh
"""
import os
import random
import sqlite3
import sys

import vantrel as vt

DB = os.environ.get("VANTREL_DEMO_DB", os.path.join("build", "demo", "paper_trading.db"))


def main() -> int:
    os.makedirs(os.path.dirname(DB), exist_ok=True)
    if os.path.exists(DB):
        os.remove(DB)
    risk = vt.RiskConfig(max_position_per_market=200.0, max_portfolio_notional=500.0)
    engine = vt.Engine(risk_config=risk, db_path=DB)
    print(f"engine on {engine.exchange_name()} with store {DB}")

    rng = random.Random(7)
    mid = 0.50
    for step in range(20):
        mid = min(0.95, max(0.05, mid + rng.uniform(-0.02, 0.02)))
        if step % 4 == 0:
            bid, ask = round(mid - 0.02, 2), round(mid + 0.02, 2)
            ids = engine.submit_quotes("demo-market", [vt.Quote(bid, ask, 5.0)], vt.Side.Yes)
            print(f"step {step:2d}: quoted {bid:.2f} / {ask:.2f} -> {ids}")
        fills = engine.tick("demo-market", round(mid, 4))
        if fills:
            for f in engine.recent_fills()[-fills:]:
                print(f"step {step:2d}: {f!r} fee={f.fee:.5f}")
    try:
        engine.submit_order(vt.OrderRequest("demo-market", vt.Side.Yes, vt.OrderSide.Buy, 1000.0, 0.5))
    except ValueError as e:
        print(f"refused by risk: {e}")
    entry, stop, take = engine.submit_bracket(
        vt.OrderRequest("demo-event", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.50), 0.40, 0.60)
    engine.tick("demo-event", 0.50)
    print(f"bracket {entry} with {stop}/{take}; fired at 0.62: {engine.check_contingent_triggers('demo-event', 0.62)}")
    engine.tick("demo-event", 0.62)
    for p in engine.positions():
        print(p)
    print(f"open orders: {len(engine.open_orders())}, canceled {engine.cancel_all()}")
    print(engine.status())
    del engine

    con = sqlite3.connect(DB)
    n_fills = con.execute("select count(*) from fills").fetchone()[0]
    n_events = con.execute("select count(*) from order_events").fetchone()[0]
    print(f"store: {n_fills} fills, {n_events} order events")
    return 0


if __name__ == "__main__":
    sys.exit(main())
