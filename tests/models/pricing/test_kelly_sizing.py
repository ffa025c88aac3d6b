import math

import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "fn,args,expected",
    [
        # f* = (p - P) / (1 - P): (0.75 - 0.5) / 0.5
        (vt.kelly, (0.75, 0.5), 0.5),
        (vt.kelly, (1.0, 0.5), 1.0),
        (vt.kelly, (0.5, 0.5), 0.0),
        (vt.kelly, (0.4, 0.5), 0.0),
        (vt.kelly, (0.75, 0.0), 0.0),
        (vt.kelly, (0.75, 1.0), 0.0),
        (vt.kelly, (1.2, 0.5), 0.0),
        (vt.kelly, (-0.1, 0.5), 0.0),
        (vt.kelly, (NAN, 0.5), 0.0),
        (vt.kelly, (0.75, INF), 0.0),
        # f* = (P - p) / P: (0.5 - 0.25) / 0.5
        (vt.kelly_no, (0.25, 0.5), 0.5),
        (vt.kelly_no, (0.6, 0.5), 0.0),
        (vt.kelly_no, (0.25, NAN), 0.0),
        (vt.edge, (0.25, 0.5), -0.25),
        (vt.fractional_kelly, (0.75, 0.5, 2.0), 0.5),
        (vt.fractional_kelly, (0.75, 0.5, -1.0), 0.0),
        (vt.fractional_kelly, (0.75, 0.5, 0.5), 0.25),
    ],
)
def test_fractions(fn, args, expected):
    assert fn(*args) == expected


def test_nan_passes_through_edge_and_fractional_fraction():
    assert math.isnan(vt.edge(NAN, 0.5))
    assert math.isnan(vt.fractional_kelly(0.75, 0.5, NAN))
    assert math.isnan(vt.fractional_kelly(0.2, 0.5, NAN))


@pytest.mark.parametrize(
    "args,expected",
    [
        # bankroll 1000 * (0.5 * 0.5) / 0.5 = 500 contracts
        ((0.75, 0.5, 1000.0, 0.5, 1e9), 500.0),
        ((0.75, 0.5, 1000.0, 0.5, 100.0), 100.0),
        ((0.75, 0.5, 0.0, 0.5, 100.0), 0.0),
        ((0.75, 0.0, 1000.0, 0.5, 100.0), 0.0),
        ((0.75, 0.5, 1000.0, 0.5, -5.0), 0.0),
        # no edge: no position
        ((0.4, 0.5, 1000.0, 0.5, 100.0), 0.0),
    ],
)
def test_kelly_size(args, expected):
    assert vt.kelly_size(*args) == expected


# A non-finite input must never size up to the cap.
NONFINITE_SIZING = [
    ("prob", 0, NAN),
    ("market_price", 1, NAN),
    ("market_price", 1, INF),
    ("bankroll", 2, NAN),
    ("bankroll", 2, INF),
    ("fraction", 3, NAN),
    ("fraction", 3, INF),
    ("prob", 0, -INF),
]


@pytest.mark.parametrize("name,pos,bad", NONFINITE_SIZING)
def test_sizes_refuse_nonfinite_inputs(name, pos, bad):
    args = [0.75, 0.5, 1000.0, 0.5, 100.0]
    args[pos] = bad
    assert vt.kelly_size(*args) == 0.0
    liq = [0.75, 0.5, 1000.0, 0.5, 50.0, 100.0]
    liq[pos] = bad
    assert vt.liquidity_adjusted_kelly(*liq) == 0.0
    # yield_adjusted_kelly_size(prob, price, rfr, days, bankroll, fraction, max_size)
    y = [0.75, 0.5, 0.0, 10.0, 1000.0, 0.5, 100.0]
    y[{0: 0, 1: 1, 2: 4, 3: 5}[pos]] = bad
    assert vt.yield_adjusted_kelly_size(*y) == 0.0


def test_multi_kelly():
    assert vt.multi_kelly([0.75, 0.75], [0.5, 0.5], 0.5) == [0.25, 0.25]
    assert vt.multi_kelly([0.75], [0.5], 1.0) == [0.5]
    assert len(vt.multi_kelly([0.75, 0.75, 0.9], [0.5, 0.5], 10.0)) == 2
    assert vt.multi_kelly([], [], 1.0) == []
    assert vt.multi_kelly([0.75, 0.75], [0.5, 0.5], -1.0) == [-0.5, -0.5]
    assert vt.multi_kelly((0.75, 0.75), [0.5, 0.5], NAN) == [0.5, 0.5]


def test_liquidity_adjusted():
    # base 500; damped sqrt(100/500)*500 = 223.6 > liquidity, so the liquidity caps it
    assert vt.liquidity_adjusted_kelly(0.75, 0.5, 1000.0, 0.5, 100.0, 1e9) == 100.0
    assert vt.liquidity_adjusted_kelly(0.75, 0.5, 1000.0, 0.5, 1000.0, 1e9) == 500.0
    assert vt.liquidity_adjusted_kelly(0.75, 0.5, 1000.0, 0.5, 0.0, 1e9) == 0.0


def test_yield_adjusted():
    # kelly 0.5 minus 0.25 * 365 / 365
    assert vt.yield_adjusted_kelly(0.75, 0.5, 0.25, 365.0) == 0.25
    assert vt.yield_adjusted_kelly(0.75, 0.5, 0.25, 365.0, 0.5) == 0.125
    assert vt.yield_adjusted_kelly(0.5, 0.5, -0.25, 365.0) == 0.25
    assert vt.yield_adjusted_kelly(0.75, 0.5, 0.25, -1.0) == 0.0
    assert vt.yield_adjusted_kelly(0.75, 0.5, NAN, 10.0) == 0.0
    # only edge and fractional_kelly may answer NaN; this fraction is a size input
    assert vt.yield_adjusted_kelly(0.75, 0.5, 0.25, 365.0, NAN) == 0.0
    assert vt.yield_adjusted_kelly(0.5, 0.5, 0.25, 365.0, NAN) == 0.0
    assert vt.yield_adjusted_kelly(0.75, 0.5, 0.25, 365.0, INF) == 0.25
    assert vt.yield_adjusted_kelly_size(0.75, 0.5, 0.25, 365.0, 1000.0) == 250.0
    assert vt.yield_adjusted_kelly_size(0.75, 0.5, 0.25, 365.0, 10000.0) == 1000.0


def test_costs():
    assert vt.opportunity_cost(1000.0, 0.25, 365.0) == 250.0
    assert vt.opportunity_cost(-1.0, 0.25, 365.0) == 0.0
    assert vt.opportunity_cost(1000.0, 0.25, -1.0) == 0.0
    assert vt.opportunity_cost(1000.0, 0.25, -0.0) == 0.0
    assert vt.breakeven_edge(0.25, 365.0) == 0.25
    assert vt.breakeven_edge(-0.25, 365.0) == -0.25
    assert vt.breakeven_edge(0.05, INF) == 0.0


def test_argument_conversion():
    assert vt.kelly(3, 4) == 0.0  # ints go through the float protocol
    with pytest.raises(TypeError, match="argument 'market_price'"):
        vt.kelly(0.5, "x")
    with pytest.raises(TypeError, match="argument 'probs'"):
        vt.multi_kelly("abc", [0.5], 1.0)
    with pytest.raises(TypeError):
        vt.kelly(0.5)
    with pytest.raises(TypeError):
        vt.kelly(0.5, 0.4, bogus=1)


def test_signatures_and_order():
    assert vt.yield_adjusted_kelly_size.__text_signature__ == (
        "(prob, price, rfr, duration_days, bankroll, fraction=0.5, max_size=1000.0)"
    )
    names = ["kelly", "kelly_no", "fractional_kelly", "kelly_size", "multi_kelly", "liquidity_adjusted_kelly",
             "edge", "yield_adjusted_kelly", "opportunity_cost", "breakeven_edge", "yield_adjusted_kelly_size"]
    start = vt.__all__.index("kelly")
    assert vt.__all__[start: start + len(names)] == names
    assert vt.kelly.__doc__.startswith("Kelly fraction for buying YES at `market_price`")
