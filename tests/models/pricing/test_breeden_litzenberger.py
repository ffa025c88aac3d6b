import math

import numpy as np
import pytest
from scipy.stats import lognorm, norm

import _vantrel as vt

STRIP = ([1, 2, 3, 4, 5], [4, 3, 2, 1.25, 0.75])


def bs_call(s, k, r, t, sigma):
    d1 = (np.log(s / k) + (r + sigma**2 / 2) * t) / (sigma * math.sqrt(t))
    d2 = d1 - sigma * math.sqrt(t)
    return s * norm.cdf(d1) - k * math.exp(-r * t) * norm.cdf(d2)


@pytest.fixture
def bs_strip():
    s, r, t, sigma = 100.0, 0.03, 0.5, 0.25
    strikes = np.linspace(30.0, 250.0, 2201)
    return strikes, bs_call(s, strikes, r, t, sigma), (s, r, t, sigma)


@pytest.mark.parametrize("level", [80.0, 95.0, 100.0, 110.0, 130.0])
def test_probability_above_matches_black_scholes(bs_strip, level):
    strikes, calls, (s, r, t, sigma) = bs_strip
    d2 = (math.log(s / level) + (r - sigma**2 / 2) * t) / (sigma * math.sqrt(t))
    got = vt.implied_probability_above(list(strikes), list(calls), level, r, t)
    assert got == pytest.approx(norm.cdf(d2), abs=2e-4)
    below = vt.implied_probability_below(list(strikes), list(calls), level, r, t)
    assert below == pytest.approx(1 - got, abs=1e-15)


def test_density_moments_match_lognormal(bs_strip):
    strikes, calls, (s, r, t, sigma) = bs_strip
    d = vt.risk_neutral_density(list(strikes), list(calls), r, t)
    dist = lognorm(s=sigma * math.sqrt(t), scale=s * math.exp((r - sigma**2 / 2) * t))
    assert d.mean == pytest.approx(dist.mean(), rel=1e-3)
    assert d.variance == pytest.approx(dist.var(), rel=1e-2)
    i = int(np.searchsorted(strikes, 100.0))
    assert d.densities[i] == pytest.approx(dist.pdf(strikes[i]), rel=1e-3)
    assert d.cdf[i] == pytest.approx(dist.cdf(strikes[i]), abs=1e-3)
    assert d.cdf[-1] == 1.0
    between = vt.implied_probability_between(list(strikes), list(calls), 90.0, 110.0, r, t)
    assert between == pytest.approx(dist.cdf(110.0) - dist.cdf(90.0), abs=3e-4)


def test_hand_computed_strip():
    # second differences: 0, 0.25, 0.25 -> mass 0.5
    d = vt.risk_neutral_density(*STRIP)
    assert d.densities == [0.0, 0.0, 0.5, 0.5, 0.0]
    assert d.cdf == [0.0, 0.0, 0.25, 0.75, 1.0]
    assert (d.mean, d.variance) == (3.5, 0.5)
    assert d.strikes == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert repr(d) == "RiskNeutralDensity(n=5, mean=3.5000, var=0.5000)"
    assert vt.implied_probability_above(*STRIP, 3.5) == 0.5
    assert vt.implied_probability_above(*STRIP, 4.5) == 0.0625
    assert vt.implied_probability_below(*STRIP, 4.5) == 0.9375
    assert vt.implied_probability_between(*STRIP, 2.5, 4.5) == 0.875
    assert vt.implied_probability_between(*STRIP, 4.5, 2.5) == 0.0
    assert vt.implied_probability_above(*STRIP, 0.0) == pytest.approx(1.0)
    assert vt.implied_probability_above(*STRIP, 5.0) == 0.0
    assert vt.implied_probability_below(*STRIP, 7.0) == 1.0
    # the growth factor cancels in the normalisation
    d5 = vt.risk_neutral_density(*STRIP, 0.05)
    assert d5.densities == pytest.approx(d.densities) and d5.mean == pytest.approx(3.5)


def density_steps(K, C, r=0.0, t=1.0):
    # Plain-Python transcription of the density steps: raw second differences over
    # the product of the neighbouring gaps, trapezoid mass, then the interval
    # moments with the squared midpoint formed before it is weighted.
    n = min(len(K), len(C))
    g = math.exp(r * t)
    f = [0.0] * n
    for i in range(1, n - 1):
        if K[i + 1] - K[i - 1] > 1e-15:
            v = (C[i + 1] - 2.0 * C[i] + C[i - 1]) * g / max((K[i] - K[i - 1]) * (K[i + 1] - K[i]), 1e-15)
            f[i] = 0.0 if (v < 0 or math.isnan(v)) else v
    mass = 0.0
    for i in range(1, n):
        mass += (f[i - 1] + f[i]) * 0.5 * (K[i] - K[i - 1])
    p = [x / mass for x in f]
    mean = second = 0.0
    for i in range(1, n):
        a, m, w = (p[i - 1] + p[i]) * 0.5, (K[i - 1] + K[i]) * 0.5, K[i] - K[i - 1]
        mean += w * a * m
        second += w * a * (m * m)
    return p, mean, max(second - mean * mean, 0.0)


def test_moments_follow_the_stated_arithmetic():
    # On this uneven strip the second moment differs in the last bit depending on
    # whether the midpoint is squared first; the variance must be the former.
    K = [0.301, 0.415, 0.525, 0.604, 0.722]
    C = [1.008, 0.839, 0.69, 0.582, 0.444]
    p, mean, var = density_steps(K, C)
    d = vt.risk_neutral_density(K, C)
    assert d.densities == p
    assert (d.mean, d.variance) == (mean, var)


def test_degenerate_strips():
    d = vt.risk_neutral_density([1, 2, 3], [2, 1, 0])
    assert d.densities == [0.0] * 3 and d.cdf == [0.0] * 3 and (d.mean, d.variance) == (0.0, 0.0)
    assert vt.implied_probability_below([1, 2, 3], [2, 1, 0], 2.0) == 1.0
    d = vt.risk_neutral_density([1, 2, 3, 4], [4, 3])
    assert d.strikes == [1.0, 2.0, 3.0, 4.0] and d.densities == [0.0, 0.0]
    assert vt.implied_probability_above([1, 2, 3, 4], [4, 3], 0.0) == 0.0
    assert vt.implied_probability_below([1, 2], [4, 3], 0.0) == 1.0
    d = vt.risk_neutral_density([1, 2, 3, 4, 5, 6], STRIP[1])
    assert d.strikes == [1.0, 2.0, 3.0, 4.0, 5.0]
    d = vt.risk_neutral_density(STRIP[0], STRIP[1] + [0.1, 0.0])
    assert len(d.densities) == 5
    with pytest.raises(TypeError, match="argument 'strikes'"):
        vt.risk_neutral_density("123", [1, 2, 3])


@pytest.mark.parametrize(
    "args,raw,adjusted,conf",
    [
        ((0.75, 0.5, 0.125), 0.25, 0.125, 1.0),
        ((0.75, 0.5, 0.5), 0.25, 0.0, 0.5),
        ((0.5, 0.75, 0.125), -0.25, -0.125, 1.0),
        ((0.5, 0.5, 0.3), 0.0, 0.0, 0.0),
        ((0.5, 0.5, 0.0), 0.0, 0.0, 0.0),
        ((0.6, 0.5, 0.0), 0.09999999999999998, 0.09999999999999998, 1.0),
    ],
)
def test_cross_asset_edge(args, raw, adjusted, conf):
    e = vt.cross_asset_edge(*args)
    assert (e.raw_edge, e.adjusted_edge, e.confidence) == (raw, adjusted, conf)


def test_cross_asset_edge_clamps_and_repr():
    e = vt.cross_asset_edge(1.3, -0.2)
    assert (e.option_implied_prob, e.market_price, e.raw_edge) == (1.0, 0.0, 1.0)
    assert repr(vt.cross_asset_edge(0.75, 0.5, 0.125)) == (
        "CrossAssetEdge(implied=0.7500, market=0.5000, edge=0.2500, conf=1.0000)")
    e = vt.cross_asset_edge(float("nan"), 0.5)
    assert (e.raw_edge, e.adjusted_edge, e.confidence) == (0.0, 0.0, 0.0)


def test_risk_premium_adjustment():
    assert vt.risk_premium_adjustment(0.75, 0.25) == 0.5
    assert vt.risk_premium_adjustment(0.75, 0.25, 3.0) == 1.0
    assert vt.risk_premium_adjustment(0.75, 0.25, -1.0) == 0.25
    assert vt.risk_premium_adjustment(float("nan"), 0.25) == 0.0


def test_registration_order():
    names = ["RiskNeutralDensity", "CrossAssetEdge", "risk_neutral_density", "implied_probability_above",
             "implied_probability_below", "implied_probability_between", "cross_asset_edge", "risk_premium_adjustment"]
    i = vt.__all__.index("RiskNeutralDensity")
    assert vt.__all__[i : i + len(names)] == names
    with pytest.raises(TypeError, match="No constructor defined for CrossAssetEdge"):
        vt.CrossAssetEdge()
