"""An order whose request went out and got no answer (the venue may hold it) stays
listed open under its provisional id, the client id it was sent with, until what
reaches it at its venue ends it: cancel() by that id where the venue finds an order by
its client id; cancel_market where the venue's market cancel takes every order of the
market; cancel_all where the venue's cancel-all reaches the whole account. A venue call
that fails, or is cut short, ends nothing; a look-up that finds no order ends nothing while
a request for it may still reach the venue. An answer that does not say whether the venue
placed the order (a 5xx, a 429 after the retries, an id another open order holds) is such
an order too. Stateful fakes (fakes/venue.py): "done_drop" places the order and drops the
answer, "drop" drops the request unplaced, "done_503" places it and answers 503, "late:SECS"
drops the request and places it SECS later."""
import os
import re
import subprocess
import sys
import threading

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, child_session, client_id_at_venue, engine, new_venue, order
from exchanges.settle_kit import LOOKS_UP, ROWS, held_size, lose
from fakes import resp

NEW = vt.OrderStatus.New

# The route an order goes out on, and the one that looks it up (or cancels it) by client id.
SUBMIT = {"kalshi": "submit", "hyperliquid": "exchange", "alpaca": "submit", "polymarket": "submit",
          "limitless": "submit", "coinbase": "submit", "robinhood": "submit"}
LOOKUP = {"kalshi": "orders", "hyperliquid": "order_status", "alpaca": "lookup", "coinbase": "orders",
          "robinhood": "fills"}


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
    if name not in LOOKS_UP:  # it is canceled by its client id, or ended "unanswered"
        ended = vth.engine_order(e, o.id)
        assert (ended.status, ended.status_reason) == \
            (vt.OrderStatus.Canceled, "unanswered" if case == "never placed" else "user requested")
    elif case == "never placed":
        ended = vth.engine_order(e, o.id)
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Rejected, "not placed at the venue")
    else:  # found: canceled under the venue's id
        ended = vth.engine_order(e, placed[0]["id"])
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Canceled, "user requested")
        assert vth.engine_order(e, o.id) is None


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid"])
def test_the_release_cancels_an_order_without_answer(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "r.db"
    e, o = unanswered(name, venue, db, "done_drop")
    assert len(venue.open_orders) == 1
    del e
    assert venue.open_orders == []
    assert engine(name, venue, db).db_open_order_ids() == []


# ---------------------------------------------------------------------------
# Answers that do not say whether the venue placed the order

# (venue, the faults of its submit route, what reaches the order after the restart: its
# cancel by provisional id, the cancel of every order, or of its market)
PLACED_BEHIND = [
    ("kalshi", "done_503", "cancel"), ("kalshi", "done_502", "cancel"), ("hyperliquid", "done_500", "cancel"),
    ("hyperliquid", "done_504", "cancel"), ("alpaca", "done_503", "cancel"), ("coinbase", "done_502", "cancel_all"),
    ("kalshi", ["done_429"] * 5, "cancel"),  # a 429 after the retries: the first attempt placed it
    ("kalshi", "done_503", "cancel_all"),  # Kalshi's cancel of every order reaches it by its client id
    # Polymarket posts the same signed order again after a 502, 503 or 504; the venue's
    # answer "order already exists" says it placed the first.
    ("polymarket", "done_502", "cancel_market"), ("polymarket", "done_503", "cancel_all"),
    ("polymarket", "done_504", "cancel_market"),
]


@pytest.mark.parametrize("name, faults, recipe", PLACED_BEHIND,
                         ids=lambda v: v if isinstance(v, str) else "429x5")
def test_an_order_placed_behind_an_error_is_not_placed_twice_and_the_recipe_reaches_it(fake_http, tmp_path, name,
                                                                                     faults, recipe, fast_waits):
    # The venue places the order and answers a 5xx (or 429 after the retries): the engine
    # keeps it New under its provisional id, refuses the identical order as a duplicate,
    # and is killed. A new engine on the store lists it, and the recovery recipe (README,
    # Recovery) leaves nothing open at the venue.
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "behind.db"
    venue.fault(SUBMIT[name], *([faults] if isinstance(faults, str) else faults))
    m = VENUES[name].markets[0]
    body = f"""
import sys
req = vt.OrderRequest({m["id"]!r}, vt.Side.{m["side"]}, vt.OrderSide.Buy, 2.0, {m["price"]!r}, token_id={m.get("token")!r})
try:
    e.submit_order(req)
except RuntimeError as x:
    print("UNKNOWN", x, flush=True)
try:
    e.submit_order(req)
except ValueError as x:
    print("REFUSED", x, flush=True)
print("OPEN", [(o.id, str(o.status)) for o in e.open_orders()], flush=True)
os._exit(0)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="off")
    out = subprocess.run([sys.executable, "-c", child_session(name, venue, db, body)], capture_output=True, text=True,
                         env=env, timeout=120).stdout
    answered = r"400 Bad Request\): \{\"error\": \"order already exists\"\}$" if name == "polymarket" else r"(429|5\d\d) "
    assert re.search(rf"^UNKNOWN exchange error: {name} order outcome unknown \({answered}", out, re.M), out
    assert "REFUSED risk violation: duplicate order detected within dedup window" in out
    (listed,) = re.findall(r"^OPEN (.*)$", out, re.M)
    assert re.fullmatch(r"\[\('[^']+', 'OrderStatus\.New'\)\]", listed), listed  # one order, New
    (placed,) = venue.open_orders  # once, whatever the engine sent
    e = engine(name, venue, db)
    (row,) = e.db_open_orders()
    assert row.status == NEW
    if name != "polymarket":  # a Polymarket order carries no client id (its salt is the venue's record of it)
        assert client_id_at_venue(name, row.id) == placed["client_id"]
    # The recipe: poll (each of these venues looks such an order up, an earlier run's too: it
    # is found and listed under its venue id), then reach each row as its venue does. The fake stands still now (the
    # child is gone): no request for the order can still land.
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    (row,) = e.db_open_orders()
    assert row.id == placed["id"]
    if recipe == "cancel_all":
        e.cancel_all()
    elif recipe == "cancel_market":
        e.cancel_market(m["id"])
    else:
        e.cancel(row.id)
    assert venue.open_orders == []
    assert e.db_open_order_ids() == [] and e.open_orders() == []


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "alpaca", "coinbase", "robinhood"])
def test_a_look_up_ends_nothing_while_the_request_may_still_reach_the_venue(fake_http, tmp_path, name):
    # The venue places the order only after the client gave up on its request: a look-up
    # by client id made before then finds nothing and ends nothing (the cancel says when
    # to ask again); once the venue placed it, the look-up cancels it. Ended as the
    # look-up first found it, the order would rest at the venue listed nowhere.
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "late.db"
    e, o = unanswered(name, venue, db, "late:1.5")
    assert venue.open_orders == []
    timeout = {"kalshi": 30, "hyperliquid": 10, "alpaca": 30, "coinbase": 10, "robinhood": 30}[name]
    with pytest.raises(RuntimeError, match=rf"^order error: {o.id} is the provisional id .*{name} holds no open "
                                           rf"order of it yet, .*ask again in {timeout + 5} s"):
        e.cancel(o.id)
    # A cancel of the whole account finds nothing either, and ends nothing yet.
    e.cancel_all()
    assert e.db_open_order_ids() == [o.id] and [x.id for x in e.open_orders()] == [o.id]
    assert venue.host.wait_for(lambda: len(venue.open_orders) == 1, 30.0)
    (held,) = venue.open_orders
    e.cancel(o.id)
    assert venue.open_orders == []
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    # Found by its client id and canceled: under the venue's id where the venue looks it up.
    assert vth.engine_order(e, held["id"] if name in LOOKS_UP else o.id).status_reason == "user requested"


def test_a_venue_id_another_open_order_holds_leaves_the_second_outcome_unknown(fake_http):
    # A venue answering a second submission with the id of an order it placed before: the
    # first stays as it was; the second is New under its provisional id, never a silent
    # replacement of the first.
    f = fake_http()
    f.route("POST", "/orders", resp(200, json={"id": "same"}))
    e = vt.Engine(risk_config=vt.RiskConfig(dedup_window_ms=0))
    vth.attach_probe_venue(e, "kalshi", f.url, "k")
    first = e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5), exchange="kalshi")
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi order outcome unknown: the venue answered with "
                                           r"order id same, which another open order holds$"):
        e.submit_order(vt.OrderRequest("N", vt.Side.Yes, vt.OrderSide.Buy, 2.0, 0.4), exchange="kalshi")
    listed = sorted((o.market_id, o.size, o.status, o.id == first) for o in e.open_orders())
    assert listed == [("M", 1.0, vt.OrderStatus.Submitted, True), ("N", 2.0, NEW, False)]


# ---------------------------------------------------------------------------
# Settled by the venue: a venue that looks such an order up by its client id says, once no
# request for it can still arrive (its window), what became of it: found, the order takes
# the venue's id, state and fills; not found, it was never placed. The rows: settle_kit.ROWS.

CANCELED = vt.OrderStatus.Canceled


@pytest.mark.parametrize("fate", ["placed at once", "placed late", "never placed"])
@pytest.mark.parametrize("key", sorted(ROWS))
def test_a_poll_after_its_window_settles_an_order_whose_answer_was_lost(fake_http, tmp_path, key, fate):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "s.db")
    market = row.market["id"]
    o = lose(row, venue, e, {"placed at once": "done_drop", "placed late": "late:0.3", "never placed": "drop"}[fate])
    if fate == "placed at once":
        venue.match(part=0.5)  # a fill under the venue's id, booked before the order is found
    # While it may still land: the identical order is a duplicate, and a poll asks nothing.
    with pytest.raises(ValueError, match="duplicate order detected"):
        e.submit_order(row.order(), exchange=row.name)
    e.poll_fills()
    assert row.lookups(venue) == 0 and [x.id for x in e.open_orders()] == [o.id]
    if fate == "placed late":
        assert venue.host.wait_for(lambda: len(venue.open_orders) == 1, 30.0)
    vth.set_unanswered_window(e, 0)  # as if its window had passed
    e.poll_fills()
    assert row.lookups(venue) == 1
    if fate == "never placed":
        ended = vth.engine_order(e, o.id)
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Rejected, "not placed at the venue")
        assert e.open_orders() == [] and e.db_open_order_ids() == []
        again = e.submit_order(row.order(), exchange=row.name)  # the identical order goes out now
        assert [x["id"] for x in venue.open_orders] == [again]
        return
    (held,) = venue.open_orders
    (found,) = e.open_orders()
    assert (found.id, found.market_id, found.size, found.filled_size) == (held["id"], market, 2.0, held["filled"])
    assert found.status == (vt.OrderStatus.PartiallyFilled if held["filled"] else vt.OrderStatus.Submitted)
    assert e.db_open_order_ids() == [held["id"]]
    # The venue's order: its fills are its own, each booked once.
    venue.match()
    e.poll_fills()
    assert vth.engine_order(e, held["id"]).status == vt.OrderStatus.Filled
    assert held_size(e, market) == 2.0
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    e.poll_fills()
    assert row.lookups(venue) == 1


CALLS = {
    "cancel_all": (lambda e, row, o: e.cancel_all(), "cancel_all"),
    "kill switch": (lambda e, row, o: e.activate_kill_switch("halt"), "cancel_all"),
    "cancel_market": (lambda e, row, o: e.cancel_market(row.market["id"]), "cancel_market"),
    "cancel": (lambda e, row, o: e.cancel(o.id), "user requested"),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("key", sorted(ROWS))
def test_a_cancel_before_the_window_reaches_the_order_once_it_lands(fake_http, tmp_path, key, call):
    # The venue's cancel (of the order by client id, of the market, of the account) is
    # answered before the order lands: it must not end the order; the order stays listed,
    # wanted canceled, and the first poll after its window cancels it where it landed.
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "c.db")
    o = lose(row, venue, e, "drop")
    run, reason = CALLS[call]
    if call == "cancel":
        with pytest.raises(RuntimeError, match=rf"^order error: {o.id} .* holds no open order of it yet, .*ask again in "
                                               r"(15|35) s"):
            run(e, row, o)
    else:
        run(e, row, o)
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)] and e.db_open_order_ids() == [o.id]
    held = row.land(venue, o)
    e.poll_fills()  # its window has not passed: nothing asked, nothing changed
    assert venue.open_orders == [held]
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    assert venue.open_orders == []
    ended = vth.engine_order(e, held["id"])
    assert (ended.status, ended.status_reason) == (CANCELED, reason)
    assert e.open_orders() == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("key", sorted(ROWS))
def test_orders_that_land_after_the_kill_switch_are_canceled_once_they_land(fake_http, tmp_path, key):
    # Three orders whose connections drop, each placed by the venue a second later; the kill
    # switch comes between.
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "k.db")
    venue.fault(row.submit, "late:1", "late:1", "late:1")
    for size in (1.0, 2.0, 3.0):
        with pytest.raises(RuntimeError):
            e.submit_order(row.order(size), exchange=row.name)
    e.activate_kill_switch("halt")
    assert sorted(o.size for o in e.open_orders()) == [1.0, 2.0, 3.0]
    assert venue.host.wait_for(lambda: len(venue.open_orders) == 3, 30.0)
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert sorted((vth.engine_order(e, x["id"]).status_reason, x["qty"]) for x in venue.orders) == \
        [("cancel_all", 1.0), ("cancel_all", 2.0), ("cancel_all", 3.0)]


@pytest.mark.parametrize("key", sorted(ROWS))
def test_the_release_leaves_an_order_it_cannot_settle_to_the_next_engine(fake_http, tmp_path, key):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    db = tmp_path / "r.db"
    # Found at the release (its window has passed): canceled there.
    e = row.engine(venue, db)
    lose(row, venue, e, "done_drop")
    vth.set_unanswered_window(e, 0)
    del e
    assert venue.open_orders == []
    e = row.engine(venue, db)
    assert e.db_open_order_ids() == []
    # Not found yet at the release: its row stays New, and it lands after the release.
    o = lose(row, venue, e, "drop")
    del e
    held = row.land(venue, o)
    e = row.engine(venue, db)
    assert e.db_open_order_ids() == [o.id]
    vth.set_unanswered_window(e, 0)
    e.recover_state()  # recovery settles it: found open, under the venue's id
    assert e.db_open_order_ids() == [held["id"]] and [x.id for x in e.open_orders()] == []
    e.cancel(held["id"])
    assert venue.open_orders == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("key, fate", [(k, f) for k in sorted(ROWS) for f in ("placed", "placed late", "never placed")])
def test_an_exit_whose_child_is_lost_is_settled_by_its_venue(fake_http, tmp_path, key, fate):
    # A stop-loss fires; its market sell is answered 500 (the venue placed it, or not), or
    # its connection drops and the venue places it later. The stop waits on that order, and
    # once its window has passed the next trigger check asks the venue: placed, that order is
    # the exit (no second one); never placed, the stop fires again.
    row = ROWS[key]
    below = row.market["price"] * 0.5
    venue = row.venue(fake_http(), tmp_path, mark=below)
    e = row.engine(venue, tmp_path / "x.db")
    market, side = row.market["id"], getattr(vt.Side, row.market["side"])
    e.submit_order(row.order(4.0, price=row.market["price"]), exchange=row.name)
    venue.match()
    e.poll_fills()
    assert held_size(e, market) == 4.0
    trigger = row.market["price"] * 0.8
    e.add_stop_loss(market, side, vt.OrderSide.Sell, 4.0, trigger, exchange=row.name)
    venue.fault(row.submit, {"placed": "done_500", "placed late": "drop", "never placed": "500"}[fate])
    for _ in range(2):  # the child's outcome is unknown: the stop waits on it, sending nothing more
        assert e.check_contingent_triggers(market, below) == 0
    sells = lambda: [x for x in venue.orders if x["side"] == "sell"]  # noqa: E731
    assert len(sells()) == (1 if fate == "placed" else 0)
    if fate == "placed late":
        (child,) = [o for o in e.open_orders() if o.status == NEW]
        row.land(venue, child)
    vth.set_unanswered_window(e, 0)
    fired = e.check_contingent_triggers(market, below)
    (sell,) = sells()
    assert fired == (1 if fate == "never placed" else 0)
    assert e.pending_contingent_orders() == []
    child = vth.engine_order(e, sell["id"])
    assert (child.order_side, child.size, child.market_id) == (vt.OrderSide.Sell, 4.0, market)
    venue.match()  # a sell resting there fills
    e.poll_fills()
    assert held_size(e, market) == 0.0 and vth.engine_order(e, sell["id"]).status == vt.OrderStatus.Filled
    assert e.check_contingent_triggers(market, below) == 0 and len(sells()) == 1


# (Limitless names its markets by slug: an order of its own size, with no position to take a
# token from, goes out under it and is refused there.)
@pytest.mark.parametrize("key, fate", [(k, f) for k in sorted(ROWS) if k != "limitless"
                                       for f in ("placed", "never placed")])
def test_an_order_of_its_own_size_whose_child_is_lost_fires_again_only_when_never_placed(fake_http, tmp_path, key,
                                                                                           fate):
    # A buy stop added while nothing is held (a breakout entry) fires; its market buy is
    # answered 500, the venue having placed it or not. It is not sent again meanwhile; once
    # the child's window has passed, the next check asks the venue: placed, that order was
    # the stop's; never placed, the stop waits again and fires at that check.
    row = ROWS[key]
    above = min(0.99, row.market["price"] * 1.2) if row.market["price"] < 1 else row.market["price"] * 1.2
    venue = row.venue(fake_http(), tmp_path, mark=above)
    e = row.engine(venue, tmp_path / "own.db")
    market, side = row.market["id"], getattr(vt.Side, row.market["side"])
    stop = e.add_stop_loss(market, side, vt.OrderSide.Buy, 2.0, row.market["price"] * 1.1, exchange=row.name)
    venue.fault(row.submit, {"placed": "done_500", "never placed": "500"}[fate])
    buys = lambda: [x for x in venue.orders if x["side"] == "buy"]  # noqa: E731
    for _ in range(2):
        assert e.check_contingent_triggers(market, above) == 0
        assert e.pending_contingent_orders() == []  # fired, its order's outcome unknown: not sent again
    assert len(buys()) == (1 if fate == "placed" else 0)
    vth.set_unanswered_window(e, 0)
    assert e.check_contingent_triggers(market, above) == (1 if fate == "never placed" else 0)
    (buy,) = buys()
    assert stop not in [c.id for c in e.pending_contingent_orders()]
    child = vth.engine_order(e, buy["id"])
    assert (child.order_side, child.size, child.market_id) == (vt.OrderSide.Buy, 2.0, market)
    assert e.check_contingent_triggers(market, above) == 0 and len(buys()) == 1


# ---------------------------------------------------------------------------
# One engine on three prediction venues whose connections drop while each places the order
# a moment later: the kill switch comes before they land, a cancel of every order (or the
# release) after.

THREE = ("kalshi", "limitless", "polymarket")


def on_three_venues(venues, db):
    """An engine on the store `db` trading on the three venues (Kalshi its primary one)."""
    e = engine("kalshi", venues["kalshi"], db)
    for name in THREE[1:]:
        assert e.add_exchange(**VENUES[name].engine(venues[name].url)) == name
    for slug, address in VENUES["limitless"].addresses.items():
        e.register_limitless_exchange_address(slug, address)
    return e


@pytest.mark.parametrize("then", ["cancel_all", "release"])
def test_orders_placed_late_on_three_venues_after_the_kill_switch_are_reached(fake_http, tmp_path, then):
    # Three threads place one order each; each venue drops the connection and places the
    # order 2 s later. The kill switch runs as the threads end, before the orders land. Once
    # they rest there, the engine and its journal list each of them (an order listed nowhere
    # would rest at the venue for good), and a cancel of every order, or the release, reaches
    # all three before their answer window has passed.
    db = tmp_path / "three.db"
    venues = {name: new_venue(name, fake_http(), tmp_path) for name in THREE}
    e = on_three_venues(venues, db)
    for venue in venues.values():
        venue.fault("submit", "late:2")
    errors = {}

    def place(name):
        try:
            e.submit_order(order(name, VENUES[name].markets[0], 2), name)
        except RuntimeError as x:
            errors[name] = str(x)

    threads = [threading.Thread(target=place, args=(name,)) for name in THREE]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    e.activate_kill_switch("halt")
    assert sorted(errors) == list(THREE)
    for name, venue in venues.items():
        assert venue.host.wait_for(lambda venue=venue: len(venue.orders) == 1, 30.0), name
    listed = {o.id: o.exchange for o in e.open_orders()}
    for name, venue in venues.items():
        resting = len(venue.open_orders)  # 1, unless the kill switch came after it landed
        assert sum(1 for x in listed.values() if x == name) >= resting, name
        assert sum(1 for o in e.db_open_orders() if o.exchange == name) >= resting, name
    if then == "cancel_all":
        e.cancel_all()
        assert {name: venue.open_orders for name, venue in venues.items()} == {name: [] for name in THREE}
        assert e.open_orders() == [] and e.db_open_order_ids() == []
        for name, venue in venues.items():  # found by the venue's look-up, canceled as the kill switch wanted
            (held,) = venue.orders
            ended = vth.engine_order(e, held["id"])
            assert (ended.exchange, ended.status, ended.status_reason) == (name, CANCELED, "cancel_all")
    del e
    assert {name: venue.open_orders for name, venue in venues.items()} == {name: [] for name in THREE}
    assert on_three_venues(venues, db).db_open_order_ids() == []


def test_an_earlier_runs_orders_landing_after_its_release_are_reached_by_the_next_cancel_all(fake_http, tmp_path):
    # The engine is released while its orders are still on their way (their journal rows stay
    # New); they land 2 s later. The next engine on the store reaches each at once by its
    # cancel of every order, before any look-up may say the order was never placed: Kalshi
    # and Polymarket by their account's cancel, Limitless by the cancel of the market its row
    # names (it lists and cancels orders market by market only).
    db = tmp_path / "next.db"
    venues = {name: new_venue(name, fake_http(), tmp_path) for name in THREE}
    e = on_three_venues(venues, db)
    for venue in venues.values():
        venue.fault("submit", "late:2")
    for name in THREE:
        with pytest.raises(RuntimeError):
            e.submit_order(order(name, VENUES[name].markets[0], 2), name)
    del e
    for name, venue in venues.items():
        assert venue.host.wait_for(lambda venue=venue: len(venue.open_orders) == 1, 30.0), name
    e = on_three_venues(venues, db)
    assert sorted(o.exchange for o in e.db_open_orders()) == sorted(THREE)
    e.cancel_all()
    assert {name: venue.open_orders for name, venue in venues.items()} == {name: [] for name in THREE}
    market = VENUES["limitless"].markets[0]["id"]
    assert venues["limitless"].host.requests_to("DELETE", f"/orders/all/{market}")


# Polymarket lists positions on a host of its own (its data API), not served here: its sync
# is left out.
LATE_UNDER_SWITCH = [(key, learn) for key in sorted(ROWS) for learn in ("poll_fills", "sync_positions")
                     if (key, learn) != ("polymarket", "sync_positions")]


@pytest.mark.parametrize("key, learn", LATE_UNDER_SWITCH)
def test_the_kill_switch_cancels_an_order_its_venue_takes_after_its_answer_window(fake_http, tmp_path, key, learn):
    # An order's request goes unanswered; the kill switch is raised. Once its answer window
    # is over the venue still holds nothing of it, so its look-up finds nothing: while the
    # switch is up that concludes nothing, and it stays listed. The venue then takes it, later
    # than any request should reach it: the next poll_fills (or sync_positions) finds it by
    # what it was sent under and cancels it there.
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "k.db")
    o = lose(row, venue, e, "drop")
    e.activate_kill_switch("halt")
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 0)

    def ask():
        asked = row.lookups(venue)
        if learn == "poll_fills":
            e.poll_fills()
        else:
            e.sync_positions(row.name)
        assert row.lookups(venue) > asked

    ask()
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)]
    assert e.db_open_order_ids() == [o.id]
    row.land(venue, o)
    ask()
    assert venue.open_orders == []
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert [x["status"] for x in venue.orders] == ["canceled"]
