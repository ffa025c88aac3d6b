"""Rests a ladder of limit buys below a reference price on one Interactive Brokers
contract, reports the fills as they come, reconciles positions with the account, and
cancels what is still resting at the end.

Without IBKR_API_URL the engine is a paper engine and talks to the Client Portal
Gateway at its default local address (https://localhost:5000/v1/api), logged into
your paper account; pass the gateway's or the Web API's base to trade elsewhere.

Environment:
  IBKR_ACCESS_TOKEN   bearer access token (required)
  IBKR_ACCOUNT_ID     brokerage account id, e.g. DU1234567 (required)
  IBKR_API_URL        API base ending in /v1/api (default: the local paper gateway)
  IBKR_CONID          contract id (default 265598)
  IBKR_REF_PRICE      reference price (required)
  IBKR_SIZE           shares per level (default 1)
  IBKR_LEVELS         number of levels (default 3), IBKR_STEP_PCT percent between them (default 1)
  IBKR_ROUNDS         polling rounds (default 5), IBKR_INTERVAL seconds between them (default 2)

Run with: python examples/ibkr_limit_ladder.py

Stopped by SIGTERM (`docker stop`, systemd, a supervisor) or Ctrl-C, it ends through the
interpreter's exit, where the engine cancels its orders at Interactive Brokers before the process ends.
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
    token = os.environ.get("IBKR_ACCESS_TOKEN")
    account = os.environ.get("IBKR_ACCOUNT_ID")
    ref = os.environ.get("IBKR_REF_PRICE")
    if not token or not account or not ref:
        print("set IBKR_ACCESS_TOKEN, IBKR_ACCOUNT_ID and IBKR_REF_PRICE", file=sys.stderr)
        return 2
    conid = os.environ.get("IBKR_CONID", "265598")
    size = float(os.environ.get("IBKR_SIZE", "1"))
    levels = int(os.environ.get("IBKR_LEVELS", "3"))
    step = float(os.environ.get("IBKR_STEP_PCT", "1")) / 100
    rounds = int(os.environ.get("IBKR_ROUNDS", "5"))
    interval = float(os.environ.get("IBKR_INTERVAL", "2"))

    # A band around the reference price: it bounds limit prices, and price_max is what the
    # notional check prices a market order (or a fired stop-loss) at (README: Risk limits).
    risk = vt.RiskConfig(max_position_per_market=levels * size, max_portfolio_notional=1e9,
                         max_order_size=size, price_min=0.5 * float(ref), price_max=2 * float(ref))
    engine = vt.Engine(risk_config=risk, exchange_type="ibkr", exchange_key=token, exchange_secret=account,
                       api_url=os.environ.get("IBKR_API_URL"))
    del token
    print(f"trading conid {conid} on ibkr for account {account}")
    for k in range(1, levels + 1):
        price = round(float(ref) * (1 - k * step), 2)
        order_id = engine.submit_order(vt.OrderRequest(conid, vt.Side.Long, vt.OrderSide.Buy, size, price))
        print(f"level {k}: buy {size:g} @ {price:.2f} -> order {order_id}")
    for _ in range(rounds):
        time.sleep(interval)
        filled = engine.poll_fills()
        for f in engine.recent_fills()[-filled:] if filled else []:
            print(f"fill {f.fill_id}: {f.order_side} {f.size:g} {f.market_id} @ {f.price} fee {f.fee}")
    print(f"reconciled {engine.sync_positions()} positions")
    for p in engine.positions():
        print(f"position {p.market_id}: {p.size:g} @ {p.avg_entry_price}")
    print(f"canceled {engine.cancel_market(conid)} resting orders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
