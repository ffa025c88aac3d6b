import math
import time

import numpy as np
import pytest
from scipy.stats import entropy

from _vantrel import CriticalityMonitor, CriticalityReport

LN2 = math.log(2.0)


def report(prices=None, volumes=None, spreads=None, monitor=None, **kw):
    m = monitor if monitor is not None else CriticalityMonitor()
    return m.compute_report(prices or {}, volumes or {}, spreads or {}, **kw)


def prices_from_returns(r, start=100.0):
    return list(start * np.exp(np.concatenate([[0.0], np.cumsum(r)])))


def returns_of(p):
    """The monitor's return rule: log ratio, non-finite values replaced by 0.0."""
    with np.errstate(all="ignore"):
        r = np.log(np.asarray(p[1:], float) / np.asarray(p[:-1], float))
    return np.where(np.isfinite(r), r, 0.0)


@pytest.fixture
def factor_markets():
    """Four markets driven by one common factor plus noise, 60 prices each."""
    rng = np.random.default_rng(42)
    f = rng.normal(0, 0.02, 59)
    loads = [1.0, 0.8, -0.6, 0.9]
    return {
        f"m{i}": prices_from_returns(b * f + rng.normal(0, 0.01, 59)) for i, b in enumerate(loads)
    }


def test_signatures_and_docs():
    assert CriticalityMonitor.__text_signature__ == (
        "(avalanche_reserve_pct=0.15, avalanche_deploy_threshold=0.30, total_capital=100000.0)"
    )
    assert CriticalityMonitor.compute_report.__text_signature__ == (
        "($self, price_series, volume_series, feed_spreads, vpin_aggregate=0.0, bocpd_probability=0.0, "
        "vine_tail_risk=0.0)"
    )
    assert CriticalityMonitor.avalanche_check.__doc__.endswith(
        "Check if avalanche reserve should be deployed.\nReturns the amount to deploy (0.0 if below threshold)."
    )


# --- the report as a whole -----------------------------------------------------------


def test_empty_inputs_give_the_neutral_report():
    r = report()
    assert isinstance(r, CriticalityReport)
    assert r.correlation_convergence == 0.0 and r.contagion_score == 0.0
    assert r.regime_shift_detected is False
    assert r.hurst_exponent == 0.5 and r.vol_signature_noise == 0.0
    assert r.two_scale_vol_ratio == 1.0 and r.market_entropy == 1.0
    assert r.transfer_entropy_surge == 0.0 and r.liquidity_score == 1.0
    assert r.spread_widening == 0.0 and r.amihud_ratio == 0.0
    assert r.cusum_trigger_count == 0
    assert (r.vpin_aggregate, r.bocpd_probability, r.vine_tail_risk) == (0.0, 0.0, 0.0)
    assert r.warning_count() == 0
    assert abs(r.timestamp - time.time()) < 5.0


def test_pass_through_values_are_unchanged():
    r = report(vpin_aggregate=-3.5, bocpd_probability=2.0, vine_tail_risk=float("inf"))
    assert (r.vpin_aggregate, r.bocpd_probability, r.vine_tail_risk) == (-3.5, 2.0, float("inf"))


@pytest.mark.parametrize(
    "prices,volumes",
    [
        # "B" < "a" < "ab": upper case first, a prefix before its extension.
        ({"ab": [1.0, 2.0], "a": [5.0], "B": [1.0, 4.0]}, {"ab": [10.0], "a": [2.0]}),
        # "a" < "z" < "\u00e9": bytes above 0x7f sort last.
        ({"\u00e9": [1.0, 2.0], "z": [5.0], "a": [1.0, 4.0]}, {"\u00e9": [10.0], "z": [2.0]}),
    ],
)
def test_markets_follow_byte_order_of_their_ids(prices, volumes):
    # The middle market has one price but a volume list, so the two return series pair
    # by position with the volume lists of the middle and the last market.
    r = report(prices, volumes)
    assert r.amihud_ratio == pytest.approx((math.log(4.0) / 2.0 + LN2 / 10.0) / 2.0, rel=1e-15)


def test_amihud_pairs_by_position_not_by_id():
    # "a" has one price (no returns) but a volume list; "b" has returns but no volumes:
    # b's returns pair with a's volumes.
    prices = {"a": [5.0], "b": [1.0, 2.0, 8.0]}
    volumes = {"a": [4.0, 0.0], "zzz": [1.0, 1.0]}
    r = report(prices, volumes)
    assert r.amihud_ratio == pytest.approx(LN2 / 4.0, rel=1e-15)  # the 0.0 volume is left out
    assert report({"a": [1.0, 2.0]}, {"a": [0.0, 1e-16]}).amihud_ratio == 0.0


@pytest.mark.parametrize(
    "prices,expected",
    [
        ([1.0, 0.0, 1.0], [0.0, 0.0]),  # a zero price spoils both returns it enters
        ([1.0, -1.0, 2.0], [0.0, 0.0]),  # change of sign
        ([-1.0, -2.0], [LN2]),  # two negatives: log of a positive ratio
        ([1.0, float("inf")], [0.0]),
    ],
)
def test_unusable_prices_give_zero_returns(prices, expected):
    # Amihud with unit volumes is the mean absolute return, which exposes the returns.
    r = report({"m": prices}, {"m": [1.0] * len(prices)})
    assert r.amihud_ratio == pytest.approx(np.mean(np.abs(expected)), abs=1e-15)


# --- cross-market indicators ---------------------------------------------------------


def test_correlation_and_contagion_against_numpy(factor_markets):
    r = report(factor_markets)
    rets = np.array([returns_of(factor_markets[k]) for k in sorted(factor_markets)])
    c = np.corrcoef(rets)
    iu = np.triu_indices(4, 1)
    assert r.correlation_convergence == pytest.approx(np.mean(np.abs(c[iu])), rel=1e-12)
    lam = np.linalg.eigvalsh(c).max()
    assert r.contagion_score == pytest.approx(lam / 4.0, rel=1e-9)


def test_correlation_uses_common_prefix_of_unequal_series(factor_markets):
    short = dict(factor_markets)
    short["m0"] = factor_markets["m0"][:21]  # 20 returns
    r = report(short)
    rets = [returns_of(short[k]) for k in sorted(short)]
    corrs = [
        abs(np.corrcoef(rets[i][: min(len(rets[i]), len(rets[j]))], rets[j][: min(len(rets[i]), len(rets[j]))])[0, 1])
        for i in range(4)
        for j in range(i + 1, 4)
    ]
    assert r.correlation_convergence == pytest.approx(np.mean(corrs), rel=1e-12)


@pytest.mark.parametrize(
    "sign,convergence,contagion",
    [(1.0, 1.0, 1.0), (-1.0, 1.0, 0.0)],
)
def test_identical_and_opposite_markets(sign, convergence, contagion):
    rng = np.random.default_rng(1)
    r0 = rng.normal(0, 0.01, 30)
    r = report({"a": prices_from_returns(r0), "b": prices_from_returns(sign * r0)})
    assert r.correlation_convergence == pytest.approx(convergence, abs=1e-12)
    assert r.contagion_score == pytest.approx(contagion, abs=1e-12)


def test_uncorrelated_markets_give_one_over_n():
    # Orthogonal centred returns: the correlation matrix is the identity.
    a = [0.01, -0.01, 0.01, -0.01]
    b = [0.01, 0.01, -0.01, -0.01]
    c = [0.01, -0.01, -0.01, 0.01]
    prices = {k: [float(x) for x in np.exp(np.concatenate([[0.0], np.cumsum(v)]))] for k, v in zip("abc", (a, b, c))}
    r = report(prices)
    assert r.correlation_convergence == pytest.approx(0.0, abs=1e-9)
    assert r.contagion_score == pytest.approx(1.0 / 3.0, abs=1e-9)


def test_constant_market_has_zero_correlations():
    r = report({"flat": [2.0] * 30, "other": prices_from_returns(np.linspace(-0.01, 0.02, 29))})
    assert r.correlation_convergence == 0.0
    assert r.contagion_score == pytest.approx(0.5, abs=1e-15)  # identity matrix, N = 2


@pytest.mark.parametrize("n_prices", [0, 1])
def test_single_or_short_markets_give_zero(n_prices):
    r = report({"a": prices_from_returns(np.full(30, 0.01)), "b": [1.0] * n_prices})
    assert (r.correlation_convergence, r.contagion_score, r.transfer_entropy_surge) == (0.0, 0.0, 0.0)


def test_regime_shift_against_previous_call():
    m = CriticalityMonitor()
    rng = np.random.default_rng(5)
    r0 = rng.normal(0, 0.01, 30)
    same = {"a": prices_from_returns(r0), "b": prices_from_returns(r0)}
    assert report(same, monitor=m).regime_shift_detected is True  # 0.0 -> 1.0
    assert report(same, monitor=m).regime_shift_detected is False  # 1.0 -> 1.0
    assert report(monitor=m).regime_shift_detected is True  # 1.0 -> 0.0 with no markets
    assert report(monitor=m).regime_shift_detected is False


def test_bad_argument_leaves_state_untouched():
    m = CriticalityMonitor()
    rng = np.random.default_rng(5)
    r0 = rng.normal(0, 0.01, 30)
    report({"a": prices_from_returns(r0), "b": prices_from_returns(r0)}, spreads={"f": 0.1}, monitor=m)
    with pytest.raises(TypeError, match="argument 'price_series'"):
        m.compute_report([1.0, 2.0], {}, {"f": 5.0})
    with pytest.raises(TypeError, match="argument 'feed_spreads'"):
        m.compute_report({}, {}, {"f": "wide"})
    r = report(spreads={"f": 0.3}, monitor=m)
    assert r.regime_shift_detected is True  # still compared with 1.0
    assert r.spread_widening == pytest.approx(0.2, abs=1e-15)  # history [0.1, 0.3]


def _te_oracle(src, tgt):
    """Plug-in transfer entropy from the entropy decomposition, symbols as in the monitor."""
    m = min(len(src), len(tgt))
    if m < 10:
        return 0.0

    def sym(v):
        v = np.asarray(v[:m])
        th = 0.5 * v.std()
        return np.where(v < -th, 0, np.where(v > th, 2, 1))

    x, y = sym(src), sym(tgt)

    def h(*cols):
        _, counts = np.unique(np.column_stack(cols), axis=0, return_counts=True)
        return entropy(counts)

    yp, yn, xp = y[:-1], y[1:], x[:-1]
    te = h(yn, yp) - h(yp) - h(yn, yp, xp) + h(yp, xp)
    return max(te, 0.0)


def test_transfer_entropy_surge_against_entropy_decomposition():
    rng = np.random.default_rng(9)
    src = rng.normal(0, 0.01, 80)
    tgt = np.concatenate([[0.0], 0.9 * src[:-1]]) + rng.normal(0, 0.002, 80)
    other = rng.normal(0, 0.01, 60)
    prices = {"s": prices_from_returns(src), "t": prices_from_returns(tgt), "u": prices_from_returns(other)}
    rets = {k: returns_of(v) for k, v in prices.items()}
    expected = max(_te_oracle(rets[a], rets[b]) for a in rets for b in rets if a != b)
    r = report(prices)
    assert expected > 0.5
    assert r.transfer_entropy_surge == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("n_prices,positive", [(10, False), (11, True)])
def test_transfer_entropy_needs_ten_returns(n_prices, positive):
    src = [0.02, -0.03, 0.01, 0.04, -0.02, 0.03, -0.04, 0.02, -0.01, 0.03]
    tgt = [0.0] + src[:-1]
    prices = {"s": prices_from_returns(src)[:n_prices], "t": prices_from_returns(tgt)[:n_prices]}
    r = report(prices)
    assert (r.transfer_entropy_surge > 0.0) is positive


# --- pooled-return indicators --------------------------------------------------------


def _hurst_oracle(x):
    x = np.asarray(x)
    n = len(x)
    pts = []
    for s in (10, 20, 40, 80, 160, 320):
        if s > n:
            continue
        chunks = x[: (n // s) * s].reshape(-1, s)
        rs = []
        for c in chunks:
            sd = c.std()
            if sd < 1e-15:
                continue
            y = np.cumsum(c - c.mean())
            rs.append((y.max() - y.min()) / sd)
        if rs and np.mean(rs) > 0:
            pts.append((np.log(s), np.log(np.mean(rs))))
    if len(pts) < 2:
        return 0.5
    u, w = np.array(pts).T
    return float(np.clip(np.polyfit(u, w, 1)[0], 0.0, 1.0))


def _sampled_vol(x, q):
    return 0.0 if q > len(x) else float(np.sqrt(np.mean(np.asarray(x)[::q] ** 2)))


@pytest.mark.parametrize("n_returns", [19, 20, 45, 400])
def test_pooled_return_indicators_against_numpy(n_returns):
    rng = np.random.default_rng(n_returns)
    ra = rng.standard_t(3, n_returns) * 0.01
    rb = rng.normal(0, 0.02, 13)
    prices = {"b": prices_from_returns(rb), "a": prices_from_returns(ra)}
    pooled = np.concatenate([returns_of(prices["a"]), returns_of(prices["b"])])
    r = report(prices)

    assert r.hurst_exponent == pytest.approx(_hurst_oracle(pooled), abs=1e-12)
    sig = [_sampled_vol(pooled, q) for q in (1, 2, 5, 10, 20)]
    assert r.vol_signature_noise == pytest.approx(np.std(sig), rel=1e-12)
    ratio = 1.0 if sig[4] < 1e-15 else sig[0] / sig[4]
    assert r.two_scale_vol_ratio == pytest.approx(ratio, rel=1e-12)

    lo, hi = pooled.min(), pooled.max()
    bins = np.minimum(np.floor((pooled - lo) / (hi - lo) * 19 + 0.5), 19).astype(int)
    counts = np.bincount(bins, minlength=20)
    assert r.market_entropy == pytest.approx(entropy(counts) / math.log(20), rel=1e-12)

    assert r.cusum_trigger_count == int(np.sum(np.abs(pooled) > 2 * pooled.std()))


def test_hurst_of_nineteen_returns_is_neutral():
    r = report({"a": prices_from_returns(np.random.default_rng(0).normal(0, 0.01, 19))})
    assert r.hurst_exponent == 0.5


def test_twenty_returns_use_first_for_slowest_scale():
    x = np.random.default_rng(2).normal(0, 0.01, 20)
    p = prices_from_returns(x)
    pooled = returns_of(p)
    r = report({"a": p})
    assert r.two_scale_vol_ratio == pytest.approx(np.sqrt(np.mean(pooled**2)) / abs(pooled[0]), rel=1e-12)


def test_constant_prices():
    r = report({"a": [3.0] * 40})
    assert r.market_entropy == 0.0
    assert r.hurst_exponent == 0.5
    assert r.cusum_trigger_count == 0
    assert r.vol_signature_noise == 0.0 and r.two_scale_vol_ratio == 1.0


def test_equal_nonzero_returns_all_trigger_cusum():
    # Doubling prices: every return is exactly ln 2, so sigma is 0 and each |x| > 0.
    r = report({"a": [2.0**k for k in range(12)]})
    assert r.cusum_trigger_count == 11
    assert r.market_entropy == 0.0


# --- spreads -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spreads,score",
    [({}, 1.0), ({"x": 1.5}, 0.0), ({"x": -0.2}, 1.0), ({"x": 0.1, "y": 0.3}, 0.8)],
)
def test_liquidity_score(spreads, score):
    assert report(spreads=spreads).liquidity_score == pytest.approx(score, abs=1e-15)


def test_spread_widening_follows_the_history_slope():
    m = CriticalityMonitor()
    assert report(spreads={"f": 0.2}, monitor=m).spread_widening == 0.0
    assert report(spreads={"f": 0.5}, monitor=m).spread_widening == pytest.approx(0.3, abs=1e-15)
    # An empty map appends 0.0 and pulls the slope down to a floor of 0.0.
    assert report(monitor=m).spread_widening == 0.0

    m = CriticalityMonitor()
    rng = np.random.default_rng(4)
    means = []
    for i in range(130):
        vals = rng.uniform(0, 0.01 * (1 + i % 7), 3) + 0.001 * i
        means.append(float(np.mean(vals)))
        r = report(spreads={f"k{j}": v for j, v in enumerate(vals)}, monitor=m)
        hist = means[-120:]
        slope = np.polyfit(np.arange(len(hist)), hist, 1)[0] if len(hist) > 1 else 0.0
        assert r.spread_widening == pytest.approx(max(slope, 0.0), rel=1e-9, abs=1e-12)


# --- avalanche reserve ---------------------------------------------------------------


def test_avalanche_deployments():
    m = CriticalityMonitor()
    assert m.reserve_remaining() == 15000.0
    assert m.avalanche_check(0.30) == 0.0  # threshold itself is not above it
    assert m.avalanche_check(-0.45) == pytest.approx(7500.0)
    assert m.reserve_remaining() == pytest.approx(7500.0)
    assert m.avalanche_check(0.60) == pytest.approx(7500.0)
    assert m.reserve_remaining() == pytest.approx(0.0, abs=1e-9)
    assert m.avalanche_check(0.95) == 0.0


@pytest.mark.parametrize("drawdown", [0.45, -0.45])
def test_replenish_is_capped(drawdown):
    m = CriticalityMonitor()
    m.avalanche_check(drawdown)
    m.replenish_reserve(10000.0)
    assert m.reserve_remaining() == 15000.0


def test_replenish_has_no_floor_and_nan_restores_the_cap():
    m = CriticalityMonitor()
    m.replenish_reserve(-20000.0)
    assert m.reserve_remaining() == -5000.0
    assert m.avalanche_check(0.9) == 0.0
    assert m.reserve_remaining() == -5000.0
    m.replenish_reserve(float("nan"))
    assert m.reserve_remaining() == 15000.0


def test_custom_settings():
    m = CriticalityMonitor(avalanche_reserve_pct=0.1, avalanche_deploy_threshold=0.2, total_capital=50000.0)
    assert m.reserve_remaining() == 5000.0
    # severity = 0.25 / 0.2 - 1 = 0.25
    assert m.avalanche_check(0.25) == pytest.approx(1250.0)
    with pytest.raises(TypeError, match="argument 'amount'"):
        m.replenish_reserve("1")
    assert m.reserve_remaining() == pytest.approx(3750.0)
