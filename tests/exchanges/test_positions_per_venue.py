"""The engine's positions are each venue's own: one market id traded on two venues is two
positions, each equal to what its venue holds after every fill and every listing; a
venue where the account can be short (Hyperliquid perpetuals, Alpaca shares) holds the
short the engine books, and its cover leaves both flat with the P&L of the two prices.

Against the stateful fakes (fakes/venue.py) on plain loopback HTTP. Golden P&L figures
are worked out by hand from the prices and the venues' fees."""
import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, new_venue

RH = dict(exchange_type="robinhood", **{k: v for k, v in VENUES["robinhood"].engine("").items()
                                        if k not in ("exchange_type", "api_url")})


def order(market, side, size, price):
    return vt.OrderRequest(market, vt.Side.Long, side, size, price)


def held(e):
    """{(venue, market): size} of the engine's positions."""
    return {(p.exchange, p.market_id): p.size for p in e.positions()}


def at_venues(**venues):
    """{(venue, market): size} the fakes hold, leaving out what they hold none of."""
    return {(name, symbol): qty for name, v in venues.items() for (symbol, _), qty in v.positions().items()
            if abs(qty) > 1e-12}


def fees(e, venue):
    return sum(f.fee for f in e.recent_fills() if f.exchange == venue)


@pytest.fixture
def two_venues(fake_http, tmp_path):
    return new_venue("coinbase", fake_http(), tmp_path), new_venue("robinhood", fake_http(), tmp_path)


def coinbase_and_robinhood(cb, rh, **risk):
    e = vt.Engine(risk_config=vt.RiskConfig(**{**RISK, **risk}), **VENUES["coinbase"].engine(cb.url))
    assert e.add_exchange(api_url=rh.url, **RH) == "robinhood"
    return e


def test_btc_usd_on_coinbase_and_robinhood_are_two_positions(two_venues):
    cb, rh = two_venues
    e = coinbase_and_robinhood(cb, rh)

    def trade(venue, name, side, size, price):
        e.submit_order(order("BTC-USD", side, size, price), name)
        venue.match()
        assert e.poll_fills() == 1
        assert held(e) == at_venues(coinbase=cb, robinhood=rh)

    trade(cb, "coinbase", vt.OrderSide.Buy, 0.01, 60000.0)
    trade(rh, "robinhood", vt.OrderSide.Buy, 0.001, 61000.0)
    assert held(e) == {("coinbase", "BTC-USD"): 0.01, ("robinhood", "BTC-USD"): 0.001}
    assert {(p.exchange, p.avg_entry_price) for p in e.positions_for_market("BTC-USD")} == {
        ("coinbase", 60000.0), ("robinhood", 61000.0)}
    # Robinhood's sale realizes on Robinhood's entry: 0.001 x (61,500 - 61,000), less the fees.
    trade(rh, "robinhood", vt.OrderSide.Sell, 0.001, 61500.0)
    assert held(e) == {("coinbase", "BTC-USD"): 0.01}
    (kept,) = e.positions()
    assert (kept.exchange, kept.size, kept.avg_entry_price) == ("coinbase", 0.01, 60000.0)
    assert e.status().total_realized_pnl == pytest.approx(0.5 - fees(e, "robinhood") - fees(e, "coinbase"), abs=1e-9)

    # Each venue's listing replaces its own positions only, whatever the order of the syncs.
    trade(rh, "robinhood", vt.OrderSide.Buy, 0.002, 61200.0)
    for name in ("coinbase", "robinhood", "coinbase"):
        assert e.sync_positions(name) == 1
        assert held(e) == at_venues(coinbase=cb, robinhood=rh) == {
            ("coinbase", "BTC-USD"): 0.01, ("robinhood", "BTC-USD"): 0.002}
        # Neither listing gives a cost: each venue's entry price is the book's own.
        assert {(p.exchange, p.avg_entry_price) for p in e.positions_for_market("BTC-USD")} == {
            ("coinbase", 60000.0), ("robinhood", 61200.0)}
    realized = e.status().total_realized_pnl
    # Coinbase's sale realizes on Coinbase's entry: 0.004 x (60,500 - 60,000), less its fee.
    trade(cb, "coinbase", vt.OrderSide.Sell, 0.004, 60500.0)
    assert held(e) == {("coinbase", "BTC-USD"): pytest.approx(0.006), ("robinhood", "BTC-USD"): 0.002}
    sale_fee = e.recent_fills()[-1].fee
    assert e.status().total_realized_pnl - realized == pytest.approx(2.0 - sale_fee, abs=1e-9)


def test_the_limit_of_a_market_counts_both_venues(two_venues):
    cb, rh = two_venues
    e = coinbase_and_robinhood(cb, rh, max_position_per_market=1.5)
    e.submit_order(order("BTC-USD", vt.OrderSide.Buy, 1.0, 60000.0))
    cb.match()
    assert e.poll_fills() == 1
    with pytest.raises(ValueError, match=r"^risk violation: position limit exceeded: market BTC-USD projected 2\.0 "
                                         r"\(max 1\.5\)$"):
        e.submit_order(order("BTC-USD", vt.OrderSide.Buy, 1.0, 61000.0), "robinhood")
    e.submit_order(order("BTC-USD", vt.OrderSide.Buy, 0.5, 61000.0), "robinhood")


def test_hyperliquid_open_short_then_close_short(fake_http, tmp_path):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["hyperliquid"].engine(venue.url))
    e.submit_order(order("ETH", vt.OrderSide.Sell, 1.0, 3000.0))  # Open Short
    venue.match()
    assert e.poll_fills() == 1
    (short,) = e.positions()
    assert (short.exchange, short.market_id, short.size, short.avg_entry_price) == ("hyperliquid", "ETH", -1.0, 3000.0)
    assert held(e) == at_venues(hyperliquid=venue)
    e.update_mark_price("ETH", vt.Side.Long, 2950.0)
    assert e.positions()[0].unrealized_pnl == pytest.approx(50.0)  # (2,950 - 3,000) x -1
    e.submit_order(order("ETH", vt.OrderSide.Buy, 1.0, 2900.0))  # Close Short
    venue.match()
    assert e.poll_fills() == 1
    assert e.positions() == [] and at_venues(hyperliquid=venue) == {}
    # 1 x (3,000 - 2,900), less the venue's fee of each fill (a taker's 0.045 % of its value:
    # 1.35 and 1.305 USDC).
    assert [f.fee for f in e.recent_fills()] == [1.35, 1.305]
    assert e.status().total_realized_pnl == pytest.approx(100.0 - 1.35 - 1.305, abs=1e-9)
    assert e.status().active_positions == 0


def test_alpaca_sell_short_then_cover(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))
    oid = e.submit_order(order("TSLA", vt.OrderSide.Sell, 2.0, 250.0))
    # The venue lists a short sale's fill with its side "sell_short".
    venue.fill(oid, 2.0, raw={"side": "sell_short"})
    assert e.poll_fills() == 1
    assert held(e) == at_venues(alpaca=venue) == {("alpaca", "TSLA"): -2.0}
    e.submit_order(order("TSLA", vt.OrderSide.Buy, 3.0, 240.0))  # covers 2, then holds 1
    venue.match()
    assert e.poll_fills() == 1
    assert held(e) == at_venues(alpaca=venue) == {("alpaca", "TSLA"): 1.0}
    (p,) = e.positions()
    assert p.avg_entry_price == 240.0
    # 2 x (250 - 240); the venue charges no commission on shares.
    assert e.status().total_realized_pnl == pytest.approx(20.0 - fees(e, "alpaca"), abs=1e-9)
