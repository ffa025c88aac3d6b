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
