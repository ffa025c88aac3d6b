"""What Limitless's answers do to the engine's book. Its trades are listed newest first
and stamped in milliseconds: a buy and the sale that closes it, both made between two
polls, are booked at the venue's times (in seconds) and in the order the venue made
them, so the book ends flat with the venue's P&L. Its positions, {"clob": [...],
"amm": [...]} as the venue's client models them, replace the engine's for the venue, read
whole or not at all."""
import time

import pytest

import _vantrel as vt
from fakes import resp
from fakes.venue import FakeVenue
from exchanges.restart_kit import settled_sync
from fakes.venues import limitless as limitless_venue
from test_limitless import CONTRACT, TOKEN, limitless, lookups, order, placed

SLUG = "btc-above-100k"


def trade(trade_id, order_id, side, price, ms):
    return {"tradeId": trade_id, "orderId": order_id, "slug": SLUG, "price": price, "size": "10", "side": side,
            "isMaker": False, "matchTime": ms}


def held(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions() if p.size}


# How far apart (ms) the buy and the sale that closes it were made.
@pytest.mark.parametrize("apart_ms", [0, 1, 1500], ids=["same-ms", "1-ms", "1.5-s"])
def test_a_buy_and_its_sale_between_two_polls_end_flat(apart_ms, fake_http):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", [placed("B-1"), placed("S-1")])
    api.route("GET", "/portfolio/trades", resp(json={"trades": []}))
    engine = limitless(api.url)
    engine.register_limitless_exchange_address(SLUG, CONTRACT)
    engine.submit_order(order(SLUG, size=10.0, price=0.40))
    engine.submit_order(order(SLUG, size=10.0, price=0.55, order_side=vt.OrderSide.Sell))
    assert engine.poll_fills() == 0

    bought = int(time.time() * 1000) - 2000
    sold = bought + apart_ms
    # Newest first, as the venue lists them.
    api.route("GET", "/portfolio/trades", resp(json={"trades": [trade("t-sell", "S-1", "SELL", "0.55", sold),
                                                                 trade("t-buy", "B-1", "BUY", "0.40", bought)]}))
    assert engine.poll_fills() == 2
    booked = [(f.fill_id, f.order_side, f.timestamp) for f in engine.recent_fills()]
    assert booked == [("t-buy", vt.OrderSide.Buy, bought / 1000), ("t-sell", vt.OrderSide.Sell, sold / 1000)]
    assert held(engine) == {}
    # (0.55 - 0.40) x 10, no fees.
    assert engine.status().total_realized_pnl == pytest.approx(1.5, abs=1e-9)
    assert engine.poll_fills() == 0


def test_positions_replace_the_engines_as_the_venue_holds_them(fake_http, tmp_path):
    venue = FakeVenue(fake_http(), tmp_path / "limitless.json", limitless_venue, markets={SLUG: {"exchange": CONTRACT}})
    engine = limitless(venue.url)
    engine.register_limitless_exchange_address(SLUG, CONTRACT)
    engine.submit_order(order(SLUG, size=50.0, price=0.40))
    venue.match()
    assert engine.poll_fills() == 1
    assert held(engine) == {(SLUG, vt.Side.Yes): (50.0, 0.40)}
    # The account sells 30 elsewhere: the venue holds 20, which cost 8.00 of the 20.00.
    venue.add_history(SLUG, "sell", 30, 0.55, at=time.time(), outcome="Yes")
    assert venue.positions() == {(SLUG, "Yes"): 20.0}
    assert settled_sync(engine) == 1  # a listing no fill races
    assert held(engine) == {(SLUG, vt.Side.Yes): (20.0, pytest.approx(0.40, rel=1e-12))}


def test_amm_and_clob_entries_are_both_taken(fake_http):
    api = fake_http()
    api.route("GET", "/portfolio/positions", resp(json={
        "clob": [{"market": {"slug": "a", "tokens": {"yes": TOKEN, "no": "2"}},
                  "tokensBalance": {"yes": "2500000", "no": "4000000"},
                  "positions": {"yes": {"cost": "1000000"}, "no": {"cost": "2400000", "unrealizedPnl": "100000"}}}],
        "amm": [{"market": {"slug": "b", "collateral": {"symbol": "USDC", "decimals": 6}}, "outcomeIndex": 1,
                 "outcomeTokenAmount": "20000000", "collateralAmount": "9000000", "unrealizedPnl": "0"}],
        "accumulativePoints": "3.5"}))
    api.route("GET", "/portfolio/trades", resp(json={"trades": []}))  # no fill on its way
    engine = limitless(api.url)
    assert engine.sync_positions() == 3
    # Worked out by hand: 1.00 / 2.5 = 0.4; 2.40 / 4 = 0.6; 9.00 / 20 = 0.45.
    assert held(engine) == {("a", vt.Side.Yes): (2.5, 0.4), ("a", vt.Side.No): (4.0, 0.6),
                            ("b", vt.Side.No): (20.0, 0.45)}
    assert {p.market_id: p.token_id for p in engine.positions() if p.side == vt.Side.Yes} == {"a": TOKEN}


UNREADABLE = {
    "no clob or amm list": ({"positions": [{"slug": "a", "size": 5, "outcome": "YES"}]},
                            "limitless: position parse error: "),
    "a held entry without its market": (
        {"clob": [{"market": {"slug": "a"}, "tokensBalance": {"yes": "1000000", "no": "0"}},
                  {"market": {}, "tokensBalance": {"yes": "0", "no": "3000000"}}]},
        "limitless: position fetch failed: row 2: no market \\(market.slug\\): "),
    "an amm entry without its outcome": ({"clob": [], "amm": [{"market": {"slug": "b"}, "outcomeTokenAmount": "5"}]},
                                         r"limitless: position fetch failed: row 1: no outcome "),
    "a clob entry without a size": ({"clob": [{"market": {"slug": "z"}, "tokensBalance": {"yes": "7000000"}}]},
                                    r"limitless: position fetch failed: row 1: no size \(tokensBalance.no\): "),
    "a clob entry whose size is null": (
        {"clob": [{"market": {"slug": "z"}, "tokensBalance": {"yes": None, "no": "0"}}]},
        r"limitless: position fetch failed: row 1: no size \(tokensBalance.yes\): "),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_a_listing_that_cannot_be_read_whole_changes_nothing(case, fake_http):
    api = fake_http()
    listing, refusal = UNREADABLE[case]
    api.route("GET", "/portfolio/positions", [
        resp(json={"clob": [{"market": {"slug": "z"}, "tokensBalance": {"yes": "7000000", "no": "0"}}], "amm": []}),
        resp(json=listing)])
    api.route("GET", "/portfolio/trades", resp(json={"trades": []}))  # no fill on its way
    engine = limitless(api.url)
    assert engine.sync_positions() == 1
    with pytest.raises(RuntimeError, match="^exchange error: " + refusal):
        engine.sync_positions()
    assert held(engine) == {("z", vt.Side.Yes): (7.0, 0.0)}
