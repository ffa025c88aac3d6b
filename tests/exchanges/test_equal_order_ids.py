"""An order is its venue's: an IBKR order and a Hyperliquid order that their venues gave the
same id are two orders, placed, filled, canceled, journalled and recovered apart. A call
that takes the id alone acts on the one of them still open, and refuses (ValueError
naming both venues) while both are.

Against the stateful fakes (fakes/venue.py), the Hyperliquid fake's numbering moved on so
that its next order id is the one IBKR's fake gives next."""
import os
import re
import sqlite3
import subprocess
import sys

import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, engine_positions, new_venue, venue_positions

IB, HL = VENUES["ibkr"].markets[0], VENUES["hyperliquid"].markets[0]
SHARED_ID = "1000000001"  # the IBKR fake's first order id (ibkr.order_id(1))
BOTH = r"\((ibkr, hyperliquid|hyperliquid, ibkr)\)"


@pytest.fixture
def venues(fake_http, tmp_path):
    ib = new_venue("ibkr", fake_http(), tmp_path)
    hl = new_venue("hyperliquid", fake_http(), tmp_path)
    # hyperliquid.order_id(n) is 1000 + n: its next order is numbered as IBKR's first.
    hl.account.change(lambda s: s.__setitem__("seq", int(SHARED_ID) - 1001))
    return ib, hl


def both_venues(ib, hl, db):
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(db), **VENUES["ibkr"].engine(ib.url))
    assert e.add_exchange(**VENUES["hyperliquid"].engine(hl.url)) == "hyperliquid"
    return e


def place_both(e):
    ib_id = e.submit_order(vt.OrderRequest(IB["id"], vt.Side.Long, vt.OrderSide.Buy, 3.0, IB["price"]), "ibkr")
    hl_id = e.submit_order(vt.OrderRequest(HL["id"], vt.Side.Long, vt.OrderSide.Buy, 0.03, HL["price"]),
                           "hyperliquid")
    return ib_id, hl_id


def journalled(db):
    """{(venue, order id): (status, filled)} as each order's latest journal row says."""
    con = sqlite3.connect(str(db))
    try:
        rows = con.execute("SELECT exchange, order_id, status, filled_size FROM order_events ORDER BY id").fetchall()
    finally:
        con.close()
    return {(venue, oid): (status, filled) for venue, oid, status, filled in rows if oid == SHARED_ID}


def test_equal_ids_are_two_orders_placed_filled_and_canceled_apart(venues, tmp_path):
    ib, hl = venues
    db = tmp_path / "both.db"
    e = both_venues(ib, hl, db)
    assert place_both(e) == (SHARED_ID, SHARED_ID)  # neither "outcome unknown"
    assert sorted((o.exchange, o.id, o.status) for o in e.open_orders()) == [
        ("hyperliquid", SHARED_ID, vt.OrderStatus.Submitted), ("ibkr", SHARED_ID, vt.OrderStatus.Submitted)]

    # While both are open, a call naming the id alone cannot tell them apart.
    with pytest.raises(ValueError, match=rf"^order id {SHARED_ID} names orders on several venues {BOTH}"):
        e.cancel(SHARED_ID)
    with pytest.raises(ValueError, match=rf"^order id {SHARED_ID} names orders on several venues {BOTH}"):
        e.amend_order(SHARED_ID, new_price=IB["price"] - 1.0)
    assert len(ib.open_orders) == len(hl.open_orders) == 1

    # Each venue's fill is its own order's.
    ib.fill(SHARED_ID, 1.0)
    hl.fill(SHARED_ID, 0.01)
    assert e.poll_fills() == 2
    held = {o.exchange: o for o in e.open_orders()}
    assert (held["ibkr"].filled_size, held["ibkr"].size) == (1.0, 3.0)
    assert (held["hyperliquid"].filled_size, held["hyperliquid"].size) == (pytest.approx(0.01), 0.03)
    assert engine_positions(e) == {**venue_positions("ibkr", ib), **venue_positions("hyperliquid", hl)} == {
        (IB["id"], "Long"): 1.0, (HL["id"], "Long"): pytest.approx(0.01)}
    assert journalled(db) == {("ibkr", SHARED_ID): ("partially_filled", 1.0),
                              ("hyperliquid", SHARED_ID): ("partially_filled", pytest.approx(0.01))}

    # Hyperliquid's fills it whole: the id now names one open order, IBKR's, which a cancel
    # by id alone reaches.
    hl.fill(SHARED_ID, 0.02)
    assert e.poll_fills() == 1
    assert [(o.exchange, o.id) for o in e.open_orders()] == [("ibkr", SHARED_ID)]
    e.cancel(SHARED_ID)
    assert ib.open_orders == [] and hl.open_orders == []
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert journalled(db) == {("ibkr", SHARED_ID): ("canceled", 1.0),
                              ("hyperliquid", SHARED_ID): ("filled", pytest.approx(0.03))}


def test_equal_ids_are_recovered_apart(venues, tmp_path):
    # A process places both and ends without its release (as a kill would): the store lists
    # the two orders, each with its venue, and a new engine books each venue's fills to its
    # own order.
    ib, hl = venues
    db = tmp_path / "kept.db"
    body = f"""
import os, sys
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), db_path={str(db)!r}, **{VENUES["ibkr"].engine(ib.url)!r})
e.add_exchange(**{VENUES["hyperliquid"].engine(hl.url)!r})
ib = e.submit_order(vt.OrderRequest({IB["id"]!r}, vt.Side.Long, vt.OrderSide.Buy, 3.0, {IB["price"]!r}), "ibkr")
hl = e.submit_order(vt.OrderRequest({HL["id"]!r}, vt.Side.Long, vt.OrderSide.Buy, 0.03, {HL["price"]!r}), "hyperliquid")
print("PLACED", ib, hl, flush=True)
os._exit(0)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="off")
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, env=env, timeout=120)
    assert re.search(rf"^PLACED {SHARED_ID} {SHARED_ID}$", out.stdout, re.M), out.stdout + out.stderr

    e = both_venues(ib, hl, db)
    assert sorted((o.exchange, o.id, o.size) for o in e.db_open_orders()) == [
        ("hyperliquid", SHARED_ID, 0.03), ("ibkr", SHARED_ID, 3.0)]
    hl.fill(SHARED_ID, 0.03)
    ib.fill(SHARED_ID, 2.0)
    assert e.poll_fills() == 2
    assert sorted((o.exchange, o.filled_size) for o in e.db_open_orders()) == [("ibkr", 2.0)]
    assert journalled(db) == {("ibkr", SHARED_ID): ("partially_filled", 2.0),
                              ("hyperliquid", SHARED_ID): ("filled", pytest.approx(0.03))}
    assert engine_positions(e) == {(IB["id"], "Long"): 2.0, (HL["id"], "Long"): pytest.approx(0.03)}
    e.cancel(SHARED_ID)  # the one still open: IBKR's
    assert ib.open_orders == [] and e.db_open_order_ids() == []


def test_a_stop_cancels_its_own_venues_order_of_an_id_another_venue_holds_open(fake_http, tmp_path):
    # A resting IBKR sale closes the whole IBKR position, and an open Hyperliquid order has
    # the same id. The IBKR stop fires: it cancels the IBKR sale (the Hyperliquid order stays
    # open at its venue and in the engine) and sells the position.
    ib = new_venue("ibkr", fake_http(), tmp_path, marks={IB["id"]: IB["price"] * 0.8})
    hl = new_venue("hyperliquid", fake_http(), tmp_path)
    e = both_venues(ib, hl, tmp_path / "stop.db")
    bought = e.submit_order(vt.OrderRequest(IB["id"], vt.Side.Long, vt.OrderSide.Buy, 3.0, IB["price"]), "ibkr")
    ib.fill(bought, 3.0)
    assert e.poll_fills() == 1
    sale = e.submit_order(vt.OrderRequest(IB["id"], vt.Side.Long, vt.OrderSide.Sell, 3.0, IB["price"] * 1.5), "ibkr")
    hl.account.change(lambda s: s.__setitem__("seq", int(sale) - 1001))
    held = e.submit_order(vt.OrderRequest(HL["id"], vt.Side.Long, vt.OrderSide.Buy, 0.03, HL["price"]), "hyperliquid")
    assert held == sale
    e.add_stop_loss(IB["id"], vt.Side.Long, vt.OrderSide.Sell, 3.0, IB["price"] * 0.9, exchange="ibkr")
    assert e.check_contingent_triggers(IB["id"], IB["price"] * 0.8) == 1
    sales = [o for o in ib.orders if o["side"] == "sell"]
    assert [(o["id"], o["status"]) for o in sales[:1]] == [(sale, "canceled")]
    assert [(o["qty"], o["status"]) for o in sales[1:]] == [(3.0, "filled")]
    assert [o["id"] for o in hl.open_orders] == [sale]
    e.poll_fills()
    assert [(o.exchange, o.id) for o in e.open_orders()] == [("hyperliquid", sale)]
    assert engine_positions(e) == venue_positions("ibkr", ib) == {}
    e.cancel_all()
