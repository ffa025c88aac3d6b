"""Submissions on one thread while another thread ticks the same market.

`submit_order` releases the interpreter lock around the venue call, so a tick on
another thread can fill an order after the venue accepted it and before the
engine re-keyed its provisional order under the venue's id. Such a fill must
still reach the order: afterwards no order is left open, and the open-order
count, the order store, the positions and the journal agree.
"""
import sys
import threading

import pytest

import _vantrel as vt

from engine_helpers import buy

RISK = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12,
                     rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1)


def race(engine, n):
    """Submits n distinct buys at 0.50 on one thread while another ticks the market at 0.50."""
    done = threading.Event()
    errors = []

    def submitter():
        try:
            for i in range(n):
                engine.submit_order(buy("m", 1.0 + i * 1e-6, 0.50))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
        finally:
            done.set()

    def ticker():
        while not done.is_set():
            engine.tick("m", 0.50)
        engine.tick("m", 0.50)  # fills whatever the last submissions left resting

    threads = [threading.Thread(target=submitter), threading.Thread(target=ticker)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # hand the interpreter lock back and forth often
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    return sum(1.0 + i * 1e-6 for i in range(n))


@pytest.mark.parametrize("round_", range(5))
def test_fills_that_race_the_rekey_reach_their_orders(round_):
    # A round loses an order to the race a few times in 20,000 when fills are not
    # kept for the re-key; five rounds make a miss all but certain to show.
    e = vt.Engine(risk_config=RISK)
    total = race(e, 20_000)
    assert e.status().open_orders == 0
    assert e.open_orders() == []
    positions = e.positions()
    assert len(positions) == 1
    assert positions[0].size == pytest.approx(total, rel=1e-12)
    assert len(e.recent_fills()) == 1000


def test_journal_agrees_after_the_race(tmp_path):
    # With a store, each order's last journalled state is its final one: nothing
    # the venue filled is listed as still open.
    e = vt.Engine(risk_config=RISK, db_path=str(tmp_path / "race.db"))
    race(e, 600)
    assert e.status().open_orders == 0
    assert e.db_open_order_ids() == []
