"""The Interactive Brokers connector through the Engine, against fake Client Portal
gateways: on a base URL on 127.0.0.1, and on the default hosts inside the test
namespace. Expected bodies and texts are written out by hand from the venue's
protocol; log lines are read from a subprocess with its own VANTREL_LOG."""
import json
import re
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import RISK, log_lines, order, session
from exchanges.ibkr.ibkr_kit import portfolio
from fakes import resp

TOKEN = "ibkr-token-5c0ffee-NEVER-LOG"
ACCT = "DU1234567"
TARGET = "_vantrel::exchanges::ibkr"
ORDERS = f"/v1/api/iserver/account/{ACCT}/orders"


def engine(base, account=ACCT, token=TOKEN):
    return vt.Engine(risk_config=RISK, exchange_type="ibkr", exchange_key=token, exchange_secret=account,
                     api_url=base + "/v1/api")


def kwargs(base, account=ACCT):
    return {"exchange_type": "ibkr", "exchange_key": TOKEN, "exchange_secret": account, "api_url": base + "/v1/api"}


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def gw(fake_http):
    return fake_http()


# ---------------------------------------------------------------------------
# Orders


def test_order_body_headers_and_tracking(gw):
    gw.route("POST", ORDERS, [resp(200, json=[{"order_id": "1001", "order_status": "Submitted"}]),
                              resp(200, json=[{"orderId": 1002}]), resp(200, json=[{"order_id": "1003"}])])
    gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/1001", resp(200, json={"msg": "cancelled"}))
    gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/1002",
             resp(200, json={"msg": "Request was submitted", "order_id": 1002, "conid": 265598}))
    e = engine(gw.url)
    assert e.submit_order(order("265598", 1.5, 150.25)) == "1001"
    # A market order sends no price; a whole size stays a float; FAK becomes IOC.
    assert e.submit_order(order("265598", 10.0, 151.0, side=vt.OrderSide.Sell, order_type=vt.OrderType.Market,
                                tif=vt.TimeInForce.FAK)) == "1002"
    # A leading plus sign is read away from the contract id.
    assert e.submit_order(order("+8314", 1.0, 2.0, tif=vt.TimeInForce.Day)) == "1003"
    first, second, third = gw.requests_to("POST", ORDERS)
    # Each order's client id (cOID) is the provisional id it went out under, one for each order.
    coids = [r.json()["orders"][0]["cOID"] for r in (first, second, third)]
    assert len(set(coids)) == 3
    assert first.text == ('{"orders":[{"acctId":"DU1234567","conid":265598,"side":"BUY","orderType":"LMT",'
                          '"quantity":1.5,"tif":"GTC","price":150.25,"cOID":"' + coids[0] + '"}]}')
    assert second.text == ('{"orders":[{"acctId":"DU1234567","conid":265598,"side":"SELL","orderType":"MKT",'
                           '"quantity":10.0,"tif":"IOC","cOID":"' + coids[1] + '"}]}')
    assert third.json()["orders"][0]["conid"] == 8314 and third.json()["orders"][0]["tif"] == "DAY"
    assert first.headers["authorization"] == "Bearer " + TOKEN
    assert first.headers["user-agent"] == "vantrel-sdk/0.8.8"
    assert first.headers["content-type"] == "application/json"
    # Both orders of the market are tracked.
    assert e.cancel_market("265598") == 2
    # The two cancels go out at once: in either order.
    assert sorted(q.path for q in gw.requests if q.method == "DELETE") == [
        f"/v1/api/iserver/account/{ACCT}/order/1001", f"/v1/api/iserver/account/{ACCT}/order/1002"]


@pytest.mark.parametrize("request_, account, text", [
    (order("AAPL", 1.0, 1.0), ACCT, "ibkr: market_id must be a valid integer conid, got 'AAPL'"),
    (order("12.5", 1.0, 1.0), ACCT, "ibkr: market_id must be a valid integer conid, got '12.5'"),
    (order("99999999999999999999", 1.0, 1.0), ACCT,
     "ibkr: market_id must be a valid integer conid, got '99999999999999999999'"),
    (order("1", 1.0, 1.0), "", "ibkr: account_id is empty"),
    (order("1", 1.0, 1.0), "DU 1", "ibkr: invalid characters in account_id"),
    (order("1", 1.0, 1.0), "../x", "ibkr: invalid characters in account_id"),
])
def test_refused_before_anything_is_sent(gw, request_, account, text):
    e = engine(gw.url, account=account)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(request_)
    assert str(err.value) == "exchange error: " + text
    assert gw.requests == []


def test_confirmation_prompts_are_replied_and_logged_with_their_text(gw, run_logged):
    prompt = [{"id": "7f-reply_1", "message": ["The order size exceeds the size limit.", "Continue?"],
               "isSuppressed": False, "messageIds": ["o383"]}]
    gw.route("POST", ORDERS, resp(200, json=prompt))
    gw.route("POST", "/v1/api/iserver/reply/7f-reply_1", resp(200, json=[{"order_id": "4242", "order_status": "Submitted"}]))
    gw.route("GET", "/v1/api/iserver/account/orders", resp(200, json={"orders": []}))  # the exit's cancel-all
    r = run_logged(session(kwargs(gw.url), "print('ID', e.submit_order(order('265598', 1.0, 150.0)))"), log="warn")
    assert r.returncode == 0, r.stderr
    assert "ID 4242" in r.stdout
    (reply,) = gw.requests_to("POST", "/v1/api/iserver/reply/7f-reply_1")
    assert reply.json() == {"confirmed": True}
    assert reply.headers["authorization"] == "Bearer " + TOKEN
    lines = log_lines(r.stdout, TARGET)
    assert lines == ['ibkr: order requires confirmation, sending reply reply_id="7f-reply_1" hop=1 '
                     'message="The order size exceeds the size limit. | Continue?"']


def test_an_answer_with_a_message_and_an_order_id_is_no_prompt(gw):
    gw.route("POST", ORDERS, resp(200, json=[{"message": ["note"], "order_id": "77"}]))
    e = engine(gw.url)
    assert e.submit_order(order("1", 1.0, 1.0)) == "77"
    assert not [q for q in gw.requests if "/reply/" in q.path]


def test_a_sixth_prompt_aborts(gw):
    prompt = [{"id": "r1", "message": ["again?"]}]
    gw.route("POST", ORDERS, resp(200, json=prompt))
    gw.route("POST", "/v1/api/iserver/reply/r1", resp(200, json=prompt))
    e = engine(gw.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("1", 1.0, 1.0))
    assert str(err.value) == ('exchange error: ibkr: too many confirmation prompts (5), aborting: '
                              '[{"id":"r1","message":["again?"]}]')
    assert len(gw.requests_to("POST", "/v1/api/iserver/reply/r1")) == 5


@pytest.mark.parametrize("reply_answer, text, unknown", [
    (resp(400, body="expired"), "ibkr confirm rejected (400 Bad Request): expired", False),
    # The confirmation reached the gateway: an answer that does not say what it did leaves
    # the order's outcome unknown.
    (resp(500, body="gateway down"), "ibkr order outcome unknown (500 Internal Server Error): gateway down", True),
    (resp(200, body="<html>"), "ibkr order outcome unknown (200 OK): <html>", True),
    (resp(200, json=[{"order_status": "Submitted"}]),
     'ibkr order outcome unknown (200 OK): [{"order_status": "Submitted"}]', True),
])
def test_reply_failures(gw, reply_answer, text, unknown):
    gw.route("POST", ORDERS, resp(200, json=[{"id": "r1", "message": ["?"]}]))
    gw.route("POST", "/v1/api/iserver/reply/r1", reply_answer)
    e = engine(gw.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("1", 1.0, 1.0))
    assert str(err.value) == "exchange error: " + text
    assert len(e.open_orders()) == (1 if unknown else 0)


def test_a_prompt_whose_reply_id_could_change_the_path_is_refused(gw):
    gw.route("POST", ORDERS, resp(200, json=[{"id": "../../orders", "message": ["?"]}]))
    e = engine(gw.url)
    with pytest.raises(RuntimeError, match=re.escape("exchange error: ibkr: invalid characters in reply_id")):
        e.submit_order(order("1", 1.0, 1.0))
    assert [q.path for q in gw.requests] == [ORDERS]


def test_four_401_refresh_the_session_three_times_then_fail(gw, run_logged):
    gw.route("POST", ORDERS, resp(401, body="not authenticated"))
    gw.route("POST", "/v1/api/iserver/auth/ssodh/init", [resp(200, json={"authenticated": True}),
                                                         resp(500, body="init broke"), resp(200, json={})])
    gw.route("POST", "/v1/api/tickle", resp(200, json={}))
    r = run_logged(session(kwargs(gw.url), """
try:
    e.submit_order(order('265598', 1.0, 150.0))
except RuntimeError as err:
    print('ERR', err)
"""), log="debug")
    (err,) = [x for x in r.stdout.splitlines() if x.startswith("ERR ")]
    assert err == ("ERR exchange error: ibkr: unauthorized (401) after 3 session refresh attempts — check access "
                   "token: not authenticated")
    assert len(gw.requests_to("POST", ORDERS)) == 4
    inits = gw.requests_to("POST", "/v1/api/iserver/auth/ssodh/init")
    assert len(inits) == 3 and len(gw.requests_to("POST", "/v1/api/tickle")) == 3
    assert inits[0].text == '{"publish":true,"compete":true}'
    lines = log_lines(r.stdout, TARGET)
    assert [x for x in lines if "unauthorized" in x] == [
        f"ibkr: unauthorized (401), reinitializing brokerage session via /iserver/auth/ssodh/init "
        f"auth_retry={k} max=3" for k in (1, 2, 3)]
    assert 'ibkr: ssodh/init returned non-200 status="500 Internal Server Error" body="init broke"' in lines
    assert lines.count("ibkr: brokerage session initialized via /iserver/auth/ssodh/init") == 2


@pytest.mark.parametrize("answers, outcome, posts", [
    ([resp(429), resp(429), resp(200, json=[{"order_id": "9"}])], "9", 3),
    ([resp(429, body="slow down")] * 5, "exchange error: ibkr order outcome unknown (429 Too Many Requests): slow down", 5),
    # 401s and 429s draw on the same five attempts.
    ([resp(429), resp(429), resp(401), resp(401), resp(401)], "exchange error: ibkr: retry attempts exhausted for 1", 5),
    ([resp(403, body="no permission")], "exchange error: ibkr: forbidden (403) — check account permissions: no permission", 1),
    # The gateway's refusal inside a 200; an answer naming no order says nothing certain.
    ([resp(200, json={"error": "bad conid"})], 'exchange error: ibkr order rejected (200 OK): {"error": "bad conid"}', 1),
    ([resp(200, json=[{"order_id": 1.5}])], 'exchange error: ibkr order outcome unknown (200 OK): [{"order_id": 1.5}]', 1),
    # The client order id is registered already: an earlier attempt (after a 429) may have placed it.
    ([resp(429), resp(400, json={"error": "Local order ID is already registered"})],
     'exchange error: ibkr order outcome unknown (400 Bad Request): {"error": "Local order ID is already registered"}', 2),
    ([resp(302, headers={"Location": "http://127.0.0.1:9/elsewhere"})],
     "exchange error: ibkr order rejected (302 Found): ", 1),
])
def test_submit_outcomes(gw, fast_waits, answers, outcome, posts):
    gw.route("POST", ORDERS, answers)
    gw.route("POST", "/v1/api/iserver/auth/ssodh/init", resp(200))
    gw.route("POST", "/v1/api/tickle", resp(200))
    e = engine(gw.url)
    if outcome.startswith("exchange error"):
        with pytest.raises(RuntimeError) as err:
            e.submit_order(order("1", 1.0, 1.0))
        assert str(err.value) == outcome
    else:
        assert e.submit_order(order("1", 1.0, 1.0)) == outcome
    assert len(gw.requests_to("POST", ORDERS)) == posts


# ---------------------------------------------------------------------------
# Cancels


def test_cancel_order_checks_the_id_before_sending(gw):
    # (A venue's answer naming such an id places no order: test_placement_answers.py.)
    e = engine(gw.url)
    with pytest.raises(RuntimeError, match=re.escape("exchange error: ibkr: invalid characters in order_id")):
        e.cancel_order("a/b")
    assert gw.requests == []


GONE = {"error": "OrderID 55 doesn't exist"}
REFUSED = {"error": "Order 55 cannot be cancelled. Order is already filled or in the process of being cancelled."}


@pytest.mark.parametrize("answer, outcome", [
    (resp(200, json={"msg": "Request was submitted", "order_id": 55, "conid": 1, "account": ACCT}), "canceled"),
    # An empty 2xx is no answer the gateway's clients read (ibind: "API returned invalid
    # JSON"): the cancel may not have gone through.
    (resp(200), "ibkr cancel failed (200 OK): "),
    (resp(204), "ibkr cancel failed (204 No Content): "),
    # The gateway's own text for an order it holds no open order of, whatever the status.
    (resp(404, json=GONE), "not open"),
    (resp(200, json=GONE), "not open"),
    # A refusal inside a 200, or an answer that says nothing the gateway documents: the
    # order may rest, so it stays open.
    (resp(200, json=REFUSED), "ibkr cancel failed (200 OK): " + json.dumps(REFUSED)),
    (resp(200, json={"error": {"code": 1}}), 'ibkr cancel failed (200 OK): {"error": {"code": 1}}'),
    (resp(200, body="<html>login</html>"), "ibkr cancel failed (200 OK): <html>login</html>"),
    (resp(404), "ibkr cancel failed (404 Not Found): "),
    (resp(404, body="no such route"), "ibkr cancel failed (404 Not Found): no such route"),
    (resp(400, body="already gone"), "ibkr cancel failed (400 Bad Request): already gone"),
])
def test_cancel_order_answers(gw, answer, outcome):
    gw.route("POST", ORDERS, resp(200, json=[{"order_id": "55"}]))
    gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/55", answer)
    gw.route("GET", "/v1/api/iserver/account/trades", resp(200, json=[]))
    # The gateway's order list, read for what an order it holds no open order of filled.
    gw.route("GET", "/v1/api/iserver/account/orders", resp(200, json={"orders": [], "snapshot": True}))
    e = engine(gw.url)
    e.submit_order(order("1", 1.0, 1.0))
    if outcome == "canceled":
        e.cancel_order("55")
        assert e.open_orders() == []
        assert vth.engine_order(e, "55").status == vt.OrderStatus.Canceled
    elif outcome == "not open":
        e.cancel_order("55")  # nothing rests there: it ends as its fills leave it
        assert e.open_orders() == []
        assert vth.engine_order(e, "55").status_reason == "not open at the venue"
    else:
        with pytest.raises(RuntimeError) as err:
            e.cancel_order("55")
        assert str(err.value) == "exchange error: " + outcome
        assert [o.id for o in e.open_orders()] == ["55"]


def test_cancel_all_cancels_this_accounts_listed_orders(gw):
    gw.route("GET", "/v1/api/iserver/account/orders", resp(200, json={"orders": [
        {"orderId": 987, "acctId": ACCT, "status": "Submitted"},
        {"orderId": 988, "acctId": "DU7654321"},
        {"order_id": "989"},
        {"orderId": 1.5},
        {"orderId": "990", "acct": ACCT},
    ]}))
    for oid, answer in [("987", resp(200, json={"msg": "Request was submitted", "order_id": 987})),
                        ("989", resp(200, json={"msg": "Request was submitted"})),
                        ("990", resp(500, body="x"))]:
        gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/{oid}", answer)
    e = engine(gw.url)
    assert e.cancel_all() == 2
    # The cancels go out side by side, in no fixed order; each listed order of the account gets one.
    assert sorted(q.path.rsplit("/", 1)[1] for q in gw.requests if q.method == "DELETE") == ["987", "989", "990"]


def test_engine_release_cancels_everything_listed(gw):
    gw.route("POST", ORDERS, resp(200, json=[{"order_id": "1"}]))
    gw.route("GET", "/v1/api/iserver/account/orders", resp(200, json=[{"orderId": "1", "acctId": ACCT}]))
    gw.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/1", resp(200, json={"msg": "Request was submitted"}))
    e = engine(gw.url)
    e.submit_order(order("1", 1.0, 1.0))
    del e
    assert [q.path for q in gw.requests if q.method == "DELETE"] == [f"/v1/api/iserver/account/{ACCT}/order/1"]


# ---------------------------------------------------------------------------
# Fills and positions


def test_fills_reach_positions_once(gw):
    t = now_ms()
    trades = [
        {"execution_id": "E1", "orderId": 1, "conid": 265598, "side": "B", "price": "150.25", "size": 2,
         "commission": "-1.25", "trade_time_r": t, "account": ACCT, "sec_type": "STK"},
        {"execution_id": "E2", "conid": 265598, "side": "S", "price": 151, "size": 1, "trade_time_r": t + 1000,
         "account": ACCT},
        # Another account's trade, a trade from before the engine started, an empty trade.
        {"execution_id": "E3", "conid": 265598, "side": "B", "price": 1, "size": 1, "trade_time_r": t,
         "account": "DU7654321"},
        {"execution_id": "E0", "conid": 265598, "side": "B", "price": 1, "size": 1,
         "trade_time_r": t - 3_600_000, "account": ACCT},
        {"execution_id": "E4", "conid": 265598, "side": "B", "price": 0, "size": 1, "trade_time_r": t},
        # Two identical executions without an id are two fills, each reported once.
        {"orderId": 2, "conid": 8314, "side": "BOT", "price": 10, "size": 1, "trade_time_r": t, "secType": "OPT"},
        {"orderId": 2, "conid": 8314, "side": "BOT", "price": 10, "size": 1, "trade_time_r": t, "secType": "OPT"},
    ]
    gw.route("GET", "/v1/api/iserver/account/trades", resp(200, json=trades))
    e = engine(gw.url)
    assert e.poll_fills() == 4
    assert e.poll_fills() == 0  # the trades of the last days are listed again
    (req,) = gw.requests_to("GET", "/v1/api/iserver/account/trades")[:1]
    assert req.query == f"days=7&accountId={ACCT}"
    fills = {(f.fill_id, f.order_side, f.size, f.price, f.fee, f.multiplier) for f in e.recent_fills()}
    assert ("E1", vt.OrderSide.Buy, 2.0, 150.25, 1.25, 1.0) in fills
    assert ("E2", vt.OrderSide.Sell, 1.0, 151.0, 0.0, 1.0) in fills
    synthetic = sorted(f.fill_id for f in e.recent_fills() if f.market_id == "8314")
    assert len(synthetic) == 2 and synthetic[0] != synthetic[1]
    assert all(x.startswith("ibkr_fill_") for x in synthetic)
    by_market = {p.market_id: p.size for p in e.positions()}
    assert by_market == {"265598": 1.0, "8314": 2.0}


@pytest.mark.parametrize("answer, fills", [(resp(500, body="x"), 0), (resp(200, json={"trades": []}), 0)])
def test_fill_poll_tolerates_bad_answers(gw, answer, fills):
    gw.route("GET", "/v1/api/iserver/account/trades", answer)
    assert engine(gw.url).poll_fills() == fills


def test_positions_are_read_page_by_page(gw):
    base = portfolio(gw, [{"conid": 265598, "position": -10, "avgPrice": 0, "avgCost": 150.5, "unrealizedPnl": 12.5},
                          {"conid": 1, "position": 0}],
                     [{"conid": 0, "position": 0}],
                     [{"conid": "8314", "position": "2", "avgPrice": 3.25, "assetClass": "OPT"}])
    gw.route("GET", "/v1/api/iserver/account/trades", resp(200, json=[]))  # no fill on its way
    e = engine(gw.url)
    assert e.sync_positions() == 2
    # The session's portfolio accounts first (once), then the pages afresh at each sync.
    assert e.sync_positions() == 2
    sync = ["POST " + base + "invalidate"] + ["GET " + base + str(k) for k in range(4)]
    assert [q.method + " " + q.path for q in gw.requests if "/portfolio" in q.path] == [
        "GET /v1/api/portfolio/accounts"] + sync + sync
    assert all(q.body == b"" for q in gw.requests_to("POST", base + "invalidate"))
    # The engine lists what is held, the short as a negative size.
    got = {p.market_id: (p.size, p.avg_entry_price, p.multiplier) for p in e.positions()}
    assert got == {"8314": (2.0, 3.25, 100.0), "265598": (-10.0, 150.5, 1.0)}


# ---------------------------------------------------------------------------
# Where requests go


def test_credentials_never_travel_over_plain_http_to_another_host():
    with pytest.raises(ValueError, match="api_url"):
        vt.Engine(exchange_type="ibkr", exchange_key=TOKEN, exchange_secret=ACCT,
                  api_url="http://api.ibkr.com/v1/api")


def test_paper_engine_without_a_url_trades_on_the_local_gateway_only(fake_https, run_logged):
    paper = fake_https("localhost")
    live = fake_https("api.ibkr.com")
    t = now_ms()
    paper.route("POST", ORDERS, resp(200, json=[{"order_id": "31"}]))
    paper.route("GET", "/v1/api/iserver/account/trades", resp(200, json=[
        {"execution_id": "X1", "orderId": 31, "conid": 265598, "side": "B", "price": 150.0, "size": 1.0,
         "trade_time_r": t + 500, "account": ACCT}]))
    portfolio(paper, [{"conid": 265598, "position": 1, "avgPrice": 150.0}])
    paper.route("GET", "/v1/api/iserver/account/orders", resp(200, json={"orders": [{"orderId": 31, "acctId": ACCT}]}))
    paper.route("DELETE", f"/v1/api/iserver/account/{ACCT}/order/31", resp(200, json={"msg": "Request was submitted"}))
    r = run_logged(session({"exchange_type": "ibkr", "exchange_key": TOKEN, "exchange_secret": ACCT}, """
print("ID", e.submit_order(order("265598", 1.0, 150.0)))
print("FILLS", e.poll_fills())
print("SYNC", e.sync_positions())
print("POS", [(p.market_id, p.size) for p in e.positions()])
del e
"""), log="trace")
    assert r.returncode == 0, r.stderr
    assert "ID 31" in r.stdout and "FILLS 1" in r.stdout and "SYNC 1" in r.stdout
    assert "POS [('265598', 1.0)]" in r.stdout
    assert [q.method + " " + q.path for q in paper.requests][-2:] == [
        "GET /v1/api/iserver/account/orders", f"DELETE /v1/api/iserver/account/{ACCT}/order/31"]
    assert all(q.host == "localhost" for q in paper.requests)
    assert live.requests == []
    # The whole session's log, at its most verbose, names no secret.
    lines = log_lines(r.stdout, TARGET)
    assert 'ibkr: order accepted order_id="31"' in lines and "ibkr: canceled all orders count=1 not_open=0 left_open=0 whole=true" in lines
    assert TOKEN not in r.stdout and TOKEN not in r.stderr
