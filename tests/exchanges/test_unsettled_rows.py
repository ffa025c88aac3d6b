"""A row no look-up has settled stays New in the journal: an order whose answer never came,
which its venue placed and filled, is not ended Canceled with nothing filled by a cancel of
every order (or the release) whose look-up of it could not say, though that cancel reached
the whole account. The look-up that later settles it books it as the venue holds it: the
order filled, its fills once. Against the stateful fakes (fakes/venue.py)."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.settle_kit import ROWS, held_size, lose

NEW = vt.OrderStatus.New
LOOKUP = {"alpaca": "lookup", "kalshi": "orders", "hyperliquid": "order_status", "polymarket": "order"}


@pytest.mark.parametrize("then", ["cancel_all", "kill switch", "release"])
@pytest.mark.parametrize("key", sorted(LOOKUP))
def test_a_cancel_whose_look_up_fails_leaves_the_row_new_until_a_look_up_settles_it(fake_http, tmp_path, key, then):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    db = tmp_path / "rows.db"
    e = row.engine(venue, db)
    o = lose(row, venue, e, "done_drop", size=2.0)
    venue.match()  # the venue placed it and filled it
    (placed,) = venue.orders
    vth.set_unanswered_window(e, 0)
    venue.fault(LOOKUP[key], "503")  # the cancel's look-up of it fails
    if then == "release":
        del e
        e = row.engine(venue, db)
    elif then == "kill switch":
        e.activate_kill_switch("halt")
    else:
        e.cancel_all()
    (row_new,) = [x for x in e.db_open_orders() if x.id == o.id]
    assert (row_new.status, row_new.filled_size) == (NEW, 0.0)
    if then != "release":
        assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)]
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 0)
    e.recover_state()
    e.poll_fills()
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    assert held_size(e, row.market["id"]) == 2.0
    assert placed["filled"] == 2.0
    if then != "release":
        assert vth.engine_order(e, placed["id"]).status == vt.OrderStatus.Filled
