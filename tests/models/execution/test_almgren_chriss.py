import math

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_kappa():
    got = vt.ac_kappa(0.2, 0.0, 0.1, 1.0)
    assert got == pytest.approx(0.6223625037147786, abs=1e-14)
    assert got == pytest.approx(math.acosh(1.2), abs=1e-14)


def test_schedule_two_steps():
    t = vt.ac_optimal_schedule(100, 2, 1.0, 0.0, 1.0, 1.0)
    assert t.schedule == pytest.approx([100.0, 400 / 9, 0.0], rel=1e-14)
    q1, q2 = 100 - 400 / 9, 400 / 9
    assert t.expected_cost == pytest.approx((q1**2 + q2**2) / 0.5, rel=1e-12)
    assert t.variance == pytest.approx(0.5 * (400 / 9) ** 2, rel=1e-12)
    assert len(t.efficient_frontier) == 10
    assert repr(t) == "ACTrajectory(steps=2, expected_cost=10123.456790, variance=987.654321, frontier_points=10)"
    with pytest.raises(TypeError, match="No constructor defined for ACTrajectory"):
        vt.ACTrajectory()


def test_schedule_matches_closed_form():
    # n_j = X sinh(kappa (T - t_j)) / sinh(kappa T) with kappa tau = arccosh(1 + lam sigma^2 tau^2 / (2 eta))
    X, N, sig, gam, eta, lam = 1e6, 20, 0.3, 1e-7, 2e-6, 1e-6
    tau = 1 / N
    ktau = np.arccosh(1 + lam * sig**2 * tau**2 / (2 * eta))
    j = np.arange(N + 1)
    want = X * np.sinh((N - j) * ktau) / np.sinh(N * ktau)
    t = vt.ac_optimal_schedule(X, N, sig, gam, eta, lam)
    np.testing.assert_allclose(t.schedule, want, rtol=1e-10, atol=1e-6)
    q = -np.diff(want)
    assert t.expected_cost == pytest.approx(0.5 * gam * X**2 + np.sum(eta * q**2 / tau), rel=1e-10)
    assert t.variance == pytest.approx(sig**2 * tau * np.sum(want[1:] ** 2), rel=1e-10)


def _schedule_core_by_hand(X, N, sig, gam, eta, lam):
    # The schedule core written out step by step in float arithmetic.
    tau = 1.0 / N
    x = max(1.0 + lam * sig * sig * tau * tau / (2.0 * eta), 1.0)
    u = math.log(math.sqrt(max(x * x - 1.0, 0.0)) + x)
    s = math.sinh(u * N)
    h = [math.sinh((N - j) * u) * X / s for j in range(N + 1)]
    temporary = 0.0
    for k in range(1, N + 1):
        q = h[k - 1] - h[k]
        temporary += eta * q * q / tau
    held = 0.0
    for j in range(1, N + 1):
        held += h[j] * h[j]
    return h, 0.5 * gam * X * X + temporary, sig * sig * tau * held


def test_expected_cost_adds_permanent_term_to_summed_temporary_cost():
    # Here adding each period's temporary cost onto the permanent term would end one ulp lower.
    args = (932.0, 4, 0.2, 0.47, 0.28, 1.68)
    h, e, v = _schedule_core_by_hand(*args)
    t = vt.ac_optimal_schedule(*args)
    assert (t.schedule, t.expected_cost, t.variance) == (h, e, v)
    assert e == 447615.0179045564


def test_one_step_and_flat_limit():
    t = vt.ac_optimal_schedule(50, 1, 0.2, 0.1, 0.3, 1.0)
    assert t.schedule == pytest.approx([50.0, 0.0]) and t.schedule[1] == 0.0
    assert t.variance == 0.0
    assert t.expected_cost == pytest.approx(0.5 * 0.1 * 2500 + 0.3 * 2500, rel=1e-12)
    flat = vt.ac_optimal_schedule(10, 4, 1e-200, 0.0, 1.0, 1e-200)
    assert flat.schedule == pytest.approx([10, 7.5, 5, 2.5, 0], rel=1e-8)


@pytest.mark.parametrize(
    "args, msg",
    [
        ((-1, 0, 0.2, 0.0, 0.1, 1.0), "total_shares must be a positive finite number"),
        ((100, 0, 0.2, 0.0, 0.1, 1.0), "n_steps must be at least 1"),
        ((100, 2, NAN, 0.0, 0.1, 1.0), "volatility must be a positive finite number"),
        ((100, 2, 0.2, -1e-9, 0.1, 1.0), "permanent_impact must be a non-negative finite number"),
        ((100, 2, 0.2, 0.0, 0.0, 1.0), "temporary_impact must be a positive finite number"),
        ((100, 2, 0.2, 0.0, 0.1, INF), "risk_aversion must be a positive finite number"),
    ],
)
def test_schedule_validation(args, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.ac_optimal_schedule(*args)


def test_kappa_and_frontier_validation():
    with pytest.raises(ValueError, match="^volatility must be a positive finite number$"):
        vt.ac_kappa(0.0, -1.0, 0.1, 1.0)
    with pytest.raises(ValueError, match="^risk_aversion must be a positive finite number$"):
        vt.ac_kappa(0.2, 0.0, 0.1, 0.0)
    with pytest.raises(ValueError, match="^n_points must be at least 1$"):
        vt.ac_efficient_frontier(100, 2, 0.2, 0.0, 0.1, 0)
    with pytest.raises(ValueError, match="^total_shares must be a positive finite number$"):
        vt.ac_efficient_frontier(0, 0, 0.2, 0.0, 0.1, 0)
    assert vt.ac_kappa(0.2, -0.0, 0.1, 1.0) > 0
    with pytest.raises(OverflowError):
        vt.ac_efficient_frontier(100, -2, 0.2, 0.0, 0.1, 5)


def test_frontier():
    f = vt.ac_efficient_frontier(100, 10, 0.5, 0.01, 0.1, 7)
    assert len(f) == 7 and all(isinstance(p, tuple) and len(p) == 2 for p in f)
    costs = [c for c, _ in f]
    assert costs == sorted(costs)
    # a more patient trader (higher cost order = more risk aversion) has less variance
    var = [v for _, v in f]
    assert var == sorted(var, reverse=True)
    one = vt.ac_efficient_frontier(100, 10, 0.5, 0.01, 0.1, 1)
    s = vt.ac_optimal_schedule(100, 10, 0.5, 0.01, 0.1, 1.0)
    assert one == [(s.expected_cost, s.variance)]
    assert len(vt.ac_efficient_frontier(100, 3, 0.5, 0.01, 0.1, 5000)) == 1000


def test_step_cap():
    t = vt.ac_optimal_schedule(100, 1_000_000, 0.2, 0.0, 0.1, 1.0)
    assert len(t.schedule) == 100_001
    assert t.schedule[0] == pytest.approx(100) and t.schedule[-1] == 0.0


def test_registration_order():
    order = ['ACTrajectory', 'ac_kappa', 'ac_optimal_schedule', 'ac_efficient_frontier']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
