"""Covariance and correlation builders on the matrix-product kernel.

Each sum of products is the plain in-order loop over the observations, so the pairwise
correlations and the probability-weighted covariance are compared to the bit with a
pure-Python transcription of the two-pass computation (Python floats are the same IEEE
doubles, without fused operations). The Ledoit-Wolf shrinkage takes its beta term in a
rearranged form and is compared to the estimator computed term by term in extended
precision.
"""
import math

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def same(a, b):
    """Equal to the bit, NaN matching NaN."""
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


# ------------------------------------------------------------- pair correlations

def pair_correlation(a, b):
    """The two-pass pair correlation over the common leading part, in plain floats."""
    u = min(len(a), len(b))
    if u < 2:
        return 0.0, u
    sa = sb = 0.0
    for i in range(u):
        sa += a[i]
        sb += b[i]
    ma, mb = sa / u, sb / u
    sab = saa = sbb = 0.0
    for i in range(u):
        da, db = a[i] - ma, b[i] - mb
        sab += da * db
        saa += da * da
        sbb += db * db
    if saa < 1e-20 or sbb < 1e-20:
        return 0.0, u
    r = min(max(sab / (math.sqrt(saa) * math.sqrt(sbb)), -1.0), 1.0)
    return (r if math.isfinite(r) else 0.0), u


def rows_of(shape, seed):
    """Return series: `shape` is a list of lengths; a few special rows by name."""
    rng = np.random.default_rng(seed)
    common = rng.normal(size=max([n for n in shape if isinstance(n, int)] + [2]))
    rows = []
    for k, n in enumerate(shape):
        if n == "flat":
            rows.append([0.25] * 40)
        elif n == "nan":
            r = rng.normal(size=40).tolist()
            r[17] = NAN
            rows.append(r)
        elif n == "inf":
            r = rng.normal(size=40).tolist()
            r[3] = INF
            rows.append(r)
        elif n == "near_1e6":
            rows.append((1e6 + np.cumsum(rng.choice([-1e-4, 1e-4], 40))).tolist())
        else:
            rows.append((0.01 * (0.6 * common[:n] + rng.normal(size=n))).tolist())
    return rows


SHAPES = {
    "equal": [60] * 7,
    "equal_wide": [300] * 37,
    "ragged": [50, 30, 50, 2, 1, 0, 30, 45, 50, 29],
    "special": [40, "flat", "nan", 40, "inf", "near_1e6", "near_1e6", 25],
}


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_live_correlation_matrix_is_the_pairwise_computation_to_the_bit(name):
    rows = rows_of(SHAPES[name], len(name))
    ids = [f"m{i}" for i in range(len(rows))] + ["spare"]  # an id without a row is ignored
    got = vt.live_correlation_matrix(ids, rows)
    want = [(i, j) + pair_correlation(rows[i], rows[j]) for i in range(len(rows)) for j in range(i + 1, len(rows))]
    assert len(got) == len(want)
    for e, (i, j, r, u) in zip(got, want):
        assert (e.market_a, e.market_b, e.num_observations) == (f"m{i}", f"m{j}", u)
        assert same(e.correlation, r), (i, j, e.correlation, r)


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_find_decorrelated_is_the_pairwise_computation_to_the_bit(name):
    rows = rows_of(SHAPES[name], len(name) + 1)
    m = len(rows)
    want = []
    for v in range(m):
        total, top, count = 0.0, 0.0, 0
        for i in range(m):
            if i == v:
                continue
            a = abs(pair_correlation(rows[v], rows[i])[0])
            total += a
            if count == 0 or a > top:
                top = a
            count += 1
        avg = total / count if count else 0.0
        want.append((f"m{v}", avg, top, 1.0 - avg))
    want.sort(key=lambda t: -t[3])  # stable: ties keep market order
    got = vt.find_decorrelated([f"m{i}" for i in range(m)], rows, m)
    assert [(d.market_id, d.avg_correlation, d.max_correlation, d.diversification_score) for d in got] == want


def test_pair_correlations_agree_with_numpy_at_size():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(120, 500)) + 0.3 * rng.normal(size=500)
    got = vt.live_correlation_matrix([str(i) for i in range(120)], x.tolist())
    c = np.corrcoef(x)
    np.testing.assert_allclose([e.correlation for e in got], c[np.triu_indices(120, 1)], rtol=1e-12, atol=1e-14)


# ------------------------------------------------------------------ Ledoit-Wolf

def ledoit_wolf_oracle(x):
    """The estimator term by term (beta over every row and pair) in extended precision,
    from the centred returns as the estimator forms them: each column less its mean, the
    sum taken in row order in floats. (Beta moves at first order with the means: prices
    near 1e6 centred on exact means would give another beta in the eighth digit.)"""
    x = np.asarray(x, dtype=float)
    t, n = x.shape
    means = []
    for a in range(n):
        acc = 0.0
        for v in x[:, a].tolist():
            acc += v
        means.append(acc / t)
    y = (x - np.array(means)).astype(np.longdouble)
    s = (y.T @ y) / (t - 1)
    mu = np.trace(s) / n
    delta2 = ((s - mu * np.eye(n)) ** 2).sum()
    beta2 = sum(((np.outer(row, row) - s) ** 2).sum() for row in y) / (t * t)
    rho = min(max(beta2 / delta2, 0.0), 1.0) if delta2 > 1e-15 else 1.0
    return (s * (1 - rho) + mu * rho * np.eye(n)).astype(float), float(rho)


@pytest.mark.parametrize("t,n,scale", [(2, 1, 1.0), (2, 3, 1.0), (3, 5, 0.01), (40, 5, 0.01), (200, 30, 0.01),
                                       (60, 90, 0.02), (257, 33, 1.0), (100, 12, "near_1e6")])
def test_ledoit_wolf_matches_the_estimator_term_by_term(t, n, scale):
    rng = np.random.default_rng(t * 100 + n)
    x = rng.normal(size=(t, n)) @ (np.eye(n) + 0.3 * rng.normal(size=(n, n)))
    x = 1e6 + 1e-4 * x if scale == "near_1e6" else scale * x
    c, rho = vt.ledoit_wolf_shrinkage(x.tolist())
    want_c, want_rho = ledoit_wolf_oracle(x)
    assert rho == pytest.approx(want_rho, rel=1e-9, abs=1e-15)
    np.testing.assert_allclose(c, want_c, rtol=1e-10, atol=1e-14 * np.abs(want_c).max())
    assert np.array_equal(np.array(c), np.array(c).T)


@pytest.mark.parametrize("t,n", [(30, 6), (300, 41)])
def test_ledoit_wolf_sample_covariance_is_the_plain_two_pass_sum(t, n):
    # Given the intensity it returns, every entry is S * (1 - rho) + target * rho with S
    # the plain two-pass sample covariance, to the bit.
    x = np.random.default_rng(t + n).normal(size=(t, n)).tolist()
    c, rho = vt.ledoit_wolf_shrinkage(x)
    means = []
    for a in range(n):
        acc = 0.0
        for r in range(t):
            acc += x[r][a]
        means.append(acc / t)
    cols = [[x[r][a] - means[a] for r in range(t)] for a in range(n)]
    s = [[0.0] * n for _ in range(n)]
    for a in range(n):
        for b in range(a, n):
            acc = 0.0
            for r in range(t):
                acc += cols[a][r] * cols[b][r]
            s[a][b] = s[b][a] = acc / (t - 1)
    tr = 0.0
    for a in range(n):
        tr += s[a][a]
    mu = tr / n
    want = [[s[a][b] * (1.0 - rho) + (mu if a == b else 0.0) * rho for b in range(n)] for a in range(n)]
    assert c == want


def test_ledoit_wolf_non_finite_returns_give_what_the_estimator_gives():
    x = np.random.default_rng(5).normal(size=(20, 4))
    x[7, 2] = NAN
    c, rho = vt.ledoit_wolf_shrinkage(x.tolist())
    # the trace is NaN, so delta2 is NaN and the intensity is 1: every diagonal entry and
    # every entry of the NaN column's row and column is NaN, the other pairs 0.0
    assert rho == 1.0
    c = np.array(c)
    assert np.isnan(np.diag(c)).all()
    assert np.isnan(c[2]).all() and np.isnan(c[:, 2]).all()
    off = [c[a, b] for a in range(4) for b in range(4) if a != b and 2 not in (a, b)]
    assert off == [0.0] * len(off)


# ----------------------------------------------------- multi_ticker_hedge, posterior_covariance

def test_multi_ticker_hedge_weights_at_size_match_least_squares():
    rng = np.random.default_rng(8)
    k, m = 40, 700
    f = rng.normal(0, 0.01, size=(k, m))
    w_true = rng.normal(size=k)
    spot = w_true @ f + rng.normal(0, 0.001, m)
    res = vt.multi_ticker_hedge(spot.tolist(), f.tolist(), [f"h{i}" for i in range(k)])
    fc = f - f.mean(axis=1, keepdims=True)
    want = np.linalg.solve(fc @ fc.T, fc @ (spot - spot.mean()))
    np.testing.assert_allclose(res.weights, want, rtol=1e-8)


def test_posterior_covariance_is_the_weighted_sum_to_the_bit():
    rng = np.random.default_rng(12)
    k, v = 61, 27
    probs = rng.dirichlet(np.ones(k)).tolist()
    sc = rng.normal(size=(k, v)).tolist()
    sc[5] = sc[5] + [99.0, 98.0]  # longer scenarios: the extra values are not read
    got = vt.posterior_covariance(probs, sc)
    mu = [0.0] * v
    for d in range(v):
        for s in range(k):
            mu[d] += probs[s] * sc[s][d]
    want = [[0.0] * v for _ in range(v)]
    for s in range(k):
        for d in range(v):
            for e in range(d + 1):
                u = probs[s] * (sc[s][d] - mu[d]) * (sc[s][e] - mu[e])
                want[d][e] += u
                if e != d:
                    want[e][d] += u
    assert got == want
