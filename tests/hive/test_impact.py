import re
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


def test_window_keeps_the_newest_10000_observations():
    m = SelfImpactModel()
    fill(m, "a", 0.3, 0.1, 5.0)  # far off the plane below; it must leave the window
    rng = np.random.default_rng(11)
    u = rng.uniform(0.01, 0.5, 10000)
    w = rng.uniform(0.0, 0.3, 10000)
    for ui, wi in zip(u, w):
        fill(m, "a", ui, wi, 0.002 + 0.1 * ui + 0.2 * wi)
    s = m.status()
    assert s["total_fills"] == 10001.0
    assert s["fill_records"] == 10000.0
    m.calibrate()
    s = m.status()
    assert s["calibration_count"] == 1.0
    assert s["alpha"] == pytest.approx(0.002, abs=1e-9)
    assert s["beta"] == pytest.approx(0.1, abs=1e-8)
    assert s["gamma"] == pytest.approx(0.2, abs=1e-8)


# --- fills whose observation is not a finite number ------------------------------------

# (market_id, size, expected_price, actual_price, adv, volatility); participation
# 0.05, 0.1, 0.2, 0.15, 0.5 and shortfall 0.003, 0.008, 0.005, 0.025, 0.015.
GOOD_FILLS = [
    ("m", 2500.0, 100.0, 100.3, 1e6, 0.02),
    ("m", 10000.0, 50.0, 50.4, 1e6, 0.05),
    ("m", 40000.0, 20.0, 19.9, 1e6, 0.01),
    ("n", 90000.0, 10.0, 10.25, 4e6, 0.08),
    ("n", 250000.0, 80.0, 81.2, 1e6, 0.03),
]

NAN, INF = float("nan"), float("inf")

# A fill that would store a non-finite observation, and the argument the refusal names.
BAD_FILLS = [
    pytest.param(("m", -100.0, 100.0, 100.1, 4e6, 0.5), "size", id="negative-size"),
    pytest.param(("m", NAN, 100.0, 100.1, 4e6, 0.5), "size", id="nan-size"),
    pytest.param(("m", INF, 100.0, 100.1, 4e6, 0.5), "size", id="inf-size"),
    pytest.param(("m", -INF, 100.0, 100.1, INF, 0.5), "size", id="minus-inf-size-inf-adv"),
    pytest.param(("m", 1e300, 100.0, 100.1, 1e-10, 0.5), "size / adv", id="participation-overflow"),
    pytest.param(("m", 100.0, 100.0, NAN, 4e6, 0.5), "actual_price", id="nan-actual"),
    pytest.param(("m", 100.0, 100.0, -INF, 4e6, 0.5), "actual_price", id="inf-actual"),
    pytest.param(("m", 100.0, INF, 100.0, 4e6, 0.5), "expected_price", id="inf-expected"),
    pytest.param(
        ("m", 100.0, 1e-14, 1e300, 4e6, 0.5),
        "(actual_price - expected_price) / expected_price",
        id="shortfall-overflow",
    ),
    pytest.param(("m", 100.0, 100.0, 100.1, 4e6, NAN), "volatility", id="nan-volatility"),
    pytest.param(("m", 100.0, 100.0, 100.1, 4e6, INF), "volatility", id="inf-volatility"),
]


def lstsq_coefficients(fills):
    """Oracle: numpy least squares of shortfall on (1, participation, volatility), with the
    observation built as the model defines it; beta and gamma floored at 0."""
    u = [np.sqrt(size / adv) if adv > 1e-15 else 0.0 for _, size, _, _, adv, _ in fills]
    y = [abs((act - exp) / exp) if abs(exp) > 1e-15 else 0.0 for _, _, exp, act, _, _ in fills]
    X = np.column_stack([np.ones(len(fills)), u, [f[5] for f in fills]])
    a, b, c = np.linalg.lstsq(X, np.array(y), rcond=None)[0]
    return a, max(b, 0.0), max(c, 0.0)


@pytest.mark.parametrize("bad,name", BAD_FILLS)
def test_bad_fill_in_any_position_leaves_the_fit_of_the_good_fills(bad, name):
    alpha, beta, gamma = lstsq_coefficients(GOOD_FILLS)
    for good in (GOOD_FILLS, GOOD_FILLS[::-1], GOOD_FILLS[2:] + GOOD_FILLS[:2]):
        for pos in range(len(good) + 1):
            m = SelfImpactModel()
            for i, f in enumerate(good[:pos] + [bad] + good[pos:]):
                if i == pos:
                    with pytest.raises(ValueError, match=re.escape(name) + " must be a finite number"):
                        m.record_fill(*f)
                else:
                    m.record_fill(*f)
            m.calibrate()
            s = m.status()
            assert (s["total_fills"], s["fill_records"], s["calibration_count"]) == (5.0, 5.0, 1.0)
            assert s["alpha"] == pytest.approx(alpha, abs=1e-9)
            assert s["beta"] == pytest.approx(beta, abs=1e-9)
            assert s["gamma"] == pytest.approx(gamma, abs=1e-9)


@pytest.mark.parametrize("bad,name", BAD_FILLS)
def test_refused_fill_changes_nothing(bad, name):
    m = SelfImpactModel()
    m.record_fill("m", 100.0, 1.0, 1.0, 1e6, 0.02)
    before = m.status()
    for market in ("m", "fresh"):
        with pytest.raises(ValueError, match=re.escape(name)):
            m.record_fill(market, *bad[1:])
    assert m.status() == before
    # ADV and volatility stay those of the last good fill (1e6, 0.02) and the defaults
    # (1e6, 0.01) for a market never recorded: 1e-4 + 0.1 * sqrt(10000 / 1e6) + 0.01 * vol.
    assert m.predict_impact("m", 10000.0) == pytest.approx(1e-4 + 0.01 + 0.01 * 0.02, abs=1e-15)
    assert m.predict_impact("fresh", 10000.0) == pytest.approx(0.0102, abs=1e-15)
    # The model is still usable: a good fill goes in.
    m.record_fill("m", 100.0, 1.0, 1.0, 1e6, 0.02)
    assert m.status()["total_fills"] == 2.0


@pytest.mark.parametrize(
    "odd",
    [
        pytest.param(("z", -100.0, 100.0, 100.5, 0.0, 0.04), id="negative-size-zero-adv"),  # participation 0.0
        pytest.param(("z", 100.0, 100.0, 100.5, NAN, 0.04), id="nan-adv"),  # participation 0.0
        pytest.param(("z", 100.0, 100.0, 100.5, -5.0, 0.04), id="negative-adv"),  # participation 0.0
        pytest.param(("z", 100.0, NAN, 100.5, 1e6, 0.04), id="nan-expected"),  # shortfall 0.0
        pytest.param(("z", 100.0, 0.0, INF, 1e6, 0.04), id="zero-expected"),  # shortfall 0.0
    ],
)
def test_fill_with_a_finite_observation_is_still_recorded(odd):
    # Odd arguments that the model maps to a finite observation are kept as before.
    m = SelfImpactModel()
    fills = GOOD_FILLS[:4] + [odd]
    for f in fills:
        m.record_fill(*f)
    m.calibrate()
    s = m.status()
    alpha, beta, gamma = lstsq_coefficients(fills)
    assert (s["total_fills"], s["fill_records"], s["calibration_count"]) == (5.0, 5.0, 1.0)
    assert s["alpha"] == pytest.approx(alpha, abs=1e-9)
    assert s["beta"] == pytest.approx(beta, abs=1e-9)
    assert s["gamma"] == pytest.approx(gamma, abs=1e-9)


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
