import numpy as np
import pytest
import statsmodels.api as sm

import _vantrel as vt


@pytest.fixture
def series():
    rng = np.random.default_rng(12)
    f = rng.normal(0.0, 0.02, 80)
    p = 0.001 + 0.8 * f + rng.normal(0.0, 0.005, 80)
    return p, f


def test_beta_decompose_matches_statsmodels(series):
    p, f = series
    r = vt.beta_decompose(p.tolist(), f.tolist())
    ols = sm.OLS(p, sm.add_constant(f)).fit()
    assert (r.alpha, r.beta) == (pytest.approx(ols.params[0], abs=1e-14), pytest.approx(ols.params[1], rel=1e-12))
    assert r.r_squared == pytest.approx(ols.rsquared, rel=1e-12)
    assert r.residual_returns == pytest.approx(ols.resid, abs=1e-15)
    assert r.tracking_error == pytest.approx(np.std(ols.resid, ddof=1), rel=1e-12)
    assert r.information_ratio == pytest.approx(ols.params[0] / np.std(ols.resid, ddof=1), rel=1e-10)
    assert repr(r) == f"AlphaDecomposition(alpha={r.alpha:.4f}, beta={r.beta:.4f}, IR={r.information_ratio:.4f})"


def test_beta_decompose_special_cases():
    r = vt.beta_decompose([0.1, 0.2], [0.3, 0.4])
    assert (r.alpha, r.beta, r.r_squared, r.tracking_error, r.information_ratio) == (0, 0, 0, 0, 0)
    assert r.residual_returns == [0.1, 0.2]
    f = [0.01, -0.02, 0.03, 0.005]
    r = vt.beta_decompose([1 + 2 * x for x in f], f)
    assert r.alpha == pytest.approx(1.0) and r.beta == pytest.approx(2.0) and r.r_squared == pytest.approx(1.0)
    assert r.tracking_error < 1e-10 and r.information_ratio == 0.0
    r = vt.beta_decompose([0.1, 0.3, 0.2], [0.5, 0.5, 0.5])
    assert r.beta == 0.0 and r.alpha == pytest.approx(0.2)
    assert vt.beta_decompose([0.1, 0.1, 0.1], [0.1, 0.2, 0.4]).r_squared == 0.0
    r = vt.beta_decompose([0.1, 0.2, 0.1, 0.4, 9.0], [0.1, 0.3, 0.2, 0.5])
    assert len(r.residual_returns) == 4


def test_factor_exposures(series):
    p, f = series
    g = np.sin(np.arange(80))
    out = vt.compute_factor_exposures(p.tolist(), ["mkt", "sin", "extra"], [f.tolist(), g.tolist()])
    assert [e.factor_name for e in out] == ["mkt", "sin"]
    for e, x in zip(out, [f, g]):
        ols = sm.OLS(p, sm.add_constant(x)).fit()
        assert e.beta == pytest.approx(ols.params[1], rel=1e-10)
        assert e.r_squared == pytest.approx(ols.rsquared, rel=1e-10, abs=1e-15)
        assert e.residual_vol == pytest.approx(np.std(ols.resid, ddof=1), rel=1e-10)
    short = vt.compute_factor_exposures([0.1, 0.3, 0.2], ["x"], [[1.0, 2.0]])[0]
    assert (short.beta, short.r_squared) == (0.0, 0.0)
    assert short.residual_vol == pytest.approx(np.std([0.1, 0.3, 0.2], ddof=1))
    fe = vt.FactorExposure("m", 1.23456, 0.5, 0.1)
    assert repr(fe) == "FactorExposure(factor='m', beta=1.2346, R2=0.5000)"


def test_neutrality():
    out = vt.neutrality_adjustment([0.30, 0.05, float("nan")], ["mkt", "size", "x"], [0.0, 0.0, 0.0], [0.05, 0.05, 1.0])
    assert out[0].hedge_ratio == pytest.approx(-0.30) and out[0].is_within_tolerance is False
    assert out[1].is_within_tolerance is True
    assert out[2].hedge_ratio == 0.0 and out[2].is_within_tolerance is False
    assert repr(out[0]) == "NeutralityAdjustment(factor='mkt', hedge_ratio=-0.3000, ok=false)"
    assert len(vt.neutrality_adjustment([0.1], ["a", "b"], [0.0, 0.0], [0.1, 0.1])) == 1
    t = vt.NeutralityTarget("mkt")
    assert (t.factor_name, t.target_beta, t.tolerance) == ("mkt", 0.0, 0.05)
    assert repr(t) == "NeutralityTarget(factor='mkt', target=0.0000, tol=0.0500)"
    with pytest.raises(TypeError):
        vt.AlphaDecomposition()
    with pytest.raises(TypeError, match="argument 'factor_names'"):
        vt.neutrality_adjustment([0.1], [1], [0.0], [0.1])


def test_incremental_beta():
    cov, var, beta = vt.incremental_beta_update(0.0, 0.0, 0.01, 0.02)
    assert cov == pytest.approx(0.06 * 0.0002) and var == pytest.approx(0.06 * 0.0004) and beta == pytest.approx(0.5)
    assert vt.incremental_beta_update(0.3, 0.6, 5.0, 5.0, 1.5) == (0.3, 0.6, 0.5)
    assert vt.incremental_beta_update(0.0, 0.0, 0.01, 0.0)[2] == 0.0
    # a run of updates equals the closed-form EWMA
    rng = np.random.default_rng(0)
    p, f = rng.normal(size=50), rng.normal(size=50)
    c = v = 0.0
    for a, b in zip(p, f):
        c, v, beta = vt.incremental_beta_update(c, v, a, b, 0.9)
    w = 0.1 * 0.9 ** np.arange(49, -1, -1)
    assert c == pytest.approx(np.sum(w * p * f)) and v == pytest.approx(np.sum(w * f * f))


@pytest.mark.parametrize(
    "prev_cov, prev_var, port, factor, decay",
    [(0.0, 0.0, 0.013, 0.0416, 0.8), (1e-4, 1e-4, -0.021, -0.0105, 0.8), (2e-5, 3e-4, 0.31, 0.0465, 0.8)],
)
def test_incremental_beta_squares_the_factor_return_first(prev_cov, prev_var, port, factor, decay):
    # new_var = d * prev_var + (1 - d) * f^2, with f^2 formed before the product
    var = decay * prev_var + (1 - decay) * (factor * factor)
    cov = decay * prev_cov + (1 - decay) * port * factor
    assert vt.incremental_beta_update(prev_cov, prev_var, port, factor, decay) == (cov, var, cov / var)
