import math

import numpy as np
import pandas as pd
import pytest

import _vantrel as vt

NAN = float("nan")


def as_tuple(b):
    return (b.timestamp, b.open, b.high, b.low, b.close, b.volume, b.vwap, b.n_ticks)


def pandas_bars(ts, px, vol, groups):
    """OHLCV of each group of consecutive ticks, aggregated by pandas."""
    df = pd.DataFrame({"ts": ts, "px": px, "vol": vol, "pv": np.array(px) * np.array(vol), "g": groups})
    agg = df.groupby("g", sort=True).agg(
        ts=("ts", "first"), o=("px", "first"), h=("px", "max"), l=("px", "min"), c=("px", "last"),
        v=("vol", "sum"), pv=("pv", "sum"), n=("px", "size"),
    )  # fmt: skip
    return [
        (r.ts, r.o, r.h, r.l, r.c, r.v, r.pv / r.v if r.v > 0 else r.c, int(r.n)) for r in agg.itertuples()
    ]


def close_tuples(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g[7] == e[7]
        np.testing.assert_allclose(g[:7], e[:7], rtol=1e-12)


def ticks(n, seed):
    rng = np.random.default_rng(seed)
    ts = [1.7e9 + float(i) for i in range(n)]
    px = list(np.round(100 + np.cumsum(rng.choice([-0.5, 0.0, 0.5], n)), 2))
    vol = list(np.round(rng.exponential(3.0, n), 3))
    return ts, [float(p) for p in px], [float(v) for v in vol]


# ---------------------------------------------------------------------------
# Standard bars


def test_tick_bars_against_pandas_grouping():
    ts, px, vol = ticks(103, 1)
    got = [as_tuple(b) for b in vt.tick_bars(ts, px, vol, 10)]
    close_tuples(got, pandas_bars(ts, px, vol, [i // 10 for i in range(103)]))


@pytest.mark.parametrize("kind", ["volume", "dollar"])
def test_cumulative_bars_against_pandas_grouping(kind):
    ts, px, vol = ticks(500, 2)
    threshold = 25.0 if kind == "volume" else 2500.0
    amounts = vol if kind == "volume" else [p * v for p, v in zip(px, vol)]
    groups, g, acc = [], 0, 0.0
    for a in amounts:  # the closing rule: the running sum reaches the threshold
        groups.append(g)
        acc += a
        if acc >= threshold:
            g, acc = g + 1, 0.0
    fn = vt.volume_bars if kind == "volume" else vt.dollar_bars
    got = [as_tuple(b) for b in fn(ts, px, vol, threshold)]
    close_tuples(got, pandas_bars(ts, px, vol, groups))
    assert got[-1][7] >= 1 and len(got) > 10


@pytest.mark.parametrize(
    "fn, threshold, sizes",
    [
        (vt.tick_bars, 4, [4, 4, 2]),
        (vt.tick_bars, 1, [1] * 10),
        (vt.tick_bars, 0, []),
        (vt.tick_bars, 2**64 - 1, [10]),
        (vt.volume_bars, 2.0, [2] * 5),
        (vt.volume_bars, 2.5, [3, 3, 3, 1]),
        (vt.volume_bars, 0.0, []),
        (vt.volume_bars, -1.0, []),
        (vt.volume_bars, NAN, [10]),
        (vt.dollar_bars, 4.0, [2] * 5),
        (vt.dollar_bars, -3.0, []),
        (vt.dollar_bars, NAN, [10]),
        (vt.dollar_bars, 1.5, [1] * 10),
    ],
)
def test_bar_sizes(fn, threshold, sizes):
    n = 10
    bars = fn([float(i) for i in range(n)], [2.0] * n, [1.0] * n, threshold)
    assert [b.n_ticks for b in bars] == sizes
    assert [b.timestamp for b in bars] == [float(sum(sizes[:i])) for i in range(len(sizes))]


def test_bar_fields_and_repr():
    (bar,) = vt.tick_bars([0, 1], [1, 2], [1, 2], 2)
    assert as_tuple(bar) == (0.0, 1.0, 2.0, 1.0, 2.0, 3.0, 5.0 / 3.0, 2)
    assert repr(bar) == (
        "Bar(ts=0.000, o=1.000000, h=2.000000, l=1.000000, c=2.000000, vol=3.00, vwap=1.666667, ticks=2)"
    )
    # Zero or negative volume: vwap falls back to the close; unordered timestamps are used as given.
    b1, b2 = vt.tick_bars([5.0, 3.0, 9.0, 1.0], [1.0, 3.0, 2.0, 4.0], [0.0, 0.0, 1.0, -2.0], 2)
    assert (b1.vwap, b1.close, b1.timestamp) == (3.0, 3.0, 5.0)
    assert (b2.vwap, b2.close, b2.volume, b2.timestamp) == (4.0, 4.0, -1.0, 9.0)
    # A first tick that alone reaches the threshold is a one-tick bar.
    assert [b.n_ticks for b in vt.volume_bars([0, 1, 2], [1, 1, 1], [5, 1, 1], 5)] == [1, 2]


@pytest.mark.parametrize(
    "fn, threshold",
    [(vt.tick_bars, 0), (vt.volume_bars, 1.0), (vt.dollar_bars, -1.0), (vt.tick_imbalance_bars, 0.0),
     (vt.volume_imbalance_bars, 1.0), (vt.tick_run_bars, 1.0), (vt.volume_run_bars, NAN)],
)  # fmt: skip
def test_length_mismatch_and_empty(fn, threshold):
    with pytest.raises(ValueError, match="^timestamps, prices, and volumes must have the same length$"):
        fn([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, 2.0], threshold)
    with pytest.raises(ValueError, match="same length"):
        fn([], [1.0], [], threshold)
    assert fn([], [], [], threshold) == []


# ---------------------------------------------------------------------------
# Information-driven bars: a plain-Python reference of the rules.


def ref_adaptive(px, vol, e0, kind):
    if not px or not e0 > 0:
        return []
    e = s = e0
    sign = 1
    out, start = [], None
    theta = buy = sell = 0.0
    for k in range(len(px)):
        if start is None:
            start = k
        if k > 0:
            if px[k] > px[k - 1]:
                sign = 1
            elif px[k] < px[k - 1]:
                sign = -1
        if kind == "ti":
            theta += sign
            closes = abs(theta) >= e
        elif kind == "vi":
            theta += sign * vol[k]
            closes = abs(theta) >= e
        else:
            amount = 1.0 if kind == "tr" else vol[k]
            if sign > 0:
                buy += amount
            else:
                sell += amount
            m = sell if math.isnan(buy) else buy if math.isnan(sell) else max(buy, sell)
            closes = m >= e
        if closes:
            t = k - start + 1
            out.append((start, t))
            a = 2.0 / (s + 1.0)
            e = (1.0 - a) * e + a * t
            s = t
            start, theta, buy, sell = None, 0.0, 0.0, 0.0
    if start is not None:
        out.append((start, len(px) - start))
    return out


ADAPTIVE = {"ti": vt.tick_imbalance_bars, "vi": vt.volume_imbalance_bars, "tr": vt.tick_run_bars, "vr": vt.volume_run_bars}


@pytest.mark.parametrize("kind", list(ADAPTIVE))
@pytest.mark.parametrize("e0", [0.5, 3.0, 7.5, 40.0])
def test_adaptive_bars_match_reference(kind, e0):
    ts, px, vol = ticks(800, 3)
    got = [as_tuple(b) for b in ADAPTIVE[kind](ts, px, vol, e0)]
    spans = ref_adaptive(px, vol, e0, kind)
    groups = [g for g, (_, t) in enumerate(spans) for _ in range(t)]
    close_tuples(got, pandas_bars(ts, px, vol, groups))


def test_threshold_update_worked_example():
    # Constant prices (every sign +1). Bar 1: 12 ticks, E -> 10*9/11 + 12*2/11; bar 2: 6 ticks,
    # E -> that*11/13 + 6*2/13 = 126/13 = 9.6923...; a third bar's first tick then closes it
    # only if its volume reaches 126/13.
    base = [0.5] * 11 + [5.0] + [1.0] * 5 + [6.0]
    for first, expected in ((9.6922, [12, 6, 2]), (9.6924, [12, 6, 1, 1])):
        vol = base + [first, 100.0]
        n = len(vol)
        bars = vt.volume_imbalance_bars([0.0] * n, [1.0] * n, vol, 10.0)
        assert [b.n_ticks for b in bars] == expected


def test_first_tick_alone_forms_a_bar():
    # initial_estimate <= 1: tick 0 closes at once and E = (1 - a) * e0 + a with a = 2 / (e0 + 1).
    e0 = 0.8
    e1 = (1 - 2 / 1.8) * e0 + 2 / 1.8
    assert e1 > 1.0  # so the next bar needs two ticks of the same sign
    px = [1.0, 1.0, 1.0, 1.0, 1.0]
    assert [b.n_ticks for b in vt.tick_imbalance_bars([0.0] * 5, px, [1.0] * 5, e0)] == [1, 2, 2]
    assert [b.n_ticks for b in vt.tick_run_bars([0.0] * 5, px, [1.0] * 5, e0)] == [1, 2, 2]


def test_adaptive_edge_cases():
    n = 9
    ts = [float(i) for i in range(n)]
    flat = [1.0] * n
    assert [b.n_ticks for b in vt.tick_imbalance_bars(ts, flat, flat, 3.0)] == [3, 3, 3]
    # Falling at tick 1 then alternating: |theta| stays at 0 or 1.
    zigzag = [5.0, 4.0, 5.0, 4.0, 5.0, 4.0, 5.0, 4.0, 5.0]
    assert [b.n_ticks for b in vt.tick_imbalance_bars(ts, zigzag, flat, 1.5)] == [9]
    # The run statistic counts buys and sells over the whole bar: 2 buys at tick 2.
    assert [b.n_ticks for b in vt.tick_run_bars(ts, zigzag, flat, 2.0)][0] == 3
    # Zero volumes never close a volume imbalance bar.
    assert [b.n_ticks for b in vt.volume_imbalance_bars(ts, zigzag, [0.0] * n, 0.5)] == [9]
    for fn in ADAPTIVE.values():
        assert [b.n_ticks for b in fn(ts, flat, flat, NAN)] == [9]
        assert fn(ts, flat, flat, 0.0) == [] and fn(ts, flat, flat, -2.0) == []
        one = fn([3.0], [2.0], [4.0], 1.0) + fn([3.0], [2.0], [4.0], 100.0)
        assert as_tuple(one[0]) == as_tuple(one[1]) == (3.0, 2.0, 2.0, 2.0, 2.0, 4.0, 2.0, 1)


def test_volume_run_ignores_a_nan_side():
    # Tick 1 is a sell with NaN volume: the sell side is NaN and the buy side decides.
    bars = vt.volume_run_bars([0.0, 1.0, 2.0, 3.0], [2.0, 1.0, 3.0, 4.0], [1.0, NAN, 1.0, 1.0], 2.0)
    assert [b.n_ticks for b in bars] == [3, 1]


def test_python_surface():
    names = ["Bar", "tick_bars", "volume_bars", "dollar_bars", "tick_imbalance_bars", "volume_imbalance_bars",
             "tick_run_bars", "volume_run_bars"]  # fmt: skip
    i = vt.__all__.index("Bar")
    assert vt.__all__[i : i + 8] == names
    assert vt.Bar.__doc__ == "A single OHLCV bar sampled from tick data."
    with pytest.raises(TypeError, match="^No constructor defined for Bar$"):
        vt.Bar()
    assert vt.tick_bars.__text_signature__ == "(timestamps, prices, volumes, threshold)"
    assert vt.volume_run_bars.__text_signature__ == "(timestamps, prices, volumes, initial_estimate)"
    assert vt.dollar_bars.__doc__.startswith(
        "Sample a new bar every time cumulative dollar volume (price * volume) exceeds `threshold`."
    )
    with pytest.raises(TypeError, match="argument 'threshold'"):
        vt.tick_bars([1.0], [1.0], [1.0], 1.5)
    with pytest.raises(OverflowError):
        vt.tick_bars([1.0], [1.0], [1.0], -1)
    with pytest.raises(TypeError, match="argument 'prices'"):
        vt.volume_bars([1.0], "1", [1.0], 1.0)
    (bar,) = vt.tick_bars([1.0], [1.0], [1.0], 1)
    with pytest.raises(AttributeError):
        bar.close = 2.0
    assert isinstance(bar.n_ticks, int)
