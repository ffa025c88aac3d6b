"""examples/polymarket_quotes.py runs against a fake venue on its base URL."""

import os
import sys

from exchanges.example_kit import run_example
from fakes import resp
from fakes.venues.polymarket import canceled_as_asked

TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"


def test_quoting_example_runs_against_the_fake(clob_venue):
    venue = clob_venue
    venue.route("GET", "/balance-allowance", resp(200, json={"balance": "125000000", "allowance": "125000000"}))
    venue.route("POST", "/order", [resp(200, json={"success": True, "orderID": f"0xq{i}"}) for i in range(1, 9)])
    venue.route("DELETE", "/order", canceled_as_asked)
    venue.route("GET", "/order-scoring", resp(200, json={"scoring": True}))
    venue.route("GET", "/data/trades", resp(200, json={"data": [
        {"id": "fill-1", "match_time": "1700000000", "asset_id": TOKEN, "price": "0.48", "size": "10",
         "side": "BUY", "trader_side": "MAKER", "maker_orders": [{"order_id": "0xq1"}]}], "next_cursor": "LTE="}))
    venue.route("DELETE", "/cancel-all", resp(200, json={"canceled": ["0xq3", "0xq4"], "not_canceled": {}}))
    r = run_example("polymarket_quotes.py", dict(
        POLYMARKET_API_KEY="ex-key", POLYMARKET_API_SECRET="ZXhhbXBsZS1zZWNyZXQ=", POLYMARKET_PASSPHRASE="ex-pass",
        POLYMARKET_PRIVATE_KEY="4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
        POLYMARKET_CLOB_URL=venue.url, POLYMARKET_TOKEN_ID=TOKEN, QUOTE_CYCLES="2", QUOTE_INTERVAL="0",
        VANTREL_LOG="warn", PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "USDC balance 125.00, allowance 125.00" in out
    assert "cycle 0: canceled 0, quoted 0.48 / 0.52 x 10 -> ['0xq1', '0xq2']" in out
    assert "fill fill-1" in out
    # The fill of 10 shares skews the second cycle's quotes down by 0.01.
    assert "cycle 1: canceled 1, quoted 0.47 / 0.51 x 10" in out
    assert "canceled at exit: 2" in out
    assert len(venue.requests_to("POST", "/order")) == 4
    assert "ex-key" not in out and "ex-pass" not in out
