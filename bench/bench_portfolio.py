"""Portfolio-model benchmarks: each native routine against a numpy/scipy/sklearn peer.

Run: PYTHONPATH=build/dev python bench/bench_portfolio.py
"""
import time

import numpy as np
from scipy.cluster import hierarchy
from scipy.spatial.distance import squareform

import _vantrel as vt


def timeit(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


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
    order = list(hierarchy.leaves_list(z))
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
    lam = (1 + np.sqrt(n / t)) ** 2 * w.mean()
    noise = w <= lam
    w2 = w.copy()
    if noise.any():
        w2[noise] = w[noise].mean()
    return v @ np.diag(w2) @ v.T


def report(name, ours, peer, peer_name):
    print(f"{name:<28} vantrel {ours * 1e3:9.2f} ms   {peer_name} {peer * 1e3:9.2f} ms   ratio {ours / peer:7.2f}")


def main():
    n = 200
    c = random_cov(n, 500)
    cl = c.tolist()
    report("hrp_weights (200 assets)", timeit(lambda: vt.hrp_weights(cl)), timeit(lambda: hrp_numpy(c)), "numpy/scipy")
    report(
        "denoise_covariance (200)",
        timeit(lambda: vt.denoise_covariance(cl, 500), repeat=1),
        timeit(lambda: denoise_numpy(c, 500)),
        "numpy eigh",
    )
    rng = np.random.default_rng(1)
    x = rng.normal(size=(2000, 50))
    y = x @ rng.normal(size=50) + rng.normal(size=2000)
    xl, yl = x.tolist(), y.tolist()
    try:
        from sklearn.linear_model import ElasticNet

        peer = timeit(lambda: ElasticNet(alpha=0.05, l1_ratio=0.5, tol=1e-6, max_iter=1000).fit(x, y))
        report("elastic_net_fit (2000x50)", timeit(lambda: vt.elastic_net_fit(xl, yl, 0.05, 0.5)), peer, "sklearn")
    except ImportError:
        print("elastic_net_fit: sklearn not installed, skipped")


if __name__ == "__main__":
    main()
