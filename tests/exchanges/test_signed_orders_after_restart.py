"""Polymarket and Limitless find an order whose answer never came by what the connector
signed (the order's hash; its salt and signature), not by a client id. That key is
journalled with the order's row before its request leaves, so an engine killed (SIGKILL)
while the order's outcome is unknown leaves the next engine on the store able to settle
it as the other venues' are: found under the venue's id (resting, or ended with its
fills), or never placed. A row journalled without a key (a store written before keys
were kept) is reached as before: by its market's cancel.

Child processes trade on the stateful fakes (fakes/venue.py), which key each order by
the order signed (Polymarket by its hash, computed from the posted order; Limitless
lists each with its salt and signature)."""
import sqlite3

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import (VENUES, booked_id, child_session, engine, journal, kill, new_venue, order,
                                   order_snippet, read_line, spawn, wait_until)
from exchanges.settle_kit import ROWS

NEW = vt.OrderStatus.New
SIGNED = ["limitless", "polymarket"]


def read_past_logs(child, expected):
    """Reads the child's lines up to the one that begins with `expected` (the child logs a
    lost answer at ERROR before it)."""
    while not child.stdout.readline().startswith(expected):
        assert child.poll() is None, child.stderr.read()


def lose_then_kill(name, venue, db, fault, size=2):
    """A child on `db` sends one order of `size` whose answer the venue loses (`fault` on its
    submission: placed or not, its answer dropped, held back or a 5xx) and is killed with
    the order's outcome unknown."""
    market = VENUES[name].markets[0]
    before = len(venue.orders)
    venue.fault("submit", fault)
    child = spawn(child_session(name, venue, db, f"""
import time
import _vantrel_testing as vth
vth.set_wait_scale(0.001)
print("SENDING", flush=True)
try:
    e.submit_order({order_snippet(name, market, size)})
except RuntimeError as x:
    print("UNKNOWN", x, flush=True)
time.sleep(600)
"""))
    try:
        read_line(child, "SENDING")
        if fault.startswith("done_hang"):
            wait_until(lambda: len(venue.orders) > before, "the venue placed the order")
        else:
            read_past_logs(child, "UNKNOWN")
    finally:
        kill(child)


def latest_row(db, order_id):
    con = sqlite3.connect(str(db))
    try:
        return con.execute("SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                           (order_id,)).fetchone()
    finally:
        con.close()


def held(e, market):
    return sum(p.size for p in e.positions() if p.market_id == market)


# What became of the order at the venue while no engine ran, the fault that lost its
# answer, and the call of the next engine that settles it once its window has passed.
FATES = [
    ("rests", "done_hang:60", "recover_state"),
    ("rests", "done_503", "poll_fills"),
    ("part filled", "done_drop", "poll_fills"),
    ("filled", "done_drop", "recover_state"),
    ("never placed", "drop", "recover_state"),
]


@pytest.mark.parametrize("fate, fault, settle", FATES, ids=[f"{f}-{x}" for f, x, _ in FATES])
@pytest.mark.parametrize("name", SIGNED)
def test_an_earlier_runs_order_of_unknown_outcome_is_settled_by_its_signed_key(fake_http, tmp_path, name, fate, fault,
                                                                            settle):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "k.db"
    market = VENUES[name].markets[0]["id"]
    lose_then_kill(name, venue, db, fault)
    assert len(venue.orders) == (0 if fate == "never placed" else 1)
    if fate == "filled":
        venue.match()
    elif fate == "part filled":
        venue.match(part=0.5)
    e = engine(name, venue, db)
    (o,) = e.db_open_orders()
    assert (o.status, o.exchange, o.market_id, o.size) == (NEW, name, market, 2.0)
    # The identical order is a duplicate while the venue may hold it.
    with pytest.raises(ValueError, match="duplicate order detected"):
        e.submit_order(order(name, VENUES[name].markets[0], 2))
    vth.set_unanswered_window(e, 0)  # as if its window had passed
    getattr(e, settle)()
    assert ROWS[name].lookups(venue) == 1
    if fate == "never placed":
        assert e.db_open_order_ids() == []
        assert latest_row(db, o.id) == ("rejected", "not placed at the venue")
        # Its fingerprint went with it: the identical order goes out now.
        again = e.submit_order(order(name, VENUES[name].markets[0], 2))
        assert [x["id"] for x in venue.open_orders] == [again]
        return
    (placed,) = venue.orders
    assert placed["filled"] == {"rests": 0.0, "part filled": 1.0, "filled": 2.0}[fate]
    # Its fills are booked once, under the venue's id, whatever polls follow.
    e.poll_fills()
    assert sorted(f[0] for f in journal(db)) == sorted(booked_id(name, f) for f in venue.fills)
    assert held(e, market) == pytest.approx(placed["filled"])
    if fate == "filled":
        assert e.db_open_order_ids() == []
        assert latest_row(db, placed["id"])[0] == "filled"
        return
    # Resting: listed under the venue's id, which a cancel reaches.
    assert e.db_open_order_ids() == [placed["id"]]
    e.cancel(placed["id"])
    assert venue.open_orders == [] and e.db_open_order_ids() == []
    assert ROWS[name].lookups(venue) == 1


def before_keys(db):
    """Makes `db` a store of the version that kept no signed keys: its order rows lose the
    column (the next engine's migration adds it back, empty on those rows)."""
    con = sqlite3.connect(str(db))
    try:
        con.execute("ALTER TABLE order_events DROP COLUMN signed_key")
        con.commit()
    finally:
        con.close()


@pytest.mark.parametrize("name", SIGNED)
def test_a_store_from_before_keys_opens_and_its_rows_are_reached_as_before(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "old.db"
    market = VENUES[name].markets[0]
    lose_then_kill(name, venue, db, "done_hang:60")
    before_keys(db)
    (first,) = venue.open_orders
    # The old store opens (and takes the column); its row names no key: its look-up cannot
    # seek the order, which stays listed, and cancel() by it names what reaches it and sends
    # nothing.
    e = engine(name, venue, db)
    vth.set_unanswered_window(e, 0)
    e.recover_state()
    (old,) = e.db_open_orders()
    assert old.status == NEW
    sent = len(venue.host.requests)
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name}: no signed order of {old.id} is known here "
                                           rf"\(sent by an earlier run that journalled no (hash|salt) of it\).*"
                                           rf"cancel_market\(\"{market['id']}\"\) reaches it"):
        e.cancel(old.id)
    assert len(venue.host.requests) == sent
    # Released while a request for it may still land as far as this engine knows: the
    # release's cancel-all (Polymarket's reaches the whole account) leaves its row New.
    vth.set_unanswered_window(e, None)
    del e
    # An order of the upgraded store, killed unanswered in turn, is journalled with its key:
    # the next engine finds it; the old row is still reached by its market's cancel.
    lose_then_kill(name, venue, db, "done_hang:60", size=3)  # the old one's fingerprint is held
    (second,) = [x for x in venue.open_orders if x["id"] != first["id"]]
    e = engine(name, venue, db)
    vth.set_unanswered_window(e, 0)
    e.recover_state()
    assert sorted(e.db_open_order_ids()) == sorted([old.id, second["id"]])
    e.cancel_market(market["id"])
    assert venue.open_orders == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("name", SIGNED)
def test_a_journalled_key_that_does_not_read_seeks_nothing(fake_http, tmp_path, name):
    # A key the store holds that is no hash, or no salt and signature (a hand-edited
    # store), never reaches a request: the order stays listed, and cancel() by it asks nothing.
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "bad.db"
    lose_then_kill(name, venue, db, "done_hang:60")
    con = sqlite3.connect(str(db))
    with con:
        con.execute("UPDATE order_events SET signed_key = '../../cancel-all' WHERE signed_key IS NOT NULL")
    con.close()
    e = engine(name, venue, db)
    (o,) = e.db_open_orders()
    sent = len(venue.host.requests)
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name}: no signed order of {o.id} is known here \(the "
                                           r"(hash|salt) journalled with it does not read: \.\./\.\./cancel-all\)"):
        e.cancel(o.id)
    assert len(venue.host.requests) == sent and len(venue.open_orders) == 1


def test_a_limitless_order_the_listing_lacks_is_never_placed_though_another_listed_order_traded(fake_http, tmp_path):
    # The earlier run's first order filled there (its row ended: the next engine does not
    # know it); its second was never placed. The market's listing names the first (under its
    # own salt), so its trade says nothing of the second, which ends not placed.
    name = "limitless"
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "l.db"
    market = VENUES[name].markets[0]
    child = spawn(child_session(name, venue, db, f"""
import sys, time
first = e.submit_order({order_snippet(name, market, 3)})
print("PLACED", first, flush=True)
sys.stdin.readline()
e.poll_fills()
print("POLLED", [o.id for o in e.open_orders()], flush=True)
try:
    e.submit_order({order_snippet(name, market, 2)})
except RuntimeError as x:
    print("UNKNOWN", x, flush=True)
time.sleep(600)
"""))
    try:
        first = read_line(child, "PLACED").split()[1]
        venue.match()
        venue.fault("submit", "drop")
        child.stdin.write("go\n")
        child.stdin.flush()
        assert read_line(child, "POLLED") == "POLLED []"
        read_past_logs(child, "UNKNOWN")
    finally:
        kill(child)
    assert [(x["id"], x["status"]) for x in venue.orders] == [(first, "filled")]
    e = engine(name, venue, db)
    (o,) = e.db_open_orders()
    assert (o.status, o.size) == (NEW, 2.0)
    vth.set_unanswered_window(e, 0)
    e.recover_state()
    assert e.db_open_order_ids() == []
    assert latest_row(db, o.id) == ("rejected", "not placed at the venue")
    assert held(e, market["id"]) == 3.0


@pytest.mark.parametrize("name", SIGNED)
def test_a_key_kept_while_the_store_refuses_writes_follows_its_order_row(fake_http, tmp_path, name):
    # Another connection holds the store's write lock while the order goes out (it goes all
    # the same) and its answer is lost: its row and its key wait in memory, in order, and
    # reach the store together once it takes writes again; the key is what the venue holds
    # the order as (Polymarket's hash is the venue's id of it).
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "w.db"
    e = engine(name, venue, db)
    vth.set_store_busy_budget(e, 0.2)
    lock = sqlite3.connect(str(db), isolation_level=None, check_same_thread=False)
    lock.execute("BEGIN EXCLUSIVE")
    venue.fault("submit", "done_drop")
    with pytest.raises(RuntimeError, match=f"^exchange error: {name} "):
        e.submit_order(order(name, VENUES[name].markets[0], 2))
    assert vth.unwritten_journal_rows(e) >= 2
    lock.execute("COMMIT")
    lock.close()
    e.poll_fills()  # a journal write: the rows that wait go first
    assert vth.unwritten_journal_rows(e) == 0
    (o,) = e.db_open_orders()
    (placed,) = venue.orders
    con = sqlite3.connect(str(db))
    try:
        (key,) = con.execute("SELECT signed_key FROM order_events WHERE order_id = ? AND signed_key IS NOT NULL",
                             (o.id,)).fetchone()
    finally:
        con.close()
    if name == "polymarket":
        assert key == placed["id"]
    else:
        salt, signature = key.split(":")
        assert (int(salt), signature) == (placed["signed"]["salt"], placed["signed"]["signature"].lower())
