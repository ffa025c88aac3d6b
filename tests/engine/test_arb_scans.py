"""The engine's parity checks and arbitrage scans over feed snapshots.

Feed values are published with the test-only hook _vantrel_testing.put_feed_snapshot, so
each scan sees exact bids, asks and times; expected values are worked out by hand
in the comments."""
import itertools
import math
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, Side


def snap(bid=0.0, ask=0.0, price=0.5, timestamp=None):
    return vt.FeedSnapshot(price, time.time() if timestamp is None else timestamp, "test", bid, ask)


def put(engine, name, **kw):
    vth.put_feed_snapshot(engine, name, snap(**kw))


FILL_IDS = itertools.count(1)


def hold(engine, market, side, price, size=10.0):
    """A position of `size` at `price` on the paper venue, through a processed fill."""
    n = next(FILL_IDS)
    engine.process_fill(vt.Fill(f"f{n}", f"o{n}", market, side, OrderSide.Buy, price, size, exchange="paper"))


# ---------------------------------------------------------------------------
# Without any feed


def test_without_feeds_every_scan_finds_nothing():
    e = Engine()
    e.register_event("ev", ["a", "b"])
    hold(e, "m1", Side.Yes, 0.40)
    hold(e, "m1", Side.No, 0.70)
    # No feed manager: the position fallback is not tried either.
    assert e.parity_check("m1") is None
    assert e.parity_check("m1", feed_name="f") is None
    assert e.event_parity_check("ev") is None
    assert e.scan_event_arb("ev") is None
    assert e.scan_parity_arb("m1", "f") is None
    assert e.scan_latency_arb("m1", "ref", "mkt") is None
    assert e.scan_arbitrage("m1", [("f", "paper", 0.0)]) == []


# ---------------------------------------------------------------------------
# parity_check


def test_parity_from_a_feed_of_the_market():
    e = Engine()
    put(e, "m1", bid=0.40, ask=0.44)
    r = e.parity_check("m1")
    # mid = (0.40 + 0.44) / 2 = 0.42, NO = 1 - 0.42; YES + NO - 1 = 0 exactly.
    assert (r.market_id, r.exchange) == ("m1", "paper")
    assert r.yes_price == pytest.approx(0.42, abs=1e-15)
    assert r.no_price == pytest.approx(0.58, abs=1e-15)
    assert r.deviation == 0.0
    assert r.is_violation is False
    assert e.parity_check("m1", threshold=0.0).is_violation is False


@pytest.mark.parametrize("feeds, expected_yes", [
    # Another market's quote is never taken for this one's.
    ({"btc_book": (0.30, 0.34)}, None),
    ({"m10": (0.30, 0.34)}, 0.32),              # the name contains "m1": the substring rule
    ({"btc_book": (0.30, 0.34), "pm_m1_book": (0.60, 0.64)}, 0.62),
    # A feed named exactly as the market comes before one that only contains it.
    ({"m1": (0.20, 0.24), "a_m1": (0.60, 0.64)}, 0.22),
    # A feed of the market without a two-sided quote is skipped for the next one.
    ({"a_m1": (0.0, 0.64), "b_m1": (0.50, 0.54)}, 0.52),
])
def test_parity_uses_only_feeds_of_the_market(feeds, expected_yes):
    e = Engine()
    for name, (bid, ask) in feeds.items():
        put(e, name, bid=bid, ask=ask)
    r = e.parity_check("m1")
    if expected_yes is None:
        assert r is None
    else:
        assert r.yes_price == pytest.approx(expected_yes, abs=1e-15)


def test_parity_falls_back_to_held_positions_when_no_feed_of_the_market_quotes():
    e = Engine()
    put(e, "btc_book", bid=0.30, ask=0.34)  # quoted, but another market
    put(e, "m1_book", bid=0.0, ask=0.0)     # the market's feed, with no quote yet
    assert e.parity_check("m1") is None     # no positions yet
    hold(e, "m1", Side.Yes, 0.40)
    assert e.parity_check("m1") is None     # YES alone is no pair
    hold(e, "m1", Side.No, 0.65)
    r = e.parity_check("m1")
    # Entry prices 0.40 + 0.65 - 1 = 0.05 > 0.02.
    assert (r.exchange, r.yes_price, r.no_price) == ("paper", 0.40, 0.65)
    assert r.deviation == pytest.approx(0.05, abs=1e-15)
    assert r.is_violation is True
    assert e.parity_check("m1", threshold=0.06).is_violation is False


def test_parity_with_a_named_feed():
    e = Engine(exchange_type="book_sim")
    e.add_exchange("paper")
    put(e, "paper_btc", bid=0.40, ask=0.44)
    put(e, "kx_btc", bid=0.10, ask=0.20)
    put(e, "unquoted", bid=0.0, ask=0.5)
    # The named feed is taken as the market's; its venue is the connector its name begins with.
    assert e.parity_check("m1", feed_name="paper_btc").exchange == "paper"
    assert e.parity_check("m1", feed_name="kx_btc").exchange == "book_sim"  # no prefix: the primary
    assert e.parity_check("m1", feed_name="kx_btc").yes_price == pytest.approx(0.15, abs=1e-15)
    assert e.parity_check("m1", feed_name="unquoted") is None
    assert e.parity_check("m1", feed_name="missing") is None


# ---------------------------------------------------------------------------
# event_parity_check and scan_event_arb


def test_event_parity_sums_outcome_prices():
    e = Engine()
    e.register_event("ev", ["mA", "mB", "mC", "mD"])
    put(e, "mA_feed", bid=0.3, ask=0.3)
    put(e, "mB_feed", bid=0.0, ask=0.0, price=0.3)  # no quote: the feed's price
    put(e, "mC_feed", bid=0.5, ask=0.5)
    # mD has no feed and counts 0.0: sum 0.3 + 0.3 + 0.5 = 1.1.
    r = e.event_parity_check("ev")
    assert (r.market_id, r.exchange) == ("ev", "paper")
    assert r.yes_price == pytest.approx(1.1, abs=1e-15)
    assert r.no_price == pytest.approx(-0.1, abs=1e-15)
    assert r.deviation == pytest.approx(0.1, abs=1e-15)
    assert r.is_violation is True
    assert e.event_parity_check("ev", threshold=0.2).is_violation is False
    # The same event has an unpriced outcome, so no event arbitrage.
    assert e.scan_event_arb("ev") is None


def test_event_parity_needs_a_priced_outcome():
    e = Engine()
    put(e, "x", bid=0.5, ask=0.5)
    e.register_event("empty", [])
    e.register_event("unpriced", ["mA", "mB"])
    assert e.event_parity_check("empty") is None
    assert e.event_parity_check("unpriced") is None
    assert e.event_parity_check("never_registered") is None


def test_event_parity_with_a_non_finite_price():
    e = Engine()
    e.register_event("ev", ["mA", "mB"])
    put(e, "mA_feed", bid=0.0, ask=0.0, price=math.inf)
    put(e, "mB_feed", bid=0.4, ask=0.4)
    r = e.event_parity_check("ev")
    assert math.isnan(r.yes_price) and math.isnan(r.no_price) and math.isnan(r.deviation)
    assert r.is_violation is False


@pytest.mark.parametrize("prices, fee, direction, overround, net", [
    # 0.30 + 0.65 = 0.95: overround -0.05; edge 0.05 - 2 * 0.002 = 0.046.
    ((0.30, 0.65), 0.002, "buy_all", -0.05, 0.046),
    # 0.40 + 0.70 = 1.10: overround 0.10; edge 0.10 - 2 * 0.01 = 0.08.
    ((0.40, 0.70), 0.01, "sell_all", 0.10, 0.08),
    # Sum 1.003 with fee total 0.004 >= 0.003: nothing.
    ((0.50, 0.503), 0.002, None, None, None),
])
def test_scan_event_arb(prices, fee, direction, overround, net):
    e = Engine()
    e.register_event("ev", ["mA", "mB"])
    put(e, "mA_feed", bid=prices[0], ask=prices[0])
    put(e, "mB_feed", bid=prices[1], ask=prices[1])
    o = e.scan_event_arb("ev", fee_rate=fee)
    if direction is None:
        assert o is None
        return
    assert (o.event_id, o.exchange, o.direction, o.is_executable) == ("ev", "paper", direction, True)
    assert o.price_sum == pytest.approx(sum(prices), abs=1e-15)
    assert o.overround == pytest.approx(overround, abs=1e-15)
    assert o.net_edge == pytest.approx(net, abs=1e-15)


def test_scan_event_arb_acceptance_value():
    e = Engine()
    e.register_event("ev", ["mA", "mB"])
    put(e, "mA_feed", bid=0.30, ask=0.30)
    put(e, "mB_feed", bid=0.65, ask=0.65)
    # In floats: 0.30 + 0.65 = 0.95 (nearest double), 0.95 - 1.0, |.| - 0.004.
    assert e.scan_event_arb("ev").net_edge == 0.04600000000000004


def test_event_without_markets_is_no_opportunity():
    # Summing no prices would read as a full edge of 1.0 on nothing to trade.
    e = Engine()
    put(e, "x", bid=0.5, ask=0.5)
    e.register_event("empty", [])
    assert e.scan_event_arb("empty") is None


@pytest.mark.parametrize("second", [dict(bid=0.0, ask=0.0, price=0.0), dict(bid=0.0, ask=0.0, price=-0.2)])
def test_scan_event_arb_refuses_an_outcome_without_a_price(second):
    e = Engine()
    e.register_event("ev", ["mA", "mB"])
    put(e, "mA_feed", bid=0.3, ask=0.3)
    put(e, "mB_feed", **second)
    assert e.scan_event_arb("ev") is None


# ---------------------------------------------------------------------------
# scan_parity_arb


def test_scan_parity_arb():
    e = Engine(exchange_type="book_sim")
    e.add_exchange("paper")
    put(e, "paper_m1", bid=0.52, ask=0.45)
    o = e.scan_parity_arb("m1", "paper_m1")
    # NO ask = 1 - 0.52 = 0.48; cost 0.45 + 0.48 = 0.93; raw 0.07; net 0.07 - 2 * 0.002 = 0.066.
    assert (o.market_id, o.exchange, o.yes_ask, o.max_size, o.is_executable) == ("m1", "paper", 0.45, 50.0, True)
    assert o.no_ask == pytest.approx(0.48, abs=1e-15)
    assert o.total_cost == pytest.approx(0.93, abs=1e-15)
    assert o.raw_edge == pytest.approx(0.07, abs=1e-15)
    assert o.net_edge == 0.06600000000000006
    # A zero size is still reported, but not executable.
    zero = e.scan_parity_arb("m1", "paper_m1", max_size=0.0)
    assert (zero.max_size, zero.is_executable) == (0.0, False)


@pytest.mark.parametrize("bid, ask, fee", [
    (1.0, 0.45, 0.002),   # NO would cost nothing
    (1.2, 0.45, 0.002),
    (0.0, 0.45, 0.002),   # no bid
    (0.52, 0.0, 0.002),   # no ask
    (0.52, 0.45, 0.04),   # 0.07 - 0.08 <= 0
    (0.50, 0.50, 0.0),    # no edge at all
])
def test_scan_parity_arb_finds_nothing(bid, ask, fee):
    e = Engine()
    put(e, "f", bid=bid, ask=ask)
    assert e.scan_parity_arb("m1", "f", fee_rate=fee) is None
    assert e.scan_parity_arb("m1", "missing") is None


# ---------------------------------------------------------------------------
# scan_arbitrage


def test_scan_arbitrage_pairs_venues():
    e = Engine()
    put(e, "a", bid=0.40, ask=0.42)
    put(e, "b", bid=0.45, ask=0.47)
    put(e, "flat", bid=0.0, ask=0.5)
    for routes in ([("a", "venueA", 0.0), ("b", "venueB", 0.0)], [("b", "venueB", 0.0), ("a", "venueA", 0.0)]):
        (o,) = e.scan_arbitrage("m1", routes + [("flat", "venueC", 0.0), ("missing", "venueD", 0.0)])
        # Buy A at 0.42, sell B at 0.45: raw 0.03, whichever is listed first.
        assert (o.market_id, o.buy_exchange, o.sell_exchange, o.buy_price, o.sell_price) == \
            ("m1", "venueA", "venueB", 0.42, 0.45)
        assert o.raw_edge == pytest.approx(0.03, abs=1e-15) and o.net_edge == o.raw_edge
        assert (o.max_size, o.is_executable) == (100.0, True)
    # Fees of 5% on both sides: 0.03 - (0.45 + 0.42) * 0.05 = -0.0135, reported but not executable.
    (o,) = e.scan_arbitrage("m1", [("a", "venueA", 0.05), ("b", "venueB", 0.05)], max_liquidity=7.0)
    assert o.net_edge == pytest.approx(-0.0135, abs=1e-15)
    assert (o.max_size, o.is_executable) == (7.0, False)
    assert e.scan_arbitrage("m1", []) == []


def test_scan_arbitrage_argument_kinds():
    e = Engine()
    with pytest.raises(TypeError):
        e.scan_arbitrage("m1", "abc")
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        e.scan_arbitrage("m1", [("a", "venueA")])
    with pytest.raises(TypeError):
        e.scan_arbitrage("m1", [("a", "venueA", "0.1")])


# ---------------------------------------------------------------------------
# scan_latency_arb


def test_scan_latency_arb_buy():
    e = Engine()
    put(e, "ref", bid=0.55, ask=0.56, price=0.60)
    put(e, "mkt", bid=0.50, ask=0.52, timestamp=time.time() - 0.6)
    o = e.scan_latency_arb("m1", "ref", "mkt")
    # expected = 0.51 + 1.0 * (0.60 - 0.55) = 0.56 > 0.002 + 0.52 + 0.02; edge = 0.56 - 0.52 - 0.002.
    assert (o.direction, o.market_price) == ("buy", 0.52)
    assert o.expected_price == pytest.approx(0.56, abs=1e-15)
    assert o.edge == pytest.approx(0.038, abs=1e-15)
    assert o.ref_price_change == pytest.approx(0.05, abs=1e-15)
    assert o.staleness_ms >= 600.0


def test_scan_latency_arb_sell_and_clamp():
    e = Engine()
    # No reference bid: the base is its price, so the change is 0 and expected = mid.
    put(e, "ref_flat", bid=0.0, ask=0.0, price=0.70)
    put(e, "ref_down", bid=0.60, ask=0.61, price=0.40)
    put(e, "ref_up", bid=0.10, ask=0.11, price=0.90)
    put(e, "mkt", bid=0.50, ask=0.52, timestamp=time.time() - 5.0)
    assert e.scan_latency_arb("m1", "ref_flat", "mkt") is None
    o = e.scan_latency_arb("m1", "ref_down", "mkt")
    # expected = 0.51 - 0.20 = 0.31 < 0.50 - 0.002 - 0.02; edge = 0.50 - 0.31 - 0.002 = 0.188.
    assert (o.direction, o.market_price) == ("sell", 0.50)
    assert o.expected_price == pytest.approx(0.31, abs=1e-15)
    assert o.edge == pytest.approx(0.188, abs=1e-15)
    o = e.scan_latency_arb("m1", "ref_up", "mkt")
    # expected = 0.51 + 0.80 = 1.31, clamped to 0.99; edge = 0.99 - 0.52 - 0.002.
    assert (o.direction, o.expected_price) == ("buy", 0.99)
    assert o.edge == pytest.approx(0.468, abs=1e-15)


@pytest.mark.parametrize("market", [
    dict(bid=0.50, ask=0.52, timestamp=0.0),                 # never updated: staleness 0
    dict(bid=0.50, ask=0.52, timestamp=time.time() + 3600),  # stamped ahead of this clock
    dict(bid=0.0, ask=0.52, timestamp=1.0),                  # no bid
])
def test_scan_latency_arb_finds_nothing(market):
    e = Engine()
    put(e, "ref", bid=0.55, ask=0.56, price=0.60)
    put(e, "mkt", **market)
    assert e.scan_latency_arb("m1", "ref", "mkt") is None
    assert e.scan_latency_arb("m1", "missing", "mkt") is None
    assert e.scan_latency_arb("m1", "ref", "missing") is None


def test_scan_signatures():
    assert Engine.parity_check.__text_signature__ == "($self, market_id, threshold=0.02, feed_name=None)"
    assert Engine.event_parity_check.__text_signature__ == "($self, event_id, threshold=0.02)"
    assert Engine.scan_arbitrage.__text_signature__ == "($self, market_id, market_feed_map, max_liquidity=100.0)"
    assert Engine.scan_event_arb.__text_signature__ == "($self, event_id, fee_rate=0.002)"
    assert Engine.scan_parity_arb.__text_signature__ == \
        "($self, market_id, feed_name, fee_rate=0.002, max_size=50.0)"
    assert Engine.scan_latency_arb.__text_signature__ == (
        "($self, market_id, ref_feed, market_feed, sensitivity=1.0, min_age_ms=500.0, min_edge=0.02, "
        "fee_rate=0.002)")
    assert Engine.scan_parity_arb.__doc__ == ("Scan for parity arbitrage on a single exchange.\n"
                                              "Reads feed bid/ask, computes no_ask = 1.0 - yes_bid, calls detect fn.")


# ---------------------------------------------------------------------------
# record_tick reads the feed's latest snapshot


def test_record_tick_stores_the_snapshot(tmp_path):
    e = Engine(db_path=str(tmp_path / "t.db"))
    vth.put_feed_snapshot(e, "pm", vt.FeedSnapshot(0.55, 1700000000.25, "polymarket", 0.54, 0.56, 1234.5))
    vth.put_feed_snapshot(e, "nan_bid", vt.FeedSnapshot(0.55, 1700000000.0, "x", math.nan, 0.56))
    vth.put_feed_snapshot(e, "no_price", vt.FeedSnapshot(0.0, 1700000000.0, "x", 0.54, 0.56))
    assert e.record_tick("pm", "m1") is True
    assert e.record_tick("nan_bid", "m1") is False   # NULL in a NOT NULL column
    assert e.record_tick("no_price", "m1") is False
    assert e.query_ticks("pm", 1700000000.25, 1700000000.25) == \
        [("pm", 0.55, 0.54, 0.56, 1234.5, "polymarket", 1700000000.25)]
    assert (e.tick_count("pm"), e.tick_count("nan_bid"), e.tick_count("no_price")) == (1, 0, 0)
