"""What fills leave of a position within its venue's size increment of zero is no position:
`positions()` lists none and the status counts none, on every kind of line (a perpetual
long and short, a spot pair, shares sold short, a Kalshi market netted across its outcomes),
where sizes added and taken in binary floating point leave a rest such as 1.7e-18. A
position of one increment is a position. (Fills booked here carry no increment of their
venue, as a fill handed to `process_fill`: the rest is read against the sizes involved.)"""
import pytest

import _vantrel as vt
from _vantrel import OrderSide, Side

from exchanges.restart_kit import PM_KEY, kalshi_pem

VENUES = {
    "alpaca": lambda url: dict(exchange_type="alpaca", exchange_key="PK-1", exchange_secret="s", api_url=url),
    "hyperliquid": lambda url: dict(exchange_type="hyperliquid", private_key=PM_KEY, api_url=url),
    "kalshi": lambda url: dict(exchange_type="kalshi", exchange_key="key-id", password=kalshi_pem(), api_url=url),
}

# (venue, market, side, signed fill sizes (a buy above 0), what is left: None for no position)
CASES = [
    ("hyperliquid", "BTC", Side.Long, [0.04, -0.03, -0.01], None),
    ("hyperliquid", "BTC", Side.Long, [-0.04, 0.03, 0.01], None),
    ("alpaca", "BTC/USD", Side.Long, [0.1, 0.2, -0.3], None),
    ("alpaca", "AAPL", Side.Long, [-0.1, -0.2, 0.3], None),
    ("kalshi", "KXHIGHNY-25DEC17-B40", Side.Yes, [0.04, -0.03, -0.01], None),
    ("hyperliquid", "BTC", Side.Long, [0.00003, -0.00002], 0.00001),
    ("alpaca", "AAPL", Side.Long, [-1.5, 1.49], -0.01),
    ("kalshi", "KXHIGHNY-25DEC17-B40", Side.Yes, [3.0, -2.0], 1.0),
]


@pytest.mark.parametrize("venue, market, side, sizes, left", CASES)
def test_a_rest_within_the_increment_is_no_position(fake_http, venue, market, side, sizes, left):
    e = vt.Engine(**VENUES[venue](fake_http().url))
    for n, q in enumerate(sizes):
        order_side = OrderSide.Buy if q > 0 else OrderSide.Sell
        e.process_fill(vt.Fill(f"f{n}", f"o{n}", market, side, order_side, 0.5, abs(q), exchange=venue))
    held = [(p.market_id, p.size) for p in e.positions()]
    if left is None:
        assert held == [] and e.status().active_positions == 0
    else:
        assert held == [(market, pytest.approx(left, rel=1e-12))] and e.status().active_positions == 1
