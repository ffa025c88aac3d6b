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


def _plain_sum(xs):
    s = 0.0  # left to right, not the compensated builtin sum()
    for x in xs:
        s += x
    return s


def _reference_posterior(q, scenarios, views):
    """The damped Newton solve written out step by step in plain floats."""
    S, K = len(q), len(views)
    A = []
    for c, _ in views:
        row = []
        for sc in scenarios:
            a = _plain_sum(ci * x for ci, x in zip(c, sc))
            row.append(a if math.isfinite(a) else 0.0)
        A.append(row)
    b = [bound for _, bound in views]
    lq = [math.log(x) if x > 1e-30 else -30.0 for x in q]

    def tilted(lam):
        # x_s = l_s + (sum over the views of lambda_v a_v(s))
        x = [lq[s] + _plain_sum(lam[v] * A[v][s] for v in range(K)) for s in range(S)]
        m = max((v for v in x if not math.isnan(v)), default=-math.inf)
        if math.isfinite(m):
            shift = m + math.log(_plain_sum(math.exp(v - m) for v in x))
            shift = shift if math.isfinite(shift) else 0.0
        else:
            shift = m
        p = []
        for v in x:
            e = math.exp(v - shift)
            p.append(e if math.isfinite(e) and e > 1e-30 else 1e-30)
        t = _plain_sum(p)
        return [e / t for e in p] if t > 0 and math.isfinite(t) else p

    def grad_hess(p):
        mean = [_plain_sum(p[s] * A[v][s] for s in range(S)) for v in range(K)]
        g = [mean[v] - b[v] if math.isfinite(mean[v] - b[v]) else 0.0 for v in range(K)]
        H = [[0.0] * K for _ in range(K)]
        for v in range(K):
            for w in range(v + 1):
                h = _plain_sum(p[s] * A[v][s] * A[w][s] for s in range(S)) - mean[v] * mean[w]
                H[v][w] = H[w][v] = h if math.isfinite(h) else 0.0
        for v in range(K):
            H[v][v] += 1e-10
        return g, H

    def norm(g):
        return math.sqrt(_plain_sum(x * x for x in g))

    lam = [0.0] * K
    for _ in range(500):
        g, H = grad_hess(tilted(lam))
        gn = norm(g)
        if gn < 1e-10:
            break
        L = [[0.0] * K for _ in range(K)]
        for i in range(K):
            for k in range(i + 1):
                t = _plain_sum(L[i][j] * L[k][j] for j in range(k))
                if k == i:
                    diff = H[i][i] - t
                    L[i][i] = math.sqrt(diff) if diff > 0 else 1e-10
                else:
                    L[i][k] = (H[i][k] - t) / L[k][k] if abs(L[k][k]) > 1e-20 else 0.0
        y = [0.0] * K
        for i in range(K):
            s = _plain_sum(L[i][j] * y[j] for j in range(i))
            y[i] = (g[i] - s) / L[i][i] if abs(L[i][i]) > 1e-20 else 0.0
        d = [0.0] * K
        for i in reversed(range(K)):
            s = _plain_sum(L[j][i] * d[j] for j in range(i + 1, K))
            di = (y[i] - s) / L[i][i] if abs(L[i][i]) > 1e-20 else 0.0
            d[i] = di if math.isfinite(di) else 0.0
        t = 1.0
        for _ in range(30):
            trial = [lam[v] - t * d[v] for v in range(K)]
            if norm(grad_hess(tilted(trial))[0]) < gn:
                lam = trial
                break
            t *= 0.5
    return tilted(lam)


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_newton_solve_follows_each_step_exactly(seed):
    rng = np.random.default_rng(seed)
    S, V = 9, 3
    sc = rng.normal(size=(S, V)).tolist()
    q = rng.uniform(0.5, 1.5, S)
    q = (q / q.sum()).tolist()
    # three equality views at targets the scenarios can reach
    views = [(rng.normal(size=V).tolist(), 0.0) for _ in range(3)]
    views = [(c, 0.3 * _plain_sum(qi * _plain_sum(ci * x for ci, x in zip(c, s)) for qi, s in zip(q, sc)) + 0.1)
             for c, _ in views]
    r = vt.entropy_pool(q, sc, [View(c, bound) for c, bound in views])
    assert r.posterior_probs == _reference_posterior(q, sc, views)
