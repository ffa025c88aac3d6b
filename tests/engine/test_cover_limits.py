"""The position and notional limits check what an order leaves. The part of an order that
closes the position it trades (a cover of a short, a sale of a long) comes off at what that
position counts, its entry price, whatever the order's price; the part that opens the
other way counts at the order's price. On stateful fakes of the venues where the account
can be short (Alpaca shares, Interactive Brokers, Hyperliquid perpetuals): the engine
holds 4 at 200, short or long, then sends an order past zero. Figures by hand."""
import re

import pytest

import _vantrel as vt
from _vantrel import OrderSide, Side

from exchanges.restart_kit import RISK, VENUES, new_venue

MARKET = {"alpaca": "AAPL", "ibkr": "265598", "hyperliquid": "ETH"}


def held(e):
    return [(p.size, p.avg_entry_price) for p in e.positions()]


@pytest.mark.parametrize("name", sorted(MARKET))
@pytest.mark.parametrize("start, limits, side, size, price, refusal, after", [
    # A short of 4 at 200 (800). A buy of 10 at 250: -800 + 6 x 250 = 1500.
    (-4, dict(max_portfolio_notional=1400.0), OrderSide.Buy, 10, 250.0,
     "portfolio notional exceeded: projected 1500.00 (max 1400.00)", None),
    # A buy of 10 at 190: -800 + 6 x 190 = 1140.
    (-4, dict(max_portfolio_notional=1150.0), OrderSide.Buy, 10, 190.0, None, (6.0, 190.0)),
    # A long of 4 at 200. A sale of 10 at 150: -800 + 6 x 150 = 900; at 250: 1500.
    (4, dict(max_portfolio_notional=1000.0), OrderSide.Sell, 10, 150.0, None, (-6.0, 150.0)),
    (4, dict(max_portfolio_notional=1400.0), OrderSide.Sell, 10, 250.0,
     "portfolio notional exceeded: projected 1500.00 (max 1400.00)", None),
    # The position limit: past zero, what is left counts, at any price.
    (-4, dict(max_position_per_market=6.0), OrderSide.Buy, 10, 250.0, None, (6.0, 250.0)),
    (-4, dict(max_position_per_market=6.0), OrderSide.Buy, 11, 150.0,
     "position limit exceeded: market {market} projected 7.0 (max 6.0)", None),
])
def test_an_order_past_zero_is_checked_on_what_it_leaves(fake_http, tmp_path, name, start, limits, side, size, price,
                                                         refusal, after):
    venue = new_venue(name, fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**{**RISK, **limits}), **VENUES[name].engine(venue.url))
    market = MARKET[name]

    def trade(order_side, qty, at):
        e.submit_order(vt.OrderRequest(market, Side.Long, order_side, float(qty), at, post_only=False))
        venue.match()
        assert e.poll_fills() == 1

    trade(OrderSide.Buy if start > 0 else OrderSide.Sell, abs(start), 200.0)
    assert held(e) == [(float(start), 200.0)]
    if refusal:
        with pytest.raises(ValueError, match="^" + re.escape("risk violation: " + refusal.format(market=market)) + "$"):
            e.submit_order(vt.OrderRequest(market, Side.Long, side, float(size), price, post_only=False))
        assert held(e) == [(float(start), 200.0)] and venue.open_orders == []
        return
    trade(side, size, price)
    assert held(e) == [after]
    assert {s: q for (s, _), q in venue.positions().items()} == {market: after[0]}


# ---------------------------------------------------------------------------
# Resting orders each pass the limits (they count what is filled) and then fill together
# past them. What lowers the exposure still passes, a stop's market sell and a plain one
# alike, whatever its price; what adds is refused. On the paper exchange: 100-lots at 0.20
# on three markets past a notional of 25, or two 40-lots on one market (or on an event's
# two markets) past a position limit of 50.

SIM = dict(max_order_size=1000.0, rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1, dedup_window_ms=0)


@pytest.mark.parametrize("limits, bids, refusal", [
    (dict(max_portfolio_notional=25.0, max_position_per_market=1000.0), [("a", 100), ("b", 100), ("c", 100)],
     "portfolio notional exceeded: projected 60.10 (max 25.00)"),
    (dict(max_position_per_market=50.0), [("a", 40), ("a", 40)],
     "position limit exceeded: market a projected 81.0 (max 50.0)"),
    (dict(max_position_per_event=50.0), [("a", 40), ("b", 40)],
     "event position limit exceeded: projected 81.0 (max 50.0)"),
])
def test_resting_fills_past_a_limit_leave_the_exits_open(limits, bids, refusal):
    e = vt.Engine(risk_config=vt.RiskConfig(**SIM, **limits))
    e.register_event("E", ["a", "b"])
    for market, size in bids:
        e.submit_order(vt.OrderRequest(market, Side.Yes, OrderSide.Buy, float(size), 0.20))
    for market in {m for m, _ in bids}:
        e.tick(market, 0.20)
    assert sum(p.size for p in e.positions()) == sum(size for _, size in bids)  # past the limit now
    stop = e.add_stop_loss("a", Side.Yes, OrderSide.Sell, 10.0, 0.15)
    assert e.check_contingent_triggers("a", 0.10) == 1
    assert stop not in [c.id for c in e.pending_contingent_orders()]
    e.submit_market_order("a", Side.Yes, OrderSide.Sell, 5.0)
    e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Sell, 5.0, 0.99))
    with pytest.raises(ValueError, match="^" + re.escape("risk violation: " + refusal) + "$"):
        e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Buy, 1.0, 0.10))
    assert sorted((o.order_type == vt.OrderType.Market, o.size) for o in e.open_orders()) == [
        (False, 5.0), (True, 5.0), (True, 10.0)]


def test_past_the_daily_drawdown_exits_and_sales_still_go_out():
    # Equity 940 against a baseline of 1000: a drawdown of 6.0 % past the default 5.0.
    e = vt.Engine(risk_config=vt.RiskConfig(**SIM))
    e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Buy, 20.0, 0.40))
    e.tick("a", 0.40)
    e.set_daily_baseline(1000.0)
    e.update_daily_pnl(940.0)
    refused = "^" + re.escape("risk violation: daily drawdown exceeded: 6.0% (max 5.0%)") + "$"
    with pytest.raises(ValueError, match=refused):
        e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Buy, 1.0, 0.30))
    with pytest.raises(ValueError, match=refused):  # nothing held on this side: a sale opens nothing to lower
        e.submit_market_order("a", Side.No, OrderSide.Sell, 1.0)
    e.add_stop_loss("a", Side.Yes, OrderSide.Sell, 10.0, 0.30)
    assert e.check_contingent_triggers("a", 0.25) == 1
    e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Sell, 10.0, 0.25))
    e.tick("a", 0.25)
    assert [(p.side, p.size) for p in e.positions() if p.size] == []
