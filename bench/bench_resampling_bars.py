"""Bootstrap, fractional differencing and volume bars against scipy, numpy and pandas.

The bootstrap against scipy.stats.bootstrap (percentile intervals, vectorised
statistic); the fixed-width fractional difference against numpy's convolution with
the same weights; volume bars against numpy (a binary search on the running
volume per bar).
Our side takes lists, the peers numpy arrays, both made outside the timing.

Run: PYTHONPATH=build/dev python bench/bench_resampling_bars.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import numpy as np
from scipy import stats

import _vantrel as vt


def numpy_volume_bars(ts, px, vol, threshold):
    """Bars that close at the first tick taking the bar's volume to the threshold, the
    count starting afresh in the next bar; a last partial bar is kept. One binary
    search on the running volume per bar, numpy reductions within it."""
    cum = np.cumsum(vol)
    cum_pv = np.cumsum(px * vol)
    out, i, n, base, base_pv = [], 0, len(px), 0.0, 0.0
    while i < n:
        j = min(int(np.searchsorted(cum, base + threshold, "left")), n - 1)
        seg = px[i : j + 1]
        v = cum[j] - base
        out.append((ts[i], seg[0], seg.max(), seg.min(), seg[-1], v, (cum_pv[j] - base_pv) / v, j + 1 - i))
        base, base_pv, i = cum[j], cum_pv[j], j + 1
    return out


def main():
    header("resampling, fractional differencing, bars")
    rng = np.random.default_rng(1)
    for n in (10_000, 100_000):
        x = rng.normal(0.0, 1.0, n)
        xl = x.tolist()
        b = 50
        # (different generators: the intervals are not compared value by value)
        compare(f"bootstrap_mean, {b} resamples", n, lambda: vt.bootstrap_mean(xl, n_resamples=b),
                lambda: stats.bootstrap((x,), np.mean, n_resamples=b, method="percentile", vectorized=True,
                                        random_state=42),
                "scipy bootstrap", repeat=5)

        prices = 100.0 + np.cumsum(x)
        pl = prices.tolist()
        w = np.array(vt.frac_diff_weights(0.4, 1e-4))
        agree("frac_diff_ffd", vt.frac_diff_ffd(pl, 0.4, 1e-4), np.convolve(prices, w, mode="valid"), rtol=1e-10)
        compare(f"frac_diff_ffd, {len(w)} weights", n, lambda: vt.frac_diff_ffd(pl, 0.4, 1e-4),
                lambda: np.convolve(prices, w, mode="valid"), "numpy convolve", repeat=5)

        ts = np.arange(n, dtype=float)
        vol = rng.exponential(3.0, n)
        tl, vl = ts.tolist(), vol.tolist()
        bars = vt.volume_bars(tl, pl, vl, 300.0)
        agree("volume_bars", [(b.timestamp, b.open, b.high, b.low, b.close, b.volume, b.vwap, b.n_ticks) for b in bars],
              numpy_volume_bars(ts, prices, vol, 300.0), rtol=1e-9)
        compare("volume_bars, 300 per bar", n, lambda: vt.volume_bars(tl, pl, vl, 300.0),
                lambda: numpy_volume_bars(ts, prices, vol, 300.0), "numpy", repeat=5)


if __name__ == "__main__":
    main()
