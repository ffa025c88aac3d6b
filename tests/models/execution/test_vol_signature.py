import math

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")


@pytest.fixture
def noisy():
    rng = np.random.default_rng(3)
    efficient = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, 400)))
    return list(efficient * np.exp(rng.normal(0, 5e-4, 400)))


def rv_np(p, k):
    p = np.asarray(p)
    return sum(np.sum(np.diff(np.log(p[j::k])) ** 2) for j in range(k)) / k


def noise_np(p):
    r = np.diff(np.log(np.asarray(p)))
    d = r - r.mean()
    return max(-np.sum(d[:-1] * d[1:]) / (len(r) - 1), 0.0)


def tsrv_np(p, k):
    n = len(p)
    return math.sqrt(max(rv_np(p, k) - ((n - 1) / k) / (n - 1) * rv_np(p, 1), 0.0))


def test_signature_against_numpy(noisy):
    s = vt.volatility_signature(noisy)
    assert s.frequencies[0] == 1 and s.frequencies == sorted(set(s.frequencies))
    want = [math.sqrt(rv_np(noisy, k)) for k in s.frequencies]
    assert s.realized_vols == pytest.approx(want, rel=1e-10)
    k_star = s.frequencies[int(np.argmin(want))]
    assert s.optimal_frequency == k_star
    assert s.noise_variance == pytest.approx(noise_np(noisy), rel=1e-10)
    assert s.two_scale_rv == pytest.approx(tsrv_np(noisy, max(k_star, 2)), rel=1e-10)


@pytest.mark.parametrize("k", [2, 5, 17])
def test_two_scale_against_numpy(noisy, k):
    assert vt.two_scale_realized_vol(noisy, k) == pytest.approx(tsrv_np(noisy, k), rel=1e-10)


@pytest.mark.parametrize(
    "n, kwargs, freqs",
    [
        (10, {}, [1, 2]),
        (100, {}, [1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 21, 25]),
        (1000, {}, [1, 2, 3, 4, 6, 8, 10, 14, 18, 24, 33, 44, 58, 78, 105, 140, 187, 250]),
        (100, dict(max_freq=3, n_points=5), [1, 2, 3]),
        (100, dict(max_freq=0), [1, 2]),
        (100, dict(max_freq=10**9), None),
    ],
)
def test_frequency_grid(n, kwargs, freqs):
    s = vt.volatility_signature([100.0 + (i % 7) for i in range(n)], **kwargs)
    if freqs is not None:
        assert s.frequencies == freqs
    else:
        assert s.frequencies[-1] == n // 2


def test_bouncing_series():
    b = [100.0, 101.0] * 5
    s = vt.volatility_signature(b)
    assert s.realized_vols == pytest.approx([math.sqrt(9 * math.log(1.01) ** 2), 0.0], rel=1e-14)
    assert s.optimal_frequency == 1 and s.two_scale_rv == 0.0
    assert s.noise_variance == pytest.approx(9.778675e-05, rel=1e-6)
    assert repr(s) == "SignaturePlot(n_points=2, optimal_freq=1, tsrv=0.000000, noise_var=0.00009779)"
    assert vt.optimal_sampling_frequency(b) == 2
    assert vt.optimal_sampling_frequency([100.0, 101.0] * 50) == 22


def test_constant_and_short_series():
    s = vt.volatility_signature([5.0] * 20)
    assert set(s.realized_vols) == {0.0} and s.optimal_frequency == 1
    assert s.two_scale_rv == 0.0 and s.noise_variance == 0.0
    assert vt.optimal_sampling_frequency([5.0] * 20) == 1
    nine = [100.0, 101.0] * 4 + [100.0]
    with pytest.raises(ValueError, match="^need at least 10 prices for signature plot$"):
        vt.volatility_signature(nine)
    with pytest.raises(ValueError, match="^need at least 10 prices$"):
        vt.two_scale_realized_vol(nine)
    assert vt.noise_variance_estimate(nine) == pytest.approx(noise_np(nine), rel=1e-12)
    assert vt.optimal_sampling_frequency(nine) == 1
    assert vt.noise_variance_estimate([1.0, 2.0]) == 0.0


def test_two_scale_slow_frequency_edges(noisy):
    assert vt.two_scale_realized_vol(noisy, 0) == vt.two_scale_realized_vol(noisy, 2)
    assert vt.two_scale_realized_vol(noisy, 1) == vt.two_scale_realized_vol(noisy, 2)
    assert vt.two_scale_realized_vol(noisy, len(noisy)) == 0.0
    assert vt.two_scale_realized_vol(noisy, 2**64 - 1) == 0.0


def test_zero_price_poisons_only_sums_that_count_it():
    base = [100.0, 101.0, 100.5, 100.2, 100.0, 101.0, 100.2, 100.8, 100.1, 100.9, 100.4, 100.6]
    # a zero as a later price makes every sum that counts it non-finite: reported as 0.0
    later = base[:3] + [0.0] + base[4:]
    assert vt.volatility_signature(later).realized_vols == [0.0, 0.0, 0.0]
    # a zero as an earlier price only drops the pairs that start at it
    first = [0.0] + base[1:]
    s = vt.volatility_signature(first)
    for k, v in zip(s.frequencies, s.realized_vols):
        total = sum(math.log(first[i + k] / first[i]) ** 2 for j in range(k) for i in range(j, len(first) - k, k) if first[i] > 0)
        assert v == pytest.approx(math.sqrt(total / k), rel=1e-12)
    # the noise estimate skips pairs with a non-positive price
    r = [math.log(later[j] / later[j - 1]) for j in range(1, len(later)) if later[j - 1] > 0 and later[j] > 0]
    d = np.array(r) - np.mean(r)
    assert vt.noise_variance_estimate(later) == pytest.approx(max(-np.sum(d[:-1] * d[1:]) / (len(r) - 1), 0), rel=1e-12)


def test_types():
    with pytest.raises(TypeError, match="argument 'prices'"):
        vt.noise_variance_estimate("1234567890")
    with pytest.raises(TypeError, match="No constructor defined for SignaturePlot"):
        vt.SignaturePlot()
    assert vt.volatility_signature.__text_signature__ == "(prices, max_freq=None, n_points=20)"
    assert vt.SignaturePlot.__doc__.startswith("What volatility_signature returns")


def test_registration_order():
    order = ['SignaturePlot', 'volatility_signature', 'two_scale_realized_vol', 'noise_variance_estimate', 'optimal_sampling_frequency']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
