import math

import numpy as np
import pytest
from scipy import integrate, stats

from xoshiro import Xoshiro
import _vantrel as vt
from _vantrel import CopulaFamily as F
from _vantrel import VineType

R = np.array([[1, 0.7, 0.5, 0.3], [0.7, 1, 0.6, 0.4], [0.5, 0.6, 1, 0.5], [0.3, 0.4, 0.5, 1]])


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    x = rng.multivariate_normal(np.zeros(4), R, size=400)
    # skew the margins: the vine only sees ranks
    x[:, 1] = np.exp(x[:, 1])
    x[:, 3] = x[:, 3] ** 3
    return x.T


@pytest.fixture(scope="module")
def cvine(data):
    return vt.fit_vine(data.tolist(), VineType.CVine)


@pytest.fixture(scope="module")
def dvine(data):
    return vt.fit_vine(data.tolist(), VineType.DVine)


def family_tau(pc):
    t = pc.parameter
    if pc.family in (F.Gaussian, F.StudentT):
        return 2 / math.pi * math.asin(t)
    if pc.family == F.Clayton:
        return t / (t + 2)
    if pc.family == F.Gumbel:
        return 1 - 1 / t
    if abs(t) < 1e-10:
        return 0.0
    d1 = integrate.quad(lambda s: s / math.expm1(s), 0, abs(t))[0] / abs(t)
    return math.copysign(1 - 4 * (1 - d1) / abs(t), t)


def h(pc, a, b):
    # conditional distribution of b given a, by the central difference of the pair CDF
    out = np.empty(len(a))
    for i, (ai, bi) in enumerate(zip(a, b)):
        ap, am = min(max(ai + 1e-5, 1e-10), 0.9999999999), min(max(ai - 1e-5, 1e-10), 0.9999999999)
        v = (vt.copula_cdf(pc.family, pc.parameter, ap, bi) - vt.copula_cdf(pc.family, pc.parameter, am, bi)) / (ap - am)
        out[i] = min(max(v, 1e-10), 0.9999999999)
    return out


def pairs_by_label(vine):
    return {(pc.var1, pc.var2): pc for pc in vine.pair_copulas}


def test_structure_labels(cvine, dvine):
    assert [(p.var1, p.var2, p.conditioning) for p in cvine.pair_copulas] == [
        (0, 1, []), (0, 2, []), (0, 3, []), (1, 2, [0]), (1, 3, [0]), (2, 3, [0, 1])]
    assert [(p.var1, p.var2, p.conditioning) for p in dvine.pair_copulas] == [
        (0, 1, []), (1, 2, []), (2, 3, []), (0, 2, [1]), (1, 3, [2]), (0, 3, [1, 2])]
    assert (cvine.vine_type, cvine.n_variables, dvine.vine_type) == (VineType.CVine, 4, VineType.DVine)
    assert repr(cvine) == f"VineCopulaResult(type=CVine, n_vars=4, n_pairs=6, ll={cvine.log_likelihood:.4f})"
    p = dvine.pair_copulas[5]
    name = repr(p.family).split(".")[1]
    assert repr(p) == f"PairCopula(family={name}, param={p.parameter:.4f}, var1=0, var2=3, cond=[1, 2])"


def test_pairs_are_best_fits_of_conditional_series(data, cvine):
    u = [vt.rank_transform(row.tolist()) for row in data]
    P = pairs_by_label(cvine)
    total = 0.0
    for j in (1, 2, 3):
        best = vt.best_copula(u[0], u[j])
        assert (P[(0, j)].family, P[(0, j)].parameter) == (best.family, best.parameter)
        total += best.log_likelihood
    c = {j: h(P[(0, j)], u[0], u[j]) for j in (1, 2, 3)}
    for j in (2, 3):
        best = vt.best_copula(c[1].tolist(), c[j].tolist())
        assert (P[(1, j)].family, P[(1, j)].parameter) == (best.family, best.parameter)
        total += best.log_likelihood
    c2 = {j: h(P[(1, j)], c[1], c[j]) for j in (2, 3)}
    best = vt.best_copula(c2[2].tolist(), c2[3].tolist())
    assert (P[(2, 3)].family, P[(2, 3)].parameter) == (best.family, best.parameter)
    total += best.log_likelihood
    assert cvine.log_likelihood == pytest.approx(total, rel=1e-12)


def conditional_series(vine, s):
    """Pseudo-observations of every pair copula's two arguments, computed from samples s."""
    P = pairs_by_label(vine)
    out = {}
    if vine.vine_type == VineType.CVine:
        cur = {j: s[j] for j in range(4)}
        for t in range(3):
            for j in range(t + 1, 4):
                out[(t, j)] = (cur[t], cur[j])
            cur = {j: h(P[(t, j)], cur[t], cur[j]) for j in range(t + 1, 4)}
    else:
        Pser = {i: s[i] for i in range(3)}
        Qser = {i: s[i + 1] for i in range(3)}
        for t in range(3):
            n = 3 - t
            for i in range(n):
                out[(i, i + t + 1)] = (Pser[i], Qser[i])
            if t == 2:
                break
            Fs = {i: h(P[(i, i + t + 1)], Pser[i], Qser[i]) for i in range(n)}
            Gs = {i: h(P[(i, i + t + 1)], Qser[i], Pser[i]) for i in range(n)}
            Pser = {i: Gs[i] for i in range(n - 1)}
            Qser = {i: Fs[i + 1] for i in range(n - 1)}
    return out


@pytest.mark.parametrize("which", ["cvine", "dvine"])
def test_samples_reproduce_every_pair_copula(which, request, data):
    vine = request.getfixturevalue(which)
    s = np.array(vt.vine_sample(vine, 20000, 7))
    assert s.shape == (4, 20000) and s.min() >= 1e-10 and s.max() <= 0.9999999999
    for k in range(4):
        assert stats.kstest(s[k], "uniform").pvalue > 1e-3
    series = conditional_series(vine, s)
    for pc in vine.pair_copulas:
        a, b = series[(pc.var1, pc.var2)]
        assert stats.kendalltau(a, b).statistic == pytest.approx(family_tau(pc), abs=0.05), pc
    # and every variable pair matches the data the vine was fitted to
    for i in range(4):
        for j in range(i + 1, 4):
            assert stats.kendalltau(s[i], s[j]).statistic == pytest.approx(stats.kendalltau(data[i], data[j]).statistic, abs=0.05)


def test_five_variable_dvine_sampling():
    rng = np.random.default_rng(5)
    r = np.array([[0.8 ** abs(i - j) for j in range(5)] for i in range(5)])
    x = rng.multivariate_normal(np.zeros(5), r, size=300).T
    vine = vt.fit_vine(x.tolist(), VineType.DVine)
    assert len(vine.pair_copulas) == 10
    s = np.array(vt.vine_sample(vine, 8000, 3))
    for i in range(5):
        for j in range(i + 1, 5):
            assert stats.kendalltau(s[i], s[j]).statistic == pytest.approx(stats.kendalltau(x[i], x[j]).statistic, abs=0.05)


def test_sampling_rules(cvine):
    assert vt.vine_sample(cvine, 0, 1) == [[], [], [], []]
    a = vt.vine_sample(cvine, 50, 9)
    assert a == vt.vine_sample(cvine, 50, 9) and a != vt.vine_sample(cvine, 50, 10)
    with pytest.raises(MemoryError):
        vt.vine_sample(cvine, 2**61, 1)
    with pytest.raises(TypeError, match="argument 'vine'"):
        vt.vine_sample("x", 1, 1)


def test_tail_risk(cvine):
    s = np.array(vt.vine_sample(cvine, 3000, 4))
    expected = np.mean(np.all(s > 0.8, axis=0))
    assert vt.vine_tail_risk(cvine, 0.8, 3000, 4) == expected
    assert vt.vine_tail_risk(cvine, 1e-12, 100, 4) == 1.0
    assert vt.vine_tail_risk(cvine, 0.5, 0, 4) == 0.0
    for bad in (0.0, 1.0, float("nan"), -0.5, float("inf")):
        with pytest.raises(ValueError, match=r"^threshold must be in \(0, 1\)$"):
            vt.vine_tail_risk(cvine, bad, 10, 1)


@pytest.mark.parametrize(
    "data, msg",
    [
        ([[0.1] * 20] * 2, "vine copula requires at least 3 variables"),
        ([[0.1] * 9] * 3, "need at least 10 observations per variable"),
        ([list(range(10)), list(range(12)), list(range(10))], "variable 1 has 12 observations, expected 10"),
        ([list(range(10)), list(range(10)), [0, 1, 2, 3, 4, float("nan"), 6, 7, 8, 9]], "non-finite value at variable 2, index 5"),
        ([list(range(10)), [0, 1, float("inf")] + list(range(7)), list(range(12))], "non-finite value at variable 1, index 2"),
    ],
)
def test_fit_validation(data, msg):
    with pytest.raises(ValueError) as e:
        vt.fit_vine(data, VineType.CVine)
    assert str(e.value) == msg


def test_enum_and_types():
    assert repr(VineType.DVine) == "VineType.DVine" and int(VineType.CVine) == 0 and VineType.DVine == 1
    with pytest.raises(TypeError, match="argument 'vine_type'"):
        vt.fit_vine([[0.1] * 10] * 3, 1)
    with pytest.raises(TypeError):
        vt.PairCopula()





def _clamp(x):
    return min(max(x, 1e-10), 0.9999999999)


def _h(pc, a, b):
    ap, am = _clamp(a + 1e-5), _clamp(a - 1e-5)
    v = (vt.copula_cdf(pc.family, pc.parameter, ap, b) - vt.copula_cdf(pc.family, pc.parameter, am, b)) / (ap - am)
    return 0.0 if math.isnan(v) else _clamp(v)


def _h_inverse(pc, g, target):
    c = _clamp(g)
    cp, cm, t = _clamp(c + 1e-5), _clamp(c - 1e-5), _clamp(target)
    lo, hi = 1e-10, 0.9999999999
    for _ in range(80):
        mid = (lo + hi) / 2
        v = (vt.copula_cdf(pc.family, pc.parameter, cp, mid) - vt.copula_cdf(pc.family, pc.parameter, cm, mid)) / (cp - cm)
        v = 0.0 if math.isnan(v) else _clamp(v)
        lo, hi = (mid, hi) if v < t else (lo, mid)
    return _clamp((lo + hi) / 2)


def test_three_variable_cvine_draws_follow_the_seeded_recipe():
    # With three variables the C-vine recipe needs only g_0 = x_0 and g_1 = h(x_1 | g_0),
    # so seeded draws are fixed step by step; replayed here with the pair CDFs.
    rng = np.random.default_rng(2)
    x = rng.multivariate_normal(np.zeros(3), [[1, 0.6, 0.4], [0.6, 1, 0.5], [0.4, 0.5, 1]], size=200).T
    vine = vt.fit_vine(x.tolist(), VineType.CVine)
    pcs = {(p.var1, p.var2): p for p in vine.pair_copulas}
    assert F.StudentT not in [p.family for p in vine.pair_copulas]
    gen, expected = Xoshiro(11), []
    for _ in range(30):
        w = [_clamp(gen.uniform()) for _ in range(3)]
        xs, g = [w[0]], [w[0]]
        for m in (1, 2):
            v = w[m]
            for k in range(m - 1, -1, -1):
                v = _h_inverse(pcs[(k, m)], g[k], v)
            xs.append(v)
            g.append(_h(pcs[(m - 1, m)], g[m - 1], v))
        expected.append(xs)
    assert vt.vine_sample(vine, 30, 11) == [list(col) for col in zip(*expected)]
