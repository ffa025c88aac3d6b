"""sync_positions against the stateful fake venues (fakes/venue.py), whose fill listing and
position listing both come from the trades they make: each fill moves the engine's size
once and realizes its P&L once, whether a poll books it before the sync, the sync books
it before its listing, or the venue makes it while the listing is on its way. A listing
read whole that names no position is a flat account; one the venue refuses changes
nothing and raises.

Golden P&L figures are worked out by hand from the prices, less the fees the venue
charged on the fills booked."""
import random
import threading
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import (VENUES, Matcher, engine, engine_positions, new_venue, not_past, settled_sync,
                                   venue_positions)
from exchanges.test_book_matches_venue import guarded_thread, join_all
from fakes import resp

SHORTS = ("alpaca", "ibkr", "hyperliquid")
OTHERS = ("kalshi", "polymarket", "limitless", "coinbase", "robinhood")
# Sizes in units of the venue: whole shares and contracts, tenths of a coin.
UNIT = {"hyperliquid": 0.01, "coinbase": 0.01, "robinhood": 0.01}
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell

# The trades, in units: the last one is made at the point of the sync the case names.
# (sizes after them, realized P&L per unit of size and per unit of price move q - p).
TRADES = {
    "a buy": ([(BUY, 10, "p")], 10, 0),
    "a sale of part": ([(BUY, 10, "p"), (SELL, 4, "q")], 6, 4),        # 4 x (q - p)
    "a short": ([(SELL, 10, "p")], -10, 0),
    "a cover": ([(SELL, 10, "p"), (BUY, 10, "q")], 0, -10),            # 10 x (p - q)
    "a flip": ([(BUY, 10, "p"), (SELL, 20, "q")], -10, 10),            # 10 x (q - p)
}
ORDERS = ["poll, then sync", "sync, then poll", "filled as the listing is read", "filled after the listing's answer"]
CASES = [(name, trade) for name in SHORTS for trade in TRADES] + \
        [(name, trade) for name in OTHERS for trade in ("a buy", "a sale of part")]


def prices(name):
    """The first trade's price and the second's, above it."""
    p = VENUES[name].markets[0]["price"]
    return p, (round(p + 0.06, 2) if p < 1 else round(p * 1.1, 2))


@pytest.fixture
def venue(request, fake_http, tmp_path):
    name = request.node.callspec.params["name"]
    v = new_venue(name, fake_http(), tmp_path)
    if name == "polymarket":  # its positions are on the data API, on the default host
        v.serve_data_api(request.getfixturevalue("fake_https")("data-api.polymarket.com"))
    return v


def trade(e, name, side, units, price):
    m = VENUES[name].markets[0]
    return e.submit_order(vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, units * UNIT.get(name, 1.0),
                                          price, token_id=m.get("token")))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name, case", CASES)
def test_each_fill_moves_the_size_once_wherever_it_falls_against_a_sync(name, case, order, venue, tmp_path):
    e = engine(name, venue, tmp_path / "sync.db")
    steps, held, per_move = TRADES[case]
    p, q = prices(name)
    *before, last = steps
    for side, units, at in before:
        trade(e, name, side, units, p if at == "p" else q)
        venue.match()
    assert e.poll_fills() == len(before)
    side, units, at = last
    trade(e, name, side, units, p if at == "p" else q)
    if order == "poll, then sync":
        venue.match()
        assert e.poll_fills() == 1
        e.sync_positions()
    elif order == "sync, then poll":
        venue.match()
        e.sync_positions()
    else:
        venue.fault("positions", "match_first" if order == "filled as the listing is read" else "match_after")
        e.sync_positions()
    assert e.poll_fills() == 0  # booked, once, by now
    # The last fill inside the listing's window: held back to what no reading sells past,
    # until a listing no fill races settles it.
    assert not_past(engine_positions(e), venue_positions(name, venue))
    settled_sync(e)
    assert engine_positions(e) == pytest.approx(venue_positions(name, venue), abs=1e-12)
    m = VENUES[name].markets[0]
    assert sum(s for (market, _), s in engine_positions(e).items() if market == m["id"]) == \
        pytest.approx(held * UNIT.get(name, 1.0))
    fees = sum(f.fee for f in e.recent_fills())
    assert e.status().total_realized_pnl == pytest.approx(per_move * UNIT.get(name, 1.0) * (q - p) - fees, abs=1e-9)


# The members that make a venue's listing show no position of a market it lists (as the
# listing names the market), as after a liquidation or a settlement made without a fill.
NONE_HELD = {
    "alpaca": ("AAPL", {"qty": "0"}),
    "ibkr": ("265598", {"position": 0}),
    "kalshi": ("KXBTC-24", {"position_fp": "0.00", "position": 0}),
    "hyperliquid": ("BTC", {"szi": "0.0"}),
    "polymarket": (VENUES["polymarket"].markets[0]["id"], {"size": 0}),
    "limitless": ("btc-above-100k", {"tokensBalance": {"yes": "0", "no": "0"}}),
    "coinbase": ("BTC", {"available_balance": {"value": "0", "currency": "BTC"}}),
    "robinhood": ("BTC", {"total_quantity": "0"}),
}


@pytest.mark.parametrize("name", sorted(NONE_HELD))
def test_an_empty_listing_is_a_flat_account_and_a_refused_one_changes_nothing(name, venue, tmp_path):
    e = engine(name, venue, tmp_path / "flat.db")
    p, q = prices(name)
    trade(e, name, BUY, 10, p)
    venue.match()
    trade(e, name, SELL, 4, q)
    venue.match()
    assert e.poll_fills() == 2
    realized = e.status().total_realized_pnl
    assert realized == pytest.approx(4 * UNIT.get(name, 1.0) * (q - p) - sum(f.fee for f in e.recent_fills()))
    held = engine_positions(e)
    assert held and held == pytest.approx(venue_positions(name, venue), abs=1e-12)
    # A listing in step counts both fills (once no fill races it).
    assert settled_sync(e) == 1
    assert engine_positions(e) == pytest.approx(held, abs=1e-12)
    held = engine_positions(e)

    # Refused: raised, nothing changed.
    venue.fault("positions", "503")
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name}.* \(503 Service Unavailable\)"):
        e.sync_positions()
    assert engine_positions(e) == held

    # Read whole and empty: flat, the realized P&L kept.
    symbol, members = NONE_HELD[name]
    venue.misreport_position(symbol, **members)
    assert e.sync_positions() == 0
    assert e.positions() == []
    assert e.status().total_realized_pnl == pytest.approx(realized)
    assert e.status().active_positions == 0


@pytest.mark.parametrize("name, path, answer", [
    ("alpaca", "/v2/positions", {"message": "busy"}),
    ("robinhood", "/crypto/trading/holdings/", {"detail": "busy"}),
])
def test_an_answer_without_its_list_is_no_listing(name, path, answer, venue, tmp_path):
    e = engine(name, venue, tmp_path / "odd.db")
    trade(e, name, BUY, 10, prices(name)[0])
    venue.match()
    assert e.poll_fills() == 1
    held = engine_positions(e)
    venue.host.route("GET", venue.prefix + path, resp(200, json=answer))
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name}: position fetch failed: no position list: "):
        e.sync_positions()
    assert engine_positions(e) == held


# The races' markets on Alpaca, each bought at one price and sold at another (above it).
SPREADS = {"AAPL": (150.0, 151.0), "MSFT": (410.0, 412.5)}


def spread_order(r):
    """A buy or sale of 1 to 3 shares of a market of SPREADS at its price, drawn by `r`."""
    market = r.choice(sorted(SPREADS))
    side = r.choice([BUY, SELL])
    return vt.OrderRequest(market, vt.Side.Long, side, float(r.randint(1, 3)), SPREADS[market][0 if side == BUY else 1])


def sync_until(e, stop):
    """Syncs until `stop` is set; a sync may find fills arriving all the while."""
    while not stop.is_set():
        try:
            e.sync_positions()
        except RuntimeError as x:  # fills kept arriving: the positions are the fills'
            assert "fills kept arriving" in str(x), str(x)


def spread_realized(venue, held):
    """What the venue's fills of SPREADS realized, whatever their order: every unit closed
    realizes the spread, (bought + sold - |held|) / 2 units."""
    traded = {m: 0.0 for m in SPREADS}
    for f in venue.fills:
        traded[f["symbol"]] += f["qty"]
    return sum((sell - buy) * (traded[m] - abs(held.get((m, "Long"), 0.0))) / 2 for m, (buy, sell) in SPREADS.items())


@pytest.mark.parametrize("seed", range(2))
def test_syncs_racing_polls_while_the_venue_fills_count_each_fill_once(fake_http, tmp_path, seed):
    # A thread trades, another polls, another syncs, while a process of its own fills the
    # orders (in parts). Each market buys at one price and sells at another, so that what
    # the fills realize does not hang on the order the polls book them in: every unit
    # closed realizes the spread, (bought + sold - |held|) / 2 units. Once the venue stops
    # and a last poll has run, the engine holds what the venue holds and has realized that.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = engine("alpaca", venue, tmp_path / "race.db")
    stop = threading.Event()
    errors = []

    def trade():
        r = random.Random(seed)
        for _ in range(60):
            e.submit_order(spread_order(r))
            time.sleep(0.005)

    def poll():
        while not stop.is_set():
            e.poll_fills()

    trader = guarded_thread(errors, trade)
    others = [guarded_thread(errors, poll), guarded_thread(errors, sync_until, e, stop)]
    with Matcher(venue, seed=seed, every=0.002):
        for t in [trader] + others:
            t.start()
        join_all([trader])
        time.sleep(0.2)  # the last orders' fills
    stop.set()
    join_all(others)
    assert errors == []
    e.poll_fills()
    held = venue_positions("alpaca", venue)
    assert not_past(engine_positions(e), held)
    # Quiet now: a sync no fill races settles what the last syncs left held back.
    assert settled_sync(e) == len(held)
    assert engine_positions(e) == held
    fees = sum(f.fee for f in e.recent_fills())
    assert e.status().total_realized_pnl == pytest.approx(spread_realized(venue, held) - fees, abs=1e-6)


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "robinhood"])
def test_a_sync_keeps_the_mark_where_the_listing_names_no_price(name, venue, tmp_path):
    # These venues list a position's size (and Kalshi its cost) but no price to value it at:
    # a sync keeps the unrealized P&L at the last mark, at the listed size, so that the
    # daily-loss check on total P&L does not move with the sync cadence.
    e = engine(name, venue, tmp_path / "mark.db")
    m = VENUES[name].markets[0]
    p, q = prices(name)
    trade(e, name, BUY, 10, p)
    venue.match()
    assert e.poll_fills() == 1
    e.update_mark_price(m["id"], getattr(vt.Side, m["side"]), q)
    held = UNIT.get(name, 1.0) * 10
    marked = (q - p) * held
    assert e.status().total_unrealized_pnl == pytest.approx(marked)
    for _ in range(2):
        settled_sync(e)
        assert e.status().total_unrealized_pnl == pytest.approx(marked)
    # A sale of 4 the venue lists before the engine books it: the listed size, valued at the mark.
    trade(e, name, SELL, 4, q)
    venue.match()
    settled_sync(e)
    assert e.status().total_unrealized_pnl == pytest.approx((q - p) * held * 0.6)
