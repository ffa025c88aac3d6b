import time

import numpy as np
import pytest

from _vantrel import SelfImpactModel


def fill(model, market, participation, volatility, shortfall, adv=1.0e6):
    """Records a fill with the given participation, volatility and shortfall."""
    size = participation * participation * adv
    model.record_fill(market, size, 100.0, 100.0 * (1.0 + shortfall), adv, volatility)


def test_signatures_and_docs():
    assert SelfImpactModel.__text_signature__ == "(impact_gate_margin=0.5, internal_crossing=True)"
    assert SelfImpactModel.calibrate.__doc__.endswith(
        "IS = alpha + beta*sqrt(V/ADV) + gamma*sigma*T\nUses Cramer's rule for the 3x3 OLS normal equations."
    )
    assert SelfImpactModel.flush_stale.__text_signature__ == "($self, max_age_seconds=300.0)"
    assert SelfImpactModel.submit_for_crossing.__text_signature__ == "($self, market_id, side, size)"


# --- prediction and gate -------------------------------------------------------------


def test_new_model_prediction_uses_defaults_for_unknown_market():
    m = SelfImpactModel()
    # 1e-4 + 0.1 * sqrt(10000 / 1e6) + 0.01 * 0.01
    assert m.predict_impact("anything", 10000.0) == pytest.approx(0.0102, abs=1e-15)
    s = m.status()
    assert (s["alpha"], s["beta"], s["gamma"]) == (1e-4, 0.1, 0.01)


def test_prediction_uses_latest_fill_of_the_market():
    m = SelfImpactModel()
    m.record_fill("a", 1.0, 1.0, 1.0, 100.0, 0.5)
    m.record_fill("a", 1.0, 1.0, 1.0, 400.0, 0.2)
    # ADV 400, volatility 0.2: 1e-4 + 0.1*sqrt(100/400) + 0.01*0.2
    assert m.predict_impact("a", 100.0) == pytest.approx(1e-4 + 0.05 + 0.002, abs=1e-15)
    # A zero ADV gives no participation term.
    m.record_fill("b", 5.0, 1.0, 1.0, 0.0, 0.0)
    assert m.predict_impact("b", 1e9) == pytest.approx(1e-4, abs=1e-18)


def test_negative_size_prediction_is_floored_and_gate_rejects():
    m = SelfImpactModel()
    assert m.predict_impact("x", -1.0) == 0.0
    assert m.gate_order("x", -1.0, 1e9) is False


def test_gate_boundary_and_sign_of_alpha_estimate():
    m = SelfImpactModel(impact_gate_margin=0.5)
    # ADV 1 and volatility 0 with size 0: the prediction is alpha = 1e-4 exactly.
    m.record_fill("m", 0.0, 1.0, 1.0, 1.0, 0.0)
    assert m.gate_order("m", 0.0, 2e-4) is True  # 0.5 * 2e-4 == 1e-4
    assert m.gate_order("m", 0.0, -2e-4) is True
    assert m.gate_order("m", 0.0, 1.9e-4) is False
    # Unknown market, size 10000: prediction 0.0102 <= 0.5 * 0.05; a larger order is not.
    assert m.gate_order("new", 10000.0, -0.05) is True
    assert m.gate_order("new", 90000.0, -0.05) is False  # 1e-4 + 0.03 + 1e-4
    assert m.gate_order("new", 10000.0, float("nan")) is False


# --- calibration ---------------------------------------------------------------------


def test_calibrate_needs_four_observations_and_a_regular_system():
    m = SelfImpactModel()
    for _ in range(3):
        fill(m, "a", 0.1, 0.2, 0.01)
    m.calibrate()
    assert m.status()["calibration_count"] == 0.0
    s = SelfImpactModel()
    for y in (0.01, 0.02, 0.03, 0.04):
        fill(s, "a", 0.5, 0.25, y)  # all at one point: det == 0
    s.calibrate()
    st = s.status()
    assert st["calibration_count"] == 0.0
    assert (st["alpha"], st["beta"], st["gamma"]) == (1e-4, 0.1, 0.01)


def test_calibrate_recovers_exact_plane():
    rng = np.random.default_rng(7)
    u = rng.uniform(0.01, 0.5, 40)
    w = rng.uniform(0.0, 0.3, 40)
    y = 0.001 + 0.3 * u + 0.5 * w
    m = SelfImpactModel()
    for ui, wi, yi in zip(u, w, y):
        m.record_fill("a", ui * ui * 1e6, 1.0, 1.0 + yi, 1e6, wi)
    m.calibrate()
    s = m.status()
    assert s["calibration_count"] == 1.0
    assert s["alpha"] == pytest.approx(0.001, abs=1e-9)
    assert s["beta"] == pytest.approx(0.3, abs=1e-8)
    assert s["gamma"] == pytest.approx(0.5, abs=1e-8)


def test_negative_slope_is_floored_but_intercept_kept():
    rng = np.random.default_rng(3)
    u = rng.uniform(0.01, 0.5, 30)
    w = rng.uniform(0.0, 0.3, 30)
    y = 0.2 - 0.3 * u + 0.1 * w + rng.normal(0, 0.001, 30)
    y = np.abs(y)
    m = SelfImpactModel()
    for ui, wi, yi in zip(u, w, y):
        m.record_fill("a", ui * ui * 1e6, 1.0, 1.0 + yi, 1e6, wi)
    m.calibrate()
    # Oracle: unconstrained least squares on the observations as the model stores them.
    part = np.sqrt((u * u * 1e6) / 1e6)
    short = np.abs(((1.0 + y) - 1.0) / 1.0)
    X = np.column_stack([np.ones_like(part), part, w])
    coef, *_ = np.linalg.lstsq(X, short, rcond=None)
    assert coef[1] < 0
    s = m.status()
    assert s["alpha"] == pytest.approx(coef[0], rel=1e-9)
    assert s["beta"] == 0.0
    assert s["gamma"] == pytest.approx(coef[2], rel=1e-9)


def test_near_singular_system_is_still_solved():
    # Participation nearly constant: the normal-equation determinant is tiny but nonzero.
    u = 0.5 + np.array([0.0, 1e-6, 2e-6, 3e-6, 4e-6])
    w = np.array([0.1, 0.3, 0.2, 0.5, 0.4])
    y = 0.01 + 0.2 * (u - 0.5) * 1e4 + 0.05 * w
    m = SelfImpactModel()
    for ui, wi, yi in zip(u, w, y):
        m.record_fill("a", ui * ui * 1e6, 1.0, 1.0 + yi, 1e6, wi)
    part = np.sqrt(u * u)
    X = np.column_stack([np.ones_like(part), part, w])
    det = np.linalg.det(X.T @ X)
    assert 1e-30 < abs(det) < 1e-9
    m.calibrate()
    s = m.status()
    assert s["calibration_count"] == 1.0
    # The plane is y = -999.99 + 2000 u + 0.05 w; the ill-conditioned solve keeps a few digits.
    assert s["alpha"] == pytest.approx(-999.99, rel=1e-3)
    assert s["beta"] == pytest.approx(2000.0, rel=1e-3)


def test_nan_observation_blocks_calibration_until_pushed_out():
    m = SelfImpactModel()
    m.record_fill("a", -1.0, 1.0, 1.0, 1e6, 0.1)  # sqrt of a negative ratio: NaN participation
    rng = np.random.default_rng(11)
    u = rng.uniform(0.01, 0.5, 10000)
    w = rng.uniform(0.0, 0.3, 10000)
    for ui, wi in zip(u[:9], w[:9]):
        fill(m, "a", ui, wi, 0.002 + 0.1 * ui + 0.2 * wi)
    m.calibrate()
    s = m.status()
    assert s["calibration_count"] == 1.0
    assert (s["alpha"], s["beta"], s["gamma"]) == (1e-4, 0.1, 0.01)
    for ui, wi in zip(u[9:], w[9:]):
        fill(m, "a", ui, wi, 0.002 + 0.1 * ui + 0.2 * wi)
    s = m.status()
    assert s["total_fills"] == 10001.0
    assert s["fill_records"] == 10000.0
    m.calibrate()
    s = m.status()
    assert s["calibration_count"] == 2.0
    assert s["alpha"] == pytest.approx(0.002, abs=1e-7)
    assert s["beta"] == pytest.approx(0.1, abs=1e-6)
    assert s["gamma"] == pytest.approx(0.2, abs=1e-6)


# --- internal crossing ---------------------------------------------------------------


def test_crossing_sequence_in_one_market():
    m = SelfImpactModel()
    assert m.submit_for_crossing("m", "buy", 5.0) == 0.0
    assert m.submit_for_crossing("m", "sell", 3.0) == 3.0
    assert m.status()["pending_orders"] == 1.0  # buy resting at 2
    assert m.submit_for_crossing("m", "sell", 4.0) == 2.0
    s = m.status()
    assert s["total_crossed"] == 5.0
    assert s["pending_orders"] == 1.0  # the sell of 2 rests
    assert m.submit_for_crossing("m", "buy", 2.0) == 2.0
    assert m.status()["pending_orders"] == 0.0


def test_crossing_is_fifo_per_market_and_side():
    m = SelfImpactModel()
    m.submit_for_crossing("a", "sell", 1.0)
    m.submit_for_crossing("b", "sell", 10.0)  # another market never nets
    m.submit_for_crossing("a", "sell", 2.0)
    m.submit_for_crossing("a", "buy", 0.0)  # no size: nothing rests
    assert m.status()["pending_orders"] == 3.0
    # 2.5 takes the first sell (1) and 1.5 of the second.
    assert m.submit_for_crossing("a", "buy", 2.5) == 2.5
    assert m.status()["pending_orders"] == 2.0
    # The second sell holds 0.5 more; the rest of this buy rests.
    assert m.submit_for_crossing("a", "buy", 4.0) == 0.5
    assert m.submit_for_crossing("a", "sell", 3.5) == 3.5
    s = m.status()
    assert s["pending_orders"] == 1.0  # only market b's sell
    assert s["total_crossed"] == 6.5


@pytest.mark.parametrize("side", ["BUY", "Buy", "bid", ""])
def test_unknown_side_crosses_and_rests_nothing(side):
    m = SelfImpactModel()
    m.submit_for_crossing("m", "sell", 5.0)
    assert m.submit_for_crossing("m", side, 5.0) == 0.0
    assert m.status()["pending_orders"] == 1.0


def test_crossing_disabled():
    m = SelfImpactModel(internal_crossing=False)
    assert m.submit_for_crossing("m", "buy", 5.0) == 0.0
    assert m.submit_for_crossing("m", "sell", 5.0) == 0.0
    s = m.status()
    assert s["pending_orders"] == 0.0 and s["crossing_enabled"] == 0.0


@pytest.mark.parametrize("age,left", [(300.0, 2.0), (0.0, 0.0), (-5.0, 0.0)])
def test_flush_stale(age, left):
    m = SelfImpactModel()
    m.submit_for_crossing("m", "buy", 1.0)
    m.submit_for_crossing("n", "buy", 1.0)
    time.sleep(0.002)
    m.flush_stale(age)
    assert m.status()["pending_orders"] == left


def test_status_keys():
    s = SelfImpactModel(impact_gate_margin=0.25).status()
    assert set(s) == {
        "alpha", "beta", "gamma", "total_fills", "fill_records", "calibration_count",
        "total_crossed", "pending_orders", "crossing_enabled", "impact_gate_margin",
    }
    assert s["impact_gate_margin"] == 0.25 and s["crossing_enabled"] == 1.0
    assert all(type(v) is float for v in s.values())


@pytest.mark.parametrize(
    "call,name",
    [
        (lambda m: m.record_fill(1, 1.0, 1.0, 1.0, 1.0, 1.0), "market_id"),
        (lambda m: m.record_fill("a", "x", 1.0, 1.0, 1.0, 1.0), "size"),
        (lambda m: m.submit_for_crossing("a", b"buy", 1.0), "side"),
        (lambda m: m.gate_order("a", 1.0, None), "alpha_estimate"),
    ],
)
def test_argument_errors_change_nothing(call, name):
    m = SelfImpactModel()
    before = m.status()
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(m)
    assert m.status() == before


def test_internal_crossing_must_be_bool():
    with pytest.raises(TypeError, match="internal_crossing"):
        SelfImpactModel(0.5, 1)
