import math

import numpy as np
import pytest
from scipy import integrate, stats

import _vantrel as vt
from _vantrel import CopulaFamily as F

FAMILIES = [F.Gaussian, F.StudentT, F.Clayton, F.Gumbel, F.Frank]


def t4_copula_exact(rho, u, v):
    # P(X <= x, Y <= y) for a bivariate t(4) by one-dimensional integration of
    # the conditional law: Y | X = s is t(5) with scale sqrt((4 + s^2)(1 - rho^2) / 5).
    x, y = stats.t.ppf([u, v], 4)
    f = lambda s: stats.t.pdf(s, 4) * stats.t.cdf((y - rho * s) / math.sqrt((4 + s * s) * (1 - rho * rho) / 5), 5)
    return integrate.quad(f, -np.inf, x, epsabs=1e-13, epsrel=1e-12)[0]


def test_enum_behaviour():
    assert [int(f) for f in FAMILIES] == [0, 1, 2, 3, 4]
    assert repr(F.StudentT) == "CopulaFamily.StudentT"
    assert F.Clayton == 2 and F.Clayton != F.Gumbel and F.Frank == F.Frank
    assert hash(F.Gumbel) == hash(3)
    with pytest.raises(TypeError):
        F.Gaussian < F.Frank
    with pytest.raises(TypeError):
        F()


@pytest.mark.parametrize(
    "fn",
    [
        lambda: vt.copula_cdf(0, 0.5, 0.5, 0.5),
        lambda: vt.copula_sample(1, 0.5, 3, 1),
        lambda: vt.fit_copula([0.5] * 5, [0.5] * 5, 2),
    ],
)
def test_plain_int_family_is_refused(fn):
    with pytest.raises(TypeError, match="argument 'family'.*CopulaFamily"):
        fn()


@pytest.mark.parametrize(
    "data, expected",
    [
        ([3.0, 1.0, 2.0], [0.625, 0.125, 0.375]),
        ([5.0, 5.0], [1 / 3, 1 / 3]),
        ([], []),
        ([1.0, 1.0 + 5e-16, 2.0], [0.25, 0.25, 0.625]),  # within 1e-15 of the group's first value
        ([2.0, 1.0, 2.0, 3.0], [0.4, 0.1, 0.4, 0.7]),  # tie at sorted 1..2 -> (1 + 3) / 2 / 5
    ],
)
def test_rank_transform(data, expected):
    assert vt.rank_transform(data) == pytest.approx(expected, abs=1e-15)


def test_rank_transform_with_nan_does_not_fail():
    r = vt.rank_transform([2.0, float("nan"), 1.0])
    assert r[0] == pytest.approx(0.375) and r[2] == pytest.approx(0.125)


def test_acceptance_cdf_values():
    assert vt.copula_cdf(F.Clayton, 2.0, 0.5, 0.5) == 0.37796447300922725
    # 0.5 ** sqrt(2) computed by hand; the formula route may differ by one ulp
    assert vt.copula_cdf(F.Gumbel, 2.0, 0.5, 0.5) == pytest.approx(0.37521422724648174, rel=1e-15)


@pytest.mark.parametrize("rho", [-0.95, -0.6, 0.0, 0.3, 0.8, 0.97])
@pytest.mark.parametrize("u, v", [(0.5, 0.5), (0.1, 0.7), (0.02, 0.03), (0.9, 0.95)])
def test_student_t_cdf_is_bivariate_t4(rho, u, v):
    ours = vt.copula_cdf(F.StudentT, rho, u, v)
    x, y = stats.t.ppf([u, v], 4)
    mt = stats.multivariate_t(loc=[0, 0], shape=[[1, rho], [rho, 1]], df=4)
    assert ours == pytest.approx(mt.cdf([x, y], random_state=1), abs=1e-4)
    # the t(4) quantile is found by bisection on a CDF that is flat within ~2e-8 of 0
    assert ours == pytest.approx(t4_copula_exact(rho, u, v), abs=3e-8)


def test_student_t_cdf_differs_from_gaussian():
    # Same rho, but the t copula has tail dependence: more joint mass in the corner.
    assert vt.copula_cdf(F.StudentT, 0.0, 0.02, 0.03) > vt.copula_cdf(F.Gaussian, 0.0, 0.02, 0.03) + 1e-3


@pytest.mark.parametrize("rho", [-0.99, -0.93, -0.5, 0.2, 0.5, 0.93, 0.99])
@pytest.mark.parametrize("u, v", [(0.5, 0.5), (0.1, 0.7), (0.02, 0.03), (0.9, 0.95)])
def test_gaussian_cdf_matches_scipy(rho, u, v):
    ref = stats.multivariate_normal(cov=[[1, rho], [rho, 1]]).cdf(stats.norm.ppf([u, v]))
    assert vt.copula_cdf(F.Gaussian, rho, u, v) == pytest.approx(ref, abs=2e-6)


@pytest.mark.parametrize(
    "family, theta, expected",
    [
        (F.Clayton, 0.0, 0.3 * 0.6),
        (F.Gumbel, 1.0, 0.3 * 0.6),
        (F.Frank, 0.0, 0.3 * 0.6),
        (F.Gaussian, 0.0, 0.3 * 0.6),
    ],
)
def test_cdf_independence_cases(family, theta, expected):
    # the normal CDF approximation is good to about 1.5e-7
    assert vt.copula_cdf(family, theta, 0.3, 0.6) == pytest.approx(expected, abs=1e-7)


@pytest.mark.parametrize("family, theta", [(F.Gaussian, 0.5), (F.StudentT, 0.5), (F.Clayton, 2.0), (F.Gumbel, 2.0), (F.Frank, 5.0)])
def test_cdf_margins_and_clamping(family, theta):
    assert vt.copula_cdf(family, theta, 0.3, 1.0) == pytest.approx(0.3, abs=1e-6)
    assert vt.copula_cdf(family, theta, 0.3, 2.0) == vt.copula_cdf(family, theta, 0.3, 1.0)
    assert vt.copula_cdf(family, float("nan"), 0.3, 0.4) == 0.0


@pytest.mark.parametrize("family, theta", [(F.Gaussian, 0.6), (F.StudentT, -0.4), (F.Clayton, 3.0), (F.Gumbel, 2.5), (F.Frank, -6.0)])
def test_samples_follow_the_cdf(family, theta):
    s = np.array(vt.copula_sample(family, theta, 20000, 11))
    assert s.min() >= 1e-10 and s.max() <= 0.9999999999
    # uniform margins
    assert stats.kstest(s[:, 0], "uniform").pvalue > 1e-3
    assert stats.kstest(s[:, 1], "uniform").pvalue > 1e-3
    for u, v in [(0.2, 0.3), (0.5, 0.5), (0.8, 0.6)]:
        emp = np.mean((s[:, 0] <= u) & (s[:, 1] <= v))
        assert emp == pytest.approx(vt.copula_cdf(family, theta, u, v), abs=0.012)


def frank_tau(theta):
    d1 = integrate.quad(lambda t: t / math.expm1(t), 0, abs(theta))[0] / abs(theta)
    return math.copysign(1 - 4 * (1 - d1) / abs(theta), theta)


@pytest.mark.parametrize(
    "family, theta, tau",
    [
        (F.Gaussian, 0.6, 2 / math.pi * math.asin(0.6)),
        (F.StudentT, 0.6, 2 / math.pi * math.asin(0.6)),
        (F.Clayton, 3.0, 3 / 5),
        (F.Gumbel, 2.5, 1 - 1 / 2.5),
        (F.Frank, 6.0, frank_tau(6.0)),
        (F.Frank, -6.0, frank_tau(-6.0)),
    ],
)
def test_fit_recovers_parameter_and_tau(family, theta, tau):
    s = np.array(vt.copula_sample(family, theta, 3000, 5))
    u, v = vt.rank_transform(s[:, 0].tolist()), vt.rank_transform(s[:, 1].tolist())
    fit = vt.fit_copula(u, v, family)
    assert fit.family == family
    assert fit.parameter == pytest.approx(theta, rel=0.1)
    assert fit.kendall_tau == pytest.approx(tau, abs=0.04)
    assert stats.kendalltau(u, v).statistic == pytest.approx(tau, abs=0.04)
    assert fit.aic == pytest.approx(2 - 2 * fit.log_likelihood)
    best = vt.best_copula(u, v)
    assert best.family == family


def test_fit_frank_tau_matches_debye_integral():
    rng = np.random.default_rng(3)
    u, v = rng.uniform(0.01, 0.99, 50), rng.uniform(0.01, 0.99, 50)
    fit = vt.fit_copula(u.tolist(), v.tolist(), F.Frank)
    assert -20 <= fit.parameter <= 20
    assert fit.kendall_tau == pytest.approx(frank_tau(fit.parameter), abs=1e-6)


def test_log_likelihood_matches_scipy_densities():
    s = np.array(vt.copula_sample(F.StudentT, 0.5, 200, 9))
    u, v = s[:, 0], s[:, 1]
    fit = vt.fit_copula(u.tolist(), v.tolist(), F.StudentT)
    rho = fit.parameter
    x, y = stats.t.ppf(u, 4), stats.t.ppf(v, 4)
    mt = stats.multivariate_t(loc=[0, 0], shape=[[1, rho], [rho, 1]], df=4)
    ll = np.sum(mt.logpdf(np.c_[x, y]) - stats.t.logpdf(x, 4) - stats.t.logpdf(y, 4))
    assert fit.log_likelihood == pytest.approx(ll, rel=1e-6)
    g = vt.fit_copula(u.tolist(), v.tolist(), F.Gaussian)
    xs, ys = stats.norm.ppf(u), stats.norm.ppf(v)
    r = g.parameter
    mn = stats.multivariate_normal(cov=[[1, r], [r, 1]])
    ll = np.sum(mn.logpdf(np.c_[xs, ys]) - stats.norm.logpdf(xs) - stats.norm.logpdf(ys))
    assert g.log_likelihood == pytest.approx(ll, rel=1e-5)


def test_fit_repr_and_intervals():
    u = [0.1, 0.2, 0.3, 0.4, 0.5]
    fit = vt.fit_copula(u, u, F.Clayton)
    assert 0.01 <= fit.parameter <= 20
    assert repr(fit).startswith("CopulaFit(family=Clayton, param=")
    assert repr(fit) == (
        f"CopulaFit(family=Clayton, param={fit.parameter:.4f}, ll={fit.log_likelihood:.4f}, "
        f"aic={fit.aic:.4f}, tau={fit.kendall_tau:.4f})"
    )
    with pytest.raises(TypeError):
        vt.CopulaFit()


NAN = float("nan")


@pytest.mark.parametrize(
    "u, v, msg",
    [
        ([0.5] * 5, [0.5] * 4, "u and v must have the same length"),
        ([0.5] * 4, [0.5] * 4, "need at least 5 observations"),
        ([0.5] * 3, [0.5] * 4, "u and v must have the same length"),
        ([0.5] * 5, [0.5, 0.5, NAN, 0.5, 0.5], "non-finite value at index 2"),
        ([0.5, 1.0, 0.5, 0.5, 0.5], [0.5, 0.5, NAN, 0.5, 0.5], "values must be in (0, 1) at index 1 (got u=1, v=0.5)"),
        ([0.5, 0.5, 0.5, 0.5, 0.0], [0.5, 0.5, 0.5, 0.5, 1.5], "values must be in (0, 1) at index 4 (got u=0, v=1.5)"),
        ([0.5, float("inf"), 0.5, 0.5, 0.5], [0.5] * 5, "non-finite value at index 1"),
    ],
)
@pytest.mark.parametrize("fn", [lambda u, v: vt.fit_copula(u, v, F.Gaussian), vt.best_copula])
def test_input_validation(fn, u, v, msg):
    with pytest.raises(ValueError) as e:
        fn(u, v)
    assert str(e.value) == msg


def test_sampling_rules():
    assert vt.copula_sample(F.Gaussian, NAN, 0, 1) == []
    with pytest.raises(ValueError, match="^parameter must be finite$"):
        vt.copula_sample(F.Clayton, float("inf"), 1, 1)
    a = vt.copula_sample(F.Frank, 3.0, 50, 42)
    assert a == vt.copula_sample(F.Frank, 3.0, 50, 42)
    assert a != vt.copula_sample(F.Frank, 3.0, 50, 43)
    assert all(isinstance(p, tuple) and len(p) == 2 for p in a)
    assert vt.copula_sample(F.Clayton, -3.0, 20, 1) == vt.copula_sample(F.Clayton, 0.01, 20, 1)
    assert vt.copula_sample(F.Gumbel, 0.5, 20, 1) == vt.copula_sample(F.Gumbel, 1.01, 20, 1)
    with pytest.raises(OverflowError):
        vt.copula_sample(F.Frank, 1.0, -1, 1)
    with pytest.raises(MemoryError):
        vt.copula_sample(F.Frank, 1.0, 2**62, 1)


@pytest.mark.parametrize(
    "rho, u, v, expected, tol",
    [
        (0.0, 0.5, 0.5, 0.5000000005**2, 1e-17),  # Phi(0) of the 7.1.26 approximation is 0.5000000005
        (0.5, 0.5, 0.5, 1 / 3, 1e-9),
        (1.0, 0.3, 0.6, 0.3, 2e-7),
        (-1.0, 0.3, 0.6, 0.0, 1e-15),
        (-1.0, 0.7, 0.6, 0.3, 2e-7),
        (0.925, 0.3, 0.6, None, 2e-6),
        (-0.925, 0.3, 0.6, None, 2e-6),
    ],
)
def test_gaussian_cdf_special_points(rho, u, v, expected, tol):
    if expected is None:
        expected = stats.multivariate_normal(cov=[[1, rho], [rho, 1]]).cdf(stats.norm.ppf([u, v]))
    assert vt.copula_cdf(F.Gaussian, rho, u, v) == pytest.approx(expected, abs=tol)
