"""sync_positions where the venue's position listing and its fill listing stand apart, on the
stateful fakes of Alpaca, IBKR, Hyperliquid perpetuals and Kalshi: a listing counts the fills
the venue made before it was read and no other, what no fill explains (a holding from before
the engine, a correction, a settlement) is the venue's and stands, and each fill realizes its
P&L once, as at the venue. Right after a sync whose listing a fill races, the book holds no
more than the venue (held back); a listing no fill races (settled_sync) settles it. The
fakes' lag_listing / lag_positions make one listing run behind the other (the lag is the
venue's state, not a wait); adjust() moves a position outside the fill listing.

Golden sizes are the venue's own records; golden P&L is what the venue's own fills realized by
average cost (FakeVenue.realized_pnl), less the fees of the fills booked."""
import gc
import math
import random
import sqlite3
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import (VENUES, Matcher, child_session, engine, engine_positions, kill, new_venue, read_line,
                                   settled_sync, spawn, venue_positions)
from exchanges.test_book_matches_venue import guarded_thread, join_all
from exchanges.test_stated_fills import settle, stop, trigger
from exchanges.test_stated_fills import new as marked_venue
from exchanges.test_sync_positions import sync_until
from fakes.venues import average_cost

NAMES = ("alpaca", "ibkr", "hyperliquid", "kalshi")
# The venues that stamp nothing in their listings: a venue clock ahead of its answers, or
# positions behind the fills, are read by the window there. (Hyperliquid and Kalshi stamp
# their listings by the clock of their fills: the fakes' lag and skew would contradict those
# stamps, which the engine reads as the venue's word.)
UNSTAMPED = ("alpaca", "ibkr")
# The venues whose fakes write their fills' times to the whole second (IBKR's trade_time
# text); the others write milliseconds.
WHOLE_SECONDS = ("ibkr",)
# How far the fakes' fill stamps run ahead of their answers' Date in the cases that stamp
# fills ahead: the clock allowance stated for them (set_listing_window).
AHEAD = 2.0
UNIT = {"hyperliquid": 0.01}  # sizes in units of the venue: shares and contracts, hundredths of a coin
OUTCOME = {"kalshi": "yes"}  # the outcome the venue's records name for the market traded
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell


@pytest.fixture
def venue(request, fake_http, tmp_path):
    return new_venue(request.node.callspec.params["name"], fake_http(), tmp_path)


def market(name):
    return VENUES[name].markets[0]


def prices_from(p):
    """The prices trades of a market first priced `p` are made at: p, q above it, r between
    (in cents, and in five significant figures, as Hyperliquid takes a price)."""
    def tick(x):
        return round(x, 2) if x < 1 else round(float(f"{x:.5g}"), 2)

    q = tick(p + 0.06) if p < 1 else tick(p * 1.1)
    return {"p": p, "q": q, "r": tick((p + q) / 2)}


def price(name, which):
    return prices_from(market(name)["price"])[which]


def units(name, n):
    return n * UNIT.get(name, 1.0)


def order(name, side, n, at):
    m = market(name)
    return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, units(name, n), price(name, at),
                           token_id=m.get("token"))


def signed_held(e, name):
    """The engine's position in the market, below 0 the other way (short, or the other outcome)."""
    m = market(name)
    return sum(s if side == m["side"] or m["side"] == "Long" else -s
               for (market_id, side), s in engine_positions(e).items() if market_id == m["id"])


def query(db, sql):
    con = sqlite3.connect(str(db))
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def fees(db):
    """The fees of every fill the engine booked (its journal)."""
    return query(db, "SELECT COALESCE(SUM(fee), 0) FROM fills")[0][0]


def snapshot(db):
    """The positions of the store's latest snapshot, as engine_positions lists them."""
    rows = query(db, "SELECT market_id, side, size FROM position_snapshots WHERE snapshot_batch = "
                     "(SELECT MAX(snapshot_batch) FROM position_snapshots)")
    return {(m, s.capitalize()): size for m, s, size in rows if size}


def run(e, name, venue, step):
    """One step of a case (STEPS below)."""
    kind, *args = step
    m = market(name)
    if kind == "held":  # a holding from before the engine, which no fill it reads explains
        venue.adjust(m["id"], units(name, args[0]), price=price(name, "p"), outcome=OUTCOME.get(name))
    elif kind == "adjust":  # a correction, a liquidation, a settlement
        venue.adjust(m["id"], units(name, args[0]), outcome=OUTCOME.get(name))
    elif kind == "engine":  # the engine's order, filled at once
        e.submit_order(order(name, args[0], args[1], args[2] if len(args) > 2 else "p"))
        venue.match()
    elif kind == "rest":  # the engine's order, resting
        e.submit_order(order(name, args[0], args[1], "p" if args[0] == BUY else "q"))
    elif kind == "match":
        venue.match()
    elif kind == "hand":  # another client's trade, stamped `ago` seconds before now
        side, n, at, *ago = args
        venue.add_history(m["id"], "buy" if side == BUY else "sell", units(name, n), price(name, at),
                          at=time.time() - (ago[0] if ago else 0.0), outcome=OUTCOME.get(name))
    elif kind == "poll":
        e.poll_fills()
    elif kind == "sync":  # the venue then holds args[0]: the book no more, never the other side of 0
        # A stamped venue's state is dated to the millisecond before it is read (the fakes' as
        # Hyperliquid's): a trade of the last two milliseconds is after it, for the next one.
        time.sleep(0.003)
        e.sync_positions()
        held, venue_held = signed_held(e, name), units(name, args[0])
        assert (abs(held) < 1e-12 if abs(venue_held) < 1e-12 else -1e-9 <= held / venue_held <= 1.0 + 1e-9), \
            f"right after the sync the book holds {held}, the venue {venue_held}"
    elif kind == "lag":
        getattr(venue, "lag_listing" if args[0] == "fills" else "lag_positions")()
    elif kind == "catch":
        getattr(venue, "list_fills" if args[0] == "fills" else "count_positions")()
    else:
        raise AssertionError(kind)


HOLD = [("engine", BUY, 10), ("poll",)]
# The lag the cases whose fake holds its positions back state for the venue, as a venue
# documents its listing's lag: the fake's positions run behind its fills for as long as a case
# holds them (a few steps), which the measured clock alone does not cover on a loaded machine.
LAG = 15.0
# Each case: the band the engine reads listings within (None: the venue's clock as measured), its steps,
# and the units held once both listings caught up, every fill was listed and a sync ran.
CASES = {
    "held before the engine, a resting buy fills after the sync":
        (None, [("held", 100), ("rest", BUY, 5), ("sync", 100), ("match",), ("poll",)], 105),
    "held before the engine, a resting sale fills after the sync":
        (None, [("held", 3), ("rest", SELL, 2), ("sync", 3), ("match",), ("poll",)], 1),
    "a short listed, a sale after the sync": (None, [("held", -4), ("sync", -4), ("hand", SELL, 1, "q"), ("poll",)], -5),
    "another client's buy, after the sync": (None, HOLD + [("sync", 10), ("hand", BUY, 5, "r"), ("poll",)], 15),
    "6 of 10 liquidated, a buy sent before the sync fills after it":
        (None, HOLD + [("adjust", -6), ("rest", BUY, 5), ("sync", 4), ("match",), ("poll",)], 9),
    # The fills just booked would explain a listing of 0 as one read before them: of the two
    # readings, the one holding less.
    "all liquidated or settled, moments after the fills": (None, HOLD + [("adjust", -10), ("sync", 0)], 0),
    "fills listed late, long 10, sell 4, buy 2":
        (None, HOLD + [("lag", "fills"), ("hand", SELL, 4, "q"), ("hand", BUY, 2, "r"), ("sync", 8),
                       ("catch", "fills"), ("poll",)], 8),
    "fills listed late, long 10, buy 5, sell 12":
        (None, HOLD + [("lag", "fills"), ("hand", BUY, 5, "r"), ("hand", SELL, 12, "q"), ("sync", 3),
                       ("catch", "fills"), ("poll",)], 3),
    "fills listed late, long 10, sell 4, sync, buy 3, sync":
        (None, HOLD + [("lag", "fills"), ("hand", SELL, 4, "q"), ("sync", 6), ("hand", BUY, 3, "r"), ("sync", 9),
                       ("catch", "fills"), ("poll",)], 9),
    "positions listed late, behind a sale the fills list":
        (LAG, HOLD + [("sync", 10), ("lag", "positions"), ("hand", SELL, 4, "q"), ("poll",), ("sync", 6),
                       ("catch", "positions"), ("sync", 6)], 6),
    # Read as asked (it holds less) until a listing in step confirms the buy; the sale
    # between then realizes against the entry the buy made, as at the venue.
    "positions listed late, behind a buy the fills list, a sale before the next sync":
        (LAG, HOLD + [("sync", 10), ("lag", "positions"), ("engine", BUY, 5, "r"), ("poll",), ("sync", 10),
                       ("engine", SELL, 8, "q"), ("poll",), ("catch", "positions"), ("sync", 7)], 7),
    "a sale stamped before the band, listed after the listing":
        (0.5, HOLD + [("lag", "fills"), ("hand", SELL, 4, "q", 1.5), ("sync", 6), ("catch", "fills"), ("poll",)], 6),
    "a sale stamped inside the band, listed after the listing":
        (None, HOLD + [("lag", "fills"), ("hand", SELL, 4, "q", 0.2), ("sync", 6), ("catch", "fills"), ("poll",)], 6),
}


@pytest.mark.parametrize("name, case", [(name, case) for case in CASES for name in NAMES
                                        if name in UNSTAMPED or ("lag", "positions") not in CASES[case][1]])
def test_a_listing_counts_what_it_could_have_seen(name, case, venue, tmp_path):
    band, steps, final = CASES[case]
    db = tmp_path / "apart.db"
    e = engine(name, venue, db)
    if band is not None:
        vth.set_listing_window(e, band)
    for step in steps:
        run(e, name, venue, step)
    venue.list_fills()
    venue.count_positions()
    settled_sync(e)
    held = venue_positions(name, venue)
    assert engine_positions(e) == pytest.approx(held, abs=1e-12)
    assert signed_held(e, name) == pytest.approx(units(name, final), abs=1e-12)
    realized = e.status().total_realized_pnl
    assert realized == pytest.approx(venue.realized_pnl() - fees(db), abs=1e-9)
    # Every position the book holds is in the snapshot, and in the release's; recovery on
    # the store finds them.
    assert e.snapshot_positions() >= len(held)
    assert snapshot(db) == pytest.approx(held, abs=1e-12)
    del e
    gc.collect()
    assert snapshot(db) == pytest.approx(held, abs=1e-12)
    again = engine(name, venue, db)
    again.recover_state()
    assert engine_positions(again) == pytest.approx(held, abs=1e-12)
    assert again.status().total_realized_pnl == pytest.approx(realized, abs=1e-9)


@pytest.mark.parametrize("listed", ["before the release", "after the release"])
@pytest.mark.parametrize("name", NAMES)
def test_a_restart_counts_a_fill_the_listing_counted_once(name, listed, venue, tmp_path):
    """The snapshot holds what the listing counted, with the moment it counts fills up to:
    the late fill, journalled after the snapshot or listed to the next engine, is counted
    as the live engine counted it. Received after the listing was asked for, the sale may
    or may not be in it (6 held, or 2): the book holds no more than 6 until the next
    listing tells, and then 6, having realized the sale's P&L once."""
    db = tmp_path / "restart.db"
    e = engine(name, venue, db)
    for step in HOLD + [("lag", "fills"), ("hand", SELL, 4, "q"), ("sync", 6)]:
        run(e, name, venue, step)
    if listed == "before the release":
        venue.list_fills()
        assert e.poll_fills() == 1
    live = signed_held(e, name)
    live_realized = e.status().total_realized_pnl
    e.snapshot_positions()
    del e
    gc.collect()
    e = engine(name, venue, db)
    e.recover_state()
    assert signed_held(e, name) == pytest.approx(live)
    assert e.status().total_realized_pnl == pytest.approx(live_realized, abs=1e-9)
    venue.list_fills()
    e.poll_fills()
    assert 0.0 <= signed_held(e, name) / units(name, 6) <= 1.0 + 1e-9
    settled_sync(e)
    assert signed_held(e, name) == pytest.approx(units(name, 6))
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)
    assert e.status().total_realized_pnl == pytest.approx(venue.realized_pnl() - fees(db), abs=1e-9)


@pytest.mark.parametrize("name", NAMES)
def test_a_fill_of_an_order_made_after_the_listing_is_not_counted_by_it(name, venue, tmp_path):
    e = engine(name, venue, tmp_path / "after.db")
    for step in HOLD + [("held", 5), ("sync", 15)]:
        run(e, name, venue, step)
    # A buy the engine sends after that listing was read adds to it.
    e.submit_order(order(name, BUY, 3, "p"))
    venue.match()
    assert e.poll_fills() == 1
    assert signed_held(e, name) == pytest.approx(units(name, 18))


# Without a band, every listing is read as of the moment it was asked for: one behind a sale
# the fills list counts that sale, and the next sync in step mends it. (Units right after the
# sync, after the listings met and a poll, and after a sync then.)
@pytest.mark.parametrize("name", UNSTAMPED)
def test_without_a_band_a_listing_is_read_as_asked(name, venue, tmp_path):
    e = engine(name, venue, tmp_path / "noband.db")
    vth.set_listing_window(e, 0.0)
    for step in HOLD + [("sync", 10), ("lag", "positions"), ("hand", SELL, 5, "q"), ("poll",), ("sync", 10)]:
        run(e, name, venue, step)
    venue.count_positions()
    e.poll_fills()
    assert signed_held(e, name) == pytest.approx(units(name, 10))
    e.sync_positions()
    assert signed_held(e, name) == pytest.approx(units(name, 5))
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


@pytest.mark.parametrize("name", NAMES)
def test_an_exit_after_a_correction_the_listing_shows_sells_what_the_venue_holds(name, fake_http, tmp_path):
    # 60 % of the position liquidated outside the fill listing; a sync shows it. The stop
    # sells the 40 % left, and the account ends flat: nothing traded past its position.
    venue = marked_venue(name, fake_http, tmp_path)
    e = engine(name, venue, tmp_path / "exit.db")
    for step in HOLD + [("adjust", -6), ("sync", 4)]:
        run(e, name, venue, step)
    stop(e, name)
    assert trigger(e, name) == 1
    settle(venue, e)
    assert sum(q for (symbol, _), q in venue.positions().items() if symbol == market(name)["id"]) == \
        pytest.approx(0.0, abs=1e-9)
    assert signed_held(e, name) == pytest.approx(0.0, abs=1e-12)


def trade_order(name, r):
    """A buy at p or a sale at q of 1 to 3 units of one of the venue's first two markets,
    drawn by `r`."""
    fam = VENUES[name]
    markets = [m for m in fam.markets if m["side"] in ("Long", "Yes")][:2]
    m = r.choice(markets)
    side = r.choice([BUY, SELL])
    return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, units(name, r.randint(1, 3)),
                           prices_from(m["price"])["p" if side == BUY else "q"], token_id=m.get("token"))


@pytest.mark.parametrize("name, last", [("alpaca", "fills"), ("ibkr", "positions"), ("hyperliquid", "fills"),
                                        ("kalshi", "positions")])
def test_syncs_racing_polls_while_the_listings_fall_apart_realize_as_the_venue(name, last, fake_http, tmp_path):
    """A thread trades, another polls, another syncs, a process of its own fills the orders,
    and the venue's listings fall apart by turns: its fills behind its positions, then its
    positions behind its fills; the last trades and syncs are made with `last` behind. Once
    the listings meet, every fill is listed and a sync has run, the engine holds what the
    venue holds and has realized what the venue's fills realized."""
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "race.db"
    e = engine(name, venue, db)
    # The fake's positions run behind its fills for as long as it is told to (a turn of 50 ms
    # here, the last trades' half a second): read as a venue that states a lag of its listing
    # of 1 s, beside its clock's 2 s.
    vth.set_listing_window(e, 3.0)
    stop_turns, stop_syncs, stop_polls, late = (threading.Event() for _ in range(4))
    errors = []

    def lag(lags):
        getattr(venue, "lag_listing" if lags == "fills" else "lag_positions")()

    def catch_up(lags):
        getattr(venue, "list_fills" if lags == "fills" else "count_positions")()

    def trade():
        r = random.Random(name)
        for i in range(60):
            e.submit_order(trade_order(name, r))
            if i == 40:
                late.set()
                stop_turns.wait()
            time.sleep(0.005)

    def poll():
        while not stop_polls.is_set():
            e.poll_fills()

    def take_turns():
        while not stop_turns.is_set():
            for lags in ("fills", "positions"):
                lag(lags)
                time.sleep(0.05)
                catch_up(lags)
                time.sleep(0.02)

    trader = guarded_thread(errors, trade)
    poller, turns = (guarded_thread(errors, body) for body in (poll, take_turns))
    syncer = guarded_thread(errors, sync_until, e, stop_syncs)
    with Matcher(venue, seed=3, every=0.002):
        for t in (trader, poller, syncer, turns):
            t.start()
        late.wait(60)
        stop_turns.set()
        join_all([turns])
        lag(last)
        join_all([trader])
        time.sleep(0.2)  # the last orders' fills, and syncs with the listings apart
        stop_syncs.set()
        join_all([syncer])
    catch_up(last)
    time.sleep(0.05)
    stop_polls.set()
    join_all([poller])
    assert errors == []
    settled_sync(e)
    held = venue_positions(name, venue)
    assert engine_positions(e) == pytest.approx(held, abs=1e-9)
    assert e.status().total_realized_pnl == pytest.approx(venue.realized_pnl() - fees(db), abs=1e-6)
    assert e.poll_fills() == 0


# ---------------------------------------------------------------------------
# What a listing counted, decided from what the engine can know: fills stamped after the
# moment it was asked for that it counted, coarse stamps, sales made while it is on its way,
# fills listed late; and a recovery that counts each fill as the live engine did.

CHILD_SYNC = f"""
import sys
import _vantrel_testing as vth
vth.set_listing_window(e, {AHEAD})
print("READY", flush=True)
sys.stdin.readline()
e.sync_positions()
e.snapshot_positions()
print("SYNCED", flush=True)
sys.stdin.readline()
e.poll_fills()
print("POLLED", flush=True)
sys.stdin.readline()
os._exit(0)
"""


def go(proc):
    proc.stdin.write("go\n")
    proc.stdin.flush()


@pytest.mark.parametrize("end", ["crash before the fill is listed", "crash once it is booked", "release"])
@pytest.mark.parametrize("after", [0.3, 1.9])
@pytest.mark.parametrize("name", UNSTAMPED)
def test_recovery_books_a_fill_the_listing_counted_once(name, after, end, venue, tmp_path):
    """A buy of 5 the venue counts in the positions it lists to a sync, its fill listed only
    later and stamped `after` seconds past the moment the listing was asked for (a venue
    clock ahead): the engine that synced holds 5, and so does the next one, after a crash
    wherever it falls or a release, once the fill is listed to it, journalled or not."""
    db = tmp_path / "once.db"
    venue.lag_listing()

    def buy():
        run(None, name, venue, ("hand", BUY, 5, "p", -after))

    if end == "release":
        e = engine(name, venue, db)
        vth.set_listing_window(e, AHEAD)
        buy()
        e.sync_positions()
        assert signed_held(e, name) == pytest.approx(units(name, 5))
        e.snapshot_positions()
        del e
        gc.collect()
    else:
        proc = spawn(child_session(name, venue, db, CHILD_SYNC))
        try:
            read_line(proc, "READY")
            buy()
            go(proc)
            read_line(proc, "SYNCED")
            if end == "crash once it is booked":
                venue.list_fills()
                go(proc)
                read_line(proc, "POLLED")
        finally:
            kill(proc)
    venue.list_fills()
    e = engine(name, venue, db)
    vth.set_listing_window(e, AHEAD)
    e.recover_state()
    assert signed_held(e, name) == pytest.approx(units(name, 5))
    e.poll_fills()
    assert signed_held(e, name) == pytest.approx(units(name, 5))
    settled_sync(e, allowance=2.0)  # the venue's clock up to 1.9 s ahead
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


def early_in_a_second():
    """Waits for the start of a second (the first fifth of it); returns the second."""
    while time.time() % 1.0 > 0.2:
        time.sleep(0.01)
    return math.floor(time.time())


@pytest.mark.parametrize("name", WHOLE_SECONDS)
def test_a_sale_stamped_with_the_whole_second_after_the_listing_moves_the_book(name, venue, tmp_path):
    """6 held from before the engine; its first sync is asked early in a second and lists 6;
    then the venue sells 4 and stamps the sale with that whole second (before the listing
    was asked for): the book holds 2, as the venue does, not 6."""
    e = engine(name, venue, tmp_path / "second.db")
    run(e, name, venue, ("held", 6))
    second = early_in_a_second()
    run(e, name, venue, ("sync", 6))
    m = market(name)
    venue.add_history(m["id"], "sell", units(name, 4), price(name, "q"), at=float(second), outcome=OUTCOME.get(name))
    assert e.poll_fills() == 1
    assert signed_held(e, name) == pytest.approx(units(name, 2), abs=1e-12)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


@pytest.mark.parametrize("name", [n for n in NAMES if n not in WHOLE_SECONDS])
def test_a_sale_stamped_to_the_millisecond_of_a_whole_second_is_read_to_it(name, venue, tmp_path):
    """6 held and synced; the venue sells 4 and stamps the sale, to the millisecond, with the
    very start of a second, then a listing is asked for (read as of its asking): it lists 2,
    the sale made before it. The book takes it: 2, as the venue holds, not held back to 0 as
    a sale stamped to the whole second (made any time within it) would be."""
    e = engine(name, venue, tmp_path / "millisecond.db")
    run(e, name, venue, ("held", 6))
    run(e, name, venue, ("sync", 6))
    second = math.floor(time.time()) + 1
    while time.time() < second + 0.05:
        time.sleep(0.01)
    m = market(name)
    venue.add_history(m["id"], "sell", units(name, 4), price(name, "q"), at=float(second), outcome=OUTCOME.get(name))
    assert e.poll_fills() == 1
    vth.set_listing_window(e, 0.0)
    assert e.sync_positions() >= 1
    assert signed_held(e, name) == pytest.approx(units(name, 2), abs=1e-12)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


@pytest.mark.parametrize("synced", [False, True])
@pytest.mark.parametrize("sold", [4, 5])
@pytest.mark.parametrize("name", UNSTAMPED)
def test_a_sale_made_while_the_listing_is_on_its_way_leaves_a_long_long(name, sold, synced, venue, tmp_path):
    """6 held (from before the engine, or synced before); a sale of `sold` the venue makes
    while the listing is on its way, which the listing counts and the fill listing lists
    later, stamped just after the listing was asked for. The listing may or may not count
    it (the rest, or a short had it not): the book holds no more than the rest, never a
    short, until the next listing tells; then the rest, having realized what the venue's
    fills realized."""
    db = tmp_path / "onitsway.db"
    e = engine(name, venue, db)
    vth.set_listing_window(e, AHEAD)
    run(e, name, venue, ("held", 6))
    if synced:
        run(e, name, venue, ("sync", 6))
    venue.lag_listing()
    run(e, name, venue, ("hand", SELL, sold, "q", -0.5))
    run(e, name, venue, ("sync", 6 - sold))
    venue.list_fills()
    assert e.poll_fills() == 1
    assert 0.0 <= signed_held(e, name) / units(name, 6 - sold) <= 1.0 + 1e-9
    settled_sync(e)
    assert signed_held(e, name) == pytest.approx(units(name, 6 - sold), abs=1e-12)
    if synced:  # the venue's entry is the book's: the sale realizes against it
        assert e.status().total_realized_pnl == pytest.approx(venue.realized_pnl() - fees(db), abs=1e-9)


def in_stamp_order(venue, name):
    """(units held, entry, realized) the venue's fills of the market leave in the venue's
    order: by their stamps, ties as listed."""
    m = market(name)
    fills = sorted((f for f in venue.fills if f["symbol"] == m["id"]), key=lambda f: f["time"])
    qty, entry, realized = average_cost(fills, key=lambda f: (f["symbol"], f["outcome"]))[(m["id"], OUTCOME.get(name))]
    return qty, entry, realized


@pytest.mark.parametrize("name", NAMES)
def test_a_fill_listed_late_realizes_as_in_the_venues_order(name, venue, tmp_path):
    """Long 4; a sale of 3 the venue lists 8 s late, after a buy of 4 and a sale of 1 made
    after it: the book's entry and realized P&L are those of the venue's fills in the
    venue's order, not in the order they were listed."""
    db = tmp_path / "late.db"
    e = engine(name, venue, db)
    m = market(name)
    start = time.time()  # the stamps below are the venue's, after the engine began

    def hand(side, n, at, after):
        venue.add_history(m["id"], side, units(name, n), price(name, at), at=start + after,
                          outcome=OUTCOME.get(name))

    time.sleep(0.5)
    hand("buy", 4, "p", 0.1)
    assert e.poll_fills() == 1
    hand("buy", 4, "r", 0.3)
    hand("sell", 1, "q", 0.4)
    assert e.poll_fills() == 2
    hand("sell", 3, "q", 0.2)  # made before the buy of 4, listed after it
    assert e.poll_fills() == 1
    qty, entry, realized = in_stamp_order(venue, name)
    held = [p for p in e.positions() if p.market_id == m["id"]]
    assert len(held) == 1
    assert held[0].size == pytest.approx(qty, abs=1e-12)
    assert held[0].avg_entry_price == pytest.approx(entry, abs=1e-9)
    assert e.status().total_realized_pnl == pytest.approx(realized - fees(db), abs=1e-9)
