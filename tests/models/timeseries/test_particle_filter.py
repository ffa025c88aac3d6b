import math

import numpy as np
import pytest

from xoshiro import Xoshiro as ReferenceXoshiro
import _vantrel as vt

NAN = float("nan")
INF = float("inf")


class Xoshiro(ReferenceXoshiro):
    next = ReferenceXoshiro.next_u64

    def gauss(self):
        while True:
            u1, u2 = self.uniform(), self.uniform()
            if u1 > 1e-15:
                return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)


def test_registration_order():
    names = vt.__all__
    assert names.index("ParticleFilter") + 1 == names.index("PFState")


def test_initial_cloud_acceptance_and_reference_generator():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    assert f.particles()[:2] == [-0.26860736946209507, -0.054462170108151145]
    g = Xoshiro(7)
    h = vt.ParticleFilter(25, 3.0, 0.5, 1.0, 7)
    assert h.particles() == [3.0 + 0.5 * g.gauss() for _ in range(25)]
    assert h.weights() == [1.0 / 25] * 25
    assert h.effective_sample_size() == pytest.approx(25.0, rel=1e-12)


def test_same_seed_same_evolution():
    a = vt.ParticleFilter(50, 0.0, 0.3, 0.5)
    b = vt.ParticleFilter(50, 0.0, 0.3, 0.5, 42)
    c = vt.ParticleFilter(50, 0.0, 0.3, 0.5, 43)
    assert a.particles() == b.particles() != c.particles()
    for y in (0.1, 2.0, -1.0, 0.4):
        sa, sb = a.update(y), b.update(y)
        assert (sa.estimate, sa.variance, sa.ess, sa.resampled) == (sb.estimate, sb.variance, sb.ess, sb.resampled)
    assert a.particles() == b.particles()


def test_tracks_exact_kalman_filter_on_random_walk():
    q, r, n = 0.3, 0.8, 20000
    rng = np.random.default_rng(11)
    f = vt.ParticleFilter(n, 0.0, q, r, 5)
    x, mean, P = 0.0, 0.0, q * q  # the initial cloud has spread process_noise
    worst = 0.0
    for _ in range(60):
        x += rng.normal(0, q)
        z = x + rng.normal(0, r)
        P += q * q
        K = P / (P + r * r)
        mean += K * (z - mean)
        P *= 1 - K
        st = f.update(z)
        # Monte-Carlo standard error of the weighted mean is about sqrt(P / ess)
        err = abs(st.estimate - mean) / math.sqrt(P / st.ess)
        worst = max(worst, err)
        assert st.variance == pytest.approx(P, rel=0.15)
    assert worst < 6.0


def test_weights_accumulate_when_not_resampling():
    # Wide measurement noise keeps the effective sample size high: no resampling.
    f = vt.ParticleFilter(200, 0.0, 1.0, 3.0)
    s1 = f.update(1.0)
    assert not s1.resampled
    w1 = np.asarray(f.weights())
    s2 = f.update(-2.0)
    assert not s2.resampled
    x2 = np.asarray(f.particles())
    lik = np.exp(-((-2.0 - x2) ** 2) / (2 * 9.0))
    expected = w1 * lik / (w1 * lik).sum()
    np.testing.assert_allclose(f.weights(), expected, rtol=1e-12)
    # the summary uses the same weights
    assert s2.estimate == pytest.approx(float(expected @ x2), rel=1e-12)
    assert s2.ess == pytest.approx(1.0 / float((expected**2).sum()), rel=1e-12)


def test_resampling_step():
    f = vt.ParticleFilter(100, 0.0, 1.0, 0.05)
    st = f.update(0.7)
    assert st.resampled and st.ess < 50
    assert f.weights() == [0.01] * 100
    assert f.effective_sample_size() == pytest.approx(100.0, rel=1e-12)
    assert repr(st).startswith("PFState(estimate=") and repr(st).endswith(", resampled=true)")
    # resampled particles are copies of propagated particles near the observation
    assert all(abs(p - 0.7) < 0.5 for p in f.particles())


def test_systematic_resampling_matches_reference():
    # replay the generator to obtain the propagated cloud and the offset draw
    n, q, r, y = 20, 1.0, 0.1, 0.3
    g = Xoshiro(42)
    xs = [0.0 + q * g.gauss() for _ in range(n)]
    xs = [x + q * g.gauss() for x in xs]
    lw = [-((y - x) ** 2) / (2 * r * r) + math.log(1.0 / n) for x in xs]
    m = max(lw)
    w = [math.exp(v - m) for v in lw]
    s = sum(w)
    w = [v / s for v in w]
    offset = g.uniform() / n
    j, c, new = 0, 0.0, []
    for k in range(n):
        target = k / n + offset
        while j < n - 1 and target > c + w[j]:
            c += w[j]
            j += 1
        new.append(xs[j])
    f = vt.ParticleFilter(n, 0.0, q, r)
    st = f.update(y)
    assert st.resampled
    assert f.particles() == new


def test_median_and_interval_of_uniform_cloud():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    xs = sorted(f.particles())
    assert f.state_median() == xs[4]  # accumulated weight reaches 0.5 at the fifth value
    assert f.credible_interval() == (xs[0], xs[-1])
    lo, hi = f.credible_interval(0.5)
    assert (lo, hi) == (xs[2], xs[7])  # 0.25 is passed at the third value, 0.75 at the eighth


def test_read_outs_match_numpy():
    f = vt.ParticleFilter(500, 1.0, 0.5, 0.4, 3)
    f.update(1.3)
    f.update(0.9)
    x, w = np.asarray(f.particles()), np.asarray(f.weights())
    mean = float(w @ x)
    assert f.state_estimate() == pytest.approx(mean, rel=1e-12)
    assert f.state_variance() == pytest.approx(float(w @ (x - mean) ** 2), rel=1e-10)
    order = np.argsort(x, kind="stable")
    cw = np.cumsum(w[order])
    assert f.state_median() == x[order][np.searchsorted(cw, 0.5)]
    assert f.n_particles() == 500


def weighted_moments(xs, ws):
    """Weighted mean and variance summed in index order, each term w * (d * d)."""
    mean = 0.0
    for x, w in zip(xs, ws):
        mean += w * x
    var = 0.0
    for x, w in zip(xs, ws):
        d = x - mean
        var += w * (d * d)
    return mean, var


def test_variance_weights_the_squared_deviation():
    # Over these seeds, (w * d) * d and w * (d * d) give different sums for some;
    # both the returned state and the read-out must use the latter, to the bit.
    for seed in range(20):
        f = vt.ParticleFilter(1000, 0.3, 0.7, 0.5, seed)
        st = f.update(1.1)
        mean, var = weighted_moments(f.particles(), f.weights())
        assert f.state_estimate() == mean
        assert f.state_variance() == var
        if not st.resampled:
            assert (st.estimate, st.variance) == (mean, var)


@pytest.mark.parametrize("level", [0.0, 1.0, NAN, -0.1, 1.5])
def test_interval_level_validation(level):
    with pytest.raises(ValueError, match=r"^level must be in \(0, 1\)$"):
        vt.ParticleFilter(10, 0.0, 1.0, 1.0).credible_interval(level)


@pytest.mark.parametrize(
    "args, msg",
    [
        ((9, 0.0, 1.0, 1.0), "n_particles must be >= 10"),
        ((100001, 0.0, 1.0, 1.0), "n_particles must be <= 100000, got 100001"),
        ((10, 0.0, 0.0, 1.0), "process_noise must be > 0 and finite"),
        ((10, 0.0, NAN, 1.0), "process_noise must be > 0 and finite"),
        ((10, 0.0, INF, 1.0), "process_noise must be > 0 and finite"),
        ((10, 0.0, 1.0, -1.0), "measurement_noise must be > 0 and finite"),
        ((10, 0.0, 1.0, INF), "measurement_noise must be > 0 and finite"),
        ((10, NAN, 1.0, 1.0), "initial_state must be finite"),
        ((9, NAN, -1.0, -1.0), "n_particles must be >= 10"),
    ],
)
def test_constructor_validation(args, msg):
    with pytest.raises(ValueError) as e:
        vt.ParticleFilter(*args)
    assert str(e.value) == msg


def test_constructor_limits():
    assert vt.ParticleFilter(100000, 0.0, 1.0, 1.0).n_particles() == 100000
    with pytest.raises(OverflowError):
        vt.ParticleFilter(10, 0.0, 1.0, 1.0, -1)
    assert vt.ParticleFilter.__text_signature__ == (
        "(n_particles, initial_state, process_noise, measurement_noise, seed=42)"
    )


def test_rejected_calls_leave_state():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    before = (f.particles(), f.weights())
    with pytest.raises(ValueError, match="^observation must be finite$"):
        f.update(NAN)
    with pytest.raises(ValueError, match="^initial_state must be finite$"):
        f.reset(INF)
    assert (f.particles(), f.weights()) == before
    # the generator was not touched either: a twin filter evolves the same
    twin = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    assert f.update(0.2).estimate == twin.update(0.2).estimate


def test_reset_keeps_generator_position():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    f.reset(5.0)
    g = Xoshiro(42)
    for _ in range(10):
        g.gauss()
    assert f.particles() == [5.0 + g.gauss() for _ in range(10)]
    assert f.weights() == [0.1] * 10


def test_far_observation_gives_uniform_weights():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    st = f.update(1e200)  # every squared distance overflows
    assert f.weights() == [0.1] * 10
    assert st.ess == pytest.approx(10.0) and not st.resampled


def test_tiny_measurement_noise_uses_fixed_precision():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1e-8)
    st = f.update(0.0)
    assert st.ess < 1.5  # one particle takes (almost) all the weight
    assert st.resampled


def test_repr():
    f = vt.ParticleFilter(10, 0.0, 1.0, 1.0)
    est = f.state_estimate()
    assert repr(f) == f"ParticleFilter(n=10, estimate={est:.6f}, ess=10.0)"
    with pytest.raises(TypeError):
        vt.PFState()


@pytest.mark.parametrize("n", [2**40, 2**64 - 1])
def test_huge_particle_count_is_refused_before_allocating(n):
    with pytest.raises(ValueError, match=f"^n_particles must be <= 100000, got {n}$"):
        vt.ParticleFilter(n, 0.0, 1.0, 1.0)
