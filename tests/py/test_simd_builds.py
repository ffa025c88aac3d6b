"""The vector kernels give the same bits in their widest and baseline builds."""
import numpy as np
import pytest

import _vantrel as vt
import _vantrel_testing as vth


def _cov(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(3 * n, 4)) @ rng.normal(size=(4, n)) + rng.normal(size=(3 * n, n))
    return np.cov(x.T).tolist()


def _design(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x.tolist(), (x @ rng.normal(size=p) + rng.normal(size=n)).tolist()


def _kalman_run(n, m, steps):
    rng = np.random.default_rng(n * 7 + m)
    f = vt.KalmanFilter(n, m)
    f.set_transition((np.eye(n) + 0.1 * rng.normal(size=(n, n))).tolist())
    f.set_observation(rng.normal(size=(m, n)).tolist())
    out = []
    for _ in range(steps):
        out.append(f.predict())
        out.append(f.update(rng.normal(size=m).tolist()))
        out.append(f.log_likelihood(rng.normal(size=m).tolist()))
    return out, f.covariance()


CASES = {
    "KalmanFilter 8x4": lambda: _kalman_run(8, 4, 20),
    "KalmanFilter 13x6": lambda: _kalman_run(13, 6, 10),
    "frac_diff_ffd": lambda: vt.frac_diff_ffd(np.cumsum(np.random.default_rng(1).normal(size=1999)).tolist(), 0.4, 1e-3),
    "elastic_net_fit": lambda: (lambda r: (r.coefficients, r.intercept, r.r_squared))(
        vt.elastic_net_fit(*_design(203, 19, 2), 0.05, 0.5)),
    "detone_covariance": lambda: vt.detone_covariance(_cov(61, 3)),
    "denoise_covariance": lambda: (lambda d: (d.covariance, d.eigenvalues))(vt.denoise_covariance(_cov(47, 4), 150)),
    "ledoit_wolf_shrinkage": lambda: vt.ledoit_wolf_shrinkage(_design(301, 53, 5)[0]),
    "live_correlation_matrix": lambda: [e.correlation for e in vt.live_correlation_matrix(
        [str(i) for i in range(45)], _design(45, 333, 6)[0])],
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_baseline_and_avx2_builds_agree_to_the_bit(name):
    widest = CASES[name]()
    was = vth.force_simd_baseline(True)
    try:
        baseline = CASES[name]()
    finally:
        vth.force_simd_baseline(was)
    assert repr(baseline) == repr(widest)
