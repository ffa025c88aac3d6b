"""Coinbase's and Hyperliquid's cancel-alls end what the venue no longer holds, against
their stateful fakes: of three orders, the venue canceled one on its own and filled another;
the cancel-all's answer names them not open (Coinbase: UNKNOWN_CANCEL_ORDER, and
ORDER_IS_FULLY_FILLED for the filled one, in its batch answer; Hyperliquid: "never placed, already canceled, or filled" to the cancel of an order
its open-order listing no longer names), so they end once the venue's fills are booked, the
filled one Filled, and the release's ERROR names none of them. Only the resting one is
canceled. The same after a restart, for an earlier run's orders."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import log_lines
from exchanges.restart_kit import child_session, engine, new_venue
from exchanges.test_orders_the_venue_ended import held, three_orders_two_ended

CASES = [(name, op, restarted) for name in ("coinbase", "hyperliquid")
         for op in ("cancel_all", "kill switch") for restarted in (False, True)]
CASES += [(name, "release", True) for name in ("coinbase", "hyperliquid")]


@pytest.mark.parametrize("name, op, restarted", CASES)
def test_a_cancel_all_ends_what_the_venue_no_longer_holds(fake_http, tmp_path, run_logged, name, op, restarted):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "ends.db"
    e, rests, expired, filled = three_orders_two_ended(name, venue, db, restarted)
    if op == "release":
        # The release of an engine whose journal holds the three open: its cancel-all names
        # the two the venue no longer holds not open, and its ERROR names none of them.
        r = run_logged(child_session(name, venue, db, """
e.recover_state()
del e
import gc
gc.collect()
"""), log="info")
        assert r.returncode == 0, r.stderr
        assert f"{name}: canceled all orders" in r.stdout, r.stdout
        assert not [ln for ln in log_lines(r.stdout, "_vantrel::engine") if "left open at the venue" in ln], r.stdout
        e = engine(name, venue, db)
        e.recover_state()
        e.poll_fills()
    else:
        if restarted:
            e = engine(name, venue, db)
            assert sorted(e.db_open_order_ids()) == sorted([rests, expired, filled])
        if op == "cancel_all":
            assert e.cancel_all() == 1
        else:
            e.activate_kill_switch("halt")
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert held(e) == 4.0
    if not restarted and op != "release":
        assert vth.engine_order(e, rests).status == vt.OrderStatus.Canceled
        assert vth.engine_order(e, filled).status == vt.OrderStatus.Filled
        assert (vth.engine_order(e, expired).status, vth.engine_order(e, expired).status_reason) == \
            (vt.OrderStatus.Canceled, "not open at the venue")
