"""The Polymarket connector end to end through the engine, against fake venues: on a
base URL (plain http on 127.0.0.1) and on the venue's default hosts inside the test
network namespace. Signatures are checked with Python's hmac and eth-account (orders
through the venue client's typed data)."""

import base64
import functools
import hashlib
import hmac
import json

import pytest

import _vantrel as v
from fakes import resp
from fakes.venues.polymarket import canceled_as_asked, canceled_unless

clob_orders = pytest.importorskip("clob_orders")
from eth_account import Account  # noqa: E402

API_KEY = "pm-key-5f1e9c"
SECRET_BYTES = b"polymarket-secret-bytes-\xfb\xef\xff!"
SECRET = base64.urlsafe_b64encode(SECRET_BYTES).decode()
PASSPHRASE = "pm-pass-9d2b7a"
KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
CHECKSUMMED = Account.from_key(KEY).address  # POLY_ADDRESS and the V2 order's signer
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
OTHER = "12345"


def polymarket(url=None, **kw):
    args = dict(exchange_type="polymarket", exchange_key=API_KEY, exchange_secret=SECRET,
                exchange_passphrase=PASSPHRASE, private_key=KEY)
    if url is not None:
        args["clob_url"] = url
    args.update(kw)
    return v.Engine(**args)


def check_l2(req, path=None):
    """The request's level-2 headers verify with Python's hmac."""
    h = req.headers
    msg = h["poly_timestamp"] + req.method + (path or req.path) + req.text
    expected = base64.urlsafe_b64encode(hmac.new(SECRET_BYTES, msg.encode(), hashlib.sha256).digest()).decode()
    assert hmac.compare_digest(h["poly_signature"], expected)
    assert h["poly_api_key"] == API_KEY and h["poly_passphrase"] == PASSPHRASE
    assert h["poly_address"] == CHECKSUMMED
    assert not any(name.startswith("poly-") for name in h)


def accept_orders(n=5, prefix="0xo"):
    """Answers accepting the next `n` orders as 0xo1, 0xo2, ..."""
    return [resp(200, json={"success": True, "orderID": f"{prefix}{i}"}) for i in range(1, n + 1)]


def req(side=v.OrderSide.Buy, price=0.5, size=10.0, token=TOKEN, **kw):
    return v.OrderRequest(token, v.Side.Yes, side, size, price, token_id=token, **kw)


# --- construction and the engine's account services --------------------------------


@pytest.mark.parametrize("kw,message", [
    (dict(signature_type=3, private_key="zz"),
     "exchange error: polymarket: invalid signature_type 3. Must be 0 (EOA), 1 (POLY_PROXY), or 2 (POLY_GNOSIS_SAFE)"),
    (dict(private_key="a" * 63),
     "exchange error: polymarket: invalid private key: exchange error: invalid private key hex: Odd number of digits"),
    (dict(funder="ab" * 19), "exchange error: polymarket: funder address must be 20 bytes, got 19"),
    (dict(funder="0x12g4"), "exchange error: polymarket: invalid funder address hex: Invalid character 'g' at position 2"),
    (dict(signature_type=2),
     "exchange error: polymarket: signature_type=2 requires a funder address (the contract wallet that holds funds)"),
])
def test_constructor_refusals(kw, message):
    with pytest.raises(RuntimeError) as e:
        polymarket(**kw)
    assert str(e.value) == message
    paper = v.Engine()
    args = dict(exchange_key=API_KEY, exchange_secret=SECRET, exchange_passphrase=PASSPHRASE, private_key=KEY)
    args.update(kw)
    with pytest.raises(RuntimeError) as e:
        paper.add_exchange("polymarket", **args)
    assert str(e.value) == message
    assert paper.exchange_names() == ["paper"]


def test_account_services_need_a_polymarket_connector():
    paper = v.Engine()
    with pytest.raises(ValueError, match="^get_balance_allowance is only supported for Polymarket$"):
        paper.get_balance_allowance()
    with pytest.raises(ValueError, match="^get_token_balance_allowance is only supported for Polymarket$"):
        paper.get_token_balance_allowance(TOKEN, exchange="paper")
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        paper.get_balance_allowance(exchange="nope")
    assert paper.check_order_scoring("0xabc") is False
    assert paper.check_order_scoring("0xabc", exchange="paper") is False
    with pytest.raises(ValueError, match="^unknown exchange: polymarket$"):
        paper.check_order_scoring("0xabc", exchange="polymarket")
    assert v.Engine.get_balance_allowance.__text_signature__ == "($self, exchange=None)"
    assert v.Engine.get_balance_allowance.__doc__ == (
        "Get USDC balance and token allowance for the Polymarket wallet.\n\n"
        "Returns (balance, allowance) in human-readable USDC.\n"
        "Passes signature_type for correct Gnosis Safe / proxy wallet resolution.")
    assert v.Engine.get_token_balance_allowance.__text_signature__ == "($self, token_id, exchange=None)"
    assert v.Engine.check_order_scoring.__text_signature__ == "($self, order_id, exchange=None)"
    assert v.Engine.check_order_scoring.__doc__.startswith(
        "Check if a Polymarket order qualifies for liquidity rewards.\n\n"
        "Only works with Polymarket exchange.")


def test_balance_allowance_and_scoring(fake_http):
    venue = fake_http()
    venue.route("GET", "/balance-allowance", [resp(200, json={"balance": "2500000", "allowance": 1000000}),
                                              resp(200, json={"balance": 1500000}),
                                              resp(401, body="u" * 2000)])
    venue.route("GET", "/order-scoring", [resp(200, json={"scoring": "yes", "is_scoring": True}),
                                          resp(200, json={}), resp(500, body="x")])
    paper = v.Engine()
    assert paper.add_exchange("polymarket", exchange_key=API_KEY, exchange_secret=SECRET,
                              exchange_passphrase=PASSPHRASE, private_key=KEY, clob_url=venue.url,
                              signature_type=0) == "polymarket"
    assert paper.get_balance_allowance(exchange="polymarket") == (2.5, 1.0)
    assert paper.get_token_balance_allowance(TOKEN, exchange="polymarket") == (1.5, 0.0)
    with pytest.raises(RuntimeError) as e:
        paper.get_balance_allowance(exchange="polymarket")
    assert str(e.value) == ("balance allowance check failed: exchange error: polymarket: balance-allowance HTTP "
                            "401 Unauthorized: " + "u" * 500 + "...[2000 bytes]")
    assert paper.check_order_scoring("0xo&1", exchange="polymarket") is True
    assert paper.check_order_scoring("0xo1", exchange="polymarket") is False
    with pytest.raises(RuntimeError, match="^order scoring check failed: exchange error: polymarket: "
                                           "order-scoring HTTP 500 Internal Server Error: x$"):
        paper.check_order_scoring("0xo1", exchange="polymarket")
    bal = venue.requests_to("GET", "/balance-allowance")
    assert bal[0].params == {"asset_type": ["COLLATERAL"], "signature_type": ["0"]}
    assert bal[1].params == {"asset_type": ["CONDITIONAL"], "signature_type": ["0"], "token_id": [TOKEN]}
    score = venue.requests_to("GET", "/order-scoring")
    assert score[0].query == "order_id=0xo%261"
    for r in bal + score:
        check_l2(r)  # only the path is signed


# --- orders ----------------------------------------------------------------------


def test_submit_signs_and_sends_the_order(clob_venue):
    venue = clob_venue
    venue.route("POST", "/order", accept_orders())
    # OTHER's market is a neg-risk one: its order is signed for the neg-risk exchange.
    venue.route("GET", "/neg-risk", lambda r: resp(200, json={"neg_risk": r.params["token_id"] == [OTHER]}))
    e = polymarket(venue.url)
    assert e.submit_order(req(v.OrderSide.Sell, 0.5, 10.0, order_type=v.OrderType.Limit,
                              time_in_force=v.TimeInForce.Day)) == "0xo1"
    assert e.submit_order(req(v.OrderSide.Buy, 0.37, 20.0, token=OTHER, neg_risk=True,
                              order_type=v.OrderType.Market)) == "0xo2"
    (sell, buy) = venue.requests_to("POST", "/order")
    for r, neg in ((sell, False), (buy, True)):
        assert r.headers["content-type"] == "application/json"
        check_l2(r)
        body = r.json()
        assert list(body) == ["order", "owner", "orderType", "deferExec", "postOnly"]
        assert body["owner"] == API_KEY and body["deferExec"] is False
        assert clob_orders.recover_v2(body["order"], neg) == ADDRESS
        assert body["order"]["signer"] == body["order"]["maker"] == CHECKSUMMED
    s = sell.json()
    assert (s["order"]["makerAmount"], s["order"]["takerAmount"], s["order"]["side"]) == ("10000000", "5000000", "SELL")
    assert (s["orderType"], s["postOnly"]) == ("GTC", True)  # Day
    b = buy.json()
    assert (b["order"]["makerAmount"], b["order"]["takerAmount"]) == ("7400000", "20000000")
    assert (b["orderType"], b["postOnly"]) == ("FOK", False)  # Market: it takes at once, never rests
    assert sorted(o.id for o in e.open_orders()) == ["0xo1", "0xo2"]
    # The market's tick size and neg-risk flag were asked once per token, and the venue's
    # order version once, before the first order.
    assert [(r.method, r.path) for r in venue.requests][:4] == [("GET", "/tick-size"), ("GET", "/neg-risk"),
                                                                ("GET", "/version"), ("POST", "/order")]
    assert len(venue.requests_to("GET", "/version")) == 1
    for look_up in ("/tick-size", "/neg-risk"):
        assert [r.params["token_id"] for r in venue.requests_to("GET", look_up)] == [[TOKEN], [OTHER]]


def test_submit_retries_gateway_and_rate_limit_answers(clob_venue, fast_waits):
    venue = clob_venue
    venue.route("POST", "/order", [resp(429), resp(502), resp(503), resp(504),
                                   resp(200, json={"orderId": "0xlate"})])
    e = polymarket(venue.url)
    assert e.submit_order(req()) == "0xlate"
    sent = venue.requests_to("POST", "/order")
    assert len(sent) == 5
    assert len({r.text for r in sent}) == 1  # one body, signed afresh per attempt
    for r in sent:
        check_l2(r)

    # 503 to the last attempt: the venue may have placed it, so its outcome is unknown and
    # it stays listed New under its provisional id.
    venue.route("POST", "/order", [resp(503, body="busy")])
    with pytest.raises(RuntimeError) as err:
        e.submit_order(req(price=0.51))
    assert str(err.value) == "exchange error: polymarket order outcome unknown (503 Service Unavailable): busy"
    assert len(venue.requests_to("POST", "/order")) == 10

    venue.route("POST", "/order", [resp(400, body="bad tick")])
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket order rejected \(400 Bad Request\): bad tick$"):
        e.submit_order(req(price=0.52))
    assert len(venue.requests_to("POST", "/order")) == 11
    assert sorted((o.price, o.status) for o in e.open_orders()) == [(0.5, v.OrderStatus.Submitted),
                                                                    (0.51, v.OrderStatus.New)]


@pytest.mark.parametrize("answer,message", [
    # The venue's refusal inside a 200: nothing is listed.
    (resp(200, json={"success": "False", "error": "not enough balance"}),
     "exchange error: polymarket order rejected: not enough balance"),
    # Answers that neither name the order nor refuse it: the venue may hold it (a phantom
    # order behind a proxy's page), and it stays listed New.
    (resp(200, json={"orderID": "", "id": "x"}),
     'exchange error: polymarket order outcome unknown (200 OK): {"orderID": "", "id": "x"}'),
    (resp(200, body="<html>ok</html>", headers={"Content-Type": "text/html"}),
     "exchange error: polymarket order outcome unknown (200 OK): <html>ok</html>"),
    # Half a character: the body is shown with U+FFFD in its place.
    (resp(200, body=b'{"orderID": \xe9}'), 'exchange error: polymarket order outcome unknown (200 OK): {"orderID": \ufffd}'),
    (resp(200, body="[" * 200_000 + "]" * 200_000),
     "exchange error: polymarket order outcome unknown (200 OK): " + "[" * 500 + "...[400000 bytes]"),
])
def test_submit_answers_that_fail(clob_venue, answer, message):
    venue = clob_venue
    venue.route("POST", "/order", answer)
    e = polymarket(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(req())
    assert str(err.value) == message
    if "outcome unknown" in message:
        assert [o.status for o in e.open_orders()] == [v.OrderStatus.New]
    else:
        assert e.open_orders() == []


@pytest.mark.parametrize("kw", [dict(), dict(post_only=False, neg_risk=True), dict(side=v.OrderSide.Sell)])
def test_a_gtd_limit_order_is_refused_unsent(fake_http, kw):
    """An OrderRequest carries no expiry, and the venue takes a GTD order only with one."""
    venue = fake_http()
    e = polymarket(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(req(time_in_force=v.TimeInForce.GTD, **kw))
    assert str(err.value) == ("order error: polymarket: a GTD order cannot be sent: OrderRequest carries no expiry "
                              "to send; place it as GTC and cancel it when it should expire")
    assert venue.requests == [] and e.open_orders() == []  # not even a look-up


def test_a_market_order_goes_out_fok_whatever_its_time_in_force(clob_venue):
    venue = clob_venue
    venue.route("POST", "/order", accept_orders())
    e = polymarket(venue.url)
    for i, tif in enumerate((v.TimeInForce.GTD, v.TimeInForce.Day, v.TimeInForce.FAK)):
        e.submit_order(req(size=10.0 + i, order_type=v.OrderType.Market, time_in_force=tif))
    assert [r.json()["orderType"] for r in venue.requests_to("POST", "/order")] == ["FOK"] * 3


def test_orders_refused_before_sending(fake_http):
    venue = fake_http()
    keyless = v.Engine(exchange_type="polymarket", exchange_key=API_KEY, exchange_secret=SECRET,
                       exchange_passphrase=PASSPHRASE, clob_url=venue.url)
    with pytest.raises(RuntimeError, match="^exchange error: polymarket: cannot submit signed orders without a "
                                           "private key$"):
        keyless.submit_order(req())
    e = polymarket(venue.url)
    with pytest.raises(ValueError, match="^validation error: Token ID contains non-digit character: x$"):
        e.submit_order(req(token="12x"))
    assert venue.requests == []


def test_cancels(clob_venue):
    venue = clob_venue
    venue.route("POST", "/order", accept_orders())
    venue.route("DELETE", "/cancel-all", resp(200, json={"canceled": ["a", "b"], "not_canceled": {}}))
    e = polymarket(venue.url)
    ids = [e.submit_order(req(price=p)) for p in (0.41, 0.42, 0.43)]
    # The market's cancels go out at once: each is answered by the order it names.
    second_refused = functools.partial(canceled_unless, {ids[1]})
    venue.route("DELETE", "/order", [canceled_as_asked, second_refused, second_refused, canceled_as_asked])
    e.cancel_order(ids[0])
    (first,) = venue.requests_to("DELETE", "/order")
    assert first.text == '{"orderID":"%s"}' % ids[0]
    check_l2(first)
    # cancel_market: the second cancel is refused, the third goes through; the refused
    # id stays tracked, so the next cancel_market sends it alone.
    assert e.cancel_market(TOKEN) == 1
    assert e.cancel_market(TOKEN) == 1
    sent = [r.json()["orderID"] for r in venue.requests_to("DELETE", "/order")]
    assert (sent[0], sorted(sent[1:3]), sent[3:]) == (ids[0], sorted(ids[1:3]), [ids[1]])
    assert e.cancel_market(TOKEN) == 0
    assert e.cancel_all() == 2  # the venue's "canceled" lists the ids it canceled
    (ca,) = venue.requests_to("DELETE", "/cancel-all")
    assert ca.text == ""
    check_l2(ca)


# --- fills -------------------------------------------------------------------------


def trade(tid, t, size=2.0, price=0.5, asset=TOKEN, **extra):
    d = {"match_time": str(t), "asset_id": asset, "price": str(price), "size": str(size), "side": "BUY",
         "trader_side": "TAKER", "taker_order_id": "0xo1", "fee_rate_bps": "0"}
    if tid is not None:
        d["id"] = tid
    d.update(extra)
    return d


def test_fills_are_paged_attributed_and_reported_once(clob_venue):
    venue = clob_venue
    venue.route("POST", "/order", accept_orders())
    pages = [
        resp(200, json={"data": [trade("t1", 1700000000), trade(None, 1700000001, size=1.0)], "next_cursor": "Mg=="}),
        # Two id-less trades in the same second on one asset, and one on another token.
        resp(200, json={"data": [trade(None, 1700000001, size=3.0), trade(None, 1700000001, size=1.0, asset=OTHER)],
                        "next_cursor": "LTE="}),
    ]
    venue.route("GET", "/data/trades", pages + [resp(200, json={"data": [], "next_cursor": "LTE="})])
    e = polymarket(venue.url)
    e.submit_order(req(size=10.0))
    assert e.poll_fills() == 4
    fills = e.recent_fills()
    assert sorted(f.size for f in fills) == [1.0, 1.0, 2.0, 3.0]
    ids = {f.fill_id for f in fills}
    # Each fill is named by its trade and our order: "<trade id>:<order id>".
    assert len(ids) == 4 and "t1:0xo1" in ids and all(i.startswith("poly_fill_") for i in ids - {"t1:0xo1"})
    assert all(i.endswith(":0xo1") for i in ids)
    assert all(f.order_id == "0xo1" and f.exchange == "polymarket" for f in fills)
    pos = {p.market_id: p.size for p in e.positions()}
    assert pos == {TOKEN: 6.0, OTHER: 1.0}
    reqs = venue.requests_to("GET", "/data/trades")
    assert [r.query for r in reqs] == ["next_cursor=MA%3D%3D", "next_cursor=Mg%3D%3D"]
    for r in reqs:
        check_l2(r, "/data/trades")
    # The next poll asks from before the newest trade time (1700000001 - 60 - 1) and
    # reports nothing twice; a trade reported late inside that window is kept.
    venue.route("GET", "/data/trades", [resp(200, json=[trade("t1", 1700000000), trade("late", 1699999990)])])
    assert e.poll_fills() == 1
    assert venue.requests_to("GET", "/data/trades")[-1].query == "next_cursor=MA%3D%3D&after=1699999940"
    assert e.recent_fills()[-1].fill_id == "late:0xo1"
    assert e.poll_fills() == 0


def endless_listing(request):
    """Each page names a new page after it."""
    return resp(200, json={"data": [], "next_cursor": request.params["next_cursor"][0] + "+"})


def test_fill_paging_stops_after_fifty_pages(fake_http):
    venue = fake_http()
    venue.route("GET", "/data/trades", endless_listing)
    e = polymarket(venue.url)
    assert e.poll_fills() == 0
    assert len(venue.requests_to("GET", "/data/trades")) == 50


@pytest.mark.parametrize("loop", [["A", "A"], ["A", "B", "A"], ["A", "B", "MA=="]], ids=["A-A", "A-B-A", "to-first"])
def test_a_looping_cursor_ends_the_poll_and_the_next_starts_from_the_first_page(fake_http, loop):
    venue = fake_http()
    # The first page names loop[0], each page the next cursor of the loop; a later poll
    # finds a new trade on the first page.
    first = [resp(200, json={"data": [trade("t1", 1700000000)], "next_cursor": loop[0]})]
    rest = [resp(200, json={"data": [], "next_cursor": c}) for c in loop[1:]]
    after = resp(200, json={"data": [trade("t2", 1700000005), trade("t1", 1700000000)], "next_cursor": "LTE="})
    venue.route("GET", "/data/trades", first + rest + [after])
    e = polymarket(venue.url)
    assert e.poll_fills() == 1
    assert len(venue.requests_to("GET", "/data/trades")) == len(loop)  # no page asked for twice
    assert e.poll_fills() == 1
    assert e.recent_fills()[-1].fill_id == "t2:0xo1"
    assert venue.requests_to("GET", "/data/trades")[-1].query == "next_cursor=MA%3D%3D"


def test_fill_poll_failures_are_logged_not_raised(fake_http):
    venue = fake_http()
    venue.route("GET", "/data/trades", [resp(200, json={"data": [trade("a", 10)], "next_cursor": "p2"}),
                                        resp(500, body="down")])
    e = polymarket(venue.url)
    assert e.poll_fills() == 1
    bad = v.Engine(exchange_type="polymarket", exchange_key=API_KEY, exchange_secret="s3cr+t/",
                   exchange_passphrase=PASSPHRASE, private_key=KEY, clob_url=venue.url)
    n = len(venue.requests)
    assert bad.poll_fills() == 0
    assert len(venue.requests) == n


# --- the default hosts, inside the test network namespace ----------------------------


SESSION = """
import _vantrel as v
e = v.Engine(exchange_type="polymarket", exchange_key={key!r}, exchange_secret={secret!r},
             exchange_passphrase={passphrase!r}, private_key={pk!r})
print("balance", e.get_balance_allowance())
oid = e.submit_order(v.OrderRequest({token!r}, v.Side.No, v.OrderSide.Buy, 10.0, 0.4, token_id={token!r}))
print("order", oid)
print("fills", e.poll_fills())
print("positions", [(p.market_id, p.side, p.size) for p in e.positions()])
e.sync_positions()
print("scoring", e.check_order_scoring(oid))
del e
print("done")
"""


def test_session_on_the_default_hosts(fake_https, run_logged):
    clob = fake_https("clob.polymarket.com")
    data = fake_https("data-api.polymarket.com")
    clob.route("GET", "/version", resp(200, json={"version": 2}))
    clob.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
    clob.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}))
    clob.route("GET", "/balance-allowance", resp(200, json={"balance": "2500000", "allowance": 1000000}))
    clob.route("POST", "/order", resp(200, json={"success": True, "orderID": "0xnet1"}))
    clob.route("GET", "/data/trades", resp(200, json={"data": [
        {"id": "tr-1", "match_time": "1700000000", "asset_id": TOKEN, "price": "0.4", "size": "10",
         "side": "BUY", "trader_side": "TAKER", "taker_order_id": "0xnet1"}], "next_cursor": "LTE="}))
    clob.route("GET", "/order-scoring", resp(200, json={"scoring": True}))
    clob.route("DELETE", "/cancel-all", resp(200, json={"canceled": 1}))
    data.route("GET", "/positions", [resp(200, json=[{"asset": TOKEN, "size": 10, "outcome": "No", "avgPrice": 0.4}]),
                                     resp(200, json=[])])
    r = run_logged(SESSION.format(key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, pk=KEY, token=TOKEN),
                   log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "balance (2.5, 1.0)" in out
    assert "order 0xnet1" in out
    assert "fills 1" in out
    assert f"positions [('{TOKEN}', Side.No, 10.0)]" in out
    assert "scoring True" in out and "done" in out
    assert "polymarket: order accepted" in out and "polymarket: polled new fills" in out
    # Shutdown cancels everything at the venue.
    assert len(clob.requests_to("DELETE", "/cancel-all")) == 1
    first, end = data.requests_to("GET", "/positions")  # the listing ends at a page listing none
    assert first.params == {"user": [ADDRESS], "sizeThreshold": ["0"], "limit": ["500"], "offset": ["0"]}
    assert end.params["offset"] == ["1"]
    assert "poly_api_key" not in first.headers
    (version,) = clob.requests_to("GET", "/version")  # asked without credentials
    (tick,) = clob.requests_to("GET", "/tick-size")
    (neg_risk,) = clob.requests_to("GET", "/neg-risk")
    assert tick.params == neg_risk.params == {"token_id": [TOKEN]}
    for public in (version, tick, neg_risk):
        assert not any(name.startswith("poly_") for name in public.headers)
    for req_ in clob.requests:
        assert req_.host == "clob.polymarket.com"
        if req_.path not in ("/version", "/tick-size", "/neg-risk"):
            check_l2(req_, req_.path)
    # No secret in the log lines or errors.
    for secret in (API_KEY, SECRET, SECRET.rstrip("="), PASSPHRASE, KEY):
        assert secret not in out and secret not in r.stderr


@pytest.mark.parametrize("url,message", [
    ("", "validation error: clob_url: not a valid http(s) URL"),
    ("http://clob.example.com", "validation error: clob_url: credentials are sent over https only "
                                "(http://clob.example.com is not a loopback host)"),
])
def test_credentials_go_only_over_https_or_to_loopback(url, message):
    with pytest.raises(ValueError) as e:
        polymarket(url)
    assert str(e.value) == message


def position_rows(first, n):
    return [{"asset": str(first + i), "size": 1, "outcome": "Yes", "avgPrice": 0.5} for i in range(n)]


def position_pages(request):
    """The data API's listing of 1,203 positions, paged by limit and offset, at most 400 a page
    (fewer than asked for: a venue may cap its pages below the limit asked)."""
    limit, offset = min(int(request.params["limit"][0]), 400), int(request.params["offset"][0])
    rows = position_rows(10 ** 6, 1203)
    return resp(200, json=rows[offset:offset + limit])


@pytest.mark.parametrize("cut, message", [
    ([resp(200, json=position_rows(0, 500)), resp(503, body="busy")],
     "exchange error: polymarket: position fetch failed on page 2 (503 Service Unavailable): busy"),
    ([resp(200, json=position_rows(0, 500))],  # a venue that ignores the offset: full pages without end
     "exchange error: polymarket: position fetch failed: the listing goes on past 20 pages"),
], ids=["failure", "bound"])
def test_positions_are_read_to_their_end_and_a_cut_listing_changes_none(clob_venue, fake_https, cut, message):
    clob_venue.route("DELETE", "/cancel-all", resp(200, json={"canceled": [], "not_canceled": {}}))
    clob_venue.route("GET", "/data/trades", resp(200, json={"data": [], "next_cursor": "LTE="}))  # no fill on its way
    data = fake_https("data-api.polymarket.com")
    data.route("GET", "/positions", position_pages)
    e = polymarket(clob_venue.url)
    assert e.sync_positions() == 1203
    reqs = data.requests_to("GET", "/positions")
    assert [(r.params["limit"], r.params["offset"]) for r in reqs] == [(["500"], [o]) for o in
                                                                      ("0", "400", "800", "1200", "1203")]
    held = {p.market_id for p in e.positions()}
    assert held == {str(10 ** 6 + i) for i in range(1203)}
    data.route("GET", "/positions", cut)
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == message
    assert {p.market_id for p in e.positions()} == held
