import math

import numpy as np
import pytest
from scipy import optimize

import _vantrel as vt

MU = [0.10, 0.05, 0.08, 0.02]
COV = [[0.04, 0.01, 0.0, 0.0], [0.01, 0.02, 0.0, 0.0], [0.0, 0.0, 0.03, 0.005], [0.0, 0.0, 0.005, 0.01]]
U = [0.02, 0.01, 0.03, 0.01]


def scipy_optimum(mu, cov, u, budget, lo, hi):
    mu, cov, u = map(np.asarray, (mu, cov, u))
    ra = 0.5 / np.mean(np.abs(mu)) if np.mean(np.abs(mu)) > 1e-10 else 1.0
    f = lambda w: -(mu @ w - budget * np.linalg.norm(u * w) - ra * w @ cov @ w)
    n = len(mu)
    res = optimize.minimize(
        f, np.full(n, 1 / n), method="SLSQP", bounds=[(lo, hi)] * n,
        constraints=[{"type": "eq", "fun": lambda w: w.sum() - 1}], options={"ftol": 1e-14, "maxiter": 1000},
    )
    return res.x, -res.fun


@pytest.mark.parametrize("budget, lo, hi", [(0.0, 0.0, 1.0), (1.0, 0.0, 1.0), (3.0, 0.0, 0.4), (0.5, 0.1, 0.5)])
def test_optimum_matches_scipy(budget, lo, hi):
    r = vt.robust_optimize(MU, COV, U, budget, hi, lo)
    w_ref, f_ref = scipy_optimum(MU, COV, U, budget, lo, hi)
    w = np.array(r.weights)
    assert w.sum() == pytest.approx(1.0, abs=1e-9)
    assert np.all(w >= lo - 1e-12) and np.all(w <= hi + 1e-12)
    ra = 0.5 / np.mean(np.abs(MU))
    f = np.dot(MU, w) - budget * np.linalg.norm(np.array(U) * w) - ra * w @ np.array(COV) @ w
    assert f == pytest.approx(f_ref, abs=1e-6)
    assert w == pytest.approx(w_ref, abs=5e-3)
    assert r.nominal_return == pytest.approx(np.dot(MU, w))
    assert r.worst_case_return == pytest.approx(np.dot(MU, w) - budget * np.linalg.norm(np.array(U) * w))
    assert r.uncertainty_budget == budget


def test_zero_budget_wc_equals_nominal():
    r = vt.robust_optimize(MU, COV, U, 0.0)
    assert r.worst_case_return == r.nominal_return


def test_tight_bounds_give_equal_weights():
    r = vt.robust_optimize(MU, COV, U, 1.0, 0.25, 0.25)
    assert r.weights == [0.25] * 4
    assert repr(r) == (
        f"RobustPortfolioResult(n=4, weights=[0.2500, 0.2500, 0.2500, ...], "
        f"wc_ret={r.worst_case_return:.6f}, nom_ret={r.nominal_return:.6f})"
    )


def test_zero_gradient_keeps_equal_weights():
    # zero returns and zero covariance: gradient 0 at the start
    z = [[0.0] * 3 for _ in range(3)]
    assert vt.robust_optimize([0.0] * 3, z, [0.0] * 3, 1.0).weights == pytest.approx([1 / 3] * 3)


GOOD = (MU, COV, U)


@pytest.mark.parametrize(
    "args, msg",
    [
        (([0.1], [[1.0]], [0.0], 1.0), "need at least 2 assets"),
        ((MU, COV[:3], U, 1.0), "covariance matrix rows must match number of assets"),
        ((MU, [COV[0], COV[1][:3], COV[2], COV[3]], U, 1.0), "covariance matrix row 1 has wrong length"),
        ((MU, [COV[0], [0.01, float("nan"), 0, 0], COV[2], COV[3]], U, 1.0), "non-finite value in covariance at (1, 1)"),
        ((MU, COV, U[:3], 1.0), "return_uncertainty must match number of assets"),
        (([0.1, float("inf"), 0, 0], COV, U, 1.0), "non-finite expected return at index 1"),
        ((MU, COV, [0.1, 0.1, -0.1, 0.0], 1.0), "return_uncertainty[2] must be non-negative and finite"),
        ((MU, COV, U, -1.0), "uncertainty_budget must be non-negative and finite"),
        ((MU, COV, U, float("nan")), "uncertainty_budget must be non-negative and finite"),
        ((MU, COV, U, 1.0, float("inf")), "weight bounds must be finite"),
        ((MU, COV, U, 1.0, 0.2, 0.3), "min_weight must be <= max_weight"),
        ((MU, COV, U, 1.0, 1.0, 0.2500001), "min_weight * n_assets > 1: infeasible"),
        ((MU, COV, U, 1.0, 0.2499), "max_weight * n_assets < 1: infeasible"),
    ],
)
def test_optimize_validation(args, msg):
    with pytest.raises(ValueError) as e:
        vt.robust_optimize(*args)
    assert str(e.value) == msg


def test_negative_zero_radius_passes():
    # -0.0 is not below zero: it is accepted and behaves exactly like 0.0.
    a = vt.robust_optimize(MU, COV, [0.0, -0.0, 0.0, 0.0], 1.0)
    b = vt.robust_optimize(MU, COV, [0.0, 0.0, 0.0, 0.0], 1.0)
    assert a.weights == b.weights and a.worst_case_return == b.worst_case_return


def test_worst_case_return():
    w = [0.5, 0.3, 0.2, 0.0]
    expected = 0.5 * 0.1 + 0.3 * 0.05 + 0.2 * 0.08 - 2.0 * math.sqrt((0.5 * 0.02) ** 2 + (0.3 * 0.01) ** 2 + (0.2 * 0.03) ** 2)
    assert vt.worst_case_return(w, MU, U, 2.0) == pytest.approx(expected)
    assert vt.worst_case_return(w, MU, U, 0.0) == pytest.approx(np.dot(w, MU))
    assert vt.worst_case_return([float("nan"), 0, 0, 1], MU, U, 1.0) == 0.0
    with pytest.raises(ValueError, match="^all vectors must have the same length$"):
        vt.worst_case_return([0.5, 0.5, 0.0], [0.1, 0.2, 0.3], [0.1, 0.1], 1.0)


def test_frontier():
    pts = vt.robust_efficient_frontier(MU, COV, U, 5)
    assert len(pts) == 5 and all(isinstance(p, tuple) for p in pts)
    budget_max = max(3 * max(U), 0.5)
    for i, (wc, risk) in enumerate(pts):
        b = i * budget_max / 4
        r = vt.robust_optimize(MU, COV, U, b)
        assert wc == pytest.approx(r.worst_case_return, abs=1e-12)
        w = np.array(r.weights)
        assert risk == pytest.approx(math.sqrt(w @ np.array(COV) @ w), abs=1e-12)
    assert pts[0][0] > pts[-1][0]
    flat = vt.robust_efficient_frontier(MU, COV, [0.0] * 4, 3)
    assert flat[0] == flat[1] == flat[2]
    with pytest.raises(ValueError, match="^n_points must be at least 2$"):
        vt.robust_efficient_frontier(MU, COV, U, 1)
    with pytest.raises(ValueError, match="^need at least 2 assets$"):
        vt.robust_efficient_frontier([0.1], [[1.0]], [0.0], 1)
    with pytest.raises(MemoryError):
        vt.robust_efficient_frontier(MU, COV, U, 2**62)


def _san(x):
    return x if math.isfinite(x) else 0.0


def _clamp(x, lo, hi):
    return lo if x < lo else (hi if hi < x else x)


def _plain_sum(xs):
    # left to right, without the compensated summation of the builtin sum()
    s = 0.0
    for x in xs:
        s += x
    return s


def _project(v, lo, hi):
    x = [_clamp(a, lo, hi) for a in v]
    for _ in range(100):
        e = _plain_sum(x) - 1.0
        if abs(e) < 1e-12:
            break
        free = [i for i, a in enumerate(x) if (a > lo + 1e-15 if e > 0 else a < hi - 1e-15)]
        if not free:
            break
        for i in free:
            x[i] = _clamp(x[i] - e / len(free), lo, hi)
    s = _plain_sum(x)
    if s > 0 and math.isfinite(s):
        x = [_clamp(a / s, lo, hi) for a in x]
    return x


def _reference_ascent(mu, cov, u, budget, lo, hi):
    """The projected-gradient ascent written out step by step in plain floats."""
    n = len(mu)
    m = _plain_sum(abs(a) for a in mu) / n
    ra = 0.5 / m if m > 1e-10 else 1.0

    def sigma_w(w):
        out = []
        for i in range(n):
            s = 0.0
            for j in range(n):
                s += cov[i][j] * w[j]
            out.append(_san(s))
        return out

    def objective(w):
        nominal = 0.0
        for i in range(n):
            nominal += w[i] * mu[i]
        s = 0.0
        for i in range(n):
            s += (w[i] * u[i]) * (w[i] * u[i])
        wc = _san(_san(nominal) - budget * (math.sqrt(s) if math.isfinite(s) else 0.0))
        sw = sigma_w(w)
        q = 0.0
        for i in range(n):
            q += w[i] * sw[i]
        return _san(wc - ra * _san(q))

    w = _project([1.0 / n] * n, lo, hi)
    best_value = objective(w)
    eta = 0.01
    for k in range(2000):
        s2 = 0.0
        for i in range(n):
            s2 += (u[i] * w[i]) * (u[i] * w[i])
        norm = math.sqrt(s2) if math.isfinite(s2) else 0.0
        sw = sigma_w(w)
        g = []
        for i in range(n):
            gi = mu[i]
            if norm > 1e-15:
                gi -= budget * (u[i] * u[i]) * w[i] / norm  # u_i^2 first, then times budget
            gi -= 2 * ra * sw[i]
            g.append(_san(gi))
        gn = 0.0
        for x in g:
            gn += x * x
        if not math.isfinite(gn) or math.sqrt(gn) < 1e-10:
            break
        c = _project([w[i] + _san(eta * g[i]) for i in range(n)], lo, hi)
        val = objective(c)
        if val > best_value:
            best_value, w = val, c
            eta = min(eta * 1.05, 0.1)
            if k > 0 and k % 200 == 0:
                eta *= 0.5
        else:
            eta *= 0.5
            if eta < 1e-15:
                break
            if k > 0 and k % 200 == 0:
                eta *= 0.5
    return w


@pytest.mark.parametrize(
    "mu, u, budget, lo, hi",
    [
        (MU, U, 1.0, 0.0, 1.0),
        ([0.013, 0.071, 0.029], [0.37, 0.011, 0.23], 2.7, 0.0, 0.9),
        ([0.3, -0.1, 0.2, 0.05], [0.17, 0.29, 0.013, 0.31], 0.77, 0.05, 0.6),
    ],
)
def test_ascent_follows_each_step_exactly(mu, u, budget, lo, hi):
    n = len(mu)
    cov = COV if n == 4 else [[0.04, 0.006, 0.0], [0.006, 0.09, 0.01], [0.0, 0.01, 0.02]]
    r = vt.robust_optimize(mu, cov, u, budget, hi, lo)
    assert r.weights == _reference_ascent(mu, cov, u, budget, lo, hi)
