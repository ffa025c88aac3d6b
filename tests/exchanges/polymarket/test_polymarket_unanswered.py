"""Polymarket orders whose answer never came, sought by the hash of the order the connector
signed (the venue's id of it) with GET /data/order/{hash}, as the venue's client asks for one
order; and the venue's own refusals inside a 503 while its trading is halted. The stateful
fake keys each order by its hash, which it computes from the posted order with eth-account,
so a hash the connector gets wrong finds nothing there."""
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, engine, new_venue, order
from fakes import resp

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
