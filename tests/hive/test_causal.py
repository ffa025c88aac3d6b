"""CausalEngine: price and return buffers, graph builds and the pair statistics.

The pair statistics are checked against independent oracles: statsmodels'
Granger F-test, and plain-Python renderings of the tercile transfer entropy and
the lead-lag scan written from their definitions.
"""
import math
import warnings

import numpy as np
import pytest

import _vantrel as vt

# ---------------------------------------------------------------------------
# helpers


def feed(engine, market, prices):
    for p in prices:
        engine.update_price(market, float(p))


def prices_from_returns(returns, start=100.0):
    out = [start]
    for r in returns:
        out.append(out[-1] * math.exp(r))
    return out


def held_returns(prices):
    """The log returns the engine keeps for a run of accepted prices (latest 499)."""
    rets = [math.log(b / a) for a, b in zip(prices, prices[1:])]
    return rets[-499:]


def granger_oracle(x, y):
    from statsmodels.tsa.stattools import grangercausalitytests

    n = min(len(x), len(y))
    data = np.column_stack([np.asarray(y[:n]), np.asarray(x[:n])])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = grangercausalitytests(data, [5])
    f, p, _, _ = res[5][0]["ssr_ftest"]
    return float(p), float(f)


def tercile_labels(values):
    s = sorted(values)
    m = len(s) - 1
    # halves away from zero (m / 3 is never a half, but 2m / 3 neither; kept explicit)
    i1 = min(int(math.floor(m / 3 + 0.5)), m)
    i2 = min(int(math.floor(2 * m / 3 + 0.5)), m)
    q1, q2 = s[i1], s[i2]
    return [0 if v <= q1 else (1 if v <= q2 else 2) for v in values]


def te_oracle(x, y):
    n = min(len(x), len(y))
    if n < 7:
        return 0.0
    bx, by = tercile_labels(x), tercile_labels(y)
    from collections import Counter

    samples = [(by[t + 1], by[t], bx[t]) for t in range(4, n - 1)]
    N = len(samples)
    joint = Counter(samples)
    bc = Counter((b, c) for _, b, c in samples)
    ab = Counter((a, b) for a, b, _ in samples)
    b1 = Counter(b for _, b, _ in samples)
    te = sum(
        cnt / N * math.log((cnt / bc[(b, c)]) / (ab[(a, b)] / b1[b])) for (a, b, c), cnt in joint.items()
    )
    return max(te, 0.0)


def lag_oracle(x, y):
    n = min(len(x), len(y))
    if n < 3:
        return 0
    xa, ya = np.asarray(x[:n]), np.asarray(y[:n])
    dx, dy = xa - xa.mean(), ya - ya.mean()
    s = math.sqrt((dx @ dx) * (dy @ dy))
    if s < 1e-15:
        return 0
    L = min(n // 3, 20)
    corrs = {}
    for lag in range(-L, L + 1):
        ks = [k for k in range(n) if 0 <= k + lag < n]
        corrs[lag] = abs(sum(dx[k + lag] * dy[k] for k in ks) / s)
    best = max(corrs.values())
    if best == 0:
        return 0
    return min(lag for lag, c in corrs.items() if c == best)


@pytest.fixture
def coupled():
    """Two markets where 'b' follows 'a' one step later, plus an unrelated 'c'."""
    rng = np.random.default_rng(7)
    n = 200
    ra = rng.normal(0, 0.01, n)
    rb = np.r_[0.0, 0.8 * ra[:-1]] + rng.normal(0, 0.004, n)
    rc = rng.normal(0, 0.01, n)
    prices = {k: prices_from_returns(v) for k, v in {"a": ra, "b": rb, "c": rc}.items()}
    eng = vt.CausalEngine()
    for k, p in prices.items():
        feed(eng, k, p)
    return eng, {k: held_returns(p) for k, p in prices.items()}


# ---------------------------------------------------------------------------
# buffers


@pytest.mark.parametrize("bad", [0.0, -1.0, float("nan"), float("inf"), float("-inf")])
def test_bad_prices_change_nothing(bad):
    eng = vt.CausalEngine()
    feed(eng, "m", [1.0, 1.1])
    eng.update_price("m", bad)
    eng.update_price("fresh", bad)
    eng.update_price("m", 1.2)
    st = eng.status()
    # had the bad price been held, the returns around it would be lost: two returns show it was not
    assert st["markets_tracked"] == 1
    assert st["max_observations"] == 2
    # nor did it open a buffer for a new market: this is that market's first price
    eng.update_price("fresh", 2.0)
    assert eng.status()["markets_tracked"] == 1


def test_first_price_makes_no_return_and_subnormals_are_held():
    eng = vt.CausalEngine()
    eng.update_price("m", 5e-324)
    assert eng.status() == {
        "markets_tracked": 0,
        "min_observations": 0,
        "max_observations": 0,
        "has_graph": False,
        "edge_count": 0,
        "has_prev_graph": False,
    }
    # 1.0 / 5e-324 overflows: no return, but the price 1.0 is held all the same
    eng.update_price("m", 1.0)
    assert eng.status()["markets_tracked"] == 0
    eng.update_price("m", 2.0)
    assert eng.status()["max_observations"] == 1
    # a subnormal followed by a finite ratio gives a return
    eng.update_price("s", 5e-324)
    eng.update_price("s", 1e-323)
    assert eng.status()["markets_tracked"] == 2


def test_buffers_keep_latest_window():
    eng = vt.CausalEngine()
    feed(eng, "long", [100.0 + i for i in range(600)])
    feed(eng, "short", [1.0, 2.0, 3.0])
    st = eng.status()
    assert st["markets_tracked"] == 2
    assert st["max_observations"] == 499
    assert st["min_observations"] == 2


def test_window_holds_newest_returns():
    """After 600 prices the graph statistics see exactly the latest 499 returns."""
    rng = np.random.default_rng(3)
    pa = prices_from_returns(rng.normal(0, 0.01, 599))
    pb = prices_from_returns(rng.normal(0, 0.01, 599))
    eng = vt.CausalEngine()
    feed(eng, "a", pa)
    feed(eng, "b", pb)
    g = eng.build_causal_graph(["a", "b"], granger_pvalue_threshold=2.0)
    xa, xb = held_returns(pa), held_returns(pb)
    assert len(xa) == 499
    e = g.edges[0]
    assert e.transfer_entropy == pytest.approx(te_oracle(xa, xb), abs=1e-12)
    assert e.lag == lag_oracle(xa, xb)


# ---------------------------------------------------------------------------
# pair statistics on built edges


def test_edge_statistics_match_oracles(coupled):
    eng, rets = coupled
    g = eng.build_causal_graph(["a", "b", "c"], granger_pvalue_threshold=2.0, min_observations=0)
    assert [(e.source, e.target) for e in g.edges] == [
        ("a", "b"), ("a", "c"), ("b", "a"), ("b", "c"), ("c", "a"), ("c", "b"),
    ]
    for e in g.edges:
        x, y = rets[e.source], rets[e.target]
        p, f = granger_oracle(x, y)
        assert e.granger_pvalue == pytest.approx(p, rel=1e-6, abs=1e-12)
        assert e.weight == pytest.approx(min(f, 100.0) / 100.0, rel=1e-6)
        assert e.transfer_entropy == pytest.approx(te_oracle(x, y), abs=1e-12)
        assert e.lag == lag_oracle(x, y)
    ab = g.edges[0]
    # a drives b one step later: x leads y, so the lag is -1, and Granger rejects strongly
    assert ab.lag == -1
    assert ab.granger_pvalue < 1e-6


def test_granger_admits_the_driver(coupled):
    eng, rets = coupled
    g = eng.build_causal_graph(["a", "b", "c"], te_threshold=10.0)
    # with transfer entropy out of reach, exactly the pairs the oracle rejects at 5% are edges
    expected = [
        (s, t) for s in "abc" for t in "abc" if s != t and granger_oracle(rets[s], rets[t])[0] < 0.05
    ]
    assert ("a", "b") in expected
    assert [(e.source, e.target) for e in g.edges] == expected
    assert "a" in eng.causal_parents("b")


def test_unequal_lengths_use_oldest_aligned_prefix():
    rng = np.random.default_rng(11)
    pa = prices_from_returns(rng.normal(0, 0.01, 80))
    pb = prices_from_returns(rng.normal(0, 0.01, 50))
    eng = vt.CausalEngine()
    feed(eng, "a", pa)
    feed(eng, "b", pb)
    g = eng.build_causal_graph(["a", "b"], granger_pvalue_threshold=2.0)
    xa, xb = held_returns(pa), held_returns(pb)
    for e, (x, y) in zip(g.edges, [(xa, xb), (xb, xa)]):
        p, f = granger_oracle(x, y)
        assert e.granger_pvalue == pytest.approx(p, rel=1e-6)
        assert e.transfer_entropy == pytest.approx(te_oracle(x, y), abs=1e-12)
        assert e.lag == lag_oracle(x, y)


def ridge_rss_oracle(x, y):
    """Residual sum of the 11-column lag regression with the 1e-10 ridge, by numpy."""
    n = min(len(x), len(y))
    X = np.array([[1.0] + [y[t - l] for l in range(1, 6)] + [x[t - l] for l in range(1, 6)] for t in range(5, n)])
    r = np.array(y[5:n])
    beta = np.linalg.solve(X.T @ X + 1e-10 * np.eye(11), X.T @ r)
    res = r - X @ beta
    return float(res @ res)


@pytest.mark.parametrize("n_returns,sd", [(12, 0.01), (13, 0.1), (15, 0.1), (16, 0.01)])
def test_short_series(n_returns, sd):
    """Below 13 returns no regression runs. From 13 to 16 there are no residual degrees of
    freedom: p = 1 and F = 0, unless the unrestricted fit is already exact (p = 0, F = inf)."""
    rng = np.random.default_rng(n_returns)
    pa = prices_from_returns(rng.normal(0, sd, n_returns))
    pb = prices_from_returns(rng.normal(0, sd, n_returns))
    eng = vt.CausalEngine()
    feed(eng, "a", pa)
    feed(eng, "b", pb)
    g = eng.build_causal_graph(granger_pvalue_threshold=2.0, min_observations=0)
    assert len(g.edges) == 2
    rets = {"a": held_returns(pa), "b": held_returns(pb)}
    for e in g.edges:
        if n_returns < 13:
            exact = False
        else:
            rss = ridge_rss_oracle(rets[e.source], rets[e.target])
            assert not 1e-16 < rss < 1e-14, "fixture too close to the exact-fit cut"
            exact = rss < 1e-15
        assert (e.granger_pvalue, e.weight) == ((0.0, 1.0) if exact else (1.0, 0.0))


def test_flat_target_is_a_perfect_fit():
    """A flat price gives zero returns: no residual at all, p = 0, F = inf, weight 1."""
    rng = np.random.default_rng(5)
    eng = vt.CausalEngine()
    feed(eng, "src", prices_from_returns(rng.normal(0, 0.01, 40)))
    feed(eng, "flat", [10.0] * 41)
    g = eng.build_causal_graph(["src", "flat"])
    by_pair = {(e.source, e.target): e for e in g.edges}
    e = by_pair[("src", "flat")]
    assert e.granger_pvalue == 0.0
    assert e.weight == 1.0
    # constant returns leave the lead-lag scan at 0 and carry no transfer entropy
    assert e.lag == 0
    assert e.transfer_entropy == 0.0


def test_min_observations_gate():
    rng = np.random.default_rng(9)
    eng = vt.CausalEngine()
    feed(eng, "a", prices_from_returns(rng.normal(0, 0.01, 29)))
    feed(eng, "b", prices_from_returns(rng.normal(0, 0.01, 40)))
    # 29 returns: below the default of 30, so no pair is evaluated
    assert eng.build_causal_graph(granger_pvalue_threshold=2.0).edges == []
    assert len(eng.build_causal_graph(granger_pvalue_threshold=2.0, min_observations=29).edges) == 2


# ---------------------------------------------------------------------------
# market lists and graph lifecycle


def test_market_list_defaults_and_explicit_ids():
    eng = vt.CausalEngine()
    feed(eng, "a", [1.0, 1.1, 1.2])
    feed(eng, "b", [2.0, 2.1])
    eng.update_price("only_price", 3.0)
    g = eng.build_causal_graph()
    assert sorted(g.markets) == ["a", "b"]
    g = eng.build_causal_graph(["a", "ghost", "a"], granger_pvalue_threshold=2.0, min_observations=0)
    assert g.markets == ["a", "ghost", "a"]
    # positions differ, so 'a' is paired with itself both ways; 'ghost' has no buffer
    assert [(e.source, e.target) for e in g.edges] == [("a", "a"), ("a", "a")]


def test_lifecycle_and_structural_break():
    eng = vt.CausalEngine()
    rng = np.random.default_rng(1)
    for k in "abc":
        feed(eng, k, prices_from_returns(rng.normal(0, 0.01, 40)))
    assert eng.causal_parents("a") == []
    assert eng.information_flow_map() == {}
    assert eng.detect_causal_break() is False

    g1 = eng.build_causal_graph(["a", "b"], granger_pvalue_threshold=2.0)
    assert eng.detect_causal_break(1.0) is False  # only one graph
    st = eng.status()
    assert (st["has_graph"], st["edge_count"], st["has_prev_graph"]) == (True, 2, False)
    assert g1.built_at > 1.6e9

    eng.build_causal_graph(["a", "b", "c"], granger_pvalue_threshold=2.0)
    # Jaccard of {ab, ba} against all six ordered pairs: 2 / 6
    assert eng.detect_causal_break(0.34) is True
    assert eng.detect_causal_break(0.33) is False
    assert eng.detect_causal_break(0.34) is True  # asking changes nothing
    assert eng.causal_parents("a") == ["b", "c"]
    flows = eng.information_flow_map()
    assert set(flows) == {"a", "b", "c"}
    assert [t for t, _ in flows["a"]] == ["b", "c"]
    assert all(isinstance(w, float) and 0.0 <= w <= 1.0 for _, w in flows["a"])

    # the same edge set again: similarity 1, never below a threshold up to 1.0
    eng.build_causal_graph(["a", "b", "c"], granger_pvalue_threshold=2.0)
    assert eng.detect_causal_break(1.0) is False

    # a build over one market still shifts the graphs; two empty graphs are no break
    eng.build_causal_graph(["a"])
    assert eng.status()["edge_count"] == 0
    assert eng.detect_causal_break(1.0) is True
    eng.build_causal_graph([])
    assert eng.status()["has_prev_graph"] is True
    assert eng.detect_causal_break(1.0) is False


def test_returned_graph_is_a_copy():
    eng = vt.CausalEngine()
    feed(eng, "a", [1.0, 1.1, 1.2])
    feed(eng, "b", [1.0, 1.3, 1.1])
    g = eng.build_causal_graph(granger_pvalue_threshold=2.0, min_observations=0)
    assert isinstance(g, vt.CausalGraph)
    assert all(isinstance(e, vt.CausalEdge) for e in g.edges)
    assert eng.status()["edge_count"] == len(g.edges) == 2


# ---------------------------------------------------------------------------
# Python face


def test_signatures_and_docs():
    C = vt.CausalEngine
    assert C.__text_signature__ == "()"
    assert C.__doc__.startswith("Causal discovery engine for market return series.\n\nMaintains rolling")
    assert C.build_causal_graph.__text_signature__ == (
        "($self, markets=None, granger_pvalue_threshold=0.05, te_threshold=0.01, min_observations=30)"
    )
    assert C.update_price.__text_signature__ == "($self, market_id, price)"
    assert C.detect_causal_break.__text_signature__ == "($self, jaccard_threshold=0.5)"
    assert C.information_flow_map.__doc__.endswith(
        "Return the full information flow map: source -> [(target, weight)]."
    )


def test_argument_errors_change_nothing():
    eng = vt.CausalEngine()
    with pytest.raises(TypeError, match="argument 'price'"):
        eng.update_price("m", "1.0")
    with pytest.raises(TypeError, match="argument 'markets'"):
        eng.build_causal_graph("ab")
    with pytest.raises(TypeError, match="argument 'market_id'"):
        eng.update_price(1, 1.0)
    with pytest.raises(OverflowError):
        eng.build_causal_graph(min_observations=-1)
    assert eng.status()["has_graph"] is False


def test_none_only_where_the_parameter_allows_it():
    # `markets` may be None; a parameter with a number as its default is converted
    # like any other value, so None is refused with the parameter named.
    eng = vt.CausalEngine()
    feed(eng, "a", [1.0, 1.1, 1.2])
    assert eng.build_causal_graph(None).edges == []
    with pytest.raises(TypeError, match="^argument 'granger_pvalue_threshold': "):
        eng.build_causal_graph(None, None)
    with pytest.raises(TypeError, match="^argument 'jaccard_threshold': "):
        eng.detect_causal_break(None)
