import math

import pandas as pd
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_registration_order():
    names = vt.__all__
    idx = [names.index(n) for n in ("combine_signals", "ema", "zscore", "decay_weight")]
    assert idx == sorted(idx)


@pytest.mark.parametrize("span", [1, 2, 3, 10, 50])
def test_ema_matches_pandas(span):
    values = [1.0, 2.5, -0.5, 3.25, 4.0, 0.0, 7.5, -2.0]
    expected = pd.Series(values).ewm(span=span, adjust=False).mean().iloc[-1]
    assert vt.ema(values, span) == pytest.approx(expected, rel=1e-14, abs=1e-15)


@pytest.mark.parametrize(
    "values, span, expected",
    [
        ([], 3, 0.0),
        ([1.0, 2.0], 0, 0.0),
        ([2.0, 4.0], 3, 3.0),
        ([NAN, 4.0], 3, 2.0),  # average starts at 0.0
        ([1.0, INF, 3.0], 1, 3.0),  # the infinite value is skipped
    ],
)
def test_ema_cases(values, span, expected):
    assert vt.ema(values, span) == expected


def test_ema_rejects_negative_span():
    with pytest.raises(OverflowError):
        vt.ema([1.0], -1)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((5.0, 3.0, 2.0), 1.0),
        ((5.0, 3.0, -2.0), -1.0),
        ((5.0, 3.0, 0.0), 0.0),
        ((5.0, 3.0, 1e-13), 0.0),
        ((NAN, 3.0, 2.0), 0.0),
        ((5.0, INF, 2.0), 0.0),
        ((5.0, 3.0, NAN), 0.0),
    ],
)
def test_zscore(args, expected):
    assert vt.zscore(*args) == expected


@pytest.mark.parametrize(
    "age, half, expected",
    [
        (0.0, 10.0, 1.0),
        (10.0, 10.0, 0.5),
        (30.0, 10.0, 0.125),
        (-1.0, 10.0, 0.0),
        (1.0, 0.0, 0.0),
        (1.0, -5.0, 0.0),
        (1.0, INF, 0.0),
        (NAN, 10.0, 0.0),
        (INF, 10.0, 0.0),
        (1.0, NAN, 0.0),
    ],
)
def test_decay_weight(age, half, expected):
    assert vt.decay_weight(age, half) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("method", ["weighted_avg", "rank", "zscore"])
@pytest.mark.parametrize("signals", [[], [(1.0, 0.0), (2.0, -1.0), (3.0, NAN), (4.0, INF)]])
def test_combine_no_valid_signals(method, signals):
    assert vt.combine_signals(signals, method) == 0.0


@pytest.mark.parametrize(
    "signals, method, expected",
    [
        ([(1.0, 1.0), (3.0, 1.0)], "weighted_avg", 2.0),
        ([(1.0, 1.0), (3.0, 1.0)], "median", 2.0),  # unrecognised -> weighted average
        ([(1.0, 1.0), (3.0, 1.0)], "Rank", 2.0),  # case-sensitive
        ([(1.0, 1.0), (3.0, 3.0)], "weighted_avg", 2.5),
        # ranks 1.0, 0.0, 0.5 -> (1 + 0 + 1) / 4
        ([(5.0, 1.0), (1.0, 1.0), (3.0, 2.0)], "rank", 0.5),
        ([(7.0, 2.0)], "rank", 7.0),
        # equal values get distinct consecutive ranks: 0, 1
        ([(2.0, 1.0), (2.0, 3.0)], "rank", 0.75),
        # mean 2, sd 1, F = -1 + 3 = 2, W = 4 -> sigmoid(0.5)
        ([(1.0, 1.0), (3.0, 3.0)], "zscore", 1.0 / (1.0 + math.exp(-0.5))),
        ([(1.0, 1.0), (3.0, 1.0)], "zscore", 0.5),
        ([(2.0, 1.0), (2.0, 3.0)], "zscore", 2.0),  # no spread -> the mean itself
        # invalid pairs are dropped before any method runs
        ([(NAN, 1.0), (1.0, 1.0), (INF, 5.0), (3.0, 1.0)], "weighted_avg", 2.0),
        ([(NAN, 1.0), (5.0, 1.0), (1.0, 1.0), (3.0, 2.0)], "rank", 0.5),
        ([(1.0, 5e-324), (3.0, 5e-324)], "weighted_avg", 2.0),  # subnormal weights count
    ],
)
def test_combine_signals(signals, method, expected):
    assert vt.combine_signals(signals, method) == pytest.approx(expected, rel=1e-15)


def test_combine_default_method():
    assert vt.combine_signals([(1.0, 1.0), (3.0, 3.0)]) == 2.5
    assert vt.combine_signals.__text_signature__ == '(signals, method="weighted_avg")'


def test_combine_signals_argument_errors():
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        vt.combine_signals([(1.0, 2.0, 3.0)])
    with pytest.raises(TypeError, match=r"^argument 'signals': "):
        vt.combine_signals("ab")
    with pytest.raises(TypeError, match=r"^argument 'signals': "):
        vt.combine_signals([[1.0, 2.0]])  # lists are not tuples
    with pytest.raises(TypeError, match=r"^argument 'signals': "):
        vt.combine_signals([(1.0, "x")])
    with pytest.raises(TypeError, match=r"^argument 'method': "):
        vt.combine_signals([(1.0, 1.0)], None)
