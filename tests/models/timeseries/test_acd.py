import math

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def reference_loglik(d, omega, alpha, beta):
    """Exponential ACD(1,1) likelihood, written out from the model definition."""
    if len(d) < 2 or omega <= 0 or alpha < 0 or beta < 0 or alpha + beta >= 1:
        return -INF
    psi = omega / max((1 - alpha) - beta, 1e-10)
    ll = 0.0
    for i, x in enumerate(d):
        if not (math.isfinite(x) and x > 0):
            continue
        if i > 0:
            psi = omega + alpha * d[i - 1] + beta * psi
            if not (math.isfinite(psi) and psi > 0):
                psi = omega
        if psi > 1e-15:
            ll += -math.log(psi) - x / psi
    return ll if math.isfinite(ll) else -INF


def simulate(n, omega, alpha, beta, seed):
    rng = np.random.default_rng(seed)
    psi = omega / (1 - alpha - beta)
    prev = psi
    out = []
    for _ in range(n):
        psi = omega + alpha * prev + beta * psi
        prev = psi * rng.exponential()
        out.append(prev)
    return out


def test_registration_order():
    names = vt.__all__
    idx = [names.index(n) for n in ("AcdState", "AcdModel", "acd_log_likelihood", "fit_acd")]
    assert idx == list(range(idx[0], idx[0] + 4))


def test_default_model_read_outs():
    m = vt.AcdModel()
    psi0 = 0.1 / ((1 - 0.1) - 0.8)
    assert m.expected_duration() == psi0 == 1.0000000000000002
    assert m.surprise() == 0.0
    assert m.hazard_rate(5.0) == 1 / psi0
    assert m.hazard_rate(-1.0) == 0.0
    assert m.hazard_rate(NAN) == 0.0
    assert repr(m) == "AcdModel(omega=0.1000, alpha=0.1000, beta=0.8000, events=0)"
    assert vt.AcdModel.__text_signature__ == "(omega=0.1, alpha=0.1, beta=0.8)"
    # help() states the recursion and its defaults, and what an update returns.
    assert "omega=0.1, alpha=0.1, beta=0.8" in vt.AcdModel.__doc__
    assert "AcdModel.update" in vt.AcdState.__doc__


def test_update_sequence():
    m = vt.AcdModel()
    psi0 = m.expected_duration()
    s = m.update(10.0)
    assert (s.expected_duration, s.actual_duration, s.surprise, s.is_unusual) == (psi0, 0.0, 1.0, False)
    assert m.expected_duration() == psi0 and m.surprise() == 0.0
    s = m.update(13.0)
    psi1 = 0.1 + 0.1 * 0.0 + 0.8 * psi0
    assert s.expected_duration == psi1 and s.actual_duration == 3.0
    assert s.surprise == 3.0 / psi1 and s.is_unusual
    s = m.update(13.9)
    psi2 = 0.1 + 0.1 * 3.0 + 0.8 * psi1
    assert s.expected_duration == pytest.approx(psi2, rel=1e-15)
    assert s.surprise == pytest.approx(0.9 / psi2, rel=1e-12) and not s.is_unusual
    assert repr(m).endswith("events=3)")
    assert m.surprise() == pytest.approx(0.9 / psi2, rel=1e-12)
    assert repr(s) == f"AcdState(expected={psi2:.4f}, actual=0.9000, surprise={0.9 / psi2:.4f}, unusual=false)"


def test_out_of_order_event_and_bad_time():
    m = vt.AcdModel()
    m.update(5.0)
    s = m.update(4.0)
    assert (s.actual_duration, s.surprise, s.is_unusual) == (0.0, 0.0, True)
    before = repr(m), m.expected_duration()
    for bad in (NAN, INF, -INF):
        with pytest.raises(ValueError, match="^event_time must be finite$"):
            m.update(bad)
    assert (repr(m), m.expected_duration()) == before


def test_negative_event_time_restarts_series():
    m = vt.AcdModel()
    m.update(-3.0)
    m.update(-1.0)  # stored time still negative: treated as a first event again
    assert repr(m).endswith("events=1)")


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.0, 0.1, 0.8), "omega must be positive, alpha and beta must be non-negative"),
        ((0.1, -0.1, 0.8), "omega must be positive, alpha and beta must be non-negative"),
        ((0.1, 0.1, -0.1), "omega must be positive, alpha and beta must be non-negative"),
        ((0.1, 0.5, 0.5), "alpha + beta must be < 1 for stationarity"),
    ],
)
def test_constructor_validation(args, msg):
    with pytest.raises(ValueError) as e:
        vt.AcdModel(*args)
    assert str(e.value) == msg


def test_no_persistence_gives_omega():
    m = vt.AcdModel(0.5, 0.0, 0.0)
    assert m.expected_duration() == 0.5
    m.update(0.0)
    assert m.update(2.0).expected_duration == 0.5


def test_log_likelihood_matches_reference():
    d = simulate(300, 0.2, 0.15, 0.7, 1)
    d[10] = -1.0
    d[20] = NAN
    d[30] = 0.0
    for params in [(0.2, 0.15, 0.7), (0.05, 0.3, 0.6), (1.0, 0.0, 0.0)]:
        assert vt.acd_log_likelihood(d, *params) == pytest.approx(reference_loglik(d, *params), rel=1e-12)


@pytest.mark.parametrize(
    "d, params, expected",
    [
        ([1.0], (0.1, 0.1, 0.8), -INF),
        ([1.0, 2.0], (0.0, 0.1, 0.8), -INF),
        ([1.0, 2.0], (0.1, 0.5, 0.5), -INF),
        ([0.0, 0.0], (0.1, 0.1, 0.8), 0.0),
    ],
)
def test_log_likelihood_edges(d, params, expected):
    assert vt.acd_log_likelihood(d, *params) == expected


def test_fit_matches_exhaustive_grid():
    d = simulate(400, 0.1, 0.2, 0.7, 2)
    valid = [x for x in d if math.isfinite(x) and x > 0]
    m = sum(valid) / len(valid)
    best, best_ll = (0.1 * m, 0.1, 0.8), -INF
    for scale in (0.01, 0.05, 0.1, 0.2):
        for alpha, k in zip((0.05, 0.1, 0.15, 0.2, 0.3), (0.95, 0.9, 0.85, 0.8, 0.7)):
            for beta in (0.5, 0.6, 0.7, 0.8, 0.85, 0.9):
                if beta + alpha >= 0.99:
                    continue
                omega = (k - beta) * (scale * m)
                ll = reference_loglik(d, omega, alpha, beta)
                if ll > best_ll:
                    best, best_ll = (omega, alpha, beta), ll
    fitted = vt.fit_acd(d)
    omega, alpha, beta = best
    assert repr(fitted) == f"AcdModel(omega={omega:.4f}, alpha={alpha:.4f}, beta={beta:.4f}, events=0)"
    assert fitted.expected_duration() == pytest.approx(omega / ((1 - alpha) - beta), rel=1e-12)


def test_fit_defaults_when_no_point_is_finite():
    d = [1e308, 1e308, 1e308, 1e308, 1e308]  # the mean overflows: every likelihood is -inf
    fitted = vt.fit_acd(d)
    assert repr(fitted) == "AcdModel(omega=inf, alpha=0.1000, beta=0.8000, events=0)"


@pytest.mark.parametrize(
    "d, msg",
    [
        ([1.0, 2.0, 3.0, 4.0], "need at least 5 durations to fit ACD model"),
        ([0.0, -1.0, NAN, INF, 0.0], "no valid durations"),
    ],
)
def test_fit_errors(d, msg):
    with pytest.raises(ValueError) as e:
        vt.fit_acd(d)
    assert str(e.value) == msg


def test_state_has_no_constructor():
    with pytest.raises(TypeError):
        vt.AcdState()
