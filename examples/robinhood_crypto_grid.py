"""Places a small grid of crypto limit orders on Robinhood around a reference price
(buys below, sells above), reports fills, reconciles holdings, tells the realized P&L,
and cancels every open order at the end.

Robinhood refuses a sale of more of a coin than the account holds (and has not offered for
sale already), so a sell level goes out only once the coin is there: at the start for what
the account holds, later as the grid's buys fill.

Environment:
  ROBINHOOD_API_KEY      API key, "rh-api-..." (required)
  ROBINHOOD_PRIVATE_KEY  the account's Ed25519 private key, base64, as the venue gives it (required)
  ROBINHOOD_API_URL      API base ending in /api/v1 (default: the venue's trading API)
  ROBINHOOD_SYMBOL       symbol (default "BTC-USD")
  ROBINHOOD_REF_PRICE    reference price (required)
  ROBINHOOD_QTY          quantity per order (default 0.0001)
  ROBINHOOD_LEVELS       levels on each side (default 2), ROBINHOOD_STEP_PCT percent between them (default 0.5)
  ROBINHOOD_ROUNDS       polling rounds (default 5), ROBINHOOD_INTERVAL seconds between them (default 2)

Run with: python examples/robinhood_crypto_grid.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Robinhood before the process ends.
"""
import os
import signal
import sys
import time

import vantrel as vt


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting orders at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    api_key = os.environ.get("ROBINHOOD_API_KEY")
    private_key = os.environ.get("ROBINHOOD_PRIVATE_KEY")
    ref = os.environ.get("ROBINHOOD_REF_PRICE")
    if not api_key or not private_key or not ref:
        print("set ROBINHOOD_API_KEY, ROBINHOOD_PRIVATE_KEY and ROBINHOOD_REF_PRICE", file=sys.stderr)
        return 2
    symbol = os.environ.get("ROBINHOOD_SYMBOL", "BTC-USD")
    qty = float(os.environ.get("ROBINHOOD_QTY", "0.0001"))
    levels = int(os.environ.get("ROBINHOOD_LEVELS", "2"))
    step = float(os.environ.get("ROBINHOOD_STEP_PCT", "0.5")) / 100
    rounds = int(os.environ.get("ROBINHOOD_ROUNDS", "5"))
    interval = float(os.environ.get("ROBINHOOD_INTERVAL", "2"))

    # A band around the reference price: it bounds limit prices, and price_max is what the
    # notional check prices a market order (or a fired stop-loss) at (README: Risk limits).
    risk = vt.RiskConfig(max_position_per_market=2 * levels * qty, max_portfolio_notional=1e9, max_order_size=qty,
                         price_min=0.5 * float(ref), price_max=2 * float(ref))
    engine = vt.Engine(risk_config=risk, exchange_type="robinhood", exchange_key=api_key,
                       exchange_secret=private_key, api_url=os.environ.get("ROBINHOOD_API_URL"))
    del api_key, private_key
    reference = float(ref)
    engine.sync_positions()
    # The coin held and not offered yet: each sell level takes `qty` of it.
    free = sum(p.size for p in engine.positions() if p.market_id == symbol)
    waiting = []  # sell levels that wait for coin to sell

    def place(side, price):
        order_id = engine.submit_order(vt.OrderRequest(symbol, vt.Side.Long, side, qty, price))
        print(f"grid {side} {qty:g} {symbol} @ {price:.2f}: {order_id}")

    for k in range(1, levels + 1):
        place(vt.OrderSide.Buy, round(reference * (1 - k * step), 2))
        sell = round(reference * (1 + k * step), 2)
        if free >= qty * (1 - 1e-9):  # (sums of floats may fall short by a rounding)
            place(vt.OrderSide.Sell, sell)
            free -= qty
        else:
            waiting.append(sell)
            print(f"grid sell {qty:g} {symbol} @ {sell:.2f} waits for the coin")
    for _ in range(rounds):
        time.sleep(interval)
        filled = engine.poll_fills()
        for f in engine.recent_fills()[-filled:] if filled else []:
            print(f"fill {f.fill_id}: {f.order_side} {f.size:g} {f.market_id} @ {f.price}")
            if f.order_side == vt.OrderSide.Buy:
                free += f.size
        while waiting and free >= qty * (1 - 1e-9):
            place(vt.OrderSide.Sell, waiting.pop(0))
            free -= qty
    print(f"reconciled {engine.sync_positions()} holdings")
    for p in engine.positions():
        print(f"holding {p.market_id}: {p.size:g} @ {p.avg_entry_price}")
    print(f"realized P&L {engine.status().total_realized_pnl:.6f}")
    print(f"canceled {engine.cancel_all()} open orders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
