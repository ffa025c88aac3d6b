"""examples/ibkr_limit_ladder.py runs against a fake gateway: on a base URL, and with
no URL at all on the paper gateway's default address inside the test namespace."""
import time

import pytest

from exchanges.example_kit import run_example
from exchanges.ibkr.ibkr_kit import portfolio
from fakes import resp

ACCT = "DU1234567"
TOKEN = "example-token-NEVER-LOG"


def script(gw):
    counter = iter(range(1, 100))
    gw.route("POST", f"/v1/api/iserver/account/{ACCT}/orders", lambda q: resp(200, json=[{"order_id": str(next(counter))}]))
    gw.route("GET", "/v1/api/iserver/account/trades", resp(200, json=[
        {"execution_id": "X1", "orderId": 1, "conid": 265598, "side": "B", "price": 148.5, "size": 1,
         "trade_time_r": int(time.time() * 1000) + 60_000, "account": ACCT}]))
    portfolio(gw, [{"conid": 265598, "position": 1, "avgPrice": 148.5}])
    for k in (1, 2, 3):
        gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/{k}",
                 resp(200, json={"msg": "Request was submitted", "order_id": k, "conid": 265598}))
    gw.route("GET", "/v1/api/iserver/account/orders", resp(200, json={"orders": []}))


def run(api_url=None):
    settings = dict(IBKR_ACCESS_TOKEN=TOKEN, IBKR_ACCOUNT_ID=ACCT, IBKR_REF_PRICE="150", IBKR_ROUNDS="1",
                    IBKR_INTERVAL="0", VANTREL_LOG="info")
    if api_url:
        settings["IBKR_API_URL"] = api_url
    return run_example("ibkr_limit_ladder.py", settings, unset=("IBKR_",))


def check(r, gw):
    assert r.returncode == 0, r.stdout + r.stderr
    assert "level 1: buy 1 @ 148.50 -> order 1" in r.stdout
    assert "level 3: buy 1 @ 145.50 -> order 3" in r.stdout
    assert "fill X1:" in r.stdout and "reconciled 1 positions" in r.stdout
    # Order 1 filled and left the tracker; the two resting ones are canceled.
    assert "canceled 2 resting orders" in r.stdout
    assert sorted(q.path.rsplit("/", 1)[1] for q in gw.requests if q.method == "DELETE") == ["2", "3"]
    assert TOKEN not in r.stdout + r.stderr


def test_example_on_a_base_url(fake_http):
    gw = fake_http()
    script(gw)
    check(run(gw.url + "/v1/api"), gw)


def test_example_on_the_default_paper_gateway(fake_https):
    gw = fake_https("localhost")
    script(gw)
    check(run(), gw)
    assert fake_https("api.ibkr.com").requests == []
