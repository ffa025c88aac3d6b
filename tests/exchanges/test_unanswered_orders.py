"""An order whose request went out and got no answer (the venue may hold it) stays
listed open under its provisional id, the client id it was sent with, until what
reaches it at its venue ends it: cancel() by that id where the venue finds an order by
its client id; cancel_market where the venue's market cancel takes every order of the
market; cancel_all where the venue's cancel-all reaches the whole account. A venue call
that fails, or is cut short, ends nothing. Stateful fakes (fakes/venue.py): "done_drop"
places the order and drops the answer, "drop" drops the request unplaced."""
import re

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, client_id_at_venue, engine, new_venue, order

NEW = vt.OrderStatus.New

# The route an order goes out on, and the one that looks it up (or cancels it) by client id.
SUBMIT = {"kalshi": "submit", "hyperliquid": "exchange", "alpaca": "submit", "polymarket": "submit",
          "limitless": "submit", "coinbase": "submit"}
LOOKUP = {"kalshi": "orders", "hyperliquid": "exchange", "alpaca": "lookup"}


def unanswered(name, venue, db, fault):
    """An engine on `db` and one order of it whose answer the venue drops (`fault`)."""
    e = engine(name, venue, db)
    venue.fault(SUBMIT[name], fault)
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(order(name, VENUES[name].markets[0], 2))
    (o,) = e.open_orders()
    return e, o


def test_an_order_without_answer_stays_listed_under_the_client_id_it_went_out_with(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e, o = unanswered("kalshi", venue, tmp_path / "k.db", "done_drop")
    (held,) = venue.open_orders
    assert held["client_id"] == o.id
    assert (o.status, o.exchange, o.market_id, o.size) == (NEW, "kalshi", VENUES["kalshi"].markets[0]["id"], 2.0)
    assert o.status_reason.startswith("outcome unknown: exchange error: kalshi order failed for market ")
    assert e.db_open_order_ids() == [o.id]
    (row,) = e.db_open_orders()
    assert (row.id, row.status) == (o.id, NEW)
    # A definite refusal stays a refusal: journalled rejected, nothing listed.
    venue.fault("submit", "400")
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi order rejected \(400"):
        e.submit_order(order("kalshi", VENUES["kalshi"].markets[1], 1))
    assert e.db_open_order_ids() == [o.id]
    assert [x.id for x in e.open_orders()] == [o.id]


@pytest.mark.parametrize("name", sorted(LOOKUP))
@pytest.mark.parametrize("case", ["placed", "never placed", "lookup fails"])
def test_cancel_by_the_provisional_id_finds_the_order_by_its_client_id(fake_http, tmp_path, name, case):
    venue = new_venue(name, fake_http(), tmp_path)
    e, o = unanswered(name, venue, tmp_path / "u.db", "drop" if case == "never placed" else "done_drop")
    placed = venue.open_orders
    assert [x["client_id"] for x in placed] == ([] if case == "never placed" else [client_id_at_venue(name, o.id)])
    if case == "lookup fails":
        venue.fault(LOOKUP[name], "503")
        with pytest.raises(RuntimeError, match="^exchange error: "):
            e.cancel(o.id)
        # Nothing ended: the venue still holds it, and so do both lists.
        assert venue.open_orders == placed
        assert e.db_open_order_ids() == [o.id] and [x.id for x in e.open_orders()] == [o.id]
    if case == "never placed":
        # Found nowhere while its request may still reach the venue (the connector's time-out
        # and 5 s after it went out): the row stays, and the error says when to ask again.
        with pytest.raises(RuntimeError, match=rf"^order error: {o.id} is the provisional id .*: {name} holds no "
                                               r"open order of it yet, .*ask again in (1[45]|3[45]) s"):
            e.cancel(o.id)
        assert e.db_open_order_ids() == [o.id] and [x.id for x in e.open_orders()] == [o.id]
        vth.set_unanswered_window(e, 0)  # as if that time had passed
    e.cancel(o.id)
    assert venue.open_orders == []
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    ended = vth.engine_order(e, o.id)
    assert (ended.status, ended.status_reason) == \
        (vt.OrderStatus.Canceled, "unanswered" if case == "never placed" else "user requested")


@pytest.mark.parametrize("name, call, fault_route", [
    ("polymarket", "cancel_market", "cancel_market"),  # the venue's DELETE /cancel-market-orders
    ("limitless", "cancel_market", "cancel_all"),      # the venue's per-market cancel
    ("coinbase", "cancel_all", "orders"),              # the open-order listing cancel_all walks
])
def test_a_venue_without_client_ids_reaches_it_by_its_whole_market_or_account(fake_http, tmp_path, name, call,
                                                                               fault_route):
    venue = new_venue(name, fake_http(), tmp_path)
    e, o = unanswered(name, venue, tmp_path / "w.db", "done_drop")
    market = VENUES[name].markets[0]["id"]
    assert len(venue.open_orders) == 1
    sent = len(venue.host.requests)
    expected = f'{call}("{market}")' if call == "cancel_market" else "cancel_all()"
    with pytest.raises(RuntimeError, match=f"^order error: {o.id} is the provisional id of an order whose venue "
                                           rf"never answered \({name}, market {market}\): .*{re.escape(expected)}"):
        e.cancel(o.id)
    assert len(venue.host.requests) == sent  # nothing was sent
    run = (lambda: e.cancel_market(market)) if call == "cancel_market" else e.cancel_all
    # A cancel that did not reach the whole market (or account) ends nothing.
    venue.fault(fault_route, "503")
    run()
    assert e.db_open_order_ids() == [o.id] and [x.id for x in e.open_orders()] == [o.id]
    run()
    assert venue.open_orders == []
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    assert vth.engine_order(e, o.id).status == vt.OrderStatus.Canceled


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid"])
def test_the_release_cancels_an_order_without_answer(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "r.db"
    e, o = unanswered(name, venue, db, "done_drop")
    assert len(venue.open_orders) == 1
    del e
    assert venue.open_orders == []
    assert engine(name, venue, db).db_open_order_ids() == []
