"""sync_positions where the venue's position listing and its fill listing are a few seconds
apart (the stateful fakes' lag_listing / lag_positions: the lag is the venue's state, not a
wait): a fill the taken listing already counted moves the size once when it is listed and
realizes its P&L then, and a listing that does not count a booked fill yet leaves the book as
it is. Past the window the engine allows for (the test hook shortens it to nothing), a listing
that still differs from the book is taken, and a fill listed after it is booked on top.

Golden sizes come from the venue's own records (every fill it made); golden P&L figures are
worked out by hand from the prices, less the fees the venue charged on the fills booked."""
import random
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, Matcher, engine, engine_positions, new_venue, venue_positions
from exchanges.test_book_matches_venue import guarded_thread, join_all
from exchanges.test_sync_positions import spread_order, spread_realized, sync_until

NAMES = ("alpaca", "ibkr", "hyperliquid", "kalshi")
UNIT = {"hyperliquid": 0.01}  # sizes in units of the venue: shares and contracts, hundredths of a coin
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell


@pytest.fixture
def venue(request, fake_http, tmp_path):
    return new_venue(request.node.callspec.params["name"], fake_http(), tmp_path)


def market(name):
    return VENUES[name].markets[0]


def prices(name):
    """The first trade's price and a later one above it."""
    p = market(name)["price"]
    return p, (round(p + 0.06, 2) if p < 1 else round(p * 1.1, 2))


def trade(e, name, side, units, price):
    m = market(name)
    return e.submit_order(vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, units * UNIT.get(name, 1.0),
                                          price, token_id=m.get("token")))


def by_hand(venue, name, side, units, price):
    """A trade of the account that no engine placed (another program's, the trader's by hand)."""
    outcome = "yes" if name == "kalshi" else None
    return venue.add_history(market(name)["id"], "buy" if side == BUY else "sell", units * UNIT.get(name, 1.0), price, at=time.time(),
                             outcome=outcome)


def fees(e):
    return sum(f.fee for f in e.recent_fills())


def hold_ten(e, name, venue):
    """10 units bought at the first price and booked."""
    trade(e, name, BUY, 10, prices(name)[0])
    venue.match()
    assert e.poll_fills() == 1
    assert engine_positions(e) == {(market(name)["id"], market(name)["side"]): 10 * UNIT.get(name, 1.0)}


# How the listings stand apart at the sync: (the listing that lags, who trades meanwhile,
# the side, the units; whether a sync took the listing of the 10 held first; the units the
# engine holds right after the sync, and once both listings count the trade).
APART = {
    "positions count an engine buy its fills do not list yet": ("fills", "engine", BUY, 5, False, 15, 15),
    "positions count a hand sale its fills do not list yet": ("fills", "hand", SELL, 5, False, 5, 5),
    "positions count a hand sale past 0 its fills do not list yet": ("fills", "hand", SELL, 15, True, -5, -5),
    # 0 listed is also 10 less the buy of 10 booked just before: read as behind it, the book
    # stays until the sale is listed.
    "positions count a hand sale of all, the buy just booked": ("fills", "hand", SELL, 10, False, 10, 0),
    "positions count a hand sale of all, the buy listed before": ("fills", "hand", SELL, 10, True, 0, 0),
    "fills list an engine buy the positions do not count yet": ("positions", "engine", BUY, 5, False, 15, 15),
    "fills list a hand sale the positions do not count yet": ("positions", "hand", SELL, 5, True, 5, 5),
    "fills list a hand sale past 0 the positions do not count yet": ("positions", "hand", SELL, 15, False, -5, -5),
}


def make_apart(e, name, venue, lags, who, side, units, synced):
    """Holds 10 (synced when `synced`), lets the listing `lags` fall behind, makes the trade,
    and books what the fill listing lists of it."""
    hold_ten(e, name, venue)
    if synced:
        e.sync_positions()
    getattr(venue, "lag_listing" if lags == "fills" else "lag_positions")()
    p, q = prices(name)
    if who == "engine":
        trade(e, name, side, units, q if side == SELL else p)
        venue.match()
    else:
        by_hand(venue, name, side, units, q)
    e.poll_fills()


def catch_up(venue, lags):
    return getattr(venue, "list_fills" if lags == "fills" else "count_positions")()


def signed_held(e, name):
    """The engine's position in the market, below 0 the other way (short, or the other outcome)."""
    m = market(name)
    return sum(s if side == m["side"] or m["side"] == "Long" else -s
               for (market_id, side), s in engine_positions(e).items() if market_id == m["id"])


def synced_apart(e, name, venue, case, at_sync):
    """The case of APART made, a sync after it (the engine then holds `at_sync` units), and the
    listings met again, with a poll after."""
    lags, who, side, units, synced, _, _ = APART[case]
    make_apart(e, name, venue, lags, who, side, units, synced)
    e.sync_positions()
    assert signed_held(e, name) == pytest.approx(at_sync * UNIT.get(name, 1.0))
    catch_up(venue, lags)
    e.poll_fills()


@pytest.mark.parametrize("case", APART)
@pytest.mark.parametrize("name", NAMES)
def test_a_sync_between_listings_apart_moves_each_fill_once(name, case, venue, tmp_path):
    _, _, side, units, _, at_sync, after = APART[case]
    e = engine(name, venue, tmp_path / "apart.db")
    unit = UNIT.get(name, 1.0)
    # Once the listings meet again, the fill listed late is booked, moving nothing twice.
    synced_apart(e, name, venue, case, at_sync)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)
    assert signed_held(e, name) == pytest.approx(after * unit)
    # A sale realized (q - p) a unit of the 10 it closed, whichever listing told the engine
    # of it first (past 0 it opens at q).
    p, q = prices(name)
    closed = min(units, 10) if side == SELL else 0
    assert e.status().total_realized_pnl == pytest.approx(closed * unit * (q - p) - fees(e), abs=1e-9)
    # In step, a sync changes nothing.
    e.sync_positions()
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)
    assert e.poll_fills() == 0


# Trades by hand while the fill listing lags, in the venue's order from the 10 held (side,
# units): a sync takes the listing that counts them all, then their fills are listed.
COUNTED_AHEAD = {
    "a buy, then a sale past 0: the first fill goes against the listing": ((BUY, 5), (SELL, 20)),
    "two sales, the second past 0": ((SELL, 10), (SELL, 5)),
}


@pytest.mark.parametrize("case", COUNTED_AHEAD)
@pytest.mark.parametrize("name", NAMES)
def test_fills_a_listing_counted_ahead_realize_as_the_venue_made_them(name, case, venue, tmp_path):
    e = engine(name, venue, tmp_path / "ahead.db")
    unit = UNIT.get(name, 1.0)
    hold_ten(e, name, venue)
    venue.lag_listing()
    p, q = prices(name)
    for side, units in COUNTED_AHEAD[case]:
        by_hand(venue, name, side, units, p if side == BUY else q)
    e.sync_positions()
    held = venue_positions(name, venue)
    assert engine_positions(e) == pytest.approx(held, abs=1e-12)
    catch_up(venue, "fills")
    e.poll_fills()
    assert engine_positions(e) == pytest.approx(held, abs=1e-12)
    # Every unit closed realizes q - p, whichever fill the listing told the engine of first.
    traded = 10 + sum(units for _, units in COUNTED_AHEAD[case])
    closed = (traded - abs(signed_held(e, name)) / unit) / 2
    assert e.status().total_realized_pnl == pytest.approx(closed * unit * (q - p) - fees(e), abs=1e-9)


# Past the window (the hook sets it to 0): the listing is taken as it stands, a fill it
# counted that is listed after it is booked on top, and one it does not count yet is undone
# until a later listing counts it. (The case; the units right after the sync, once the late
# listing caught up, and after a sync then.)
BEYOND = {
    "positions count an engine buy its fills do not list yet": (15, 20, 15),
    "fills list a hand sale the positions do not count yet": (10, 10, 5),
}


@pytest.mark.parametrize("case", BEYOND)
@pytest.mark.parametrize("name", NAMES)
def test_past_the_window_a_listing_is_taken_as_it_stands(name, case, venue, tmp_path):
    at_sync, caught_up, resynced = BEYOND[case]
    e = engine(name, venue, tmp_path / "beyond.db")
    vth.set_listing_window(e, 0.0)
    unit = UNIT.get(name, 1.0)
    synced_apart(e, name, venue, case, at_sync)
    assert signed_held(e, name) == pytest.approx(caught_up * unit)
    e.sync_positions()
    assert signed_held(e, name) == pytest.approx(resynced * unit)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


# A listing 5 above the fills, which no fill ever explains (as the venue lists it, for the
# market traded): 15 units where the fills leave 10.
LISTED_15 = {
    "alpaca": {"qty": "15"},
    "ibkr": {"position": 15},
    "hyperliquid": {"szi": "0.15"},
    "kalshi": {"position_fp": "15.00", "position": 15},
}


@pytest.mark.parametrize("name", NAMES)
def test_a_fill_of_an_order_made_after_the_listing_is_not_counted_by_it(name, venue, tmp_path):
    e = engine(name, venue, tmp_path / "after.db")
    unit = UNIT.get(name, 1.0)
    hold_ten(e, name, venue)
    venue.misreport_position(market(name)["id"], **LISTED_15[name])
    e.sync_positions()
    assert signed_held(e, name) == pytest.approx(15 * unit)
    # A buy the engine sends after that listing was read adds to it, whatever it counted.
    trade(e, name, BUY, 3, prices(name)[0])
    venue.match()
    assert e.poll_fills() == 1
    assert signed_held(e, name) == pytest.approx(18 * unit)


@pytest.mark.parametrize("listed", ["before the release", "after the release"])
@pytest.mark.parametrize("name", NAMES)
def test_a_restart_counts_a_fill_the_listing_counted_ahead_once(name, listed, venue, tmp_path):
    """The store's snapshot leaves out what a listing counted ahead of the fills: recovery
    holds what the fills booked, and the late fill, journalled after the snapshot or listed
    to the next engine, brings it back once."""
    db = tmp_path / "restart.db"
    e = engine(name, venue, db)
    unit = UNIT.get(name, 1.0)
    make_apart(e, name, venue, "fills", "engine", BUY, 5, False)
    e.sync_positions()
    assert signed_held(e, name) == pytest.approx(15 * unit)
    if listed == "before the release":
        catch_up(venue, "fills")
        assert e.poll_fills() == 1
    e.snapshot_positions()
    del e
    e = engine(name, venue, db)
    e.recover_state()
    if listed == "after the release":
        assert signed_held(e, name) == pytest.approx(10 * unit)  # the fills journalled
        catch_up(venue, "fills")
    e.poll_fills()
    assert signed_held(e, name) == pytest.approx(15 * unit)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)


@pytest.mark.parametrize("seed, last", [(0, "fills"), (1, "positions")])
def test_syncs_racing_polls_while_the_listings_fall_apart_count_each_fill_once(fake_http, tmp_path, seed, last):
    """A thread trades, another polls, another syncs, a process of its own fills the orders,
    and the venue's listings fall apart by turns: its fills behind its positions, then its
    positions behind its fills; the last trades and syncs are made with `last` behind. Each
    market buys at one price and sells at another, so that every unit closed realizes the
    spread, (bought + sold - |held|) / 2 units, whatever the order the engine learnt of the
    fills in. Once the listings meet and a last poll has run, the engine holds what the venue
    holds and has realized that, with no sync after those made apart to mend it."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = engine("alpaca", venue, tmp_path / "race.db")
    stop_turns, stop_syncs, stop_polls, late = (threading.Event() for _ in range(4))
    errors = []

    def lag(lags):
        getattr(venue, "lag_listing" if lags == "fills" else "lag_positions")()

    def trade():
        r = random.Random(seed)
        for i in range(60):
            e.submit_order(spread_order(r))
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
                catch_up(venue, lags)
                time.sleep(0.02)

    trader = guarded_thread(errors, trade)
    poller, turns = (guarded_thread(errors, body) for body in (poll, take_turns))
    syncer = guarded_thread(errors, sync_until, e, stop_syncs)
    with Matcher(venue, seed=seed, every=0.002):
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
    catch_up(venue, last)
    time.sleep(0.05)
    stop_polls.set()
    join_all([poller])
    assert errors == []
    e.poll_fills()
    held = venue_positions("alpaca", venue)
    assert engine_positions(e) == pytest.approx(held, abs=1e-9)
    assert e.status().total_realized_pnl == pytest.approx(spread_realized(venue, held) - fees(e), abs=1e-6)
    e.sync_positions()
    assert engine_positions(e) == pytest.approx(held, abs=1e-9)
