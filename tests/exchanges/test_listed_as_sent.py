"""Orders are listed as their venues were sent them. A connector that puts an order's
price or size on its venue's steps (Polymarket's tick, Coinbase's and Robinhood's
increments, Limitless's tick and share steps, Kalshi's four-decimal dollars and upper-case
tickers, Hyperliquid's and Alpaca's wire text) has the engine check, record and list the
order so: `open_orders()` shows what the stateful fake booked, and the risk checks weigh
what was sent."""
import sqlite3
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import PM_TOKENS, VENUES, engine, new_venue

B, S = vt.OrderSide.Buy, vt.OrderSide.Sell

# venue: (market, side, order side, size, price asked) -> (market, size, price) listed and booked,
# worked out by each venue's rule by hand.
CASES = [
    # Polymarket's tick 0.01: 0.505 rounds half to even (0.50); shares cut down to cents.
    ("polymarket", (PM_TOKENS[0], vt.Side.Yes, B, 10.009, 0.505), (PM_TOKENS[0], 10.0, 0.50)),
    ("polymarket", (PM_TOKENS[0], vt.Side.Yes, B, 10.0, 0.515), (PM_TOKENS[0], 10.0, 0.52)),
    # Coinbase's BTC-USD: base_increment 1e-8 (cut down), quote_increment 0.01 (a buy's down, a sale's up).
    ("coinbase", ("BTC-USD", vt.Side.Long, B, 0.123456789, 65000.129), ("BTC-USD", 0.12345678, 65000.12)),
    ("coinbase", ("BTC-USD", vt.Side.Long, S, 0.5, 65000.121), ("BTC-USD", 0.5, 65000.13)),
    # Robinhood's pair terms: asset_increment 1e-8, quote_increment 0.01.
    ("robinhood", ("BTC-USD", vt.Side.Long, B, 0.123456789, 65000.129), ("BTC-USD", 0.12345678, 65000.12)),
    # Limitless: 0.001 tick (nearest), shares in thousandths (nearest millionth, cut down).
    ("limitless", ("btc-above-100k", vt.Side.Yes, B, 1.2345, 0.5554), ("btc-above-100k", 1.234, 0.555)),
    # Kalshi: the ticker upper case, the price in four decimals (0.1230000001 is 0.1230, a tenth
    # of a cent on a market of tenths, which the venue takes).
    ("kalshi", ("kxbtc-24", vt.Side.Yes, B, 3.0, 0.1230000001), ("KXBTC-24", 3.0, 0.123)),
    # Hyperliquid's and Alpaca's wire text: 0.1 + 0.2 goes as 0.3; nine decimals.
    ("hyperliquid", ("ETH", vt.Side.Long, B, 0.1 + 0.2, 3000.0), ("ETH", 0.3, 3000.0)),
    ("alpaca", ("AAPL", vt.Side.Long, B, 1.0000000001, 150.2500000001), ("AAPL", 1.0, 150.25)),
]


@pytest.mark.parametrize("name, asked, listed", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_open_orders_list_what_the_venue_booked(fake_http, tmp_path, name, asked, listed):
    levels = {"price_levels": {"KXBTC-24": "deci_cent"}} if name == "kalshi" else {}
    venue = new_venue(name, fake_http(), tmp_path, **levels)
    e = engine(name, venue, tmp_path / "run.db")
    market, side, order_side, size, price = asked
    if order_side == S:  # the account holds what it sells
        venue.add_history(market, "buy", 1.0, 60000.0, at=time.time() - 3600)
    token = PM_TOKENS[0] if name == "polymarket" else "1001" if name == "limitless" else None
    oid = e.submit_order(vt.OrderRequest(market, side, order_side, size, price, token_id=token))
    (o,) = e.open_orders()
    assert (o.id, o.market_id, o.size, o.remaining_size, o.price) == (oid, listed[0], listed[1], listed[1], listed[2])
    booked = venue.orders[-1]
    assert (booked["qty"], booked["price"]) == pytest.approx((listed[1], listed[2]), abs=1e-9)
    if name not in ("polymarket", "limitless"):  # those two book the token, not the market
        assert booked["symbol"] == listed[0]


@pytest.fixture
def polymarket(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    return venue, engine("polymarket", venue, tmp_path / "run.db", risk=dict(
        max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e6, rate_limit_burst=1000,
        rate_limit_sustained=1000, dedup_window_ms=3_600_000))


def test_risk_checks_weigh_what_is_sent(polymarket):
    """0.505 goes out at 0.50: the same order as one asked at 0.50, so the duplicate window
    refuses the second."""
    venue, e = polymarket
    e.submit_order(vt.OrderRequest(PM_TOKENS[0], vt.Side.Yes, B, 10.0, 0.505, token_id=PM_TOKENS[0]))
    with pytest.raises(ValueError, match="^risk violation: duplicate"):
        e.submit_order(vt.OrderRequest(PM_TOKENS[0], vt.Side.Yes, B, 10.0, 0.50, token_id=PM_TOKENS[0]))
    assert len(venue.orders) == 1


def test_an_amendment_lists_its_new_price_as_sent(polymarket):
    venue, e = polymarket
    oid = e.submit_order(vt.OrderRequest(PM_TOKENS[0], vt.Side.Yes, B, 10.0, 0.40, token_id=PM_TOKENS[0]))
    new_id = e.amend_order(oid, new_price=0.415)
    (o,) = e.open_orders()
    assert (o.id, o.price) == (new_id, 0.42)
    assert [(b["status"], b["price"]) for b in venue.orders] == [("canceled", 0.40), ("open", 0.42)]


@pytest.mark.parametrize("order_side, went_at", [(B, 3151.4), (S, 2851.3)])
def test_a_hyperliquid_market_order_is_listed_at_the_price_it_went_at(fake_http, tmp_path, order_side, went_at):
    """A market order goes as an IOC limit at the mid moved 5 % its way, in five significant
    figures (3001.37: a buy at 3151.4, a sale at 2851.3): it is listed, handed back and
    journalled at that price, not the 0 it was asked at. (The fake rests IOC orders: it is
    listed open.)"""
    venue = new_venue("hyperliquid", fake_http(), tmp_path, marks={"ETH": 3001.37})
    db = tmp_path / "run.db"
    e = engine("hyperliquid", venue, db)
    if order_side == S:
        venue.add_history("ETH", "buy", 1.0, 3000.0, at=time.time() - 3600)
    oid = e.submit_market_order("ETH", vt.Side.Long, order_side, 0.5)
    (o,) = e.open_orders()
    assert (o.id, o.order_type, o.price) == (oid, vt.OrderType.Market, went_at)
    assert venue.orders[-1]["price"] == went_at
    con = sqlite3.connect(str(db))
    try:
        rows = con.execute("SELECT price FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                           (oid,)).fetchall()
    finally:
        con.close()
    assert rows == [(went_at,)]
