"""Rolling windows computed in time linear in the points agree with a direct computation
of every window.

The oracle is numpy's two-pass computation of each window in extended precision
(np.longdouble), so it stays exact where float64 sums of raw values would not: the
table includes prices near 1e6 moving by 1e-4, where a running sum of the values or of
their squares loses the moves to rounding.
"""
import math
from collections import deque

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import _vantrel as vt

NAN = float("nan")
INF = float("inf")
LD = np.longdouble


def series(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "walk":
        return 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    if kind == "near_1e6":  # 1e6 plus or minus 1e-4 each step
        return 1e6 + np.cumsum(rng.choice([-1e-4, 1e-4], n))
    if kind == "tiny":
        return 1e-9 * np.cumsum(rng.normal(size=n))
    if kind == "flat_runs":  # stretches of one repeated value between noisy ones
        x = 1e6 + rng.normal(size=n)
        for start in range(0, n, 50):
            x[start:start + 25] = x[start]
        return x
    raise ValueError(kind)


def pair(kind, n, seed):
    a = series(kind, n, seed)
    b = series(kind, n, seed + 1)
    return a, b + 0.5 * (a - a[0])


def windows(x, w):
    return sliding_window_view(np.asarray(x, dtype=LD), w)


def correlation_oracle(a, b, window):
    """rolling_correlation of every window: sample statistics, 0.0 below the 1e-15 floor
    and for non-finite results."""
    n = min(len(a), len(b))
    w = window if window >= 3 else 2
    if w > n:
        return np.array([])
    xa, xb = windows(a[:n], w), windows(b[:n], w)
    da = xa - xa.mean(axis=1, keepdims=True)
    db = xb - xb.mean(axis=1, keepdims=True)
    with np.errstate(all="ignore"):
        va, vb = (da * da).sum(axis=1) / (w - 1), (db * db).sum(axis=1) / (w - 1)
        cov = (da * db).sum(axis=1) / (w - 1)
        d = np.sqrt(vb) * np.sqrt(va)
        r = np.where(d < 1e-15, 0.0, cov / d)
    return np.where(np.isfinite(r), r, 0.0).astype(float)


def vol_oracle(prices, window, annualize):
    p = np.asarray(prices, dtype=float)
    ok = (p > 0) & np.isfinite(p)
    with np.errstate(all="ignore"):
        r = np.where(ok[:-1] & ok[1:], np.log(p[1:] / p[:-1]), 0.0)
    if window < 2 or len(r) < window:
        return np.array([])
    x = windows(r, window)
    with np.errstate(all="ignore"):
        v = np.sqrt(((x - x.mean(axis=1, keepdims=True)) ** 2).sum(axis=1) / window).astype(float)
    return v * math.sqrt(365) if annualize else v


# --------------------------------------------------------------- rolling_correlation

@pytest.mark.parametrize("kind", ["walk", "near_1e6", "tiny", "flat_runs"])
@pytest.mark.parametrize("n,window", [(300, 0), (300, 2), (300, 3), (1000, 60), (3000, 600), (4000, 3000),
                                      (500, 499), (500, 500)])
def test_rolling_correlation_matches_each_window(kind, n, window):
    a, b = pair(kind, n, n + window)
    got = vt.rolling_correlation(a.tolist(), b.tolist(), window)
    want = correlation_oracle(a, b, window)
    assert len(got) == len(want)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_rolling_correlation_flat_windows_are_exactly_zero():
    a, b = pair("flat_runs", 400, 3)
    got = vt.rolling_correlation(a.tolist(), b.tolist(), 10)
    flat = [s for s in range(len(got)) if len(set(a[s:s + 10])) == 1]
    assert flat and all(got[s] == 0.0 for s in flat)


def test_rolling_correlation_window_beyond_the_series():
    a, b = pair("walk", 50, 1)
    assert vt.rolling_correlation(a.tolist(), b.tolist(), 51) == []
    assert len(vt.rolling_correlation(a.tolist(), b.tolist(), 50)) == 1
    # lengths differ: the common length counts
    assert len(vt.rolling_correlation(a.tolist(), b[:40].tolist(), 30)) == 11


@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_rolling_correlation_non_finite_value_zeroes_only_its_windows(bad):
    a, b = pair("walk", 200, 5)
    a[70] = bad
    got = vt.rolling_correlation(a.tolist(), b.tolist(), 20)
    assert got[51:71] == [0.0] * 20  # every window holding a[70]
    clean_a = a.copy()
    clean_a[70] = 100.0
    want = correlation_oracle(clean_a, b, 20)
    np.testing.assert_allclose(got[:51], want[:51], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got[71:], want[71:], rtol=1e-9, atol=1e-12)


def test_rolling_correlation_huge_values_are_computed_directly():
    # values beyond 1e100 are summed as the direct two-pass computation sums them
    a, b = pair("walk", 120, 9)
    a[40:45] *= 1e150
    got = vt.rolling_correlation(a.tolist(), b.tolist(), 15)
    np.testing.assert_allclose(got, correlation_oracle(a, b, 15), rtol=1e-9, atol=1e-12)


# ----------------------------------------------------------------------- rolling_vol

@pytest.mark.parametrize("kind", ["walk", "near_1e6", "flat_runs"])
@pytest.mark.parametrize("n,window", [(100, 2), (1000, 20), (5000, 2000), (600, 599), (600, 600)])
@pytest.mark.parametrize("annualize", [True, False])
def test_rolling_vol_matches_each_window(kind, n, window, annualize):
    p = series(kind, n, n * 3 + window)
    got = vt.rolling_vol(p.tolist(), window, annualize)
    want = vol_oracle(p, window, annualize)
    assert len(got) == len(want)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-15)


def test_rolling_vol_edges():
    p = series("walk", 30, 2).tolist()
    assert vt.rolling_vol(p, 1) == [] and vt.rolling_vol(p, 0) == []
    assert vt.rolling_vol(p, 30) == [] and len(vt.rolling_vol(p, 29)) == 1
    assert vt.rolling_vol([5.0] * 40, 10) == [0.0] * 30  # flat prices: exactly zero


def test_rolling_vol_infinite_return_gives_nan_for_its_windows_only():
    # 1e-300 -> 1e300 overflows the price ratio: an infinite log return, as before
    p = series("walk", 60, 4)
    p[30] = 1e-300
    p[31] = 1e300
    got = vt.rolling_vol(p.tolist(), 5, False)
    want = vol_oracle(p, 5, False)
    assert [math.isnan(v) for v in got] == [math.isnan(v) for v in want]
    assert sum(math.isnan(v) for v in got) == 5
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-15)


# -------------------------------------------------------------------- variance_ratio

def variance_ratio_oracle(r, period):
    q = max(period, 2)
    r = np.asarray(r, dtype=LD)
    n = len(r)
    if n < q + 1:
        return 1.0
    v1 = ((r - r.mean()) ** 2).sum() / (n - 1)
    if v1 < 1e-15:
        return 1.0
    sums = windows(r, q).sum(axis=1)
    vq = ((sums - sums.mean()) ** 2).sum() / max(len(sums) - 1, 1)
    return float(vq / (v1 * q))


@pytest.mark.parametrize("scale", ["returns", "near_1e6"])
@pytest.mark.parametrize("n,period", [(50, 0), (50, 2), (500, 5), (2000, 100), (2000, 1999), (3000, 1500)])
def test_variance_ratio_matches_the_overlapping_sums(scale, n, period):
    rng = np.random.default_rng(n + period)
    r = rng.normal(0, 0.01, n) + 0.3 * np.sin(np.arange(n) / 7.0) * 0.01
    if scale == "near_1e6":
        r = 1e6 + r
    assert vt.variance_ratio(r.tolist(), period) == pytest.approx(variance_ratio_oracle(r, period), rel=1e-9)


def test_variance_ratio_neutral_cases():
    assert vt.variance_ratio([0.01, -0.02, 0.03], 5) == 1.0  # too short
    assert vt.variance_ratio([0.01] * 50, 3) == 1.0  # no variance
    assert vt.variance_ratio([0.01, NAN] + [0.02, -0.01] * 20, 3) == 1.0


# --------------------------------------------------------------------- VpinDetector

class VpinReference:
    """The detector as a direct computation: every completed bucket kept, the sums over
    the newest n_buckets taken afresh at each completion."""

    def __init__(self, bucket_volume, n_buckets):
        self.size, self.n = bucket_volume, max(n_buckets, 1)
        self.buckets, self.buy, self.sell, self.total, self.vpin = deque(), 0.0, 0.0, 0.0, 0.0

    def update(self, volume, is_buy):
        v = abs(volume)
        if is_buy:
            self.buy += v
        else:
            self.sell += v
        self.total += v
        if self.total >= self.size:
            self.buckets.append((self.buy, self.sell))
            self.buy = self.sell = self.total = 0.0
            while len(self.buckets) > self.n:
                self.buckets.popleft()
            num = math.fsum(abs(b - s) for b, s in self.buckets)
            den = math.fsum(b + s for b, s in self.buckets)
            self.vpin = num / den if den > 0 else 0.0
        return self.vpin


@pytest.mark.parametrize("n_buckets", [1, 2, 7, 50, 400])
def test_vpin_matches_the_direct_sums_over_kept_buckets(n_buckets):
    rng = np.random.default_rng(n_buckets)
    volumes = rng.lognormal(0, 1.5, 20_000)
    sides = rng.random(20_000) < 0.4
    ours, ref = vt.VpinDetector(25.0, n_buckets), VpinReference(25.0, n_buckets)
    for v, side in zip(volumes.tolist(), sides.tolist()):
        assert ours.update(0.0, v, side) == pytest.approx(ref.update(v, side), rel=1e-12, abs=1e-15)
    kept = min(len(ref.buckets), n_buckets)
    assert repr(ours) == f"VpinDetector(buckets={kept}/{n_buckets}, vpin={ref.vpin:.4f})"


def test_vpin_forgets_an_overflowing_bucket_once_it_leaves():
    d = vt.VpinDetector(1.0, 2)
    d.update(0, 1e308, True)
    # two buckets of 1e308 sum past the largest float: inf / inf, as the direct sums give
    assert math.isnan(d.update(0, 1e308, True))
    assert d.update(0, 5.0, False) == 1.0  # kept: (1e308, 0) and (0, 5)
    assert d.update(0, 3.0, True) == 1.0  # kept: (0, 5) and (3, 0), 8 / 8
