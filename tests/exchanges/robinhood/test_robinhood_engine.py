"""The Robinhood crypto connector through the Engine, against fake trading APIs: on a
base URL on 127.0.0.1, and on the default host inside the test namespace. Expected
bodies and texts are written out by hand from the venue's protocol; log lines are
read from a subprocess with its own VANTREL_LOG."""
import time
import uuid
from datetime import datetime, timezone

import pytest

import _vantrel as vt
from exchanges.broker_kit import RISK, log_lines, order, session
from fakes import resp

TOKEN = "rh-token-0ddba11-NEVER-LOG"
TARGET = "_vantrel::exchanges::robinhood"
ORDERS = "/api/v1/crypto/trading/orders/"


def engine(base):
    return vt.Engine(risk_config=RISK, exchange_type="robinhood", exchange_key=TOKEN, api_url=base + "/api/v1")


def kwargs(base):
    return {"exchange_type": "robinhood", "exchange_key": TOKEN, "api_url": base + "/api/v1"}


def iso(t):
    return datetime.fromtimestamp(t, timezone.utc).isoformat().replace("+00:00", "Z")


@pytest.fixture
def api(fake_http):
    return fake_http()


def test_a_market_request_goes_out_as_a_gtc_limit_at_its_price(api):
    api.route("POST", ORDERS, resp(201, json={"id": "497f6eca-6276-4993-bfeb-53cbbbba6f08", "state": "open"}))
    e = engine(api.url)
    assert e.submit_order(order("BTC-USD", 2.0, 65000.0, side=vt.OrderSide.Sell, order_type=vt.OrderType.Market,
                                tif=vt.TimeInForce.FOK)) == "497f6eca-6276-4993-bfeb-53cbbbba6f08"
    e.submit_order(order("ETH-USD", 0.0005, 0.1))
    first, second = api.requests_to("POST", ORDERS)
    coid = first.json()["client_order_id"]
    assert uuid.UUID(coid).version == 4
    assert first.text == (f'{{"client_order_id":"{coid}","side":"sell","symbol":"BTC-USD","type":"limit",'
                          '"limit_price":"65000.00000000","quantity":"2","time_in_force":"gtc"}')
    assert second.json()["limit_price"] == "0.10000000" and second.json()["quantity"] == "0.0005"
    assert first.headers["authorization"] == "Bearer " + TOKEN
    assert first.headers["content-type"] == "application/json"


def test_429_429_then_created_keeps_the_client_order_id(api, run_logged):
    api.route("POST", ORDERS, [resp(429), resp(429), resp(201, json={"id": "o-9"})])
    r = run_logged(session(kwargs(api.url), "print('ID', e.submit_order(order('BTC-USD', 1.0, 100.0)))"), log="warn")
    assert "ID o-9" in r.stdout, r.stderr
    bodies = {q.text for q in api.requests_to("POST", ORDERS)}
    assert len(api.requests_to("POST", ORDERS)) == 3 and len(bodies) == 1
    assert log_lines(r.stdout, TARGET) == [f"robinhood: rate limited (429), retrying attempt={k} backoff_ms={ms}"
                                           for k, ms in [(1, 1000), (2, 2000)]]


@pytest.mark.parametrize("answers, text, posts", [
    ([resp(401, body="bad token")], "robinhood: forbidden (401) — check API key: bad token", 1),
    ([resp(403, body="scope")], "robinhood: forbidden (403) — check API key: scope", 1),
    ([resp(429, body="slow")] * 5, "robinhood order rejected (429 Too Many Requests): slow", 5),
    ([resp(400, body="bad qty")], "robinhood order rejected (400 Bad Request): bad qty", 1),
    ([resp(200, json={"id": 7})], 'robinhood: response missing order id: {"id":7}', 1),
])
def test_submit_failures(api, fast_waits, answers, text, posts):
    api.route("POST", ORDERS, answers)
    e = engine(api.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("BTC-USD", 1.0, 100.0))
    assert str(err.value) == "exchange error: " + text
    assert len(api.requests_to("POST", ORDERS)) == posts


def test_cancels_and_cancel_all(api, run_logged):
    api.route("POST", ORDERS, [resp(201, json={"id": "a"}), resp(201, json={"id": "a/b"})])
    api.route("GET", ORDERS, resp(200, json={"results": [{"id": "a"}, {"id": 5}, {"state": "open"}, {"id": ""},
                                                         {"id": "gone"}], "next": None}))
    api.route("POST", ORDERS + "a/cancel/", resp(200, json={}))
    api.route("POST", ORDERS + "gone/cancel/", resp(404))
    r = run_logged(session(kwargs(api.url), """
e.submit_order(order('BTC-USD', 1.0, 100.0))
e.submit_order(order('BTC-USD', 1.0, 101.0))
try:
    e.cancel_order('a/b')
except RuntimeError as err:
    print('ERR', err)
print('ALL', e.cancel_all())
"""), log="debug")
    assert "ERR exchange error: robinhood: invalid characters in order_id" in r.stdout, r.stderr
    assert "ALL 2" in r.stdout
    (listing,) = [q for q in api.requests if q.method == "GET"][:1]
    assert listing.query == "status=open"
    cancels = [q.path for q in api.requests if q.path.endswith("/cancel/")]
    # The two cancels of cancel_all (the release sends its own after them) go out side by side,
    # so they may arrive in any order.
    assert sorted(cancels[:2]) == [ORDERS + "a/cancel/", ORDERS + "gone/cancel/"]
    lines = log_lines(r.stdout, TARGET)
    assert ('robinhood: cancel-all: individual cancel failed order_id="" '
            'error="exchange error: robinhood: order_id is empty"') in lines
    assert "robinhood: canceled all orders count=2" in lines


def test_filled_orders_reach_positions_once(api):
    e = engine(api.url)
    t = time.time() + 1.0
    api.route("GET", ORDERS, resp(200, json={"results": [
        {"id": "A", "symbol": "BTC-USD", "side": "buy", "filled_quantity": "0.5", "filled_avg_price": "65000",
         "created_at": iso(t)},
        {"id": "B", "symbol": "BTC-USD", "side": "SELL", "filled_quantity": "0.25", "filled_avg_price": "65100",
         "created_at": iso(t)},
        # An order from before the engine started, one without a price, one without an id.
        {"id": "old", "symbol": "BTC-USD", "side": "buy", "filled_quantity": "9", "filled_avg_price": "1",
         "created_at": iso(t - 3600)},
        {"id": "C", "symbol": "BTC-USD", "filled_quantity": "1", "filled_avg_price": None, "created_at": iso(t)},
        {"symbol": "DOGE-USD", "side": "buy", "filled_quantity": "10", "filled_avg_price": "0.1",
         "created_at": iso(t)},
    ]}))
    assert e.poll_fills() == 3
    assert e.poll_fills() == 0
    (req,) = api.requests_to("GET", ORDERS)[:1]
    assert req.query == "status=filled"
    assert sorted((p.market_id, p.size) for p in e.positions()) == [("BTC-USD", 0.25), ("DOGE-USD", 10.0)]
    ids = sorted(f.fill_id for f in e.recent_fills())
    assert ids[:2] == ["A", "B"] and ids[2].startswith("robinhood_fill_")


def test_holdings(api):
    api.route("GET", "/api/v1/crypto/trading/holdings/", resp(200, json={"results": [
        {"asset_code": "BTC", "total_quantity": "0.5", "average_cost": "60000"},
        {"asset_code": "ETH", "total_quantity": "0.0"}]}))
    e = engine(api.url)
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("BTC", 0.5, 60000.0)]


def test_trades_end_to_end_on_the_default_host(fake_https, run_logged):
    rh = fake_https("trading.robinhood.com")
    t = time.time() + 1.0
    rh.route("POST", ORDERS, resp(201, json={"id": "o-1"}))
    filled = resp(200, json={"results": [
        {"id": "o-1", "symbol": "BTC-USD", "side": "buy", "filled_quantity": "0.1", "filled_avg_price": "65000",
         "created_at": iso(t)}]})
    still_open = resp(200, json={"results": [{"id": "o-2"}]})
    # One path, two lists: the status query chooses.
    rh.route("GET", ORDERS, lambda q: filled if "status=filled" in q.query else still_open)
    rh.route("POST", ORDERS + "o-2/cancel/", resp(200, json={}))
    rh.route("GET", "/api/v1/crypto/trading/holdings/", resp(200, json={"results": [
        {"asset_code": "BTC", "total_quantity": "0.1", "average_cost": "65000"}]}))
    r = run_logged(session({"exchange_type": "robinhood", "exchange_key": TOKEN}, """
print("ID", e.submit_order(order("BTC-USD", 0.1, 65000.0)))
print("FILLS", e.poll_fills())
print("SYNC", e.sync_positions())
del e
"""), log="trace")
    assert r.returncode == 0, r.stderr
    assert "ID o-1" in r.stdout and "FILLS 1" in r.stdout and "SYNC 1" in r.stdout
    assert [q.path for q in rh.requests][-1] == ORDERS + "o-2/cancel/"
    lines = log_lines(r.stdout, TARGET)
    assert "robinhood: canceled all orders count=1" in lines
    assert TOKEN not in r.stdout and TOKEN not in r.stderr
