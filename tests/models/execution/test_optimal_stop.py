import math
import os

import numpy as np
import pytest
from scipy import stats

from xoshiro import Xoshiro as ReferenceXoshiro
import _vantrel as vt

NAN = float("nan")

class Xoshiro(ReferenceXoshiro):
    next = ReferenceXoshiro.uniform


def ref_paths(s0, mu, sigma, dt, n_steps, n_paths, seed):
    g = Xoshiro(seed)
    drift = (mu - 0.5 * sigma * sigma) * dt
    vol = math.sqrt(dt) * sigma
    out = []
    for _ in range(n_paths):
        p = [s0]
        for _ in range(n_steps - 1):
            while True:
                u1, u2 = g.next(), g.next()
                if u1 > 1e-30:
                    break
            z = math.sqrt(-2 * math.log(u1)) * math.cos(6.283185307179586 * u2)
            p.append(max(p[-1] * math.exp(z * vol + drift), 1e-20))
        out.append(p)
    return out


def test_paths_follow_the_seeded_generator():
    got = vt.generate_gbm_paths(100.0, 0.05, 0.3, 1 / 252, 6, 4, 2**64 - 1)
    want = ref_paths(100.0, 0.05, 0.3, 1 / 252, 6, 4, 2**64 - 1)
    np.testing.assert_allclose(got, want, rtol=1e-14)
    assert got == vt.generate_gbm_paths(100.0, 0.05, 0.3, 1 / 252, 6, 4, 2**64 - 1)
    assert got != vt.generate_gbm_paths(100.0, 0.05, 0.3, 1 / 252, 6, 4, 1)


def test_log_increments_are_normal():
    mu, sigma, dt = 0.1, 0.4, 1 / 52
    p = np.array(vt.generate_gbm_paths(50.0, mu, sigma, dt, 101, 200, 42))
    assert p.shape == (200, 101) and np.all(p[:, 0] == 50.0)
    inc = np.diff(np.log(p), axis=1).ravel()
    mean, sd = (mu - sigma**2 / 2) * dt, sigma * math.sqrt(dt)
    assert stats.kstest(inc, stats.norm(mean, sd).cdf).pvalue > 0.01
    assert inc.mean() == pytest.approx(mean, abs=4 * sd / math.sqrt(inc.size))


def test_overflow_is_floored():
    p = vt.generate_gbm_paths(1e300, 0.0, 50.0, 1e6, 3, 5, 3)
    assert all(x == 1e-20 or (0 < x < math.inf) for row in p for x in row)
    assert any(x == 1e-20 for row in p for x in row[1:])


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.0, 0.0, 0.2, 0.1, 5, 5, 1), "s0 must be positive and finite"),
        ((1.0, NAN, 0.2, 0.1, 5, 5, 1), "mu must be finite"),
        ((1.0, 0.0, 0.0, 0.1, 5, 5, 1), "sigma must be positive and finite"),
        ((1.0, 0.0, 0.2, math.inf, 5, 5, 1), "dt must be positive and finite"),
        ((1.0, 0.0, 0.2, 0.1, 1, 5, 1), "n_steps must be at least 2"),
        ((1.0, 0.0, 0.2, 0.1, 5, 1_000_001, 1), r"n_paths \* n_steps too large \(max 1M paths, 100K steps\)"),
        ((1.0, 0.0, 0.2, 0.1, 100_001, 1, 1), r"n_paths \* n_steps too large \(max 1M paths, 100K steps\)"),
    ],
)
def test_gbm_validation(args, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.generate_gbm_paths(*args)


def test_gbm_edges():
    assert vt.generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 10**9, 0, 1) == []
    assert len(vt.generate_gbm_paths(1.0, -5.0, 0.2, 0.1, 2, 3, 1)) == 3
    assert len(vt.generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 100_000, 1, 1)[0]) == 100_000
    with pytest.raises(MemoryError):
        vt.generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 100_000, 1_000_000, 1)


@pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") > 60 << 30, reason="needs < 60 GiB RAM")
def test_paths_beyond_memory_are_refused_before_allocating():
    # 1e9 values fit the address-space limit but not this machine's memory
    with pytest.raises(MemoryError):
        vt.generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 1000, 1_000_000, 1)


def lsm_numpy(paths, K, nb):
    S = np.asarray(paths)
    n, T = S.shape
    c = max(S[:, 0].mean(), 1.0)
    cash = np.maximum(K - S[:, -1], 0)
    ex = np.full(n, T - 1)
    b = np.full(T, float(K))
    for t in range(T - 2, 0, -1):
        itm = np.where(K - S[:, t] > 0)[0]
        if len(itm) <= nb:
            continue
        x = S[itm, t] / c
        w = np.exp(-x / 2)
        cols = [w, (1 - x) * w, (1 - 2 * x + x * x / 2) * w] + [x**k * w for k in range(3, nb)]
        X = np.stack(cols[:nb], axis=1)
        beta = np.linalg.solve(X.T @ X + 1e-8 * np.eye(nb), X.T @ cash[itm])
        cont = X @ beta
        exer = np.maximum(K - S[itm, t], 0)
        go = itm[exer > cont]
        cash[go] = K - S[go, t]
        ex[go] = t
        if len(go):
            b[t] = S[go, t].mean()
    return b, cash.mean(), ex.mean() / (T - 1)


@pytest.mark.parametrize("nb", [2, 3, 4, 6])
def test_longstaff_schwartz_matches_numpy(nb):
    paths = vt.generate_gbm_paths(1.0, 0.0, 0.5, 1 / 50, 20, 300, 11)
    pol = vt.longstaff_schwartz(paths, 1.05, nb)
    b, pay, st = lsm_numpy(paths, 1.05, nb)
    np.testing.assert_allclose(pol.exercise_boundary, b, rtol=1e-9)
    assert pol.expected_payoff == pytest.approx(pay, rel=1e-9)
    assert pol.optimal_stop_time == pytest.approx(st, rel=1e-12)
    assert pol.exercise_boundary[0] == 1.05 and pol.exercise_boundary[-1] == 1.05
    assert repr(pol) == f"StopPolicy(n_steps=20, payoff={pol.expected_payoff:.6f}, stop_time={pol.optimal_stop_time:.4f})"


def test_paths_above_strike():
    paths = [[2.0, 2.1, 2.2, 2.3]] * 12
    pol = vt.longstaff_schwartz(paths, 1.0)
    assert pol.exercise_boundary == [1.0] * 4
    assert pol.expected_payoff == 0.0 and pol.optimal_stop_time == 1.0


@pytest.mark.parametrize(
    "paths, kwargs, msg",
    [
        ([], {}, "paths must not be empty"),
        ([[1.0, 1.0]] * 9, {}, "paths must have at least 3 time steps"),
        ([[1.0] * 5] * 9, {}, "need at least 10 paths"),
        ([[1.0] * 5] * 3 + [[1.0] * 4] + [[1.0] * 5] * 6, {}, "path 3 has 4 steps, expected 5"),
        ([[1.0] * 5] * 2 + [[1.0, 1.0, 0.0, 1.0, 1.0]] + [[1.0] * 5] * 7, {}, r"path 2\[2\] must be positive and finite \(got 0\)"),
        ([[1.0] * 5] * 2 + [[1.0, -1.5e-7, 1.0, 1.0, 1.0]] + [[1.0] * 5] * 7, {}, r"path 2\[1\] must be positive and finite \(got -0.00000015\)"),
        ([[1.0] * 5] * 10, dict(strike=0.0), "strike must be positive and finite"),
        ([[1.0] * 5] * 10, dict(n_basis=1), r"n_basis must be in \[2, 20\]"),
        ([[1.0] * 5] * 10, dict(n_basis=21), r"n_basis must be in \[2, 20\]"),
    ],
)
def test_longstaff_schwartz_validation(paths, kwargs, msg):
    args = dict(strike=1.0)
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.longstaff_schwartz(paths, **args)


def test_n_basis_bounds_accepted():
    paths = vt.generate_gbm_paths(1.0, 0.0, 0.5, 0.02, 5, 40, 2)
    for nb in (2, 20):
        pol = vt.longstaff_schwartz(paths, 1.1, nb)
        assert all(math.isfinite(x) for x in pol.exercise_boundary)


def test_should_exit():
    assert vt.should_exit(0.5, [0.6, 0.4], 0) is True
    assert vt.should_exit(0.5, [0.6, 0.4], 1) is False
    assert vt.should_exit(0.5, [0.6, 0.4], 2) is True
    assert vt.should_exit(NAN, [0.6, 0.4], 0) is False
    with pytest.raises(TypeError, match="No constructor defined for StopPolicy"):
        vt.StopPolicy()


def test_registration_order():
    order = ['StopPolicy', 'longstaff_schwartz', 'should_exit', 'generate_gbm_paths']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
