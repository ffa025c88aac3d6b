"""Bootstrap, fractional differencing and bar building against numpy/pandas peers.

Run after a build:  PYTHONPATH=build/dev python bench/bench_resampling_bars.py
Prints the time of each side and the ratio (peer / vantrel; above 1 means vantrel is faster).
"""

import time

import numpy as np
import pandas as pd

import _vantrel as vt

N = 100_000


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(name, ours, peer):
    print(f"{name:<34} vantrel {ours * 1e3:9.2f} ms   peer {peer * 1e3:9.2f} ms   ratio {peer / ours:6.2f}")


def numpy_bootstrap_mean(x, b, seed):
    rng = np.random.default_rng(seed)
    stats = np.empty(b)
    for i in range(b):
        stats[i] = x[rng.integers(0, len(x), len(x))].mean()
    return np.percentile(stats, [2.5, 97.5]), stats.std(ddof=1)


def pandas_volume_bars(ts, px, vol, threshold):
    # The usual cumsum build: a bar id from the running volume, then one groupby.
    df = pd.DataFrame({"ts": ts, "px": px, "vol": vol})
    df["pv"] = df.px * df.vol
    bar_id = (df.vol.cumsum() // threshold).shift(fill_value=0)
    return df.groupby(bar_id).agg(
        ts=("ts", "first"), o=("px", "first"), h=("px", "max"), l=("px", "min"), c=("px", "last"),
        v=("vol", "sum"), pv=("pv", "sum"),
    )  # fmt: skip


def main():
    rng = np.random.default_rng(1)
    x = rng.normal(0.0, 1.0, N)
    xl = x.tolist()
    b = 50
    report(
        f"bootstrap_mean n={N} B={b}",
        best_of(lambda: vt.bootstrap_mean(xl, n_resamples=b)),
        best_of(lambda: numpy_bootstrap_mean(x, b, 42)),
    )

    prices = 100.0 + np.cumsum(x)
    pl = prices.tolist()
    w = np.array(vt.frac_diff_weights(0.4, 1e-4))
    report(
        f"frac_diff_ffd n={N} w={len(w)}",
        best_of(lambda: vt.frac_diff_ffd(pl, 0.4, 1e-4)),
        best_of(lambda: np.convolve(prices, w, mode="valid")),
    )

    ts = np.arange(N, dtype=float)
    vol = rng.exponential(3.0, N)
    tl, vl = ts.tolist(), vol.tolist()
    report(
        f"volume_bars n={N}",
        best_of(lambda: vt.volume_bars(tl, pl, vl, 300.0)),
        best_of(lambda: pandas_volume_bars(ts, prices, vol, 300.0)),
    )


if __name__ == "__main__":
    main()
