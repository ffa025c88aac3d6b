"""A bracket whose entry's answer is lost keeps its legs: submit_bracket raises as the
submission does ("exchange error: ..."), and its stop-loss and take-profit wait on the entry,
listed by pending_contingent_orders(), under its provisional id. Found at its venue (the
look-up once its window has passed), the legs protect the order found, as they would have:
a price through the stop sells what it filled. Never placed, they end with it. Against the
stateful fakes (fakes/venue.py)."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.settle_kit import ROWS, held_size

NEW = vt.OrderStatus.New


@pytest.mark.parametrize("fate", ["placed and filled", "never placed"])
@pytest.mark.parametrize("key", ["alpaca", "kalshi", "hyperliquid", "polymarket"])
def test_a_bracket_whose_entry_is_lost_keeps_its_legs(fake_http, tmp_path, key, fate):
    row = ROWS[key]
    price = row.market["price"]
    below = price * 0.5
    venue = row.venue(fake_http(), tmp_path, mark=below)  # the stop's market sale executes at `below`
    e = row.engine(venue, tmp_path / "bracket.db")
    market = row.market["id"]
    stop, take = price * 0.8, min(0.99, price * 1.2) if price < 1 else price * 1.2
    venue.fault(row.submit, "done_drop" if fate == "placed and filled" else "drop")
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_bracket(row.order(4.0), stop, take, exchange=row.name)
    (entry,) = e.open_orders()
    assert entry.status == NEW
    legs = sorted(e.pending_contingent_orders(), key=lambda c: c.trigger_price)
    assert [(c.trigger_type, c.market_id, c.order_side, c.size, c.trigger_price) for c in legs] == [
        (vt.TriggerType.StopLoss, market, vt.OrderSide.Sell, 4.0, stop),
        (vt.TriggerType.TakeProfit, market, vt.OrderSide.Sell, 4.0, take)]
    assert legs[0].linked_order_id == legs[1].id and legs[1].linked_order_id == legs[0].id
    # Nothing filled yet (its outcome unknown): no leg fires.
    assert e.check_contingent_triggers(market, below) == 0
    assert [x for x in venue.orders if x["side"] == "sell"] == []
    if fate == "placed and filled":
        venue.match()
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    if fate == "never placed":
        ended = vth.engine_order(e, entry.id)
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Rejected, "not placed at the venue")
        assert e.pending_contingent_orders() == []
        assert e.check_contingent_triggers(market, below) == 0 and venue.orders == []
        return
    (bought,) = venue.orders
    assert vth.engine_order(e, bought["id"]).status == vt.OrderStatus.Filled
    assert held_size(e, market) == 4.0
    assert sorted(c.id for c in e.pending_contingent_orders()) == sorted(c.id for c in legs)
    assert e.check_contingent_triggers(market, below) == 1  # the stop fires: it sells what the entry bought
    (sold,) = [x for x in venue.orders if x["side"] == "sell"]
    assert sold["qty"] == 4.0
    assert e.pending_contingent_orders() == []  # its partner goes with it
    venue.match()
    e.poll_fills()
    assert held_size(e, market) == 0.0
