"""The engine's order book keeps every open order and the newest 10,000 finished ones
(filled, canceled, rejected): past that bound the order that finished first leaves by
itself, as `evict_stale_orders` takes finished orders by age. A late fill of an order
that has left is checked as it was while the order was held. Orders are read by id
through the test-only hook _vantrel_testing.engine_order."""
import math

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from engine_helpers import buy

KEPT = 10_000  # the bound the README names
RISK = dict(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9,
            rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1, dedup_window_ms=0)


def engine():
    return vt.Engine(risk_config=vt.RiskConfig(**RISK))


def held(e, order_id):
    return vth.engine_order(e, order_id) is not None


def test_past_the_bound_the_first_finished_leave_and_open_orders_stay():
    e = engine()
    resting = [e.submit_order(buy("rest", 1.0, 0.05)) for _ in range(5)]
    early = [e.submit_order(buy("m2", 1.0, 0.40)) for _ in range(KEPT)]
    late = [e.submit_order(buy("m1", 1.0, 0.50)) for _ in range(500)]
    # The later orders finish first: they are the ones to leave.
    assert e.tick("m1", 0.50) == 500
    assert e.tick("m2", 0.40) == KEPT
    assert not any(held(e, i) for i in late)
    assert all(vth.engine_order(e, i).status == vt.OrderStatus.Filled for i in early)
    assert sorted(o.id for o in e.open_orders()) == sorted(resting)
    assert e.status().open_orders == 5

    # A resting order placed before them all is still cancellable; finishing, it
    # takes the place of the oldest finished one.
    e.cancel(resting[0])
    assert vth.engine_order(e, resting[0]).status == vt.OrderStatus.Canceled
    assert not held(e, early[0]) and held(e, early[1])
    assert sorted(o.id for o in e.open_orders()) == sorted(resting[1:])


def test_the_order_book_stays_bounded_over_many_more_orders_than_the_bound():
    e = engine()
    resting = e.submit_order(buy("rest", 1.0, 0.05))
    for block in range(3):
        for _ in range(KEPT):
            e.submit_order(buy(f"m{block}", 1.0, 0.30))
        e.cancel_market(f"m{block}")
    assert [o.id for o in e.open_orders()] == [resting]
    # Every finished order held is evicted by age: exactly the bound's worth.
    assert e.evict_stale_orders(-1.0) == KEPT


# A buy of 10 at 0.50, filled or canceled, then late fills of (price, size) each; the
# sizes the position gains from each. Nothing is left of a filled order; a fill worse
# than the limit is refused; a canceled order's rest takes late fills up to its size.
LATE_FILLS = [
    pytest.param("filled", [(0.50, 1.0)], [0.0], id="filled-nothing-left"),
    pytest.param("canceled", [(0.60, 4.0)], [0.0], id="canceled-worse-than-limit"),
    pytest.param("canceled", [(0.50, 4.0), (0.50, 8.0), (0.50, 1.0)], [4.0, 6.0, 0.0], id="canceled-rest-used-up"),
    pytest.param("canceled", [(0.50, 14.0)], [10.0], id="canceled-cut-to-rest"),
]


@pytest.mark.parametrize("evicted_by", [None, "age", "bound"])
@pytest.mark.parametrize("finish, fills, gains", LATE_FILLS)
def test_a_late_fill_is_checked_the_same_whether_its_order_was_evicted_or_not(evicted_by, finish, fills, gains):
    e = engine()
    oid = e.submit_order(buy("m1", 10.0, 0.50))
    if finish == "filled":
        assert e.tick("m1", 0.50) == 1
    else:
        e.cancel(oid)
    if evicted_by == "age":
        assert e.evict_stale_orders(-1.0) == 1
    elif evicted_by == "bound":
        for _ in range(KEPT):
            e.submit_order(buy("m9", 1.0, 0.30))
        e.cancel_all()
    assert held(e, oid) == (evicted_by is None)

    def size():
        return sum(p.size for p in e.positions_for_market("m1"))

    for n, ((price, fill_size), gain) in enumerate(zip(fills, gains)):
        before = size()
        e.process_fill(vt.Fill(f"late-{n}", oid, "m1", vt.Side.Yes, vt.OrderSide.Buy, price, fill_size,
                               exchange="paper"))
        assert size() - before == pytest.approx(gain)


@pytest.mark.parametrize("max_age, evicted", [(300.0, 0), (-1.0, 2), (math.nan, 0)])
def test_evict_stale_orders_takes_finished_orders_older_than_the_age(max_age, evicted):
    e = vt.Engine()
    filled = e.submit_order(buy("m1", price=0.50))
    canceled = e.submit_order(buy("m2", price=0.30))
    resting = e.submit_order(buy("m3", price=0.20))
    assert e.tick("m1", 0.50) == 1
    e.cancel(canceled)
    assert e.evict_stale_orders(max_age) == evicted
    assert held(e, filled) == held(e, canceled) == (evicted == 0)
    assert [o.id for o in e.open_orders()] == [resting]
    e.cancel(resting)
    assert e.open_orders() == [] and e.status().open_orders == 0
