"""Rests a limit buy on a Coinbase Advanced Trade product a few percent below a
reference price, reports its fills, and reconciles balances from the venue.

Environment:
  COINBASE_API_KEY_NAME     API key name ("organizations/.../apiKeys/...") (required)
  COINBASE_PRIVATE_KEY      the key's EC P-256 private key, PKCS#8 or SEC1 PEM text, or
  COINBASE_PRIVATE_KEY_FILE a file holding it (one of the two is required)
  COINBASE_API_URL          API base (default: the venue's brokerage API)
  COINBASE_PRODUCT          product (default "BTC-USD")
  COINBASE_REF_PRICE        reference price (required)
  COINBASE_SIZE             base size (default 0.0001)
  COINBASE_DIP_PCT          how far below the reference to bid (default 3)
  COINBASE_ROUNDS           polling rounds (default 5), COINBASE_INTERVAL seconds between them (default 2)
  COINBASE_KEEP_ORDER       "1" skips the script's own cancel of the product's orders. The order
                            does not outlive the run all the same: releasing the engine at the
                            end cancels every open order of the Coinbase account (not only this
                            script's), as every engine's release does on Coinbase.

Run with: python examples/coinbase_dip_buyer.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Coinbase before the process ends.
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
    name = os.environ.get("COINBASE_API_KEY_NAME")
    pem = os.environ.get("COINBASE_PRIVATE_KEY")
    if not pem and os.environ.get("COINBASE_PRIVATE_KEY_FILE"):
        with open(os.environ["COINBASE_PRIVATE_KEY_FILE"]) as f:
            pem = f.read()
    ref = os.environ.get("COINBASE_REF_PRICE")
    if not name or not pem or not ref:
        print("set COINBASE_API_KEY_NAME, COINBASE_PRIVATE_KEY (or _FILE) and COINBASE_REF_PRICE", file=sys.stderr)
        return 2
    product = os.environ.get("COINBASE_PRODUCT", "BTC-USD")
    size = float(os.environ.get("COINBASE_SIZE", "0.0001"))
    dip = float(os.environ.get("COINBASE_DIP_PCT", "3")) / 100
    rounds = int(os.environ.get("COINBASE_ROUNDS", "5"))
    interval = float(os.environ.get("COINBASE_INTERVAL", "2"))

    # A band around the reference price: it bounds limit prices, and price_max is what the
    # notional check prices a market order (or a fired stop-loss) at (README: Risk limits).
    risk = vt.RiskConfig(max_position_per_market=100 * size, max_portfolio_notional=1e9, max_order_size=100 * size,
                         price_min=0.5 * float(ref), price_max=2 * float(ref))
    engine = vt.Engine(risk_config=risk, exchange_type="coinbase", exchange_key=name, exchange_secret=pem,
                       api_url=os.environ.get("COINBASE_API_URL"))
    del pem
    price = round(float(ref) * (1 - dip), 2)
    order_id = engine.submit_order(vt.OrderRequest(product, vt.Side.Long, vt.OrderSide.Buy, size, price))
    print(f"resting buy {size} {product} @ {price:.2f}: {order_id}")
    for _ in range(rounds):
        time.sleep(interval)
        filled = engine.poll_fills()
        for f in engine.recent_fills()[-filled:] if filled else []:
            print(f"fill {f.fill_id}: {f.size} {f.market_id} @ {f.price} fee {f.fee}")
    engine.sync_positions()
    for p in engine.positions():
        print(p)
    if os.environ.get("COINBASE_KEEP_ORDER") != "1":
        print(f"canceled {engine.cancel_market(product)} orders of {product}")
    else:
        print("leaving the order to the engine's release, which cancels every open order of the account")
    return 0  # the engine is released here


if __name__ == "__main__":
    sys.exit(main())
