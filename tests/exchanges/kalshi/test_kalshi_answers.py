"""Kalshi's answers read as the venue means them, through the engine: a cancel answer that
names no canceled order ends nothing; cancel_all, the kill switch and the release reach
every order the venue lists resting for the account, also those no row of the engine
names; a 409 to an order leaves its outcome unknown and the order is found by its client
id however the venue spells it; fills priced only in dollar texts; position listings that
name a market twice or hold what no contract can cost. Against the venue's fake
(fakes/venues/kalshi.py) or answers scripted route by route."""
import gc
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.kalshi.client_kit import official_client
from exchanges.restart_kit import RISK, VENUES, Child, engine, new_venue, order
from fakes import resp

KALSHI = VENUES["kalshi"]
YES, NO = KALSHI.markets[0], KALSHI.markets[1]
ORDERS = "/portfolio/orders"
EVENT_ORDERS = "/portfolio/events/orders"
OPEN = vt.OrderStatus.Submitted


def live(url, db=None):
    kw = {"db_path": str(db)} if db else {}
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **KALSHI.engine(url), **kw)


# ---------------------------------------------------------------------------
# Cancels


@pytest.mark.parametrize("fault, quoted", [
    ("garbage", "<html><body><h1>502 Bad Gateway</h1></body></html>"),  # a 200 that is an HTML page
    ("200:12", '\\n{"error":"xxxxxxxxxxxx"}'),                           # a 200 of JSON naming no order
])
def test_a_cancel_answer_naming_no_canceled_order_ends_nothing(fake_http, tmp_path, fault, quoted):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "k.db")
    oid = e.submit_order(order("kalshi", YES, 3))
    venue.fault("cancel", fault)  # the venue answers without canceling
    with pytest.raises(RuntimeError) as err:
        e.cancel(oid)
    assert str(err.value) == (f"exchange error: kalshi cancel unconfirmed for order {oid}: the answer names no "
                              f"canceled order: {quoted}")
    # The order is as it was, at the venue and in the engine and its journal.
    assert [o["id"] for o in venue.open_orders] == [oid]
    assert [o.id for o in e.open_orders()] == [oid] and vth.engine_order(e, oid).status == OPEN
    assert e.db_open_order_ids() == [oid]
    # A cancel the venue confirms ends it.
    e.cancel(oid)
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Canceled


# ---------------------------------------------------------------------------
# Every resting order of the account


def foreign_orders(venue, n):
    """n orders resting at the venue that no row of the engine names (their rows lost with
    a power cut, or written to another store)."""
    return [venue.account.place(YES["id"] if i % 2 else NO["id"], "buy", 1 + i, 0.30 + 0.01 * i, outcome="yes",
                                client_id=f"00000000-0000-4000-8000-{i:012d}")["id"] for i in range(n)]


@pytest.mark.parametrize("how", ["cancel_all", "kill switch", "release"])
def test_cancel_all_reaches_every_order_the_venue_lists_resting(fake_http, tmp_path, how):
    venue = new_venue("kalshi", fake_http(), tmp_path, page_size=2)  # 6 orders: 3 pages
    e = live(venue.url)
    mine = e.submit_order(order("kalshi", YES, 2))
    others = foreign_orders(venue, 5)
    assert len(venue.open_orders) == 6
    if how == "cancel_all":
        assert e.cancel_all() == 6
        assert vth.engine_order(e, mine).status == vt.OrderStatus.Canceled
    elif how == "kill switch":
        e.activate_kill_switch("halt")
    else:
        del e
        gc.collect()
    assert venue.open_orders == []
    assert sorted(o["id"] for o in venue.orders if o["status"] == "canceled") == sorted(others + [mine])
    listings = venue.requests_to("GET", ORDERS)
    assert [r.query for r in listings][:3] == ["status=resting&limit=1000&subaccount=0",
                                               "status=resting&limit=1000&cursor=Mg%3D%3D&subaccount=0",
                                               "status=resting&limit=1000&cursor=NA%3D%3D&subaccount=0"]


def test_the_recovery_recipe_on_another_store_leaves_nothing_open(fake_http, tmp_path):
    """kill -9, then an engine on another db_path (or one refused the store) knows no row of
    the orders the first placed: its cancel_all reaches them at the venue all the same."""
    venue = new_venue("kalshi", fake_http(), tmp_path)
    child = Child("kalshi", venue, tmp_path / "first.db", orders=6)
    try:
        child.wait_for(lambda ln: ln == "TRADED")
    finally:
        child.kill()
    assert len(venue.open_orders) == 6
    e = engine("kalshi", venue, tmp_path / "second.db")
    assert e.db_open_order_ids() == []
    e.poll_fills()
    assert e.cancel_all() == 6
    assert venue.open_orders == []


# ---------------------------------------------------------------------------
# An order whose outcome a 409 leaves unknown, found by its client id


def canceled(order_id):
    return resp(200, json={"order_id": order_id, "client_order_id": "", "reduced_by": "2.00", "ts_ms": 1704067200000})


@pytest.mark.parametrize("echo", [lambda c: c, str.upper, lambda c: "{" + c + "}"], ids=["as sent", "upper", "braces"])
def test_a_409_leaves_the_order_open_under_its_client_id_and_cancel_finds_it(fake_http, tmp_path, fast_waits, echo):
    api = fake_http()
    # The venue placed the order and answered 429; the retry, with the same client id, 409.
    api.route("POST", EVENT_ORDERS, [resp(429, body="slow down"), resp(409, json={
        "error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})])
    e = live(api.url, tmp_path / "k.db")
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi order outcome unknown \(409 Conflict\): "):
        e.submit_order(order("kalshi", YES, 2))
    (o,) = e.open_orders()
    assert o.status == vt.OrderStatus.New
    assert o.status_reason.startswith("outcome unknown: exchange error: kalshi order outcome unknown (409 Conflict)")
    sent = [r.json()["client_order_id"] for r in api.requests_to("POST", EVENT_ORDERS)]
    assert sent == [o.id, o.id] and e.db_open_order_ids() == [o.id]
    # The venue lists it resting, its client id in its own spelling.
    api.route("GET", ORDERS, resp(json={"orders": [{"order_id": "k-77", "client_order_id": echo(o.id),
                                                    "ticker": YES["id"], "status": "resting"}], "cursor": ""}))
    api.route("DELETE", EVENT_ORDERS + "/k-77", canceled("k-77"))
    e.cancel(o.id)
    (cancel,) = api.requests_to("DELETE", EVENT_ORDERS + "/k-77")
    assert cancel.query == f"subaccount=0&market_ticker={YES["id"]}"  # routed by the order's market
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    # Found, the order goes on under the venue's id, and ends there.
    assert vth.engine_order(e, o.id) is None
    assert vth.engine_order(e, "k-77").status_reason == "user requested"


# An order whose answer never came, looked up once its window has passed: the venue lists
# an order that ended before its historical cutoff only in its archive (GET
# /historical/orders), which is read before the order is taken as never placed.
@pytest.mark.parametrize("fate", ["filled", "canceled", "never placed"])
@pytest.mark.parametrize("archived", [False, True], ids=["listed", "archived"])
def test_an_order_of_unknown_outcome_is_sought_in_the_venues_archive_too(fake_http, tmp_path, fate, archived):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "k.db")
    venue.fault("submit", "drop" if fate == "never placed" else "done_drop")
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(order("kalshi", YES, 2))
    (o,) = e.open_orders()
    if fate == "filled":
        venue.match()
    elif fate == "canceled":
        (placed,) = venue.open_orders
        venue.account.cancel(placed["id"])
    if archived:
        venue.set_option("historical_cutoff", time.time() + 60)
    vth.set_unanswered_window(e, 0)  # as if its window had passed
    e.recover_state()
    e.poll_fills()
    archive = venue.requests_to("GET", "/historical/orders")
    assert len(archive) == (1 if archived or fate == "never placed" else 0)
    # The official client reads the archive the connector read: the order there when archived.
    listed = official_client(venue.url).get_historical_orders(ticker=YES["id"], subaccount=0).orders
    assert [o.client_order_id for o in listed] == ([o.id] if archived and fate != "never placed" else [])
    assert all(r.params["ticker"] == [YES["id"]] and r.params["subaccount"] == ["0"] for r in archive)
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    if fate == "never placed":
        ended = vth.engine_order(e, o.id)
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Rejected, "not placed at the venue")
        return
    (placed,) = venue.orders
    assert vth.engine_order(e, o.id) is None  # found: it goes on under the venue's id
    ended = vth.engine_order(e, placed["id"])
    if fate == "filled":
        assert (ended.status, ended.filled_size) == (vt.OrderStatus.Filled, 2.0)
        assert [(p.market_id, p.side, p.size) for p in e.positions()] == [(YES["id"], vt.Side.Yes, 2.0)]
    else:
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Canceled, "canceled at the venue")
        assert [p for p in e.positions() if p.size] == []


# ---------------------------------------------------------------------------
# Fill prices


NO_CENTS = {"yes_price_dollars": None, "no_price_dollars": None, "yes_price": None, "no_price": None}


@pytest.mark.parametrize("market, listed, price", [
    # Only the _fixed dollar texts, and the deprecated price in dollars (0.56 was booked at 0.0056).
    (YES, {**NO_CENTS, "yes_price_fixed": "0.5600", "no_price_fixed": "0.4400", "price": 0.56}, 0.56),
    (NO, {**NO_CENTS, "yes_price_fixed": "0.5900", "no_price_fixed": "0.4100", "price": 0.41}, 0.41),
    # Only the deprecated price, in dollars (the venue's answers now) or cents (its earlier ones).
    (YES, {**NO_CENTS, "price": 0.56}, 0.56),
    (YES, {**NO_CENTS, "price": 56}, 0.56),
])
def test_fills_priced_in_dollar_texts_are_booked_at_their_price(fake_http, tmp_path, market, listed, price):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    oid = e.submit_order(order("kalshi", market, 2))
    venue.fill(oid, 2, raw=listed)
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert (fill.order_id, fill.size, fill.price) == (oid, 2.0, price)
    (pos,) = e.positions()
    assert (pos.market_id, pos.size, pos.avg_entry_price) == (market["id"], 2.0, price)
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Filled


# ---------------------------------------------------------------------------
# Position listings


POSITIONS = "/portfolio/positions"
BIG = "K" * 3_000_000


def no_fills(api):
    """The venue lists no fill: none on its way when its positions are synced."""
    api.route("GET", "/portfolio/fills", resp(json={"fills": [], "cursor": ""}))


def page(rows, cursor=""):
    return resp(json={"market_positions": rows, "event_positions": [], "cursor": cursor})


def held(e):
    return {(p.market_id, p.side): (p.size, pytest.approx(p.avg_entry_price, rel=1e-12)) for p in e.positions()
            if p.size}


# The venue holds one position per market: a market listed twice with the same size (a page
# boundary that moved while the pages were read) is one position, as its first row lists
# it; with two sizes the listing says two things of one market, and is refused whole.
A5 = {"ticker": "KX-A", "position": 5, "market_exposure": 250}
TWICE = [
    ("same size, later page", [[A5], [{"ticker": "KX-A", "position_fp": "5.00", "market_exposure_dollars": "2.6000"}]],
     None),
    ("same size, one page", [[A5, dict(A5)]], None),
    ("5 then -3", [[A5], [{"ticker": "KX-A", "position": -3, "market_exposure": 120}]],
     "on page 2: the listing names market KX-A twice, holding 5 and -3"),
    ("5 then flat", [[A5], [{"ticker": "KX-A", "position_fp": "0"}]],
     "on page 2: the listing names market KX-A twice, holding 5 and 0"),
    ("5 then 2.5, one page", [[A5, {"ticker": "KX-A", "position_fp": "2.50"}]],
     "on page 1: the listing names market KX-A twice, holding 5 and 2.5"),
]


@pytest.mark.parametrize("pages, error", [c[1:] for c in TWICE], ids=[c[0] for c in TWICE])
def test_a_market_listed_twice_is_one_position_only_when_both_rows_agree(fake_http, pages, error):
    api = fake_http()
    listing = [page(rows + [{"ticker": "KX-B", "position": 2, "market_exposure": 90}] * (i == 0),
                    cursor="c2" if i + 1 < len(pages) else "") for i, rows in enumerate(pages)]
    api.route("GET", POSITIONS, [page([{"ticker": "KX-Z", "position": 4, "market_exposure": 100}])] + listing)
    no_fills(api)
    e = live(api.url)
    assert e.sync_positions() == 1
    if error is None:
        e.sync_positions()
        # By hand: KX-A's first row, 5 contracts at 2.50 / 5; KX-B 2 at 0.90 / 2.
        assert held(e) == {("KX-A", vt.Side.Yes): (5.0, 0.5), ("KX-B", vt.Side.Yes): (2.0, 0.45)}
        return
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == "exchange error: kalshi: position fetch failed " + error
    # Nothing changed: KX-Z is held as the first listing had it.
    assert held(e) == {("KX-Z", vt.Side.Yes): (4.0, 0.25)}


# A row's current field (`position_fp`, fixed-point) says what it holds wherever it is
# given, flat included; the older integer `position` only where it is not.
@pytest.mark.parametrize("row, want", [
    ({"position_fp": "0", "position": 7, "market_exposure": 280}, None),
    ({"position_fp": "0.00", "position": -7}, None),
    ({"position_fp": "-2.50", "position": 7, "market_exposure_dollars": "1.5000"}, (vt.Side.No, 2.5, 0.6)),
    ({"position_fp": "1.00", "position": 0, "market_exposure_dollars": "0.4000"}, (vt.Side.Yes, 1.0, 0.4)),
    ({"position": 7, "market_exposure": 280}, (vt.Side.Yes, 7.0, 0.4)),
    ({"position_fp": None, "position": 7, "market_exposure": 280}, (vt.Side.Yes, 7.0, 0.4)),
])
def test_the_current_position_field_wins_over_the_legacy_one(fake_http, row, want):
    api = fake_http()
    api.route("GET", POSITIONS, [page([{"ticker": "KX-A", "position_fp": "7.00", "market_exposure_dollars": "2.8000"}]),
                                 page([{"ticker": "KX-A", **row}])])
    no_fills(api)
    e = live(api.url)
    e.sync_positions()
    assert held(e) == {("KX-A", vt.Side.Yes): (7.0, 0.4)}
    e.sync_positions()
    assert held(e) == ({} if want is None else {("KX-A", want[0]): want[1:]})


@pytest.mark.parametrize("row, error", [
    ({"ticker": "KX-A", "position_fp": "5.00", "market_exposure_dollars": "5000.0000"},
     "kalshi listed an implausible position for market KX-A: entry price is outside 0 to 1"),
    ({"ticker": "KX-A", "position_fp": "1e-300", "market_exposure_dollars": "1.0000"},
     "kalshi listed an implausible position for market KX-A: entry price is outside 0 to 1"),
    ({"ticker": BIG, "position": 1, "market_exposure": 100000},
     f"kalshi listed an implausible position for market {'K' * 500}...[3000000 bytes]: entry price is outside 0 to 1"),
    # Refused by the engine's own bounds: the market quoted as an excerpt there too.
    ({"ticker": BIG, "position_fp": "NaN"},
     f"kalshi listed an implausible position for market {'K' * 500}...[3000000 bytes]: size is not a finite number"),
])
def test_a_listing_of_an_impossible_position_is_refused_whole(fake_http, row, error):
    api = fake_http()
    api.route("GET", POSITIONS, [page([{"ticker": "KX-Z", "position": 4, "market_exposure": 100}]),
                                 page([{"ticker": "KX-Z", "position": 6, "market_exposure": 180}, row])])
    no_fills(api)
    e = live(api.url)
    assert e.sync_positions() == 1
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == "exchange error: " + error
    # Nothing changed: KX-Z is held as the first listing had it.
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("KX-Z", 4.0, 0.25)]


# A row that does not say which market or how many contracts: passed over, it would read
# as a market the account holds nothing of, and the sync would wipe a YES 10.
@pytest.mark.parametrize("row, what", [
    ({"ticker": "KX-Z", "quantity_fp": "10.00", "market_exposure_dollars": "4.0000"}, "no size (position_fp)"),
    ({"ticker": "KX-Z", "position_fp": None, "market_exposure_dollars": "4.0000"}, "no size (position_fp)"),
    ({"ticker": "KX-Z", "market_exposure_dollars": "4.0000"}, "no size (position_fp)"),
    ({"position_fp": "10.00", "market_exposure_dollars": "4.0000"}, "no market (ticker)"),
    ({"ticker": None, "position_fp": "10.00"}, "no market (ticker)"),
    ({"market_ticker": "KX-Z", "position_fp": "10.00"}, "no market (ticker)"),
])
def test_a_row_without_its_market_or_size_refuses_the_listing(fake_http, row, what):
    api = fake_http()
    api.route("GET", POSITIONS, [page([{"ticker": "KX-Z", "position_fp": "10.00", "market_exposure_dollars": "4.0000"}]),
                                 page([{"ticker": "KX-Y", "position_fp": "-2.00"}], cursor="c2"),
                                 page([{"ticker": "KX-X", "position_fp": "1.00"}, row])])
    no_fills(api)
    e = live(api.url)
    assert e.sync_positions() == 1
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    quoted = json.dumps(row, separators=(",", ":"))
    assert str(err.value) == f"exchange error: kalshi: position fetch failed on page 2: row 2: {what}: {quoted}"
    # Nothing changed: KX-Z is held as the first listing had it.
    assert [(p.market_id, p.side, p.size, p.avg_entry_price) for p in e.positions()] == [
        ("KX-Z", vt.Side.Yes, 10.0, 0.4)]
