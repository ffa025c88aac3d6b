import math

import numpy as np
import pytest
from scipy.special import logsumexp
from scipy.stats import t as student_t

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def predictive_logpdf(x, mu, kappa, alpha, beta):
    # Student-t predictive of the Normal-Gamma posterior
    return student_t.logpdf(x, df=2 * alpha, loc=mu, scale=np.sqrt(beta * (kappa + 1) / (alpha * kappa)))


class Reference:
    """Run-length recursion with scipy's Student-t (no cap: series stay short)."""

    def __init__(self, hazard=250.0, prior=(0.0, 1.0, 1.0, 1.0)):
        self.h = 1.0 / hazard
        self.prior = prior
        self.p = np.array([1.0])
        self.stats = [prior]

    def update(self, x):
        lp = np.array([predictive_logpdf(x, *s) for s in self.stats])
        lpr = np.log(np.maximum(self.p, 1e-300))
        grow = lpr + lp + math.log(1 - self.h)
        change = logsumexp(lpr + lp + math.log(self.h))
        logq = np.concatenate([[change], grow])
        q = np.exp(logq - logsumexp(logq))
        new = [self.prior]
        for mu, k, a, b in self.stats:
            new.append(((k * mu + x) / (k + 1), k + 1, a + 0.5, b + (x - mu) ** 2 * 0.5 * k / (k + 1)))
        while len(q) >= 2 and q[-1] < 1e-30:
            q = q[:-1]
            new.pop()
        self.p, self.stats = q, new
        return q


LANCZOS = (0.9999999999998099, 676.5203681218851, -1259.1392167224028, 771.3234287776531, -176.6150291621406,
           12.507343278686905, -0.13857109526572012, 9.984369578019572e-06, 1.5056327351493116e-07)


def plain_log_gamma(x):
    if x <= 0.0:
        return INF
    if x < 0.5:
        a = abs(math.sin(math.pi * x))
        return INF if a < 1e-300 else 1.1447298858494002 - math.log(a) - plain_log_gamma(1.0 - x)
    y = x - 1.0
    t = y + 7.5
    a = LANCZOS[0]
    for i in range(1, 9):
        a += LANCZOS[i] / (y + i)
    return (y + 0.5) * math.log(t) + 0.9189385332046727 - t + math.log(a)


def plain_update(p, stats, x, h, prior, cap=2000):
    """One update step in plain floats, operation by operation as the detector defines it."""
    g, c = [], []
    for pr, (mu, k, a, b) in zip(p, stats):
        s = ((k + 1.0) * b) / (k * a)
        nu = 2.0 * a
        if s <= 0.0 or nu <= 0.0 or not math.isfinite(s):
            lp = -50.0
        else:
            d = x - mu
            lp = (plain_log_gamma((nu + 1.0) / 2.0) - plain_log_gamma(nu / 2.0) - 0.5 * math.log(nu * math.pi * s)
                  - ((nu + 1.0) / 2.0) * math.log((d * d) / (nu * s) + 1.0))
        base = math.log(max(pr, 1e-300)) + lp
        g.append(base + math.log(max(1.0 - h, 1e-300)))
        c.append(base + math.log(max(h, 1e-300)))
    m = max(g + c)
    q0 = 0.0
    for v in c:
        q0 += math.exp(v - m)
    q = [q0] + [math.exp(v - m) for v in g]
    tot = 0.0
    for v in q:
        tot += v
    q = [v / tot for v in q] if tot > 0 else [1.0 / len(q)] * len(q)
    new = [prior] + [((k * mu + x) / (k + 1.0), k + 1.0, a + 0.5, b + ((x - mu) * (x - mu)) * (0.5 * k) / (k + 1.0))
                     for mu, k, a, b in stats]
    if len(q) > cap:
        tail = 0.0
        for v in q[cap:]:
            tail += v
        q[0] += tail
        q, new = q[:cap], new[:cap]
        e = 0.0
        for v in q:
            e += v
        if e > 0:
            q = [v / e for v in q]
    while len(q) >= 2 and q[-1] < 1e-30:
        q.pop()
        new.pop()
    return q, new


@pytest.mark.parametrize("hazard, prior, n", [(50.0, (0.0, 1.0, 1.0, 1.0), 400), (250.0, (0.5, 0.3, 0.4, 0.7), 300)])
def test_update_step_to_the_bit(hazard, prior, n):
    # a level shift half way: runs grow, collapse to short ones and their tails are trimmed
    rng = np.random.default_rng(11)
    xs = np.concatenate([rng.normal(0.0, 1.0, n // 2), rng.normal(2.0, 0.5, n - n // 2)]).tolist()
    d = vt.BocpdDetector(hazard, *prior)
    p, stats = [1.0], [prior]
    for i, x in enumerate(xs):
        r = d.update(x)
        p, stats = plain_update(p, stats, x, 1.0 / hazard, prior)
        if i % 50 == 0 or i >= n - 5:
            assert d.run_length_distribution() == p
        assert r.change_prob == p[0]


def test_registration_order():
    names = vt.__all__
    assert names.index("BocpdDetector") + 1 == names.index("BocpdResult")


@pytest.mark.parametrize("prior", [(0.0, 1.0, 1.0, 1.0), (0.5, 0.3, 2.5, 0.7)])
def test_run_length_posterior_matches_scipy_reference(prior):
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(0.2, 0.8, 40), rng.normal(2.5, 0.8, 30)])
    d = vt.BocpdDetector(100.0, *prior)
    ref = Reference(100.0, prior)
    for v in x:
        d.update(float(v))
        np.testing.assert_allclose(d.run_length_distribution(), ref.update(float(v)), rtol=1e-9, atol=1e-300)


def test_predictive_density_on_second_observation():
    # After two observations the ratio of the entries for run lengths 1 and 2 is
    # (H / (1 - H)) times the ratio of the prior and one-observation predictives.
    d = vt.BocpdDetector(50.0, 0.3, 2.0, 1.5, 0.8)
    d.update(1.1)
    p = d.run_length_distribution()
    h = 1 / 50
    assert p == pytest.approx([h, 1 - h], rel=1e-14)
    d.update(-0.4)
    p = d.run_length_distribution()
    post = ((2.0 * 0.3 + 1.1) / 3.0, 3.0, 2.0, 0.8 + (1.1 - 0.3) ** 2 * 1.0 / 3.0)
    expected = math.log(h / (1 - h)) + predictive_logpdf(-0.4, 0.3, 2.0, 1.5, 0.8) - predictive_logpdf(-0.4, *post)
    assert math.log(p[1] / p[2]) == pytest.approx(expected, rel=1e-12)
    assert p[0] == pytest.approx(h, rel=1e-12)


def level_shift(seed, shift=5.0, n_before=100, n_after=100):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.standard_normal(n_before), shift + rng.standard_normal(n_after)])


@pytest.mark.parametrize("seed", range(8))
def test_level_shift_is_flagged_near_the_change(seed):
    res = vt.BocpdDetector().run_batch(level_shift(seed).tolist())
    flags = [i for i, r in enumerate(res) if r.is_changepoint]
    assert flags and all(100 <= i <= 104 for i in flags)
    assert res[110].most_likely_run_length == pytest.approx(10, abs=3)
    # change_prob stays the hazard itself under the constant hazard
    assert all(r.change_prob == pytest.approx(0.004, rel=1e-9) for r in res)


@pytest.mark.parametrize("seed", range(8))
def test_no_change_in_stationary_stretch(seed):
    x = np.random.default_rng(100 + seed).standard_normal(200)
    res = vt.BocpdDetector().run_batch(x.tolist())
    assert not any(r.is_changepoint for r in res)


def test_new_detector_and_first_update():
    d = vt.BocpdDetector()
    assert d.run_length_distribution() == [1.0]
    assert d.change_probability() == 1.0
    assert d.most_likely_run_length() == 0
    assert d.expected_run_length() == 0.0
    assert d.n_observations() == 0
    assert repr(d) == "BocpdDetector(hazard_rate=250, n_obs=0, run_lengths=1, change_prob=1.0000)"
    r = d.update(123.0)
    assert r.change_prob == pytest.approx(0.004, rel=1e-12)
    assert r.most_likely_run_length == 1
    assert not r.is_changepoint
    assert d.run_length_distribution() == pytest.approx([0.004, 0.996], rel=1e-12)
    assert d.expected_run_length() == pytest.approx(0.996, rel=1e-12)
    assert repr(r) == "BocpdResult(change_prob=0.004000, run_length=1, is_changepoint=false)"


@pytest.mark.parametrize("hazard", [1.0, 0.5])
def test_hazard_up_to_one_keeps_run_length_zero(hazard):
    d = vt.BocpdDetector(hazard)
    for x in (0.0, 1.0, -3.0):
        r = d.update(x)
        assert (r.change_prob, r.most_likely_run_length, r.is_changepoint) == (1.0, 0, True)
    assert d.run_length_distribution() == [1.0]


def test_cap_folds_run_length_2000_into_zero():
    # Constant data: run r has the statistics (0, 1 + r, 1 + r / 2, 1) and no entry is trimmed.
    h = 1e-9
    d = vt.BocpdDetector(1 / h)
    d.run_batch([0.0] * 1999)
    p = np.asarray(d.run_length_distribution())
    assert len(p) == 2000
    r = np.arange(2000)
    lp = predictive_logpdf(0.0, 0.0, 1.0 + r, 1.0 + r / 2, 1.0)
    w = p * np.exp(lp - lp.max())
    q = np.concatenate([[h * w.sum()], (1 - h) * w])
    expected = (q[0] + q[2000]) / q.sum()
    res = d.update(0.0)
    assert len(d.run_length_distribution()) == 2000
    assert res.change_prob == pytest.approx(expected, rel=1e-9)
    assert res.change_prob > 0.5  # the run that began with the first observation
    assert sum(d.run_length_distribution()) == pytest.approx(1.0, rel=1e-12)
    # folding the oldest run is bookkeeping, not evidence of a change
    assert not res.is_changepoint


def test_distribution_never_exceeds_cap():
    d = vt.BocpdDetector(3000.0, 0.0, 1.0, 1000.0, 1000.0)  # tight prior: long runs stay likely
    d.run_batch([0.0] * 2100)
    assert len(d.run_length_distribution()) <= 2000
    assert d.n_observations() == 2100
    assert sum(d.run_length_distribution()) == pytest.approx(1.0, rel=1e-9)


def test_run_batch_equals_updates():
    x = level_shift(9, n_before=30, n_after=20).tolist()
    a, b = vt.BocpdDetector(), vt.BocpdDetector()
    ra = a.run_batch(x)
    rb = [b.update(v) for v in x]
    key = lambda r: (r.change_prob, r.most_likely_run_length, r.is_changepoint)
    assert list(map(key, ra)) == list(map(key, rb))
    assert a.run_length_distribution() == b.run_length_distribution()


def test_run_batch_validation_processes_nothing():
    d = vt.BocpdDetector()
    d.update(0.5)
    before = d.run_length_distribution()
    with pytest.raises(ValueError) as e:
        d.run_batch([1.0, NAN, 2.0])
    assert str(e.value) == "observation[1] is not finite: NaN"
    with pytest.raises(ValueError) as e:
        d.run_batch([1.0, 2.0, -INF])
    assert str(e.value) == "observation[2] is not finite: -inf"
    with pytest.raises(ValueError, match="^observation must be finite$"):
        d.update(INF)
    assert d.run_batch([]) == []
    assert d.run_length_distribution() == before and d.n_observations() == 1


@pytest.mark.parametrize(
    "kwargs, msg",
    [
        (dict(hazard_rate=0.0), "hazard_rate must be > 0 and finite"),
        (dict(hazard_rate=INF), "hazard_rate must be > 0 and finite"),
        (dict(kappa0=-1.0), "kappa0 must be > 0 and finite"),
        (dict(alpha0=INF), "alpha0 must be > 0 and finite"),
        (dict(beta0=NAN), "beta0 must be > 0 and finite"),
        (dict(mu0=INF), "mu0 must be finite"),
        (dict(hazard_rate=-1.0, kappa0=0.0, mu0=NAN), "hazard_rate must be > 0 and finite"),
        (dict(alpha0=0.0, beta0=0.0, mu0=NAN), "alpha0 must be > 0 and finite"),
    ],
)
def test_constructor_validation(kwargs, msg):
    with pytest.raises(ValueError) as e:
        vt.BocpdDetector(**kwargs)
    assert str(e.value) == msg


def test_reset_keeps_hazard():
    d = vt.BocpdDetector(100.0)
    d.run_batch([0.1, 0.2, 0.3])
    d.reset()
    assert d.run_length_distribution() == [1.0] and d.n_observations() == 0
    assert repr(d) == "BocpdDetector(hazard_rate=100, n_obs=0, run_lengths=1, change_prob=1.0000)"


def test_signature_and_record():
    assert vt.BocpdDetector.__text_signature__ == "(hazard_rate=250.0, mu0=0.0, kappa0=1.0, alpha0=1.0, beta0=1.0)"
    with pytest.raises(TypeError):
        vt.BocpdResult()
