"""The engine keeps the newest 1,000 fills it booked, oldest first, whatever batches brought
them: a batch that crosses the bound, one that fills it exactly, fills handed in one by one. It
remembers the ids of the fills it has seen, up to 50,000: past them the oldest 10,000 go, and
a fill under one of those ids books again."""
import pytest

import _vantrel as vt

from engine_helpers import buy

KEPT = 1000
RAISED = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, rate_limit_sustained=2**32 - 1,
                       rate_limit_burst=2**32 - 1)


@pytest.mark.parametrize("batches", [[7], [1000], [999, 2], [600, 600], [300, 300, 300, 300, 1], [2500]])
def test_paper_batches_keep_the_newest_fills_in_order(batches):
    e = vt.Engine(risk_config=RAISED)
    size_of = {}
    n = 0
    for count in batches:
        for _ in range(count):
            size = 1.0 + n * 0.001  # each order its own size (and its own duplicate fingerprint)
            size_of[e.submit_order(buy("m1", size, 0.40))] = size
            n += 1
        assert e.tick("m1", 0.40) == count  # the whole batch fills at one tick
    recent = e.recent_fills()
    first = max(n - KEPT, 0) + 1
    assert [f.fill_id for f in recent] == [f"paper_fill_{i}" for i in range(first, n + 1)]
    assert all(f.size == size_of[f.order_id] for f in recent)
    assert e.status().open_orders == 0


@pytest.mark.parametrize("count", [999, 1000, 1001, 2001])
def test_fills_handed_in_one_by_one_keep_the_newest_in_order(count):
    e = vt.Engine(risk_config=RAISED)
    for i in range(count):
        e.process_fill(vt.Fill(f"f{i}", "none", "m9", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 1.0 + i))
    recent = e.recent_fills()
    first = max(count - KEPT, 0)
    assert [(f.fill_id, f.size) for f in recent] == [(f"f{i}", 1.0 + i) for i in range(first, count)]


@pytest.fixture(scope="module")
def past_the_seen_bound():
    e = vt.Engine(risk_config=RAISED)
    for i in range(50_001):
        e.process_fill(vt.Fill(f"f{i}", "none", "m9", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 1.0))
    return e


def held(e):
    return sum(p.size for p in e.positions())


@pytest.mark.parametrize("fill_id, books", [("f0", True), ("f9999", True), ("f10000", False), ("f50000", False)])
def test_past_the_bound_the_oldest_seen_ids_are_forgotten(past_the_seen_bound, fill_id, books):
    e = past_the_seen_bound
    before, kept = held(e), [f.fill_id for f in e.recent_fills()]
    e.process_fill(vt.Fill(fill_id, "none", "m9", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 1.0))
    assert held(e) == before + (1.0 if books else 0.0)
    # Booked: the newest kept fill is it; passed over: the kept fills are as they were (the
    # cases share one engine, in whatever order the run takes them).
    assert [f.fill_id for f in e.recent_fills()] == (kept[1:] + [fill_id] if books else kept)
    e.process_fill(vt.Fill(fill_id, "none", "m9", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 1.0))  # seen now
    assert held(e) == before + (1.0 if books else 0.0)
