"""The Polymarket connector side by side with the venue's current official client
(py-clob-client-v2): the same orders, cancels and cancel-all placed by both against one
recording fake, compared request by request (method, path, body members with their JSON
types, body bytes, and the level-2 headers with their signatures), the client's salt
and clocks frozen at the values the connector used, at each tick size the venue has
(learnt from the venue by both). Then the venue's order version: asked once, followed
when the venue refuses an order for its version, and nothing posted again otherwise."""

import functools
import hashlib
from decimal import ROUND_FLOOR, Decimal
from types import SimpleNamespace

import pytest

import _vantrel as v
from fakes import resp

clob_v2 = pytest.importorskip("py_clob_client_v2")
clob_orders = pytest.importorskip("clob_orders")
from eth_account import Account  # noqa: E402
from eth_utils import to_checksum_address  # noqa: E402
from py_clob_client_v2.client import ClobClient  # noqa: E402
from py_clob_client_v2.clob_types import (  # noqa: E402
    ApiCreds, MarketOrderArgsV2, OrderArgsV2, OrderPayload, OrderType, PartialCreateOrderOptions)
from py_clob_client_v2.order_utils import ExchangeOrderBuilderV2  # noqa: E402
import py_clob_client_v2.headers.headers as client_headers  # noqa: E402
import py_clob_client_v2.order_builder.builder as client_builder  # noqa: E402

API_KEY = "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
SECRET = "cG9seW1hcmtldC1jbG9iLXYyLXNlY3JldCEhIQ=="
PASSPHRASE = "b7c9e1f3a5d7"
KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
SIGNER = Account.from_key(KEY).address  # checksummed, as the client writes it
FUNDER = to_checksum_address("0x1234567890abcdef1234567890abcdef12345678")
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
# One market (token, condition) per tick size the venue uses.
TICK_TOKENS = {0.1: "71321045679252212594626385532706912750332728571942532289631379312455583990001",
               0.01: TOKEN,
               0.001: "71321045679252212594626385532706912750332728571942532289631379312455583990003",
               0.0001: "71321045679252212594626385532706912750332728571942532289631379312455583990004"}
TICKS = {token: tick for tick, token in TICK_TOKENS.items()}
CONDITIONS = {token: "0x" + f"{i + 1:064x}" for i, token in enumerate(TICKS)}
L2 = ("poly_address", "poly_signature", "poly_timestamp", "poly_api_key", "poly_passphrase")
RISK = v.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e9,
                    rate_limit_sustained=10**9, rate_limit_burst=10**9, price_min=0.0001, price_max=0.9999)


def accept(request):
    """The venue's answer to an accepted order; the id follows from the body."""
    return resp(200, json={"success": True, "errorMsg": "", "orderID": "0x" + hashlib.sha256(request.body).hexdigest(),
                           "status": "live"})


def cancel(request):
    return resp(200, json={"canceled": [request.json()["orderID"]], "not_canceled": {}})


def market_info(neg_risk):
    """GET /clob-markets/{condition}: the market's tokens, tick size ("mts") and neg-risk
    flag ("nr")."""
    def answer(request):
        token = next(t for t, c in CONDITIONS.items() if request.path.endswith(c))
        return resp(200, json={"t": [{"t": token, "o": "Yes"}], "mts": TICKS[token], "nr": neg_risk,
                               "fd": {"r": 0, "e": 0}})
    return answer


def neg_risk_market(clob, neg_risk):
    """The fake names every market neg-risk (or not), wherever the client or the
    connector asks."""
    clob.route("GET", "/neg-risk", resp(200, json={"neg_risk": neg_risk}))
    clob.route("GET", "/clob-markets/", market_info(neg_risk), prefix=True)


@pytest.fixture
def clob(fake_http):
    """One recording fake that serves both the connector and the official client: the
    venue's order version, each market's tick size, neg-risk flag and parameters as the
    client asks for them, orders, cancels."""
    venue = fake_http()
    venue.route("GET", "/version", resp(200, json={"version": 2}))
    venue.route("GET", "/tick-size",
                lambda r: resp(200, json={"minimum_tick_size": TICKS[r.params["token_id"][0]]}))
    venue.route("GET", "/markets-by-token/",
                lambda r: resp(200, json={"condition_id": CONDITIONS[r.path.rsplit("/", 1)[1]]}), prefix=True)
    neg_risk_market(venue, False)
    venue.route("POST", "/order", accept)
    venue.route("DELETE", "/order", cancel)
    venue.route("DELETE", "/cancel-all", resp(200, json={"canceled": [], "not_canceled": {}}))
    return venue


@pytest.fixture
def frozen(monkeypatch):
    """The official client's salt, order time (ms) and header time (s), set by the test."""
    at = SimpleNamespace(salt=0, ms=0, seconds=0)
    monkeypatch.setattr(client_builder, "ExchangeOrderBuilderV2",
                        functools.partial(ExchangeOrderBuilderV2, generate_salt=lambda: str(at.salt)))
    monkeypatch.setattr(client_builder, "time", SimpleNamespace(time_ns=lambda: at.ms * 1_000_000))
    now = SimpleNamespace(timestamp=lambda: float(at.seconds))
    monkeypatch.setattr(client_headers, "datetime", SimpleNamespace(now=lambda: now))
    return at


def engine(url, funder=None, signature_type=0):
    return v.Engine(risk_config=RISK, exchange_type="polymarket", exchange_key=API_KEY, exchange_secret=SECRET,
                    exchange_passphrase=PASSPHRASE, private_key=KEY, clob_url=url,
                    funder=funder, signature_type=signature_type)


def client(url, funder=None, signature_type=0):
    return ClobClient(url, 137, key="0x" + KEY, creds=ApiCreds(API_KEY, SECRET, PASSPHRASE),
                      signature_type=signature_type, funder=funder)


def typed(value):
    """A JSON value with the JSON type of every member spelt out."""
    if isinstance(value, dict):
        return {k: typed(x) for k, x in value.items()}
    return (type(value).__name__, value)


def assert_same_request(ours, theirs):
    assert (ours.method, ours.path, ours.query) == (theirs.method, theirs.path, theirs.query)
    if theirs.body:
        assert typed(ours.json()) == typed(theirs.json())
    assert ours.body == theirs.body  # byte for byte: the signature covers these bytes
    assert {h: ours.headers.get(h) for h in L2} == {h: theirs.headers.get(h) for h in L2}


def freeze_at(at, ours):
    """The client's clocks and salt at the values the connector's request carries."""
    at.seconds = int(ours.headers["poly_timestamp"])
    if ours.path == "/order" and ours.method == "POST":
        order = ours.json()["order"]
        at.salt, at.ms = order["salt"], int(order["timestamp"])


def amounts(request):
    order = request.json()["order"]
    return order["makerAmount"], order["takerAmount"]


# (side, price, size, neg_risk, kind, post_only, funder, signature type, tick size,
# the amounts expected (maker, taker) where the test states them); kind is the order
# type the client is asked for ("market" a market order, whose size stays the shares to
# buy or sell: the client is asked to spend price x size).
ORDERS = [
    ("BUY", 0.5, 10.0, False, "GTC", False, None, 0, 0.01, ("5000000", "10000000")),
    ("SELL", 0.37, 125.5, True, "GTC", True, None, 0, 0.01, None),
    ("BUY", 0.01, 1000.0, False, "FOK", False, None, 0, 0.01, None),
    ("SELL", 0.99, 3.25, True, "FAK", False, FUNDER, 2, 0.01, None),
    ("BUY", 0.63, 7.0, False, "GTC", True, FUNDER, 1, 0.01, None),
    ("BUY", 0.5, 10.0, True, "market", False, None, 0, 0.01, ("5000000", "10000000")),
    ("SELL", 0.4, 10.0, False, "market", False, FUNDER, 2, 0.01, ("10000000", "4000000")),
    # A size past cents is cut to whole cents of a share: 10.005 at 0.5 (tick 0.01).
    ("BUY", 0.5, 10.005, False, "GTC", False, None, 0, 0.01, ("5000000", "10000000")),
    # 12.345 at 0.9999 (tick 0.0001): 12.34 shares, 12.338766 USDC.
    ("SELL", 0.9999, 12.345, False, "GTC", False, None, 0, 0.0001, ("12340000", "12338766")),
    # A market buy of 33.3 shares at 0.123 (tick 0.001): 4.0959 USDC cut to 4.09, which
    # buys 33.25203 shares.
    ("BUY", 0.123, 33.3, False, "market", False, None, 0, 0.001, ("4090000", "33252030")),
    ("BUY", 0.3, 7.123, True, "GTC", True, None, 0, 0.1, ("2136000", "7120000")),
    ("SELL", 0.7, 2.5678, False, "FOK", False, None, 0, 0.1, None),
    ("SELL", 0.6, 5.555, False, "market", False, None, 0, 0.1, None),
    ("BUY", 0.3, 12.345, True, "market", False, None, 0, 0.1, ("3700000", "12333000")),
    ("BUY", 0.42, 15.4321, True, "FAK", False, FUNDER, 2, 0.01, None),
    ("SELL", 0.123, 9.876, True, "GTC", False, None, 0, 0.001, None),
    ("BUY", 0.777, 3.1415, False, "FOK", False, None, 0, 0.001, None),
    ("SELL", 0.987, 1.2345, True, "market", False, None, 0, 0.001, None),
    ("BUY", 0.0123, 123.456, False, "GTC", True, None, 0, 0.0001, None),
    ("SELL", 0.5555, 44.4444, True, "FAK", False, FUNDER, 1, 0.0001, None),
    ("BUY", 0.4321, 2.5, False, "market", False, FUNDER, 2, 0.0001, None),
    ("SELL", 0.0042, 1000.999, False, "market", False, None, 0, 0.0001, None),
]


@pytest.mark.parametrize("side,price,size,neg_risk,kind,post_only,funder,sig_type,tick,expected", ORDERS)
def test_orders_and_cancels_as_the_official_client_sends_them(clob, frozen, side, price, size, neg_risk, kind,
                                                              post_only, funder, sig_type, tick, expected):
    token = TICK_TOKENS[tick]
    neg_risk_market(clob, neg_risk)
    e = engine(clob.url, funder, sig_type)
    c = client(clob.url, funder, sig_type)
    order_side = v.OrderSide.Buy if side == "BUY" else v.OrderSide.Sell
    kw = dict(order_type=v.OrderType.Market) if kind == "market" else dict(time_in_force=getattr(v.TimeInForce, kind))
    request = v.OrderRequest(token, v.Side.Yes, order_side, size, price, token_id=token, neg_risk=neg_risk,
                             post_only=post_only, **kw)
    order_id = e.submit_order(request)
    ours = clob.requests_to("POST", "/order")[-1]
    freeze_at(frozen, ours)
    # The client learns the tick size and the neg-risk flag from the venue too (neither
    # given).
    options = PartialCreateOrderOptions()
    if kind == "market":
        amount = price * size if side == "BUY" else size
        answer = c.create_and_post_market_order(MarketOrderArgsV2(token, amount, side, price=price), options)
    else:
        answer = c.create_and_post_order(OrderArgsV2(token, price, size, side), options,
                                         order_type=getattr(OrderType, kind), post_only=post_only)
    theirs = clob.requests_to("POST", "/order")[-1]
    assert_same_request(ours, theirs)
    assert answer["orderID"] == order_id  # the same bytes, the same id from the fake
    if expected:
        assert amounts(ours) == expected
    # The connector asked the market's tick size once, as the client asks it.
    asked = clob.requests_to("GET", "/tick-size")
    assert [r.query for r in asked][:1] == [f"token_id={token}"]
    if kind != "market":  # (the client's market order reads it from the market's parameters)
        assert len(asked) == 2 and asked[0].query == asked[1].query
    # The neg-risk flag likewise, once per token; the signature above proves the exchange.
    asked = clob.requests_to("GET", "/neg-risk")
    assert [r.query for r in asked] == [f"token_id={token}"] * (1 if kind == "market" else 2)

    e.cancel_order(order_id)
    ours = clob.requests_to("DELETE", "/order")[-1]
    freeze_at(frozen, ours)
    c.cancel_order(OrderPayload(orderID=order_id))
    assert_same_request(ours, clob.requests_to("DELETE", "/order")[-1])

    e.cancel_all()
    ours = clob.requests_to("DELETE", "/cancel-all")[-1]
    freeze_at(frozen, ours)
    c.cancel_all()
    assert_same_request(ours, clob.requests_to("DELETE", "/cancel-all")[-1])

    # The connector asked the venue's order version once; the client asked too.
    assert len(clob.requests_to("GET", "/version")) == 2


def cents(x):
    return float(Decimal(repr(x)).quantize(Decimal("0.01"), rounding=ROUND_FLOOR))


# Where the client's floating-point floor drops a cent the venue takes, the connector
# keeps the exact amount: (kind, side, price, size, ours, the client's).
FLOORS = [
    # 8.2 shares: the client's floor(8.2 * 100) is 819.
    ("GTC", "BUY", 0.5, 8.2, ("4100000", "8200000"), ("4095000", "8190000")),
    # 0.29 on a market order: the client's floor(0.29 * 100) is 28.
    ("market", "SELL", 0.29, 10.0, ("10000000", "2900000"), ("10000000", "2800000")),
    # 4.1 USDC to spend (10 shares at 0.41): the client's floor(4.1 * 100) is 409.
    ("market", "BUY", 0.41, 10.0, ("4100000", "10000000"), ("4090000", "9975600")),
]


@pytest.mark.parametrize("kind,side,price,size,ours_amounts,theirs_amounts", FLOORS)
def test_amounts_stay_exact_where_the_client_floors_a_cent(clob, frozen, kind, side, price, size, ours_amounts,
                                                           theirs_amounts):
    e = engine(clob.url)
    order_side = v.OrderSide.Buy if side == "BUY" else v.OrderSide.Sell
    kw = dict(order_type=v.OrderType.Market) if kind == "market" else {}
    e.submit_order(v.OrderRequest(TOKEN, v.Side.Yes, order_side, size, price, token_id=TOKEN, post_only=False, **kw))
    ours = clob.requests_to("POST", "/order")[-1]
    freeze_at(frozen, ours)
    options = PartialCreateOrderOptions(neg_risk=False)
    if kind == "market":
        amount = cents(price * size) if side == "BUY" else size
        client(clob.url).create_and_post_market_order(MarketOrderArgsV2(TOKEN, amount, side, price=price), options)
    else:
        client(clob.url).create_and_post_order(OrderArgsV2(TOKEN, price, size, side), options)
    theirs = clob.requests_to("POST", "/order")[-1]
    assert (amounts(ours), amounts(theirs)) == (ours_amounts, theirs_amounts)


@pytest.mark.parametrize("kind,side,price,size,message", [
    ("GTC", v.OrderSide.Buy, 0.5, 0.009,
     "order error: polymarket: size 0.009 rounds to 0 shares (the venue takes sizes in steps of 0.01)"),
    ("market", v.OrderSide.Sell, 0.5, 0.0099,
     "order error: polymarket: size 0.0099 rounds to 0 shares (the venue takes sizes in steps of 0.01)"),
    ("market", v.OrderSide.Buy, 0.01, 0.9,
     "order error: polymarket: a market buy of 0.9 at 0.01 rounds to 0 USDC (the venue takes whole cents)"),
    ("GTC", v.OrderSide.Buy, 0.995, 10.0,
     "order error: polymarket: price 0.995 is outside the market's range 0.01 to 0.99 (tick size 0.01)"),
])
def test_an_order_the_venue_cannot_take_is_refused_unsent(clob, kind, side, price, size, message):
    e = engine(clob.url)
    kw = dict(order_type=v.OrderType.Market) if kind == "market" else {}
    with pytest.raises(RuntimeError) as err:
        e.submit_order(v.OrderRequest(TOKEN, v.Side.Yes, side, size, price, token_id=TOKEN, **kw))
    assert str(err.value) == message
    assert clob.requests_to("POST", "/order") == []
    assert e.open_orders() == []


@pytest.mark.parametrize("asked,venue", [(False, True), (True, False)])
def test_the_venues_neg_risk_flag_chooses_the_exchange(clob, frozen, asked, venue):
    """A request whose neg_risk differs from the venue's is signed for the exchange the
    venue names, as the client signs it when left to ask the venue."""
    neg_risk_market(clob, venue)
    e = engine(clob.url)
    order_id = e.submit_order(v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 10.0, 0.5, token_id=TOKEN,
                                             neg_risk=asked, post_only=False))
    ours = clob.requests_to("POST", "/order")[-1]
    freeze_at(frozen, ours)
    answer = client(clob.url).create_and_post_order(OrderArgsV2(TOKEN, 0.5, 10.0, "BUY"))
    assert_same_request(ours, clob.requests_to("POST", "/order")[-1])
    assert answer["orderID"] == order_id
    # The connector asked the venue once, however many orders follow.
    e.submit_order(v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 11.0, 0.5, token_id=TOKEN, neg_risk=asked))
    assert [r.query for r in clob.requests_to("GET", "/neg-risk")] == [f"token_id={TOKEN}"] * 2  # ours, the client's


@pytest.mark.parametrize("answer,reason", [
    (resp(500, body="down"), " (500 Internal Server Error): down"),
    (resp(200, json={"neg_risk": "yes"}), ": no neg_risk in the answer"),
    (resp(200, json={"neg_risk": True}, disconnect=True), ": "),
])
def test_a_failed_neg_risk_look_up_refuses_the_order_unsent(clob, answer, reason):
    clob.route("GET", "/neg-risk", answer)
    e = engine(clob.url)
    order = v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 10.0, 0.5, token_id=TOKEN)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order)
    assert str(err.value).startswith(f"exchange error: polymarket: neg-risk look-up for token {TOKEN} failed{reason}")
    assert clob.requests_to("POST", "/order") == [] and e.open_orders() == []
    # Nothing kept: the next order asks again.
    clob.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}))
    order_id = e.submit_order(order)
    assert [o.id for o in e.open_orders()] == [order_id]
    assert clob.requests_to("GET", "/neg-risk")[-1].query == f"token_id={TOKEN}"


def test_salts_fit_a_double(clob):
    """Salts are drawn below 2^53, so a venue reading JSON numbers as doubles keeps them."""
    e = engine(clob.url)
    for i in range(40):
        e.submit_order(v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 1.0 + i, 0.5, token_id=TOKEN))
    salts = [r.json()["order"]["salt"] for r in clob.requests_to("POST", "/order")]
    assert all(0 <= s < 2**53 for s in salts)
    assert len(set(salts)) == len(salts)
    assert max(salts) >= 2**48  # drawn over the whole range, not a small counter


# --- the venue's order version ----------------------------------------------------

MISMATCH = {"error": "order_version_mismatch"}


def version(n):
    return resp(200, json={"version": n})


def posted_version(request):
    order = request.json()["order"]
    assert ("timestamp" in order) != ("taker" in order)
    return 2 if "timestamp" in order else 1


OK = resp(200, json={"success": True, "orderID": "0xok"})

# (versions the venue names, answers to the posts, the versions posted, the /version
# requests, the submission's error, or the id it is accepted under (None: 0xok))
VERSIONS = {
    "refused for its version, venue moved to V1": (
        [version(2), version(1)], [resp(400, json=MISMATCH), OK], [2, 1], 2, None),
    "the refusal in a 200 answer": (
        [version(2), version(1)], [resp(200, json=dict(MISMATCH, success=False)), OK], [2, 1], 2, None),
    # An answer that takes the order is never followed by another post, whatever else
    # it holds: the order rests at the venue once, under the id it was given.
    "accepted, naming a version mismatch": (
        [version(2), version(1)],
        [resp(200, json={"success": True, "orderID": "0xfirst", "error": "order_version_mismatch"}), OK], [2], 1,
        "0xfirst"),
    # An answer that names no order accepted nothing, whatever its status.
    "a 200 answer without an order id": (
        [version(2), version(1)], [resp(200, json=MISMATCH), OK], [2, 1], 2, None),
    "a 200 answer with an empty order id": (
        [version(2), version(1)], [resp(200, json=dict(MISMATCH, orderID="")), OK], [2, 1], 2, None),
    "accepted without a success member": (
        [version(2), version(1)], [resp(200, json=dict(MISMATCH, orderID="0xfirst")), OK], [2], 1, "0xfirst"),
    "a 200 answer without an order id, version unchanged": (
        [version(2), version(2)], [resp(200, json=MISMATCH), OK], [2], 2,
        "exchange error: polymarket order rejected: order_version_mismatch"),
    "the refusal as an object": (
        [version(2), version(1)], [resp(400, json={"error": {"code": "order_version_mismatch"}}), OK], [2, 1], 2,
        None),
    "venue on V1 from the start, moved to V2": (
        [version(1), version(2)], [resp(400, json=MISMATCH), OK], [1, 2], 2, None),
    "refused for its version, version unchanged": (
        [version(2), version(2)], [resp(400, json=MISMATCH), OK], [2], 2,
        'exchange error: polymarket order rejected (400 Bad Request): {"error": "order_version_mismatch"}'),
    "refused twice": (
        [version(2), version(1), version(2)], [resp(400, json=MISMATCH), resp(400, json=MISMATCH), OK], [2, 1], 3,
        'exchange error: polymarket order rejected (400 Bad Request): {"error": "order_version_mismatch"}'),
    "another refusal": (
        [version(2)], [resp(400, json={"error": "not enough balance / allowance"}), OK], [2], 1,
        'exchange error: polymarket order rejected (400 Bad Request): {"error": "not enough balance / allowance"}'),
    "another refusal in a 200 answer": (
        [version(2)], [resp(200, json={"success": False, "errorMsg": "invalid tick size"}), OK], [2], 1,
        "exchange error: polymarket order rejected: invalid tick size"),
    "no answer after sending": (
        [version(2)], [resp(200, json=MISMATCH, disconnect=True), OK], [2], 1,
        "exchange error: polymarket request failed for market "),
    "the venue cannot say its version": ([resp(500, body="down")], [OK], [2], 1, None),
    "the venue names no version when asked again": (
        [version(1), resp(404, body="no such route")], [resp(400, json=MISMATCH), OK], [1, 2], 2, None),
    "a version this connector does not speak": ([version(3)], [OK], [2], 1, None),
}


@pytest.mark.parametrize("versions,answers,posted,asked,error", VERSIONS.values(), ids=VERSIONS.keys())
def test_order_version_follows_the_venue(clob_venue, versions, answers, posted, asked, error):
    venue = clob_venue
    venue.route("GET", "/version", versions)
    venue.route("POST", "/order", answers)
    e = engine(venue.url)
    request = v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 10.0, 0.5, token_id=TOKEN)
    if error is None or error.startswith("0x"):
        order_id = error or "0xok"
        assert e.submit_order(request) == order_id
        assert [o.id for o in e.open_orders()] == [order_id]
    else:
        with pytest.raises(RuntimeError) as err:
            e.submit_order(request)
        assert str(err.value).startswith(error)
        # A request that went out unanswered leaves the order listed open (New): the venue
        # may hold it. A refusal leaves nothing.
        sent_unanswered = "request failed" in error
        assert [o.status for o in e.open_orders()] == ([v.OrderStatus.New] if sent_unanswered else [])
    assert [posted_version(r) for r in venue.requests_to("POST", "/order")] == posted
    assert len(venue.requests_to("GET", "/version")) == asked


def test_an_answer_that_accepted_nothing_is_posted_again_as_the_client_posts_it(clob):
    """The venue has moved to V1 and answers the V2 order 200 {"error": "order_version_mismatch"},
    accepting nothing: the connector, like the client, asks the version again, signs the
    order in V1 and posts it once more, for the same order terms; the re-posted V1
    signature is the one the venue's V1 order utilities make for those terms and salt."""
    clob.route("GET", "/fee-rate", resp(200, json={"base_fee": 0}))  # the client's V1 fee rate
    posts = {}
    for who in ("ours", "theirs"):
        clob.route("GET", "/version", [version(2), version(1)])
        clob.route("POST", "/order", [resp(200, json=MISMATCH), resp(200, json={"success": True, "orderID": "0xre"})])
        before = len(clob.requests_to("POST", "/order"))
        if who == "ours":
            order_id = engine(clob.url).submit_order(
                v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 10.0, 0.5, token_id=TOKEN, post_only=False))
        else:
            answer = client(clob.url).create_and_post_order(OrderArgsV2(TOKEN, 0.5, 10.0, "BUY"))
        posts[who] = clob.requests_to("POST", "/order")[before:]
    assert [[posted_version(r) for r in posted] for posted in posts.values()] == [[2, 1], [2, 1]]
    assert order_id == answer["orderID"] == "0xre"
    assert len(clob.requests_to("GET", "/version")) == 4  # twice each

    def terms(request):
        """The re-posted V1 order's terms: what is signed but the salt, addresses in one case."""
        order = request.json()["order"]
        return {k: x.lower() if k in ("maker", "signer", "taker") else x for k, x in order.items()
                if k not in ("salt", "signature")}

    ours, theirs = posts["ours"][1], posts["theirs"][1]
    assert terms(ours) == terms(theirs)
    assert (ours.json()["orderType"], ours.json()["postOnly"]) == (theirs.json()["orderType"], theirs.json()["postOnly"])
    o = ours.json()["order"]
    oracle = clob_orders.sign(KEY, salt=o["salt"], token_id=o["tokenId"], maker_amount=int(o["makerAmount"]),
                              taker_amount=int(o["takerAmount"]), side=0)
    assert o["signature"] == "0x" + oracle["signature"]


def test_a_venue_that_changes_its_version_books_each_order_once(fake_http, tmp_path):
    """Against a stateful venue: it moves from V2 to V1 between two orders; the order it
    refuses for its version is signed again and booked once, and later orders go out in
    V1 at once. A connector built afterwards asks the venue anew."""
    from fakes.venue import FakeVenue
    from fakes.venues import polymarket

    venue = FakeVenue(fake_http(), tmp_path / "polymarket.json", polymarket)
    e = engine(venue.url)

    def order(price):
        return v.OrderRequest(TOKEN, v.Side.Yes, v.OrderSide.Buy, 5.0, price, token_id=TOKEN)

    ids = [e.submit_order(order(0.41))]
    polymarket.set_version(venue, 1)
    ids += [e.submit_order(order(p)) for p in (0.42, 0.43)]
    assert [posted_version(r) for r in venue.requests_to("POST", "/order")] == [2, 2, 1, 1]
    assert len(venue.requests_to("GET", "/version")) == 2
    assert [o["id"] for o in venue.open_orders] == ids
    assert [o["price"] for o in venue.orders] == [0.41, 0.42, 0.43]  # no order booked twice
    assert sorted(o.id for o in e.open_orders()) == sorted(ids)

    later = engine(venue.url)
    ids.append(later.submit_order(order(0.44)))
    assert posted_version(venue.requests_to("POST", "/order")[-1]) == 1
    assert len(venue.requests_to("GET", "/version")) == 3
    assert len(venue.orders) == 4
