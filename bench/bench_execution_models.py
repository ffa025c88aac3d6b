"""Execution and market-making models against vectorised numpy and plain Python.

GBM paths (returned as lists, as ours are), the HJB recursion vectorised over the
inventory grid, transfer entropy by numpy histogramming, and the reservation price
against plain Python for one value and numpy for 10,000. Our side takes lists, the
peers numpy arrays, both made outside the timing.

Run: PYTHONPATH=build/dev python bench/bench_execution_models.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import math

import numpy as np

import _vantrel as vt


def gbm_numpy(s0, mu, sigma, dt, n_steps, n_paths, seed):
    z = np.random.default_rng(seed).standard_normal((n_paths, n_steps - 1))
    inc = (mu - 0.5 * sigma * sigma) * dt + sigma * math.sqrt(dt) * z
    out = np.empty((n_paths, n_steps))
    out[:, 0] = s0
    out[:, 1:] = s0 * np.exp(np.cumsum(inc, axis=1))
    return out.tolist()


def hjb_numpy(Q, N, gamma, sigma, kappa, alpha, T):
    q = np.arange(-Q, Q + 1, dtype=float)
    dt = T / N
    b = (1 / kappa) * np.log(1 + kappa / gamma)
    V = np.zeros((N + 1, 2 * Q + 1))
    B = np.zeros_like(V)
    A = np.zeros_like(V)
    V[N] = -alpha * q**2
    for t in range(N - 1, -1, -1):
        s = q * gamma * sigma**2 * ((N - t) * dt) / (2 * kappa)
        bid, ask = np.maximum(b + s, 1e-4), np.maximum(b - s, 1e-4)
        B[t], A[t] = bid, ask
        nxt = V[t + 1]
        v = nxt.copy()
        v[:-1] += alpha * np.exp(-kappa * bid[:-1]) * dt * (bid[:-1] + nxt[1:] - nxt[:-1])
        v[1:] += alpha * np.exp(-kappa * ask[1:]) * dt * (ask[1:] + nxt[:-1] - nxt[1:])
        V[t] = v - 0.5 * gamma * sigma**2 * q**2 * dt
    return B, A, V


def bins(v, b):
    lo, hi = v.min(), v.max()
    return np.minimum(np.floor((v - lo) / max(hi - lo, 1e-15) * b).astype(np.int64), b - 1)


def te_numpy(x, y, lag, b):
    yn, yc, xc = bins(y[lag:], b), bins(y[:-lag], b), bins(x[:-lag], b)
    n3 = np.zeros((b, b, b))
    np.add.at(n3, (yn, yc, xc), 1)
    p3 = n3 / len(yn)
    p_ny = p3.sum(axis=2, keepdims=True)
    p_yx = p3.sum(axis=0, keepdims=True)
    p_y = p3.sum(axis=(0, 2), keepdims=True)
    m = p3 > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        return max(float(np.sum(p3[m] * np.log((p_y * p3 / (p_yx * p_ny))[m]))), 0.0)


def reservation_price_py(mid, inventory, gamma, volatility, time_horizon):
    if not math.isfinite(mid):
        return 0.0
    if not all(map(math.isfinite, (inventory, gamma, volatility, time_horizon))):
        return mid
    return mid - ((inventory * gamma * volatility * volatility) * time_horizon)


def main():
    header("execution and market-making models")
    # (the two sides draw from different generators: the paths are not compared value by value)
    for paths in (200, 2000):
        args = (100.0, 0.05, 0.3, 1 / 252, 252, paths, 7)
        compare("generate_gbm_paths, 252 steps", paths, lambda: vt.generate_gbm_paths(*args),
                lambda: gbm_numpy(*args), "numpy", repeat=5)

    for steps in (200, 2000):
        cfg = vt.HJBConfig(50, steps)
        res, (bid, ask, value) = vt.solve_hjb(cfg), hjb_numpy(50, steps, 0.1, 0.3, 1.5, 0.01, 1.0)
        agree("solve_hjb", [res.value_function, res.bid_deltas, res.ask_deltas], [value, bid, ask], rtol=1e-12)
        compare("solve_hjb, inventory -50..50", steps, lambda: vt.solve_hjb(cfg),
                lambda: hjb_numpy(50, steps, 0.1, 0.3, 1.5, 0.01, 1.0), "numpy", repeat=5)

    rng = np.random.default_rng(1)
    for n in (2000, 20000):
        x = rng.normal(size=n)
        y = np.roll(x, 1) + rng.normal(size=n)
        xl, yl = x.tolist(), y.tolist()
        agree("transfer_entropy", vt.transfer_entropy(xl, yl, 1, 10), te_numpy(x, y, 1, 10), rtol=1e-12)
        compare("transfer_entropy, 10 bins", n, lambda: vt.transfer_entropy(xl, yl, 1, 10),
                lambda: te_numpy(x, y, 1, 10), "numpy", repeat=7, number=5)

    compare("reservation_price", 1, lambda: vt.reservation_price(0.5, 10.0, 0.1, 0.2, 1.0),
            lambda: reservation_price_py(0.5, 10.0, 0.1, 0.2, 1.0), "Python", repeat=7, number=100_000)
    mids = rng.uniform(0.2, 0.8, 10_000)
    inv = rng.uniform(-50, 50, 10_000)
    ml, il = mids.tolist(), inv.tolist()
    agree("reservation_price", [vt.reservation_price(m, q, 0.1, 0.2, 1.0) for m, q in zip(ml, il)],
          mids - inv * 0.1 * 0.2 * 0.2 * 1.0, rtol=1e-15)
    compare("reservation_price (loop of calls)", 10_000,
            lambda: [vt.reservation_price(m, q, 0.1, 0.2, 1.0) for m, q in zip(ml, il)],
            lambda: mids - inv * 0.1 * 0.2 * 0.2 * 1.0, "numpy", repeat=7, number=5, unit="per 10,000 values")


if __name__ == "__main__":
    main()
