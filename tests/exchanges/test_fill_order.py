"""A buy and the sale that closes it, both filled at the venue before one poll_fills:
every live connector hands the poll's fills to the engine oldest first (by the venue's
time; fills of one time in the venue's own order, whichever way its listing runs), so
the engine ends flat with the P&L the venue made. On each venue's fake, with the two
fills a few milliseconds apart and stamped at the very same instant.

And across polls: a poll that took a venue's fills and then waits on another venue's slow
fill listing has them booked before any fill of that venue a later poll takes, so that an
exit sized in between sees what the venue holds."""
import contextlib
import functools
import random
import threading
import time

import _vantrel as vt
import pytest
from coinbase_jwt import p256_key, pkcs8_pem, public_pem

from exchanges.coinbase.cb_venue import CoinbaseVenue
from exchanges.restart_kit import (RISK, VENUES, Matcher, engine, engine_positions, journal, new_venue, settled_sync,
                                   venue_positions)
from exchanges.test_book_matches_venue import guarded_thread, join_all
from fakes.venue import FakeVenue, VenueProcess, faulting
from fakes.venues import hyperliquid, iso_ms, limitless

LIMITLESS_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
LIMITLESS_TOKEN = "19045189272319329424023217822141741659150265216200539353252147725932663608488"
LIMITLESS_EXCHANGE = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"
COINBASE_KEY_NAME = "organizations/0f3a/apiKeys/7c1d"

# venue: (market, engine side, size, buy price, sell price, realized P&L worked out by hand)
# The P&L is (sell - buy) x size less the fees of both fills: Hyperliquid's fake charges a
# taker 0.045 % of a fill's value, Kalshi's its fee schedule (0.07 x C x P x (1 - P), up to
# the cent: 0.04 for 2 at 0.56 and 2 at 0.66), Interactive Brokers' 0.35, Coinbase's 0.01;
# the others none.
TRADES = {
    "polymarket": (VENUES["polymarket"].markets[0]["id"], "Yes", 2, 0.5, 0.6, 0.1 * 2),
    "kalshi": ("KXBTC-24", "Yes", 2, 0.56, 0.66, 0.1 * 2 - 2 * 0.04),
    "limitless": ("btc-above-100k", "Yes", 2, 0.5, 0.6, 0.1 * 2),
    "hyperliquid": ("BTC", "Long", 2, 65000.0, 65010.0, 10.0 * 2 - (65000.0 + 65010.0) * 2 * 0.00045),
    "coinbase": ("BTC-USD", "Long", 2, 60000.0, 60050.0, 50.0 * 2 - 2 * 0.01),
    "ibkr": ("265598", "Long", 2, 189.5, 190.25, 0.75 * 2 - 2 * 0.35),
    "alpaca": ("AAPL", "Long", 2, 150.25, 151.75, 1.5 * 2),
    "robinhood": ("BTC-USD", "Long", 2, 65000.0, 65100.0, 100.0 * 2),
}


class Venue:
    """A venue's fake and an engine on it (no store: the book is the engine's alone)."""

    def __init__(self, name, host, tmp_path):
        self.name = name
        self.market, side, self.size, self.buy_price, self.sell_price, self.pnl = TRADES[name]
        self.side = getattr(vt.Side, side)
        self.token = None
        risk = vt.RiskConfig(**RISK)
        if name == "coinbase":
            key = p256_key()
            self.venue = CoinbaseVenue(host, public_pem(key), COINBASE_KEY_NAME, tmp_path)
            self.engine = vt.Engine(risk_config=risk, exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME,
                                    exchange_secret=pkcs8_pem(key), api_url=host.url + self.venue.prefix)
        elif name == "limitless":
            self.venue = FakeVenue(host, tmp_path / "limitless.json", limitless,
                                   markets={self.market: {"exchange": LIMITLESS_EXCHANGE}})
            self.engine = vt.Engine(risk_config=risk, exchange_type="limitless", exchange_key="lmts-key",
                                    private_key=LIMITLESS_KEY, api_url=self.venue.url)
            self.engine.register_limitless_exchange_address(self.market, LIMITLESS_EXCHANGE)
            self.token = LIMITLESS_TOKEN
        else:
            self.venue = new_venue(name, host, tmp_path)
            self.engine = vt.Engine(risk_config=risk, **VENUES[name].engine(self.venue.url))
            self.token = VENUES[name].markets[0].get("token")

    def place(self, order_side, price):
        return self.engine.submit_order(vt.OrderRequest(self.market, self.side, order_side, float(self.size), price,
                                                        token_id=self.token))

    def fill(self, order_id, price, at):
        """The order filled whole at `price`, stamped `at` at the venue."""
        if isinstance(self.venue, CoinbaseVenue):
            self.venue.fill(order_id, price, self.size, trade_id=f"t-{order_id}", when=iso_ms(at))
        else:
            self.venue.fill(order_id, self.size, at=at)

    def venue_flat(self):
        if isinstance(self.venue, CoinbaseVenue):
            return self.venue.open == {}  # its fake keeps no positions: both orders are done
        return all(abs(q) < 1e-9 for q in self.venue.positions().values())


@pytest.mark.parametrize("instant", [False, True], ids=["apart", "same-instant"])
@pytest.mark.parametrize("name", sorted(TRADES))
def test_a_buy_and_its_sale_filled_before_one_poll_are_booked_in_order(name, instant, fake_http, tmp_path):
    v = Venue(name, fake_http(), tmp_path)
    # Whole milliseconds, as the venues write them; a second apart (Polymarket's trades
    # carry whole seconds), or at the very same instant.
    bought_at = round(time.time() - 2.0, 3)
    sold_at = bought_at if instant else bought_at + 1.0
    bought = v.place(vt.OrderSide.Buy, v.buy_price)
    v.fill(bought, v.buy_price, bought_at)
    sold = v.place(vt.OrderSide.Sell, v.sell_price)
    v.fill(sold, v.sell_price, sold_at)
    assert v.venue_flat()

    assert v.engine.poll_fills() == 2
    booked = [(f.order_id, f.order_side) for f in v.engine.recent_fills()]
    assert booked == [(bought, vt.OrderSide.Buy), (sold, vt.OrderSide.Sell)]
    assert [p.size for p in v.engine.positions() if p.market_id == v.market and p.size] == []
    assert v.engine.status().total_realized_pnl == pytest.approx(v.pnl, rel=1e-9, abs=1e-9)
    assert v.engine.poll_fills() == 0


# venue: (the venue beside it whose fill listing is slow, the unit of size), and the
# request that lists the venue's fills.
SLOW_BESIDE = {"alpaca": ("ibkr", 1.0), "ibkr": ("alpaca", 1.0), "hyperliquid": ("alpaca", 0.01)}


def fill_listings(venue, name):
    """The requests the fake got for the venue's fill listing."""
    if name == "hyperliquid":
        return [r for r in venue.requests_to("POST", "/info") if (r.json() or {}).get("type") == "userFillsByTime"]
    paths = {"alpaca": ["/v2/account/activities/FILL"],
             "ibkr": ["/iserver/account/trades", "/iserver/account/trades/"]}[name]
    return [r for path in paths for r in venue.requests_to("GET", path)]


@pytest.mark.parametrize("name", sorted(SLOW_BESIDE))
def test_a_poll_books_what_an_earlier_poll_took_first_and_an_exit_between_sees_it(name, fake_http, tmp_path):
    # Long 10 with a stop-loss of 10; the strategy closes by hand (the venue fills its sale).
    # Poll A takes that sale, then waits on the other venue's slow fill listing. The venue
    # buys 5 back, and a poll of the venue alone takes the buy: it books A's sale first, so
    # the engine holds 5 as the venue does, and the stop, fired then, sells those 5. Booked
    # the other way round the engine would hold 15, and the stop would sell 10: short 5.
    beside, unit = SLOW_BESIDE[name]
    market, price = VENUES[name].markets[0]["id"], VENUES[name].markets[0]["price"]
    stop_at = round(price * 0.8, 2)
    # The stop's market sell finds the market at the price it fires at (on Hyperliquid's
    # fake it rests until matched).
    marks = {} if name == "hyperliquid" else {"marks": {market: stop_at}}
    venue = new_venue(name, fake_http(), tmp_path, **marks)
    other = new_venue(beside, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "order.db")
    assert e.add_exchange(**VENUES[beside].engine(other.url)) == beside

    def trade(side, units, at):
        e.submit_order(vt.OrderRequest(market, vt.Side.Long, side, units * unit, round(at, 2)), name)
        venue.match()

    trade(vt.OrderSide.Buy, 10, price)
    assert e.poll_fills() == 1
    e.add_stop_loss(market, vt.Side.Long, vt.OrderSide.Sell, 10 * unit, round(price * 0.9, 2), name)
    trade(vt.OrderSide.Sell, 10, price * 1.01)

    other.fault("fills", "done_hang:3")
    listed = len(fill_listings(venue, name))
    errors = []
    first = guarded_thread(errors, e.poll_fills)
    first.start()
    assert venue.host.wait_for(lambda: len(fill_listings(venue, name)) > listed)
    trade(vt.OrderSide.Buy, 5, price * 0.99)
    e.tick(market, price, name)  # books the sale A took, then the buy
    assert engine_positions(e) == venue_positions(name, venue) == {(market, "Long"): pytest.approx(5 * unit)}

    assert e.check_contingent_triggers(market, stop_at) == 1
    venue.match()
    join_all([first])
    assert errors == []
    e.poll_fills()
    assert venue_positions(name, venue) == {}  # the stop sold what was held, no more
    assert engine_positions(e) == {}
    # Flat at the end: what the fills realized is what they sold less what they bought.
    fills = [f for f in e.recent_fills() if f.exchange == name]
    assert len(fills) == len(venue.fills) == 4
    cash = sum(f.price * f.size * (1 if f.order_side == vt.OrderSide.Sell else -1) - f.fee for f in fills)
    assert e.status().total_realized_pnl == pytest.approx(cash, abs=1e-6)


# ---------------------------------------------------------------------------
# The same under load: one engine on three venues where the account can be short, while a
# process fills their orders in parts, threads trade, poll (two at once), sync and fire
# exits, and the venues' fill listings turn slow now and then. Whatever the interleaving,
# the engine ends holding what each venue holds, and has realized what the venues' fills
# realize, as a brokerage counts it (average entry, the fills in the venue's order, each
# fill's fee off), a figure that hangs on the order the fills are booked in.

# venue: (market, price, unit of size, the fee the fake charges a fill)
LOADED = {"alpaca": ("AAPL", 100.0, 1.0, lambda f: 0.0), "ibkr": ("265598", 190.0, 1.0, lambda f: 0.35),
          "hyperliquid": ("ETH", 3000.0, 0.01, lambda f: float(hyperliquid.fee_of(f)[0]))}


def realized_by_the_venue(fills, fee):
    """What `fills` (one market's, in the venue's order) realize, each less its `fee(fill)`."""
    held, entry, pnl = 0.0, 0.0, 0.0
    for f in fills:
        q = f["qty"] if f["side"] == "buy" else -f["qty"]
        pnl -= fee(f)
        if held == 0.0 or (held > 0) == (q > 0):
            entry = (entry * abs(held) + f["price"] * abs(q)) / (abs(held) + abs(q))
            held += q
            continue
        closed = min(abs(q), abs(held))
        pnl += (f["price"] - entry) * closed * (1 if held > 0 else -1)
        held += q
        if abs(held) < 1e-9:
            held, entry = 0.0, 0.0
        elif abs(q) > closed:
            entry = f["price"]  # past zero: the other way at its own price
    return pnl


@pytest.mark.parametrize("seed", range(2))
def test_polls_syncs_and_exits_on_several_threads_book_each_venue_in_its_order(fake_http, tmp_path, seed):
    venues = {name: new_venue(name, fake_http(), tmp_path,
                              **({"ioc_fill": 1.0} if name == "hyperliquid" else {"marks": {market: price}}))
              for name, (market, price, _, _) in LOADED.items()}
    names = sorted(venues)
    db = tmp_path / "load.db"
    e = engine(names[0], venues[names[0]], db)
    for name in names[1:]:
        assert e.add_exchange(**VENUES[name].engine(venues[name].url)) == name
    stop = threading.Event()
    errors = []

    def trade(k):
        r = random.Random(seed * 10 + k)
        while not stop.is_set():
            name = r.choice(names)
            market, price, unit, _ = LOADED[name]
            side = r.choice([vt.OrderSide.Buy, vt.OrderSide.Sell])
            try:
                # Hyperliquid takes five significant figures: ETH near 3000 to a tenth.
                limit = round(price * r.uniform(0.998, 1.002), 1 if name == "hyperliquid" else 2)
                e.submit_order(vt.OrderRequest(market, vt.Side.Long, side, unit * r.randint(1, 5), limit,
                                               post_only=False), name)
            except (RuntimeError, ValueError):  # a refusal (the duplicate window) is no fault here
                pass
            stop.wait(0.005)

    def poll():
        while not stop.is_set():
            e.poll_fills()

    def sync():
        r = random.Random(seed + 100)
        while not stop.is_set():
            try:
                e.sync_positions(r.choice(names))
            except RuntimeError as x:
                assert "fills kept arriving" in str(x), str(x)
            stop.wait(0.05)

    def exits():
        # An exit of what a venue holds, fired at once (its market order closes no more than
        # is held then, less what the engine's orders close already).
        r = random.Random(seed + 200)
        while not stop.is_set():
            name = r.choice(names)
            market, price, _, _ = LOADED[name]
            held = [p for p in e.positions() if p.exchange == name and p.size]
            if held:
                sell = held[0].size > 0
                e.add_stop_loss(market, vt.Side.Long, vt.OrderSide.Sell if sell else vt.OrderSide.Buy,
                                abs(held[0].size), price, exchange=name)
                e.check_contingent_triggers(market, price * (0.999 if sell else 1.001))
            stop.wait(0.1)

    threads = [guarded_thread(errors, trade, k) for k in range(2)] + [guarded_thread(errors, poll) for _ in range(2)]
    threads += [guarded_thread(errors, body) for body in (sync, exits)]
    # The venues fill, and a venue's fill listing turns slow now and then, from processes of
    # their own: an exit's check holds the interpreter lock while it waits on its venue, so
    # a thread of this one changing that venue would hold up its answer.
    with contextlib.ExitStack() as scripts:
        for i, venue in enumerate(venues.values()):
            scripts.enter_context(Matcher(venue, seed=seed * 10 + i, every=0.005))
        scripts.enter_context(VenueProcess([venues[name] for name in names],
                                           functools.partial(faulting, route="fills", fault="done_hang:0.3"),
                                           seed=seed + 300, every=0.5))
        for t in threads:
            t.start()
        time.sleep(5.0)
        stop.set()
        join_all(threads)
    assert errors == []
    e.cancel_all()
    for c in e.pending_contingent_orders():
        e.cancel_contingent(c.id)
    for _ in range(2):
        e.poll_fills()
    # A listing no fill races for each venue: what the syncs left held back is settled.
    for name in names:
        settled_sync(e, name)
    held = engine_positions(e)
    for name, venue in venues.items():
        market = LOADED[name][0]
        assert held.get((market, "Long"), 0.0) == pytest.approx(
            venue_positions(name, venue).get((market, "Long"), 0.0), abs=1e-9), name
    booked = [row[0] for row in journal(db)]  # each fill booked once
    assert sorted(booked) == sorted(f["id"] for venue in venues.values() for f in venue.fills)
    venue_pnl = sum(realized_by_the_venue(venue.fills, LOADED[name][3]) for name, venue in venues.items())
    assert e.status().total_realized_pnl == pytest.approx(venue_pnl, abs=1e-6)
