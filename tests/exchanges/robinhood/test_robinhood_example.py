"""examples/robinhood_crypto_grid.py runs against a fake trading API: on a base URL, and
with no URL on the default host inside the test namespace."""
from exchanges.example_kit import run_example
from fakes import resp

TOKEN = "example-token-NEVER-LOG"
ORDERS = "/api/v1/crypto/trading/orders/"


def script(api):
    counter = iter(range(1, 100))
    api.route("POST", ORDERS, lambda q: resp(201, json={"id": f"g{next(counter)}"}))
    open_orders = resp(200, json={"results": [{"id": "g2"}, {"id": "g3"}, {"id": "g4"}]})
    no_fills = resp(200, json={"results": []})
    api.route("GET", ORDERS, lambda q: no_fills if "status=filled" in q.query else open_orders)
    for k in (2, 3, 4):
        api.route("POST", f"{ORDERS}g{k}/cancel/", resp(200, json={}))
    api.route("GET", "/api/v1/crypto/trading/holdings/", resp(200, json={"results": [
        {"asset_code": "BTC", "total_quantity": "0.0002", "average_cost": "64000"}]}))


def run(api_url=None):
    settings = dict(ROBINHOOD_API_TOKEN=TOKEN, ROBINHOOD_REF_PRICE="65000", ROBINHOOD_ROUNDS="1",
                    ROBINHOOD_INTERVAL="0", VANTREL_LOG="info")
    if api_url:
        settings["ROBINHOOD_API_URL"] = api_url
    return run_example("robinhood_crypto_grid.py", settings, unset=("ROBINHOOD_",))


def check(r, api):
    assert r.returncode == 0, r.stdout + r.stderr
    posts = [q.json() for q in api.requests_to("POST", ORDERS)]
    # Two levels each side at 0.5 % steps around 65000.
    assert [(p["side"], p["limit_price"]) for p in posts] == [
        ("buy", "64675.00000000"), ("sell", "65325.00000000"), ("buy", "64350.00000000"), ("sell", "65650.00000000")]
    assert all(p["quantity"] == "0.0001" and p["type"] == "limit" and p["time_in_force"] == "gtc" for p in posts)
    assert "reconciled 1 holdings" in r.stdout and "canceled 3 open orders" in r.stdout
    assert TOKEN not in r.stdout + r.stderr


def test_example_on_a_base_url(fake_http):
    api = fake_http()
    script(api)
    check(run(api.url + "/api/v1"), api)


def test_example_on_the_default_host(fake_https):
    api = fake_https("trading.robinhood.com")
    script(api)
    check(run(), api)
