import math

import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_urgency():
    assert vt.gp_urgency(0.5, 0.1, 1.0, 0.2) == pytest.approx(math.sqrt(0.2), rel=1e-15)


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.0, 0.1, 1.0, 0.2), "alpha_decay_rate must be a positive finite number"),
        ((0.5, -0.1, 1.0, 0.2), "temporary_impact must be a positive finite number"),
        ((0.5, 0.1, NAN, 0.2), "risk_aversion must be a positive finite number"),
        ((0.5, 0.1, 1.0, INF), "volatility must be a positive finite number"),
    ],
)
def test_urgency_validation(args, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.gp_urgency(*args)


def test_single_step_reaches_target():
    t = vt.gp_optimal_trajectory(0, 100, 1, 1, 0, 1, 1, 1.0)
    assert (t.times, t.positions, t.rate, t.total_cost, t.target) == ([0.0, 1.0], [0.0, 100.0], 1.0, 5000.0, 100.0)
    assert vt.gp_execution_cost(t, 1, 0) == 5000.0


def test_two_steps():
    t = vt.gp_optimal_trajectory(0, 100, 1, 1, 0, 1, 2, 0.5)
    assert t.times == [0.0, 0.5, 1.0]
    assert t.positions == [0.0, 28.870453043654386, 64.43522652182719]
    # hand computation: u = 1, w = 1/2, aim = 50; step 1 goal blends target and decayed aim
    m1 = math.exp(-0.5) * 50
    g1 = (100 - m1) * (1 - math.exp(-0.5)) + m1
    x1 = g1 * 0.5
    assert t.positions[1] == pytest.approx(x1, rel=1e-15)
    assert t.positions[2] == pytest.approx(x1 + (100 - x1) * 0.5, rel=1e-15)
    assert t.total_cost == pytest.approx(0.5 * x1**2 + 0.5 * (t.positions[2] - x1) ** 2, rel=1e-14)
    assert t.total_cost == pytest.approx(1049.178086, abs=1e-6)
    assert repr(t) == "GPTrajectory(steps=3, target=100.0000, rate=1.0000, cost=1049.178086)"
    assert vt.gp_execution_cost(t, 1, 0) == pytest.approx(2 * t.total_cost, rel=1e-14)


def test_permanent_impact_terms():
    t = vt.gp_optimal_trajectory(0, 100, 1, 1, 0.1, 1, 2, 0.5)
    assert t.total_cost == pytest.approx(1151.855198, abs=1e-6)
    assert vt.gp_execution_cost(t, 1, 0.1) == pytest.approx(2201.033284, abs=1e-6)
    assert vt.gp_execution_cost(t, 0, 0) == 0.0


@pytest.mark.parametrize(
    "args, msg",
    [
        ((NAN, 100, 1, 1, 0, 1, 0, 0.0), "current_position must be finite"),
        ((0, INF, 1, 1, 0, 1, 2, 0.5), "target_position must be finite"),
        ((0, 100, 0, 1, 0, 1, 2, 0.5), "alpha_decay_rate must be a positive finite number"),
        ((0, 100, 1, 0, 0, 1, 2, 0.5), "temporary_impact must be a positive finite number"),
        ((0, 100, 1, 1, -0.1, 1, 2, 0.5), "permanent_impact must be a non-negative finite number"),
        ((0, 100, 1, 1, 0, 0, 2, 0.5), "risk_aversion must be a positive finite number"),
        ((0, 100, 1, 1, 0, 1, 0, 0.0), "n_steps must be at least 1"),
        ((0, 100, 1, 1, 0, 1, 2, 0.0), "dt must be a positive finite number"),
    ],
)
def test_trajectory_validation(args, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.gp_optimal_trajectory(*args)


def test_execution_cost_validation_and_types():
    t = vt.gp_optimal_trajectory(0, 10, 1, 1, 0, 1, 3, 1.0)
    with pytest.raises(ValueError, match="^temporary_impact must be a non-negative finite number$"):
        vt.gp_execution_cost(t, -1, 0)
    with pytest.raises(ValueError, match="^permanent_impact must be a non-negative finite number$"):
        vt.gp_execution_cost(t, 0, NAN)
    with pytest.raises(TypeError, match="argument 'trajectory'"):
        vt.gp_execution_cost(object(), 1, 0)
    with pytest.raises(TypeError, match="No constructor defined for GPTrajectory"):
        vt.GPTrajectory()


def test_step_cap_and_convergence():
    t = vt.gp_optimal_trajectory(5, -20, 0.3, 0.5, 0.0, 2.0, 200_000, 1e-4)
    assert len(t.times) == 100_001 and len(t.positions) == 100_001
    assert t.rate == pytest.approx(math.sqrt(2.0 * 0.3 / 0.5))
    long = vt.gp_optimal_trajectory(5, -20, 0.3, 0.5, 0.0, 2.0, 400, 0.1)
    pos = long.positions
    assert pos[1] < pos[0] and all(-20 < p < -5 for p in pos[-20:])


def test_registration_order():
    order = ['GPTrajectory', 'gp_urgency', 'gp_optimal_trajectory', 'gp_execution_cost']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
