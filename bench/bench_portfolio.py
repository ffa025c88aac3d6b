"""Portfolio models against numpy, scipy and scikit-learn.

HRP against scipy's single linkage and numpy bisection; denoising and detoning
against numpy's eigh and the same clipping; the elastic net against scikit-learn's
ElasticNet (the same objective and coordinate descent), with scikit-learn's
tolerance tightened until its coefficients are at least as accurate as ours.
Our side takes lists (its API), the peers numpy arrays, both made outside the timing.

Run: PYTHONPATH=build/dev python bench/bench_portfolio.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import numpy as np
from scipy.cluster import hierarchy
from scipy.spatial.distance import squareform
from sklearn.linear_model import ElasticNet

import _vantrel as vt


def random_cov(n, t, seed=0):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(t, 5))
    x = f @ rng.normal(size=(5, n)) + rng.normal(size=(t, n))
    return np.cov(x.T)


def hrp_numpy(c):
    sd = np.sqrt(np.diag(c))
    r = np.clip(c / np.outer(sd, sd), -1, 1)
    d = np.sqrt(np.clip((1 - r) / 2, 0, None))
    np.fill_diagonal(d, 0)
    z = hierarchy.linkage(squareform(d, checks=False), method="single")
    # leaves left to right, the child holding the lower asset index first at each merge
    n = len(c)
    low = list(range(n)) + [0] * (n - 1)
    kids = {}
    for k, (a, b, _, _) in enumerate(z):
        a, b = int(a), int(b)
        low[n + k] = min(low[a], low[b])
        kids[n + k] = (a, b) if low[a] < low[b] else (b, a)
    order, stack = [], [2 * n - 2]
    while stack:
        x = stack.pop()
        if x < n:
            order.append(x)
        else:
            stack += [kids[x][1], kids[x][0]]
    w = np.ones(len(order))
    items = [order]
    while items:
        nxt = []
        for it in items:
            if len(it) < 2:
                continue
            h = len(it) // 2
            parts = (it[:h], it[h:])
            v = []
            for p in parts:
                sub = c[np.ix_(p, p)]
                iv = 1 / np.diag(sub)
                iv /= iv.sum()
                v.append(iv @ sub @ iv)
            a = 1 - v[0] / (v[0] + v[1])
            w[parts[0]] *= a
            w[parts[1]] *= 1 - a
            nxt += list(parts)
        items = nxt
    return w / w.sum()


def denoise_numpy(c, t):
    n = len(c)
    w, v = np.linalg.eigh(c)
    lam = (1 + np.sqrt(n / t)) ** 2 * max(w.sum() / n, 1e-15)
    noise = w <= lam
    w2 = w.copy()
    if noise.any():
        w2[noise] = w[noise].mean()
    return (v * w2) @ v.T


def detone_numpy(c):
    w, v = np.linalg.eigh(c)
    return c - w[-1] * np.outer(v[:, -1], v[:, -1])


def bench_hrp_and_cleaning():
    header("HRP, denoising, detoning")
    for n in (30, 300):
        c = random_cov(n, 2 * n + 200, seed=n)
        cl = c.tolist()
        agree("hrp_weights", vt.hrp_weights(cl).weights, hrp_numpy(c), rtol=1e-9)
        compare("hrp_weights", n, lambda: vt.hrp_weights(cl), lambda: hrp_numpy(c), "numpy/scipy", repeat=5)
        t = 2 * n + 200
        agree("denoise_covariance", vt.denoise_covariance(cl, t).covariance, denoise_numpy(c, t), rtol=0, atol=1e-10)
        compare("denoise_covariance (.covariance)", n, lambda: vt.denoise_covariance(cl, t).covariance,
                lambda: denoise_numpy(c, t),
                "numpy eigh", repeat=5)
        agree("detone_covariance", vt.detone_covariance(cl), detone_numpy(c), rtol=0, atol=1e-10)
        compare("detone_covariance", n, lambda: vt.detone_covariance(cl), lambda: detone_numpy(c), "numpy eigh",
                repeat=5)


def bench_elastic_net():
    header("elastic net (alpha 0.05, l1_ratio 0.5; ours: max_iter 1000, tol 1e-6)")
    for n, p in ((2000, 50), (20000, 50)):
        rng = np.random.default_rng(1)
        x = rng.normal(size=(n, p))
        y = x @ rng.normal(size=p) + rng.normal(size=n)
        xl, yl = x.tolist(), y.tolist()
        exact = ElasticNet(alpha=0.05, l1_ratio=0.5, tol=1e-14, max_iter=100_000).fit(x, y).coef_
        mine = vt.elastic_net_fit(xl, yl, 0.05, 0.5)
        err = np.abs(np.array(mine.coefficients) - exact).max()
        for tol in (1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10):
            model = ElasticNet(alpha=0.05, l1_ratio=0.5, tol=tol, max_iter=1000)
            if np.abs(model.fit(x, y).coef_ - exact).max() <= err:
                break
        agree("elastic_net_fit", mine.coefficients, model.coef_, rtol=0, atol=2 * err + 1e-12)
        compare("elastic_net_fit", f"{n}x{p}", lambda: vt.elastic_net_fit(xl, yl, 0.05, 0.5),
                lambda: model.fit(x, y), f"sklearn tol={tol:g}", repeat=5)


if __name__ == "__main__":
    bench_hrp_and_cleaning()
    bench_elastic_net()
