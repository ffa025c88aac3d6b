"""examples/limitless_quoting.py runs against a fake REST API."""
from exchanges.example_kit import run_example
from fakes import resp
from limitless_orders import recover

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
CONTRACT = "0xa4409d988ca2218d956beefd3874100f444f0dc3"


def test_example_session(fake_http):
    api = fake_http()
    api.route("POST", "/orders", resp(json={"orderId": "lx-1"}))
    api.route("GET", "/portfolio/trades", resp(json=[
        {"tradeId": "tx", "orderId": "lx-1", "slug": "demo-slug", "price": "0.4", "size": "5", "side": "BUY",
         "matchTime": 1700000000}]))
    api.route("GET", "/portfolio/positions", resp(json={"positions": [{"slug": "demo-slug", "size": 5,
                                                                       "avgPrice": 0.4, "outcome": "YES"}]}))
    api.route("DELETE", "/orders/all/demo-slug", resp(json={"canceled": 0}))
    r = run_example("limitless_quoting.py", dict(
        LIMITLESS_API_KEY="example-api-key", LIMITLESS_OWNER_ID="example-owner", LIMITLESS_PRIVATE_KEY=KEY,
        LIMITLESS_SLUG="demo-slug", LIMITLESS_EXCHANGE=CONTRACT, LIMITLESS_TOKEN_ID="12345",
        LIMITLESS_API_URL=api.url, LIMITLESS_WAIT="0.1", VANTREL_LOG="warn"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "placed lx-1: buy 5 @ 0.40" in r.stdout
    assert "fill tx: buy 5 @ 0.4000 (yes)" in r.stdout
    (order,) = api.requests_to("POST", "/orders")
    body = order.json()
    assert body["ownerId"] == "example-owner"
    assert recover(CONTRACT, body["order"]) == "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"
    assert len(api.requests_to("DELETE", "/orders/all/demo-slug")) == 1
