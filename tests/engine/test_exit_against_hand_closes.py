"""An exit fired while the strategy closes the same position by hand on another thread.
Long 10 on a venue where a sale past what is held opens a short (Alpaca shares,
Hyperliquid perpetuals), guarded by a stop-loss and a take-profit of 10 (both exits); at
one instant two threads check the triggers at a price that fires both and two others
sell the 10 by hand (FOK and IOC limit sales, market sales), round after round. Whatever
the interleaving, an exit either counted the hand closes recorded before it or went to
the venue before them: walking the venue's fills in the order it made them, no exit's
sale ever takes the account below zero (the hand closes are the user's own and may), and
no order reaches the venue twice."""
import random
import threading
import time

import pytest

import _vantrel as vt
from _vantrel import OrderSide, OrderType, Side, TimeInForce

from exchanges.restart_kit import RISK, VENUES, new_venue
from exchanges.test_book_matches_venue import guarded_thread, join_all

MARKET = {"alpaca": "AAPL", "hyperliquid": "ETH"}
PRICE, STOP, TAKE, FALLEN = 100.0, 90.0, 80.0, 85.0
ROUNDS = 24


def venue_options(name):
    """Every order that may not rest executes at once, whole (the exits' market orders and
    the hand closes), as does every order on the Alpaca fake under `ioc_fill` 1; Alpaca's
    market orders at the mark."""
    if name == "alpaca":
        return {"marks": {"AAPL": FALLEN}, "ioc_fill": 1.0}
    return {"ioc_fill": 1.0}


def limit_close(tif):
    def send(e, market):
        return e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Sell, 10.0, FALLEN - 1.0,
                                              order_type=OrderType.Limit, time_in_force=tif, post_only=False))
    return send


HAND_CLOSES = [limit_close(TimeInForce.FOK), limit_close(TimeInForce.FAK),
               lambda e, market: e.submit_market_order(market, Side.Long, OrderSide.Sell, 10.0)]


def venue_net(venue):
    return sum(q for q in venue.positions().values())


def flatten_and_buy(e, venue, market, mine):
    """Brings the account back to flat (what the last round's hand closes opened), then
    buys the 10 the round guards; the engine books both."""
    net = venue_net(venue)
    if abs(net) > 1e-9:
        side = OrderSide.Buy if net < 0 else OrderSide.Sell
        mine.add(e.submit_market_order(market, Side.Long, side, abs(net)))
    mine.add(e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Buy, 10.0, PRICE, post_only=False)))
    venue.match()
    e.poll_fills()
    assert [(p.market_id, p.size) for p in e.positions()] == [(market, 10.0)]
    assert abs(venue_net(venue) - 10.0) < 1e-9


def one_round(e, market, hand_close, mine, errors, rng):
    """The four threads start together, each after a pause of its own (up to 3 ms), so
    that the rounds meet the exits and the hand closes in every order."""
    e.add_stop_loss(market, Side.Long, OrderSide.Sell, 10.0, STOP)
    e.add_take_profit(market, Side.Long, OrderSide.Sell, 10.0, TAKE)
    start = threading.Barrier(4)
    lock = threading.Lock()
    pauses = [rng.uniform(0.0, 0.003) for _ in range(4)]

    def fire(pause):
        start.wait()
        time.sleep(pause)
        e.check_contingent_triggers(market, FALLEN)

    def close_by_hand(pause):
        start.wait()
        time.sleep(pause)
        oid = hand_close(e, market)
        with lock:
            mine.add(oid)

    threads = [guarded_thread(errors, body, pause)
               for body, pause in zip((fire, fire, close_by_hand, close_by_hand), pauses)]
    for t in threads:
        t.start()
    join_all(threads)
    e.poll_fills()
    for c in e.pending_contingent_orders():  # an exit that found the hand closes on their way
        e.cancel_contingent(c.id)


@pytest.mark.parametrize("name", sorted(MARKET))
def test_an_exit_never_sells_past_zero_while_hand_closes_race_it(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path, **venue_options(name))
    # Two identical hand closes at one instant are the test's own: no duplicate window.
    e = vt.Engine(risk_config=vt.RiskConfig(**{**RISK, "dedup_window_ms": 0}), **VENUES[name].engine(venue.url))
    market = MARKET[name]
    mine = set()  # the venue ids of every order the test sent itself (all others are exits)
    errors = []
    rng = random.Random(20261215)
    for r in range(ROUNDS):
        flatten_and_buy(e, venue, market, mine)
        one_round(e, market, HAND_CLOSES[r % len(HAND_CLOSES)], mine, errors, rng)
        assert errors == [], (r, errors)

    orders = venue.orders
    exits = {o["id"] for o in orders if o["id"] not in mine}
    held = 0.0
    for f in venue.fills:
        before = held
        held += f["qty"] if f["side"] == "buy" else -f["qty"]
        if f["order_id"] in exits:
            assert f["side"] == "sell" and held > -1e-9, (before, f)
    # Every order went out once, under a client id of its own.
    client_ids = [o["client_id"] for o in orders]
    assert None not in client_ids and len(set(client_ids)) == len(orders)
    # The engine's book is the venue's.
    e.poll_fills()
    net = venue_net(venue)
    assert [p.size for p in e.positions()] == ([pytest.approx(net)] if abs(net) > 1e-9 else [])
