"""Buys a stock on Alpaca when it trades a few percent below a reference price: rests
one limit buy there, reports its fills, reconciles positions, and cancels it at the
end if it is still open.

Without ALPACA_API_URL the engine trades on Alpaca's paper API.

Environment:
  ALPACA_KEY_ID       API key id (required)
  ALPACA_SECRET_KEY   API secret key (required)
  ALPACA_API_URL      API base (default: the paper trading API)
  ALPACA_SYMBOL       symbol (default "AAPL")
  ALPACA_REF_PRICE    reference price (required)
  ALPACA_QTY          quantity (default 1; fractions allowed)
  ALPACA_DIP_PCT      how far below the reference to bid (default 2)
  ALPACA_ROUNDS       polling rounds (default 5), ALPACA_INTERVAL seconds between them (default 2)

Run with: python examples/alpaca_dip_buyer.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Alpaca before the process ends.
"""
import os
import signal
import sys
import time

import vantrel as vt


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting order at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    key_id = os.environ.get("ALPACA_KEY_ID")
    secret = os.environ.get("ALPACA_SECRET_KEY")
    ref = os.environ.get("ALPACA_REF_PRICE")
    if not key_id or not secret or not ref:
        print("set ALPACA_KEY_ID, ALPACA_SECRET_KEY and ALPACA_REF_PRICE", file=sys.stderr)
        return 2
    symbol = os.environ.get("ALPACA_SYMBOL", "AAPL")
    qty = float(os.environ.get("ALPACA_QTY", "1"))
    dip = float(os.environ.get("ALPACA_DIP_PCT", "2")) / 100
    rounds = int(os.environ.get("ALPACA_ROUNDS", "5"))
    interval = float(os.environ.get("ALPACA_INTERVAL", "2"))

    # A band around the reference price: it bounds limit prices, and price_max is what the
    # notional check prices a market order (or a fired stop-loss) at (README: Risk limits).
    risk = vt.RiskConfig(max_position_per_market=10 * qty, max_portfolio_notional=1e9, max_order_size=qty,
                         price_min=0.5 * float(ref), price_max=2 * float(ref))
    engine = vt.Engine(risk_config=risk, exchange_type="alpaca", exchange_key=key_id, exchange_secret=secret,
                       api_url=os.environ.get("ALPACA_API_URL"))
    del secret
    price = round(float(ref) * (1 - dip), 2)
    order_id = engine.submit_order(
        vt.OrderRequest(symbol, vt.Side.Long, vt.OrderSide.Buy, qty, price, time_in_force=vt.TimeInForce.Day))
    print(f"resting buy {qty:g} {symbol} @ {price:.2f}: {order_id}")
    for _ in range(rounds):
        time.sleep(interval)
        filled = engine.poll_fills()
        for f in engine.recent_fills()[-filled:] if filled else []:
            print(f"fill {f.fill_id}: {f.order_side} {f.size:g} {f.market_id} @ {f.price}")
    print(f"reconciled {engine.sync_positions()} positions")
    for p in engine.positions():
        print(f"position {p.market_id}: {p.size:g} @ {p.avg_entry_price}")
    print(f"canceled {engine.cancel_market(symbol)} resting orders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
