import math

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import _vantrel as vt

NAN = float("nan")
INF = float("inf")
SQRT252 = math.sqrt(252)


@pytest.fixture
def prices():
    rng = np.random.default_rng(7)
    hedge = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, 80)))
    spot = 50 * np.exp(np.cumsum(0.7 * np.diff(np.log(hedge), prepend=np.log(hedge[0])) + rng.normal(0, 0.004, 80)))
    return spot, hedge


def ols_slope(y, x):
    return sm.OLS(y, sm.add_constant(x)).fit().params[1]


@pytest.mark.parametrize("window", [5, 20, 60, 200])
def test_hedge_ratio_matches_ols(prices, window):
    spot, hedge = prices
    rs, rh = np.diff(np.log(spot)), np.diff(np.log(hedge))
    w = min(window, len(rs))
    expected = ols_slope(rs[-w:], rh[-w:])
    assert vt.hedge_ratio_ols(list(spot), list(hedge), window) == pytest.approx(expected, rel=1e-10)


def test_hedge_ratio_edge_cases():
    p = [100, 101, 103, 102, 105]
    assert vt.hedge_ratio_ols(p, p) == pytest.approx(1.0, rel=1e-14)
    assert vt.hedge_ratio_ols([x * x for x in p], p) == pytest.approx(2.0, rel=1e-12)
    assert vt.hedge_ratio_ols(p, [7.0] * 5) == 0.0
    assert vt.hedge_ratio_ols([1, 2], [1, 2]) == 0.0
    assert vt.hedge_ratio_ols(p, p, 1) == 0.0
    with pytest.raises(TypeError, match="argument 'window'"):
        vt.hedge_ratio_ols(p, p, 2.0)
    with pytest.raises(OverflowError):
        vt.hedge_ratio_ols(p, p, -1)


def test_hedge_ratio_unequal_lengths_uses_first_common_returns():
    spot = [1.0, 1.1, 1.05, 1.2, 1.15, 1.3]
    hedge = [2.0, 2.3, 2.1, 2.5]
    rs, rh = np.diff(np.log(spot))[:3], np.diff(np.log(hedge))
    assert vt.hedge_ratio_ols(spot, hedge) == pytest.approx(ols_slope(rs, rh), rel=1e-12)


@pytest.mark.parametrize("window", [3, 4, 10])
def test_rolling_correlation_matches_pandas(prices, window):
    a, b = prices
    expected = pd.Series(a).rolling(window).corr(pd.Series(b)).dropna().to_numpy()
    got = vt.rolling_correlation(list(a), list(b), window)
    assert len(got) == len(expected)
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


def test_rolling_correlation_edges():
    assert vt.rolling_correlation([1, 2, 3, 4, 5], [2, 4, 6, 8, 10], 3) == pytest.approx([1.0, 1.0, 1.0])
    assert vt.rolling_correlation([1, 2, 3, 4, 5], [10, 8, 6, 4, 2], 3) == pytest.approx([-1.0, -1.0, -1.0])
    r = vt.rolling_correlation([1, 3, 2, 5], [4, 1, 1, 2], 0)
    assert len(r) == 3 and all(abs(abs(x) - 1) < 1e-12 or x == 0.0 for x in r)
    assert vt.rolling_correlation([1, 2, 3], [1, 2, 3], 5) == []
    assert vt.rolling_correlation([1, 2, 3], [1, 2, 3], 3) == pytest.approx([1.0])
    assert vt.rolling_correlation([1, 1, 1, 2], [1, 2, 3, 4], 3) == pytest.approx([0.0, 0.8660254037844387])


def test_effectiveness_and_basis_risk(prices):
    spot, hedge = prices
    rs, rh = np.diff(np.log(spot)), np.diff(np.log(hedge))
    h = 0.6
    resid = rs - h * rh
    assert vt.hedge_effectiveness(list(rs), list(rh), h) == pytest.approx(
        1 - np.var(resid, ddof=1) / np.var(rs, ddof=1), rel=1e-10)
    assert vt.basis_risk(list(rs), list(rh), h) == pytest.approx(np.var(resid, ddof=1), rel=1e-10)
    r = [0.01, -0.02, 0.015, 0.003]
    assert vt.hedge_effectiveness(r, r, 0.0) == 0.0
    assert vt.hedge_effectiveness(r, r, 1.0) == 1.0
    assert vt.hedge_effectiveness(r, r, 2.0) == pytest.approx(0.0, abs=1e-12)
    assert vt.hedge_effectiveness(r, r, 3.0) == pytest.approx(-3.0, rel=1e-12)
    assert vt.basis_risk(r, r, 1.0) == 0.0
    assert vt.basis_risk(r, r, 0.0) == pytest.approx(np.var(r, ddof=1), rel=1e-12)
    assert vt.basis_risk([0.1], [0.2, 0.3], 1.0) == 0.0


def test_optimal_hedge_size():
    assert vt.optimal_hedge_size(1000.0, -0.5) == 500.0
    assert vt.optimal_hedge_size(1000.0, -0.5, 200.0) == 200.0
    assert vt.optimal_hedge_size(1000.0, -0.5, -200.0) == 200.0
    assert vt.optimal_hedge_size(INF, 0.5) == 1.7976931348623157e308
    assert vt.optimal_hedge_size(INF, 0.5, INF) == 0.0
    assert vt.optimal_hedge_size(1000.0, 0.5, NAN) == 500.0
    with pytest.raises(TypeError, match="argument 'max_hedge_notional'"):
        vt.optimal_hedge_size(1000.0, 0.5, None)


def test_sensitivities_small_cases():
    z = vt.compute_hedge_sensitivities([1, 2, 3], [1, 2, 3])
    assert (z.delta, z.cross_gamma, z.beta, z.tracking_error, z.hedge_decay) == (0, 0, 0, 0, 0)
    s = vt.compute_hedge_sensitivities([1, 2, 3, 4, 5], [1, 2, 3, 5, 8])
    assert (s.delta, s.cross_gamma, s.hedge_decay) == (3.0, 1.0, 0.0)
    s2 = vt.compute_hedge_sensitivities([1, 2, 3, 4, 5], [1, 2, 3, 5, 8], 2.0)
    assert (s2.delta, s2.cross_gamma) == (6.0, 2.0)
    w1 = vt.compute_hedge_sensitivities([1, 2, 3, 4, 5], [1, 2, 3, 5, 8], 1.0, 1)
    assert (w1.beta, w1.tracking_error, w1.delta, w1.cross_gamma) == (0.0, 0.0, 3.0, 1.0)


def test_sensitivities_identical_series():
    p = [100, 101, 99, 102, 104, 103, 106, 105, 108, 107, 110, 109, 112, 111]
    s = vt.compute_hedge_sensitivities(p, p)
    assert s.delta == 1.0 and s.cross_gamma == 0.0
    assert s.beta == pytest.approx(1.0, rel=1e-14)
    assert s.tracking_error == pytest.approx(0.0, abs=1e-12) and s.hedge_decay == pytest.approx(0.0, abs=1e-12)


def test_sensitivities_against_numpy(prices):
    spot, hedge = prices
    rs, rh = np.diff(np.log(spot)), np.diff(np.log(hedge))
    c = 30
    s, h = rs[-c:], rh[-c:]
    got = vt.compute_hedge_sensitivities(list(spot), list(hedge), 2.0, c)
    beta = ols_slope(h, s)  # hedge returns on spot returns
    hr = ols_slope(s, h)
    assert got.beta == pytest.approx(beta, rel=1e-10)
    assert got.tracking_error == pytest.approx(np.std(s - hr * h, ddof=1) * SQRT252, rel=1e-10)
    k = c // 2
    assert got.hedge_decay == pytest.approx(ols_slope(s[k:], h[k:]) - hr, rel=1e-9, abs=1e-12)
    assert got.delta == pytest.approx((hedge[-1] - hedge[-2]) * 2.0 / (spot[-1] - spot[-2]), rel=1e-12)


def test_scenario():
    o = vt.hedge_scenario(100.0, 0.5, -50.0, 0.5, -0.25, 0.5, 0.25, 0.125)
    assert (o.spot_move_pct, o.hedge_move_pct, o.portfolio_pnl, o.unhedged_pnl, o.hedge_benefit) == (
        -0.25, -0.25, -6.25, -12.5, 6.25)
    assert repr(o) == "ScenarioOutcome(spot=-25.00%, hedge=-25.00%, portfolio_pnl=-6.25, unhedged_pnl=-12.50, benefit=6.25)"
    assert str(o) == repr(o)
    o = vt.hedge_scenario(100.0, 0.5, -50.0, 0.5, 0.1, 0.5, 0.25, 0.0)
    assert o.hedge_move_pct == pytest.approx(0.05)  # vol ratio 1
    assert repr(vt.hedge_scenario(1, 1, 1, 1, 0.0)).startswith("ScenarioOutcome(spot=+0.00%, hedge=+0.00%")
    o = vt.hedge_scenario(INF, 1.0, 1.0, 1.0, 0.1)
    assert (o.unhedged_pnl, o.portfolio_pnl) == (0.0, 0.0)


def test_multi_hedge_matches_lstsq():
    rng = np.random.default_rng(3)
    x = rng.normal(0, 0.01, (3, 60))
    spot = 0.5 * x[0] - 0.2 * x[1] + 0.8 * x[2] + rng.normal(0, 0.002, 60)
    res = vt.multi_ticker_hedge(list(spot), [list(r) for r in x], ["a", "b", "c"])
    fit = sm.OLS(spot, sm.add_constant(x.T)).fit()
    np.testing.assert_allclose(res.weights, fit.params[1:], rtol=1e-9)
    resid = spot - x.T @ np.array(res.weights)
    assert res.portfolio_variance == pytest.approx(np.var(resid, ddof=1), rel=1e-9)
    assert res.hedge_effectiveness == pytest.approx(1 - np.var(resid, ddof=1) / np.var(spot, ddof=1), rel=1e-9)
    assert res.tracking_error == pytest.approx(np.std(resid, ddof=1) * SQRT252, rel=1e-9)
    assert res.tickers == ["a", "b", "c"]


def test_multi_hedge_edge_cases():
    x = [0.01, -0.02, 0.03, 0.005, -0.01]
    y = [0.002, 0.01, -0.004, 0.02, 0.0]
    r = vt.multi_ticker_hedge(x, [x], ["x"])
    assert r.weights == pytest.approx([1.0]) and r.hedge_effectiveness == pytest.approx(1.0)
    assert r.portfolio_variance == pytest.approx(0.0, abs=1e-18)
    r = vt.multi_ticker_hedge([a + b for a, b in zip(x, y)], [x, y], ["x", "y"])
    assert r.weights == pytest.approx([1.0, 1.0]) and r.hedge_effectiveness == pytest.approx(1.0)
    flat = vt.multi_ticker_hedge(x, [[0.01] * 5], ["f"])
    assert flat.weights == [0.0] and flat.hedge_effectiveness == 0.0
    assert flat.portfolio_variance == pytest.approx(np.var(x, ddof=1), rel=1e-12)
    assert flat.tracking_error == pytest.approx(np.std(x, ddof=1) * SQRT252, rel=1e-12)
    z = vt.multi_ticker_hedge(x, [x, y], ["only"])
    assert z.weights == [0.0, 0.0] and z.tickers == ["only"] and z.hedge_effectiveness == 0.0
    assert repr(z) == "MultiHedgeResult(weights=[only=0.0000], HE=0.0000, tracking_error=0.0000)"
    assert vt.multi_ticker_hedge(x[:2], [x[:2]], ["a"]).weights == [0.0]
    assert vt.multi_ticker_hedge(x, [], []).weights == []
    w = z.weights
    w.append(5.0)
    assert z.weights == [0.0, 0.0]
    with pytest.raises(TypeError, match="argument 'tickers'"):
        vt.multi_ticker_hedge(x, [x], "x")


def test_cost_tracker():
    t = vt.HedgeCostTracker()
    assert (t.total_cost(), t.avg_cost_per_rebalance(), t.cost_as_pct_of_notional()) == (0.0, 0.0, 0.0)
    assert repr(t) == "HedgeCostTracker(trades=0, total_cost=0.0000, cost_pct=0.0000%)"
    t.record_trade(10000.0, 5.0, 3.0)
    t.record_trade(-10000.0, -5.0, -3.0)
    assert t.total_cost() == 16.0 and t.avg_cost_per_rebalance() == 8.0
    assert t.cost_as_pct_of_notional() == pytest.approx(0.08, rel=1e-14)
    assert repr(t) == "HedgeCostTracker(trades=2, total_cost=16.0000, cost_pct=0.0800%)"
    with pytest.raises(TypeError):
        vt.HedgeCostTracker(1)


@pytest.mark.parametrize(
    "args,name",
    [((NAN, 1.0, 1.0), "notional"), ((1.0, NAN, 1.0), "commission"), ((1.0, 1.0, INF), "slippage"),
     ((1.0, 1.0, -INF), "slippage")],
)
def test_cost_tracker_refuses_nonfinite_trade(args, name):
    t = vt.HedgeCostTracker()
    t.record_trade(1000.0, 1.0, 1.0)
    with pytest.raises(ValueError, match=f"^{name} must be finite$"):
        t.record_trade(*args)
    assert repr(t) == "HedgeCostTracker(trades=1, total_cost=2.0000, cost_pct=0.2000%)"
    with pytest.raises(TypeError, match="argument 'commission'"):
        t.record_trade(1.0, "x", 1.0)
    assert t.avg_cost_per_rebalance() == 2.0


def test_cost_tracker_refuses_overflowing_totals():
    t = vt.HedgeCostTracker()
    t.record_trade(1.0, 1e308, 0.0)
    with pytest.raises(ValueError, match="overflow"):
        t.record_trade(1.0, 1e308, 0.0)
    assert t.total_cost() == 1e308


def test_record_trade_takes_the_tracker_exclusively():
    t = vt.HedgeCostTracker()

    class Sneaky:
        def __float__(self):
            # runs during argument conversion, while record_trade holds the tracker
            with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                t.total_cost()
            return 1.0

    t.record_trade(Sneaky(), 1.0, 1.0)
    assert t.total_cost() == 2.0


def test_records_are_read_only():
    s = vt.compute_hedge_sensitivities([1, 2, 3, 4, 5], [1, 2, 3, 5, 8])
    with pytest.raises(AttributeError):
        s.delta = 1.0
    with pytest.raises(TypeError, match="No constructor defined for HedgeSensitivities"):
        vt.HedgeSensitivities()
    assert repr(s).startswith("HedgeSensitivities(delta=3.0000, cross_gamma=1.000000, beta=")
    assert vt.HedgeSensitivities.delta.__doc__ == "dV/dS \u2014 sensitivity of hedge PnL to spot price change"


def test_registration_order():
    names = ["hedge_ratio_ols", "rolling_correlation", "hedge_effectiveness", "basis_risk", "optimal_hedge_size",
             "compute_hedge_sensitivities", "multi_ticker_hedge", "hedge_scenario", "HedgeSensitivities",
             "MultiHedgeResult", "ScenarioOutcome", "HedgeCostTracker"]
    i = vt.__all__.index("hedge_ratio_ols")
    assert vt.__all__[i : i + len(names)] == names
