"""numpy arrays as arguments, HRP at scale and copula selection, against their peers.

- dollar_bars on ticks held in numpy arrays against the same ticks in lists, and
  against numpy (a binary search on the running dollar value per bar);
- elastic_net_fit on a numpy design matrix against the same rows in lists, and against
  scikit-learn's ElasticNet (the same objective and coordinate descent, its tolerance
  tightened until its coefficients are at least as accurate as ours);
- hrp_weights against PyPortfolioOpt's HRPOpt (single linkage, given the covariance);
- best_copula against statsmodels' five copulas of the same families, each fitted by
  scipy's bounded scalar minimiser over the same interval to our tolerance (1e-8), the
  lowest AIC kept.

Arrays, lists and the peers' inputs are made outside the timing.

Run: PYTHONPATH=build/dev python bench/bench_arrays_hrp_copula.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, best_of, compare, header, report

import warnings

import numpy as np
import pandas as pd
import scipy.cluster.hierarchy as sch
from scipy.optimize import minimize_scalar
from scipy.spatial.distance import squareform
from sklearn.linear_model import ElasticNet
from statsmodels.distributions.copula.api import (ClaytonCopula, FrankCopula, GaussianCopula, GumbelCopula,
                                                  StudentTCopula)

import _vantrel as vt

# PyPortfolioOpt reads a private table of linkage methods that newer scipy releases no
# longer carry; give it back (it only checks the method name against it).
if not hasattr(sch, "_LINKAGE_METHODS"):
    sch._LINKAGE_METHODS = {m: i for i, m in enumerate(
        ("single", "complete", "average", "centroid", "median", "ward", "weighted"))}
from pypfopt import HRPOpt  # noqa: E402


def numpy_dollar_bars(ts, px, vol, threshold):
    """Bars that close at the first tick taking the bar's dollar value (price x volume)
    to the threshold, the count starting afresh in the next bar; a last partial bar is
    kept. One binary search on the running dollar value per bar."""
    cum = np.cumsum(px * vol)
    cum_v = np.cumsum(vol)
    out, i, n, base, base_v = [], 0, len(px), 0.0, 0.0
    while i < n:
        j = min(int(np.searchsorted(cum, base + threshold, "left")), n - 1)
        seg = px[i : j + 1]
        v = cum_v[j] - base_v
        out.append((ts[i], seg[0], seg.max(), seg.min(), seg[-1], v, (cum[j] - base) / v, j + 1 - i))
        base, base_v, i = cum[j], cum_v[j], j + 1
    return out


def bar_rows(bars):
    return [(b.timestamp, b.open, b.high, b.low, b.close, b.volume, b.vwap, b.n_ticks) for b in bars]


def bench_dollar_bars():
    header("dollar_bars from numpy arrays and from lists (about 100 ticks a bar)")
    rng = np.random.default_rng(1)
    for n in (100_000, 1_000_000):
        ts = np.arange(n, dtype=float)
        px = 100.0 + np.cumsum(rng.normal(0.0, 0.05, n))
        vol = rng.exponential(3.0, n)
        threshold = 100 * float(np.mean(px * vol))
        tl, pl, vl = ts.tolist(), px.tolist(), vol.tolist()
        agree("dollar_bars", bar_rows(vt.dollar_bars(ts, px, vol, threshold)),
              numpy_dollar_bars(ts, px, vol, threshold), rtol=1e-9)
        agree("dollar_bars (lists)", bar_rows(vt.dollar_bars(tl, pl, vl, threshold)),
              bar_rows(vt.dollar_bars(ts, px, vol, threshold)), rtol=0, atol=0)
        arrays = best_of(lambda: vt.dollar_bars(ts, px, vol, threshold))
        lists = best_of(lambda: vt.dollar_bars(tl, pl, vl, threshold))
        peer = best_of(lambda: numpy_dollar_bars(ts, px, vol, threshold))
        report("dollar_bars (arrays)", n, arrays, peer, "numpy")
        report("dollar_bars (lists)", n, lists, peer, "numpy")
        report("dollar_bars: arrays against lists", n, arrays, lists, "vantrel (lists)")


def bench_elastic_net():
    header("elastic_net_fit from a numpy matrix and from lists (alpha 0.05, l1_ratio 0.5; ours: tol 1e-6)")
    for n, p in ((2_000, 50), (20_000, 50)):
        rng = np.random.default_rng(1)
        x = rng.normal(size=(n, p))
        y = x @ rng.normal(size=p) + rng.normal(size=n)
        xl, yl = x.tolist(), y.tolist()
        exact = ElasticNet(alpha=0.05, l1_ratio=0.5, tol=1e-14, max_iter=100_000).fit(x, y).coef_
        mine = vt.elastic_net_fit(x, y, 0.05, 0.5)
        assert mine.coefficients == vt.elastic_net_fit(xl, yl, 0.05, 0.5).coefficients
        err = np.abs(np.array(mine.coefficients) - exact).max()
        for tol in (1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10):
            model = ElasticNet(alpha=0.05, l1_ratio=0.5, tol=tol, max_iter=1000)
            if np.abs(model.fit(x, y).coef_ - exact).max() <= err:
                break
        agree("elastic_net_fit", mine.coefficients, model.coef_, rtol=0, atol=2 * err + 1e-12)
        size = f"{n}x{p}"
        arrays = best_of(lambda: vt.elastic_net_fit(x, y, 0.05, 0.5))
        lists = best_of(lambda: vt.elastic_net_fit(xl, yl, 0.05, 0.5))
        peer = best_of(lambda: model.fit(x, y))
        report("elastic_net_fit (arrays)", size, arrays, peer, f"sklearn tol={tol:g}")
        report("elastic_net_fit (lists)", size, lists, peer, f"sklearn tol={tol:g}")
        report("elastic_net_fit: arrays against lists", size, arrays, lists, "vantrel (lists)")


def random_cov(n, t, seed):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(t, 5))
    x = f @ rng.normal(size=(5, n)) + rng.normal(size=(t, n))
    return np.cov(x.T)


def merged_sets(rows, n):
    """The clusters a linkage forms, as sets of assets (whatever the order of merges)."""
    leaves = [frozenset([i]) for i in range(n)]
    for a, b, *_ in rows:
        leaves.append(leaves[int(a)] | leaves[int(b)])
    return set(leaves[n:])


def bench_hrp():
    header("hrp_weights against PyPortfolioOpt's HRPOpt (a covariance array; a DataFrame for the peer)")
    for n in (100, 250, 500, 1_000, 2_000):
        c = random_cov(n, 2 * n + 200, seed=n)
        df = pd.DataFrame(c)
        ours = vt.hrp_weights(c)
        # The same computation: the clusters of scipy's single linkage on the same
        # distances (HRPOpt rounds correlations to 6 decimals first, so only its merge
        # distances are compared, to that), and HRPOpt's bisection along our order.
        sd = np.sqrt(np.diag(c))
        d = np.sqrt(np.clip((1 - np.clip(c / np.outer(sd, sd), -1, 1)) / 2, 0, None))
        np.fill_diagonal(d, 0)
        z = sch.linkage(squareform(d, checks=False), method="single")
        assert merged_sets(ours.linkage, n) == merged_sets(z, n), "hrp_weights: clusters differ from scipy's"
        peer = HRPOpt(cov_matrix=df)
        peer.optimize()
        agree("hrp_weights (merge distances)", [r[2] for r in ours.linkage], peer.clusters[:, 2], rtol=0, atol=2e-6)
        agree("hrp_weights", ours.weights,
              HRPOpt._raw_hrp_allocation(df, list(ours.sorted_indices)).sort_index().values, rtol=1e-9)
        compare("hrp_weights", n, lambda: vt.hrp_weights(c), lambda: HRPOpt(cov_matrix=df).optimize(),
                "PyPortfolioOpt", repeat=3)


BOUNDS = {"Gaussian": (-0.999, 0.999), "StudentT": (-0.999, 0.999), "Clayton": (0.01, 20.0),
          "Gumbel": (1.01, 20.0), "Frank": (-20.0, 20.0)}


def statsmodels_best_copula(uv):
    """Each family's log-likelihood summed from statsmodels' logpdf, maximised by scipy's
    bounded minimiser over our interval (a non-finite sum, as statsmodels' Frank gives for
    a negative parameter, counted as the worst); the family of the lowest AIC, earlier
    ones first on ties. Returns (family name, parameter) of every family and the best."""
    logpdf = {
        "Gaussian": lambda th: GaussianCopula(corr=th).logpdf(uv),
        "StudentT": lambda th: StudentTCopula(corr=th, df=4).logpdf(uv),
        "Clayton": lambda th: ClaytonCopula().logpdf(uv, args=(th,)),
        "Gumbel": lambda th: GumbelCopula().logpdf(uv, args=(th,)),
        "Frank": lambda th: FrankCopula().logpdf(uv, args=(th,)),
    }
    fits = []
    for name, f in logpdf.items():
        def negll(th, f=f):
            s = -np.sum(f(th))
            return s if np.isfinite(s) else 1e18
        r = minimize_scalar(negll, bounds=BOUNDS[name], method="bounded", options={"xatol": 1e-8})
        fits.append((name, r.x, 2 + 2 * r.fun))
    best = min(fits, key=lambda t: t[2])
    return fits, best


def bench_best_copula():
    header("best_copula against statsmodels copulas + scipy's bounded minimiser (pseudo-observations)")
    families = list(BOUNDS)
    for n in (4_000, 40_000):
        s = vt.copula_sample(vt.CopulaFamily.Gaussian, 0.5, n, 11)
        u = vt.rank_transform([a for a, _ in s])
        v = vt.rank_transform([b for _, b in s])
        uv = np.column_stack([u, v])
        fits, best = statsmodels_best_copula(uv)
        mine = vt.best_copula(u, v)
        assert repr(mine.family).split(".")[-1] == best[0], (mine.family, best)
        each = [vt.fit_copula(u, v, getattr(vt.CopulaFamily, name)).parameter for name in families]
        agree("best_copula (each family's parameter)", each, [p for _, p, _ in fits], rtol=1e-6, atol=1e-7)
        compare("best_copula, 5 families", n, lambda: vt.best_copula(u, v),
                lambda: statsmodels_best_copula(uv), "statsmodels+scipy", repeat=3)


if __name__ == "__main__":
    warnings.simplefilter("ignore")  # the peers' runtime warnings on the way through their searches
    bench_dollar_bars()
    bench_elastic_net()
    bench_hrp()
    bench_best_copula()
