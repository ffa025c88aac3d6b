import math

import numpy as np
import pytest
from scipy.stats import linregress
from statsmodels.tsa.stattools import adfuller

import _vantrel as vt

RECORDS = {
    "ParityResult": (
        "Result of a YES/NO parity check for a single market.",
        ["market_id", "yes_price", "no_price", "deviation", "is_violation", "exchange"],
    ),
    "ArbitrageOpportunity": (
        "A detected arbitrage opportunity across exchanges.",
        ["market_id", "buy_exchange", "sell_exchange", "buy_price", "sell_price", "raw_edge", "net_edge",
         "max_size", "is_executable"],
    ),
    "EventArbitrageOpportunity": (
        "A detected arbitrage opportunity within a multi-outcome event.",
        ["event_id", "exchange", "price_sum", "overround", "direction", "net_edge", "is_executable"],
    ),
    "ParityArbitrageOpportunity": (
        "A detected parity arbitrage opportunity on a single exchange.\n"
        "YES_ask + NO_ask < 1.0 means buying both locks in guaranteed profit.",
        ["market_id", "exchange", "yes_ask", "no_ask", "total_cost", "raw_edge", "net_edge", "max_size",
         "is_executable"],
    ),
    "LatencyArbOpportunity": (
        "A detected latency arbitrage opportunity.",
        ["direction", "expected_price", "market_price", "edge", "staleness_ms", "ref_price_change"],
    ),
}


@pytest.mark.parametrize("name", RECORDS)
def test_record_classes(name):
    doc, fields = RECORDS[name]
    cls = getattr(vt, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    attrs = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert attrs == fields


@pytest.mark.parametrize(
    "cls, attr, doc",
    [
        ("ParityResult", "market_id", ""),
        ("ParityResult", "no_price", "Best NO price (1.0 - yes_price, or actual NO price if available)."),
        ("ParityResult", "exchange", "The exchange this data is from."),
        ("ArbitrageOpportunity", "max_size", "Maximum executable size (min of available liquidity on both sides)."),
        ("ArbitrageOpportunity", "is_executable",
         "Whether this opportunity is executable (net_edge > 0 and max_size > 0)."),
        ("EventArbitrageOpportunity", "direction",
         '"buy_all" if sum < 1 (outcomes underpriced), "sell_all" if sum > 1.'),
        ("EventArbitrageOpportunity", "net_edge", ""),
        ("ParityArbitrageOpportunity", "total_cost", ""),
        ("LatencyArbOpportunity", "direction", '"buy" or "sell"'),
    ],
)
def test_attribute_docs(cls, attr, doc):
    assert getattr(getattr(vt, cls), attr).__doc__ == doc


def test_registration_order():
    names = ["ParityResult", "ArbitrageOpportunity", "EventArbitrageOpportunity", "ParityArbitrageOpportunity",
             "LatencyArbOpportunity", "cointegration_test", "spread_zscore"]
    pos = [vt.__all__.index(n) for n in names]
    assert pos == list(range(pos[0], pos[0] + len(names)))


def test_function_docs():
    assert vt.cointegration_test.__text_signature__ == "(prices_a, prices_b)"
    assert vt.cointegration_test.__doc__ == (
        "OLS cointegration test for two price series.\n\n"
        "Returns (hedge_ratio, residuals, adf_statistic).\n"
        "hedge_ratio: OLS beta (cov(a,b)/var(b)).\n"
        "residuals: a - beta*b.\n"
        "adf_statistic: ADF test statistic on residuals (more negative = more stationary)."
    )
    assert vt.spread_zscore.__text_signature__ == "(residuals, lookback)"
    assert vt.spread_zscore.__doc__ == (
        "Compute z-score of the latest residual given a lookback window.\n\n"
        "Uses the last `lookback` values of `residuals` to compute rolling mean/std,\n"
        "then z-scores the final value."
    )


def test_cointegration_exact_line():
    # a = 2b + 1 exactly: residuals are all 1, the lagged residuals have no variance.
    assert vt.cointegration_test([3, 5, 7, 9, 11, 13], [1, 2, 3, 4, 5, 6]) == (2.0, [1.0] * 6, -math.inf)


def _walks():
    rng = np.random.default_rng(7)
    b = 50 + np.cumsum(rng.normal(0, 1, 200))
    a = 3 + 1.7 * b + rng.normal(0, 0.5, 200)
    return a.tolist(), b.tolist()


@pytest.mark.parametrize(
    "a, b",
    [
        ([10, 10.5, 10.2, 11, 10.8, 11.5, 11.1, 12], [5, 5.2, 5.1, 5.6, 5.3, 5.8, 5.6, 6.1]),
        ([1.0, 2.0, 1.5, 3.0, 2.5], [0.5, 0.7, 0.2, 0.9, 1.1]),
        _walks(),
    ],
    ids=["issue", "five_points", "random_walk"],
)
@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_cointegration_against_scipy_and_statsmodels(a, b):
    beta, resid, stat = vt.cointegration_test(a, b)
    slope = linregress(b, a).slope
    assert beta == pytest.approx(slope, rel=0, abs=1e-9)
    expected_resid = np.asarray(a, float) - slope * np.asarray(b, float)
    assert len(resid) == len(a)
    np.testing.assert_allclose(resid, expected_resid, rtol=0, atol=1e-9)
    oracle = adfuller(expected_resid, maxlag=0, regression="c", autolag=None)[0]
    assert stat == pytest.approx(oracle, rel=0, abs=1e-9)


@pytest.mark.parametrize(
    "a, b, message",
    [
        ([1, 2, 3, 4, 5], [1, 2, 3, 4], "prices_a and prices_b must have the same length"),
        ([1, 2, 3], [1, 2], "prices_a and prices_b must have the same length"),
        ([1, 2, 3, 4], [1, 2, 3, 5], "need at least 5 observations for cointegration test"),
        ([], [], "need at least 5 observations for cointegration test"),
        ([1, 2, float("nan")], [1, 2, 3], "need at least 5 observations for cointegration test"),
        ([1, 2, 3, float("nan"), 5], [1, 2, 3, 4, 5], "price series contain non-finite values"),
        ([1, 2, 3, 4, 5], [1, 2, 3, 4, float("-inf")], "price series contain non-finite values"),
        ([1, 2, 3, 4, 5], [7, 7, 7, 7, 7], "prices_b has zero variance"),
    ],
)
def test_cointegration_errors(a, b, message):
    with pytest.raises(ValueError) as e:
        vt.cointegration_test(a, b)
    assert str(e.value) == message


def test_cointegration_argument_types():
    with pytest.raises(TypeError, match="^argument 'prices_b': "):
        vt.cointegration_test([1, 2, 3, 4, 5], "12345")
    with pytest.raises(TypeError, match="^argument 'prices_a': "):
        vt.cointegration_test([1, 2, "x", 4, 5], [1, 2, 3, 4, 5])


def test_spread_zscore_issue_value():
    # window [3, 4, 10]: mean 17/3, sample std 3.78594...
    assert vt.spread_zscore([1, 2, 3, 4, 10], 3) == 1.1445861782233109


@pytest.mark.parametrize("lookback", [2, 3, 5, 100])
def test_spread_zscore_against_numpy(lookback):
    x = np.array([0.3, -1.2, 2.5, 0.7, 1.9])
    w = x[-lookback:]
    assert vt.spread_zscore(x.tolist(), lookback) == pytest.approx((x[-1] - w.mean()) / w.std(ddof=1), abs=1e-12)


@pytest.mark.parametrize(
    "residuals, lookback",
    [([1, 2, 3, 4, 10], 1), ([], 3), ([1, 2, 3], 0), ([5.0], 10), ([9.0, 2.0, 2.0, 2.0], 3)],
)
def test_spread_zscore_zero_cases(residuals, lookback):
    assert vt.spread_zscore(residuals, lookback) == 0.0


def test_spread_zscore_lookback_must_be_non_negative_int():
    with pytest.raises(OverflowError):
        vt.spread_zscore([1, 2, 3], -1)
    with pytest.raises(TypeError, match="^argument 'lookback': "):
        vt.spread_zscore([1, 2, 3], 2.0)
