"""Time-series models against the libraries that do the same job.

HMM smoothing against hmmlearn's GaussianHMM.predict_proba with the same fitted
parameters; the linear Kalman filter (our per-step predict + update calls) against
statsmodels' KalmanFilter over the same observations; the BOCPD update against a
vectorised numpy step doing the same work: the new run-length distribution, the grown
posteriors and the most likely run length (no library implements this detector).

Run: PYTHONPATH=build/dev python bench/bench_stats.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import math

import numpy as np
from hmmlearn.hmm import GaussianHMM
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter as SmKalmanFilter

import _vantrel as vt


def bench_hmm():
    header("HMM smoothing (forward-backward), fitted parameters copied into hmmlearn")
    rng = np.random.default_rng(0)
    for t in (500, 5000):
        x = np.concatenate([rng.standard_normal(t // 2) * 0.01, rng.standard_normal(t - t // 2) * 0.04])
        xs = x.tolist()
        for n in (2, 4):
            model = vt.MarkovRegimeModel(n)
            model.fit(xs, 20)
            params = model.emission_params()
            peer = GaussianHMM(n_components=n, covariance_type="diag", implementation="scaling")
            peer.startprob_ = np.asarray(model.filtered_probs())
            peer.transmat_ = np.asarray(model.transition_matrix())
            peer.means_ = np.array([[m] for m, _ in params])
            peer.covars_ = np.array([[v] for _, v in params])
            xc = x[:, None]
            agree("HMM smooth", model.smooth(xs), peer.predict_proba(xc), rtol=0, atol=1e-9)
            compare(f"MarkovRegimeModel.smooth, {n} states", t, lambda: model.smooth(xs),
                    lambda: peer.predict_proba(xc), "hmmlearn", repeat=5)


def bench_kalman():
    header("linear Kalman filter over a batch (ours: predict + update per observation)")
    rng = np.random.default_rng(1)
    for n, m in ((2, 1), (8, 4)):
        F = np.eye(n) + 0.05 * rng.standard_normal((n, n))
        H = rng.standard_normal((m, n))
        Q = 0.01 * np.eye(n)
        R = 0.5 * np.eye(m)
        for steps in (100, 1000):
            zs = rng.standard_normal((steps, m))
            zl = zs.tolist()

            def ours():
                f = vt.KalmanFilter(n, m)
                f.set_transition(F.tolist())
                f.set_observation(H.tolist())
                f.set_process_noise(Q.tolist())
                f.set_measurement_noise(R.tolist())
                out = None
                for z in zl:
                    f.predict()
                    out = f.update(z)
                return out

            def theirs():
                kf = SmKalmanFilter(k_endog=m, k_states=n, design=H, transition=F, selection=np.eye(n),
                                    state_cov=Q, obs_cov=R)
                kf.bind(np.ascontiguousarray(zs))
                # our filter starts from x = 0, P = I and predicts first
                kf.initialize_known(np.zeros(n), F @ F.T + Q)
                return kf.filter().filtered_state[:, -1]

            agree("Kalman filter", ours(), theirs(), rtol=1e-6, atol=1e-8)  # Joseph form on our side
            compare(f"KalmanFilter, n={n} m={m}", steps, ours, theirs, "statsmodels", repeat=5)


def bench_bocpd():
    header("BOCPD update from n run lengths (one more per step, up to the cap of 2000)")
    from scipy.special import gammaln

    h = 1e-9

    def numpy_step(x, p, mu, kappa, alpha, beta, cap, prior=(0.0, 1.0, 1000.0, 1000.0)):
        # the same work as one update: predictive, new distribution, the posterior of
        # every run grown by x, the cap, and the most likely run length
        s = (kappa + 1) * beta / (kappa * alpha)
        nu = 2 * alpha
        d = x - mu
        lp = gammaln((nu + 1) / 2) - gammaln(nu / 2) - 0.5 * np.log(nu * np.pi * s) - (nu + 1) / 2 * np.log1p(
            d**2 / (nu * s)
        )
        lw = np.log(np.maximum(p, 1e-300)) + lp
        w = np.exp(lw - lw.max())
        q = np.concatenate([[h * w.sum()], (1 - h) * w])
        q /= q.sum()
        stats = [np.concatenate([[prior[0]], (kappa * mu + x) / (kappa + 1)]), np.concatenate([[prior[1]], kappa + 1]),
                 np.concatenate([[prior[2]], alpha + 0.5]),
                 np.concatenate([[prior[3]], beta + d * d * (0.5 * kappa) / (kappa + 1)])]
        q[0] += q[cap:].sum()
        q = q[:cap]
        q /= q.sum()
        return q, [v[:cap] for v in stats], len(q) - 1 - int(np.argmax(q[::-1]))

    for runs in (200, 2000):
        # A tight prior and constant data keep every run length alive.
        det = vt.BocpdDetector(1e9, 0.0, 1.0, 1000.0, 1000.0)
        det.run_batch([0.0] * (runs - 1))
        p = np.asarray(det.run_length_distribution())
        r = np.arange(len(p), dtype=float)
        cap = 2000
        # The numpy side carries its distribution and posteriors from step to step, as the
        # detector does, so both do the same work at every call (the run lengths grow
        # until the cap).
        state = [p, np.zeros(len(p)), 1.0 + r, 1000.0 + r / 2, np.full(len(p), 1000.0)]

        def numpy_update(x):
            q, stats, most_likely = numpy_step(x, *state, cap)
            state[:] = [q, *stats]
            return most_likely

        most_likely = numpy_update(0.0)
        res = det.update(0.0)
        agree("BocpdDetector.update", det.run_length_distribution(), state[0], rtol=1e-9, atol=1e-15)
        agree("BocpdDetector.update run length", res.most_likely_run_length, most_likely)
        compare("BocpdDetector.update", len(p), lambda: det.update(0.0), lambda: numpy_update(0.0), "numpy",
                repeat=5, number=100)
        agree("BocpdDetector.update, after the timed steps", det.run_length_distribution(), state[0], rtol=1e-9,
              atol=1e-15)


if __name__ == "__main__":
    bench_hmm()
    bench_kalman()
    bench_bocpd()
