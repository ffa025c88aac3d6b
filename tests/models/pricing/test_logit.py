import math

import numpy as np
import pytest
from scipy import special

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_logit_bounds_and_symmetry():
    assert vt.logit(1.0) == 34.53957599234088
    assert vt.logit(0.0) == -34.538776394910684
    assert vt.logit(0.5) == 0.0
    assert vt.logit(-3.0) == vt.logit(0.0)
    assert math.isnan(vt.logit(NAN))


@pytest.mark.parametrize("p", [1e-9, 0.01, 0.3, 0.5, 0.77, 0.999999])
def test_logit_matches_scipy(p):
    assert vt.logit(p) == pytest.approx(special.logit(p), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("x", [-800.0, -40.0, -3.5, -1.0, 0.0, 0.25, 2.0, 35.0, 800.0])
def test_sigmoid_and_derivatives_match_scipy(x):
    s = special.expit(x)
    assert vt.sigmoid(x) == pytest.approx(s, rel=1e-14, abs=0)
    assert vt.sigmoid_prime(x) == pytest.approx(s * (1 - s), rel=1e-12, abs=1e-300)
    assert vt.sigmoid_double_prime(x) == pytest.approx(s * (1 - s) * (1 - 2 * s), rel=1e-9, abs=1e-300)


def test_sigmoid_spec_values():
    assert vt.sigmoid(0.0) == 0.5
    assert vt.sigmoid_prime(0.0) == 0.25
    assert vt.sigmoid_double_prime(0.0) == 0.0
    assert vt.sigmoid(800.0) == 1.0 and vt.sigmoid(-800.0) == 0.0
    assert vt.sigmoid_prime(1.0) == 0.19661193324148185
    assert vt.sigmoid_double_prime(1.0) == -0.09085774767294842
    assert math.isnan(vt.sigmoid(NAN))


@pytest.mark.parametrize(
    "args,expected",
    [
        ((0.5, 10, 0.1, 1.0, 1.0), 0.2689414213699951),  # sigmoid(-1)
        ((0.5, -10, 0.1, 1.0, 1.0), 0.7310585786300049),
        ((0.5, 0, 0.1, 1.0, 1.0), 0.5),
        ((0.999, -100, 1, 1, 1), 0.99),
        ((1.5, NAN, 1, 1, 1), 0.99),
        ((0.3, 1, 1, 1, INF), 0.3),
    ],
)
def test_reservation_price(args, expected):
    assert vt.logit_reservation_price(*args) == expected


def test_reservation_price_nan_mid():
    assert math.isnan(vt.logit_reservation_price(NAN, 1, 1, 1, 1))


def test_reservation_price_against_formula():
    mid, q, g, s, t = 0.3, 4.0, 0.2, 0.5, 2.0
    x = special.logit(mid) - t * q * g * s * s
    assert vt.logit_reservation_price(mid, q, g, s, t) == pytest.approx(special.expit(x), rel=1e-13)


@pytest.mark.parametrize(
    "args,expected",
    [
        ((0.2, 0, 0.1, 1.5, 1.0), 0.32369260568785585),
        ((1, 0, 1, 1, 1), 0.5965735902799727),  # (1 + 2 ln 2) / 4
        ((1, 0, 0, 1, 1), 0.0),
        ((1, 0, 1, 0, 1), 0.0),
        ((2, 0, 1, 0.01, 1), 1.0),
        ((1, NAN, 1, 1, 1), 0.0),
        ((1, 0, 1, 1, INF), 0.0),
    ],
)
def test_optimal_spread(args, expected):
    assert vt.logit_optimal_spread(*args) == expected
    if expected not in (0.0, 1.0):
        v, _, g, k, t = args
        assert expected == pytest.approx((v * v * g * t + 2 / g * math.log(1 + g / k)) / 4, rel=1e-14)


def test_greeks():
    g = vt.logit_greeks(0.5, 100, True)
    assert (g.delta, g.gamma, g.theta, g.belief_vega) == (25.0, 0.0, -0.020833333333333332, 240.0)
    assert repr(g) == "LogitGreeks(delta=25.000000, gamma=0.000000, theta=-0.020833, belief_vega=240.000000)"
    g = vt.logit_greeks(0.5, 100, False)
    assert (g.delta, g.gamma, g.theta, g.belief_vega) == (-25.0, -0.0, 0.020833333333333332, -240.0)
    assert math.copysign(1, g.gamma) == -1
    g = vt.logit_greeks(0.8, 10, True, 12, 0.5)
    assert (g.delta, g.gamma, g.theta, g.belief_vega) == (
        1.5999999999999996, -0.96, -0.016666666666666663, 19.199999999999996)
    g = vt.logit_greeks(NAN, 10, True)
    assert (g.delta, g.gamma, g.theta, g.belief_vega) == (0.0, 0.0, 0.0, 0.0)
    # floors: belief_vol 0 -> 1e-10, t_hours 0 -> 1e-6
    g = vt.logit_greeks(0.5, 100, True, 0.0, 0.0)
    assert g.theta == pytest.approx(-25.0 * 1e-20 / 2e-6, rel=1e-12)
    assert g.belief_vega == pytest.approx(1e-6 * 2 * 25.0 * 1e-10, rel=1e-12)


def test_pnl_decompose():
    a = vt.logit_pnl_decompose(0.5, 0.6, 100, True, 0.2, 0.25)
    assert (a.directional, a.curvature, a.belief_vega_pnl, a.correlation_vega_pnl, a.residual) == (
        10.136627702704105, 0.0, 0.4999999999999999, 0.0, -0.6366277027041071)
    b = vt.logit_pnl_decompose(0.5, 0.6, 100, False, 0.2, 0.25, 0.1, 0.3)
    assert (b.directional, b.curvature, b.belief_vega_pnl, b.correlation_vega_pnl, b.residual) == (
        -10.136627702704105, -0.0, -0.4999999999999999, -5.0, 5.636627702704107)
    c = vt.logit_pnl_decompose(0.4, 0.4, 10, True, 0.2, 0.2, 0.1, 0.1)
    assert (c.directional, c.curvature, c.belief_vega_pnl, c.correlation_vega_pnl, c.residual) == (0, 0, 0, 0, 0)
    assert repr(a).startswith("LogitPnlAttribution(dir=10.136628, curv=0.000000, vega=0.500000, corr=0.000000, res=")


@pytest.mark.parametrize("pb,pa,size,yes", [(0.2, 0.35, 7.0, True), (0.9, 0.6, 3.0, False), (0.05, 0.5, 1.0, True)])
def test_pnl_parts_add_up(pb, pa, size, yes):
    a = vt.logit_pnl_decompose(pb, pa, size, yes, 0.3, 0.1, -0.2, 0.4)
    total = (pa - pb) * (size if yes else -size)
    parts = a.directional + a.curvature + a.belief_vega_pnl + a.correlation_vega_pnl + a.residual
    assert parts == pytest.approx(total, abs=1e-12)
    q = size if yes else -size
    assert a.directional == pytest.approx(pb * (1 - pb) * q * (special.logit(pa) - special.logit(pb)), rel=1e-12)


def test_conversions_and_records():
    assert vt.logit_greeks(0.5, 100, np.bool_(True)).delta == 25.0
    with pytest.raises(TypeError, match="argument 'is_yes'"):
        vt.logit_greeks(0.5, 100, 1)
    with pytest.raises(TypeError, match="argument 'p'"):
        vt.logit("0.5")
    with pytest.raises(TypeError, match="No constructor defined for LogitGreeks"):
        vt.LogitGreeks()
    with pytest.raises(AttributeError):
        vt.logit_greeks(0.5, 1, True).delta = 1.0
    assert vt.logit_greeks.__text_signature__ == "(price, size, is_yes, t_hours=24.0, belief_vol=0.2)"


def test_registration_order():
    names = ["LogitGreeks", "LogitPnlAttribution", "logit", "sigmoid", "sigmoid_prime", "sigmoid_double_prime",
             "logit_reservation_price", "logit_optimal_spread", "logit_greeks", "logit_pnl_decompose"]
    i = vt.__all__.index("LogitGreeks")
    assert vt.__all__[i : i + len(names)] == names
