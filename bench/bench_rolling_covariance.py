"""Rolling windows and covariance builders against the libraries that do the same job.

Rolling correlation against pandas' rolling `.corr` and the cumulative-sum formula in
numpy; rolling volatility against pandas' rolling `.std(ddof=0)` of the log returns; the
variance ratio against numpy's cumulative sums of the returns; the Ledoit-Wolf shrinkage
against the same estimator in numpy matrix products (and scikit-learn's LedoitWolf,
timed only: it divides the sample covariance by T and shrinks by its own formula); the
correlation of every pair of markets against numpy.corrcoef (for find_decorrelated,
followed by the mean and largest absolute correlation per market). Each at the sizes the
slow paths were measured at and at a size a decade apart. Our side takes lists (its
API), the peers numpy arrays or pandas Series, both made outside the timing; each side
returns its own kind of result (ours: lists).

Run: PYTHONPATH=build/dev python bench/bench_rolling_covariance.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import numpy as np
import pandas as pd
from sklearn.covariance import LedoitWolf

import _vantrel as vt


def walk(n, seed):
    """Prices of a random walk that stays within a factor of a few of 100 over 1M steps."""
    rng = np.random.default_rng(seed)
    return 100.0 * np.exp(np.cumsum(rng.normal(0, 0.0005, n)))


def returns(n, seed):
    """Two return series with a correlation near 0.6."""
    rng = np.random.default_rng(seed)
    common = rng.normal(0, 0.01, n)
    return common + rng.normal(0, 0.01, n), common + rng.normal(0, 0.01, n)


def corr_cumsum(a, b, w):
    """Rolling sample correlation from cumulative sums of the values less their first."""
    x, y = a - a[0], b - b[0]

    def window_sums(v):
        c = np.concatenate(([0.0], np.cumsum(v)))
        return c[w:] - c[:-w]

    sx, sy = window_sums(x), window_sums(y)
    sxx, syy, sxy = window_sums(x * x), window_sums(y * y), window_sums(x * y)
    cov = sxy - sx * sy / w
    vx, vy = sxx - sx * sx / w, syy - sy * sy / w
    with np.errstate(all="ignore"):
        r = cov / np.sqrt(vx * vy)
    return np.where(np.isfinite(r), r, 0.0)


def bench_rolling():
    header("rolling windows (correlation of two return series, volatility of a random walk's prices)")
    for n in (100_000, 1_000_000):
        a, b = returns(n, 1)
        al, bl = a.tolist(), b.tolist()
        sa, sb = pd.Series(a), pd.Series(b)
        for w in (60, 600, 3000):
            # (both peers keep running sums over the whole series: they drift by about 1e-11 here)
            ours = vt.rolling_correlation(al, bl, w)
            agree("rolling_correlation", ours, sa.rolling(w).corr(sb).to_numpy()[w - 1:], atol=1e-9)
            agree("rolling_correlation", ours, corr_cumsum(a, b, w), atol=1e-9)
            compare(f"rolling_correlation, window {w}", n, lambda: vt.rolling_correlation(al, bl, w),
                    lambda: sa.rolling(w).corr(sb).to_numpy()[w - 1:], "pandas")
            compare(f"rolling_correlation, window {w}", n, lambda: vt.rolling_correlation(al, bl, w),
                    lambda: corr_cumsum(a, b, w), "numpy cumsum")
        p = walk(n, 2)
        pl, sp = p.tolist(), pd.Series(p)
        for w in (20, 2000):
            agree("rolling_vol", vt.rolling_vol(pl, w, False), np.log(sp).diff().rolling(w).std(ddof=0).to_numpy()[w:])
            compare(f"rolling_vol, window {w}", n, lambda: vt.rolling_vol(pl, w, False),
                    lambda: np.log(sp).diff().rolling(w).std(ddof=0).to_numpy()[w:], "pandas")


def variance_ratio_numpy(r, q):
    n = len(r)
    v1 = r.var(ddof=1)
    c = np.concatenate(([0.0], np.cumsum(r - r.mean())))
    sums = c[q:] - c[:-q]
    return sums.var(ddof=1) / (v1 * q)


def bench_variance_ratio():
    header("variance ratio (overlapping sums of `period` returns)")
    rng = np.random.default_rng(3)
    for n in (100_000, 1_000_000):
        r = rng.normal(0, 0.01, n)
        rl = r.tolist()
        for q in (20, 2000):
            agree("variance_ratio", vt.variance_ratio(rl, q), variance_ratio_numpy(r, q), rtol=1e-9)
            compare(f"variance_ratio, period {q}", n, lambda: vt.variance_ratio(rl, q),
                    lambda: variance_ratio_numpy(r, q), "numpy cumsum")


def ledoit_wolf_numpy(x):
    """The same estimator in numpy matrix products: S with T - 1, beta from the row norms."""
    t, n = x.shape
    y = x - x.mean(axis=0)
    s = (y.T @ y) / (t - 1)
    mu = np.trace(s) / n
    delta2 = ((s - mu * np.eye(n)) ** 2).sum()
    q = (y * y).sum(axis=1)
    beta2 = ((q * q).sum() - (t - 2) * (s * s).sum()) / (t * t)
    rho = min(max(beta2 / delta2, 0.0), 1.0) if delta2 > 1e-15 else 1.0
    return s * (1 - rho) + mu * rho * np.eye(n), rho


def bench_shrinkage():
    header("Ledoit-Wolf shrinkage of 1,000 returns of N assets")
    rng = np.random.default_rng(4)
    for n in (50, 250, 500, 1000):
        x = rng.normal(0, 0.01, size=(1000, 5)) @ rng.normal(size=(5, n)) + rng.normal(0, 0.01, size=(1000, n))
        xl = x.tolist()
        c, rho = vt.ledoit_wolf_shrinkage(xl)
        want_c, want_rho = ledoit_wolf_numpy(x)
        agree("ledoit_wolf_shrinkage", [rho], [want_rho], rtol=1e-9)
        agree("ledoit_wolf_shrinkage", c, want_c, rtol=1e-9, atol=1e-15)
        compare("ledoit_wolf_shrinkage", f"1000x{n}", lambda: vt.ledoit_wolf_shrinkage(xl),
                lambda: ledoit_wolf_numpy(x), "numpy matmul", repeat=5)
        compare("ledoit_wolf_shrinkage", f"1000x{n}", lambda: vt.ledoit_wolf_shrinkage(xl),
                lambda: LedoitWolf().fit(x).covariance_, "scikit-learn", repeat=5)


def decorrelated_numpy(y):
    c = np.abs(np.corrcoef(y))
    np.fill_diagonal(c, np.nan)
    return np.nanmean(c, axis=1), np.nanmax(c, axis=1)


def bench_pair_correlations():
    header("correlation of every pair of markets (1,000 returns each)")
    rng = np.random.default_rng(5)
    for m in (20, 200):
        y = 0.5 * rng.normal(size=(1, 1000)) + rng.normal(size=(m, 1000))
        yl = y.tolist()
        ids = [f"market-{i}" for i in range(m)]
        got = [e.correlation for e in vt.live_correlation_matrix(ids, yl)]
        agree("live_correlation_matrix", got, np.corrcoef(y)[np.triu_indices(m, 1)], rtol=1e-12, atol=1e-14)
        compare("live_correlation_matrix", f"{m}x1000", lambda: vt.live_correlation_matrix(ids, yl),
                lambda: np.corrcoef(y), "numpy corrcoef")
        res = {d.market_id: d for d in vt.find_decorrelated(ids, yl, m)}
        avg, top = decorrelated_numpy(y)
        agree("find_decorrelated", [res[i].avg_correlation for i in ids], avg, rtol=1e-12)
        agree("find_decorrelated", [res[i].max_correlation for i in ids], top, rtol=1e-12)
        compare("find_decorrelated", f"{m}x1000", lambda: vt.find_decorrelated(ids, yl, 5),
                lambda: decorrelated_numpy(y), "numpy corrcoef")


if __name__ == "__main__":
    bench_rolling()
    bench_variance_ratio()
    bench_shrinkage()
    bench_pair_correlations()
