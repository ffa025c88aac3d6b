"""Positions a venue lists wrong, against stateful fake venues (fakes/venue.py) whose own
fills say what the account holds. sync_positions takes a venue's listing whole or not at
all: one position beyond the bounds a fill of that venue gets (finite numbers, the
notional and P&L bound, the size bound) refuses the listing, logged at error and raised
as a failed venue call is, and the book stays as it was. An infinite number reads as NaN
and its position is skipped as a NaN one is. Either way the risk limits keep seeing what
the account holds, also after restarts."""
import pytest

from exchanges.broker_kit import log_lines
from exchanges.restart_kit import (RISK, VENUES, child_session, engine, engine_positions, new_venue, order,
                                   venue_positions)

TARGET = "_vantrel::engine"
# A per-market limit of 10, so that the 3 the account holds decide what a buy may add.
TIGHT = dict(RISK, max_position_per_market=10.0)
SIZE_MEMBER = {"alpaca": "qty", "kalshi": "position_fp", "hyperliquid": "szi"}


@pytest.fixture
def host(fake_http):
    return fake_http()


def holding_three(name, venue, db):
    """An engine on `venue` holding 3 of the first market, bought and filled there."""
    e = engine(name, venue, db, TIGHT)
    e.submit_order(order(name, VENUES[name].markets[0], 3))
    venue.match()
    assert e.poll_fills() == 1
    return e


def assert_book_holds(name, venue, e):
    """The book is the account's own, and the per-market limit still counts the 3 held:
    8 more would make 11, beyond 10; 7 more pass."""
    market = VENUES[name].markets[0]
    assert engine_positions(e) == venue_positions(name, venue)
    with pytest.raises(ValueError, match=f"^risk violation: position limit exceeded: market {market['id']} "
                                         r"projected 11\.0 \(max 10\.0\)$"):
        e.submit_order(order(name, market, 8))
    assert e.submit_order(order(name, market, 7))
    assert all(abs(p.size) < 1e9 and abs(p.unrealized_pnl) < 1e12 for p in e.positions())
    assert abs(e.status().total_realized_pnl) < 1e12


ABSURD = [
    ("alpaca", {"qty": "-1e308"}),
    ("alpaca", {"qty": "18446744073709551616"}),  # listed without an entry price: only the size bounds it
    ("alpaca", {"avg_entry_price": "1e308"}),
    ("kalshi", {"position_fp": "1e308"}),
    ("kalshi", {"position_fp": "-18446744073709551616"}),
    ("kalshi", {"realized_pnl_dollars": "-1e308"}),
    ("hyperliquid", {"szi": "1e308"}),
    ("hyperliquid", {"szi": "18446744073709551616"}),
]


@pytest.mark.parametrize("name, members", ABSURD)
def test_a_listing_holding_an_absurd_position_is_refused_whole(name, members, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "absurd.db"
    held, other = VENUES[name].markets[0], VENUES[name].markets[-1]
    e = holding_three(name, venue, db)
    venue.misreport_position(held["id"], **members)
    # A position the listing would bring in, were it taken.
    venue.misreport_position(other["id"], **{SIZE_MEMBER[name]: "5"})
    refused = f"^exchange error: {name} listed an implausible position for market {held['id']}: "
    for run in range(3):
        if run:  # a restart on the store: the same listing is refused again
            del e
            e = engine(name, venue, db, TIGHT)
            e.recover_state()
        with pytest.raises(RuntimeError, match=refused):
            e.sync_positions()
        assert_book_holds(name, venue, e)


INFINITE = [
    ("alpaca", {"qty": "-Infinity"}),
    ("alpaca", {"qty": "Infinity"}),
    ("kalshi", {"position_fp": "Infinity"}),
    ("hyperliquid", {"szi": "-inf"}),
    ("hyperliquid", {"szi": "1e400"}),  # beyond the largest double
]


@pytest.mark.parametrize("name, members", INFINITE)
def test_an_infinite_position_is_skipped_as_a_nan_one(name, members, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "inf.db"
    e = holding_three(name, venue, db)
    venue.misreport_position(VENUES[name].markets[0]["id"], **members)
    for run in range(2):
        if run:
            del e
            e = engine(name, venue, db, TIGHT)
            e.recover_state()
        assert e.sync_positions() == 0  # nothing left to reconcile with
        assert_book_holds(name, venue, e)


def test_a_plausible_listing_is_still_taken(host, tmp_path):
    """The bounds refuse no real account: a listing that differs from the book, within
    them, replaces it as before."""
    name = "alpaca"
    venue = new_venue(name, host, tmp_path)
    e = holding_three(name, venue, tmp_path / "ok.db")
    venue.misreport_position("MSFT", qty="2.5", avg_entry_price="410.5", unrealized_pl="-1.25")
    assert e.sync_positions() == 2
    assert {(p.market_id, p.size, p.avg_entry_price) for p in e.positions()} == {("AAPL", 3.0, 0.0),
                                                                                  ("MSFT", 2.5, 410.5)}
    assert e.status().total_unrealized_pnl == -1.25


def test_the_refusal_is_logged_naming_venue_and_market(host, tmp_path, run_logged):
    name = "alpaca"
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "log.db"
    e = holding_three(name, venue, db)
    del e
    venue.misreport_position("AAPL", qty="-1e308")
    r = run_logged(child_session(name, venue, db, """
e.recover_state()
try:
    e.sync_positions()
except RuntimeError as x:
    print("REFUSED", x)
print("HELD", [(p.market_id, p.size) for p in e.positions()])
""", TIGHT), log="_vantrel::engine=error")
    assert r.returncode == 0, r.stderr
    assert ("REFUSED exchange error: alpaca listed an implausible position for market AAPL: "
            "size is beyond the plausible bound") in r.stdout
    assert "HELD [('AAPL', 3.0)]" in r.stdout
    assert log_lines(r.stdout, TARGET) == [
        'venue listed an implausible position, positions left as they were exchange="alpaca" market="AAPL" '
        'side=Long reason="size is beyond the plausible bound" size=-1e308 avg_entry_price=0.0']
