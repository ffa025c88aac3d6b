"""Limitless orders whose answer never came, and the orders a cancel-all must reach on a
venue that cancels one market at a time and lists an account's orders one market at a
time: the connector seeks such an order by the salt and signature it signed in the
account's orders of its market (GET /markets/{slug}/user-orders, as the venue's client
asks), and its cancel-all cancels every market an order went out on (answered or not), the
markets of the orders it recalled or found, and those the account holds shares in."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, engine, new_venue, order

NAME = "limitless"
MARKET, OTHER = VENUES[NAME].markets


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue(NAME, fake_http(), tmp_path)


def unanswered(venue, e, fault, market=MARKET):
    """An order of `e` whose answer the venue loses (`fault` on its submission)."""
    venue.fault("submit", fault)
    with pytest.raises(RuntimeError, match="^exchange error: limitless "):
        e.submit_order(order(NAME, market, 2))
    (o,) = [x for x in e.open_orders() if x.status == vt.OrderStatus.New]
    return o


AFTER = {
    "rests": (lambda venue: None, (True, 0.0, "")),
    "filled": (lambda venue: venue.match(), (False, 2.0, "filled")),
}


@pytest.mark.parametrize("after", AFTER)
def test_an_order_the_venue_placed_is_found_by_its_salt(venue, tmp_path, after):
    e = engine(NAME, venue, tmp_path / "l.db")
    o = unanswered(venue, e, "done_drop")
    (placed,) = venue.orders
    act, (is_open, filled, reason) = AFTER[after]
    act(venue)
    assert vth.connector_lookup(e, o.id) == (placed["id"], is_open, filled, reason)
    (asked,) = venue.requests_to("GET", f"/markets/{MARKET['id']}/user-orders")
    assert asked.headers["x-api-key"] == "lmts-key"


def test_an_order_the_venue_never_placed_is_found_nowhere(venue, tmp_path):
    e = engine(NAME, venue, tmp_path / "l.db")
    o = unanswered(venue, e, "drop")
    assert vth.connector_lookup(e, o.id) == (None, False, 0.0, "")


def test_an_order_missing_from_the_listing_while_an_unknown_order_traded_there_is_not_taken_as_never_placed(
        venue, tmp_path):
    """The listing may leave out an order that ended: a trade in its market, since it went
    out, by an order the connector does not know may be its fill."""
    e = engine(NAME, venue, tmp_path / "l.db")
    o = unanswered(venue, e, "done_drop")
    venue.match()
    venue.fault("user_orders", "json:[]")  # a listing that names nothing
    with pytest.raises(RuntimeError, match=rf"^exchange error: limitless: order look-up in market "
                                           rf"'{MARKET['id']}' failed: the account traded there"):
        vth.connector_lookup(e, o.id)
    # A trade in another market says nothing of it.
    e2 = engine(NAME, venue, tmp_path / "l2.db")
    o2 = unanswered(venue, e2, "drop", market=OTHER)
    assert vth.connector_lookup(e2, o2.id) == (None, False, 0.0, "")


def test_a_look_up_the_venue_cannot_answer_says_nothing(venue, tmp_path):
    e = engine(NAME, venue, tmp_path / "l.db")
    o = unanswered(venue, e, "done_drop")
    for fault in ("503", "garbage", 'json:{"error":"x"}'):
        venue.fault("user_orders", fault)
        with pytest.raises(RuntimeError, match="^exchange error: limitless: order look-up in market "):
            vth.connector_lookup(e, o.id)
    assert vth.connector_lookup(e, o.id)[1] is True


@pytest.mark.parametrize("fault", ["done_drop", "done_503"])
def test_cancel_all_reaches_an_order_whose_answer_never_came(venue, tmp_path, fault, fast_waits):
    e = engine(NAME, venue, tmp_path / "l.db")
    unanswered(venue, e, fault)
    assert len(venue.open_orders) == 1
    e.cancel_all()
    assert venue.open_orders == []


def test_cancel_all_reaches_another_process_order_in_a_market_the_account_holds(venue, tmp_path):
    """An order no record of this engine names (another process's, which keeps no journal),
    in a market the account holds shares in: the position listing names its market."""
    venue.add_history(OTHER["id"], "buy", 3, 0.3, at=1_700_000_000, outcome="Yes")
    (foreign,) = venue.rest_orders(OTHER["id"], "buy", 1, 0.25, 1, outcome="Yes")
    e = engine(NAME, venue, tmp_path / "l.db")
    e.submit_order(order(NAME, MARKET, 2))
    e.cancel_all()
    assert venue.open_orders == []
    assert [r.path for r in venue.requests_to("DELETE", f"/orders/all/{OTHER['id']}")] == [f"/orders/all/{OTHER['id']}"]
    assert foreign in [o["id"] for o in venue.orders if o["status"] == "canceled"]
