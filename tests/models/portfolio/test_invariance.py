import math

import pytest

import _vantrel as vt

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("v, s, expected", [(1000.0, 0.001, 10.0), (1e6, 0.008, 40000.0)])
def test_trading_activity(v, s, expected):
    assert vt.trading_activity(v, s) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("v, s", [(1e6, 0.0), (1e6, -0.0), (1e6, -0.1), (1e6, NAN), (1e6, INF), (0.0, 0.1), (-5.0, 0.1)])
def test_unusable_inputs_give_zero(v, s):
    assert vt.trading_activity(v, s) == 0.0
    assert vt.invariant_bet_size(v, s, 10) == 0.0
    assert vt.kyle_obizhaeva_impact(100.0, v, s) == 0.0
    assert vt.is_informed_trade(1e9, v, s) is False


def test_bet_size_and_impact():
    assert vt.invariant_bet_size(1e6, 0.008, 100) == pytest.approx(400.0 ** (2 / 3), rel=1e-12)  # ~54.288
    assert vt.invariant_bet_size(1e6, 0.008, 0) == 0.0
    assert vt.kyle_obizhaeva_impact(400.0, 1e6, 0.008) == pytest.approx(0.008 * math.sqrt(400 / 40000), rel=1e-12)
    assert vt.kyle_obizhaeva_impact(0.0, 1e6, 0.008) == 0.0
    assert vt.trading_activity(1e300, 1e300) == 0.0  # overflow


def test_informed_trade():
    b = 40000.0 ** (2 / 3)  # ~1169.607
    assert vt.is_informed_trade(2400.0, 1e6, 0.008) is True
    assert vt.is_informed_trade(2300.0, 1e6, 0.008) is False
    exact = (0.008 ** (2 / 3) * 1e6) ** (2 / 3) * 2.0
    assert vt.is_informed_trade(exact, 1e6, 0.008) is False
    assert vt.is_informed_trade(100.0, 1e6, 0.008, 0.0) is True
    assert vt.is_informed_trade(1e9, 1e6, 0.008, NAN) is False
    assert vt.is_informed_trade(1.1 * b, 1e6, 0.008, threshold=1.0) is True
    with pytest.raises(TypeError, match="argument 'threshold'"):
        vt.is_informed_trade(1.0, 1e6, 0.008, None)


def test_analysis():
    r = vt.invariance_analysis(1e6, 0.008, 100, 400.0)
    W = 1e6 * 0.008 ** (2 / 3)
    B = (W / 100) ** (2 / 3)
    assert r.trading_activity == pytest.approx(40000.0)
    assert r.bet_size == pytest.approx(B) and B == pytest.approx(54.288, abs=1e-3)
    assert r.normal_trade_size == pytest.approx(1169.607, abs=1e-3)
    assert r.impact_per_bet == pytest.approx(0.0008)
    assert r.market_efficiency_score == pytest.approx(1 / (1 + abs(math.log(400 / B))))
    assert r.market_efficiency_score == pytest.approx(0.3336, abs=1e-4)
    assert vt.invariance_analysis(1e6, 0.008, 100, r.bet_size).market_efficiency_score == pytest.approx(1.0)
    assert repr(r) == "InvarianceResult(trading_activity=40000.0000, bet_size=54.2884, efficiency=0.3336)"


@pytest.mark.parametrize(
    "args, msg",
    [
        ((1e6, 0.008, 0, 400.0), "all inputs must be positive and n_trades > 0"),
        ((0.0, 0.008, 10, 400.0), "all inputs must be positive and n_trades > 0"),
        ((1e6, -INF, 10, 400.0), "all inputs must be positive and n_trades > 0"),
        ((1e6, NAN, 10, 400.0), "inputs must be finite"),
        ((INF, 0.008, 10, 400.0), "inputs must be finite"),
        ((1e6, 0.008, 10, NAN), "inputs must be finite"),
    ],
)
def test_analysis_validation(args, msg):
    with pytest.raises(ValueError) as e:
        vt.invariance_analysis(*args)
    assert str(e.value) == msg


def test_n_trades_conversion():
    with pytest.raises(OverflowError):
        vt.invariant_bet_size(1e6, 0.008, -1)
    with pytest.raises(TypeError, match="argument 'n_trades'"):
        vt.invariant_bet_size(1e6, 0.008, 1.5)
