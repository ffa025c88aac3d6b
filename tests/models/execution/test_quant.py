import math
import time

import numpy as np
import pytest
from scipy import stats
from sklearn.metrics import mutual_info_score
from statsmodels.stats.multitest import multipletests

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def rng():
    return np.random.default_rng(12)


def test_registration_order():
    names = vt.__all__
    order = [
        "shannon_entropy", "joint_entropy", "kl_divergence", "mutual_information", "transfer_entropy",
        "kyles_lambda", "amihud_ratio", "roll_spread", "effective_spread", "realized_spread", "lob_imbalance",
        "weighted_mid", "cornish_fisher_var", "cornish_fisher_cvar", "prediction_greeks", "PredictionGreeks",
        "information_coefficient", "signal_half_life", "hurst_exponent", "variance_ratio", "deflated_sharpe",
        "bonferroni_threshold", "benjamini_hochberg", "VpinDetector", "CusumDetector", "OfiTracker",
        "HawkesProcess", "ledoit_wolf_shrinkage",
    ]
    i = names.index(order[0])
    assert names[i : i + len(order)] == order


# ------------------------------------------------------------ information

@pytest.mark.parametrize("p, want", [(0.5, 1.0), (0.25, 0.8112781244591328), (0, 0), (1, 0), (1.5, 0), (-0.2, 0), (NAN, 0)])
def test_shannon_entropy(p, want):
    assert vt.shannon_entropy(p) == pytest.approx(want, rel=1e-15)


@pytest.mark.parametrize(
    "probs, want", [([0.5, 0.5], 1.0), ([0.25] * 4, 2.0), ([0.5, 0.0, -0.1, 0.5], 1.0), ([], 0.0), ([2.0], -2.0)]
)
def test_joint_entropy(probs, want):
    assert vt.joint_entropy(probs) == want


def test_kl_divergence(rng):
    p = rng.dirichlet(np.ones(6))
    q = rng.dirichlet(np.ones(6))
    assert vt.kl_divergence(list(p), list(q)) == pytest.approx(stats.entropy(p, q), rel=1e-12)
    assert vt.kl_divergence([1.0, 0.0], [0.5, 0.5]) == pytest.approx(math.log(2))
    assert vt.kl_divergence([1.0], [0.0]) == pytest.approx(math.log(1e15))
    assert vt.kl_divergence([0.5], [1.0]) == pytest.approx(-0.5 * math.log(2))
    with pytest.raises(ValueError, match="^p and q must have the same length$"):
        vt.kl_divergence([0.5], [0.5, 0.5])


def _bins(v, b):
    v = np.asarray(v, float)
    lo, hi = v.min(), v.max()
    w = max(hi - lo, 1e-15)
    return np.minimum(np.floor((v - lo) / w * b).astype(int), b - 1)


@pytest.mark.parametrize("b", [2, 5, 10])
def test_mutual_information_matches_sklearn(rng, b):
    x = rng.normal(size=300)
    y = x + rng.normal(size=300)
    want = mutual_info_score(_bins(x, b), _bins(y, b))
    assert vt.mutual_information(list(x), list(y), b) == pytest.approx(want, rel=1e-12, abs=1e-15)


def test_mutual_information_cases():
    assert vt.mutual_information([0, 1, 0, 1], [0, 1, 0, 1], 2) == pytest.approx(math.log(2))
    assert vt.mutual_information([0, 1, 0, 1], [0, 0, 1, 1], 2) == 0.0
    assert vt.mutual_information([3, 3, 3, 3], [0, 1, 0, 1]) == 0.0
    assert vt.mutual_information([1], [2]) == 0.0
    assert vt.mutual_information([0, 1, 0, 1], [0, 1, 0, 1], 0) == vt.mutual_information([0, 1, 0, 1], [0, 1, 0, 1], 2)
    with pytest.raises(ValueError, match="^x and y must have the same length$"):
        vt.mutual_information([1, 2], [1])


def test_transfer_entropy_cases():
    s = [0, 1, 1, 0, 1, 0, 0, 1]
    t = [0, 0, 1, 1, 0, 1, 0, 0]
    assert vt.transfer_entropy(s, t, 1, 2) == pytest.approx(0.66888, abs=1e-5)
    assert vt.transfer_entropy(t, s, 1, 2) == pytest.approx(0.19804, abs=1e-5)
    alt = [0, 1, 0, 1, 0, 1]
    assert vt.transfer_entropy(alt, alt, 1, 2) == 0.0
    assert vt.transfer_entropy([1, 2, 3], [3, 1, 2], 2, 2) == 0.0
    with pytest.raises(ValueError, match="^source and target must have the same length$"):
        vt.transfer_entropy([1, 2, 3], [1, 2])


def test_transfer_entropy_matches_plugin_estimate(rng):
    # Plug-in conditional mutual information I(Y_next; X_now | Y_now) from numpy counts.
    x = rng.normal(size=400)
    y = np.roll(x, 2) + 0.5 * rng.normal(size=400)
    b, m = 4, 2
    yn, yc, xc = _bins(y[m:], b), _bins(y[:-m], b), _bins(x[:-m], b)
    T = len(yn)
    n3 = np.zeros((b, b, b))
    np.add.at(n3, (yn, yc, xc), 1)
    p3 = n3 / T
    p_ny = p3.sum(axis=2, keepdims=True)
    p_yx = p3.sum(axis=0, keepdims=True)
    p_y = p3.sum(axis=(0, 2), keepdims=True)
    mask = p3 > 0
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = p_y * p3 / (p_yx * p_ny)
    want = float(np.sum(p3[mask] * np.log(ratio[mask])))
    assert vt.transfer_entropy(list(x), list(y), m, b) == pytest.approx(want, rel=1e-12)


def test_histogram_bins_refused_before_allocating():
    # B^3 beyond 64 bits cannot be a table; a merely huge one cannot be allocated.
    with pytest.raises(ValueError, match="n_bins is too large"):
        vt.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1, 2**30)
    with pytest.raises(MemoryError):
        vt.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1, 2**20)
    with pytest.raises(ValueError, match="n_bins is too large"):
        vt.mutual_information([1.0, 2.0], [1.0, 2.0], 2**40)
    with pytest.raises(MemoryError):
        vt.mutual_information([1.0, 2.0], [1.0, 2.0], 2**20)
    with pytest.raises(OverflowError):
        vt.mutual_information([1.0, 2.0], [1.0, 2.0], -1)


# ------------------------------------------------------------ spread and book

@pytest.mark.parametrize("r, want", [([0.01, -0.01, 0.01, -0.01], 0.02), ([1, 2, 3, 4], 0.0), ([0.3], 0.0), ([], 0.0)])
def test_roll_spread(r, want):
    assert vt.roll_spread(r) == pytest.approx(want, rel=1e-12)


def test_roll_spread_against_numpy(rng):
    r = np.diff(rng.choice([-1.0, 1.0], 50)) * 0.01 + rng.normal(0, 1e-4, 49)
    m = r.mean()
    c = np.sum((r[:-1] - m) * (r[1:] - m)) / (len(r) - 1)
    assert vt.roll_spread(list(r)) == pytest.approx(2 * math.sqrt(-c), rel=1e-12)


def test_amihud():
    assert vt.amihud_ratio([0.01, -0.02, 0.03], [100, 0, 50]) == pytest.approx(0.00035, rel=1e-12)
    assert vt.amihud_ratio([0.01, 0.02], [0, 0]) == 0.0
    assert vt.amihud_ratio([NAN, 0.02, 0.02], [1, INF, 2]) == pytest.approx(0.01)
    assert vt.amihud_ratio([], []) == 0.0
    with pytest.raises(ValueError, match="^returns and volumes must have the same length$"):
        vt.amihud_ratio([0.1, 0.2], [1, 2, 3])


def test_kyles_lambda_matches_linregress(rng):
    sv = rng.normal(size=200)
    dp = 0.3 * sv + rng.normal(scale=0.1, size=200)
    assert vt.kyles_lambda(list(dp), list(sv)) == pytest.approx(stats.linregress(sv, dp).slope, rel=1e-12)
    assert vt.kyles_lambda([1, 2, 3], [1, 2, 3]) == 1.0
    assert vt.kyles_lambda([1, 2, 3], [5, 5, 5]) == 0.0
    assert vt.kyles_lambda([1], [2]) == 0.0
    with pytest.raises(ValueError, match="^price_changes and signed_volumes must have the same length$"):
        vt.kyles_lambda([1, 2], [1])


def test_effective_and_realized_spread():
    assert vt.effective_spread(0.52, 0.50, True) == pytest.approx(0.04)
    assert vt.effective_spread(0.52, 0.50, False) == pytest.approx(-0.04)
    assert math.isnan(vt.effective_spread(0.52, NAN, True))
    assert vt.realized_spread(0.52, 0.51, True) == pytest.approx(0.02)
    assert vt.realized_spread(0.52, 0.51, np.bool_(False)) == pytest.approx(-0.02)


@pytest.mark.parametrize(
    "bids, asks, want",
    [
        ([(0.48, 100)], [(0.52, 300)], 0.49),
        ([(0.48, 0)], [(0.52, 0)], 0.5),
        ([], [(0.52, 1)], 0.0),
        ([(0.40, 1), (0.48, 1)], [(0.52, 1)], 0.46),
    ],
)
def test_weighted_mid(bids, asks, want):
    assert vt.weighted_mid(bids, asks) == pytest.approx(want, rel=1e-12)


def test_lob_imbalance():
    bids, asks = [(0.50, 10), (0.49, 20)], [(0.51, 5)]
    assert vt.lob_imbalance(bids, asks, 1) == pytest.approx(5 / 15)
    assert vt.lob_imbalance(bids, asks) == pytest.approx(25 / 35)
    assert vt.lob_imbalance(bids, asks, 0) == vt.lob_imbalance(bids, asks, 1)
    assert vt.lob_imbalance([(0.5, 0)], [(0.6, 0)]) == 0.0
    with pytest.raises(OverflowError):
        vt.lob_imbalance(bids, asks, -1)


def test_lob_imbalance_binding_messages():
    with pytest.raises(TypeError) as e:
        vt.lob_imbalance()
    assert str(e.value) == "lob_imbalance() missing 2 required positional arguments: 'bids' and 'asks'"
    with pytest.raises(TypeError) as e:
        vt.lob_imbalance([], [], 1, 2)
    assert str(e.value) == "lob_imbalance() takes from 2 to 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as e:
        vt.lob_imbalance([], [], depth=3)
    assert str(e.value) == "lob_imbalance() got an unexpected keyword argument 'depth'"
    with pytest.raises(TypeError) as e:
        vt.lob_imbalance([], [], 3, levels=3)
    assert str(e.value) == "lob_imbalance() got multiple values for argument 'levels'"
    with pytest.raises(TypeError, match="argument 'bids'"):
        vt.lob_imbalance([[0.5, 1.0]], [])
    with pytest.raises(ValueError) as e:
        vt.lob_imbalance([(0.5, 1.0, 2.0)], [])
    assert str(e.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(TypeError, match="argument 'returns'"):
        vt.roll_spread("abc")


# ------------------------------------------------------------ tail risk

def _cf_oracle(r, conf):
    r = np.asarray(r, float)
    mu, sd = r.mean(), r.std()
    s, k = stats.skew(r), stats.kurtosis(r)
    z = stats.norm.ppf(1 - conf)
    zcf = z + (z * z - 1) * s / 6 + (z**3 - 3 * z) * k / 24 - (2 * z**3 - 5 * z) * s * s / 36
    return -(mu + sd * zcf)


def test_cornish_fisher_var_against_scipy(rng):
    r = rng.standard_t(4, 250) * 0.01
    for conf in (0.9, 0.95, 0.99):
        assert vt.cornish_fisher_var(list(r), conf) == pytest.approx(_cf_oracle(r, conf), rel=1e-8)


@pytest.mark.parametrize(
    "r, var, cvar",
    [
        ([-0.02, 0.01, 0.03, -0.01, 0.00], 0.0246616, 0.0246616),
        ([-0.05, 0.01, 0.02, 0.01, 0.00, 0.015, -0.01, 0.005, 0.01, -0.02], 0.0403108, 0.05),
        ([-1, 0, 1], 1.3677336, None),
        ([-0.01] * 5, 0.0, 0.01),
        ([0.01] * 5, 0.0, 0.0),
        ([0.5, -0.5], 0.0, 0.0),
    ],
)
def test_cornish_fisher_cases(r, var, cvar):
    assert vt.cornish_fisher_var(r) == pytest.approx(var, abs=1e-7)
    if cvar is not None:
        assert vt.cornish_fisher_cvar(r) == pytest.approx(cvar, abs=1e-7)


def test_ledoit_wolf_cases():
    c, rho = vt.ledoit_wolf_shrinkage([[1, 2], [3, 4]])
    assert c == [[2.0, 1.5], [1.5, 2.0]] and rho == 0.25
    assert vt.ledoit_wolf_shrinkage([[1, 1]] * 3) == ([[0.0, 0.0], [0.0, 0.0]], 1.0)
    for bad, msg in [
        ([[1, 2]], "Need at least 2 observations"),
        ([], "Need at least 2 observations"),
        ([[], []], "Empty returns"),
        ([[1, 2], [3]], "All rows must have the same length"),
    ]:
        with pytest.raises(ValueError, match=f"^{msg}$"):
            vt.ledoit_wolf_shrinkage(bad)


def test_ledoit_wolf_refuses_matrices_memory_cannot_hold():
    # two rows of 200,000 assets would need 4e10-cell matrices: refused before building them
    row = [0.0] * 200_000
    with pytest.raises(MemoryError, match="^cannot allocate 200000 x 200000 covariance matrix$"):
        vt.ledoit_wolf_shrinkage([row, row])
    with pytest.raises(ValueError, match="^All rows must have the same length$"):
        vt.ledoit_wolf_shrinkage([row, row[:-1]])


def test_ledoit_wolf_against_numpy(rng):
    x = rng.normal(size=(40, 5)) @ rng.normal(size=(5, 5))
    c, rho = vt.ledoit_wolf_shrinkage(x.tolist())
    s = np.cov(x, rowvar=False)
    mu = np.trace(s) / 5
    xc = x - x.mean(axis=0)
    beta2 = sum(np.sum((np.outer(row, row) - s) ** 2) for row in xc) / 40**2
    delta2 = np.sum((s - mu * np.eye(5)) ** 2)
    want_rho = min(max(beta2 / delta2, 0), 1)
    assert rho == pytest.approx(want_rho, rel=1e-10)
    np.testing.assert_allclose(c, s * (1 - rho) + mu * rho * np.eye(5), rtol=1e-12)
    assert np.array_equal(np.array(c), np.array(c).T)


# ------------------------------------------------------------ greeks

def test_prediction_greeks_at_the_money():
    g = vt.prediction_greeks(0.5, 100, True)
    phi = 100 / math.sqrt(2 * math.pi)
    assert g.delta == pytest.approx(phi, rel=1e-15) and g.vega == g.delta
    assert g.gamma == pytest.approx(phi / 0.2, rel=1e-15)
    assert g.theta == pytest.approx(-0.2 * phi / 2 / 24, rel=1e-15)
    assert repr(g) == "PredictionGreeks(delta=39.8942, gamma=199.4711, theta=-0.1662, vega=39.8942)"
    assert str(g) == repr(g)
    n = vt.prediction_greeks(0.5, 100, False)
    assert (n.delta, n.gamma, n.theta, n.vega) == (-g.delta, g.gamma, g.theta, g.vega)


@pytest.mark.parametrize("p", [0.01, 0.02, 0.02425, 0.1, 0.3, 0.7, 0.97575, 0.99])
def test_quantile_matches_scipy_through_delta(p):
    # delta / size is the density at the quantile, so the quantile magnitude follows.
    d = vt.prediction_greeks(p, 1.0, True).delta
    z = math.sqrt(-2 * math.log(d * math.sqrt(2 * math.pi)))
    assert z == pytest.approx(abs(stats.norm.ppf(p)), rel=2e-8)


def test_prediction_greeks_edges():
    assert vt.prediction_greeks(0.0, 100, True).delta == pytest.approx(vt.prediction_greeks(0.99, 100, True).delta, rel=1e-8)
    assert vt.prediction_greeks(0.0, 100, True).delta == pytest.approx(2.6652, abs=1e-4)
    g = vt.prediction_greeks(0.5, 100, True, 0.0)
    assert g.gamma == pytest.approx(199471.14, rel=1e-7) and g.theta == pytest.approx(-166.2260, abs=1e-4)
    z = vt.prediction_greeks(0.5, 100, True, 24.0, 0.0)
    assert z.gamma == 0.0 and repr(z).endswith("theta=-0.0000, vega=39.8942)")
    nan = vt.prediction_greeks(NAN, 100, True)
    assert (nan.delta, nan.gamma, nan.theta, nan.vega) == (0.0, 0.0, 0.0, 0.0)
    with pytest.raises(TypeError, match="No constructor defined for PredictionGreeks"):
        vt.PredictionGreeks()
    with pytest.raises(TypeError, match="argument 'is_yes'"):
        vt.prediction_greeks(0.5, 1.0, 1)


# ------------------------------------------------------------ signal quality

def test_information_coefficient_matches_spearman(rng):
    a = rng.normal(size=100)
    b = a + rng.normal(size=100)
    a[5] = a[6]  # a tie
    assert vt.information_coefficient(list(a), list(b)) == pytest.approx(stats.spearmanr(a, b).statistic, rel=1e-12)
    tied = [1, 1, 2, 3]
    assert vt.information_coefficient(tied, [1, 2, 3, 4]) == pytest.approx(stats.spearmanr(tied, [1, 2, 3, 4]).statistic)
    assert vt.information_coefficient([1, 2, 3, 4], [40, 30, 20, 10]) == -1.0
    assert vt.information_coefficient([1, 2, 3], [5, 5, 5]) == 0.0
    with pytest.raises(ValueError, match="^predictions and outcomes must have the same length$"):
        vt.information_coefficient([1, 2], [1])


def test_information_coefficient_closeness_to_run_start():
    # 0, 0.6e-15, 1.2e-15 form the runs {0, 0.6e-15} and {1.2e-15}: ranks 1.5, 1.5, 3
    got = vt.information_coefficient([0.0, 0.6e-15, 1.2e-15], [1.0, 2.0, 3.0])
    assert got == pytest.approx(stats.spearmanr([1.5, 1.5, 3], [1, 2, 3]).statistic, rel=1e-12)


@pytest.mark.parametrize(
    "v, want", [([8, 4, 2, 1], 1.0), ([8, 6, 4.5, 3.375], 2.40942), ([1, 2, 3, 4], 0.0), ([1, -1, 1, -1], 0.0), ([1, 2], 0.0)]
)
def test_signal_half_life(v, want):
    assert vt.signal_half_life(v) == pytest.approx(want, abs=1e-5)


@pytest.mark.parametrize(
    "s, want",
    [(list(range(19)), 0.5), (list(range(31)), 0.5), ([2.0] * 64, 0.5), (list(range(100)), 0.99467), ([1, -1] * 32, 0.0)],
)
def test_hurst(s, want):
    assert vt.hurst_exponent(s) == pytest.approx(want, abs=1e-5)


def test_variance_ratio(rng):
    r = rng.normal(size=80)
    q = 4
    sums = np.convolve(r, np.ones(q), "valid")
    want = np.var(sums, ddof=1) / (np.var(r, ddof=1) * q)
    assert vt.variance_ratio(list(r), q) == pytest.approx(want, rel=1e-12)
    assert vt.variance_ratio([1, 2, 3, 4, 5]) == pytest.approx(4 / 3)
    assert vt.variance_ratio([1, -1] * 3) == 0.0
    assert vt.variance_ratio([1, 2]) == 1.0
    assert vt.variance_ratio([1, 2, 3, 4, 5], 0) == vt.variance_ratio([1, 2, 3, 4, 5], 2)


def test_deflated_sharpe():
    got = vt.deflated_sharpe(2.0, 252, 10, 0.0, 3.0)
    # Oracle: exact normal functions; the erf approximation is good to ~1.5e-7.
    sr0 = 0.4227843351 * stats.norm.ppf(1 - 1 / 10) + 0.5772156649 * stats.norm.ppf(1 - 1 / (10 * math.e))
    v = ((3 - 1) * 0.25 * 4 + 1) / 251
    assert got == pytest.approx(stats.norm.sf((2.0 - sr0) / math.sqrt(v)), abs=2e-7)
    assert got == pytest.approx(4.99e-5, abs=5e-7)
    assert vt.deflated_sharpe(2.0, 252, 0, 0, 3) == 1.0
    assert vt.deflated_sharpe(2.0, 1, 10, 0, 3) == 1.0
    assert vt.deflated_sharpe(0.0, 100, 100, 0, 3) == pytest.approx(1.0, abs=1e-7)


def test_bonferroni():
    assert vt.bonferroni_threshold(0.05, 10) == pytest.approx(0.005)
    assert vt.bonferroni_threshold(0.05, 0) == 0.05


@pytest.mark.parametrize(
    "p, want",
    [
        ([0.01, 0.04, 0.03, 0.5], [True, False, False, False]),
        ([0.001, 0.03, 0.035, 0.9], [True, True, True, False]),
        ([0.02, 0.03, 0.2, 0.04], [False] * 4),
        ([], []),
    ],
)
def test_benjamini_hochberg_cases(p, want):
    assert vt.benjamini_hochberg(p) == want


def test_benjamini_hochberg_matches_statsmodels(rng):
    p = np.concatenate([rng.uniform(0, 0.01, 15), rng.uniform(0, 1, 60)])
    rng.shuffle(p)
    for alpha in (0.05, 0.1):
        want = multipletests(p, alpha=alpha, method="fdr_bh")[0]
        assert vt.benjamini_hochberg(list(p), alpha) == list(want)


def test_benjamini_hochberg_nan_never_passes():
    out = vt.benjamini_hochberg([NAN, 0.001, 0.002])
    assert out[1] and out[2] and len(out) == 3


# ------------------------------------------------------------ OfiTracker

def test_ofi_tracker():
    o = vt.OfiTracker()
    assert o.update(100, 50) == 0.0
    assert o.update(120, 40) == 30.0
    assert o.cumulative() == 30.0
    assert repr(o) == "OfiTracker(cumulative=30.0000)"
    o.reset()
    assert o.update(1, 1) == 0.0 and o.cumulative() == 0.0


def test_ofi_tracker_refuses_non_finite_and_keeps_state():
    o = vt.OfiTracker()
    o.update(100, 50)
    o.update(120, 40)
    for bid, ask, name in [(NAN, 1, "best_bid_qty"), (1, INF, "best_ask_qty")]:
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            o.update(bid, ask)
    assert o.cumulative() == 30.0
    assert o.update(130, 40) == 10.0  # still against the last accepted quantities


# ------------------------------------------------------------ VpinDetector

def test_vpin_sequence():
    d = vt.VpinDetector(10, 2)
    assert d.update(0, 6, True) == 0.0
    assert d.update(0, 6, False) == 0.0
    assert d.update(0, 10, True) == pytest.approx(10 / 22)
    assert d.update(0, 10, False) == 1.0
    assert repr(d) == "VpinDetector(buckets=2/2, vpin=1.0000)"
    assert d.current_vpin() == 1.0
    d.reset()
    assert repr(d) == "VpinDetector(buckets=0/2, vpin=0.0000)"


def test_vpin_bucket_rules():
    d = vt.VpinDetector(10, 5)
    assert d.update(0, 25, True) == 1.0  # one bucket holds all 25
    assert d.update(0, -5, False) == 1.0  # |volume|, bucket still open
    assert d.update(0, 5, True) == pytest.approx(25 / 35)
    assert repr(vt.VpinDetector(0, 0)) == "VpinDetector(buckets=0/1, vpin=0.0000)"
    big = vt.VpinDetector(-3.0)
    assert big.update(0, 999, True) == 0.0 and big.update(0, 1, False) == pytest.approx(998 / 1000)


def test_vpin_refuses_non_finite_volume():
    d = vt.VpinDetector(10, 2)
    d.update(0, 6, True)
    for bad in (NAN, INF, -INF):
        with pytest.raises(ValueError, match="^volume must be finite$"):
            d.update(0, bad, True)
    assert d.update(NAN, 6, False) == 0.0  # the price is ignored
    assert repr(d) == "VpinDetector(buckets=1/2, vpin=0.0000)"


def test_vpin_huge_bucket_count_is_fine():
    d = vt.VpinDetector(1.0, 2**64 - 1)
    assert d.update(0, 1, True) == 1.0
    assert repr(d) == f"VpinDetector(buckets=1/{2**64 - 1}, vpin=1.0000)"


# ------------------------------------------------------------ CusumDetector

def test_cusum():
    c = vt.CusumDetector()
    assert [c.update(x) for x in (0, 0, 0, 10)] == [False] * 4
    assert c.upper() == pytest.approx(1.5) and c.lower() == 0.0
    assert repr(c) == "CusumDetector(upper=1.5000, lower=0.0000, threshold=5.0)"
    c.reset()
    assert c.upper() == 0.0
    assert repr(vt.CusumDetector(0.001)) == "CusumDetector(upper=0.0000, lower=0.0000, threshold=0.0)"
    k = vt.CusumDetector(1.0)
    assert not any(k.update(3.0) for _ in range(20))


def test_cusum_detects_and_resets_sums():
    c = vt.CusumDetector(1.0)
    seq = [0.0, 0.1, -0.1, 0.0, 5.0]
    hits = [c.update(x) for x in seq]
    assert hits[-1] is True and not any(hits[:-1])
    assert c.upper() == 0.0 and c.lower() == 0.0
    # the running mean and variance still cover every observation
    assert c.update(0.0) is False
    allv = np.array(seq + [0.0])
    assert c.lower() == pytest.approx(allv.mean() / allv.std(ddof=1), rel=1e-12)


def test_cusum_refuses_non_finite():
    c = vt.CusumDetector()
    for x in (1.0, 2.0, 3.0):
        c.update(x)
    before = (c.upper(), c.lower())
    with pytest.raises(ValueError, match="^value must be finite$"):
        c.update(NAN)
    assert (c.upper(), c.lower()) == before
    c.update(10.0)
    assert c.upper() > 0.0  # not stuck at z = 0


# ------------------------------------------------------------ HawkesProcess

def test_hawkes_defaults():
    h = vt.HawkesProcess()
    assert h.intensity(5.0) == 0.1
    assert h.expected_events(0.0, 10.0) == 1.0
    assert h.branching_ratio() == 0.5 and h.event_count() == 0
    assert repr(h) == "HawkesProcess(mu=0.1000, alpha=0.5000, beta=1.0000, events=0)"


def test_hawkes_one_event():
    h = vt.HawkesProcess()
    h.add_event(0.0)
    assert h.intensity(0.0) == 0.1
    assert h.intensity(1.0) == 0.28393972058572114
    assert h.expected_events(0.0, 1.0) == pytest.approx(0.1 + 0.5 * (1 - math.exp(-1)), rel=1e-15)
    h.add_event(5.0)  # later than t: no part in either sum
    assert h.intensity(1.0) == 0.28393972058572114
    assert h.intensity_now() == pytest.approx(0.1)


def test_hawkes_intensity_now_reads_the_wall_clock():
    def secs(ns):  # whole seconds plus nanoseconds / 1e9
        return ns // 1_000_000_000 + (ns % 1_000_000_000) / 1e9

    h = vt.HawkesProcess(0.1, 1.0, 1e-3)
    h.add_event(secs(time.time_ns()) - 100.0)
    before = secs(time.time_ns())
    now = h.intensity_now()
    after = secs(time.time_ns())
    # the intensity falls with time, so the reading lies between the two bracketing ones
    assert h.intensity(after) <= now <= h.intensity(before)
    assert now == pytest.approx(0.1 + math.exp(-0.1), rel=1e-6)


def test_hawkes_window_and_floors():
    h = vt.HawkesProcess(max_events=3)
    for i in range(12):
        h.add_event(float(i))
    assert h.event_count() == 10
    want = 0.1 + sum(0.5 * math.exp(-(20.0 - t)) for t in range(2, 12))
    assert h.intensity(20.0) == pytest.approx(want, rel=1e-14)
    f = vt.HawkesProcess(-1.0, -2.0, 0.0)
    assert f.branching_ratio() == 0.0 and f.intensity(3.0) == 0.0
    assert vt.HawkesProcess(0.1, 0.5, 0.0).branching_ratio() == pytest.approx(0.5e10)
    assert f.expected_events(0.0, -1.0) == 0.0
    h.reset()
    assert repr(h) == "HawkesProcess(mu=0.1000, alpha=0.5000, beta=1.0000, events=0)"


def test_hawkes_huge_max_events_is_fine():
    h = vt.HawkesProcess(max_events=2**64 - 1)
    h.add_event(1.0)
    assert h.event_count() == 1
    with pytest.raises(OverflowError):
        vt.HawkesProcess(max_events=-1)


def test_class_signatures():
    assert vt.VpinDetector.__text_signature__ == "(bucket_volume=1000.0, n_buckets=50)"
    assert vt.CusumDetector.__text_signature__ == "(threshold=5.0, drift=0.0)"
    assert vt.HawkesProcess.__text_signature__ == "(mu=0.1, alpha=0.5, beta=1.0, max_events=1000)"
    assert vt.VpinDetector.update.__text_signature__ == "($self, _price, volume, is_buy)"
