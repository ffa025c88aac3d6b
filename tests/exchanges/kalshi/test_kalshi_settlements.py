"""A Kalshi market that settles while the account holds contracts there: the venue pays them
out and takes the market out of its position listing, and lists the settlement at
GET /portfolio/settlements. The engine books each settlement once, as the sale (no order,
no fee) of the contracts held at what the venue paid for each, against what they cost in its
book, at the settled time: so realized P&L, and a daily-loss rule built on it, sees a
settlement's profit or loss, whichever comes first of the settlement and the listing that
shows the market flat, and after a restart. The fake pays and lists as the venue does; its
settlements are read with the venue's own client too."""
import gc
import sqlite3
import threading

import pytest

import _vantrel as vt
from exchanges.kalshi.client_kit import kalshi_engine, official_client
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

Y, N = vt.Side.Yes, vt.Side.No
B, S = vt.OrderSide.Buy, vt.OrderSide.Sell
KX = "KXBTC-24"
OTHER = "KXETH-24"
FEE = 0.01  # what each contract filled pays


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue, fee_per_contract=FEE)


def kalshi(venue, **kw):
    return kalshi_engine(venue.url, **kw)


def bought(engine, venue, side, size, price, market=KX):
    """A buy the venue fills whole, booked."""
    engine.submit_order(vt.OrderRequest(market, side, B, float(size), price))
    venue.match()
    assert engine.poll_fills() == 1


def settlements(engine):
    return [f for f in engine.recent_fills() if f.fill_id.startswith("settlement:")]


def realized(engine):
    return engine.status().total_realized_pnl


# What is held (outcome, contracts, price), how the market settles, what the venue pays a
# contract of that outcome, and the P&L realized in all, by hand: contracts x (paid - price),
# less FEE a contract bought.
OUTCOMES = {
    "YES held, YES wins": ((Y, 4, 0.40), ("yes", None), 1.0, 4 * 0.60 - 0.04),
    "YES held, NO wins": ((Y, 4, 0.40), ("no", None), 0.0, -4 * 0.40 - 0.04),
    "NO held, NO wins": ((N, 5, 0.30), ("no", None), 1.0, 5 * 0.70 - 0.05),
    "NO held, YES wins": ((N, 5, 0.30), ("yes", None), 0.0, -5 * 0.30 - 0.05),
    # A YES contract pays 30 cents, a NO 70.
    "NO held, scalar at 30": ((N, 5, 0.30), ("scalar", 30), 0.70, 5 * 0.40 - 0.05),
}


@pytest.mark.parametrize("case", OUTCOMES)
def test_a_settlement_realizes_what_the_venue_paid_against_what_was_held(venue, case):
    (side, size, price), (result, value), paid, total = OUTCOMES[case]
    e = kalshi(venue)
    bought(e, venue, side, size, price)
    # An order resting on another market is no part of the settlement.
    resting = e.submit_order(vt.OrderRequest(OTHER, Y, B, 2.0, 0.10))
    (record,) = venue.settle(KX, result, value)
    assert e.poll_fills() == 1
    assert e.positions() == []
    assert realized(e) == pytest.approx(total, abs=1e-9)
    (fill,) = settlements(e)
    assert fill.fill_id == f"settlement:{KX}:{kalshi_venue.iso_ms(record['time'])}"
    assert (fill.order_id, fill.market_id, fill.side, fill.order_side) == ("", KX, side, S)
    assert (fill.size, fill.price, fill.fee, fill.exchange) == (size, pytest.approx(paid, abs=1e-12), 0.0, "kalshi")
    assert fill.timestamp == pytest.approx(record["time"], abs=1e-3)
    (still,) = e.open_orders()
    assert (still.id, still.filled_size) == (resting, 0.0)
    # The listing that shows the market flat is what the settlement left: nothing moves,
    # and the settlement listed again by the next poll is not booked again.
    e.sync_positions()
    assert e.poll_fills() == 0
    assert e.positions() == [] and realized(e) == pytest.approx(total, abs=1e-9)
    assert len(settlements(e)) == 1


def test_a_daily_loss_rule_on_the_engines_pnl_sees_a_settlements_loss(venue):
    """The strategy's kill switch: raised once the day's P&L (status().daily_pnl, from the
    engine's P&L after reset_daily_pnl) falls below -1.00. 4 YES bought at 0.40 and a market
    that settles NO lose 1.60."""
    e = kalshi(venue)
    bought(e, venue, Y, 4, 0.40)
    e.reset_daily_pnl()

    def check_daily_loss():
        if e.status().daily_pnl < -1.0:
            e.activate_kill_switch("daily loss")

    check_daily_loss()
    assert not e.status().kill_switch_active
    venue.settle(KX, "no")
    e.poll_fills()
    check_daily_loss()
    assert e.status().daily_pnl == pytest.approx(-1.60, abs=1e-9)
    assert e.status().kill_switch_reason == "daily loss"
    with pytest.raises(ValueError, match="kill switch active: daily loss"):
        e.submit_order(vt.OrderRequest(OTHER, Y, B, 1.0, 0.50))


def settle_then_poll(e, venue):
    venue.settle(KX, "no")
    e.poll_fills()
    e.sync_positions()


def settle_within_the_sync(e, venue):
    venue.settle(KX, "no")
    e.sync_positions()  # its poll books the settlement before it takes the listing


def listing_flat_before_the_settlement_is_listed(e, venue):
    venue.settle(KX, "no", listed=False)
    e.sync_positions()  # flat: a change no fill explains yet, which realizes nothing
    assert e.positions() == []
    assert realized(e) == pytest.approx(-0.04, abs=1e-9)
    kalshi_venue.list_settlements(venue.account)
    e.poll_fills()


def listing_still_holding_after_the_settlement(e, venue):
    venue.lag_positions()
    venue.settle(KX, "no")
    e.poll_fills()
    e.sync_positions()  # the positions still count the 4 the venue paid out
    venue.count_positions()
    e.sync_positions()


ORDERINGS = [settle_then_poll, settle_within_the_sync, listing_flat_before_the_settlement_is_listed,
             listing_still_holding_after_the_settlement]


@pytest.mark.parametrize("steps", ORDERINGS, ids=lambda f: f.__name__)
def test_the_settlement_is_realized_once_whichever_comes_first_of_it_and_the_flat_listing(venue, steps):
    e = kalshi(venue)
    bought(e, venue, Y, 4, 0.40)
    steps(e, venue)
    assert e.positions() == []
    assert realized(e) == pytest.approx(-1.60 - 0.04, abs=1e-9)
    e.poll_fills()
    e.sync_positions()
    assert realized(e) == pytest.approx(-1.60 - 0.04, abs=1e-9)
    assert len(settlements(e)) == 1


# The venue's count and the book's apart (the venue moved the position outside its fill
# listing): the settlement realizes against the book's entry for what the book holds and
# what the venue paid out, the smaller; the rest is the listing's, which realizes nothing.
COUNTS_APART = {
    # 2 held from before the engine at the venue: 6 paid out, the book's 4 realized.
    "the venue holds more": (2.0, "yes", 4, 4 * 0.60 - 0.04, []),
    # 1 taken off at the venue: 3 paid out (the book holds 1 until the listing).
    "the book holds more": (-1.0, "no", 3, -3 * 0.40 - 0.04, [(Y, 1.0)]),
    # 6 taken off at the venue, which pays out 2 NO: the book holds no NO to realize.
    "the venue holds the other outcome": (-6.0, "yes", None, -0.04, [(Y, 4.0)]),
}


@pytest.mark.parametrize("case", COUNTS_APART)
def test_counts_apart_realize_what_the_book_holds_of_what_the_venue_paid(venue, case):
    moved, result, closed, total, left = COUNTS_APART[case]
    e = kalshi(venue)
    bought(e, venue, Y, 4, 0.40)
    venue.adjust(KX, moved, price=0.30, outcome="yes")
    venue.settle(KX, result)
    e.poll_fills()
    assert [f.size for f in settlements(e)] == ([closed] if closed else [])
    assert realized(e) == pytest.approx(total, abs=1e-9)
    assert [(p.side, p.size) for p in e.positions()] == left
    e.sync_positions()
    assert e.positions() == []
    assert realized(e) == pytest.approx(total, abs=1e-9)


def test_a_market_the_engine_never_held_settles_without_a_trace_in_its_book(venue):
    """3 YES of OTHER held at the venue from before the engine (never in its fill listing):
    their settlement realizes nothing and invents no position, while the market the engine
    holds settles in the same poll."""
    e = kalshi(venue)
    bought(e, venue, Y, 4, 0.40)
    venue.adjust(OTHER, 3, price=0.50, outcome="yes")
    venue.settle(OTHER, "no")
    venue.settle(KX, "yes")
    assert e.poll_fills() == 1
    assert [f.market_id for f in settlements(e)] == [KX]
    assert e.positions() == []
    assert realized(e) == pytest.approx(4 * 0.60 - 0.04, abs=1e-9)


def test_a_settlement_is_booked_once_across_a_restart(venue, tmp_path):
    """Settled and booked before a restart, or while no engine ran: the recovered engine
    and its polls count it once, and the store's fills table holds it once, with no order."""
    db = str(tmp_path / "run.db")
    first = kalshi(venue, db_path=db)
    bought(first, venue, Y, 4, 0.40)
    bought(first, venue, N, 5, 0.30, market=OTHER)
    venue.settle(KX, "yes")
    first.poll_fills()
    del first
    gc.collect()
    venue.settle(OTHER, "no")  # while no engine runs
    again = kalshi(venue, db_path=db)
    again.recover_state()
    again.poll_fills()
    again.poll_fills()
    again.sync_positions()
    total = 4 * 0.60 - 0.04 + 5 * 0.70 - 0.05
    assert again.positions() == []
    assert realized(again) == pytest.approx(total, abs=1e-9)
    del again
    gc.collect()
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT market_id, order_id, side, order_side, size, price, fee FROM fills "
                           "WHERE fill_id LIKE 'settlement:%' ORDER BY market_id").fetchall()
    assert rows == [(KX, "", "yes", "sell", 4.0, 1.0, 0.0), (OTHER, "", "no", "sell", 5.0, 1.0, 0.0)]
    third = kalshi(venue, db_path=db)
    third.recover_state()
    third.poll_fills()
    assert realized(third) == pytest.approx(total, abs=1e-9)


def test_the_fakes_settlements_read_as_the_venues_client_reads_them(venue):
    """The venue's own client takes the fake's settlement listing (its model checks each
    member's kind and the result's values), and what the engine booked is the count held and
    the payout the client reads: revenue over the count, in dollars."""
    e = kalshi(venue)
    bought(e, venue, N, 5, 0.30)
    bought(e, venue, Y, 2, 0.55, market=OTHER)
    venue.settle(KX, "scalar", 30)
    venue.settle(OTHER, "yes")
    e.poll_fills()
    listed = official_client(venue.url).get_settlements(limit=1, subaccount=0)
    assert len(listed.settlements) == 1 and listed.cursor  # newest first, a page of one
    rest = official_client(venue.url).get_settlements(limit=10, cursor=listed.cursor, subaccount=0)
    read = {s.ticker: s for s in listed.settlements + rest.settlements}
    assert set(read) == {KX, OTHER}
    assert (read[KX].market_result, read[KX].value, read[OTHER].market_result) == ("scalar", 30, "yes")
    booked = {f.market_id: f for f in settlements(e)}
    for ticker, s in read.items():
        count = float(s.yes_count_fp) - float(s.no_count_fp)
        assert booked[ticker].size == abs(count)
        assert booked[ticker].price == pytest.approx(s.revenue / 100 / abs(count), abs=1e-12)
        assert booked[ticker].timestamp == pytest.approx(s.settled_time.timestamp(), abs=1e-3)
    assert (booked[KX].side, booked[OTHER].side) == (N, Y)


def test_settlements_booked_while_other_threads_poll_and_sync_count_once(venue):
    """Three threads poll and sync over and over while six markets settle one after another,
    some before their listing and some after: each settlement is booked once, against the
    contracts held, whichever thread's poll reads it and wherever the listings fall."""
    e = kalshi(venue)
    markets = [f"KX-S{i}" for i in range(6)]
    expected = 0.0
    for i, market in enumerate(markets):
        bought(e, venue, Y, 2 + i, 0.40, market=market)
        expected += (2 + i) * ((0.60 if i % 2 else -0.40) - FEE)
    done = threading.Event()
    errors = []

    def churn(sync):
        while not done.is_set():
            try:
                e.sync_positions() if sync else e.poll_fills()
            except RuntimeError as err:  # a sync whose fills kept arriving says so: the next one goes on
                if "positions not synced" not in str(err):
                    errors.append(err)

    threads = [threading.Thread(target=churn, args=(sync,)) for sync in (False, True, True)]
    for t in threads:
        t.start()
    try:
        for i, market in enumerate(markets):  # every third listed only after the others
            venue.settle(market, "yes" if i % 2 else "no", listed=i % 3 != 0)
        kalshi_venue.list_settlements(venue.account)
        booked = 0
        for _ in range(200):  # bounded: each thread books what the venue lists within a few rounds
            booked = len(settlements(e))
            if booked == len(markets):
                break
            e.poll_fills()
    finally:
        done.set()
        for t in threads:
            t.join()
    assert errors == []
    e.poll_fills()
    e.sync_positions()
    assert sorted(f.market_id for f in settlements(e)) == markets
    assert e.positions() == []
    assert realized(e) == pytest.approx(expected, abs=1e-9)
