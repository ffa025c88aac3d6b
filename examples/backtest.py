"""Backtest a small market maker on the order-book simulator, with the risk settings a
simulation needs, and show what the live-trading defaults would have refused.

Each step feeds the simulator a new book (a random walk of the mid, five levels a side),
ticks it so the quotes of the step before can fill against that book, cancels what is
left and quotes again one cent inside the book: a bid always, an ask only for what is
held (a prediction-market sell needs the contracts).

Run with: python examples/backtest.py [STEPS]
"""
import random
import sys

import vantrel as vt

MARKET = "BACKTEST-MARKET"
QUOTE_SIZE = 5.0
U32_MAX = 2**32 - 1

# A backtest sends hundreds of orders in a second of wall-clock time and quotes the same
# prices again after cancelling them: lift the per-minute rate limit and turn the
# duplicate window off. The position and notional limits stay: they are part of the test.
SIMULATION_RISK = vt.RiskConfig(rate_limit_sustained=U32_MAX, rate_limit_burst=U32_MAX, dedup_window_ms=0,
                                max_position_per_market=100.0, max_portfolio_notional=1000.0)


def book(mid):
    bids = [(round(mid - 0.01 * (i + 1), 2), 40.0) for i in range(5)]  # best (highest) first
    asks = [(round(mid + 0.01 * (i + 1), 2), 40.0) for i in range(5)]  # best (lowest) first
    return bids, asks


def run(risk, steps, seed=7):
    """Runs the strategy; returns the engine, the last mid and the refusals seen."""
    engine = vt.Engine(risk_config=risk, exchange_type="book_sim", rng_seed=seed)
    rng = random.Random(seed)
    mid, refused = 0.50, []
    for step in range(steps):
        mid = min(0.90, max(0.10, round(mid + rng.choice((-0.02, -0.01, 0.0, 0.01, 0.02)), 2)))
        bids, asks = book(mid)
        engine.update_book(MARKET, bids, asks, timestamp=1_700_000_000.0 + step)
        engine.tick(MARKET, mid)  # book_sim ignores the mid: it matches against the book
        engine.cancel_market(MARKET)
        held = sum(p.size for p in engine.positions_for_market(MARKET))
        quotes = [(vt.OrderSide.Buy, QUOTE_SIZE, round(bids[0][0] + 0.01, 2))]
        if held > 0:
            quotes.append((vt.OrderSide.Sell, min(QUOTE_SIZE, held), round(asks[0][0] - 0.01, 2)))
        for order_side, size, price in quotes:
            try:
                engine.submit_order(vt.OrderRequest(MARKET, vt.Side.Yes, order_side, size, price))
            except ValueError as e:
                refused.append((step, str(e)))
    engine.update_mark_price(MARKET, vt.Side.Yes, mid)
    return engine, mid, refused


def main() -> int:
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    engine, mid, refused = run(SIMULATION_RISK, steps)
    fills = engine.recent_fills()
    status = engine.status()
    print(f"{steps} steps on {engine.exchange_name()}: {len(fills)} fills, {len(refused)} orders refused")
    for p in engine.positions():
        print(f"held {p.size:g} @ {p.avg_entry_price:.4f}, marked at {mid:.2f}")
    print(f"realized {status.total_realized_pnl:.2f}, unrealized {status.total_unrealized_pnl:.2f}")

    # The same loop under the live-trading defaults: re-quoting a price within 1,000 ms of
    # sending it is a duplicate (cancel_market does not free it; cancel(order_id) does), and
    # beyond a burst of 300 orders only 50 a minute pass.
    for label, risk in (("the default RiskConfig", vt.RiskConfig()),
                        ("the defaults with dedup_window_ms=0", vt.RiskConfig(dedup_window_ms=0))):
        _, _, refused = run(risk, steps)
        kinds = {}
        for step, text in refused:
            kinds.setdefault(text.split(": ", 1)[1].split(":")[0], step)
        said = ", ".join(f"{kind} from step {step}" for kind, step in kinds.items())
        print(f"under {label}: {len(refused)} orders refused" + (f" ({said})" if said else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
