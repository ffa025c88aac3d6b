import math

import pytest
from scipy.stats import norm

import _vantrel as vt

NAN = float("nan")


def greeks(o):
    return (o.implied_vol, o.delta, o.gamma, o.theta, o.vega)


def test_chain_figures():
    (o,) = vt.build_options_chain(["m"], [0.7], [30])
    assert (o.market_id, o.strike, o.expiry_days, o.price) == ("m", 0.5, 30.0, 0.7)
    assert greeks(o) == (3.655515567104219, 0.3318359135247217, -0.16591795676236085, 1.1085637436469773,
                         -0.05224361876568413)
    assert repr(o) == "SyntheticOption(strike=0.50, iv=3.6555, delta=0.3318, price=0.7000)"
    (q,) = vt.build_options_chain(["m"], [0.3], [30])
    assert (q.implied_vol, q.delta) == (o.implied_vol, o.delta)
    assert (q.gamma, q.theta, q.vega) == (-o.gamma, -o.theta, -o.vega)


def test_implied_vol_tracks_normal_quantile():
    # 26.2.23 has absolute error below 4.5e-4 in z: iv = 2|z| / sqrt(T)
    for p, days in [(0.6, 30), (0.8, 90), (0.95, 365)]:
        (o,) = vt.build_options_chain(["m"], [p], [days])
        expected = 2 * abs(norm.ppf(p)) / math.sqrt(days / 365)
        assert o.implied_vol == pytest.approx(expected, abs=4.5e-4 * 2 / math.sqrt(days / 365))


@pytest.mark.parametrize(
    "price,days,expected",
    [
        (0.5, 30, (7.046377034596799e-07, 100.0, 100.0, -2.4513298680261407e-07, 1.1552456394864317e-08)),
        (0.7, 0, (5.0, 13.288092640980135, -100.0, 100.0, -0.0009538336161221801)),
        (NAN, 30, (5.0, 0.0, 0.0, 0.0, 0.0)),
        (0.7, float("inf"), (0.0, 0.0, 0.0, 0.0, 0.0)),
    ],
)
def test_chain_edges(price, days, expected):
    (o,) = vt.build_options_chain(["m"], [price], [days])
    assert greeks(o) == expected


def test_chain_clamps_and_lengths():
    lo, hi = vt.build_options_chain(["a", "b"], [0.0, 1.0], [30, 30])
    assert (lo.price, hi.price, lo.implied_vol, hi.implied_vol) == (0.001, 0.999, 5.0, 5.0)
    (o,) = vt.build_options_chain(["m"], [NAN], [0])
    assert math.isnan(o.price) and o.expiry_days == 0.01
    assert len(vt.build_options_chain(["a", "b", "c"], [0.6, 0.7], [1, 2, 3, 4])) == 2
    assert vt.build_options_chain([], [], []) == []
    with pytest.raises(TypeError, match="argument 'market_ids'"):
        vt.build_options_chain("ab", [0.5], [1])


def test_vol_surface():
    pts = vt.vol_surface([0.4, 0.5], [30, 7], [0.6, 0.7])
    assert [(p.strike, p.expiry_days, p.implied_vol) for p in pts] == [(0.4, 30.0, 1.7645003772665437),
                                                                       (0.5, 7.0, 5.0)]
    p = vt.VolSurfacePoint(0.4, 30, 1.7645003772665437)
    assert repr(p) == "VolSurfacePoint(K=0.40, T=30d, iv=1.7645)"
    assert vt.vol_surface([1.0], [-3.0], [0.6])[0].expiry_days == -3.0


def test_term_structure():
    pts = vt.term_structure([30, 7, 90], [0.6, 0.7, 0.55])
    assert [(p.expiry_days, p.implied_vol, p.price) for p in pts] == [
        (7.0, 5.0, 0.7), (30.0, 1.7645003772665437, 0.6), (90.0, 0.5049947679591699, 0.55)]
    (p,) = vt.term_structure([-5], [1.2])
    assert (p.expiry_days, p.implied_vol, p.price) == (-5.0, 5.0, 1.2)
    # stable: equal expiries keep their input order
    pts = vt.term_structure([10, 5, 10, 5], [0.6, 0.7, 0.8, 0.9])
    assert [p.price for p in pts] == [0.7, 0.9, 0.6, 0.8]
    assert len(vt.term_structure([NAN, 3, 1, NAN, 2], [0.6] * 5)) == 5
    assert repr(vt.TermStructurePoint(7, 5.0, 0.7)) == "TermStructurePoint(T=7d, iv=5.0000, price=0.7000)"


def test_spread_legs():
    assert vt.synthetic_butterfly("a", "b", "c", 3.0) == [("a", "buy", 3.0), ("b", "sell", 6.0), ("c", "buy", 3.0)]
    assert vt.synthetic_butterfly("a", "b", "c", -1.0)[1] == ("b", "sell", -2.0)
    assert math.isnan(vt.synthetic_butterfly("a", "b", "c", NAN)[1][2])
    assert vt.synthetic_straddle("m", 2) == [("m", "buy_yes", 2.0), ("m", "buy_no", 2.0)]
    assert vt.calendar_spread_legs("n", "f", 1.5) == [("n", "sell", 1.5), ("f", "buy", 1.5)]
    with pytest.raises(TypeError, match="argument 'market_id'"):
        vt.synthetic_straddle(1, 2.0)


def test_classes_and_enum():
    assert vt.VolSurfacePoint.__text_signature__ == "(strike, expiry_days, implied_vol)"
    assert vt.TermStructurePoint.__text_signature__ == "(expiry_days, implied_vol, price)"
    with pytest.raises(TypeError, match="No constructor defined for SyntheticOption"):
        vt.SyntheticOption()
    assert [int(v) for v in (vt.SpreadStrategy.Butterfly, vt.SpreadStrategy.Straddle,
                             vt.SpreadStrategy.CalendarSpread)] == [0, 1, 2]
    assert repr(vt.SpreadStrategy.CalendarSpread) == "SpreadStrategy.CalendarSpread"
    assert str(vt.SpreadStrategy.Straddle) == "SpreadStrategy.Straddle"
    assert vt.SpreadStrategy.__doc__ == "Spread strategy type."


def test_registration_order():
    names = ["SyntheticOption", "VolSurfacePoint", "TermStructurePoint", "SpreadStrategy", "build_options_chain",
             "vol_surface", "term_structure", "synthetic_butterfly", "synthetic_straddle", "calendar_spread_legs"]
    i = vt.__all__.index("SyntheticOption")
    assert vt.__all__[i : i + len(names)] == names
