"""Call conventions seen from Python: binding messages, conversions, borrows, docs."""
import inspect
import math
import sqlite3
import struct

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Fill, Market, OrderbookSnapshot, OrderRequest, OrderSide, Outcome, RiskConfig, Side


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: OrderRequest(), "OrderRequest.__new__() missing 5 required positional arguments: "
                                 "'market_id', 'side', 'order_side', 'size', and 'price'"),
        (lambda: OrderRequest("m", Side.Yes, OrderSide.Buy),
         "OrderRequest.__new__() missing 2 required positional arguments: 'size' and 'price'"),
        (lambda: Outcome("a"), "Outcome.__new__() missing 1 required positional argument: 'market_id'"),
        (lambda: vt.Quote(1, 2, 3, 4), "Quote.__new__() takes 3 positional arguments but 4 were given"),
        (lambda: OrderbookSnapshot(1.0, "", 3), "OrderbookSnapshot.__new__() takes from 0 to 2 positional "
                                                "arguments but 3 were given"),
        (lambda: OrderbookSnapshot().vwap_mid(1, 2), "OrderbookSnapshot.vwap_mid() takes from 0 to 1 positional "
                                                     "arguments but 2 were given"),
        (lambda: OrderbookSnapshot().vwap_mid(depth=1), "OrderbookSnapshot.vwap_mid() got an unexpected keyword "
                                                        "argument 'depth'"),
        (lambda: OrderbookSnapshot().vwap_mid(3, levels=1), "OrderbookSnapshot.vwap_mid() got multiple values for "
                                                            "argument 'levels'"),
        (lambda: OrderbookSnapshot().vwap_mid(None), "argument 'levels': 'NoneType' object cannot be interpreted "
                                                     "as an integer"),
        (lambda: Market("m1").token_id(1), "argument 'side': 'int' object cannot be converted to 'Side'"),
        (lambda: Market("m1", active=1), "argument 'active': 'int' object cannot be converted to 'PyBool'"),
        (lambda: Market("m1", name=None), "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: OrderRequest("m", OrderSide.Buy, OrderSide.Buy, 1, 1),
         "argument 'side': 'OrderSide' object cannot be converted to 'Side'"),
        (lambda: vt.Event("e", "n", [Market("x")]), "argument 'outcomes': 'Market' object cannot be converted to "
                                                    "'Outcome'"),
        (lambda: vt.Side(), "No constructor defined for Side"),
        (lambda: vt.Order(), "No constructor defined for Order"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_unsigned_overflow_is_not_prefixed():
    with pytest.raises(OverflowError) as e:
        RiskConfig(rate_limit_burst=-1)
    assert not str(e.value).startswith("argument")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        RiskConfig(rate_limit_burst=2**33)
    with pytest.raises(TypeError, match="^argument 'rate_limit_burst': "):
        RiskConfig(rate_limit_burst=1.5)


def test_sequences_accept_tuples_and_refuse_str():
    outs = (Outcome("a", "m1"), Outcome("b", "m2"))
    assert vt.Event("e", "n", outs).outcome_count() == 2
    assert vt.Event("e", "n", range(0)).outcome_count() == 0
    with pytest.raises(TypeError, match="^argument 'outcomes': "):
        vt.Event("e", "n", "ab")
    with pytest.raises(TypeError, match="^argument 'outcomes': 'dict' object cannot be converted to 'Sequence'"):
        vt.Event("e", "n", {})


def test_numpy_bool_and_float_protocol():
    np = pytest.importorskip("numpy")
    m = Market("m1", active=np.bool_(False))
    assert m.active is False
    assert Fill("f", "o", "m", Side.Yes, OrderSide.Buy, np.float32(0.5), 2).price == 0.5
    assert Fill("f", "o", "m", Side.Yes, OrderSide.Buy, 1, 2).price == 1.0


def test_text_signatures_everywhere():
    for name in vt.__all__:
        obj = getattr(vt, name)
        if isinstance(obj, type):
            if obj.__text_signature__ is not None:
                inspect.signature(obj)
            for attr, member in vars(obj).items():
                if callable(member) and getattr(member, "__text_signature__", None):
                    inspect.signature(getattr(obj, attr))
        else:
            # The signature line is split off the docstring into __text_signature__.
            assert obj.__text_signature__ and obj.__text_signature__.startswith("(")
            inspect.signature(obj)
    assert str(inspect.signature(OrderbookSnapshot.vwap_mid)) == "(self, /, levels=5)" or \
        list(inspect.signature(OrderbookSnapshot.vwap_mid).parameters) == ["self", "levels"]
    sig = inspect.signature(OrderRequest)
    assert sig.parameters["order_type"].default is Ellipsis
    assert sig.parameters["post_only"].default is True


def test_class_docs():
    assert OrderRequest.__doc__ == DOCS["OrderRequest"]
    assert vt.Order.__text_signature__ is None and vt.Order.__doc__ == "An order with current state."
    assert OrderbookSnapshot.__doc__ == ("Full L2 orderbook snapshot for a single instrument.\n\n"
                                         "Bids sorted descending by price, asks sorted ascending by price.")
    assert Market.__text_signature__.startswith('(id, name="", slug="", exchange="paper", expiry=None')
    assert Market.event_id.__doc__ == "Event ID if this market is an outcome in a multi-outcome event."
    assert Market.id.__doc__ == ""


def test_instances_are_closed():
    m = Market("m1")
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.id
    assert m.id == "m1"
    with pytest.raises(TypeError):
        class Sub(Market):  # noqa: F841
            pass
    o = vt.OrderRequest("m", Side.Yes, OrderSide.Buy, 1, 0.5)
    with pytest.raises(AttributeError):
        o.price = 2.0
    assert o.price == 0.5


def test_failed_assignment_keeps_value():
    m = Market("m1")
    with pytest.raises(TypeError, match="^argument 'active': 'str' object cannot be converted to 'PyBool'"):
        m.active = "yes"
    assert m.active is True
    m.event_id = "e"
    m.event_id = None
    assert m.event_id is None


class _FloatRaising:
    """A number whose float conversion raises a TypeError carrying a lone surrogate."""

    def __float__(self):
        raise TypeError("bad \ud800")


def test_error_texts_that_are_not_utf8_keep_their_type():
    # The rewording must not depend on the caught text being encodable.
    with pytest.raises(TypeError) as e:
        vt.Quote(_FloatRaising(), 1, 1)
    assert str(e.value) == "argument 'bid': bad \ud800"
    with pytest.raises(TypeError) as e:
        Market("m1", **{"\udc80": 1})
    assert str(e.value) == "Market.__new__() got an unexpected keyword argument '\udc80'"


def test_core_texts_that_are_not_utf8_come_back_replaced(tmp_path):
    # A store edited by hand (or a peer's text kept there) may hold bytes that are no
    # UTF-8: they reach Python as U+FFFD, never as a panic.
    db = str(tmp_path / "t.db")
    e = vt.Engine(db_path=db)
    con = sqlite3.connect(db)
    con.execute("INSERT INTO feed_ticks (feed_name, price, source, timestamp, recorded_at) "
                "VALUES ('f', 1.5, CAST(? AS TEXT), 10.0, 10.0)", (b"ab\xe9\xc3",))
    con.commit()
    con.close()
    (row,) = e.query_ticks("f", 0.0, 100.0)
    assert row[:2] == ("f", 1.5) and row[5] == "ab\ufffd\ufffd"


def test_reported_length_is_only_a_hint():
    import sys

    class Claims:  # says it is enormous, delivers two items
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 2:
                return Outcome("a", "m%d" % i)
            raise IndexError(i)

    assert vt.Event("e", "n", Claims()).outcome_names() == ["a", "a"]


def test_pair_parameter_takes_any_sequence_of_two():
    p = [1.0, 1.01, 1.02, 1.0, 0.99, 1.03, 1.05, 1.02, 1.01, 1.0]
    args = (p, [0.0] * 10, [2])
    tail = (0.0, 3, 5)
    assert len(vt.triple_barrier_labels(*args, [1.0, 1.0], *tail)) == 1
    # A str is a sequence: its length decides first, then its items fail as floats.
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 3\)$"):
        vt.triple_barrier_labels(*args, "abc", *tail)
    with pytest.raises(TypeError, match="^argument 'pt_sl': "):
        vt.triple_barrier_labels(*args, "ab", *tail)


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.__setitem__("c", 3.0), "dictionary changed size during iteration"),
    (lambda d: (d.pop("a"), d.__setitem__("c", 3.0)), "dictionary keys changed during iteration"),
])
def test_dict_edited_during_conversion_panics(edit, message):
    class Editing:
        def __init__(self):
            self.d = None

        def __float__(self):
            edit(self.d)
            return 1.0

    v = Editing()
    d = {"a": v, "b": 2.0}
    v.d = d
    eng = vt.Engine()
    with pytest.raises(BaseException) as e:
        eng.update_params_batch(d)
    assert not isinstance(e.value, Exception) and str(e.value) == message
    assert type(e.value).__name__ not in vt.__all__ and not hasattr(vt, type(e.value).__name__)
    assert eng.get_all_params() == {}


# Constructor text signatures and docstrings of the trading model, as published.
SIGNATURES = {
    "Event": '(id, name, outcomes, neg_risk=False, exchange="polymarket", condition_id=None, expiry=None)',
    "Fill": '(fill_id, order_id, market_id, side, order_side, price, size, fee=0.0, timestamp=0.0, token_id=None, '
            'exchange="", is_maker=False, multiplier=1.0)',
    "Market": '(id, name="", slug="", exchange="paper", expiry=None, active=True, yes_token_id=None, '
              'no_token_id=None, condition_id=None, neg_risk=False, ticker=None, event_id=None, outcome_name=None, '
              'asset_class=None, underlying=None, strike_price=None, option_type=None, multiplier=None)',
    "OrderRequest": "(market_id, side, order_side, size, price, order_type=..., time_in_force=..., post_only=True, "
                    "token_id=None, neg_risk=False, reduce_only=False)",
    "OrderbookSnapshot": '(timestamp=0.0, source="")',
    "Outcome": "(name, market_id, yes_token_id=None, no_token_id=None, yes_price=0.0)",
    "Quote": "(bid, ask, size)",
    "RiskConfig": "(max_position_per_market=100.0, max_portfolio_notional=1000.0, max_daily_drawdown_pct=5.0, "
                  "max_order_size=50.0, rate_limit_sustained=50, rate_limit_burst=300, dedup_window_ms=1000, "
                  "max_position_per_event=None, price_min=0.01, price_max=0.99)",
    "FeedSnapshot": '(price=0.0, timestamp=0.0, source="", bid=0.0, ask=0.0, volume_24h=0.0, last_trade_size=0.0, '
                    'last_trade_is_buy=False)',
}
DOCS = {
    "AlertLevel": "Alert level for risk events.",
    "AssetClass": "Asset class of the instrument.",
    "ContingentOrder": "A contingent order (stop-loss or take-profit) that triggers at a price level.",
    "EngineStatus": "Engine status snapshot.",
    "Event": "Groups outcomes under a shared condition_id for multi-outcome events.",
    "Fill": "A fill event.",
    "Market": "A prediction market.",
    "OptionType": "Option type (call or put).",
    "Order": "An order with current state.",
    "OrderRequest": ("An order request (input to the engine).\n\n"
                     "order_type defaults to OrderType.Limit and time_in_force to TimeInForce.GTC (the\n"
                     "signature shows them as ...). post_only (default True) reaches Polymarket (as postOnly,\n"
                     "false on FOK, FAK and market orders) and Limitless (on GTC orders only). It has no\n"
                     "effect on Kalshi, Hyperliquid, Coinbase, Interactive Brokers, Alpaca and Robinhood,\n"
                     "which do not send it, nor on the simulated venues, which fill a crossing order as a\n"
                     "taker."),
    "OrderSide": "Buy or Sell direction.",
    "OrderStatus": "Order status.",
    "OrderType": "Order type.",
    "Outcome": "One named outcome in a multi-outcome event. Each outcome is a binary contract.",
    "Position": "A position in a market.",
    "Quote": "A quote (bid + ask at a size).",
    "RiskConfig": "Risk configuration for the engine.",
    "Side": "Side of an instrument (prediction market outcome or asset direction).",
    "TimeInForce": "Time in force.",
    "TriggerType": "Type of contingent order trigger.",
    "FeedSnapshot": "Snapshot of a single feed's latest data.",
    "FeedMetrics": "Per-feed connection metrics.",
}


# Docstrings that go on after their first paragraph: Position's with the first paragraph of
# docs/positions.md, which tests/test_readme.py checks.
GOES_ON = {"Position"}


@pytest.mark.parametrize("name", sorted(set(SIGNATURES) | set(DOCS)))
def test_trading_model_class_texts(name):
    cls = getattr(vt, name)
    assert cls.__text_signature__ == SIGNATURES.get(name)
    if name in DOCS:
        doc = cls.__doc__
        if name in GOES_ON:
            doc, _, rest = doc.partition("\n\n")
            assert rest
        assert doc == DOCS[name]
    if name not in SIGNATURES:
        with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
            cls()


@pytest.mark.parametrize("make, attr, value", [
    (lambda v: RiskConfig(dedup_window_ms=v), "dedup_window_ms", 2**64 - 1),
    (lambda v: RiskConfig(rate_limit_burst=v), "rate_limit_burst", 2**32 - 1),
    (lambda v: Market(v), "id", "a\x00b\u00e9\U0001f600"),
    (lambda v: vt.FeedSnapshot(price=v), "price", -0.0),
    (lambda v: vt.FeedSnapshot(price=v), "price", float("-inf")),
])
def test_field_values_round_trip_exactly(make, attr, value):
    got = getattr(make(value), attr)
    assert type(got) is type(value) and repr(got) == repr(value)



ATTRIBUTES = {
    "ContingentOrder": "id trigger_type market_id side order_side size trigger_price trigger_pnl linked_order_id "
                       "exchange triggered child_order_id token_id neg_risk",
    "EngineStatus": "running kill_switch_active kill_switch_reason open_orders active_positions total_realized_pnl "
                    "total_unrealized_pnl daily_pnl uptime_secs",
    "Event": "id name condition_id neg_risk exchange outcomes expiry",
    "Fill": "fill_id order_id market_id side order_side price size fee timestamp token_id exchange is_maker multiplier",
    "Market": "id name slug exchange expiry active yes_token_id no_token_id condition_id neg_risk ticker event_id "
              "outcome_name asset_class underlying strike_price option_type multiplier",
    "Order": "id market_id side order_side price size filled_size remaining_size order_type time_in_force status "
             "created_at status_reason exchange amendment_count token_id neg_risk",
    "OrderRequest": "market_id side order_side size price order_type time_in_force post_only token_id neg_risk "
                    "reduce_only",
    "OrderbookSnapshot": "timestamp source",
    "Outcome": "name market_id yes_token_id no_token_id yes_price",
    "Position": "market_id side size avg_entry_price realized_pnl unrealized_pnl token_id exchange multiplier",
    "Quote": "bid ask size",
    "RiskConfig": "max_position_per_market max_portfolio_notional max_daily_drawdown_pct max_order_size "
                  "rate_limit_sustained rate_limit_burst dedup_window_ms max_position_per_event price_min price_max",
    "FeedMetrics": "update_count error_count last_update_time last_error is_connected reconnect_count",
    "FeedSnapshot": "price timestamp source bid ask volume_24h last_trade_size last_trade_is_buy",
}


@pytest.mark.parametrize("name", sorted(ATTRIBUTES))
def test_attribute_descriptors(name):
    import types
    cls = getattr(vt, name)
    descs = {k: v for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)}
    assert set(descs) == set(ATTRIBUTES[name].split())
    assert all(isinstance(d.__doc__, str) for d in descs.values())


@pytest.mark.parametrize("make, writable", [
    (lambda: Market("m", yes_token_id="y", strike_price=1.5), True),
    (lambda: Outcome("a", "m", yes_price=0.3), True),
    (lambda: vt.Event("e", "n", [Outcome("a", "m")], condition_id="c"), True),
    (lambda: vt.Quote(0.4, 0.5, 1), False),
    (lambda: RiskConfig(), False),
    (lambda: OrderRequest("m", Side.Yes, OrderSide.Buy, 1, 0.5), False),
    (lambda: Fill("f", "o", "m", Side.Yes, OrderSide.Buy, 0.5, 1), False),
    (lambda: vt.FeedSnapshot(), False),
    (lambda: OrderbookSnapshot(), False),
])
def test_writability_is_all_or_nothing(make, writable):
    obj = make()
    for attr in ATTRIBUTES[type(obj).__name__].split():
        value = getattr(obj, attr)
        if writable:
            setattr(obj, attr, value)  # a read value is always assignable back
            assert repr(getattr(obj, attr)) == repr(value)
        else:
            with pytest.raises(AttributeError):
                setattr(obj, attr, value)


def _fresh(name):
    # The same text as a new, non-interned string object.
    key = "".join(list(name))
    assert key is not name
    return key


KEYWORD_CASES = [
    (lambda p, k: p.echo(**{k("count"): 1}), (1, 2.0, "c")),
    (lambda p, k: p.echo(7, **{k("label"): "z", k("scale"): 0.5}), (7, 0.5, "z")),
    (lambda p, k: p.echo(**{k("label"): "z", k("count"): 3}), (3, 2.0, "z")),
    (lambda p, k: p.noop(**{k("levels"): 9}), None),
]

KEYWORD_ERRORS = [
    (lambda p, k: p.echo(**{k("counts"): 1}), "CallProbe.echo() got an unexpected keyword argument 'counts'"),
    (lambda p, k: p.echo(1, **{k("count"): 1}), "CallProbe.echo() got multiple values for argument 'count'"),
    (lambda p, k: p.echo(**{k("scale"): 1.0}), "CallProbe.echo() missing 1 required positional argument: 'count'"),
    (lambda p, k: p.echo(1, 2.0, "x", 4), "CallProbe.echo() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda p, k: p.noop(**{k("levels"): "5"}), "argument 'levels': 'str' object cannot be interpreted as an integer"),
    (lambda p, k: p.echo(1, **{k("scale"): "x"}), "argument 'scale': must be real number, not str"),
]


@pytest.mark.parametrize("key", [str, _fresh], ids=["interned", "fresh"])
@pytest.mark.parametrize("call, expected", KEYWORD_CASES)
def test_keywords_bind_by_name_whatever_the_string_object(key, call, expected):
    assert call(vth.CallProbe(), key) == expected


@pytest.mark.parametrize("key", [str, _fresh], ids=["interned", "fresh"])
@pytest.mark.parametrize("call, message", KEYWORD_ERRORS)
def test_keyword_errors_read_the_same_whatever_the_string_object(key, call, message):
    with pytest.raises(TypeError) as e:
        call(vth.CallProbe(), key)
    assert str(e.value) == message


def test_unsigned_keyword_conversion_keeps_its_errors():
    p = vth.CallProbe()
    with pytest.raises(OverflowError) as e:
        p.noop(levels=-1)
    assert not str(e.value).startswith("argument")
    with pytest.raises(OverflowError):
        p.noop(levels=2**64)
    assert p.noop(levels=True) is None  # bool is an int subclass: through the index protocol

    class Index:
        def __index__(self):
            return 3

    assert p.echo(Index()) == (3, 2.0, "c")


# Values on both sides of the limits of a one-digit int (2**30) and of the parameter's type.
@pytest.mark.parametrize("value", [1, 2**30 - 1, 2**30, 2**31, 2**32 - 1])
def test_unsigned_32_bit_values_arrive_whole(value):
    assert RiskConfig(rate_limit_sustained=value).rate_limit_sustained == value


@pytest.mark.parametrize("value", [-1, -(2**30) + 1, -(2**30), 2**32])
def test_unsigned_32_bit_values_out_of_range_are_refused(value):
    with pytest.raises(OverflowError):
        RiskConfig(rate_limit_sustained=value)


@pytest.mark.parametrize("count", [0, 7, 2**30 - 1, 2**30, 2**63, 2**64 - 1])
@pytest.mark.parametrize("scale", [0.25, -0.0, 3, float("inf")])
def test_number_arguments_arrive_unchanged(count, scale):
    got = vth.CallProbe().echo(count, scale)
    assert got[0] == count and type(got[0]) is int
    assert type(got[1]) is float and struct.pack("<d", got[1]) == struct.pack("<d", float(scale))


def test_call_probe_signature():
    assert vth.CallProbe.noop.__text_signature__ == "($self, levels=5)"


def _bits(values):
    return [struct.pack("<d", v) for v in values]


_QUIET_NAN_WITH_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
_SPECIAL_FLOATS = [-0.0, 0.0, math.inf, -math.inf, math.nan, -math.nan, _QUIET_NAN_WITH_PAYLOAD, 5e-324, -1.7976931348623157e308]


def test_float_lists_keep_every_bit_both_ways():
    values = _SPECIAL_FLOATS + [0.1 * i for i in range(40)] + _SPECIAL_FLOATS
    back = vth.CallProbe().floats(values)
    assert back is not values and _bits(back) == _bits(values)
    assert _bits(vth.CallProbe().floats(tuple(values))) == _bits(values)


class _Float:
    def __init__(self, v, then=None):
        self.v, self.then = v, then

    def __float__(self):
        if self.then:
            self.then()
        return self.v


@pytest.mark.parametrize("make, expected", [
    (lambda: [1.5, 2, 2.5], [1.5, 2.0, 2.5]),  # an int after a run of floats
    (lambda: [True, 0.5], [1.0, 0.5]),
    (lambda: [0.5, _Float(-0.0), 0.25], [0.5, -0.0, 0.25]),
    (lambda: range(3), [0.0, 1.0, 2.0]),  # not a list or tuple: read through the iterator
    (lambda: [], []),
])
def test_float_lists_take_any_number(make, expected):
    assert _bits(vth.CallProbe().floats(make())) == _bits(expected)


def test_float_list_changed_by_its_own_item_reads_what_is_left():
    values = [1.5, None, 3.0, 4.0]
    values[1] = _Float(2.0, then=values.clear)  # the item empties the list as it converts
    assert vth.CallProbe().floats(values) == [1.5, 2.0]


@pytest.mark.parametrize("values, message", [
    ([1.0, "x"], "argument 'values': must be real number, not str"),
    ("1.0", "argument 'values': a str cannot be taken as a list"),
])
def test_float_list_refusals(values, message):
    with pytest.raises(TypeError) as e:
        vth.CallProbe().floats(values)
    assert str(e.value) == message


def test_float_results_as_lists_and_rows():
    p = vth.CallProbe()
    assert p.float_range(4) == [0.0, 0.5, 1.0, 1.5] and p.float_range(0) == []
    rows = p.float_rows(2, 3)
    assert rows == [[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]] and rows[0] is not rows[1]
    assert p.float_rows(2, 0) == [[], []] and p.float_rows(0, 3) == []


# Calling a class and calling its __new__ are two entries (the first takes the
# arguments as an array, the second as a tuple and a dict); they bind by the same
# rules, so each case must give the same request or the same error through both.
_REQ = ("m", Side.Yes, OrderSide.Buy)
CONSTRUCTOR_CASES = [
    (_REQ + (2, 0.5), {}, ("m", Side.Yes, OrderSide.Buy, 2.0, 0.5, vt.OrderType.Limit, vt.TimeInForce.GTC, True,
                           None, False)),
    (_REQ, {"price": 0.25, "size": 3.0}, ("m", Side.Yes, OrderSide.Buy, 3.0, 0.25, vt.OrderType.Limit,
                                          vt.TimeInForce.GTC, True, None, False)),
    ((), {"neg_risk": True, "token_id": "t", "price": 0.1, "time_in_force": vt.TimeInForce.FOK, "size": 1,
          "order_side": OrderSide.Sell, "post_only": False, "side": Side.No, "market_id": "x",
          "order_type": vt.OrderType.Market},
     ("x", Side.No, OrderSide.Sell, 1.0, 0.1, vt.OrderType.Market, vt.TimeInForce.FOK, False, "t", True)),
    (_REQ + (1, 0.5, vt.OrderType.Market, vt.TimeInForce.FAK, False, None, True), {},
     ("m", Side.Yes, OrderSide.Buy, 1.0, 0.5, vt.OrderType.Market, vt.TimeInForce.FAK, False, None, True)),
    (_REQ + (1, 0.5, vt.OrderType.Limit, vt.TimeInForce.GTC, True, None, False, False, 1), {},
     (TypeError, "OrderRequest.__new__() takes from 5 to 11 positional arguments but 12 were given")),
    (_REQ + (1, 0.5), {"price": 0.4}, (TypeError, "OrderRequest.__new__() got multiple values for argument 'price'")),
    (_REQ + (1, 0.5), {"qty": 1, "price": 0.4},
     (TypeError, "OrderRequest.__new__() got an unexpected keyword argument 'qty'")),
    (("m",), {"price": 0.5}, (TypeError, "OrderRequest.__new__() missing 3 required positional arguments: 'side', "
                                         "'order_side', and 'size'")),
    (_REQ + (1, 0.5), {"post_only": 1}, (TypeError, "argument 'post_only': 'int' object cannot be converted to "
                                                    "'PyBool'")),
    (("m", Side.Yes, "Buy", 1, "x"), {}, (TypeError, "argument 'order_side': 'str' object cannot be converted to "
                                                     "'OrderSide'")),
    (_REQ + (0, -1), {}, (ValueError, "invalid price: -1 (must be finite and >= 0)")),
    (_REQ + (0.0, 0.5), {"token_id": "t"}, (ValueError, "invalid size: 0 (must be finite and > 0)")),
]

_FIELDS = ("market_id", "side", "order_side", "size", "price", "order_type", "time_in_force", "post_only",
           "token_id", "neg_risk")


@pytest.mark.parametrize("entry", ["call", "__new__"])
@pytest.mark.parametrize("args, kwargs, expected", CONSTRUCTOR_CASES)
def test_constructor_entries_bind_alike(entry, args, kwargs, expected):
    make = OrderRequest if entry == "call" else (lambda *a, **k: OrderRequest.__new__(OrderRequest, *a, **k))
    if isinstance(expected[0], type) and issubclass(expected[0], Exception):
        with pytest.raises(expected[0]) as e:
            make(*args, **kwargs)
        assert str(e.value) == expected[1]
    else:
        r = make(*args, **kwargs)
        assert type(r) is OrderRequest
        assert tuple(getattr(r, f) for f in _FIELDS) == expected
