"""An engine restarted on its store, against stateful fake venues (fakes/venue.py): a
fill the store journalled is never booked again, whatever the venue lists; fills the
venue made while no engine ran are booked once; orders filled meanwhile leave the
store's open list. Child processes trade and are killed (SIGKILL) or released while
the venue goes on filling."""
import sqlite3
import time

import _vantrel as vt
import pytest

from exchanges.restart_kit import (VENUES, Child, Matcher, assert_books_agree, booked_id, engine, engine_positions,
                                   journal, new_venue, order, poll_until_settled, wait_journal)
from fakes.venues import parse_iso


@pytest.fixture
def host(fake_http):
    return fake_http()


def test_clean_restart_books_a_journalled_fill_once(host, tmp_path):
    venue = new_venue("alpaca", host, tmp_path)
    db = tmp_path / "s.db"
    e = engine("alpaca", venue, db)
    e.submit_order(order("alpaca", VENUES["alpaca"].markets[0], 10))
    venue.match()
    assert e.poll_fills() == 1
    del e  # a clean release writes a snapshot; the venue lists the fill again afterwards
    e = engine("alpaca", venue, db)
    assert e.recover_state() == 1
    assert e.poll_fills() == 0
    assert engine_positions(e) == {("AAPL", "Long"): 10.0}
    assert len(journal(db)) == 1


def test_kalshi_fill_an_hour_old_counts_once_over_restarts(host, tmp_path):
    venue = new_venue("kalshi", host, tmp_path)
    venue.add_history("KXBTC-24", "buy", 3, 0.40, at=time.time() - 3600, outcome="yes")
    db = tmp_path / "k.db"
    for run in range(3):
        e = engine("kalshi", venue, db)
        e.recover_state()
        e.poll_fills()
        assert engine_positions(e) == {("KXBTC-24", "Yes"): 3.0}, run
        del e
    assert len(journal(db)) == 1


def after_of(req):
    (text,) = req.params["after"]
    return parse_iso(text)


def test_first_poll_after_a_restart_asks_from_the_stores_newest_fill(host, tmp_path):
    venue = new_venue("alpaca", host, tmp_path)
    db = tmp_path / "m.db"
    e = engine("alpaca", venue, db)
    e.submit_order(order("alpaca", VENUES["alpaca"].markets[0], 4))
    (fill,) = venue.match()
    assert e.poll_fills() == 1
    del e
    time.sleep(0.3)
    e = engine("alpaca", venue, db)
    e.poll_fills()
    first = venue.requests_to("GET", "/v2/account/activities/FILL")[-1]
    # The fill's own time less the grace of 5 s and the sweeps' overlap of 60 s (the
    # activity times are whole milliseconds).
    assert after_of(first) == pytest.approx(fill["time"] - 5.0 - 60.0, abs=0.002)


@pytest.mark.parametrize("name", sorted(VENUES))
def test_kill_while_trading_then_recover_while_the_venue_fills(name, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "crash.db"
    market = VENUES[name].markets[0]
    child = Child(name, venue, db, snapshot_every=50)
    with Matcher(venue):
        child.wait_for(lambda ln: ln.startswith("N ") and int(ln.split()[1]) >= 120)
        wait_journal(db, 30)
        child.kill()
        # Down: the venue goes on filling, and the account trades once on its own.
        outcome = {"Yes": "yes" if name == "kalshi" else "Yes", "Long": None}[market["side"]]
        venue.add_history(market["id"], "buy", 2, market["price"], at=time.time(), outcome=outcome)
        time.sleep(0.5)
        e = engine(name, venue, db)
        e.recover_state()
        # Up again while the venue still fills, and answers its first fill requests badly.
        venue.fault("fills", "503", "garbage", "drop", "hang:1")
        for _ in range(10):
            e.poll_fills()
            time.sleep(0.02)
    venue.match()  # the rest of every order
    poll_until_settled(e, venue, db)
    assert_books_agree(name, venue, e, db)
    assert not [o for o in venue.orders if o["status"] == "open"]
    # Still listed: at most the order whose request the kill interrupted (the child trades
    # on one thread), under its provisional id, since the journal never learnt its venue id.
    assert [o.status for o in e.db_open_orders()] in ([], [vt.OrderStatus.New])


@pytest.mark.parametrize("name", sorted(VENUES))
def test_release_then_restart_books_what_the_released_engine_never_polled(name, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "clean.db"
    child = Child(name, venue, db, orders=60, snapshot_every=25)
    with Matcher(venue):
        child.wait_for(lambda ln: ln.startswith("N ") and int(ln.split()[1]) >= 30)
    child.wait_for(lambda ln: ln == "TRADED")  # its last 30 orders rest unfilled
    unpolled = venue.match(part=0.5)
    assert unpolled
    child.release()  # snapshot, end of run, the venue cancels what rests
    e = engine(name, venue, db)
    e.recover_state()
    poll_until_settled(e, venue, db)
    assert_books_agree(name, venue, e, db)
    assert {booked_id(name, f) for f in unpolled} <= {r[0] for r in journal(db)}


def test_robinhood_order_of_an_earlier_run_is_reported_when_it_fills(host, tmp_path):
    """An order placed by an earlier engine well before that engine's newest fill, and
    filled only after it stopped (its cancel at the release failed), is booked by the next
    engine on the store from its execution, and leaves the store's open list."""
    venue = new_venue("robinhood", host, tmp_path)
    db = tmp_path / "rh.db"
    btc, eth = VENUES["robinhood"].markets
    e = engine("robinhood", venue, db)
    early = e.submit_order(order("robinhood", btc, 1))
    e.submit_order(order("robinhood", eth, 2))
    # The first order was placed a minute before the second (as the venue and the journal record it).
    venue.account.change(lambda s: s["orders"][early].update(time=s["orders"][early]["time"] - 60))
    con = sqlite3.connect(str(db))
    with con:
        con.execute("UPDATE order_events SET created_at = created_at - 60 WHERE order_id = ?", (early,))
    con.close()
    venue.match(symbols=["ETH-USD"])
    assert e.poll_fills() == 1
    venue.fault("cancel", "503")  # the release's cancel of the early order fails: it rests at the venue
    del e
    assert [o["id"] for o in venue.open_orders] == [early]
    venue.match()  # it fills while no engine runs
    e = engine("robinhood", venue, db)
    e.recover_state()
    assert e.poll_fills() == 1
    assert engine_positions(e) == {("BTC-USD", "Long"): 1.0, ("ETH-USD", "Long"): 2.0}
    assert early not in e.db_open_order_ids()
