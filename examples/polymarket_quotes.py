"""Quote one Polymarket market: a bid and an ask around a mid price, skewed by the
inventory the fills build up, refreshed every cycle; all orders canceled at the end. The
venue sells only shares the account holds, so the ask offers what the token's balance holds
(none until a bid fills or the account holds the token), at most the quote's size.

Credentials and settings come from the environment:

    POLYMARKET_API_KEY, POLYMARKET_API_SECRET, POLYMARKET_PASSPHRASE   CLOB API credentials
    POLYMARKET_PRIVATE_KEY        the key that signs orders (hex)
    POLYMARKET_FUNDER             optional contract wallet holding the funds
    POLYMARKET_SIGNATURE_TYPE     0 (EOA, default), 1 (proxy) or 2 (Gnosis Safe)
    POLYMARKET_CLOB_URL           optional CLOB base URL (default: the venue's)
    POLYMARKET_TOKEN_ID           the outcome token to quote (required)
    QUOTE_MID, QUOTE_HALF_SPREAD, QUOTE_SIZE, QUOTE_SKEW, QUOTE_CYCLES, QUOTE_INTERVAL
    POLYMARKET_SYNC               1: reconcile the positions with the venue's data API at the end
                                  (its host is fixed: a fake serves it only inside the test
                                  network namespace, docs/fakes.md)

    python examples/polymarket_quotes.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Polymarket before the process ends.
"""
import os
import signal
import sys
import time

import vantrel as vt


def env(name, default=None, required=False):
    value = os.environ.get(name, default)
    if required and not value:
        sys.exit(f"set {name}")
    return value


def main() -> int:
    # SIGTERM's default action ends the process at once, leaving the resting orders at the
    # venue: made an interpreter exit, it runs the engine's cancel-all first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    token = env("POLYMARKET_TOKEN_ID", required=True)
    mid = float(env("QUOTE_MID", "0.50"))
    half_spread = float(env("QUOTE_HALF_SPREAD", "0.02"))
    size = float(env("QUOTE_SIZE", "10"))
    skew = float(env("QUOTE_SKEW", "0.001"))  # price shift per share of inventory
    cycles = int(env("QUOTE_CYCLES", "5"))
    interval = float(env("QUOTE_INTERVAL", "2.0"))

    engine = vt.Engine(
        exchange_type="polymarket",
        exchange_key=env("POLYMARKET_API_KEY", required=True),
        exchange_secret=env("POLYMARKET_API_SECRET", required=True),
        exchange_passphrase=env("POLYMARKET_PASSPHRASE", required=True),
        private_key=env("POLYMARKET_PRIVATE_KEY", required=True),
        funder=env("POLYMARKET_FUNDER") or None,
        signature_type=int(env("POLYMARKET_SIGNATURE_TYPE", "0")),
        clob_url=env("POLYMARKET_CLOB_URL") or None,
        risk_config=vt.RiskConfig(max_position_per_market=10 * size, max_portfolio_notional=20 * size),
    )
    try:
        balance, allowance = engine.get_balance_allowance()
        print(f"USDC balance {balance:.2f}, allowance {allowance:.2f}")
        for cycle in range(cycles):
            inventory = sum(p.size for p in engine.positions() if p.market_id == token)
            center = min(0.99, max(0.01, mid - skew * inventory))
            bid = round(max(0.01, center - half_spread), 2)
            ask = round(min(0.99, center + half_spread), 2)
            canceled = engine.cancel_market(token)
            held, _ = engine.get_token_balance_allowance(token)  # what a sale may offer
            ask_size = round(min(size, held), 2)
            try:
                if ask_size >= size:
                    ids = engine.submit_quotes(token, [vt.Quote(bid, ask, size)], vt.Side.Yes, token_id=token)
                else:
                    ids = [engine.submit_order(vt.OrderRequest(token, vt.Side.Yes, vt.OrderSide.Buy, size, bid,
                                                               token_id=token))]
                    if ask_size > 0:
                        ids.append(engine.submit_order(vt.OrderRequest(token, vt.Side.Yes, vt.OrderSide.Sell,
                                                                       ask_size, ask, token_id=token)))
            except (ValueError, RuntimeError) as e:  # risk refusal or venue rejection
                print(f"cycle {cycle}: quotes refused: {e}")
                ids = []
            offered = f"{ask:.2f}" + (f" ({ask_size:g} held)" if ask_size < size else "")
            print(f"cycle {cycle}: canceled {canceled}, quoted {bid:.2f} / {offered} x {size:g} -> {ids}")
            for order_id in ids:
                try:
                    print(f"  {order_id} scoring: {engine.check_order_scoring(order_id)}")
                except RuntimeError as e:
                    print(f"  {order_id} scoring unknown: {e}")
            time.sleep(interval)
            new = engine.poll_fills()
            if new:
                for f in engine.recent_fills()[-new:]:
                    print(f"  fill {f.fill_id}: {f.order_side} {f.size:g} @ {f.price:g}")
        if env("POLYMARKET_SYNC", "0") == "1":
            print(f"reconciled {engine.sync_positions()} positions with the venue")
        for p in engine.positions():
            print(p)
    finally:
        print(f"canceled at exit: {engine.cancel_all()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
