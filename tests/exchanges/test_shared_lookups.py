"""The look-ups a connector makes once and keeps (Polymarket's order version and each
market's tick size and neg-risk flag, Limitless's account profile and each market), under threads placing
their first orders at once: one request of each, the others waiting for its answer; a
failed look-up fails the orders that waited for it and is made again by the next order.

The fake answers the look-ups after a pause, so that the threads pile up behind the
first one; the counts hold however the threads are scheduled."""
import hashlib
import threading
from concurrent.futures import ThreadPoolExecutor

from eth_account import Account

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp
from fakes.venues.limitless import market_json

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKENS = ["71321045679252212594626385532706912750332728571942532289631379312455583992563", "12345"]
CONTRACT = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"
PROFILE_PATH = f"/profiles/{Account.from_key(KEY).address}"
PAUSE = 0.3  # seconds the fake waits before answering a look-up
THREADS = 8


def at_once(submit, n=THREADS):
    """Runs submit(i) for i in 0..n-1 on n threads released together; each result is the
    order id or the error text."""
    start = threading.Barrier(n)

    def run(i):
        start.wait()
        try:
            return submit(i)
        except RuntimeError as e:
            return str(e)

    with ThreadPoolExecutor(n) as pool:
        return list(pool.map(run, range(n)))


# --- Polymarket -------------------------------------------------------------------


def accept(request):
    return resp(200, json={"success": True, "orderID": "0x" + hashlib.sha256(request.body).hexdigest()})


def venue(fake_http):
    """A CLOB of plain (not neg-risk) markets that takes every order (and the cancel-all at
    the engine's release)."""
    clob = fake_http()
    clob.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}))
    clob.route("POST", "/order", accept)
    clob.route("DELETE", "/cancel-all", resp(200, json={"canceled": [], "not_canceled": {}}))
    return clob


def polymarket(url):
    risk = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e9, max_order_size=1e6)
    return vt.Engine(risk_config=risk, exchange_type="polymarket", exchange_key="pm-key", exchange_secret="c2VjcmV0",
                     exchange_passphrase="pm-pass", private_key=KEY, clob_url=url)


def poly_order(i):
    # Distinct sizes: the engine's duplicate check would refuse repeats.
    token = TOKENS[i % 2]
    return vt.OrderRequest(token, vt.Side.Yes, vt.OrderSide.Buy, 1.0 + i, 0.5, token_id=token)


def posted_version(request):
    return 2 if "timestamp" in request.json()["order"] else 1


def test_polymarket_first_orders_share_one_look_up_of_each(fake_http):
    clob = venue(fake_http)
    clob.route("GET", "/version", resp(200, json={"version": 1}, delay=PAUSE))
    clob.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}, delay=PAUSE))
    clob.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}, delay=PAUSE))
    e = polymarket(clob.url)
    ids = at_once(lambda i: e.submit_order(poly_order(i)))
    assert all(i.startswith("0x") for i in ids), ids
    assert len(set(ids)) == THREADS
    assert len(clob.requests_to("GET", "/version")) == 1
    for look_up in ("/tick-size", "/neg-risk"):
        assert sorted(r.query for r in clob.requests_to("GET", look_up)) == [f"token_id={t}" for t in sorted(TOKENS)]
    assert [posted_version(r) for r in clob.requests_to("POST", "/order")] == [1] * THREADS
    assert sorted(o.id for o in e.open_orders()) == sorted(ids)


def test_polymarket_failed_look_ups_are_shared_then_made_again(fake_http):
    clob = venue(fake_http)
    clob.route("GET", "/version", resp(200, json={"version": 1}))
    # The tick size look-up fails: the orders that waited for it are refused unsent.
    clob.route("GET", "/tick-size", [resp(500, body="down", delay=PAUSE), resp(200, json={"minimum_tick_size": 0.01})])
    e = polymarket(clob.url)
    one_token = lambda i: vt.OrderRequest(TOKENS[0], vt.Side.Yes, vt.OrderSide.Buy, 1.0 + i, 0.5,  # noqa: E731
                                          token_id=TOKENS[0])
    errors = at_once(lambda i: e.submit_order(one_token(i)))
    assert errors == [f"exchange error: polymarket: tick size look-up for token {TOKENS[0]} failed "
                      "(500 Internal Server Error): down"] * THREADS
    assert len(clob.requests_to("GET", "/tick-size")) == 1
    assert clob.requests_to("POST", "/order") == [] and e.open_orders() == []

    order_id = e.submit_order(one_token(THREADS))
    assert [o.id for o in e.open_orders()] == [order_id]
    assert len(clob.requests_to("GET", "/tick-size")) == 2
    assert [posted_version(r) for r in clob.requests_to("POST", "/order")] == [1]


def test_polymarket_version_answered_without_one_is_kept_as_version_2(fake_http):
    clob = venue(fake_http)
    # The venue answers the look-up without a version: every waiting order, and every
    # later one, is signed in version 2 (the venue client's default), without asking again.
    clob.route("GET", "/version", [resp(503, body="busy", delay=PAUSE), resp(200, json={"version": 1})])
    clob.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
    e = polymarket(clob.url)
    ids = at_once(lambda i: e.submit_order(poly_order(i)))
    assert all(i.startswith("0x") for i in ids), ids
    e.submit_order(poly_order(THREADS))
    e.submit_order(poly_order(THREADS + 1))
    assert len(clob.requests_to("GET", "/version")) == 1
    assert [posted_version(r) for r in clob.requests_to("POST", "/order")] == [2] * (THREADS + 2)


def test_polymarket_version_without_an_answer_is_asked_again_after_ten_seconds(fake_http):
    clob = venue(fake_http)
    # No answer to the look-up: every waiting order is signed in version 2 and nothing is
    # kept; later orders ask again, but not within 10 s (scaled: here ten million seconds).
    clob.route("GET", "/version", resp(200, json={"version": 1}, delay=PAUSE, disconnect=True))
    clob.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
    e = polymarket(clob.url)
    scale = vth.wait_scale()
    try:
        vth.set_wait_scale(1e6)
        ids = at_once(lambda i: e.submit_order(poly_order(i)))
        assert all(i.startswith("0x") for i in ids), ids
        asked = len(clob.requests_to("GET", "/version"))
        assert asked in (1, 2)  # (the client may try a dropped keep-alive connection once more)
        clob.route("GET", "/version", resp(200, json={"version": 1}))
        e.submit_order(poly_order(THREADS))
        assert len(clob.requests_to("GET", "/version")) == asked
        vth.set_wait_scale(0.0)  # the interval has passed
        e.submit_order(poly_order(THREADS + 1))
        e.submit_order(poly_order(THREADS + 2))
    finally:
        vth.set_wait_scale(scale)
    assert len(clob.requests_to("GET", "/version")) == asked + 1
    assert [posted_version(r) for r in clob.requests_to("POST", "/order")] == [2] * (THREADS + 1) + [1, 1]


# --- Limitless --------------------------------------------------------------------

SLUGS = ["btc-above-100k", "eth-flip"]
PROFILE = {"id": 777, "rank": {"feeRateBps": 300}}


def placed(request):
    return resp(201, json={"order": {"id": "L-" + hashlib.sha256(request.body).hexdigest()[:16]}})


def limitless_venue(fake_http):
    """A Limitless API that answers the markets after a pause and takes every order."""
    api = fake_http()
    api.route("GET", "/markets/", market, prefix=True)
    api.route("POST", "/orders", placed)
    api.route("DELETE", "/orders/all/", resp(200, json={"canceled": 0}), prefix=True)
    return api


def limitless(url):
    e = vt.Engine(exchange_type="limitless", exchange_key="lmts-key", exchange_passphrase="", private_key=KEY,
                  api_url=url)
    for slug in SLUGS:
        e.register_limitless_exchange_address(slug, CONTRACT)
    return e


def limitless_order(i):
    return vt.OrderRequest(SLUGS[i % 2], vt.Side.Yes, vt.OrderSide.Buy, 1.0 + i, 0.5, token_id="7")


def market(request):
    return resp(200, json=market_json(request.path.rsplit("/", 1)[1], {"exchange": CONTRACT}), delay=PAUSE)


def test_limitless_first_orders_share_one_look_up_of_each(fake_http):
    api = limitless_venue(fake_http)
    api.route("GET", PROFILE_PATH, resp(200, json=PROFILE, delay=PAUSE))
    e = limitless(api.url)
    ids = at_once(lambda i: e.submit_order(limitless_order(i)))
    assert all(i.startswith("L-") for i in ids), ids
    assert len(api.requests_to("GET", PROFILE_PATH)) == 1
    assert sorted(r.path for r in api.requests if r.path.startswith("/markets/")) == [f"/markets/{s}" for s in SLUGS]
    assert {r.json()["ownerId"] for r in api.requests_to("POST", "/orders")} == {777}
    assert len(e.open_orders()) == THREADS


def test_limitless_failed_look_ups_are_shared_then_made_again(fake_http):
    api = limitless_venue(fake_http)
    api.route("GET", PROFILE_PATH, [resp(503, body="busy", delay=PAUSE), resp(200, json=PROFILE)])
    e = limitless(api.url)
    errors = at_once(lambda i: e.submit_order(limitless_order(i)))
    assert errors == ["exchange error: limitless: profile look-up failed (503 Service Unavailable): busy"] * THREADS
    assert len(api.requests_to("GET", PROFILE_PATH)) == 1
    assert api.requests_to("POST", "/orders") == [] and e.open_orders() == []
    e.submit_order(limitless_order(THREADS))
    assert len(api.requests_to("GET", PROFILE_PATH)) == 2
    assert len(e.open_orders()) == 1
