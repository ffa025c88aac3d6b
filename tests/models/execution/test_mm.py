import math

import numpy as np
import pandas as pd
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")
SQRT365 = 19.1049731745428


# ---------------------------------------------------------------- quoting

def test_reservation_price_order_of_operations():
    # mid - ((inventory * gamma * vol * vol) * T), left to right
    assert vt.reservation_price(0.5, 10, 0.1, 0.2, 1.0) == 0.5 - ((10 * 0.1 * 0.2 * 0.2) * 1.0)
    assert vt.reservation_price(0.5, 10, 0.1, 0.2, 1.0) == pytest.approx(0.46)
    assert vt.reservation_price(NAN, 1, 1, 1, 1) == 0.0
    assert vt.reservation_price(0.7, 1, INF, 1, 1) == 0.7
    # negative gamma flips the skew rather than being refused
    assert vt.reservation_price(0.5, 10, -0.1, 0.2, 1.0) == pytest.approx(0.54)


@pytest.mark.parametrize(
    "args, want",
    [
        ((0.2, 0.0, 0.1, 0.0, 1.0), 0.0),  # kappa 0
        ((0.2, 0.0, 0.0, 1.5, 1.0), 0.0),  # gamma 0
        ((0.2, NAN, 0.1, 1.5, 1.0), 0.0),  # inventory only enters the finiteness test
        ((0.2, 0.0, 0.1, 1.5, -1e6), 0.0),  # negative sum
    ],
)
def test_optimal_spread_neutral(args, want):
    assert vt.optimal_spread(*args) == want


def test_optimal_spread_formula():
    v, g, k, t = 0.3, 0.1, 1.5, 2.0
    assert vt.optimal_spread(v, 5.0, g, k, t) == pytest.approx(g * v * v * t + (2 / g) * math.log(1 + g / k), rel=1e-15)
    assert vt.optimal_spread(v, 5.0, g, k, t) == vt.optimal_spread(v, -7.0, g, k, t)


@pytest.mark.parametrize(
    "args, want",
    [
        ((NAN, 0.04, 0.0, 0.5), 0.04),
        ((5.0, NAN, 0.0, 0.5), 1.0),
        ((0.02, 0.04, 3.0, 0.5), 0.9 * 0.03),
        ((0.02, 0.04, -0.5, 1.0), 0.95 * 0.04),
        ((0.0001, 0.0001, 0.0, 0.5), 0.001),
        ((0.02, 0.04, 0.0, 7.0), 0.04),  # aggression clamped to 1
    ],
)
def test_competitive_spread(args, want):
    assert vt.competitive_spread(*args) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    "args, want",
    [
        ((10, 5, 10, 0.5, 1.0), (6.25, 12.5)),
        ((10, -20, 10, 2.0, 1.0), (15.0, 0.0)),
        ((10, 5, 0, 0.5, 1.0), (0.0, 0.0)),
        ((0, 5, 10, 0.5, 1.0), (0.0, 0.0)),
        ((10, 5, 10, NAN, 1.0), (0.0, 0.0)),
        ((10, 10, 10, 0.0, 1.0), (0.0, 10.0)),
        ((10, 5, 10, 0.0, 0.0), (10.0, 10.0)),
    ],
)
def test_mm_size(args, want):
    assert vt.mm_size(*args) == want


@pytest.mark.parametrize(
    "args, want",
    [
        ((0.1, 0.5), 0.15),
        ((0.1, 2.0), 0.2),
        ((0.01, 1.0, 50.0), 0.11),
        ((0.1, NAN), 0.1),
        ((3.0, NAN), 1.0),
        ((INF, 0.5), 1.0),
        ((-INF, 0.5), 0.0),
    ],
)
def test_toxicity_adjusted_spread(args, want):
    assert vt.toxicity_adjusted_spread(*args) == pytest.approx(want, rel=1e-12)


def test_toxicity_nan_base_passes_through():
    assert math.isnan(vt.toxicity_adjusted_spread(NAN, 0.5))


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'gamma'"):
        vt.reservation_price(0.5, 1, "x", 0.2, 1.0)
    with pytest.raises(TypeError, match="argument 'prices'"):
        vt.estimate_volatility("123")
    with pytest.raises(OverflowError):
        vt.rolling_vol([1.0, 2.0], window=-1)


def test_signatures():
    assert vt.reservation_price.__text_signature__ == "(mid, inventory, gamma, volatility, time_horizon)"
    assert vt.estimate_volatility.__text_signature__ == "(prices, annualize=False)"
    assert vt.toxicity_adjusted_spread.__text_signature__ == "(base_spread, vpin, sensitivity=1.0)"
    assert vt.reservation_price.__doc__.splitlines()[0] == (
        "Avellaneda-Stoikov reservation price: inventory-skewed fair value."
    )


# ---------------------------------------------------------------- volatility

@pytest.fixture
def walk():
    rng = np.random.default_rng(7)
    return list(100 * np.exp(np.cumsum(rng.normal(0, 0.01, 60))))


def test_estimate_volatility_matches_numpy(walk):
    r = np.diff(np.log(walk))
    assert vt.estimate_volatility(walk) == pytest.approx(np.std(r), rel=1e-12)
    assert vt.estimate_volatility(walk, True) == pytest.approx(np.std(r) * math.sqrt(365), rel=1e-12)


@pytest.mark.parametrize(
    "prices, want",
    [
        ([100, 100, 100], 0.0),
        ([1.0, 2.0], 0.0),
        ([1.0, 0.0, 2.0, 4.0], 0.0),  # only the pair (2, 4) survives
        ([1.0, math.e, 1.0], 1.0),
        ([5.0], 0.0),
        ([], 0.0),
    ],
)
def test_estimate_volatility_cases(prices, want):
    assert vt.estimate_volatility(prices) == pytest.approx(want, abs=1e-15)


def test_bad_price_drops_both_neighbouring_returns():
    p = [1.0, 2.0, NAN, 4.0, 2.0]
    r = [math.log(2.0), math.log(0.5)]
    assert vt.estimate_volatility(p) == pytest.approx(np.std(r), rel=1e-12)


def test_parkinson(walk):
    h = [p * 1.01 for p in walk]
    lo = [p * 0.99 for p in walk]
    want = math.sqrt(np.sum(np.log(np.array(h) / np.array(lo)) ** 2) / (len(h) * 4 * math.log(2)))
    assert vt.parkinson_vol(h, lo, False) == pytest.approx(want, rel=1e-12)
    # skipped bar still counts in n
    assert vt.parkinson_vol([2.0, NAN], [1.0, 1.0], False) == pytest.approx(
        math.sqrt(math.log(2) ** 2 / (8 * math.log(2))), rel=1e-15
    )
    assert vt.parkinson_vol([2.0, 1.0], [1.0, 1.5], True) == pytest.approx(
        SQRT365 * math.sqrt(math.log(2) ** 2 / (8 * math.log(2))), rel=1e-15
    )
    assert vt.parkinson_vol([], [1.0]) == 0.0


def test_garman_klass():
    o, h, lo, c = [1.0, 2.0, 1.0], [1.2, 2.4, 5.0], [0.9, 1.9, 0.5], [1.1, 2.1, -1.0]
    terms = [0.5 * math.log(h[i] / lo[i]) ** 2 - (2 * math.log(2) - 1) * math.log(c[i] / o[i]) ** 2 for i in range(2)]
    assert vt.garman_klass_vol(o, h, lo, c, False) == pytest.approx(math.sqrt(sum(terms) / 2), rel=1e-12)
    assert vt.garman_klass_vol([1.0], [1.0], [1.0], [1.0]) == 0.0
    assert vt.garman_klass_vol([], [1.0], [1.0], [1.0]) == 0.0


def test_garman_klass_squares_each_log_ratio_before_weighting():
    # 0.5 * ln(h/l)^2 - (2 ln 2 - 1) * ln(c/o)^2 with each square formed first; on this bar
    # weighting ln(c/o) before squaring it would move the result by one ulp.
    o, h, lo, c = 0.65, 0.7000000000000001, 0.29000000000000004, 0.34
    hl, co = math.log(h / lo), math.log(c / o)
    want = math.sqrt(0.5 * (hl * hl) - 0.3862943611198906 * (co * co))
    assert want != math.sqrt(0.5 * hl * hl - 0.3862943611198906 * co * co)
    assert vt.garman_klass_vol([o], [h], [lo], [c], False) == want


def test_yang_zhang_two_bars_uses_rs_only():
    o, h, lo, c = [1.0, 1.05], [1.1, 1.2], [0.9, 1.0], [1.02, 1.1]
    rs = math.log(1.2 / 1.1) * math.log(1.2 / 1.05) + math.log(1.0 / 1.1) * math.log(1.0 / 1.05)
    assert vt.yang_zhang_vol(o, h, lo, c, False) == pytest.approx(math.sqrt(max(rs, 0)), rel=1e-12)
    # unequal lengths read up to the shortest
    assert vt.yang_zhang_vol(o + [9.0], h, lo + [0.1, 0.2], c, False) == vt.yang_zhang_vol(o, h, lo, c, False)
    assert vt.yang_zhang_vol([1.0], [1.0], [1.0], [1.0]) == 0.0


def test_yang_zhang_matches_formula(walk):
    p = np.array(walk)
    o, c = p[:-1] * 1.001, p[1:]
    h, lo = np.maximum(o, c) * 1.01, np.minimum(o, c) * 0.99
    oo = np.log(o[1:] / c[:-1])
    cc = np.log(c[1:] / o[1:])
    rs = np.log(h[1:] / c[1:]) * np.log(h[1:] / o[1:]) + np.log(lo[1:] / c[1:]) * np.log(lo[1:] / o[1:])
    n = len(oo)
    k = 0.34 / (1.34 + (n + 1) / (n - 1))
    want = math.sqrt(np.var(oo, ddof=1) + k * np.var(cc, ddof=1) + (1 - k) * rs.mean())
    got = vt.yang_zhang_vol(list(o), list(h), list(lo), list(c), False)
    assert got == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("span", [1, 5, 20])
def test_ewma_matches_pandas(walk, span):
    r2 = pd.Series(np.diff(np.log(walk)) ** 2)
    want = math.sqrt(r2.ewm(alpha=2 / (span + 1), adjust=False).mean().iloc[-1])
    assert vt.ewma_vol(walk, span, False) == pytest.approx(want, rel=1e-12)
    assert vt.ewma_vol(walk, span) == pytest.approx(want * SQRT365, rel=1e-12)


def test_ewma_edges(walk):
    assert vt.ewma_vol(walk, 0) == 0.0
    assert vt.ewma_vol(walk, 1, False) == pytest.approx(abs(math.log(walk[-1] / walk[-2])), rel=1e-15)
    assert vt.ewma_vol([1.0]) == 0.0


def test_rolling_vol_matches_numpy(walk):
    r = np.diff(np.log(walk))
    got = vt.rolling_vol(walk, 10, False)
    want = [np.std(r[s : s + 10]) for s in range(len(r) - 10 + 1)]
    assert len(got) == len(walk) - 10
    assert got == pytest.approx(want, rel=1e-12)


def test_rolling_vol_lengths(walk):
    assert len(vt.rolling_vol(walk[:21])) == 1
    assert vt.rolling_vol(walk[:20]) == []
    assert vt.rolling_vol(walk, 1) == []
    assert vt.rolling_vol([1.0]) == []


def test_rolling_vol_bad_price_counts_as_zero_return():
    p = [1.0, 2.0, 0.0, 4.0, 8.0]
    r = [math.log(2.0), 0.0, 0.0, math.log(2.0)]
    got = vt.rolling_vol(p, 2, False)
    assert got == pytest.approx([np.std(r[i : i + 2]) for i in range(3)], abs=1e-15)


def test_registration_order():
    order = ['reservation_price', 'optimal_spread', 'competitive_spread', 'mm_size', 'estimate_volatility', 'parkinson_vol', 'garman_klass_vol', 'yang_zhang_vol', 'ewma_vol', 'rolling_vol', 'toxicity_adjusted_spread']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
