"""Quote one Kalshi market for a few rounds: post a bid below and an ask above a
target price, collect fills into positions, reconcile with the venue, and cancel
whatever is still open before leaving.

Credentials come from the environment:
    KALSHI_KEY_ID          the API key id
    KALSHI_PRIVATE_KEY     the RSA private key (PEM text), or
    KALSHI_PRIVATE_KEY_FILE  a file holding it
    KALSHI_API_URL         optional: another trade-API base URL (default: the venue's)
    KALSHI_TICKER          the market ticker to quote
    KALSHI_ROUNDS, KALSHI_INTERVAL  optional: rounds (default 3) and seconds between them (default 5)

Run with: python examples/kalshi_quoting.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Kalshi before the process ends.
"""
import os
import signal
import sys
import time

import vantrel as vt


def private_key() -> str:
    pem = os.environ.get("KALSHI_PRIVATE_KEY")
    if pem:
        return pem
    path = os.environ.get("KALSHI_PRIVATE_KEY_FILE")
    if path:
        with open(path) as f:
            return f.read()
    raise SystemExit("set KALSHI_PRIVATE_KEY or KALSHI_PRIVATE_KEY_FILE")


def side_text(order_side) -> str:
    return "buy" if order_side == vt.OrderSide.Buy else "sell"


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting orders at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    key_id = os.environ.get("KALSHI_KEY_ID") or sys.exit("set KALSHI_KEY_ID")
    ticker = os.environ.get("KALSHI_TICKER") or sys.exit("set KALSHI_TICKER")
    rounds = int(os.environ.get("KALSHI_ROUNDS", "3"))
    interval = float(os.environ.get("KALSHI_INTERVAL", "5"))
    target, half_spread, size = 0.50, 0.03, 2.0

    risk = vt.RiskConfig(max_position_per_market=20.0, max_portfolio_notional=50.0)
    engine = vt.Engine(risk_config=risk, exchange_type="kalshi", exchange_key=key_id, password=private_key(),
                       api_url=os.environ.get("KALSHI_API_URL"))
    print(f"trading on {engine.exchange_name()}")
    for round_no in range(rounds):
        # Lean the quotes against what we already hold.
        held = sum(p.size if p.side == vt.Side.Yes else -p.size for p in engine.positions_for_market(ticker))
        mid = round(min(0.95, max(0.05, target - 0.01 * held)), 2)
        bid, ask = round(mid - half_spread, 2), round(mid + half_spread, 2)
        engine.cancel_market(ticker)
        for order_side, price in ((vt.OrderSide.Buy, bid), (vt.OrderSide.Sell, ask)):
            request = vt.OrderRequest(ticker, vt.Side.Yes, order_side, size, price)
            try:
                order_id = engine.submit_order(request)
                print(f"round {round_no}: {side_text(order_side)} {size:g} @ {price:.2f} -> {order_id}")
            except (RuntimeError, ValueError) as e:
                print(f"round {round_no}: {side_text(order_side)} refused: {e}")
        time.sleep(interval)
        new = engine.poll_fills()
        for f in engine.recent_fills()[-new:] if new else []:
            print(f"round {round_no}: fill {f.fill_id} {side_text(f.order_side)} {f.size:g} @ {f.price:.4f}")
    print(f"reconciled {engine.sync_positions()} positions with the venue")
    for p in engine.positions():
        print(p)
    print(f"canceled {engine.cancel_all()} open orders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
