"""Fills a venue gets wrong, against stateful fake venues (fakes/venue.py) whose own
records say what the engine must hold: an absurd fill is refused (and logged) and never
freezes the account, also across a restart on a store that journalled such fills before
they were checked; a fill stamped hours ahead of the clock costs no later fill; a fill
the venue lists after later-stamped ones is booked by the next poll."""
import sqlite3
import time

import pytest

from exchanges.broker_kit import log_lines
from exchanges.restart_kit import (VENUES, assert_books_agree, child_session, engine, engine_positions, journal,
                                   new_venue, order, poll_until_settled, venue_positions)

TARGET = "_vantrel::engine"
# The venues whose fill polls follow the venue's fill times with a mark.
MARK_VENUES = ["alpaca", "coinbase", "hyperliquid", "kalshi", "polymarket"]


@pytest.fixture
def host(fake_http):
    return fake_http()


def absurd_fill(name, venue, e):
    """A fill the venue gets wrong: on Kalshi a count of 1e308 for an order no engine
    placed, on Alpaca a price of 1e308 for the engine's own 1-lot order."""
    market = VENUES[name].markets[0]
    if name == "kalshi":
        return venue.add_history(market["id"], "buy", 1e308, 0.5, at=time.time(), outcome="yes")
    return venue.fill(e.submit_order(order(name, market, 1)), 1, price=1e308)


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_an_absurd_fill_is_refused_and_the_account_trades_on(name, host, tmp_path, run_logged):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "absurd.db"
    market = VENUES[name].markets[0]
    e = engine(name, venue, db)
    bad = absurd_fill(name, venue, e)
    e.submit_order(order(name, market, 2))
    venue.match()
    assert e.poll_fills() == 1
    assert bad["id"] not in {r[0] for r in journal(db)}
    assert e.submit_order(order(name, market, 3))  # no "portfolio notional exceeded"
    venue.match()
    poll_until_settled(e, venue, db, refused={bad["id"]})
    assert_books_agree(name, venue, e, db, refused={bad["id"]})
    del e
    # A restarted engine, in a process of its own, lists it again: refused and logged
    # again, never booked, and the account still trades.
    r = run_logged(child_session(name, venue, db, f"""
e.recover_state()
print("POLLED", e.poll_fills())
print("SUBMITTED", bool(e.submit_order(vt.OrderRequest({market["id"]!r}, vt.Side.{market["side"]}, vt.OrderSide.Buy,
                                                       1.0, {market["price"]!r}))))
"""), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    assert "POLLED 0" in r.stdout and "SUBMITTED True" in r.stdout
    (refused,) = [ln for ln in log_lines(r.stdout, TARGET) if ln.startswith("fill refused ")]
    assert f'fill_id="{bad["id"]}"' in refused and 'reason="notional is beyond the plausible bound"' in refused
    e = engine(name, venue, db)
    e.recover_state()
    venue.match()
    poll_until_settled(e, venue, db, refused={bad["id"]})
    assert_books_agree(name, venue, e, db, refused={bad["id"]})


def journal_as_before(db, fill, exchange):
    """Writes a venue fill into the journal as an engine that checked no bounds did."""
    con = sqlite3.connect(str(db))
    with con:
        con.execute("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
                    "token_id, exchange, inserted_at, multiplier, is_maker) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, 0.0, ?, NULL, ?, ?, 1.0, 0)",
                    (fill["id"], fill["order_id"], fill["symbol"], fill["outcome"], fill["side"], fill["price"],
                     fill["qty"], fill["time"], exchange, time.time()))
    con.close()


def snapshot_as_before(db, positions, exchange):
    """A position snapshot (market, side text, size, avg entry price) covering the
    journal as it stands."""
    con = sqlite3.connect(str(db))
    with con:
        (watermark,) = con.execute("SELECT MAX(rowid) FROM fills").fetchone()
        batch = time.time()
        for market, side, size, price in positions:
            con.execute("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, "
                        "realized_pnl, unrealized_pnl, token_id, exchange, multiplier, fill_watermark) "
                        "VALUES (?, ?, ?, ?, ?, 0.0, 0.0, NULL, ?, 1.0, ?)",
                        (batch, market, side, size, price, exchange, watermark))
    con.close()


def test_recovery_skips_absurd_records_of_an_older_store(host, tmp_path, run_logged):
    """A store written before fills were checked holds an absurd fill in its snapshot and
    another after it: recovery skips both with an error naming them, rebuilds the rest,
    and the account trades on; the venue listing them again books nothing."""
    name = "kalshi"
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "old.db"
    btc, _, eth = VENUES[name].markets
    e = engine(name, venue, db)
    e.submit_order(order(name, btc, 3))
    venue.match()
    assert e.poll_fills() == 1
    del e
    x = venue.add_history(eth["id"], "buy", 1e308, 0.33, at=time.time(), outcome="yes")
    journal_as_before(db, x, name)
    snapshot_as_before(db, [(btc["id"], "yes", 3.0, btc["price"]), (eth["id"], "yes", 1e308, 0.33)], name)
    y = venue.add_history(eth["id"], "buy", 2e9, 0.33, at=time.time(), outcome="yes")
    journal_as_before(db, y, name)

    r = run_logged(child_session(name, venue, db, """
print("OPEN", e.recover_state())
os._exit(0)  # gone without a release: the store stays as it was
"""), log="_vantrel::engine=error")
    assert r.returncode == 0, r.stderr
    assert "OPEN 1" in r.stdout
    errors = log_lines(r.stdout, TARGET)
    assert errors == [
        f'implausible snapshot position skipped in recovery market="{eth["id"]}" side=Yes exchange="kalshi" '
        'reason="notional is beyond the plausible bound" size=1e308 avg_entry_price=0.33',
        f'implausible journalled fill skipped in recovery fill_id="{y["id"]}" exchange="kalshi" '
        f'order_id="{y["order_id"]}" reason="size is beyond a prediction market\'s plausible bound" price=0.33 '
        'size=2000000000.0',
    ]

    e = engine(name, venue, db)
    assert e.recover_state() == 1
    assert engine_positions(e) == venue_positions(name, venue, without={x["id"], y["id"]})
    assert e.poll_fills() == 0  # both are journalled: listed again, booked never
    e.submit_order(order(name, eth, 2))  # the account is not frozen
    venue.match()
    poll_until_settled(e, venue, db)
    assert engine_positions(e) == venue_positions(name, venue, without={x["id"], y["id"]})
    ids = [r[0] for r in journal(db)]
    assert sorted(ids) == sorted(f["id"] for f in venue.fills)


@pytest.mark.parametrize("name", MARK_VENUES)
def test_a_fill_stamped_hours_ahead_costs_no_later_fill(name, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "ahead.db"
    market = VENUES[name].markets[0]
    e = engine(name, venue, db)
    oid = e.submit_order(order(name, market, 8))
    venue.fill(oid, 1, at=time.time() + 3 * 3600)
    assert e.poll_fills() == 1
    for _ in range(3):
        venue.fill(oid, 1)
        assert e.poll_fills() == 1
    assert_books_agree(name, venue, e, db)
    # Restarted on a store whose newest fill is hours ahead: the next fills still come.
    del e
    e = engine(name, venue, db)
    e.recover_state()
    e.submit_order(order(name, market, 2))
    venue.match()
    assert e.poll_fills() == 1
    assert_books_agree(name, venue, e, db)


# (venue, lag): the late fill is stamped `lag` seconds before the one polled already.
LATE = [("alpaca", 0.05), ("alpaca", 6.0), ("coinbase", 0.05), ("coinbase", 50.0), ("hyperliquid", 8.0),
        ("hyperliquid", 50.0), ("kalshi", 0.05),
        ("kalshi", 8.0), ("kalshi", 50.0), ("polymarket", 8.0), ("polymarket", 50.0)]


@pytest.mark.parametrize("name, lag", LATE)
def test_a_fill_listed_after_a_later_stamped_one_is_booked_by_the_next_poll(name, lag, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "late.db"
    market = VENUES[name].markets[0]
    e = engine(name, venue, db)
    oid = e.submit_order(order(name, market, 4))
    if name == "alpaca":
        # Alpaca's executions from before the connector started (less 5 s) are history:
        # the late fill must come after that.
        time.sleep(max(0.0, lag - 5.0 + 0.5))
    now = time.time()
    venue.fill(oid, 1, at=now)
    assert e.poll_fills() == 1
    venue.fill(oid, 1, at=now - lag)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    assert_books_agree(name, venue, e, db)


def journal_times(db):
    con = sqlite3.connect(str(db))
    try:
        return dict(con.execute("SELECT fill_id, timestamp FROM fills"))
    finally:
        con.close()


# (venue, members of the fill's listing): times no fill has.
BAD_TIMES = [
    ("kalshi", {"created_time": "NaN"}),
    ("kalshi", {"created_time": "Infinity"}),
    ("kalshi", {"created_time": "1e308"}),
    ("kalshi", {"created_time": 18446744073709551616}),
    ("kalshi", {"created_time": "1999-12-31T23:59:59Z"}),
    ("hyperliquid", {"time": "NaN"}),
    ("hyperliquid", {"time": 18446744073709551616}),
    ("alpaca", {"transaction_time": "1e308"}),
]


@pytest.mark.parametrize("name, members", BAD_TIMES)
def test_a_fill_with_an_implausible_time_is_booked_once_at_its_receive_time(name, members, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "time.db"
    e = engine(name, venue, db)
    bad = venue.fill(e.submit_order(order(name, VENUES[name].markets[0], 2)), 2, raw=members)
    before = time.time()
    assert e.poll_fills() == 1
    after = time.time()
    (booked,) = e.recent_fills()
    assert before <= booked.timestamp <= after
    assert journal_times(db) == {bad["id"]: booked.timestamp}
    # Three restarts: the venue lists the fill again each time, the journal keeps it once,
    # and the book holds what the venue holds (never twice as much).
    for _ in range(3):
        assert_books_agree(name, venue, e, db)
        del e
        e = engine(name, venue, db)
        e.recover_state()
        assert e.poll_fills() == 0
    assert_books_agree(name, venue, e, db)


def test_the_replaced_time_is_logged_and_nothing_fails(host, tmp_path, run_logged):
    name = "kalshi"
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "warn.db"
    e = engine(name, venue, db)
    bad = venue.fill(e.submit_order(order(name, VENUES[name].markets[0], 2)), 2, raw={"created_time": "NaN"})
    # Released before it polled, its listing of resting orders and its cancel refused (a
    # listing without the order, or a 404, would have it read the venue's fills): the next
    # engine books the fill.
    venue.fault("orders", "503")
    venue.fault("cancel", "503")
    del e
    r = run_logged(child_session(name, venue, db, """
e.recover_state()
print("POLLED", e.poll_fills())
"""), log="warn")
    assert r.returncode == 0, r.stderr
    assert "POLLED 1" in r.stdout
    (warned,) = log_lines(r.stdout, "_vantrel::exchanges::kalshi")
    assert warned.startswith(f'implausible fill time, receive time used fill_id="{bad["id"]}" time=NaN received=')
    assert " ERROR " not in r.stdout  # the journal took the fill
    assert list(journal_times(db)) == [bad["id"]]


# (venue, member of the fill's listing, its text, booked): the engine's order of 2 at its
# own price (Kalshi 0.56: a notional of 1.12; Hyperliquid 65000; Polymarket 0.5, its fee
# a rate in basis points).
FEES = [
    ("kalshi", "fee_cost", "1e308", False),
    ("kalshi", "fee_cost", "18446744073709551616", False),
    ("kalshi", "fee_cost", "2.2", False),  # beyond 1.12 + 1
    ("kalshi", "fee_cost", "2.1", True),
    ("hyperliquid", "fee", "1e308", False),
    ("hyperliquid", "fee", "-1e308", False),  # no rebate is that large either
    ("hyperliquid", "fee", "-0.5", True),  # a maker's rebate
    ("polymarket", "fee_rate_bps", "1e308", False),
]


def journal_fees(db):
    """(fee, value) of each journalled fill."""
    con = sqlite3.connect(str(db))
    try:
        return [(fee, price * size) for (fee, price, size) in con.execute("SELECT fee, price, size FROM fills")]
    finally:
        con.close()


@pytest.mark.parametrize("name, member, text, booked", FEES)
def test_an_absurd_fee_is_refused_and_no_absurd_pnl_is_booked(name, member, text, booked, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "fee.db"
    market = VENUES[name].markets[0]
    e = engine(name, venue, db)
    bad = venue.fill(e.submit_order(order(name, market, 2)), 2, raw={member: text})
    assert e.poll_fills() == (1 if booked else 0)
    assert e.status().total_realized_pnl == (-float(text) if booked else 0.0)
    refused = set() if booked else {bad["id"]}
    # The account trades on, and a restart books the refused fill no more than before:
    # the realized P&L is the journalled fees, every one of them a plausible one.
    e.submit_order(order(name, market, 3))
    venue.match()
    poll_until_settled(e, venue, db, refused=refused)
    assert_books_agree(name, venue, e, db, refused=refused)
    del e
    e = engine(name, venue, db)
    e.recover_state()
    assert e.poll_fills() == 0
    assert_books_agree(name, venue, e, db, refused=refused)
    fees = journal_fees(db)
    # The ones the test gave (at most 2.1 either way), else the venue's own, a small part of
    # the fill's value (Hyperliquid's taker pays 0.045 % of it).
    assert all(abs(fee) < 3.0 or abs(fee) <= 0.001 * value for fee, value in fees)
    assert e.status().total_realized_pnl == pytest.approx(-sum(fee for fee, _ in fees), abs=1e-12)
