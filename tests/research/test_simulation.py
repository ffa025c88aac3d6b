import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.stats import multivariate_normal, norm

from xoshiro import Xoshiro as ReferenceXoshiro
import _vantrel as vt
from _vantrel import SimPosition, SimulationResult, monte_carlo


class Xoshiro(ReferenceXoshiro):
    next = ReferenceXoshiro.next_u64
    u = ReferenceXoshiro.uniform


def reference_pnls(positions, scenarios, seed, factor=None):
    """Scenario P&Ls in scenario order, from the stated algorithm with scipy's exact normal CDF."""
    g = Xoshiro(seed)
    n = len(positions)
    out = []
    for _ in range(scenarios):
        z = [0.0] * n
        for k in range(0, n, 2):
            u1 = g.u()
            while u1 <= 1e-15:
                u1 = g.u()
            u2 = g.u()
            r = math.sqrt(-2 * math.log(u1))
            z[k] = r * math.cos(2 * math.pi * u2)
            if k + 1 < n:
                z[k + 1] = r * math.sin(2 * math.pi * u2)
        x = z if factor is None else list(np.asarray(factor) @ np.asarray(z))
        total = 0.0
        for (side, size, entry, price), xi in zip(positions, x):
            o = 1.0 if norm.cdf(xi) < price else 0.0
            v = o if side == "yes" else 1 - o
            total += (v - entry) * size
        out.append(total)
    return out


def make(specs):
    return [SimPosition("m%d" % i, side, size, entry, price) for i, (side, size, entry, price) in enumerate(specs)]


# ---------------------------------------------------------------------------
# SimPosition


def test_position_normalises_side_and_clamps_price():
    p = SimPosition("m", "YES", 10, 0.4, 0.0)
    assert (p.market_id, p.side, p.size, p.entry_price, p.current_price) == ("m", "yes", 10.0, 0.4, 0.001)
    assert SimPosition("m", "No", 1, 1.5, 1.2).current_price == 0.999
    assert SimPosition("m", "No", 1, 1.5, 1.2).entry_price == 1.5
    assert SimPosition("m", "\u0130X", 1, 0.5, 0.5).side == "\u0130X".lower()  # full Unicode lower-casing
    assert repr(SimPosition("a'b", "YES", 2.25, 0.4, 0.5)) == (
        "SimPosition('a'b', 'yes', size=2.2, entry=0.4000, current=0.5000)")


@pytest.mark.parametrize("args, msg", [
    ((math.nan, 0.4, 0.5), "size must be finite"),
    ((math.inf, math.nan, math.nan), "size must be finite"),
    ((1.0, -math.inf, 0.5), "entry_price must be finite"),
    ((1.0, 0.4, math.nan), "current_price must be finite"),
])
def test_position_rejects_non_finite(args, msg):
    with pytest.raises(ValueError, match="^" + msg + "$"):
        SimPosition("m", "yes", *args)


def test_position_argument_errors_and_no_result_ctor():
    with pytest.raises(TypeError, match="argument 'side'"):
        SimPosition("m", 1, 1.0, 0.4, 0.5)
    with pytest.raises(TypeError, match="No constructor defined for SimulationResult"):
        SimulationResult()
    assert SimPosition.__text_signature__ == "(market_id, side, size, entry_price, current_price)"
    assert monte_carlo.__text_signature__ == "(positions, scenarios=10000, correlation_matrix=None, seed=None)"


# ---------------------------------------------------------------------------
# monte_carlo


def test_stated_ten_scenarios():
    r = monte_carlo([SimPosition("m", "YES", 10, 0.4, 0.5)], scenarios=10)
    assert r.mean_pnl == -1.0 and r.win_probability == 0.3
    assert repr(r) == "SimulationResult(mean=-1.00, var95=-4.00, win%=30.0%, scenarios=10)"


def test_empty_positions():
    r = monte_carlo([], scenarios=5, correlation_matrix=[[1.0, 2.0, 3.0]])
    assert (r.mean_pnl, r.median_pnl, r.std_dev, r.var_95, r.var_99, r.cvar_95, r.max_loss, r.max_gain,
            r.win_probability, r.scenario_pnl, r.percentiles) == (0.0,) * 9 + ([], [])
    assert repr(r) == "SimulationResult(mean=0.00, var95=0.00, win%=0.0%, scenarios=0)"


@pytest.mark.parametrize("specs, seed", [
    ([("yes", 10.0, 0.4, 0.5)], 12345),
    ([("yes", 3.0, 0.2, 0.3), ("no", 5.0, 0.6, 0.7), ("yes", -2.0, 0.5, 0.45)], 7),  # odd: sine discarded
    ([("yes", 1.0, 0.1, 0.6), ("maybe", 2.0, 0.3, 0.2)], 2**64 - 1),
])
def test_scenarios_match_reference_stream(specs, seed):
    r = monte_carlo(make(specs), scenarios=200, seed=seed)
    exp = np.sort(reference_pnls(specs, 200, seed))
    assert np.allclose(r.scenario_pnl, exp, rtol=0, atol=1e-12)


def test_correlated_scenarios_match_reference_with_numpy_cholesky():
    specs = [("yes", 1.0, 0.3, 0.5), ("yes", 2.0, 0.2, 0.4), ("no", 1.5, 0.6, 0.55)]
    corr = [[1.0, 0.6, -0.3], [0.6, 1.0, 0.2], [-0.3, 0.2, 1.0]]
    r = monte_carlo(make(specs), scenarios=300, correlation_matrix=corr, seed=99)
    exp = np.sort(reference_pnls(specs, 300, 99, np.linalg.cholesky(np.array(corr))))
    assert np.allclose(r.scenario_pnl, exp, rtol=0, atol=1e-12)


def test_statistics_from_sorted_scenarios():
    specs = [("yes", 4.0, 0.3, 0.5), ("no", 2.0, 0.5, 0.35), ("yes", 1.0, 0.7, 0.8)]
    r = monte_carlo(make(specs), scenarios=100, seed=3)
    v = np.array(r.scenario_pnl)
    assert list(v) == sorted(v)
    assert r.mean_pnl == pytest.approx(v.mean(), abs=1e-12)
    assert r.std_dev == pytest.approx(v.std(), abs=1e-12)
    assert r.median_pnl == v[50]
    assert r.var_95 == v[5] and r.var_99 == v[1]
    assert r.cvar_95 == pytest.approx(v[:6].mean(), abs=1e-12)
    assert (r.max_loss, r.max_gain) == (v[0], v[-1])
    assert r.win_probability == np.mean(v > 0)
    assert r.percentiles == [(float(q), v[min(99, (100 * q) // 100)]) for q in (5, 10, 25, 50, 75, 90, 95)]


def test_single_scenario_statistics():
    r = monte_carlo(make([("yes", 3.0, 0.2, 0.6), ("no", 1.0, 0.5, 0.5)]), scenarios=0)
    x = r.scenario_pnl[0]
    assert len(r.scenario_pnl) == 1 and r.std_dev == 0.0
    assert {r.median_pnl, r.var_95, r.var_99, r.cvar_95, r.max_loss, r.max_gain} == {x}
    assert [p[1] for p in r.percentiles] == [x] * 7


def test_scenario_cap():
    r = monte_carlo(make([("yes", 1.0, 0.5, 0.5)]), scenarios=2_000_000)
    assert len(r.scenario_pnl) == 1_000_000


def test_seed_default_and_reproducibility():
    pos = make([("yes", 1.0, 0.3, 0.4), ("no", 2.0, 0.5, 0.6)])
    a = monte_carlo(pos, 500)
    assert a.scenario_pnl == monte_carlo(pos, 500, seed=12345).scenario_pnl
    assert a.scenario_pnl == monte_carlo(pos, 500, None, None).scenario_pnl
    assert a.scenario_pnl != monte_carlo(pos, 500, seed=1).scenario_pnl


@pytest.mark.parametrize("price, entry, side", [(0.3, 0.25, "yes"), (0.7, 0.5, "yes"), (0.6, 0.2, "no")])
def test_mean_converges_to_expected_pnl(price, entry, side):
    size = 10.0
    r = monte_carlo([SimPosition("m", side, size, entry, price)], scenarios=1_000_000, seed=5)
    p = price if side == "yes" else 1 - price
    sd = size * math.sqrt(p * (1 - p)) / 1000
    assert abs(r.mean_pnl - size * (p - entry)) < 5 * sd
    assert abs(r.win_probability - p) < 0.003


def test_near_certain_positions():
    r = monte_carlo([SimPosition("m", "yes", 10, 0.4, 0.999)], scenarios=2000)
    assert r.median_pnl == pytest.approx(6.0) and r.win_probability > 0.99
    r = monte_carlo([SimPosition("m", "no", 10, 0.4, 0.999)], scenarios=2000)
    assert r.median_pnl == pytest.approx(-4.0) and r.win_probability < 0.01


def test_correlation_matches_bivariate_normal():
    # Two YES holdings of one share at entry 0: P&L 2 exactly when both resolve YES.
    rho, p1, p2 = 0.8, 0.4, 0.55
    pos = [SimPosition("a", "yes", 1, 0, p1), SimPosition("b", "yes", 1, 0, p2)]
    r = monte_carlo(pos, 400_000, [[1.0, rho], [rho, 1.0]], seed=11)
    both = np.mean(np.array(r.scenario_pnl) == 2.0)
    expected = multivariate_normal(mean=[0, 0], cov=[[1, rho], [rho, 1]]).cdf([norm.ppf(p1), norm.ppf(p2)])
    assert abs(both - expected) < 0.004
    assert abs(both - p1 * p2) > 0.05  # far from the uncorrelated value


def _run(code):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env["VANTREL_LOG"] = "warn"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


def test_identity_and_not_positive_definite_equal_uncorrelated():
    out = _run("""
        import _vantrel as vt
        pos = [vt.SimPosition("a", "yes", 1, 0.3, 0.4), vt.SimPosition("b", "no", 2, 0.5, 0.6)]
        base = vt.monte_carlo(pos, 300, seed=4).scenario_pnl
        print(vt.monte_carlo(pos, 300, [[1.0, 0.0], [0.0, 1.0]], seed=4).scenario_pnl == base)
        print("--")
        print(vt.monte_carlo(pos, 300, [[1.0, 2.0], [2.0, 1.0]], seed=4).scenario_pnl == base)
    """)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split("--\n")
    assert before.strip() == "True"
    lines = after.strip().splitlines()
    assert lines[-1] == "True"
    assert len(lines) == 2 and "_vantrel::simulation" in lines[0] and " WARN" in lines[0]
    assert lines[0].endswith("cholesky: correlation matrix not positive definite \u2014 simulation treating positions "
                             "as UNCORRELATED (risk may be underestimated)")


@pytest.mark.parametrize("matrix, msg", [
    ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], "correlation matrix must be 2x2, got 2x3"),
    ([], "correlation matrix must be 2x2, got 0x0"),
    ([[1.0, 0.0], [0.0]], "correlation matrix must be 2x2, got 2x2"),
    ([[1.0, math.nan], [math.nan, 1.0]], "correlation matrix must be finite, got NaN at (0, 1)"),
    ([[math.nan, 0.0], [0.0, 1.0]], "correlation matrix must be finite, got NaN at (0, 0)"),
    ([[1.0, 0.0], [math.inf, 1.0]], "correlation matrix must be finite, got inf at (1, 0)"),
    ([[1.0, 0.5], [0.2, 1.0]], "correlation matrix must be symmetric, got 0.2 at (1, 0) and 0.5 at (0, 1)"),
    ([[2.0, 0.0], [0.0, 1.0]], "correlation matrix must have a unit diagonal, got 2 at (0, 0)"),
])
def test_bad_matrices_refused(matrix, msg):
    pos = make([("yes", 1.0, 0.3, 0.4), ("no", 1.0, 0.3, 0.4)])
    with pytest.raises(ValueError) as e:
        monte_carlo(pos, 10, matrix)
    assert str(e.value) == msg


@pytest.mark.parametrize("kwargs, name", [
    (dict(positions="ab"), "positions"),
    (dict(positions=[1]), "positions"),
    (dict(positions=[], scenarios=1.5), "scenarios"),
    (dict(positions=[], correlation_matrix="x"), "correlation_matrix"),
    (dict(positions=[], seed="1"), "seed"),
])
def test_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        monte_carlo(**kwargs)
    with pytest.raises(OverflowError):
        monte_carlo([], scenarios=-1)


def test_registration_order():
    i = vt.__all__.index("SimPosition")
    assert vt.__all__[i:i + 3] == ["SimPosition", "SimulationResult", "monte_carlo"]
