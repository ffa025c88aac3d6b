import math
from functools import reduce

import numpy as np
import pytest

import _vantrel as vt
from xoshiro import Xoshiro, sat_index

# ---------------------------------------------------------------------------
# A plain-Python reference of the resampling rules, driven by the transcribed
# xoshiro256++ stream. Sums are strict left-to-right additions (Python's sum()
# compensates, so it is not used).


def lsum(xs):
    return reduce(lambda a, b: a + b, xs, 0.0)


def mean(xs):
    return lsum(xs) / len(xs) if xs else 0.0


def sharpe(xs):
    n = len(xs)
    if n < 2:
        return 0.0
    m = mean(xs)
    sd = math.sqrt(lsum([(x - m) * (x - m) for x in xs]) / (n - 1))
    if sd < 1e-15:
        return 0.0
    r = m / sd
    return r if math.isfinite(r) else 0.0


def quantile(xs, level):
    s = sorted(xs)
    f = math.floor(level * len(s)) if math.isfinite(level * len(s)) else float("nan")
    return s[min(len(s) - 1, sat_index(f))]


def corr(x, y):
    mx, my = mean(x), mean(y)
    sxy = lsum([(a - mx) * (b - my) for a, b in zip(x, y)])
    sxx = lsum([(a - mx) * (a - mx) for a in x])
    syy = lsum([(b - my) * (b - my) for b in y])
    den = math.sqrt(sxx * syy)
    if den < 1e-15:
        return 0.0
    r = sxy / den
    return r if math.isfinite(r) else 0.0


def pct_indices(m, c):
    a = (1.0 - c) * 0.5
    return min(sat_index(math.floor(a * m)), m - 1), min(sat_index(math.ceil((1.0 - a) * m)), m - 1)


def summary(point, stats, c):
    b = len(stats)
    ms = lsum(stats) / b if b else 0.0
    se = math.sqrt(lsum([(s - ms) * (s - ms) for s in stats]) / (b - 1)) if b >= 2 else 0.0
    if b:
        lo, hi = pct_indices(b, c)
        v = sorted(stats)
        ci = (v[lo], v[hi])
    else:
        ci = (0.0, 0.0)
    bias = ms - point
    return (point, ci[0], ci[1], se, b, bias if math.isfinite(bias) else 0.0)


def ref_single(data, stat, b, c, seed):
    rng = Xoshiro(seed)
    n = len(data)
    stats = [stat([data[rng.index(n)] for _ in range(n)]) for _ in range(b)]
    return summary(stat(data), stats, c)


def ref_pairs(x, y, b, c, seed):
    n = min(len(x), len(y))
    x, y = x[:n], y[:n]
    rng = Xoshiro(seed)
    stats = []
    for _ in range(b):
        idx = [rng.index(n) for _ in range(n)]
        stats.append(corr([x[i] for i in idx], [y[i] for i in idx]))
    return summary(corr(x, y), stats, c)


def ref_block(data, size, b, c, seed):
    n = len(data)
    rng = Xoshiro(seed)
    stats = []
    for _ in range(b):
        out = []
        for _ in range(-(-n // size)):
            s = rng.index(n - size + 1) if size < n else 0
            out.extend(data[s : s + size][: n - len(out)])
        stats.append(mean(out))
    return summary(mean(data), stats, c)


def ref_circular(data, size, b, c, seed):
    n = len(data)
    rng = Xoshiro(seed)
    stats = []
    for _ in range(b):
        out = []
        for _ in range(-(-n // size)):
            s = rng.index(n)
            out.extend(data[(s + j) % n] for j in range(min(size, n - len(out))))
        stats.append(mean(out))
    return summary(mean(data), stats, c)


def ref_stationary(data, expected, b, c, seed):
    n = len(data)
    p = 1.0 / expected
    rng = Xoshiro(seed)
    stats = []
    for _ in range(b):
        cur = rng.index(n)
        out = []
        for _ in range(n):
            out.append(data[cur])
            cur = rng.index(n) if rng.uniform() < p else (cur + 1) % n
        stats.append(mean(out))
    return summary(mean(data), stats, c)


def fields(r):
    return (r.point_estimate, r.ci_lower, r.ci_upper, r.std_error, r.n_resamples, r.bias)


DATA = [float(i) for i in range(10)]


def test_reference_stream_matches_stated_draws():
    # The uniforms and indices stated for seed 42 validate the transcribed generator.
    rng = Xoshiro(42)
    us = [rng.uniform() for _ in range(5)]
    assert us == [0.8143051451229099, 0.3188210400616611, 0.9838941681774888, 0.7011355981347556, 0.793504489691729]
    assert [sat_index(u * 10) % 10 for u in us] == [8, 3, 9, 7, 7]
    # Stated percentile positions.
    assert pct_indices(10000, 0.95) == (250, 9750)
    assert pct_indices(10000, 0.90) == (499, 9500)
    assert pct_indices(10, 0.95) == (0, 9)


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda: vt.bootstrap_mean(DATA, n_resamples=1), 5.7),
        (lambda: vt.block_bootstrap(DATA, 3, n_resamples=1), 5.9),
        (lambda: vt.circular_block_bootstrap(DATA, 4, n_resamples=1), 4.5),
        (lambda: vt.stationary_bootstrap(DATA, 2.0, n_resamples=1), 3.8),
    ],
    ids=["mean", "block", "circular", "stationary"],
)
def test_first_resample_worked_checks(call, value):
    r = call()
    assert r.ci_lower == r.ci_upper == pytest.approx(value, abs=1e-12)
    assert r.point_estimate == 4.5 and r.std_error == 0.0 and r.n_resamples == 1
    assert r.bias == pytest.approx(value - 4.5, abs=1e-12)


RNG = np.random.default_rng(7)
SERIES = [float(v) for v in RNG.normal(0.01, 0.05, 37)]
OTHER = [float(v) for v in 0.5 * np.array(SERIES[:30]) + RNG.normal(0, 0.02, 30)]


@pytest.mark.parametrize(
    "call, ref",
    [
        (lambda: vt.bootstrap_mean(SERIES, 300, 0.9, 5), lambda: ref_single(SERIES, mean, 300, 0.9, 5)),
        (lambda: vt.bootstrap_sharpe(SERIES, 300, 0.95, 6), lambda: ref_single(SERIES, sharpe, 300, 0.95, 6)),
        (
            lambda: vt.bootstrap_var(SERIES, 0.1, 300, 0.8, 7),
            lambda: ref_single(SERIES, lambda s: quantile(s, 0.1), 300, 0.8, 7),
        ),
        (lambda: vt.bootstrap_correlation(SERIES, OTHER, 300, 0.95, 8), lambda: ref_pairs(SERIES, OTHER, 300, 0.95, 8)),
        (
            lambda: vt.bootstrap_edge(OTHER, SERIES, 300, 0.95, 9),
            lambda: ref_single([o - p for p, o in zip(OTHER, SERIES)], mean, 300, 0.95, 9),
        ),
        (lambda: vt.block_bootstrap(SERIES, 5, 200, 0.95, 10), lambda: ref_block(SERIES, 5, 200, 0.95, 10)),
        (lambda: vt.circular_block_bootstrap(SERIES, 6, 200, 0.95, 11), lambda: ref_circular(SERIES, 6, 200, 0.95, 11)),
        (lambda: vt.stationary_bootstrap(SERIES, 3.5, 200, 0.95, 12), lambda: ref_stationary(SERIES, 3.5, 200, 0.95, 12)),
        (lambda: vt.stationary_bootstrap(SERIES, 0.5, 50, 0.95, 1), lambda: ref_stationary(SERIES, 0.5, 50, 0.95, 1)),
    ],
    ids=["mean", "sharpe", "var", "correlation", "edge", "block", "circular", "stationary", "stationary-p>1"],
)
def test_matches_reference_resampling(call, ref):
    assert fields(call()) == ref()


def test_default_resample_count_and_interval_positions():
    r = vt.bootstrap_mean(SERIES)
    assert fields(r) == ref_single(SERIES, mean, 10000, 0.95, 42)
    r2 = vt.bootstrap_prediction_interval(SERIES, 1.0, confidence=0.9)
    rng = Xoshiro(42)
    sims = sorted(SERIES[rng.index(len(SERIES))] + 1.0 for _ in range(10000))
    assert (r2.ci_lower, r2.ci_upper) == (sims[499], sims[9500])


def test_prediction_interval_draws_and_summary():
    r = vt.bootstrap_prediction_interval([-1.0, 0.0, 1.0], 10.0, n_resamples=5)
    sims = [11.0, 9.0, 11.0, 11.0, 11.0]  # stated first draws for seed 42
    assert (r.point_estimate, r.ci_lower, r.ci_upper) == (10.0, 9.0, 11.0)
    assert r.std_error == pytest.approx(np.std(sims, ddof=1), abs=1e-15)
    assert r.bias == pytest.approx(0.6, abs=1e-12)


def test_sample_statistics_against_numpy():
    # Point estimates compare with numpy's own formulas.
    assert vt.bootstrap_correlation(SERIES, OTHER, 1).point_estimate == pytest.approx(
        np.corrcoef(SERIES[:30], OTHER)[0, 1], rel=1e-12
    )
    assert vt.bootstrap_sharpe(SERIES, 1).point_estimate == pytest.approx(
        np.mean(SERIES) / np.std(SERIES, ddof=1), rel=1e-12
    )
    assert vt.bootstrap_var(SERIES, 0.05, 1).point_estimate == np.sort(SERIES)[1]  # floor(37*0.05) = 1


@pytest.mark.parametrize(
    "call",
    [
        lambda: vt.bootstrap_mean([]),
        lambda: vt.bootstrap_sharpe([1.0]),
        lambda: vt.bootstrap_var([]),
        lambda: vt.bootstrap_correlation([1.0, 2.0], [3.0]),
        lambda: vt.bootstrap_edge([], [1.0]),
        lambda: vt.block_bootstrap(DATA, 0),
        lambda: vt.block_bootstrap([], 3),
        lambda: vt.circular_block_bootstrap(DATA, 0),
        lambda: vt.stationary_bootstrap(DATA, 0.0),
        lambda: vt.stationary_bootstrap(DATA, -1.0),
        lambda: vt.stationary_bootstrap([], 2.0),
    ],
)
def test_zero_result(call):
    assert fields(call()) == (0.0, 0.0, 0.0, 0.0, 10000, 0.0)


@pytest.mark.parametrize(
    "fn", [vt.bootstrap_mean, lambda d, **k: vt.block_bootstrap(d, 2, **k), lambda d, **k: vt.bootstrap_var(d, **k)]
)
def test_no_resamples(fn):
    r = fn([1.0, 3.0, 8.0], n_resamples=0)
    assert (r.ci_lower, r.ci_upper, r.std_error, r.n_resamples) == (0.0, 0.0, 0.0, 0)
    assert r.bias == -r.point_estimate and r.point_estimate != 0.0


def test_degenerate_samples():
    for r in (vt.bootstrap_mean([0.5]), vt.bootstrap_var([0.5]), vt.bootstrap_edge([0.0], [0.5])):
        assert fields(r) == (0.5, 0.5, 0.5, 0.0, 10000, 0.0)
    s = vt.bootstrap_sharpe([0.5] * 8, 50)
    assert fields(s) == (0.0, 0.0, 0.0, 0.0, 50, 0.0)
    c = vt.bootstrap_correlation([2.0] * 5, [1.0, 2.0, 3.0], 20)
    assert c.point_estimate == 0.0 and c.ci_upper == 0.0
    c2 = vt.bootstrap_correlation([1.0, 2.0, 3.0, 9.0, 9.0], [1.0, 2.0, 4.0], 1)
    assert c2.point_estimate == pytest.approx(np.corrcoef([1, 2, 3], [1, 2, 4])[0, 1], rel=1e-12)
    assert vt.bootstrap_edge([0.6, 0.4], [1.0, 0.0], 1).point_estimate == 0.0


@pytest.mark.parametrize("level, expected", [(0.0, -3.0), (1.0, 7.0), (5.0, 7.0), (-1.0, -3.0), (float("nan"), -3.0)])
def test_var_level_clamps(level, expected):
    assert vt.bootstrap_var([2.0, -3.0, 7.0, 0.0], level, 1).point_estimate == expected


def test_confidence_one_takes_extremes():
    r = vt.bootstrap_mean(SERIES, 50, confidence=1.0, seed=3)
    rng = Xoshiro(3)
    stats = [mean([SERIES[rng.index(37)] for _ in range(37)]) for _ in range(50)]
    assert (r.ci_lower, r.ci_upper) == (min(stats), max(stats))


def test_block_size_at_least_n_is_the_series():
    r = vt.block_bootstrap([0.5, 1.5], 2, 100)
    assert fields(r) == (1.0, 1.0, 1.0, 0.0, 100, 0.0)
    # A block size near 2**64 must not wrap the block count.
    for size in (2**64 - 1, 2**63):
        assert fields(vt.block_bootstrap([0.5, 1.5], size, 100)) == fields(r)
        c = vt.circular_block_bootstrap([0.5, 1.5], size, 100)
        assert (c.ci_lower, c.ci_upper, c.point_estimate) == (1.0, 1.0, 1.0)


def test_equal_arguments_equal_results_and_shared_index_stream():
    assert fields(vt.stationary_bootstrap(SERIES, 4.0, 100)) == fields(vt.stationary_bootstrap(SERIES, 4.0, 100))
    d = [0.3, -1.0, 2.5, 4.0]
    a = vt.bootstrap_mean(d, 100, seed=17)
    b = vt.bootstrap_edge([0.0] * 4, d, 100, seed=17)
    assert fields(a) == fields(b)


def test_huge_resample_count_raises_memory_error():
    for call in (
        lambda: vt.bootstrap_mean([1.0, 2.0], n_resamples=2**62),
        lambda: vt.block_bootstrap([1.0, 2.0], 1, n_resamples=2**63),
        lambda: vt.bootstrap_hypothesis_test([1.0], [2.0], n_resamples=2**64 - 1),
        lambda: vt.bootstrap_prediction_interval([1.0], 0.0, n_resamples=2**61),
    ):
        with pytest.raises(MemoryError):
            call()


# ---------------------------------------------------------------------------
# Permutation test


def ref_permutation(a, b, n_res, seed):
    pooled = a + b
    na, total = len(a), len(a) + len(b)
    obs = mean(a) - mean(b)
    rng = Xoshiro(seed)
    stats, extreme = [], 0
    for _ in range(n_res):
        w = list(pooled)
        for l in range(na):
            j = l + rng.index(total - l)
            w[l], w[j] = w[j], w[l]
        s = mean(w[:na]) - mean(w[na:])
        stats.append(s)
        extreme += abs(obs) <= abs(s)
    lo, hi = pct_indices(n_res, 0.95)
    v = sorted(stats)
    return obs, extreme / n_res, v[lo], v[hi], stats


def test_permutation_first_split_worked_check():
    _, _, _, _, stats = ref_permutation([1.0, 2.0, 3.0], [10.0, 11.0, 12.0], 1, 42)
    assert stats[0] == pytest.approx(26 / 3 - 13 / 3)
    r = vt.bootstrap_hypothesis_test([1, 2, 3], [10, 11, 12], n_resamples=1)
    assert r.ci_lower == r.ci_upper == pytest.approx(13 / 3)
    assert (r.test_statistic, r.p_value, r.reject) == (-9.0, 0.0, True)


def test_permutation_matches_reference_and_null_rate():
    a, b = SERIES[:15], SERIES[15:]
    r = vt.bootstrap_hypothesis_test(a, b, 400, seed=3)
    obs, p, lo, hi, _ = ref_permutation(a, b, 400, 3)
    assert (r.test_statistic, r.p_value, r.ci_lower, r.ci_upper, r.reject) == (obs, p, lo, hi, p < 0.05)
    # Two extreme splits out of twenty: p near 0.1, not rejected.
    r2 = vt.bootstrap_hypothesis_test([1, 2, 3], [10, 11, 12])
    assert r2.test_statistic == -9.0 and abs(r2.p_value - 0.1) < 0.02 and not r2.reject


def test_permutation_degenerate_inputs():
    r = vt.bootstrap_hypothesis_test([1.0, 2.0], [])
    assert (r.test_statistic, r.p_value, r.ci_lower, r.ci_upper, r.reject) == (0.0, 1.0, 0.0, 0.0, False)
    assert vt.bootstrap_hypothesis_test([1.0, 2.0], [1.0, 2.0], 50).p_value == 1.0
    z = vt.bootstrap_hypothesis_test([1.0], [2.0], 0)
    assert math.isnan(z.p_value) and not z.reject and (z.ci_lower, z.ci_upper) == (0.0, 0.0)


def test_prediction_interval_degenerate_inputs():
    r = vt.bootstrap_prediction_interval([], 3.25, 7)
    assert fields(r) == (3.25, 3.25, 3.25, 0.0, 7, 0.0)
    assert fields(vt.bootstrap_prediction_interval([0.0], 0.5)) == (0.5, 0.5, 0.5, 0.0, 10000, 0.0)
    z = vt.bootstrap_prediction_interval([1.0], 2.0, 0)
    assert fields(z) == (2.0, 0.0, 0.0, 0.0, 0, -2.0)


# ---------------------------------------------------------------------------
# Jackknife


def test_jackknife_mean():
    r = vt.jackknife_bias([1, 2, 3, 4])
    assert r.estimate == 2.5 and r.bias == 0.0
    assert r.pseudovalues == pytest.approx([1.0, 2.0, 3.0, 4.0], abs=1e-12)
    assert r.std_error == pytest.approx(0.6454972243679028, abs=1e-15)
    assert r.std_error == pytest.approx(np.std([1, 2, 3, 4], ddof=1) / 2, abs=1e-15)
    assert repr(r) == "JackknifeResult(est=2.500000, bias=0.000000, se=0.645497, n=4)"


def test_jackknife_against_generic_formula():
    x = SERIES[:20]
    for name, stat in (("var", lambda s: quantile(s, 0.05)), ("sharpe", sharpe)):
        theta = stat(x)
        loo = [stat(x[:i] + x[i + 1 :]) for i in range(20)]
        tb = mean(loo)
        r = vt.jackknife_bias(x, name)
        assert r.estimate == theta
        assert r.bias == pytest.approx((tb - theta) * 19, rel=1e-12, abs=1e-15)
        assert r.std_error == pytest.approx(math.sqrt(lsum([(t - tb) ** 2 for t in loo]) * 19 / 20), rel=1e-12)
        assert r.pseudovalues == pytest.approx([20 * theta - 19 * t for t in loo], rel=1e-12)
    # "var" on 20 values: index 1 of the full sorted sample, index 0 of each leave-one-out.
    assert vt.jackknife_bias(x, "var").estimate == sorted(x)[1]


@pytest.mark.parametrize("name", ["Mean", "VAR", "median", ""])
def test_jackknife_unknown_name_is_mean(name):
    assert vt.jackknife_bias([1.0, 5.0, 2.0], name).pseudovalues == vt.jackknife_bias([1.0, 5.0, 2.0]).pseudovalues


def test_jackknife_short_and_constant():
    e = vt.jackknife_bias([])
    assert (e.estimate, e.bias, e.std_error, e.pseudovalues) == (0.0, 0.0, 0.0, [])
    assert vt.jackknife_bias([3.0]).estimate == 3.0
    assert vt.jackknife_bias([3.0], "var").estimate == 3.0
    assert vt.jackknife_bias([3.0], "sharpe").estimate == 0.0
    s = vt.jackknife_bias([0.5] * 6, "sharpe")
    assert (s.estimate, s.bias, s.std_error, s.pseudovalues) == (0.0, 0.0, 0.0, [0.0] * 6)


# ---------------------------------------------------------------------------
# Python surface


def test_registration_order_and_docs():
    names = [
        "BootstrapResult", "BootstrapHypothesisResult", "JackknifeResult", "bootstrap_mean", "bootstrap_sharpe",
        "bootstrap_var", "bootstrap_correlation", "bootstrap_edge", "block_bootstrap", "circular_block_bootstrap",
        "stationary_bootstrap", "bootstrap_hypothesis_test", "bootstrap_prediction_interval", "jackknife_bias",
    ]  # fmt: skip
    i = vt.__all__.index(names[0])
    assert vt.__all__[i : i + len(names)] == names
    assert vt.bootstrap_var.__text_signature__ == "(returns, var_level=0.05, n_resamples=10000, confidence=0.95, seed=42)"
    assert vt.bootstrap_prediction_interval.__text_signature__ == (
        "(residuals, point_forecast, n_resamples=10000, confidence=0.95, seed=42)"
    )
    assert vt.jackknife_bias.__text_signature__ == '(data, statistic="mean")'
    for cls in (vt.BootstrapResult, vt.BootstrapHypothesisResult, vt.JackknifeResult):
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


def test_reprs_and_read_only_fields():
    r = vt.bootstrap_mean([0.5], 3)
    assert repr(r) == "BootstrapResult(est=0.500000, ci=[0.500000, 0.500000], se=0.000000, n=3, bias=0.000000)"
    h = vt.bootstrap_hypothesis_test([1, 2, 3], [10, 11, 12], n_resamples=1)
    assert repr(h) == "BootstrapHypothesisResult(stat=-9.000000, p=0.000000, reject=true)"
    assert isinstance(r.n_resamples, int) and isinstance(h.reject, bool)
    with pytest.raises(AttributeError):
        r.bias = 1.0
    j = vt.jackknife_bias([1.0, 2.0])
    j.pseudovalues.append(9.0)
    assert len(j.pseudovalues) == 2


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda: vt.bootstrap_mean("abc"), TypeError, "argument 'data': a str cannot be taken as a list"),
        (lambda: vt.bootstrap_mean([1.0, "x"]), TypeError, "argument 'data'"),
        (lambda: vt.bootstrap_mean([1.0], n_resamples=1.5), TypeError, "argument 'n_resamples'"),
        (lambda: vt.bootstrap_mean([1.0], n_resamples=-1), OverflowError, None),
        (lambda: vt.block_bootstrap([1.0]), TypeError, "missing 1 required positional argument: 'block_size'"),
        (lambda: vt.jackknife_bias([1.0], statistic=1), TypeError, "argument 'statistic'"),
        (lambda: vt.bootstrap_var([1.0], var_level="a"), TypeError, "argument 'var_level'"),
    ],
)
def test_argument_errors(call, exc, msg):
    with pytest.raises(exc) as ei:
        call()
    if msg:
        assert msg in str(ei.value)


def test_ints_are_accepted_as_floats():
    assert fields(vt.bootstrap_mean([1, 2, 3], 20, 1, 4)) == fields(vt.bootstrap_mean([1.0, 2.0, 3.0], 20, 1.0, 4))


def test_non_finite_values_flow_through():
    # NaN statistics sort after every number; nothing fails and bias falls back to 0.0.
    data = [NAN_ := float("nan"), 1.0, 2.0, NAN_, 3.0] * 4
    v = vt.bootstrap_var(data, 0.5, 200)
    assert v.point_estimate == 3.0  # sorted: 1,1,1,1,2,2,2,2,3,3,3,3, then the eight NaNs; index 10
    m = vt.bootstrap_mean(data, 50)
    assert math.isnan(m.point_estimate) and m.bias == 0.0 and math.isnan(m.ci_upper)
    j = vt.jackknife_bias([1.0, float("inf"), 2.0])
    assert j.bias == 0.0 and j.std_error == 0.0 and math.isinf(j.estimate)
