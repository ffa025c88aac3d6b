"""Quotes one Hyperliquid coin around a reference price: a bid below and an ask above,
re-quoted after every fill, with positions reconciled from the venue at the end.

Environment:
  HYPERLIQUID_PRIVATE_KEY   signing key, hex (required)
  HYPERLIQUID_API_URL       API base (default: the venue's mainnet; a URL containing
                            "testnet" selects testnet signing)
  HYPERLIQUID_VAULT         vault address to trade for (optional)
  HYPERLIQUID_COIN          coin to quote (default "ETH")
  HYPERLIQUID_REF_PRICE     reference price to quote around (required)
  HYPERLIQUID_SIZE          size of each quote (default 0.01)
  HYPERLIQUID_SPREAD_BPS    half-spread in basis points (default 50)
  HYPERLIQUID_ROUNDS        polling rounds (default 5), HYPERLIQUID_INTERVAL seconds between them (default 2)

Run with: python examples/hyperliquid_quoter.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Hyperliquid before the process ends.
"""
import math
import os
import signal
import sys
import time

import vantrel as vt


def sig5(price: float) -> float:
    """The venue accepts prices of at most five significant figures."""
    if price <= 0:
        return price
    digits = 5 - int(math.floor(math.log10(price))) - 1
    return round(price, max(digits, 0))


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting orders at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    key = os.environ.get("HYPERLIQUID_PRIVATE_KEY")
    ref = os.environ.get("HYPERLIQUID_REF_PRICE")
    if not key or not ref:
        print("set HYPERLIQUID_PRIVATE_KEY and HYPERLIQUID_REF_PRICE", file=sys.stderr)
        return 2
    coin = os.environ.get("HYPERLIQUID_COIN", "ETH")
    size = float(os.environ.get("HYPERLIQUID_SIZE", "0.01"))
    half = float(os.environ.get("HYPERLIQUID_SPREAD_BPS", "50")) / 10_000
    rounds = int(os.environ.get("HYPERLIQUID_ROUNDS", "5"))
    interval = float(os.environ.get("HYPERLIQUID_INTERVAL", "2"))
    mid = float(ref)

    # A band around the reference price: it bounds limit prices, and price_max is what the
    # notional check prices a market order (or a fired stop-loss) at (README: Risk limits).
    risk = vt.RiskConfig(max_position_per_market=100 * size, max_portfolio_notional=1e9, max_order_size=100 * size,
                         price_min=0.5 * mid, price_max=2 * mid)
    engine = vt.Engine(risk_config=risk, exchange_type="hyperliquid", private_key=key,
                       api_url=os.environ.get("HYPERLIQUID_API_URL"),
                       exchange_passphrase=os.environ.get("HYPERLIQUID_VAULT"))

    def quote():
        bid, ask = sig5(mid * (1 - half)), sig5(mid * (1 + half))
        b = engine.submit_order(vt.OrderRequest(coin, vt.Side.Long, vt.OrderSide.Buy, size, bid))
        a = engine.submit_order(vt.OrderRequest(coin, vt.Side.Long, vt.OrderSide.Sell, size, ask))
        print(f"quoted {coin} {bid} / {ask} -> {b}, {a}")

    quote()
    for _ in range(rounds):
        time.sleep(interval)
        filled = engine.poll_fills()
        if filled:
            for f in engine.recent_fills()[-filled:]:
                print(f"fill {f.fill_id}: {f.order_side} {f.size} {f.market_id} @ {f.price} fee {f.fee}")
                mid = f.price
            print(f"canceled {engine.cancel_market(coin)} stale quotes")
            quote()
    engine.sync_positions()
    for p in engine.positions():
        print(p)
    print(f"canceled {engine.cancel_all()} orders at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
