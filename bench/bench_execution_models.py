"""Execution and market-making models against numpy / pure-Python peers.

Run: PYTHONPATH=build/dev:python python bench/bench_execution_models.py
Prints the time of each side and the ratio peer / vantrel (above 1: vantrel faster).
"""
import math
import timeit

import numpy as np

import _vantrel as vt


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    print(f"{name:<34} vantrel {ours * 1e3:9.4f} ms   {peer_name} {peer * 1e3:9.4f} ms   ratio {peer / ours:7.2f}")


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
    args = (100.0, 0.05, 0.3, 1 / 252, 252, 2000, 7)
    report("generate_gbm_paths 2000x252", best(lambda: vt.generate_gbm_paths(*args), 3),
           best(lambda: gbm_numpy(*args), 3), "numpy")

    cfg = vt.HJBConfig(50, 2000)
    report("solve_hjb 2001x101", best(lambda: vt.solve_hjb(cfg), 3),
           best(lambda: hjb_numpy(50, 2000, 0.1, 0.3, 1.5, 0.01, 1.0), 3), "numpy")

    rng = np.random.default_rng(1)
    x = rng.normal(size=20000)
    y = np.roll(x, 1) + rng.normal(size=20000)
    xl, yl = x.tolist(), y.tolist()
    report("transfer_entropy n=20000 bins=10", best(lambda: vt.transfer_entropy(xl, yl, 1, 10), 10),
           best(lambda: te_numpy(x, y, 1, 10), 10), "numpy")

    report("reservation_price per call", best(lambda: vt.reservation_price(0.5, 10.0, 0.1, 0.2, 1.0), 200000),
           best(lambda: reservation_price_py(0.5, 10.0, 0.1, 0.2, 1.0), 200000), "python")


if __name__ == "__main__":
    main()
