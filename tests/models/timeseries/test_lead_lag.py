
import numpy as np
import pytest
from scipy.stats import f as f_dist

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_registration_order():
    names = vt.__all__
    order = [
        "LeadLagResult",
        "GrangerResult",
        "LeadLagNetwork",
        "hayashi_yoshida",
        "cross_correlation_lags",
        "granger_causality",
        "lead_lag_network",
    ]
    idx = [names.index(n) for n in order]
    assert idx == list(range(idx[0], idx[0] + len(order)))


# ---------------------------------------------------------------------------
# cross_correlation_lags


def test_lagged_correlations_equal_corrcoef_on_each_window():
    rng = np.random.default_rng(0)
    x, y = rng.standard_normal(30), rng.standard_normal(30)
    table = vt.cross_correlation_lags(x.tolist(), y.tolist(), 5)
    assert [lag for lag, _ in table] == list(range(-5, 6))
    for lag, r in table:
        if lag >= 0:
            a, b = x[: 30 - lag], y[lag:]
        else:
            a, b = x[-lag:], y[: 30 + lag]
        assert r == pytest.approx(np.corrcoef(a, b)[0, 1], rel=1e-12, abs=1e-15)
        assert isinstance(lag, int)


def test_peak_at_positive_lag_when_x_leads():
    x = np.random.default_rng(1).standard_normal(50)
    y = np.concatenate([[0.3, -0.2], x[:-2]])  # y[t] = x[t - 2]
    table = dict(vt.cross_correlation_lags(x.tolist(), y.tolist(), 4))
    assert max(table, key=lambda k: table[k]) == 2
    assert table[2] == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(
    "x, y, max_lag, lags",
    [
        ([1.0, 2.0, 4.0], [2.0, 1.0, 0.0], 5, [-1, 0, 1]),
        ([1.0, 2.0, 4.0, 3.0], [2.0, 1.0, 0.0, 5.0], 0, [0]),
    ],
)
def test_lag_range_is_clipped(x, y, max_lag, lags):
    assert [lag for lag, _ in vt.cross_correlation_lags(x, y, max_lag)] == lags


def test_constant_series_gives_zero():
    assert all(r == 0.0 for _, r in vt.cross_correlation_lags([1.0] * 6, [1.0, 2.0, 3.0, 1.0, 2.0, 3.0], 2))


@pytest.mark.parametrize(
    "x, y, max_lag, msg",
    [
        ([1.0, 2.0], [1.0], 1, "x and y must have the same length"),
        ([1.0, 2.0], [1.0], -1, "x and y must have the same length"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], -1, "max_lag must be non-negative"),
        ([1.0, 2.0], [1.0, 2.0], 1, "series must have at least 3 observations"),
    ],
)
def test_cross_correlation_errors(x, y, max_lag, msg):
    with pytest.raises(ValueError) as e:
        vt.cross_correlation_lags(x, y, max_lag)
    assert str(e.value) == msg


def test_max_lag_is_32_bit():
    with pytest.raises(OverflowError):
        vt.cross_correlation_lags([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 2**31)


# ---------------------------------------------------------------------------
# hayashi_yoshida


def hy_reference(ta, pa, tb, pb):
    total = 0.0
    for k in range(len(ta) - 1):
        for l in range(len(tb) - 1):
            if min(ta[k + 1], tb[l + 1]) > max(ta[k], tb[l]):
                total += (pa[k + 1] - pa[k]) * (pb[l + 1] - pb[l])
    return total


def test_hayashi_yoshida_synchronous_is_realised_covariance():
    rng = np.random.default_rng(2)
    t = np.cumsum(rng.uniform(0.5, 1.5, 40))
    a, b = np.cumsum(rng.standard_normal(40)), np.cumsum(rng.standard_normal(40))
    got = vt.hayashi_yoshida(t.tolist(), a.tolist(), t.tolist(), b.tolist())
    assert got == pytest.approx(float(np.diff(a) @ np.diff(b)), rel=1e-12)


def test_hayashi_yoshida_asynchronous_matches_interval_sum():
    rng = np.random.default_rng(3)
    ta, tb = np.sort(rng.uniform(0, 100, 25)), np.sort(rng.uniform(0, 100, 31))
    pa, pb = rng.standard_normal(25).cumsum(), rng.standard_normal(31).cumsum()
    got = vt.hayashi_yoshida(ta.tolist(), pa.tolist(), tb.tolist(), pb.tolist())
    assert got == pytest.approx(hy_reference(ta, pa, tb, pb), rel=1e-12)


@pytest.mark.parametrize(
    "ta, pa, tb, pb, expected",
    [
        ([0.0, 1.0], [1.0, 2.0], [1.0, 2.0], [1.0, 3.0], 0.0),  # intervals only touch
        ([0.0, 2.0], [1.0, 2.0], [1.0, 3.0], [1.0, 3.0], 2.0),  # overlap (1, 2)
        ([3.0, 2.0, 1.0], [1.0, 2.0, 4.0], [0.0, 5.0], [0.0, 1.0], 0.0),  # descending: empty intervals
        ([0.0, 1.0], [0.0, 1e200], [0.0, 1.0], [0.0, 1e200], 0.0),  # overflow -> 0
    ],
)
def test_hayashi_yoshida_cases(ta, pa, tb, pb, expected):
    assert vt.hayashi_yoshida(ta, pa, tb, pb) == expected


@pytest.mark.parametrize(
    "args, msg",
    [
        (([0.0, 1.0], [1.0], [0.0, 1.0], [1.0, 2.0]), "ts_a and prices_a must have the same length"),
        (([0.0, 1.0], [1.0, 2.0], [0.0], [1.0, 2.0]), "ts_b and prices_b must have the same length"),
        (([0.0], [1.0], [0.0, 1.0], [1.0, 2.0]), "each series must have at least 2 observations"),
        (([0.0, NAN], [1.0, 2.0], [0.0, 1.0], [1.0, 2.0]), "ts_a/prices_a[1] is not finite"),
        (([0.0, 1.0], [1.0, 2.0], [0, 1, 2, 3], [1.0, 2.0, 3.0, NAN]), "ts_b/prices_b[3] is not finite"),
    ],
)
def test_hayashi_yoshida_errors(args, msg):
    with pytest.raises(ValueError) as e:
        vt.hayashi_yoshida(*args)
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# lead_lag_network


def test_network_from_lagged_copies():
    rng = np.random.default_rng(4)
    a = rng.standard_normal(200)
    b = np.concatenate([rng.standard_normal(1), a[:-1]]) + 0.1 * rng.standard_normal(200)  # b lags a by 1
    c = np.concatenate([rng.standard_normal(2), a[:-2]]) + 0.1 * rng.standard_normal(200)  # c lags a by 2
    net = vt.lead_lag_network([c.tolist(), a.tolist(), b.tolist()], ["c", "a", "b"], 3)
    edges = {(l, g): w for l, g, w in net.edges}
    assert set(edges) == {("a", "c"), ("a", "b"), ("b", "c")}
    assert all(0.05 <= w <= 1.0 for w in edges.values())
    assert net.leaders == ["a"]
    assert net.laggers == ["c"]  # b leads c and lags a: net degree 0
    assert repr(net) == 'LeadLagNetwork(edges=3, leaders=["a"], laggers=["c"])'


def test_equal_peaks_at_minus_and_plus_one_make_second_the_leader():
    # period-4 wave and its copy one step later (continued periodically): correlation
    # +1 at lag +1 and -1 at lag -1, computed from identical sums; 0 at lag 0
    x = [0.0, 1.0, 0.0, -1.0, 0.0, 1.0, 0.0, -1.0, 0.0]
    y = [-1.0, 0.0, 1.0, 0.0, -1.0, 0.0, 1.0, 0.0, -1.0]
    table = dict(vt.cross_correlation_lags(x, y, 1))
    assert table[-1] == -table[1] and table[0] == 0.0
    net = vt.lead_lag_network([x, y], ["first", "second"], 1)
    assert net.edges == [("second", "first", table[1])]
    assert net.leaders == ["second"] and net.laggers == ["first"]


def test_network_without_edges_and_repr_escaping():
    net = vt.lead_lag_network([[1.0, 2.0, 3.0], [1.0, 1.0, 1.0]], ['q"x', "b\\\n"], 1)
    assert net.edges == [] and net.leaders == [] and net.laggers == []
    assert repr(net) == "LeadLagNetwork(edges=0, leaders=[], laggers=[])"
    rng = np.random.default_rng(5)
    a = rng.standard_normal(50)
    b = np.concatenate([[0.0], a[:-1]])
    net = vt.lead_lag_network([a.tolist(), b.tolist()], ['q"x', "b\\\n"], 2)
    assert repr(net) == 'LeadLagNetwork(edges=1, leaders=["q\\"x"], laggers=["b\\\\\\n"])'


@pytest.mark.parametrize(
    "series, names, max_lag, msg",
    [
        ([[1.0, 2.0, 3.0]] * 2, ["a"], 1, "series and names must have the same length"),
        ([[1.0, 2.0, 3.0]], ["a"], 1, "need at least 2 series to build a network"),
        ([[1.0, 2.0, 3.0]] * 2, ["a", "b"], 0, "max_lag must be at least 1"),
        ([[1.0, 2.0, 3.0], [1.0, 2.0]], ["a", "b"], 1, "series[1] has length 2, expected 3"),
        ([[1.0, 2.0], [1.0, 2.0]], ["a", "b"], 1, "series must have at least 3 observations"),
    ],
)
def test_network_errors(series, names, max_lag, msg):
    with pytest.raises(ValueError) as e:
        vt.lead_lag_network(series, names, max_lag)
    assert str(e.value) == msg


def test_records_have_no_constructor():
    for cls in (vt.LeadLagResult, vt.LeadLagNetwork, vt.GrangerResult):
        with pytest.raises(TypeError):
            cls()


# ---------------------------------------------------------------------------
# granger_causality

sm_tools = pytest.importorskip("statsmodels.tsa.stattools")


def statsmodels_ftest(x, y, lag):
    data = np.column_stack([y, x])
    res = sm_tools.grangercausalitytests(data, [lag])
    return res[lag][0]["ssr_ftest"]  # (F, p, df_denom, df_num)


@pytest.mark.parametrize("lag", [1, 2, 3, 5])
def test_f_statistic_matches_statsmodels(lag):
    rng = np.random.default_rng(10 + lag)
    x = rng.standard_normal(120)
    y = 0.3 * np.concatenate([[0.0], x[:-1]]) + rng.standard_normal(120)
    F, p, df_denom, df_num = statsmodels_ftest(x, y, lag)
    # with max_lag = 1 the only order is 1; otherwise compare the order the test picked
    g = vt.granger_causality(x.tolist(), y.tolist(), lag)
    F_sel, p_sel, d2, d1 = statsmodels_ftest(x, y, g.lag)
    assert g.f_statistic == pytest.approx(F_sel, rel=1e-9)
    assert (len(x) - g.lag) - (2 * g.lag + 1) == d2 and g.lag == d1
    # the cube-root normal approximation of the tail is close to the exact one
    assert g.p_value == pytest.approx(f_dist.sf(F_sel, d1, d2), abs=0.01)


def test_noisy_lag_one_copy_is_significant():
    rng = np.random.default_rng(20)
    x = rng.standard_normal(100)
    y = np.concatenate([[0.0], x[:-1]]) + 0.1 * rng.standard_normal(100)
    g = vt.granger_causality(x.tolist(), y.tolist(), 1)
    assert g.lag == 1 and g.is_significant
    assert g.p_value < 1e-6 and g.f_statistic > 100
    assert repr(g).startswith("GrangerResult(F=") and repr(g).endswith(", lag=1, significant=true)")


def test_independent_series_not_significant():
    rng = np.random.default_rng(21)
    g = vt.granger_causality(rng.standard_normal(200).tolist(), rng.standard_normal(200).tolist(), 1)
    assert not g.is_significant


@pytest.mark.parametrize(
    "x, y",
    [
        ([1.0, 2.0, 0.5, 3.0], [0.5, 1.0, 2.0, 1.5]),  # n = 4: no order qualifies
        ([1.0, 2.0, 0.5, 3.0, 1.0, 4.0, 2.0], [0.0] * 7),  # singular normal equations
    ],
)
def test_neutral_result(x, y):
    g = vt.granger_causality(x, y, 1)
    assert (g.f_statistic, g.p_value, g.lag, g.is_significant) == (0.0, 1.0, 1, False)
    assert repr(g) == "GrangerResult(F=0.0000, p=1.0000, lag=1, significant=false)"


@pytest.mark.parametrize(
    "x, y, max_lag, msg",
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0], 1, "x and y must have the same length"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0, "max_lag must be at least 1"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1, "series too short for the given max_lag"),
        ([1.0] * 10, [1.0] * 10, 2**64 - 1, "series too short for the given max_lag"),
        ([1.0] * 6, [1.0, 2.0, INF, 0.0, 1.0, 2.0], 1, "x[2] or y[2] is not finite"),
    ],
)
def test_granger_errors(x, y, max_lag, msg):
    with pytest.raises(ValueError) as e:
        vt.granger_causality(x, y, max_lag)
    assert str(e.value) == msg


def test_granger_negative_max_lag_is_conversion_error():
    with pytest.raises(OverflowError):
        vt.granger_causality([1.0] * 6, [1.0] * 6, -1)


def test_huge_max_lag_is_clipped_not_allocated():
    table = vt.cross_correlation_lags([1.0, 2.0, 4.0, 3.0], [2.0, 1.0, 0.0, 5.0], 2**31 - 1)
    assert [lag for lag, _ in table] == [-2, -1, 0, 1, 2]
    net = vt.lead_lag_network([[1.0, 2.0, 4.0, 3.0], [2.0, 1.0, 0.0, 5.0]], ["a", "b"], 2**31 - 1)
    assert len(net.edges) <= 1
