"""Time-series model benchmarks against plain numpy implementations.

Run after a build, e.g. PYTHONPATH=build/dev python bench/bench_stats.py
Prints the time per call of each side and the ratio numpy / vantrel.
"""

import math
import time

import numpy as np

import _vantrel as vt


def best_of(fn, repeat=5, number=1):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, ours, theirs):
    print(f"{name:<44} vantrel {ours * 1e3:9.3f} ms   numpy {theirs * 1e3:9.3f} ms   ratio {theirs / ours:6.2f}x")


# --- HMM forward-backward ----------------------------------------------------


def numpy_forward_backward(x, pi, A, means, variances):
    T, n = len(x), len(pi)
    dens = np.exp(-0.5 * (np.log(variances) + math.log(2 * math.pi) + (x[:, None] - means) ** 2 / variances))
    alpha = np.empty((T, n))
    beta = np.empty((T, n))
    c = np.empty(T)
    a = pi * dens[0]
    c[0] = 1 / a.sum()
    alpha[0] = a * c[0]
    for t in range(1, T):
        a = (alpha[t - 1] @ A) * dens[t]
        c[t] = 1 / a.sum()
        alpha[t] = a * c[t]
    beta[-1] = c[-1]
    for t in range(T - 2, -1, -1):
        beta[t] = c[t] * (A @ (dens[t + 1] * beta[t + 1]))
    g = alpha * beta
    return g / g.sum(axis=1, keepdims=True)


def bench_hmm():
    rng = np.random.default_rng(0)
    x = np.concatenate([rng.standard_normal(2500) * 0.01, rng.standard_normal(2500) * 0.04])
    for n in (2, 4):
        model = vt.MarkovRegimeModel(n)
        model.fit(x.tolist(), 20)
        params = model.emission_params()
        pi = np.asarray(model.filtered_probs())
        A = np.asarray(model.transition_matrix())
        means = np.array([m for m, _ in params])
        variances = np.array([v for _, v in params])
        xs = x.tolist()
        ours = best_of(lambda: model.smooth(xs))
        theirs = best_of(lambda: numpy_forward_backward(x, pi, A, means, variances))
        np.testing.assert_allclose(model.smooth(xs), numpy_forward_backward(x, pi, A, means, variances), atol=1e-8)
        report(f"HMM smooth, T=5000, {n} states", ours, theirs)


# --- Kalman update loop --------------------------------------------------------


def bench_kalman():
    rng = np.random.default_rng(1)
    for n, m in ((2, 1), (4, 2), (8, 4)):
        F = np.eye(n) + 0.05 * rng.standard_normal((n, n))
        H = rng.standard_normal((m, n))
        Q = 0.01 * np.eye(n)
        R = 0.5 * np.eye(m)
        zs = rng.standard_normal((500, m))
        zl = zs.tolist()

        def ours():
            f = vt.KalmanFilter(n, m)
            f.set_transition(F.tolist())
            f.set_observation(H.tolist())
            for z in zl:
                f.predict()
                f.update(z)

        def theirs():
            x, P, I = np.zeros(n), np.eye(n), np.eye(n)
            for z in zs:
                x = F @ x
                P = F @ P @ F.T + Q
                S = H @ P @ H.T + R
                K = P @ H.T @ np.linalg.inv(S)
                x = x + K @ (z - H @ x)
                A = I - K @ H
                P = A @ P @ A.T + K @ R @ K.T

        report(f"Kalman predict+update x500, n={n} m={m}", best_of(ours), best_of(theirs))


# --- BOCPD at 2000 run lengths -------------------------------------------------


def bench_bocpd():
    from scipy.special import gammaln

    # A tight prior and constant data keep every run length alive up to the cap.
    det = vt.BocpdDetector(1e9, 0.0, 1.0, 1000.0, 1000.0)
    det.run_batch([0.0] * 2100)
    runs = len(det.run_length_distribution())
    h = 1e-9
    p = np.asarray(det.run_length_distribution())
    r = np.arange(runs, dtype=float)
    mu, kappa, alpha, beta = np.zeros(runs), 1.0 + r, 1000.0 + r / 2, np.full(runs, 1000.0)

    def numpy_step(x, p, mu, kappa, alpha, beta):
        s = (kappa + 1) * beta / (kappa * alpha)
        nu = 2 * alpha
        lp = gammaln((nu + 1) / 2) - gammaln(nu / 2) - 0.5 * np.log(nu * np.pi * s) - (nu + 1) / 2 * np.log1p(
            (x - mu) ** 2 / (nu * s)
        )
        lw = np.log(np.maximum(p, 1e-300)) + lp
        m = lw.max()
        w = np.exp(lw - m)
        q = np.concatenate([[h * w.sum()], (1 - h) * w])
        q /= q.sum()
        q[0] += q[2000:].sum()
        q = q[:2000]
        return q / q.sum()

    n_updates = 200
    ours = best_of(lambda: det.update(0.0), repeat=5, number=n_updates)
    theirs = best_of(lambda: numpy_step(0.0, p, mu, kappa, alpha, beta), repeat=5, number=n_updates)
    report(f"BOCPD update at {runs} run lengths", ours, theirs)


if __name__ == "__main__":
    bench_hmm()
    bench_kalman()
    bench_bocpd()
