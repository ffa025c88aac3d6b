import math

import numpy as np
import pytest
from scipy.special import binom
from statsmodels.tsa.stattools import adfuller

import _vantrel as vt

NAN, INF = float("nan"), float("inf")


def adf(x):
    return adfuller(x, maxlag=0, regression="c", autolag=None, result_object=False)[0]


def random_walk(n, seed):
    return [float(v) for v in np.cumsum(np.random.default_rng(seed).normal(size=n)) + 100.0]


# ---------------------------------------------------------------------------
# Weights


def test_weights_match_binomial_series():
    w = vt.frac_diff_weights(0.5)
    assert len(w) == 927
    k = np.arange(927)
    np.testing.assert_allclose(w, (-1.0) ** k * binom(0.5, k), rtol=1e-10, atol=0)
    # The next weight would be below the threshold, the last one is not.
    assert abs(w[-1]) >= 1e-5 > abs(binom(0.5, 927))


@pytest.mark.parametrize(
    "d, threshold, expected_len",
    [(0.4, 1e-5, 1458), (0.05, 1e-5, 3237), (0.1, 1e-5, 4076), (0.45, 1e-5, 1163), (1.0, 1e-5, 2), (0.0, 1e-5, 1),
     (0.5, 1e-12, 100001), (-0.5, 1e-5, 100001), (0.5, 0.0, 100001), (0.5, NAN, 100001), (NAN, 1e-5, 1),
     (2.0, 1e-5, 3)],
)  # fmt: skip
def test_weight_counts(d, threshold, expected_len):
    assert len(vt.frac_diff_weights(d, threshold)) == expected_len


@pytest.mark.parametrize("threshold", [0.1, -0.1])
def test_small_weight_lists(threshold):
    assert vt.frac_diff_weights(0.5, threshold) == [1.0, -0.5, -0.125]
    assert vt.frac_diff_weights(1) == [1.0, -1.0]
    # A weight equal to the floor is kept: |w_2| for d = 0.5 is exactly 0.125.
    assert vt.frac_diff_weights(0.5, 0.125) == [1.0, -0.5, -0.125]


# ---------------------------------------------------------------------------
# Transforms


def test_ffd_is_a_valid_convolution():
    x = random_walk(2000, 3)
    out = vt.frac_diff_ffd(x, 0.4)
    w = vt.frac_diff_weights(0.4)
    assert len(out) == len(x) - len(w) + 1
    np.testing.assert_allclose(out, np.convolve(x, w, mode="valid"), rtol=1e-9, atol=1e-9)


# 34 weights: from a handful of outputs up to several blocks of outputs computed side by
# side, with and without a remainder.
@pytest.mark.parametrize("n", [40, 41, 42, 43, 65, 104, 300])
def test_ffd_sums_each_window_in_lag_order(n):
    # Bit-exact against the plain sequential sum y = y + w_k * x_(t-k), k = 0, 1, ...
    x = random_walk(n, n)
    x[30] = NAN
    w = vt.frac_diff_weights(0.6, 1e-3)
    expected = []
    for t in range(len(w) - 1, n):
        y = 0.0
        for k in range(len(w)):
            y = y + w[k] * x[t - k]
        expected.append(y if math.isfinite(y) else 0.0)
    assert vt.frac_diff_ffd(x, 0.6, 1e-3) == expected


def test_ffd_integer_orders():
    x = [1.0, 4.0, 2.5, 7.0, NAN, 3.0]
    assert vt.frac_diff_ffd(x, 1.0) == [3.0, -1.5, 4.5, 0.0, 0.0]
    assert vt.frac_diff_ffd(x, 0) == [1.0, 4.0, 2.5, 7.0, 0.0, 3.0]
    assert vt.frac_diff_ffd(x, -0.0) == vt.frac_diff_ffd(x, 0.0)


def test_ffd_history_requirement():
    w = vt.frac_diff_weights(0.5, 0.01)
    x = [float(i) for i in range(len(w))]
    assert len(vt.frac_diff_ffd(x, 0.5, 0.01)) == 1
    with pytest.raises(ValueError, match=r"^series too short for the given d and threshold \(need more history\)$"):
        vt.frac_diff_ffd(x[:-1], 0.5, 0.01)
    long = [1.0] * 100001
    assert len(vt.frac_diff_ffd(long, 0.5, 1e-12)) == 1
    with pytest.raises(ValueError, match="series too short"):
        vt.frac_diff_ffd(long[:-1], 0.5, 1e-12)


@pytest.mark.parametrize(
    "args, msg",
    [
        (([], -1.0), "series must not be empty"),
        (([], 0.5, 0.0), "series must not be empty"),
        (([1.0], -0.1), "d must be a non-negative finite number"),
        (([1.0], NAN), "d must be a non-negative finite number"),
        (([1.0], INF), "d must be a non-negative finite number"),
        (([1.0], -1.0, 0.0), "d must be a non-negative finite number"),
        (([1.0], 0.5, 0.0), "threshold must be a positive finite number"),
        (([1.0], 0.5, -1e-5), "threshold must be a positive finite number"),
        (([1.0], 0.5, NAN), "threshold must be a positive finite number"),
        (([1.0], 0.5, INF), "threshold must be a positive finite number"),
    ],
)
def test_ffd_errors(args, msg):
    with pytest.raises(ValueError) as ei:
        vt.frac_diff_ffd(*args)
    assert str(ei.value) == msg


def test_expanding_window():
    x = random_walk(300, 4)
    out = vt.frac_diff_expanding(x, 0.3)
    w = (-1.0) ** np.arange(300) * binom(0.3, np.arange(300))
    expected = [np.dot(w[: t + 1], np.array(x[t::-1])) for t in range(300)]
    np.testing.assert_allclose(out, expected, rtol=1e-9, atol=1e-9)
    assert vt.frac_diff_expanding([2.0, 5.0, 4.0], 1.0) == [2.0, 3.0, -1.0]
    assert vt.frac_diff_expanding([2.0, 5.0], 0.5) == [2.0, 4.0]
    # d = 0: w = [1, -0, 0]; the infinite value poisons every later sum (0 * inf is NaN), written as 0.0.
    assert vt.frac_diff_expanding([1.0, INF, 1.0], 0.0) == [1.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "args, msg",
    [(([], NAN), "series must not be empty"), (([1.0], -2.0), "d must be a non-negative finite number"),
     (([1.0], NAN), "d must be a non-negative finite number")],
)  # fmt: skip
def test_expanding_errors(args, msg):
    with pytest.raises(ValueError) as ei:
        vt.frac_diff_expanding(*args)
    assert str(ei.value) == msg


# ---------------------------------------------------------------------------
# Dickey-Fuller statistic


def _ar1(n, phi, seed):
    e = np.random.default_rng(seed).normal(size=n)
    y = np.zeros(n)
    for t in range(1, n):
        y[t] = phi * y[t - 1] + e[t]
    return list(y)


@pytest.mark.parametrize(
    "series",
    [random_walk(500, 1), _ar1(400, 0.5, 2), _ar1(60, 0.9, 3), list(np.random.default_rng(5).normal(size=8)),
     [1.0, 3.0, 2.0, 5.0]],
    ids=["random-walk", "ar-0.5", "ar-0.9", "noise-8", "n4"],
)  # fmt: skip
def test_adf_matches_statsmodels(series):
    expected = adf(series)
    assert vt.adf_statistic(series) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "series",
    [[2.0] * 5, [float(i) for i in range(10)], [0.0, 1.0, 3.0]],
    ids=["constant", "exact-trend", "three-values"],
)
def test_adf_degenerate_regression_is_minus_infinity(series):
    assert vt.adf_statistic(series) == -INF


@pytest.mark.parametrize(
    "series, msg",
    [([1.0, 2.0], "series must have at least 3 observations for ADF test"),
     ([NAN, 1.0], "series must have at least 3 observations for ADF test"),
     ([1.0] * 10 + [NAN] + [2.0] * 9, "series contains non-finite values (NaN or Inf)"),
     ([1.0, INF, 2.0], "series contains non-finite values (NaN or Inf)")],
)  # fmt: skip
def test_adf_errors(series, msg):
    with pytest.raises(ValueError) as ei:
        vt.adf_statistic(series)
    assert str(ei.value) == msg


# ---------------------------------------------------------------------------
# Minimum order search


def test_min_frac_diff_on_random_walk():
    x = random_walk(1000, 11)
    opt, results = vt.min_frac_diff(x)
    ds = [d for d, _ in results]
    # d = 0.05 .. 0.45 need more than 1000 weights and are skipped.
    assert ds == [0.0] + [i * 0.05 for i in range(10, 21)]
    for d, stat in results[1:]:
        assert stat == pytest.approx(adf(vt.frac_diff_ffd(x, d)), rel=1e-9)
    assert results[0][1] == pytest.approx(adf(x), rel=1e-9)
    first_pass = next(d for d, stat in results if stat < -2.862)
    assert opt == first_pass
    assert vt.min_frac_diff(x, p_threshold=0.9) == (opt, results)
    assert vt.min_frac_diff(x, p_threshold=NAN) == (opt, results)


@pytest.mark.parametrize("steps", [0, 1, 2])
def test_min_frac_diff_small_grids(steps):
    x = random_walk(1000, 12)
    _, results = vt.min_frac_diff(x, n_steps=steps)
    assert [d for d, _ in results] == [0.0, 0.5, 1.0]


def test_min_frac_diff_stationary_and_never_stationary():
    noise = [float(v) for v in np.random.default_rng(13).normal(size=300)]
    opt, results = vt.min_frac_diff(noise)
    assert results[0][0] == 0.0 and results[0][1] < -2.862 and opt == 0.0
    walk = random_walk(1000, 14)
    assert adf(walk) > -2.862  # precondition
    opt2, results2 = vt.min_frac_diff(walk, max_d=0.02)
    assert len(results2) > 5
    assert all(adf(vt.frac_diff_ffd(walk, d) if d else walk) > -2.862 for d, _ in results2)  # precondition
    assert opt2 == 0.02


def test_min_frac_diff_skips_failing_points():
    walk = random_walk(1000, 15)
    _, results = vt.min_frac_diff(walk, weight_threshold=INF)
    assert [d for d, _ in results] == [0.0]
    walk[0] = NAN
    _, results = vt.min_frac_diff(walk)
    assert results[0][0] == 0.5


@pytest.mark.parametrize(
    "args, kwargs, msg",
    [(([1.0] * 9,), {}, "series must have at least 10 observations for min_frac_diff"),
     (([1.0] * 9,), {"max_d": 0.0}, "series must have at least 10 observations for min_frac_diff"),
     (([1.0] * 10,), {"max_d": 0.0}, "max_d must be a positive finite number"),
     (([1.0] * 10,), {"max_d": -1.0}, "max_d must be a positive finite number"),
     (([1.0] * 10,), {"max_d": INF}, "max_d must be a positive finite number"),
     (([1.0] * 10,), {"max_d": NAN}, "max_d must be a positive finite number")],
)  # fmt: skip
def test_min_frac_diff_errors(args, kwargs, msg):
    with pytest.raises(ValueError) as ei:
        vt.min_frac_diff(*args, **kwargs)
    assert str(ei.value) == msg


def test_min_frac_diff_impossible_grid_raises_memory_error():
    with pytest.raises(MemoryError):
        vt.min_frac_diff([float(i % 3) for i in range(20)], n_steps=2**64 - 1)


def test_python_surface():
    names = ["frac_diff_weights", "frac_diff_ffd", "frac_diff_expanding", "adf_statistic", "min_frac_diff"]
    i = vt.__all__.index(names[0])
    assert vt.__all__[i : i + 5] == names
    assert vt.frac_diff_weights.__text_signature__ == "(d, threshold=1e-5)"
    assert vt.min_frac_diff.__text_signature__ == (
        "(series, p_threshold=0.05, max_d=1.0, n_steps=20, weight_threshold=1e-5)"
    )
    assert vt.frac_diff_weights.__doc__.startswith("Compute the fractional differentiation weights for order `d`.")
    assert vt.adf_statistic.__doc__.endswith("  1%: -3.43,  5%: -2.862,  10%: -2.567")
    with pytest.raises(TypeError, match="argument 'series'"):
        vt.adf_statistic("123")
    with pytest.raises(TypeError, match="argument 'n_steps'"):
        vt.min_frac_diff([1.0] * 10, n_steps=2.0)
    res = vt.min_frac_diff([float(i % 4) for i in range(30)], max_d=2.0, n_steps=4)
    assert isinstance(res, tuple) and all(isinstance(p, tuple) and len(p) == 2 for p in res[1])
