import math

import numpy as np
import pytest
from scipy import optimize
from scipy.special import logsumexp

import _vantrel as vt
from _vantrel import ViewConstraint as View


def dual_posterior(q, a, b):
    # Independent solve of min_lambda ln sum q exp(lambda . a) - lambda . b
    lq = np.log(q)
    f = lambda lam: logsumexp(lq + lam @ a) - lam @ b
    res = optimize.minimize(f, np.zeros(len(b)), method="BFGS", options={"gtol": 1e-12})
    x = lq + res.x @ a
    return np.exp(x - logsumexp(x))


def test_acceptance_case():
    r = vt.entropy_pool([0.5, 0.5], [[0.0], [1.0]], [View([1.0], 0.7)])
    assert r.posterior_probs == pytest.approx([0.3, 0.7], abs=1e-15)
    assert r.relative_entropy == pytest.approx(0.3 * math.log(0.6) + 0.7 * math.log(1.4), rel=1e-12)
    assert r.effective_scenarios == pytest.approx(math.exp(-(0.3 * math.log(0.3) + 0.7 * math.log(0.7))), rel=1e-12)
    assert r.prior_probs == [0.5, 0.5]
    assert repr(r) == "EntropyPoolResult(n_scenarios=2, rel_entropy=0.0823, eff_scenarios=1.8)"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matches_independent_dual_solve(seed):
    rng = np.random.default_rng(seed)
    S, V = 40, 3
    q = rng.uniform(0.5, 1.5, S)
    q /= q.sum()
    x = rng.normal(size=(S, V))
    views = [View([1.0, 0.0, 0.0], 0.3), View([0.0, 1.0, -1.0], -0.2)]
    r = vt.entropy_pool(q.tolist(), x.tolist(), views)
    a = np.array([x[:, 0], x[:, 1] - x[:, 2]])
    p = dual_posterior(q, a, np.array([0.3, -0.2]))
    assert r.posterior_probs == pytest.approx(p, abs=1e-8)
    post = np.array(r.posterior_probs)
    assert post @ a[0] == pytest.approx(0.3, abs=1e-9)
    assert post @ a[1] == pytest.approx(-0.2, abs=1e-9)
    assert r.relative_entropy == pytest.approx(np.sum(post * np.log(post / q)), rel=1e-10)
    mean = vt.posterior_mean(r.posterior_probs, x.tolist())
    assert mean == pytest.approx(post @ x)
    cov = vt.posterior_covariance(r.posterior_probs, x.tolist())
    assert np.allclose(cov, np.cov(x.T, aweights=post, bias=True))


def test_special_priors_and_views():
    r = vt.entropy_pool([0.25] * 4, [[0.0], [1.0], [2.0], [3.0]], [View([1.0], 1.5)])
    assert r.posterior_probs == pytest.approx([0.25] * 4) and r.relative_entropy == 0.0
    assert r.effective_scenarios == pytest.approx(4.0)
    r = vt.entropy_pool([0.5, 0.5, 0.0], [[0.0], [1.0], [2.0]], [View([1.0], 0.5)])
    assert r.posterior_probs[2] == pytest.approx(math.exp(-30), rel=1e-6)  # log weight -30 for a zero prior
    assert r.posterior_probs[:2] == pytest.approx([0.5, 0.5]) and r.relative_entropy == 0.0
    r = vt.entropy_pool([0.5, 0.5], [[0.0], [1.0]], [View([1.0], 2.0)])  # unreachable view
    assert r.posterior_probs == pytest.approx([1e-30, 1.0], abs=1e-29)
    assert r.relative_entropy == pytest.approx(math.log(2)) and r.effective_scenarios == pytest.approx(1.0)


def test_inequality_views_act_as_upper_bounds():
    prior, sc = [0.25] * 4, [[0.0], [1.0], [2.0], [3.0]]
    loose = vt.entropy_pool(prior, sc, [View([1.0], 2.0, False)])  # prior mean 1.5 already <= 2
    assert loose.posterior_probs == pytest.approx(prior) and loose.relative_entropy == 0.0
    tight = vt.entropy_pool(prior, sc, [View([1.0], 1.0, False)])
    eq = vt.entropy_pool(prior, sc, [View([1.0], 1.0)])
    assert tight.posterior_probs == pytest.approx(eq.posterior_probs, abs=1e-12)
    both = vt.entropy_pool(prior, sc, [View([1.0], 1.0), View([1.0], 2.5, False)])
    assert both.posterior_probs == pytest.approx(eq.posterior_probs, abs=1e-12)


def test_view_constraint_record():
    v = View([1.0, 2.0], 0.7)
    assert (v.coefficients, v.bound, v.is_equality) == ([1.0, 2.0], 0.7, True)
    assert repr(v) == "ViewConstraint(n_coeffs=2, bound=0.7000, ==)"
    assert repr(View([1.0], -1.0, False)) == "ViewConstraint(n_coeffs=1, bound=-1.0000, <=)"
    with pytest.raises(AttributeError):
        v.bound = 1.0
    for args, msg in [
        (([], float("inf")), "coefficients must not be empty"),
        (([1.0], float("nan")), "bound must be finite"),
        (([1.0, float("nan")], 0.0), "non-finite coefficient at index 1"),
    ]:
        with pytest.raises(ValueError) as e:
            View(*args)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="argument 'is_equality'"):
        View([1.0], 0.0, 1)


V1 = [View([1.0], 0.5)]


@pytest.mark.parametrize(
    "prior, sc, views, msg",
    [
        ([1.0], [[0.0]], V1, "need at least 2 scenarios"),
        ([0.5, 0.5], [[0.0]], V1, "scenarios length must match prior_probs length"),
        ([0.5, 0.5], [[0.0], [1.0]], [], "need at least one view constraint"),
        ([0.5, 0.5], [[0.0], [1.0, 2.0]], V1, "scenario 1 has 2 variables, expected 1"),
        ([0.5, 0.5], [[0.0], [float("nan")]], V1, "non-finite value in scenario 1, variable 0"),
        ([0.5, -1e-300, 0.5], [[0.0], [1.0], [2.0]], V1, "prior_probs[1] must be non-negative and finite"),
        ([0.5, 0.52], [[0.0], [1.0]], V1, "prior_probs must sum to ~1 (got 1.02)"),
        ([0.5, 0.5], [[0.0, 1.0], [1.0, 1.0]], [View([1.0, 1.0, 1.0], 0.5)], "view 0 has 3 coefficients, expected 2 (one per variable)"),
    ],
)
def test_entropy_pool_validation(prior, sc, views, msg):
    with pytest.raises(ValueError) as e:
        vt.entropy_pool(prior, sc, views)
    assert str(e.value) == msg


def test_prior_tolerances_and_types():
    vt.entropy_pool([0.5, 0.505], [[0.0], [1.0]], V1)
    vt.entropy_pool([1.0, -0.0], [[0.0], [1.0]], [View([1.0], 0.0)])
    with pytest.raises(TypeError, match="argument 'views'"):
        vt.entropy_pool([0.5, 0.5], [[0.0], [1.0]], [1.0])
    with pytest.raises(TypeError, match="argument 'views'"):
        vt.entropy_pool([0.5, 0.5], [[0.0], [1.0]], "v")


def test_summaries():
    assert vt.posterior_mean([], []) == [] and vt.posterior_covariance([], []) == []
    assert vt.posterior_covariance([0.5, 0.5], [[0.0], [2.0]]) == [[1.0]]
    assert vt.posterior_covariance([1.0, 1.0], [[0.0], [2.0]]) == [[4.0]]
    assert vt.posterior_mean([0.5, 0.5], [[1.0, 2.0], [3.0, 4.0, 9.0]]) == [2.0, 3.0]
    for fn in (vt.posterior_mean, vt.posterior_covariance):
        with pytest.raises(ValueError, match="^probs and scenarios must have same length$"):
            fn([0.5, 0.5], [[0.0], [1.0], [2.0]])
        with pytest.raises(ValueError, match=r"^scenario 1 has 1 variables, expected 2$"):
            fn([0.5, 0.5], [[0.0, 1.0], [1.0]])
