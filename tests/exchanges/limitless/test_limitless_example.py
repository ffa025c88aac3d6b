"""examples/limitless_quoting.py runs against a fake REST API."""
from exchanges.example_kit import run_example
from fakes import resp
from fakes.venues.limitless import market_json
from limitless_orders import recover

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
CONTRACT = "0xa4409d988ca2218d956beefd3874100f444f0dc3"


def test_example_session(fake_http):
    api = fake_http()
    api.route("GET", "/profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23",
              resp(json={"id": 90210, "rank": {"feeRateBps": 300}}))
    api.route("GET", "/markets/demo-slug", resp(json=market_json("demo-slug", {"exchange": CONTRACT})))
    api.route("POST", "/orders", resp(201, json={"order": {"id": "lx-1", "status": "LIVE"}, "makerMatches": []}))
    api.route("GET", "/portfolio/trades", resp(json=[
        {"tradeId": "tx", "orderId": "lx-1", "slug": "demo-slug", "price": "0.4", "size": "5", "side": "BUY",
         "matchTime": 1700000000}]))
    api.route("GET", "/portfolio/positions", resp(json={"clob": [
        {"market": {"slug": "demo-slug"}, "tokensBalance": {"yes": "5000000", "no": "0"},
         "positions": {"yes": {"cost": "2000000"}}}], "amm": [], "accumulativePoints": 0}))
    api.route("DELETE", "/orders/all/demo-slug", resp(json={"canceled": 0}))
    r = run_example("limitless_quoting.py", dict(
        LIMITLESS_API_KEY="example-api-key", LIMITLESS_PRIVATE_KEY=KEY,
        LIMITLESS_SLUG="demo-slug", LIMITLESS_EXCHANGE=CONTRACT, LIMITLESS_TOKEN_ID="12345",
        LIMITLESS_API_URL=api.url, LIMITLESS_WAIT="0.1", VANTREL_LOG="warn"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "placed lx-1: buy 5 @ 0.40" in r.stdout
    assert "fill tx: buy 5 @ 0.4000 (yes)" in r.stdout
    assert "reconciled 1 positions with the venue" in r.stdout
    (order,) = api.requests_to("POST", "/orders")
    body = order.json()
    assert body["ownerId"] == 90210  # the profile's id
    assert recover(CONTRACT, body["order"]) == "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"
    # The example's cancel of its market, then its release's cancel-all, which cancels every
    # market an order went out on.
    assert len(api.requests_to("DELETE", "/orders/all/demo-slug")) == 2
