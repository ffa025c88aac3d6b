"""Matching on the simulated venues, checked against hand computations and an
independent re-implementation of the simulator's random walk."""
import math

import pytest

from xoshiro import Xoshiro
import _vantrel as vt
from _vantrel import Engine, OrderSide, OrderType, Side, TimeInForce

from engine_helpers import buy, sell

WIDE = vt.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e9, max_order_size=1e9)





def oracle_walk(rng, asks, price, size, probability):
    """One buy limit order walking the asks: (filled, average price) or None."""
    left, taken, cost = size, 0.0, 0.0
    for p, s in asks:
        if p > price:
            break
        q = min(left, s)
        if not probability(abs(p - price)) > rng.uniform():
            q = 0.0
        if q <= 2.220446049250313e-16:
            continue
        taken += q
        cost += p * q
        left -= q
        if left <= 2.220446049250313e-16:
            break
    return (taken, cost / taken) if taken > 2.220446049250313e-16 else None


@pytest.mark.parametrize(
    "model, kwargs, probability",
    [
        ("probabilistic", {"fill_lambda": 5.0, "fill_queue_position": 0.3},
         lambda d: min(max((1 - 0.3) * math.exp(-5.0 * d), 0.0), 1.0)),
        ("glft", {"fill_intensity": 0.9, "fill_kappa": 8.0},
         lambda d: min(max(min(0.9 * math.exp(-8.0 * d), 1.0), 0.0), 1.0)),
    ],
)
def test_random_fill_models_follow_the_seeded_walk(model, kwargs, probability):
    asks = [(0.45, 3.0), (0.50, 3.0), (0.55, 3.0), (0.60, 3.0)]
    e = Engine(exchange_type="book_sim", fill_model=model, rng_seed=99, risk_config=WIDE, **kwargs)
    e.update_book("m1", [(0.40, 5.0)], asks)
    rng = Xoshiro(99)
    expected = []
    for i in range(40):
        limit = 0.56 - i * 0.0001
        # FAK: whatever the walk leaves expires with the tick, so each tick walks one order.
        e.submit_order(buy(size=8.0, price=limit, time_in_force=TimeInForce.FAK))
        e.tick("m1", 0.0)
        got = oracle_walk(rng, asks, limit, 8.0, probability)
        if got:
            expected.append(got)
    fills = [(f.size, f.price) for f in e.recent_fills()]
    assert len(fills) == len(expected) and 0 < len(fills) < 40
    assert fills == [(s, pytest.approx(p, rel=1e-15)) for s, p in expected]


def test_permanent_impact_moves_later_books():
    # Tick 1: a market buy of 10 takes the first ask whole at 0.50 (no earlier level,
    # so no temporary impact): traded value 5.0, offset += 100 * (5.0 * 0.5) / 10000 = 0.025.
    e = Engine(exchange_type="book_sim", impact_temporary_bps=100, impact_permanent_fraction=0.5, risk_config=WIDE)
    e.update_book("m1", [(0.48, 10.0)], [(0.50, 10.0), (0.52, 10.0)])
    e.submit_market_order("m1", Side.Yes, OrderSide.Buy, 10)
    assert e.tick("m1", 0.0) == 1
    assert e.recent_fills()[-1].price == 0.50
    # The same book again: asks now read 0.525, bids 0.455, also after update_book.
    e.update_book("m1", [(0.48, 10.0)], [(0.50, 10.0), (0.52, 10.0)])
    e.submit_order(buy(size=5, price=0.52))
    e.submit_order(sell(size=5, price=0.46))
    assert e.tick("m1", 0.0) == 0
    e.submit_order(buy(size=5, price=0.53))
    assert e.tick("m1", 0.0) == 1
    assert e.recent_fills()[-1].price == pytest.approx(0.525, abs=1e-15)


def test_book_sim_maker_fill_uses_maker_rate():
    # Crossed book: reference mid (0.60 + 0.50) / 2 = 0.55. A buy limit at 0.52 lies
    # below it (maker); one at 0.58 above it (taker).
    e = Engine(exchange_type="book_sim", paper_maker_fee_rate=0.002, paper_taker_fee_rate=0.01)
    e.update_book("m1", [(0.60, 10.0)], [(0.50, 10.0)])
    e.submit_order(buy(size=4, price=0.52))
    e.submit_order(buy(market="m1", size=4, price=0.58))
    assert e.tick("m1", 0.0) == 2
    maker, taker = e.recent_fills()
    assert (maker.is_maker, taker.is_maker) == (True, False)
    assert maker.fee == pytest.approx(0.002 * 4 * 0.50, abs=1e-15)
    assert taker.fee == pytest.approx(0.01 * 4 * 0.50, abs=1e-15)


def test_book_sim_pending_orders_cancel_and_release():
    e = Engine(exchange_type="book_sim", latency_ticks=2)
    e.update_book("m1", [], [(0.50, 10.0)])
    first = e.submit_order(buy(size=2, price=0.5))
    e.cancel(first)  # still waiting on its latency: dropped from the queue
    assert e.status().open_orders == 0
    e.submit_order(buy(size=3, price=0.5))
    assert e.tick("m2", 0.0) == 0  # a tick of any market counts down the latency
    assert e.tick("m1", math.nan) == 1  # mid_price is not used by the simulator
    assert [f.size for f in e.recent_fills()] == [3.0]
    e.submit_order(buy(size=4, price=0.5))
    assert e.cancel_all() == 1  # the pending order counts


def test_paper_partial_fills_floor_and_time_in_force():
    e = Engine(paper_partial_fill_ratio=0.5)
    e.submit_order(buy(size=0.015))
    e.submit_order(buy(market="fok", size=10, time_in_force=TimeInForce.FOK))
    e.submit_market_order("whole", Side.Yes, OrderSide.Buy, 10)  # a FOK market order
    e.submit_order(buy(market="mkt", size=10, price=0.5, order_type=OrderType.Market))  # GTC market order
    e.tick("m1", 0.5)
    e.tick("m1", 0.5)
    assert [f.size for f in e.recent_fills()] == [0.01, pytest.approx(0.005, abs=1e-15)]
    assert e.tick("fok", 0.5) == 1 and e.recent_fills()[-1].size == 10  # FOK fills whole
    assert e.tick("whole", 0.42) == 1 and e.recent_fills()[-1].size == 10
    assert e.tick("mkt", 0.42) == 1
    f = e.recent_fills()[-1]
    assert (f.size, f.price) == (5.0, 0.42)
    # The market order's rest expired at the venue and in the engine.
    assert [o.market_id for o in e.open_orders()] == []
    assert e.status().open_orders == 0


def test_poll_fills_skips_simulated_venues(engine):
    engine.submit_order(buy())
    assert engine.poll_fills() == 0


def test_seen_fill_ids_forget_the_oldest_beyond_the_bound(engine):
    for i in range(50_001):
        engine.process_fill(vt.Fill(f"f{i}", "nope", "m1", Side.Yes, OrderSide.Buy, 0.5, 1.0))
    # 50,001 ids: the 10,000 oldest were forgotten, the rest are still known.
    engine.process_fill(vt.Fill("f0", "nope", "m1", Side.Yes, OrderSide.Buy, 0.5, 1.0))
    engine.process_fill(vt.Fill("f10000", "nope", "m1", Side.Yes, OrderSide.Buy, 0.5, 1.0))
    (p,) = engine.positions()
    assert p.size == 50_002


@pytest.mark.parametrize(
    "fill_model, fills",
    [
        (None, 1), ("deterministic", 1), ("GLFT", 1), ("Probabilistic", 1), ("nonsense", 1),
        ("glft", 0),  # intensity 0: never fills
        ("probabilistic", 0),  # queue position 1: never fills
    ],
)
def test_fill_model_names_are_exact(fill_model, fills):
    e = Engine(exchange_type="book_sim", fill_model=fill_model, fill_intensity=0.0, fill_queue_position=1.0)
    e.update_book("m1", [], [(0.50, 10.0)])
    e.submit_order(buy(size=5, price=0.5))
    assert e.tick("m1", 0.0) == fills


def test_book_sim_orders_walk_the_same_book_and_fak_rests_expire():
    e = Engine(exchange_type="book_sim")
    e.update_book("m1", [], [(0.50, 10.0)])
    e.submit_order(buy(size=10, price=0.5))
    e.submit_order(buy(size=10, price=0.51))
    e.submit_order(buy(size=15, price=0.52, time_in_force=TimeInForce.FAK))
    assert e.tick("m1", 0.0) == 3
    assert [f.size for f in e.recent_fills()] == [10.0, 10.0, 10.0]
    assert e.open_orders() == [] and e.status().open_orders == 0  # the FAK's rest of 5 expired
