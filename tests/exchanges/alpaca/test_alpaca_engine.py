"""The Alpaca connector through the Engine, against fake trading APIs: on a base URL on
127.0.0.1, and on the default hosts inside the test namespace. Expected bodies and
texts are written out by hand from the venue's protocol; times are checked with
Python's datetime; log lines are read from a subprocess with its own VANTREL_LOG."""
import json
import time
import uuid
from datetime import datetime, timezone

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import RISK, log_lines, order, session
from fakes import gzip_bomb, resp

KEY_ID = "PKTEST-KEYID-8d1e"
SECRET = "alpaca-secret-77aa-NEVER-LOG"
TARGET = "_vantrel::exchanges::alpaca"
ACTIVITIES = "/v2/account/activities/FILL"


def engine(base):
    return vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key=KEY_ID, exchange_secret=SECRET,
                     api_url=base)


def kwargs(base):
    return {"exchange_type": "alpaca", "exchange_key": KEY_ID, "exchange_secret": SECRET, "api_url": base}


def iso(t):
    return datetime.fromtimestamp(t, timezone.utc).isoformat().replace("+00:00", "Z")


def after_of(req):
    """The `after` mark of a fill poll as seconds, or None."""
    if "after" not in req.params:
        return None
    (text,) = req.params["after"]
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


@pytest.fixture
def api(fake_http):
    return fake_http()


# ---------------------------------------------------------------------------
# Orders


def test_order_bodies_and_headers(api):
    # Each order gets an id of its own (a second answer naming an open order's id would leave
    # that order's outcome unknown).
    api.route("POST", "/v2/orders", [resp(200, json={"id": f"61e69015-8549-4bfd-b9c3-01e75843f47{n}", "status": "new"})
                                     for n in range(3)])
    e = engine(api.url)
    e.submit_order(order("AAPL", 10.0, 150.0, order_type=vt.OrderType.Market))
    e.submit_order(order("MSFT", 2.5, 150.25, side=vt.OrderSide.Sell, tif=vt.TimeInForce.Day))
    e.submit_order(order("TSLA", 1.0, 1.0, tif=vt.TimeInForce.FAK))
    market, limit, fak = api.requests_to("POST", "/v2/orders")
    coid = market.json()["client_order_id"]
    assert uuid.UUID(coid).version == 4 and str(uuid.UUID(coid)) == coid
    assert market.text == ('{"symbol":"AAPL","qty":"10","side":"buy","type":"market","time_in_force":"gtc",'
                           f'"client_order_id":"{coid}"' + "}")
    coid2 = limit.json()["client_order_id"]
    assert coid2 != coid
    assert limit.text == ('{"symbol":"MSFT","qty":"2.5","side":"sell","type":"limit","time_in_force":"day",'
                          f'"client_order_id":"{coid2}","limit_price":"150.25"' + "}")
    assert fak.json()["time_in_force"] == "ioc"
    assert market.headers["apca-api-key-id"] == KEY_ID
    assert market.headers["apca-api-secret-key"] == SECRET
    assert market.headers["user-agent"] == "vantrel-sdk/0.8.8"
    assert market.headers["content-type"] == "application/json"


def test_gtd_is_sent_as_gtc_with_a_warning(api, run_logged):
    api.route("POST", "/v2/orders", resp(200, json={"id": "o1"}))
    r = run_logged(session(kwargs(api.url), "e.submit_order(order('AAPL', 1.0, 1.0, tif=vt.TimeInForce.GTD))"),
                   log="warn")
    assert r.returncode == 0, r.stderr
    assert api.requests_to("POST", "/v2/orders")[0].json()["time_in_force"] == "gtc"
    assert log_lines(r.stdout, TARGET) == ['alpaca: GTD time-in-force not supported, downgrading to GTC symbol="AAPL"']


def test_429_429_200_succeeds_with_one_client_order_id(api, run_logged):
    api.route("POST", "/v2/orders", [resp(429), resp(429), resp(200, json={"id": "o-7"})])
    r = run_logged(session(kwargs(api.url), "print('ID', e.submit_order(order('AAPL', 1.0, 1.0)))"), log="warn")
    assert "ID o-7" in r.stdout, r.stderr
    bodies = [q.text for q in api.requests_to("POST", "/v2/orders")]
    assert len(bodies) == 3 and len(set(bodies)) == 1
    assert log_lines(r.stdout, TARGET) == [f"alpaca: rate limited (429), retrying attempt={k} backoff_ms={ms}"
                                           for k, ms in [(1, 1000), (2, 2000)]]


@pytest.mark.parametrize("answers, text, posts", [
    ([resp(429, body="too many")] * 5, "alpaca order outcome unknown (429 Too Many Requests): too many", 5),
    ([resp(403, body="forbidden key")], "alpaca: forbidden (403) — check API key permissions: forbidden key", 1),
    ([resp(401, body='{"message":"unauthorized."}')],
     'alpaca order rejected (401 Unauthorized): {"message":"unauthorized."}', 1),
    ([resp(422, body="qty must be > 0")], "alpaca order rejected (422 Unprocessable Entity): qty must be > 0", 1),
    ([resp(302, headers={"Location": "http://127.0.0.1:9/x"})], "alpaca order rejected (302 Found): ", 1),
    # The venue's refusals of the order itself come as 403 too: they read as any other refusal.
    ([resp(403, json={"code": 40310000, "message": "insufficient buying power"})],
     'alpaca order rejected (403 Forbidden): {"code": 40310000, "message": "insufficient buying power"}', 1),
    ([resp(403, json={"code": 40310000, "message": "asset AAPL cannot be sold short"})],
     'alpaca order rejected (403 Forbidden): {"code": 40310000, "message": "asset AAPL cannot be sold short"}', 1),
    ([resp(403, json={"message": "forbidden."})],
     'alpaca: forbidden (403) — check API key permissions: {"message": "forbidden."}', 1),
    # A 2xx that names no order does not say the venue refused it: it may hold it.
    ([resp(200, json={"id": ""})], 'alpaca order outcome unknown (200 OK): {"id": ""}', 1),
    ([resp(200, json={"id": 5})], 'alpaca order outcome unknown (200 OK): {"id": 5}', 1),
    ([resp(200, body="not json")], "alpaca order outcome unknown (200 OK): not json", 1),
    # Hostile answers: deep nesting, a body that expands past the client's cap.
    ([resp(200, body="[" * 200_000 + "]" * 200_000)], "alpaca order outcome unknown (200 OK): " + "[" * 500, 1),
    ([gzip_bomb(512 << 20)], "alpaca order failed for AAPL: response body exceeds 10000000 bytes", 1),
])
def test_submit_failures(api, fast_waits, answers, text, posts):
    api.route("POST", "/v2/orders", answers)
    e = engine(api.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("AAPL", 1.0, 1.0))
    assert str(err.value).startswith("exchange error: " + text)
    if not text.endswith((": ", "[")):
        assert str(err.value) == "exchange error: " + text
    assert len(api.requests_to("POST", "/v2/orders")) == posts
    # A refusal leaves nothing listed; an order of unknown outcome stays listed, New.
    if "rejected" in text or "forbidden" in text:
        assert e.open_orders() == []
    if "outcome unknown" in text:
        assert [o.status for o in e.open_orders()] == [vt.OrderStatus.New]


DUPLICATE = {"code": 40010001, "message": "client_order_id must be unique"}


@pytest.mark.parametrize("answers, held", [
    # The first attempt's 429 may have come after the venue placed the order: the retry's
    # 422 for its client id says nothing of whether it did.
    ([resp(429), resp(422, json=DUPLICATE)], True),
    ([resp(422, json=DUPLICATE)], True),
    # Any other 422 is a refusal: the order is not held.
    ([resp(422, json={"code": 40010001, "message": "qty must be > 0"})], False),
    ([resp(422, body="client_order_id must be unique")], False),  # no venue message: a refusal
])
def test_a_client_id_already_used_leaves_the_outcome_unknown(api, fast_waits, answers, held):
    api.route("POST", "/v2/orders", answers)
    e = engine(api.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("AAPL", 1.0, 150.0))
    posts = api.requests_to("POST", "/v2/orders")
    sent_as = {q.json()["client_order_id"] for q in posts}
    assert len(posts) == len(answers) and len(sent_as) == 1
    if held:
        assert str(err.value) == ("exchange error: alpaca order outcome unknown (422 Unprocessable Entity): "
                                  '{"code": 40010001, "message": "client_order_id must be unique"}')
        (o,) = e.open_orders()
        assert (o.id, o.status) == (sent_as.pop(), vt.OrderStatus.New)
        assert o.status_reason.startswith("outcome unknown: exchange error: alpaca order outcome unknown (422")
    else:
        assert str(err.value).startswith("exchange error: alpaca order rejected (422 Unprocessable Entity): ")
        assert e.open_orders() == []


# ---------------------------------------------------------------------------
# Cancels


@pytest.mark.parametrize("order_id", ["a/b", ".", ".."])
def test_cancel_order_that_would_change_the_path_fails_before_sending(api, order_id):
    # (A venue's answer naming such an id places no order: test_placement_answers.py.)
    e = engine(api.url)
    with pytest.raises(RuntimeError) as err:
        e.cancel_order(order_id)
    assert str(err.value) == "exchange error: alpaca: invalid characters in order_id"
    assert api.requests == []


@pytest.mark.parametrize("answer, error, reason", [
    (resp(204), None, "user requested"),
    # Not found, or not cancelable: the venue holds it open no longer. Its fills (none) are
    # read, then it ends as not open there.
    (resp(404, json={"code": 40410000, "message": "order not found"}), None, "not open at the venue"),
    (resp(422, body="order is not cancelable"), None, "not open at the venue"),
    # A 404 without the venue's error code (a gateway's page) says nothing of the order: it
    # may rest, and stays as it was.
    (resp(404, body="order not found"), "exchange error: alpaca cancel failed (404 Not Found): order not found", None),
    (resp(404, json={"message": "not found"}),
     'exchange error: alpaca cancel failed (404 Not Found): {"message": "not found"}', None),
    # A refusal: the order stays as it was.
    (resp(401, body='{"message":"unauthorized."}'),
     'exchange error: alpaca cancel failed (401 Unauthorized): {"message":"unauthorized."}', None),
])
def test_cancel_order_statuses(api, answer, error, reason):
    oid = "904837e3-3b76-47ec-b432-046db621571b"
    api.route("POST", "/v2/orders", resp(200, json={"id": oid}))
    api.route("DELETE", f"/v2/orders/{oid}", answer)
    api.route("GET", "/v2/account/activities/FILL", resp(200, json=[]))
    e = engine(api.url)
    e.submit_order(order("AAPL", 1.0, 1.0))
    if error is None:
        assert e.cancel_order(oid) is None
        assert e.open_orders() == []
        mine = vth.engine_order(e, oid)
        assert (mine.status, mine.status_reason) == (vt.OrderStatus.Canceled, reason)
    else:
        with pytest.raises(RuntimeError) as err:
            e.cancel_order(oid)
        assert str(err.value) == error
        assert [(o.id, o.status) for o in e.open_orders()] == [(oid, vt.OrderStatus.Submitted)]
    (req,) = api.requests_to("DELETE", f"/v2/orders/{oid}")
    assert req.body == b"" and "content-type" not in req.headers
    # Only the answer that says the order is not open calls for a read of the venue's fills.
    assert len(api.requests_to("GET", "/v2/account/activities/FILL")) == (reason == "not open at the venue")


@pytest.mark.parametrize("answer, error", [
    # An order of another program: canceled.
    (resp(204), None),
    # No order of the id at the venue: nothing was there to cancel.
    (resp(404, json={"code": 40410000, "message": "order not found"}), None),
    # A gateway's 404 is no answer about it.
    (resp(404, body="Not Found"), "exchange error: alpaca cancel failed (404 Not Found): Not Found"),
    # An order the venue holds that is not open there: said as it is.
    (resp(422, json={"code": 42210000, "message": "order is not cancelable"}),
     'exchange error: alpaca cancel failed (422 Unprocessable Entity): '
     '{"code": 42210000, "message": "order is not cancelable"}'),
])
def test_cancel_of_an_id_the_engine_does_not_hold(api, answer, error):
    oid = "0b6d2c41-7a53-4f0e-9c1a-5a1a4d8e2f10"
    api.route("DELETE", f"/v2/orders/{oid}", answer)
    e = engine(api.url)
    if error is None:
        assert e.cancel(oid) is None
        assert e.cancel_order(oid) is None
    else:
        with pytest.raises(RuntimeError) as err:
            e.cancel(oid)
        assert str(err.value) == error
    assert e.open_orders() == []
    # Nothing of the engine's to end: no fill is read for it.
    assert api.requests_to("GET", ACTIVITIES) == []


def test_cancel_all_untracks_only_what_the_venue_reports_canceled_or_cancels_itself(api, run_logged):
    api.route("POST", "/v2/orders", [resp(200, json={"id": x}) for x in ("A", "B", "C")])
    api.route("DELETE", "/v2/orders", resp(207, json=[
        {"id": "A", "status": 200}, {"id": "B", "status": 500}, {"status": 200}, {"id": "X", "status": "200"}]))
    api.route("DELETE", "/v2/orders/B", resp(204))
    api.route("DELETE", "/v2/orders/C", resp(204))
    r = run_logged(session(kwargs(api.url), """
for k in range(3):
    e.submit_order(order('AAPL', 1.0, 1.0 + k))
print('ALL', e.cancel_all())
print('MARKET', e.cancel_market('AAPL'))
"""), log="info")
    assert "ALL 2" in r.stdout and "MARKET 1" in r.stdout, r.stdout + r.stderr
    # C was not reported: the cancel-all cancels it on its own (204). B failed at the
    # venue: it stays tracked and goes with the market.
    assert [q.path for q in api.requests if q.method == "DELETE" and q.path != "/v2/orders"][:2] == \
        ["/v2/orders/C", "/v2/orders/B"]
    lines = log_lines(r.stdout, TARGET)
    assert 'alpaca: cancel-all: per-order cancel failed order_id="B" status=500' in lines
    assert 'alpaca: cancel-all: per-order cancel failed order_id="X" status=0' in lines
    assert "alpaca: canceled all orders count=2" in lines


# ---------------------------------------------------------------------------
# Fills and positions


def test_fills_start_at_the_engine_start_and_move_with_the_newest_fill(api):
    t0 = time.time()
    e = engine(api.url)
    t1 = time.time()
    fill_time = t1 + 0.25
    activities = [
        {"activity_type": "FILL", "id": "20231114::f1", "order_id": "o1", "symbol": "AAPL", "side": "buy",
         "qty": "2", "price": "150.25", "transaction_time": iso(fill_time)},
        {"activity_type": "fill", "id": "20231114::f2", "symbol": "AAPL", "side": "sell", "qty": "0.5",
         "price": "151", "transaction_time": iso(fill_time - 0.1)},
        {"activity_type": "partial_fill", "id": "p", "symbol": "AAPL", "qty": "1"},
        {"activity_type": "fill", "symbol": "AAPL", "qty": "1"},
    ]
    api.route("GET", ACTIVITIES, resp(200, json=activities))
    assert e.poll_fills() == 2
    assert e.poll_fills() == 0  # the venue lists them again: nothing new
    first, second = api.requests_to("GET", ACTIVITIES)
    assert first.query.startswith("direction=asc&page_size=100&after=")
    # The first poll asks from the engine's start (a few seconds' grace), not from the oldest activity.
    assert t0 - 5.0 - 0.002 <= after_of(first) <= t1 - 5.0 + 0.002
    # Then from the newest reported fill less the overlap of a minute, its colons
    # percent-encoded, but never from before the start: what came before it is history.
    assert "%3A" in second.query and ":" not in second.query
    assert after_of(second) == after_of(first)
    # Booked oldest first: the sale, stamped before the buy, opens a short of 0.5 (shares
    # can be sold short), which the buy covers before it opens a long of 1.5.
    assert [(p.market_id, p.size) for p in e.positions()] == [("AAPL", 1.5)]


@pytest.mark.parametrize("answer", [resp(500, body="down"), resp(403, body="no"), resp(200, json={"x": 1}),
                                    gzip_bomb(512 << 20), resp(200, body="[" * 200_000 + "]" * 200_000)])
def test_fill_poll_tolerates_bad_answers(api, answer):
    api.route("GET", ACTIVITIES, answer)
    e = engine(api.url)
    assert e.poll_fills() == 0
    assert e.poll_fills() == 0
    first, second = api.requests_to("GET", ACTIVITIES)
    assert first.query == second.query  # the mark did not move


def test_positions(api):
    api.route("GET", "/v2/positions", resp(200, json=[
        {"symbol": "AAPL", "qty": "10", "side": "long", "avg_entry_price": "150.5", "unrealized_pl": "3.25"},
        {"symbol": "MSFT", "qty": "0"},
        {"symbol": "TSLA", "qty": "-5", "side": "short", "avg_entry_price": "200"},
    ]))
    api.route("GET", ACTIVITIES, resp(200, json=[]))  # no fill on its way
    e = engine(api.url)
    assert e.sync_positions() == 2
    assert sorted((p.market_id, p.size, p.avg_entry_price, p.unrealized_pnl) for p in e.positions()) == [
        ("AAPL", 10.0, 150.5, 3.25), ("TSLA", -5.0, 200.0, 0.0)]


AAPL = {"symbol": "AAPL", "qty": "10", "side": "long", "avg_entry_price": "150.5"}


@pytest.mark.parametrize("row, what", [
    ({"symbol": "TSLA", "side": "short", "avg_entry_price": "200"}, "no size (qty)"),
    ({"symbol": "TSLA", "qty": None, "side": "short"}, "no size (qty)"),
    ({"symbol": "TSLA", "quantity": "-5", "side": "short"}, "no size (qty)"),
    ({"qty": "-5", "side": "short"}, "no symbol (symbol)"),
    ({"symbol": None, "qty": "-5", "side": "short"}, "no symbol (symbol)"),
    ({"symbol": "TSLA", "qty": "5"}, "no side (side)"),
    ({"symbol": "TSLA", "qty": "5", "side": None}, "no side (side)"),
    ({"symbol": "TSLA", "qty": "5", "position_side": "short"}, "no side (side)"),
])
def test_a_position_row_that_cannot_be_read_whole_refuses_the_listing(api, row, what):
    # Skipped, the row would take its position out of the book (and its limit with it).
    api.route("GET", ACTIVITIES, resp(200, json=[]))  # no fill on its way
    api.route("GET", "/v2/positions", resp(200, json=[AAPL, {"symbol": "TSLA", "qty": "-5", "side": "short"}]))
    e = engine(api.url)
    assert e.sync_positions() == 2
    held = sorted((p.market_id, p.size) for p in e.positions())
    api.route("GET", "/v2/positions", resp(200, json=[AAPL, row]))
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    listed = json.dumps(row, separators=(",", ":"))
    assert str(err.value) == f"exchange error: alpaca: position fetch failed: row 2: {what}: {listed}"
    assert sorted((p.market_id, p.size) for p in e.positions()) == held == [("AAPL", 10.0), ("TSLA", -5.0)]


# ---------------------------------------------------------------------------
# Where requests go


def test_credentials_never_travel_over_plain_http_to_another_host():
    with pytest.raises(ValueError, match="api_url"):
        vt.Engine(exchange_type="alpaca", exchange_key=KEY_ID, exchange_secret=SECRET,
                  api_url="http://paper-api.alpaca.markets")


def test_paper_engine_trades_end_to_end_on_the_paper_host(fake_https, run_logged):
    paper = fake_https("paper-api.alpaca.markets")
    live = fake_https("api.alpaca.markets")
    t = time.time() + 1.0
    paper.route("POST", "/v2/orders", resp(200, json={"id": "b0b6dd9d-8b9b-48a9-ba46-b9d54906e415"}))
    paper.route("GET", ACTIVITIES, resp(200, json=[
        {"activity_type": "FILL", "id": "f-1", "order_id": "b0b6dd9d-8b9b-48a9-ba46-b9d54906e415", "symbol": "AAPL",
         "side": "buy", "qty": "3", "price": "150", "transaction_time": iso(t)}]))
    paper.route("GET", "/v2/positions",
                resp(200, json=[{"symbol": "AAPL", "qty": "3", "side": "long", "avg_entry_price": "150"}]))
    paper.route("DELETE", "/v2/orders", resp(207, json=[]))
    r = run_logged(session({"exchange_type": "alpaca", "exchange_key": KEY_ID, "exchange_secret": SECRET}, """
print("ID", e.submit_order(order("AAPL", 3.0, 150.0)))
print("FILLS", e.poll_fills())
print("SYNC", e.sync_positions())
print("POS", [(p.market_id, p.size) for p in e.positions()])
del e
"""), log="trace")
    assert r.returncode == 0, r.stderr
    assert "FILLS 1" in r.stdout and "SYNC 1" in r.stdout and "POS [('AAPL', 3.0)]" in r.stdout
    assert [q.method + " " + q.path for q in paper.requests][-1] == "DELETE /v2/orders"
    assert live.requests == []
    lines = log_lines(r.stdout, TARGET)
    assert "alpaca: canceled all orders count=0" in lines and "alpaca: polled new fills count=1" in lines
    for secret in (SECRET, KEY_ID):
        assert secret not in r.stdout and secret not in r.stderr
