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

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, child_session, client_id_at_venue, engine, new_venue, order
from fakes import resp

NEW = vt.OrderStatus.New

# The route an order goes out on, and the one that looks it up (or cancels it) by client id.
SUBMIT = {"kalshi": "submit", "hyperliquid": "exchange", "alpaca": "submit", "polymarket": "submit",
          "limitless": "submit", "coinbase": "submit", "robinhood": "submit"}
LOOKUP = {"kalshi": "orders", "hyperliquid": "exchange", "alpaca": "lookup", "coinbase": "orders", "robinhood": "fills"}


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
    # The recipe: poll, then reach each New row as its venue does.
    e.poll_fills()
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
    e.cancel(o.id)
    assert venue.open_orders == []
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    assert vth.engine_order(e, o.id).status_reason == "user requested"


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
