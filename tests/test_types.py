"""The trading model's records and enums as Python sees them."""
import math

import pytest

import _vantrel as vt
from _vantrel import (AssetClass, Event, Fill, Market, OptionType, OrderbookSnapshot, OrderRequest, OrderSide,
                      OrderStatus, OrderType, Outcome, Quote, RiskConfig, Side, TimeInForce)


def test_enum_texts_and_ints():
    assert str(Side.Long) == "LONG" and str(Side.Yes) == "YES"
    assert str(OrderStatus.New) == "OrderStatus.New" and f"{TimeInForce.FAK}" == "TimeInForce.FAK"
    assert repr(OrderSide.Sell) == "OrderSide.Sell"
    assert str(AssetClass.PredictionMarket) == "prediction_market" and str(OptionType.Put) == "put"
    assert int(TimeInForce.Day) == 4 and int(OrderStatus.PartiallyFilled) == 3
    assert Side.Yes is Side.Yes


def test_enum_equality_and_hash():
    assert Side.Yes == 0 and OrderStatus.Rejected == 6 and Side.No == True  # noqa: E712
    assert Side.Yes != OrderSide.Buy and not (Side.Yes == OrderSide.Buy)
    assert Side.Yes != "Yes" and not (Side.Yes == 2**70) and not (Side.Yes == 0.0)
    with pytest.raises(TypeError):
        Side.Yes < Side.No
    with pytest.raises(TypeError):
        sorted([Side.No, Side.Yes])
    # Members hash like the int they equal, so a dict keyed by a member finds the int.
    assert {Side.Yes: 1}[0] == 1 and {0: "x"}[Side.Yes] == "x"
    assert hash(Side.No) == hash(1)
    o = vt.OrderRequest("m", Side.No, OrderSide.Buy, 1, 0.5)
    assert o.side == Side.No and o.side is not o.side


def test_order_request_defaults_and_repr():
    r = OrderRequest("m1", Side.Yes, OrderSide.Buy, 2.25, 0.123456)
    assert repr(r) == "OrderRequest(Yes Buy m1 x 2.2 @ 0.1235)"
    assert (r.order_type, r.time_in_force, r.post_only, r.token_id, r.neg_risk) == \
        (OrderType.Limit, TimeInForce.GTC, True, None, False)
    assert repr(OrderRequest("m1", Side.Yes, OrderSide.Buy, 1e-9, 0.55)) == "OrderRequest(Yes Buy m1 x 0.0 @ 0.5500)"
    assert OrderRequest("m", Side.Yes, OrderSide.Buy, 1, -0.0).price == 0.0


@pytest.mark.parametrize(
    "args, message",
    [
        (("m1", 0, 0.5), "invalid size: 0 (must be finite and > 0)"),
        (("m1", -0.0, 0.5), "invalid size: -0 (must be finite and > 0)"),
        (("m1", math.nan, 0.5), "invalid size: NaN (must be finite and > 0)"),
        (("m1", 1, -0.01), "invalid price: -0.01 (must be finite and >= 0)"),
        (("m1", 0, math.inf), "invalid price: inf (must be finite and >= 0)"),
        (("", 0, -1), "market_id must not be empty"),
    ],
)
def test_order_request_validation(args, message):
    market, size, price = args
    with pytest.raises(ValueError) as e:
        OrderRequest(market, Side.Yes, OrderSide.Buy, size, price)
    assert str(e.value) == message


def test_fill_defaults_and_validation():
    f = Fill("f1", "o1", "m1", Side.Yes, OrderSide.Buy, 0.5, 10)
    assert (f.fee, f.timestamp, f.token_id, f.exchange, f.is_maker, f.multiplier) == (0.0, 0.0, None, "", False, 1.0)
    assert repr(f) == "Fill(Yes Buy m1 10.0 @ 0.5000)"
    assert Fill("f", "o", "m", Side.Yes, OrderSide.Buy, 0.5, 1, fee=-0.02).fee == -0.02
    for kw, msg in [({"fee": math.inf}, "invalid fill fee: inf (must be finite)"),
                    ({"multiplier": 0}, "invalid fill multiplier: 0 (must be finite and > 0)")]:
        with pytest.raises(ValueError) as e:
            Fill("f", "o", "m", Side.Yes, OrderSide.Buy, 0.5, 1, **kw)
        assert str(e.value) == msg
    with pytest.raises(ValueError, match=r"^invalid fill price: -1 \(must be finite and >= 0\)$"):
        Fill("f", "o", "m", Side.Yes, OrderSide.Buy, -1, 0)


def test_quote():
    q = Quote(0.5, 0.5, 1)
    assert q.spread() == 0.0 and q.mid() == 0.5
    assert repr(Quote(0.45, 0.55, 10)) == "Quote(bid=0.4500, ask=0.5500, size=10.0)"
    Quote(-0.0, 0.0, 1)
    for args, msg in [((0.6, 0.5, 1), "Quote bid (0.6) must not exceed ask (0.5)"),
                      ((-0.1, 0.5, 1), "Quote bid and ask must be non-negative"),
                      ((0.1, math.inf, 0), "Quote values must be finite"),
                      ((0.1, 0.2, 0), "Quote size must be positive")]:
        with pytest.raises(ValueError) as e:
            Quote(*args)
        assert str(e.value) == msg


def test_risk_config():
    c = RiskConfig()
    assert (c.max_position_per_market, c.max_portfolio_notional, c.max_daily_drawdown_pct, c.max_order_size,
            c.rate_limit_sustained, c.rate_limit_burst, c.dedup_window_ms, c.max_position_per_event,
            c.price_min, c.price_max) == (100.0, 1000.0, 5.0, 50.0, 50, 300, 1000, None, 0.01, 0.99)
    assert RiskConfig(price_max=5.0, max_daily_drawdown_pct=500).price_max == 5.0
    for kw, msg in [({"price_min": 0.5, "price_max": 0.5}, "price_min (0.5) must be less than price_max (0.5)"),
                    ({"price_min": 0}, "price_min must be positive and finite"),
                    ({"rate_limit_sustained": 0, "rate_limit_burst": 0}, "rate_limit_sustained must be positive"),
                    ({"max_order_size": 0, "rate_limit_sustained": 0}, "max_order_size must be positive and finite"),
                    ({"max_position_per_event": 0.0}, "max_position_per_event must be positive and finite")]:
        with pytest.raises(ValueError) as e:
            RiskConfig(**kw)
        assert str(e.value) == msg


def test_market_defaults_and_token_ids():
    m = Market("m1")
    assert repr(m) == "Market(id='m1', name='', exchange='paper')"
    assert (m.name, m.slug, m.exchange, m.active, m.neg_risk, m.expiry, m.multiplier) == \
        ("", "", "paper", True, False, None, None)
    assert Market("m", strike_price=100).strike_price == 100.0
    m2 = Market("m", yes_token_id="y", no_token_id="n")
    assert (m2.token_id(Side.Yes), m2.token_id(Side.No), m2.token_id(Side.Long)) == ("y", "n", None)
    assert Market("m", yes_token_id="y").token_id(Side.No) is None
    assert repr(Market("a'b")) == "Market(id='a'b', name='', exchange='paper')"


@pytest.mark.parametrize("given, stored", [(1.7, 1.0), (-0.2, 0.0), (math.nan, 0.0), (math.inf, 0.0),
                                            (-math.inf, 0.0), (0.5, 0.5)])
def test_outcome_price_clamp(given, stored):
    o = Outcome("A", "m1", yes_price=given)
    assert o.yes_price == stored
    o.yes_price = 1.7
    assert o.yes_price == 1.7


def test_event_markets_and_copies():
    e = Event("e1", "Election", [Outcome("Alice", "m1", "t-yes", "t-no", 0.6)], condition_id="c1")
    (m,) = e.to_markets()
    assert (m.id, m.slug, m.name, m.exchange, m.active, m.yes_token_id, m.no_token_id, m.condition_id, m.event_id,
            m.outcome_name, m.neg_risk, m.ticker, m.expiry) == \
        ("m1", "m1", "Election - Alice", "polymarket", True, "t-yes", "t-no", "c1", "e1", "Alice", False, None, None)
    outs = e.outcomes
    outs.append(Outcome("Bob", "m2"))
    outs[0].name = "Changed"
    assert e.outcome_names() == ["Alice"]
    given = [Outcome("A", "x"), Outcome("A", "y")]
    e.outcomes = given
    given[0].name = "Z"
    assert e.outcome_by_name("A").market_id == "x" and e.outcome_by_name("a") is None
    empty = Event("e1", "Election", [])
    assert repr(empty) == "Event(id='e1', name='Election', outcomes=0, exchange='polymarket')"
    assert empty.to_markets() == [] and empty.outcome_by_name("x") is None


def test_empty_book():
    b = OrderbookSnapshot()
    assert (b.bids(), b.asks(), b.best_bid(), b.best_ask()) == ([], [], None, None)
    assert (b.mid(), b.spread(), b.vwap_mid(), b.imbalance()) == (0.0, 0.0, 0.0, 0.5)
    assert math.copysign(1, b.bid_depth()) == -1 and b.depth_within(0.1) == (0.0, 0.0)
    assert repr(b) == "OrderbookSnapshot(bids=0 asks=0 spread=0.0000 mid=0.0000)"
    with pytest.raises(AttributeError):
        b.source = "x"


def test_engine_made_records_print_as_published():
    # The texts are the published examples: 12 YES of m1 at 0.4 marked to 0.525 (P&L 1.5),
    # and a stop-loss selling 10 at 0.4.
    e = vt.Engine()
    oid = e.submit_order(OrderRequest("m1", Side.Yes, OrderSide.Buy, 12, 0.4))
    (order,) = e.open_orders()
    assert repr(order) == f"Order(id='{oid}', Yes Buy 12.0 @ 0.4000, type=Limit, tif=GTC, status=Submitted)"
    assert order.is_open()
    e.process_fill(Fill("f1", oid, "m1", Side.Yes, OrderSide.Buy, 0.4, 12))
    e.update_mark_price("m1", Side.Yes, 0.525)
    (pos,) = e.positions()
    assert repr(pos) == "Position(m1 Yes 12.0 @ 0.4000, pnl=1.50)"
    assert repr(e.status()) == "EngineStatus(running=true, orders=0, positions=1, pnl=1.50)"
    cid = e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 10, 0.4)
    (c,) = e.pending_contingent_orders()
    assert repr(c) == f"ContingentOrder(id='{cid}', StopLoss m1 Sell 10.0 @ trigger=0.4000)"


@pytest.mark.parametrize("kwargs, text", [
    ({}, "FeedSnapshot(price=0.0000, source='', bid=0.0000, ask=0.0000, vol=0)"),
    ({"price": math.nan, "source": "a'b", "volume_24h": 2.5},
     "FeedSnapshot(price=NaN, source='a'b', bid=0.0000, ask=0.0000, vol=2)"),
    ({"volume_24h": 3.5, "bid": 0.45, "ask": 0.55}, "FeedSnapshot(price=0.0000, source='', bid=0.4500, ask=0.5500, vol=4)"),
])
def test_feed_snapshot_repr(kwargs, text):
    assert repr(vt.FeedSnapshot(**kwargs)) == text


@pytest.mark.parametrize("kwargs", [{"price": None}, {"source": 5}, {"last_trade_is_buy": 1}])
def test_feed_snapshot_conversion_names_the_parameter(kwargs):
    (name,) = kwargs
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        vt.FeedSnapshot(**kwargs)
