"""The engine's main road on the simulated venues: construct, submit, match, fill, cancel."""
import math
import time
import sqlite3

import pytest

import _vantrel as vt
from _vantrel import Engine, OrderSide, OrderStatus, Side, TimeInForce

from engine_helpers import buy


def test_default_engine():
    e = Engine()
    assert e.exchange_name() == "paper" and e.exchange_count() == 1 and e.exchange_names() == ["paper"]
    s = e.status()
    assert (s.running, s.kill_switch_active, s.kill_switch_reason, s.open_orders, s.active_positions,
            s.total_realized_pnl, s.total_unrealized_pnl, s.daily_pnl, s.uptime_secs) == \
        (True, False, None, 0, 0, 0.0, 0.0, 0.0, 0)
    assert Engine.__text_signature__.startswith('(risk_config=None, paper_fee_rate=0.001, exchange_type="paper"')
    assert Engine.__text_signature__.endswith('funder=None, signature_type=0)')


@pytest.mark.parametrize("name", ["Kalshi", "", "nonsense", "paper"])
def test_unrecognised_type_builds_paper(name):
    assert Engine(exchange_type=name).exchange_name() == "paper"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"paper_partial_fill_ratio": 0.0}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got 0"),
        ({"paper_partial_fill_ratio": math.nan}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got NaN"),
        ({"paper_partial_fill_ratio": 1.0000001, "exchange_type": "kalshi"}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got 1.0000001"),
        ({"paper_fee_rate": -0.001}, ValueError,
         "validation error: maker_fee_rate must be non-negative and finite, got -0.001"),
        ({"paper_fee_rate": -0.001, "paper_maker_fee_rate": 0.0}, ValueError,
         "validation error: taker_fee_rate must be non-negative and finite, got -0.001"),
        ({"paper_fee_rate": None}, TypeError, None),
        ({"latency_ticks": -1}, OverflowError, None),
        ({"signature_type": 256}, OverflowError, None),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        Engine(**kwargs)
    if message:
        assert str(e.value) == message


def test_book_sim_accepts_negative_fee():
    assert Engine(exchange_type="book_sim", paper_fee_rate=-0.001).exchange_name() == "book_sim"


def test_paper_round_trip(engine):
    oid = engine.submit_order(buy())
    assert oid == "p1"
    (o,) = engine.open_orders()
    assert o.id == "p1" and o.status == OrderStatus.Submitted and o.exchange == "paper"
    assert engine.tick("m1", 0.51) == 0
    assert engine.tick("m1", 0.50) == 1
    (f,) = engine.recent_fills()
    assert (f.fill_id, f.order_id, f.price, f.size, f.is_maker, f.exchange) == ("paper_fill_1", "p1", 0.5, 10.0, False,
                                                                              "paper")
    assert f.fee == pytest.approx(0.005, abs=1e-15)
    s = engine.status()
    assert s.open_orders == 0 and s.active_positions == 1
    assert s.total_realized_pnl == pytest.approx(-0.005)
    assert engine.open_orders() == []


def test_partial_fill_ratio_halves_remaining():
    e = Engine(paper_partial_fill_ratio=0.5)
    e.submit_order(buy(size=10))
    sizes = []
    for _ in range(4):
        e.tick("m1", 0.5)
        sizes.append(e.recent_fills()[-1].size)
    assert sizes == [5.0, 2.5, 1.25, 0.625]
    (o,) = e.open_orders()
    assert o.status == OrderStatus.PartiallyFilled and o.filled_size == 9.375


def test_expired_orders_follow_in_the_engine():
    e = Engine(paper_partial_fill_ratio=0.5)
    e.submit_order(buy(size=10, time_in_force=TimeInForce.FAK))
    e.submit_order(buy(market="m2", price=0.40, time_in_force=TimeInForce.FOK))
    assert e.status().open_orders == 2
    assert e.tick("m1", 0.5) == 1  # FAK fills half; the rest expires
    assert e.tick("m2", 0.5) == 0  # FOK not reached; expires
    assert e.status().open_orders == 0
    assert e.open_orders() == []


@pytest.mark.parametrize(
    "request_, message",
    [
        (buy(price=1.5), "risk violation: invalid price: 1.5 (must be 0.01-0.99)"),
        (buy(size=60), "risk violation: invalid size: 60 (must be > 0 and <= 50)"),
    ],
)
def test_risk_refusal_leaves_nothing(request_, message, tmp_path):
    db = tmp_path / "s.db"
    e = Engine(db_path=str(db))
    with pytest.raises(ValueError) as err:
        e.submit_order(request_)
    assert str(err.value) == message
    assert e.open_orders() == [] and e.status().open_orders == 0
    del e
    rows = sqlite3.connect(db).execute("select count(*) from order_events").fetchone()[0]
    assert rows == 0


def test_duplicate_then_cancel_allows_resend(engine):
    engine.submit_order(buy())
    with pytest.raises(ValueError, match="duplicate order detected within dedup window"):
        engine.submit_order(buy())
    engine.cancel("p1")
    assert engine.submit_order(buy()) == "p2"
    (o,) = [o for o in engine.open_orders() if o.id == "p2"]
    assert o.status == OrderStatus.Submitted


def test_cancel_errors(engine):
    with pytest.raises(RuntimeError) as e:
        engine.cancel("zzz")
    assert str(e.value) == "order error: order not found: zzz"
    engine.submit_order(buy())
    engine.tick("m1", 0.5)
    with pytest.raises(RuntimeError, match="order error: order not found: p1"):
        engine.cancel_order("p1")


def test_cancel_all_and_market(engine):
    engine.submit_order(buy(market="a", price=0.3))
    engine.submit_order(buy(market="b", price=0.3))
    engine.submit_order(buy(market="b", price=0.31))
    assert engine.cancel_market("b") == 2
    assert [o.market_id for o in engine.open_orders()] == ["a"]
    assert engine.cancel_all() == 1
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.cancel_all() == 0


def test_market_order_and_quotes(engine):
    oid = engine.submit_market_order("m1", Side.Yes, OrderSide.Buy, 5)
    assert engine.tick("m1", 0.42) == 1
    assert engine.recent_fills()[-1].price == 0.42
    ids = engine.submit_quotes("m2", [vt.Quote(0.40, 0.45, 2), vt.Quote(0.38, 0.47, 3)], Side.Yes)
    assert len(ids) == 4
    orders = {o.id: o for o in engine.open_orders()}
    assert [(orders[i].order_side, orders[i].price) for i in ids] == [
        (OrderSide.Buy, 0.40), (OrderSide.Sell, 0.45), (OrderSide.Buy, 0.38), (OrderSide.Sell, 0.47)]
    assert engine.submit_quotes("m2", [], Side.Yes) == []
    with pytest.raises(TypeError):
        engine.submit_quotes("m2", "x", Side.Yes)
    assert oid not in orders


def test_unknown_exchange(engine):
    with pytest.raises(ValueError, match="^unknown exchange: kalshi$"):
        engine.submit_order(buy(), exchange="kalshi")
    assert engine.tick("m1", 0.5, exchange="kalshi") == 0
    with pytest.raises(ValueError, match="^unknown exchange: x$"):
        engine.update_book("m1", [], [], exchange="x")
    with pytest.raises(ValueError, match="^update_book is only supported on BookSim exchanges$"):
        engine.update_book("m1", [(0.4, 1.0)], [(0.6, 1.0)])
    with pytest.raises(ValueError, match="mid_price must be finite and positive, got 0"):
        engine.tick("m1", 0.0)


def test_fill_processing_dedup_and_recent_bound(engine):
    fills = [vt.Fill(f"f{i}", "nope", "m9", Side.Yes, OrderSide.Buy, 0.5, 1.0) for i in range(1200)]
    for f in fills:
        engine.process_fill(f)
    engine.process_fill(fills[-1])
    recent = engine.recent_fills()
    assert len(recent) == 1000 and recent[0].fill_id == "f200" and recent[-1].fill_id == "f1199"
    assert engine.status().active_positions == 1


def test_fill_on_canceled_order_keeps_status(engine):
    engine.submit_order(buy(price=0.3))
    engine.cancel("p1")
    engine.process_fill(vt.Fill("x1", "p1", "m1", Side.Yes, OrderSide.Buy, 0.3, 4))
    assert engine.status().open_orders == 0
    assert engine.open_orders() == []


def test_evict_stale_orders(engine):
    engine.submit_order(buy(price=0.3))
    engine.submit_order(buy(market="m2", price=0.3))
    engine.cancel("p1")
    assert engine.evict_stale_orders() == 0
    assert engine.evict_stale_orders(-1.0) == 1
    assert [o.id for o in engine.open_orders()] == ["p2"]


class TestBookSim:
    ASKS = [(0.50, 10.0), (0.55, 10.0), (0.60, 10.0)]

    def test_walks_levels(self):
        e = Engine(exchange_type="book_sim")
        e.update_book("m1", [(0.45, 10.0)], self.ASKS)
        oid = e.submit_order(buy(size=15, price=0.55))
        assert oid == "bs1"
        assert e.tick("m1", 0.0) == 1
        (f,) = e.recent_fills()
        assert f.fill_id == "bs_fill_1" and f.size == 15 and f.token_id is None
        assert f.price == (0.50 * 10 + 0.55 * 5) / 15 == 0.5166666666666667

    def test_temporary_impact(self):
        e = Engine(exchange_type="book_sim", impact_temporary_bps=100)
        e.update_book("m1", [], [(0.50, 10.0), (0.52, 10.0)])
        e.submit_market_order("m1", Side.Yes, OrderSide.Buy, 20)
        assert e.tick("m1", 0.5) == 1
        f = e.recent_fills()[-1]
        assert f.price == pytest.approx((0.50 * 10 + 0.62 * 10) / 20, abs=1e-12)

    def test_fok_without_depth_expires(self):
        e = Engine(exchange_type="book_sim")
        e.update_book("m1", [], [(0.50, 10.0)])
        e.submit_order(buy(size=15, price=0.55, time_in_force=TimeInForce.FOK))
        assert e.tick("m1", 0.5) == 0
        assert e.status().open_orders == 0

    def test_latency_and_timestamp(self):
        e = Engine(exchange_type="book_sim", latency_ticks=2)
        e.update_book("m1", [], [(0.50, 10.0)], timestamp=12.5)
        e.submit_order(buy(size=5, price=0.5))
        assert e.tick("m1", 0.0) == 0
        assert e.tick("m1", 0.0) == 1
        assert e.recent_fills()[0].timestamp == 12.5

    @pytest.mark.parametrize("model", ["probabilistic", "glft"])
    def test_seeded_models_are_reproducible(self, model):
        def run(seed):
            e = Engine(exchange_type="book_sim", fill_model=model, rng_seed=seed, fill_lambda=5.0,
                       risk_config=vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e6))
            for i in range(30):
                e.update_book("m1", [(0.40, 5.0)], [(0.45, 3.0), (0.50, 3.0), (0.55, 3.0)])
                e.submit_order(buy(size=4, price=0.55 - i * 0.0001))
                e.tick("m1", 0.0)
            return [(f.price, f.size) for f in e.recent_fills()]

        a, b = run(12345), run(None)
        assert a == b and len(a) > 0
        assert run(7) != a


def test_store_rows(tmp_path):
    path = tmp_path / "run.db"
    e = Engine(db_path=str(path))
    e.submit_order(buy())
    e.tick("m1", 0.5)
    del e
    con = sqlite3.connect(path)
    fills = con.execute("select fill_id, order_id, market_id, side, order_side, price, size from fills").fetchall()
    assert fills == [("paper_fill_1", "p1", "m1", "yes", "buy", 0.5, 10.0)]
    statuses = [r[0] for r in con.execute("select status from order_events order by id")]
    assert statuses == ["new", "submitted", "filled"]  # "new": journalled before its request left


def test_restart_on_same_store_keeps_trading(tmp_path):
    path = str(tmp_path / "run.db")
    e = Engine(db_path=path)
    e.submit_order(buy())
    e.tick("m1", 0.5)
    del e
    e2 = Engine(db_path=path)
    oid = e2.submit_order(buy(market="m2"))
    assert oid != "p1"
    assert e2.tick("m2", 0.5) == 1
    del e2
    con = sqlite3.connect(path)
    assert con.execute("select count(distinct fill_id) from fills").fetchone()[0] == 2


def test_failed_construction_opens_no_store(tmp_path):
    path = tmp_path / "sub" / "never.db"
    with pytest.raises(ValueError, match="maker_fee_rate"):
        Engine(paper_fee_rate=-1.0, db_path=str(path))
    with pytest.raises(ValueError, match="paper_partial_fill_ratio"):
        Engine(paper_partial_fill_ratio=2.0, db_path=str(path))
    assert not path.exists() and not path.parent.exists()
    assert Engine(db_path="").has_persistence() is False


def test_book_sim_fills_carry_clock_time_after_a_zero_timestamp():
    e = Engine(exchange_type="book_sim")
    e.update_book("m1", [], [(0.50, 10.0)], timestamp=12.5)
    e.update_book("m1", [], [(0.50, 10.0)])  # timestamp 0.0: back to the wall clock
    e.submit_order(buy(size=1, price=0.5))
    before = time.time()
    assert e.tick("m1", 0.0) == 1
    assert before - 1 <= e.recent_fills()[0].timestamp <= time.time() + 1


@pytest.mark.parametrize("bulk", ["cancel_all", "cancel_market"])
def test_only_a_single_cancel_forgets_the_duplicate_fingerprint(engine, bulk):
    engine.submit_order(buy(price=0.3))
    if bulk == "cancel_all":
        assert engine.cancel_all() == 1
    else:
        assert engine.cancel_market("m1") == 1
    with pytest.raises(ValueError, match="duplicate order detected within dedup window"):
        engine.submit_order(buy(price=0.3))
    assert engine.open_orders() == []


@pytest.mark.parametrize("primary", ["paper", "book_sim"])
def test_a_fill_handed_in_without_its_venue_books_under_the_primary_one(primary):
    """A take-profit by P&L reads its venue's positions: the fill must be booked there."""
    engine = Engine(exchange_type=primary)
    engine.process_fill(vt.Fill("f1", "elsewhere-1", "M", Side.Yes, OrderSide.Buy, 0.40, 10.0))
    engine.update_mark_price("M", Side.Yes, 0.90)  # (0.90 - 0.40) x 10 = 5.0
    assert [(p.exchange, p.size, p.unrealized_pnl) for p in engine.positions()] == [(primary, 10.0, 5.0)]
    assert [f.exchange for f in engine.recent_fills()] == [primary]
    # Its trigger price is out of reach: only the P&L can fire it.
    engine.add_take_profit("M", Side.Yes, OrderSide.Sell, 10.0, 0.99, trigger_pnl=5.0)
    assert engine.check_contingent_triggers("M", 0.50) == 1
    assert engine.pending_contingent_orders() == []


def test_a_fill_handed_in_without_its_venue_books_under_its_orders_venue():
    engine = Engine(exchange_type="book_sim")
    engine.add_exchange("paper")
    oid = engine.submit_order(buy(price=0.40, size=5.0), exchange="paper")
    engine.process_fill(vt.Fill("f1", oid, "m1", Side.Yes, OrderSide.Buy, 0.40, 5.0))
    assert [(p.exchange, p.size) for p in engine.positions()] == [("paper", 5.0)]
    assert engine.status().open_orders == 0  # the order is filled
