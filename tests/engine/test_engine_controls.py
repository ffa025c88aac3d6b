"""Engine controls: positions, kill switch, contingent orders, events, netting,
lifecycle, runtime parameters and amendment."""
import json
import math
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, OrderStatus, Side

from engine_helpers import buy


def fill(engine, fid, market, size, price, side=Side.Yes, order_side=OrderSide.Buy, order_id="ext", exchange="paper"):
    engine.process_fill(vt.Fill(fid, order_id, market, side, order_side, price, size, exchange=exchange))


class TestPositions:
    def test_mark_price_and_market_listing(self, engine):
        fill(engine, "f1", "m1", 10, 0.25)
        fill(engine, "f2", "m1", 4, 0.40, side=Side.Long)
        fill(engine, "f3", "m1", 3, 0.60, side=Side.No)
        engine.update_mark_price("m1", Side.Yes, 0.75)
        assert [p.side for p in engine.positions_for_market("m1")] == [Side.Yes, Side.No, Side.Long]
        yes = engine.positions_for_market("m1")[0]
        assert yes.unrealized_pnl == 5.0
        assert engine.status().total_unrealized_pnl == 5.0
        engine.update_mark_price("m1", Side.Yes, math.nan)  # ignored
        engine.update_mark_price("zz", Side.Yes, 0.5)  # no position: nothing
        assert engine.status().total_unrealized_pnl == 5.0
        assert engine.positions_for_market("unknown") == []

    def test_sync_and_snapshot(self, engine, tmp_path):
        assert engine.sync_positions() == 0
        with pytest.raises(ValueError, match="^unknown exchange: kalshi$"):
            engine.sync_positions("kalshi")
        assert engine.snapshot_positions() == 0
        fill(engine, "f1", "m1", 10, 0.25)
        fill(engine, "f2", "m1", 10, 0.35, order_side=OrderSide.Sell)
        assert engine.positions() == []
        assert engine.snapshot_positions() == 1  # flat but with realized P&L

        e = Engine(db_path=str(tmp_path / "s.db"))
        fill(e, "f1", "m1", 10, 0.25)
        assert e.snapshot_positions() == 1
        del e
        rows = sqlite3.connect(tmp_path / "s.db").execute("select market_id, size from position_snapshots").fetchall()
        assert ("m1", 10.0) in rows


class TestKillSwitch:
    def test_blocks_cancels_and_journals(self, tmp_path):
        path = tmp_path / "k.db"
        e = Engine(db_path=str(path))
        e.submit_order(buy(price=0.3))
        reason = 'halt "now" \\ please'
        e.activate_kill_switch(reason)
        with pytest.raises(ValueError) as err:
            e.submit_order(buy(market="m2"))
        assert str(err.value) == f"risk violation: kill switch active: {reason}"
        s = e.status()
        assert s.kill_switch_active and s.kill_switch_reason == reason and s.open_orders == 0
        assert e.open_orders() == []
        e.deactivate_kill_switch()
        assert e.submit_order(buy(market="m2")) == "p2"
        del e
        con = sqlite3.connect(path)
        rows = con.execute("select event_type, details from risk_events order by id").fetchall()
        assert rows[0][0] == "kill_switch_activated" and json.loads(rows[0][1]) == {"reason": reason}
        assert rows[0][1] == json.dumps({"reason": reason}, separators=(",", ":"))
        assert rows[1] == ("kill_switch_deactivated", None)
        canceled = con.execute("select status, status_reason from order_events where order_id='p1' order by id").fetchall()
        assert canceled[-1] == ("canceled", "cancel_all")

    def test_daily_pnl_controls(self, engine):
        fill(engine, "f1", "m1", 10, 0.20)
        fill(engine, "f2", "m1", 10, 0.60, order_side=OrderSide.Sell)  # realized 4
        fill(engine, "f3", "m2", 10, 0.40)
        engine.update_mark_price("m2", Side.Yes, 0.50)  # unrealized 1
        engine.set_daily_baseline(10)
        assert engine.status().daily_pnl == pytest.approx(-5.0)
        engine.update_daily_pnl(math.nan)
        engine.reset_daily_pnl()
        assert engine.status().daily_pnl == 0.0
        engine.set_daily_baseline(math.nan)
        assert math.isnan(engine.status().daily_pnl)
        engine.reset_high_water_mark()
        assert engine.status().daily_pnl == 0.0


class TestContingent:
    def test_validation(self, engine):
        for size, trig, msg in [(0, 0.4, "invalid stop-loss size: 0"), (math.nan, 0.4, "invalid stop-loss size: NaN"),
                                (1, 0, "invalid stop-loss trigger_price: 0")]:
            with pytest.raises(ValueError) as e:
                engine.add_stop_loss("m1", Side.Yes, OrderSide.Sell, size, trig)
            assert str(e.value) == msg
        with pytest.raises(ValueError, match="^invalid take-profit size: inf$"):
            engine.add_take_profit("m1", Side.Yes, OrderSide.Sell, math.inf, 0.6)
        assert engine.pending_contingent_orders() == []

    def test_bracket_round_trip(self, engine):
        entry, sl, tp = engine.submit_bracket(buy(size=10, price=0.50), 0.40, 0.60)
        assert (entry, sl, tp) == ("p1", "contingent_1", "contingent_2")
        legs = {c.id: c for c in engine.pending_contingent_orders()}
        assert legs[sl].linked_order_id == tp and legs[tp].linked_order_id == sl
        assert legs[sl].order_side == OrderSide.Sell
        assert engine.tick("m1", 0.50) == 1
        assert engine.check_contingent_triggers("m1", 0.62) == 1
        assert engine.pending_contingent_orders() == []
        assert engine.check_contingent_triggers("m1", 0.30) == 0
        assert engine.tick("m1", 0.62) == 1
        assert engine.positions() == []
        assert engine.status().total_realized_pnl == pytest.approx(1.1888)

    def test_both_legs_never_fire_together(self, engine):
        engine.submit_bracket(buy(size=10, price=0.50), 0.60, 0.40)  # crossed triggers: both conditions hold
        assert engine.tick("m1", 0.50) == 1  # the legs wait for their entry's fill
        assert engine.check_contingent_triggers("m1", 0.50) == 1
        assert engine.pending_contingent_orders() == []

    def test_refused_child_waits_and_cancel(self, engine):
        fill(engine, "f1", "m1", 5, 0.5)
        cid = engine.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 5, 0.4)
        engine.activate_kill_switch("halt")
        assert engine.check_contingent_triggers("m1", 0.3) == 0
        assert [c.id for c in engine.pending_contingent_orders()] == [cid]
        assert engine.check_contingent_triggers("m1", math.nan) == 0
        assert engine.cancel_contingent(cid) is True and engine.cancel_contingent(cid) is False

    def test_take_profit_on_pnl(self, engine):
        fill(engine, "f1", "m1", 10, 0.25)
        engine.update_mark_price("m1", Side.Yes, 0.45)  # unrealized 2.0
        engine.add_take_profit("m1", Side.Yes, OrderSide.Sell, 10, 0.99, trigger_pnl=2.0)
        assert engine.check_contingent_triggers("m1", 0.45) == 1

    def test_trigger_logs_each_line_once(self):
        code = textwrap.dedent("""
            import _vantrel as vt
            e = vt.Engine()
            e.submit_bracket(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.5), 0.40, 0.60)
            e.tick("m1", 0.5)
            assert e.check_contingent_triggers("m1", 0.62) == 1
        """)
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        env.update(VANTREL_LOG="_vantrel::contingent=debug,_vantrel::engine=info", NO_COLOR="1",
                   PYTHONPATH=os.pathsep.join(sys.path))
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        lines = [ln.split(" ", 1)[1].strip() for ln in r.stdout.splitlines()]
        fired = [ln for ln in lines if "contingent order triggered" in ln]
        # The book's debug line and the engine's summary, one each.
        assert fired == [
            'DEBUG _vantrel::contingent: contingent order triggered id="contingent_2" child="p2"',
            'INFO _vantrel::engine: contingent order triggered contingent="contingent_2" child="p2" market="m1"',
        ]
        assert 'DEBUG _vantrel::contingent: contingent order canceled id="contingent_1"' in lines


class TestEventsNettingLifecycle:
    def test_event_limit_and_netting(self):
        e = Engine(risk_config=vt.RiskConfig(max_position_per_event=10.0))
        e.register_event("E", ["a", "b", "c"])
        fill(e, "f1", "a", 6, 0.5)
        fill(e, "f2", "b", 3, 0.5)
        e.submit_order(buy(market="c", size=1))
        with pytest.raises(ValueError) as err:
            e.submit_order(buy(market="c", size=2, price=0.51))
        assert str(err.value) == "risk violation: event position limit exceeded: projected 11.0 (max 10.0)"
        assert e.event_exposure("E") == 9.0 and e.event_exposure("nope") == 0.0
        assert sorted(p.market_id for p in e.event_positions("E")) == ["a", "b"]
        assert e.market_event_id("a") == "E" and e.market_event_id("x") is None
        e.register_event("E", ["c"])
        assert e.registered_events() == {"E": ["c"]} and e.market_event_id("a") == "E"

    def test_netting_reduces_notional(self):
        # Notional 3*0.40 + 5*0.60 = 4.2; the pair hedges 3 at 0.5 -> 2.7 remains.
        e = Engine(risk_config=vt.RiskConfig(max_portfolio_notional=4.0))
        fill(e, "f1", "a", 3, 0.40)
        fill(e, "f2", "b", 5, 0.60)
        with pytest.raises(ValueError, match="portfolio notional exceeded"):
            e.submit_order(buy(market="c", size=1, price=0.5))
        e.set_netting_pair("a", "b")
        e.set_netting_pair("b", "a")
        assert e.netting_pairs() == [("a", "b")]
        e.submit_order(buy(market="c", size=1, price=0.5))

    # Holdings (market, side, size, entry), the pairs registered, and the notional the check
    # projects for a buy of 1 at 0.50 in a market not held, by hand: the holdings' notional, less
    # for each pair the smaller size times the mean of the two entries, never below 0, plus 0.50.
    NETTED = {
        # 4.20 - 3 x 0.50: a YES against a NO.
        "YES against NO": ([("a", Side.Yes, 3, 0.40), ("b", Side.No, 5, 0.60)], [("a", "b")], "3.20"),
        # Sides are not looked at: two YES holdings are netted alike.
        "YES against YES": ([("a", Side.Yes, 3, 0.40), ("b", Side.Yes, 5, 0.60)], [("a", "b")], "3.20"),
        # Registered twice, in either order: counted once.
        "a pair given twice": ([("a", Side.Yes, 3, 0.40), ("b", Side.No, 5, 0.60)], [("a", "b"), ("b", "a")], "3.20"),
        # A pair one of whose markets is not held hedges nothing.
        "one market held": ([("a", Side.Yes, 3, 0.40)], [("a", "b")], "1.70"),
        # 13.00 less four hedges of 10 x 0.50: below 0, so 0.
        "hedges past the notional": ([("a", Side.Yes, 10, 0.90)] + [(m, Side.No, 10, 0.10) for m in "bcde"],
                                     [("a", m) for m in "bcde"], "0.50"),
    }

    @pytest.mark.parametrize("case", NETTED)
    def test_netting_pairs_lower_only_the_projected_notional(self, case):
        held, pairs, projected = self.NETTED[case]
        e = Engine(risk_config=vt.RiskConfig(max_portfolio_notional=0.1, max_position_per_market=3.0))
        for n, (market, side, size, price) in enumerate(held):
            fill(e, f"f{n}", market, size, price, side=side)
        for a, b in pairs:
            e.set_netting_pair(a, b)
        with pytest.raises(ValueError, match=rf"^risk violation: portfolio notional exceeded: projected {projected} "):
            e.submit_order(buy(market="z", size=1, price=0.5))
        # The per-market limit counts the market's own holding, paired or not.
        with pytest.raises(ValueError, match=rf"^risk violation: position limit exceeded: market a projected "
                                             rf"{held[0][2] + 1}\.0 \(max 3\.0\)$"):
            e.submit_order(buy(market="a", size=1, price=0.5))
        assert sorted((p.market_id, p.size) for p in e.positions()) == sorted((m, s) for m, _, s, _ in held)

    def test_lifecycle(self, engine):
        engine.submit_order(buy(market="soon", price=0.3))
        engine.submit_order(buy(market="later", price=0.3))
        now = time.time()
        engine.set_market_expiry("soon", now + 200)
        engine.set_market_expiry("later", now + 10_000)
        engine.set_market_expiry("gone", now - 1)
        assert engine.is_market_expired("gone") and not engine.is_market_expired("soon")
        assert engine.check_lifecycle() == ["soon"]
        (o,) = [o for o in engine.open_orders()]
        assert o.market_id == "later"
        assert engine.check_lifecycle() == []
        engine.set_lifecycle_lead_secs(-5)
        assert engine.check_lifecycle() == []
        assert set(engine.market_expiries()) == {"soon", "later", "gone"}

    def test_lifecycle_journals_the_cancel(self, tmp_path):
        e = Engine(db_path=str(tmp_path / "l.db"))
        e.submit_order(buy(market="soon", price=0.3))
        e.set_market_expiry("soon", time.time() + 100)
        e.check_lifecycle()
        del e
        row = sqlite3.connect(tmp_path / "l.db").execute(
            "select status, status_reason from order_events order by id desc limit 1").fetchone()
        assert row == ("canceled", "lifecycle_expiry")

    def test_exclusive_methods_refuse_while_engine_is_busy(self, tmp_path):
        # Thread A is inside submit_order with the interpreter lock released, held
        # up by a store that another connection keeps locked; meanwhile an exclusive
        # method fails with the borrow error and a shared one runs.
        path = tmp_path / "busy.db"
        e = Engine(db_path=str(path))
        blocker = sqlite3.connect(path, timeout=0)
        blocker.execute("BEGIN EXCLUSIVE")
        done = []
        t = threading.Thread(target=lambda: done.append(e.submit_order(buy(price=0.3))))
        t.start()
        time.sleep(0.3)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            e.set_market_expiry("m1", 1.0)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            e.register_event("E", ["m1"])
        assert e.exchange_name() == "paper"
        blocker.rollback()
        t.join()
        assert done == ["p1"]
        e.set_market_expiry("m1", 1.0)

    def test_one_lock_around_every_engine_call_lets_the_reconfiguring_ones_in(self):
        # The advice for "Already borrowed": four threads submitting back to back leave a
        # retry no opening, while one threading.Lock taken around every engine call, in
        # every thread, lets each reconfiguring call in.
        e = Engine(risk_config=vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e15,
                                             rate_limit_sustained=10**9, rate_limit_burst=10**9, dedup_window_ms=0))
        lock = threading.Lock()
        stop = threading.Event()
        errors = []

        def trade(i):
            try:
                while not stop.is_set():
                    with lock:
                        e.submit_order(buy(market=f"t{i}", size=1.0, price=0.5))
            except Exception as x:  # noqa: BLE001 - reported below
                errors.append(repr(x))

        threads = [threading.Thread(target=trade, args=(i,), daemon=True) for i in range(4)]
        for t in threads:
            t.start()
        for n in range(300):
            with lock:
                e.set_market_expiry(f"m{n}", 1.0)
        stop.set()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
        assert errors == []
        assert len(e.market_expiries()) == 300 and e.status().open_orders > 0


class TestParamsAndAmend:
    def test_params(self, engine):
        assert engine.get_param("k") is None and engine.get_all_params() == {}
        engine.update_param("k", 3)
        assert engine.get_param("k") == 3.0 and isinstance(engine.get_param("k"), float)
        with pytest.raises(TypeError, match="^argument 'params'"):
            engine.update_params_batch({"a": 1.0, "b": "x"})
        with pytest.raises(TypeError, match="^argument 'params'"):
            engine.update_params_batch([("a", 1.0)])
        assert engine.get_all_params() == {"k": 3.0}
        engine.update_params_batch({"a": 1, "b": 2.5})
        snapshot = engine.get_all_params()
        snapshot["z"] = 1
        assert engine.get_all_params() == {"k": 3.0, "a": 1.0, "b": 2.5}
        assert engine.remove_param("a") is True and engine.remove_param("a") is False

    def test_paper_amend(self, engine):
        engine.submit_order(buy(price=0.30))
        with pytest.raises(ValueError, match="^must specify new_price, new_size, or both$"):
            engine.amend_order("p1")
        with pytest.raises(ValueError, match="^order not found: zz$"):
            engine.amend_order("zz", new_price=0.3)
        assert engine.amend_order("p1", new_price=0.35) == "p1"
        (o,) = engine.open_orders()
        assert (o.price, o.amendment_count, o.status) == (0.35, 1, OrderStatus.Submitted)
        assert engine.tick("m1", 0.35) == 1

    @pytest.mark.parametrize("new_size, status, reason", [(3.0, OrderStatus.Filled, None),
                                                           (2.0, OrderStatus.Canceled, "amended")])
    def test_amend_to_filled_size_or_below_ends_the_order(self, tmp_path, new_size, status, reason):
        # Nothing is left to fill: the order ends (journalled), at the venue too, instead
        # of staying open with nothing remaining.
        e = Engine(paper_partial_fill_ratio=0.3, db_path=str(tmp_path / "amend.db"))
        e.submit_order(buy(size=10, price=0.5))
        e.tick("m1", 0.5)  # 3 filled
        assert e.amend_order("p1", new_size=new_size) == "p1"
        assert e.open_orders() == [] and e.status().open_orders == 0
        assert e.db_open_order_ids() == []
        assert e.tick("m1", 0.4) == 0  # the paper exchange no longer holds it
        with pytest.raises(ValueError, match="^order is not open: p1"):
            e.amend_order("p1", new_price=0.45)
        o = vth.engine_order(e, "p1")
        assert (o.status, o.status_reason, o.filled_size, o.remaining_size) == (status, reason, 3.0, 0.0)

    def test_amend_terminal_and_risk(self, engine):
        engine.submit_order(buy(price=0.3))
        engine.cancel("p1")
        with pytest.raises(ValueError, match="^order is not open: p1"):
            engine.amend_order("p1", new_price=0.31)
        engine.submit_order(buy(market="m2", price=0.3))
        with pytest.raises(ValueError, match="risk violation: invalid price: 1.5"):
            engine.amend_order("p2", new_price=1.5)
        (o,) = engine.open_orders()
        assert o.price == 0.3 and o.amendment_count == 0


@pytest.mark.parametrize(
    "kind, order_side, trigger, price, trigger_pnl, fires",
    [
        ("stop", OrderSide.Sell, 0.40, 0.40, None, True),
        ("stop", OrderSide.Sell, 0.40, 0.41, None, False),
        ("stop", OrderSide.Buy, 0.60, 0.60, None, True),
        ("stop", OrderSide.Buy, 0.60, 0.59, None, False),
        ("take", OrderSide.Sell, 0.60, 0.60, None, True),
        ("take", OrderSide.Sell, 0.60, 0.59, None, False),
        ("take", OrderSide.Buy, 0.40, 0.40, None, True),
        ("take", OrderSide.Buy, 0.40, 0.41, None, False),
        ("take", OrderSide.Sell, 0.60, 0.50, 0.0, True),  # flat market: P&L 0.0 reaches 0.0
        ("take", OrderSide.Sell, 0.60, 0.50, 0.1, False),
        ("take", OrderSide.Sell, 0.60, 0.50, math.nan, False),
    ],
)
def test_trigger_conditions(engine, kind, order_side, trigger, price, trigger_pnl, fires):
    # The paper account holds 1 Yes of m1: a sell is its exit; a buy, which reduces nothing
    # held, is an order of its own size (a breakout entry). Both send their size when they
    # fire.
    fill(engine, "f1", "m1", 1, 0.5)
    if kind == "stop":
        cid = engine.add_stop_loss("m1", Side.Yes, order_side, 1, trigger)
    else:
        cid = engine.add_take_profit("m1", Side.Yes, order_side, 1, trigger, trigger_pnl)
    assert engine.check_contingent_triggers("other", price) == 0
    assert engine.check_contingent_triggers("m1", price) == int(fires)
    assert [c.id for c in engine.pending_contingent_orders()] == ([] if fires else [cid])
    sent = [o for o in engine.open_orders() if o.market_id == "m1"]
    assert [(o.order_type, o.time_in_force, o.price, o.order_side, o.size) for o in sent] == (
        [(vt.OrderType.Market, vt.TimeInForce.FOK, price, order_side, 1.0)] if fires else [])


def test_event_queries_with_repeated_markets(engine):
    fill(engine, "f1", "a", 2, 0.5)
    fill(engine, "f2", "a", 1, 0.5, side=Side.No)
    fill(engine, "f3", "b", 4, 0.5)
    engine.register_event("E", ["a", "a", "c"])
    assert engine.event_exposure("E") == 6.0  # a counted twice
    assert sorted((p.market_id, int(p.side)) for p in engine.event_positions("E")) == [("a", 0), ("a", 1)]
    engine.register_event("F", [])
    assert math.copysign(1.0, engine.event_exposure("F")) == -1.0
    assert engine.registered_events() == {"E": ["a", "a", "c"], "F": []}


def test_amend_buy_takes_its_own_remainder_out_of_the_exposure():
    # Holding 10 and resting a buy of 5 at 0.5 under a 15 per-market limit: amended to
    # 10, the check sees 10 - 5 = 5 held (projected 15 passes), not 10 + 10.
    e = Engine(risk_config=vt.RiskConfig(max_position_per_market=15.0))
    fill(e, "f1", "m1", 10, 0.40)
    e.submit_order(buy(size=5, price=0.5))
    with pytest.raises(ValueError, match="position limit exceeded"):
        e.submit_order(buy(size=6, price=0.45))
    assert e.amend_order("p1", new_size=10) == "p1"
    (o,) = e.open_orders()
    assert (o.size, o.remaining_size, o.amendment_count) == (10.0, 10.0, 1)
    with pytest.raises(ValueError, match=r"projected 16\.0 \(max 15\.0\)"):
        e.amend_order("p1", new_size=16)  # 10 - 10 held + 16
    assert e.open_orders()[0].size == 10.0


def test_cancel_after_partial_fill_and_price_amend_allows_resend():
    # The in-place amendment checks the order as it stands, so the fingerprint a
    # later cancel forgets is the one the amendment recorded.
    e = Engine(paper_partial_fill_ratio=0.5)
    e.submit_order(buy(size=10, price=0.5))
    e.tick("m1", 0.5)
    assert e.amend_order("p1", new_price=0.45) == "p1"
    e.cancel("p1")
    # An order for the size that happened to remain is not a duplicate of anything.
    assert e.submit_order(buy(size=5, price=0.45)) == "p2"
    assert e.submit_order(buy(size=10, price=0.45)) == "p3"
