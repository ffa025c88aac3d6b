"""Buy a small YES position on one Limitless market with a resting limit order,
wait for fills, reconcile with the venue, and cancel whatever is still open.

Credentials come from the environment:
    LIMITLESS_API_KEY         the API key (X-API-Key)
    LIMITLESS_OWNER_ID        optional: the account's numeric owner id (default: read from its profile)
    LIMITLESS_PRIVATE_KEY     the signing key (hex, "0x" optional)
    LIMITLESS_SLUG            the market slug
    LIMITLESS_EXCHANGE        the market's exchange contract address (market.venue.exchange)
    LIMITLESS_TOKEN_ID        the outcome token id to buy
    LIMITLESS_API_URL         optional: another API base URL (default: the venue's)
    LIMITLESS_PRICE, LIMITLESS_SIZE, LIMITLESS_WAIT  optional: 0.40, 5 shares, 5 seconds

Run with: python examples/limitless_quoting.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Limitless before the process ends.
"""
import os
import signal
import sys
import time

import vantrel as vt


def need(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise SystemExit(f"set {name}")
    return value


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting orders at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    slug = need("LIMITLESS_SLUG")
    price = float(os.environ.get("LIMITLESS_PRICE", "0.40"))
    size = float(os.environ.get("LIMITLESS_SIZE", "5"))
    wait = float(os.environ.get("LIMITLESS_WAIT", "5"))

    risk = vt.RiskConfig(max_position_per_market=50.0, max_portfolio_notional=50.0)
    engine = vt.Engine(risk_config=risk, exchange_type="limitless", exchange_key=need("LIMITLESS_API_KEY"),
                       exchange_passphrase=os.environ.get("LIMITLESS_OWNER_ID"),
                       private_key=need("LIMITLESS_PRIVATE_KEY"),
                       api_url=os.environ.get("LIMITLESS_API_URL"))
    engine.register_limitless_exchange_address(slug, need("LIMITLESS_EXCHANGE"))
    request = vt.OrderRequest(slug, vt.Side.Yes, vt.OrderSide.Buy, size, price, token_id=need("LIMITLESS_TOKEN_ID"))
    try:
        print(f"placed {engine.submit_order(request)}: buy {size:g} @ {price:.2f}")
    except (RuntimeError, ValueError) as e:
        print(f"order refused: {e}")
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if engine.poll_fills():
            break
        time.sleep(min(1.0, wait))
    for f in engine.recent_fills():
        side = "buy" if f.order_side == vt.OrderSide.Buy else "sell"
        outcome = "yes" if f.side == vt.Side.Yes else "no"
        print(f"fill {f.fill_id}: {side} {f.size:g} @ {f.price:.4f} ({outcome})")
    print(f"reconciled {engine.sync_positions()} positions with the venue")
    for p in engine.positions():
        print(p)
    print(f"canceled {engine.cancel_market(slug)} orders on {slug}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
