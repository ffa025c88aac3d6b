"""Call conventions seen from Python: binding messages, conversions, borrows, docs."""
import inspect
import pytest

import _vantrel as vt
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
    assert OrderRequest.__doc__ == "An order request (input to the engine)."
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
