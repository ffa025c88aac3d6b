"""Polymarket orders whose answer never came, sought by the hash of the order the connector
signed (the venue's id of it) with GET /data/order/{hash}, as the venue's client asks for one
order; and the venue's own refusals inside a 503 while its trading is halted. The stateful
fake keys each order by its hash, which it computes from the posted order with eth-account,
so a hash the connector gets wrong finds nothing there."""
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import PM_KEY, VENUES, engine, new_venue, order
from fakes import resp
from fakes.venues.polymarket import order_hash

NAME = "polymarket"
MARKET = VENUES[NAME].markets[0]


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue(NAME, fake_http(), tmp_path)


def unanswered(venue, e, fault):
    """An order of `e` whose answer the venue loses (`fault` on its submission)."""
    venue.fault("submit", fault)
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket "):
        e.submit_order(order(NAME, MARKET, 2))
    (o,) = e.open_orders()
    assert o.status == vt.OrderStatus.New
    return o


# What the venue did with the order after its answer was lost, and what the look-up says.
AFTER = {
    "rests": (lambda venue: None, (True, 0.0, "")),
    "filled": (lambda venue: venue.match(), (False, 2.0, "filled")),
    "part filled, then canceled": (lambda venue: (venue.match(part=0.5), venue.account.cancel_all()),
                                   (False, 1.0, "canceled at the venue")),
}


@pytest.mark.parametrize("after", AFTER)
@pytest.mark.parametrize("fault", ["done_drop", "done_503"])
def test_an_order_the_venue_placed_is_found_by_its_hash(venue, tmp_path, fault, after, fast_waits):
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, fault)
    (placed,) = venue.orders
    act, (is_open, filled, reason) = AFTER[after]
    act(venue)
    found = vth.connector_lookup(e, o.id)
    # The venue's id of it: the hash the fake computed from the posted order.
    assert found == (placed["id"], is_open, filled, reason)
    (asked,) = venue.requests_to("GET", f"/data/order/{placed['id']}")
    assert asked.headers["poly_api_key"] == "pm-key"  # asked with the level-2 headers, as the client asks
    if is_open:
        # One of the connector's own from now on: its cancel-all reaches it by its id too.
        count, canceled, left_open, not_open = vth.connector_cancel_all(e)
        assert placed["id"] in canceled and not left_open
        assert venue.open_orders == []


def test_an_order_the_venue_never_placed_is_found_nowhere(venue, tmp_path):
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, "drop")
    assert venue.orders == []
    assert vth.connector_lookup(e, o.id) == (None, False, 0.0, "")
    (asked,) = [r for r in venue.host.requests if r.path.startswith("/data/order/")]
    assert len(asked.path) == len("/data/order/0x") + 64


@pytest.mark.parametrize("fault", ["503", "drop", "json:{\"status\":\"LIVE\"}", "garbage"])
def test_a_look_up_without_a_certain_answer_says_nothing(venue, tmp_path, fault):
    """Asked again later: the venue could not say, or said nothing about that order."""
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, "done_drop")
    venue.fault("order", fault)
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket: order look-up of 0x[0-9a-f]{64} failed"):
        vth.connector_lookup(e, o.id)
    assert vth.connector_lookup(e, o.id)[:2] == (venue.orders[0]["id"], True)


# ---------------------------------------------------------------------------
# Orders the venue matched at once: its order look-up answers null, its trades name them


def matched_at_once(fake_http, tmp_path, fault="done_drop"):
    """A venue that lists an order it matched at once among its trades only (null to GET
    /data/order), an engine on it, and one order of the engine whose answer the venue lost
    (`fault`) and which it then matched whole as the taker."""
    venue = new_venue(NAME, fake_http(), tmp_path, lists_matched=False)
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, fault)
    (placed,) = venue.orders
    venue.match()
    return venue, e, o, placed


@pytest.mark.parametrize("fault", ["done_drop", "done_503"])
def test_an_order_matched_at_once_is_found_among_the_trades(fake_http, tmp_path, fault, fast_waits):
    from py_clob_client_v2.client import ClobClient  # noqa: PLC0415
    from py_clob_client_v2.clob_types import ApiCreds, TradeParams  # noqa: PLC0415

    venue, e, o, placed = matched_at_once(fake_http, tmp_path, fault)
    assert vth.connector_lookup(e, o.id) == (placed["id"], False, 2.0, "filled")
    # The order look-up said null; the account's trades in its token, from well before the
    # order went out, named it, asked for as the venue's client asks for them.
    (asked,) = venue.requests_to("GET", f"/data/order/{placed['id']}")
    (ours,) = venue.requests_to("GET", "/data/trades")
    after = int(ours.params["after"][0])
    assert 3599 < placed["time"] - after < 3602  # an hour before the order went out
    client = ClobClient(venue.url, 137, key="0x" + PM_KEY, creds=ApiCreds("pm-key", "c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==",
                                                                          "pp"))
    (trade,) = client.get_trades(TradeParams(asset_id=MARKET["token"], after=after))
    assert (trade["taker_order_id"], trade["size"]) == (placed["id"], "2")
    theirs = venue.requests_to("GET", "/data/trades")[-1]
    assert (ours.path, ours.params) == (theirs.path, theirs.params)
    assert asked.headers["poly_api_key"] == ours.headers["poly_api_key"] == theirs.headers["poly_api_key"]


@pytest.mark.parametrize("poll_first", [False, True], ids=["looked up first", "its fill polled first"])
def test_an_order_matched_at_once_ends_filled_with_its_fill_booked_once(fake_http, tmp_path, poll_first):
    venue, e, o, placed = matched_at_once(fake_http, tmp_path)
    if poll_first:
        e.poll_fills()  # the trade names the order's hash before its look-up is due
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    e.poll_fills()
    assert vth.engine_order(e, o.id) is None
    found = vth.engine_order(e, placed["id"])
    assert (found.status, found.filled_size) == (vt.OrderStatus.Filled, 2.0)
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert [(f.order_id, f.size) for f in e.recent_fills()] == [(placed["id"], 2.0)]
    # What the venue holds.
    assert venue.positions() == {(MARKET["id"], "Yes"): 2.0}


def trade(hash_, **members):
    """A trade of the account as the venue lists it, its taker's order `hash_`."""
    return {"id": members.pop("id", "t-1"), "taker_order_id": hash_, "market": "0x" + "ab" * 32,
            "asset_id": MARKET["token"], "side": "BUY", "size": "2", "price": "0.5", "status": "CONFIRMED",
            "match_time": "1700000000", "outcome": "Yes", "trader_side": "TAKER", "maker_orders": [], **members}


def page(trades, cursor="LTE="):
    return "json:" + json.dumps({"data": trades, "next_cursor": cursor, "limit": 100, "count": len(trades)})


def maker(hash_, matched):
    return {"order_id": hash_, "owner": "pm-key", "maker_address": "0x" + "a1" * 20, "matched_amount": matched,
            "price": "0.5", "asset_id": MARKET["token"], "side": "BUY", "outcome": "Yes"}


OTHER = "0x" + "5c" * 32
# What the account's trades list, page by page (with the hash of the order sought for H),
# and what the look-up reads of them.
TRADES = {
    "taker, whole": ([[trade("H")]], ("H", 2.0, "filled")),
    "taker, in part": ([[trade("H", size="1.5")]], ("H", 1.5, "ended at the venue")),
    "a maker order of it": ([[trade(OTHER, trader_side="MAKER", maker_orders=[maker(OTHER, "1"), maker("H", "0.5")])]],
                            ("H", 0.5, "ended at the venue")),
    "two pages, one trade listed on both": ([[trade("H", id="a", size="1")], [trade("H", id="a", size="1"),
                                                                           trade("H", id="b", size="1")]],
                                            ("H", 2.0, "filled")),
    # The venue took the order and matched it, then gave the trade up: nothing filled.
    "its trade failed": ([[trade("H", status="FAILED")]], ("H", 0.0, "ended at the venue")),
    "other orders' trades only": ([[trade(OTHER)]], (None, 0.0, "")),
    "no trades": ([[]], (None, 0.0, "")),
}


@pytest.mark.parametrize("case", TRADES)
def test_what_the_trades_say_of_an_order_the_venue_lists_not(venue, tmp_path, case):
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, "drop")
    hash_ = order_hash(venue.requests_to("POST", "/order")[-1].json()["order"], 2, False)
    pages, (found, filled, reason) = TRADES[case]
    text = [json.dumps(p).replace('"H"', json.dumps(hash_)) for p in pages]
    venue.fault("fills", *(page(json.loads(t), cursor="LTE=" if k == len(text) - 1 else f"p{k + 1}")
                           for k, t in enumerate(text)))
    assert vth.connector_lookup(e, o.id) == (hash_ if found else None, False, filled, reason)
    cursors = [r.params["next_cursor"][0] for r in venue.requests_to("GET", "/data/trades")]
    assert cursors == ["MA=="] + [f"p{k}" for k in range(1, len(pages))]


@pytest.mark.parametrize("faults, why", [
    (["503"], "503 Service Unavailable: fault 503"),
    (["garbage"], "the answer is not JSON: "),
    (['json:{"error": "busy"}'], 'the answer lists no trades: {"error": "busy"}'),
    ([page([], cursor="p1"), page([], cursor="MA==")], "the listing names a page it gave already"),
    ([page([trade("H", size="lots")])], "a trade naming it matched no number of shares above 0"),
])
def test_trades_that_cannot_be_read_to_their_end_say_nothing(venue, tmp_path, faults, why):
    e = engine(NAME, venue, tmp_path / "p.db")
    o = unanswered(venue, e, "done_drop")
    venue.account.cancel_all()  # ended at the venue; so the order look-up would tell
    venue.fault("order", 'json:null')
    hash_ = venue.orders[0]["id"]
    venue.fault("fills", *(f.replace('"H"', json.dumps(hash_)) for f in faults))
    with pytest.raises(RuntimeError) as err:
        vth.connector_lookup(e, o.id)
    assert str(err.value).startswith(f"exchange error: polymarket: order look-up of {hash_} failed: its trades: {why}")
    # Asked again, the venue says what became of it.
    assert vth.connector_lookup(e, o.id) == (hash_, False, 0.0, "canceled at the venue")


# The venue's refusals of every new order while its trading is halted, as it documents them.
HALTED = ["Trading is currently cancel-only. New orders are not accepted, but cancels are allowed.",
          "Trading is currently disabled. Check polymarket.com for updates"]


@pytest.mark.parametrize("text", HALTED)
def test_a_halted_venues_503_refuses_the_order_at_once(clob_venue, text, fast_waits):
    venue = clob_venue
    body = json.dumps({"error": text})
    venue.route("POST", "/order", [resp(503, body=body, headers={"Content-Type": "application/json"}),
                                   resp(200, json={"success": True, "orderID": "0xresumed"})])
    e = vt.Engine(**VENUES[NAME].engine(venue.url))
    request = order(NAME, MARKET, 2)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(request)
    assert str(err.value) == f"exchange error: polymarket order rejected (503 Service Unavailable): {body}"
    # Not retried, not left of unknown outcome: nothing is listed, nothing is held.
    assert len(venue.requests_to("POST", "/order")) == 1
    assert e.open_orders() == []
    # Once trading resumes the identical order goes out: no duplicate of the refused one.
    assert e.submit_order(request) == "0xresumed"
    assert len(venue.requests_to("POST", "/order")) == 2


@pytest.mark.parametrize("text", HALTED)
def test_a_halted_venues_503_after_a_5xx_leaves_the_outcome_unknown(clob_venue, text, fast_waits):
    # The first post met a gateway's 502 and may have placed the order before trading
    # halted: the venue's refusal of the post after it says nothing of the first.
    venue = clob_venue
    body = json.dumps({"error": text})
    venue.route("POST", "/order", [resp(502, body="bad gateway"),
                                   resp(503, body=body, headers={"Content-Type": "application/json"})])
    e = vt.Engine(**VENUES[NAME].engine(venue.url))
    request = order(NAME, MARKET, 2)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(request)
    assert str(err.value) == f"exchange error: polymarket order outcome unknown (503 Service Unavailable): {body}"
    assert [o.status for o in e.open_orders()] == [vt.OrderStatus.New]
    with pytest.raises(ValueError, match="duplicate order detected"):
        e.submit_order(request)
    assert len(venue.requests_to("POST", "/order")) == 2


def test_a_503_of_the_venues_gateway_is_still_retried(clob_venue, fast_waits):
    venue = clob_venue
    venue.route("POST", "/order", [resp(503, json={"error": "upstream timeout"}),
                                   resp(200, json={"success": True, "orderID": "0xafter"})])
    e = vt.Engine(**VENUES[NAME].engine(venue.url))
    assert e.submit_order(order(NAME, MARKET, 2)) == "0xafter"
    assert len(venue.requests_to("POST", "/order")) == 2
