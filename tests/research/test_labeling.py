import math

import numpy as np
import pandas as pd
import pytest

import _vantrel as vt

NAN, INF = float("nan"), float("inf")


def walk(n, seed, vol=0.02):
    rng = np.random.default_rng(seed)
    return [float(v) for v in 100.0 * np.exp(np.cumsum(rng.normal(0, vol, n)))]


def fields(l):
    return (l.event_idx, l.label, l.ret, l.barrier, l.touch_idx)


# ---------------------------------------------------------------------------
# Daily volatility


@pytest.mark.parametrize("span", [2, 5, 20])
def test_daily_vol_matches_pandas(span):
    p = walk(200, span)
    r = pd.Series(np.log(np.array(p[1:]) / np.array(p[:-1])))
    vol = vt.get_daily_vol(p, span)
    assert len(vol) == 200 and vol[0] == 0.0 and vol[1] == 0.0
    ewm = r.ewm(span=span, adjust=False).std(bias=True)
    np.testing.assert_allclose(vol[span + 1 :], ewm.values[span:], rtol=1e-9)
    expanding = r.expanding().std(ddof=1)
    np.testing.assert_allclose(vol[2 : span + 1], expanding.values[1:span], rtol=1e-9)


def test_daily_vol_small_cases():
    assert vt.get_daily_vol([1.0, 2.0], 5) == [0.0, 0.0]
    p = [1.0, 1.1, 0.95]
    r0, r1 = math.log(1.1), math.log(0.95 / 1.1)
    assert vt.get_daily_vol(p, 2)[2] == pytest.approx(abs(r1 - r0) / math.sqrt(2), rel=1e-12)
    assert vt.get_daily_vol(walk(30, 1), 1) == [0.0] * 30
    # A zero price zeroes the two returns beside it.
    v = vt.get_daily_vol([1.0, 2.0, 0.0, 3.0, 3.0], 10)
    assert v[:4] == [0.0, 0.0, pytest.approx(math.log(2) / math.sqrt(2)), pytest.approx(np.std([math.log(2), 0, 0], ddof=1))]
    # A huge span keeps the expanding estimate throughout.
    assert vt.get_daily_vol(p, 2**64 - 1)[2] == vt.get_daily_vol(p, 2)[2]


@pytest.mark.parametrize(
    "prices, span, msg",
    [([1.0], 0, "prices must have at least 2 elements"), ([], 5, "prices must have at least 2 elements"),
     ([1.0, 2.0], 0, "span must be > 0")],
)  # fmt: skip
def test_daily_vol_errors(prices, span, msg):
    with pytest.raises(ValueError) as ei:
        vt.get_daily_vol(prices, span)
    assert str(ei.value) == msg


# ---------------------------------------------------------------------------
# CUSUM filter


def ref_cusum(p, h):
    out, sp, sn = [], 0.0, 0.0
    for i in range(1, len(p)):
        d = p[i] - p[i - 1]
        if not math.isfinite(d):
            continue
        sp, sn = max(0.0, sp + d), max(0.0, sn - d)
        if sp >= h or sn >= h:
            out.append(i)
            sp = sn = 0.0
    return out


def test_cusum_matches_reference():
    p = walk(2000, 9)
    p[100] = NAN
    got = vt.cusum_filter(p, 3.0)
    assert got == ref_cusum(p, 3.0) and len(got) > 10
    assert 100 not in got and 101 not in got


@pytest.mark.parametrize(
    "prices, threshold, expected",
    [([0, 1, 2, 3], 2, [2]), ([5.0, 3.0], 2.0, [1]), ([5.0, 3.1], 2.0, []), ([1.0], -5.0, []), ([], NAN, []),
     ([0.0, 1.0, NAN, 2.5, 3.5], 2.0, [4]), ([0.0, INF, 1.0, 2.0], 2.0, [])],
)  # fmt: skip
def test_cusum_cases(prices, threshold, expected):
    # [0, 1, NaN, 2.5, 3.5]: both differences beside the NaN are skipped, S+ = 1 then 2 at index 4.
    assert vt.cusum_filter(prices, threshold) == expected


@pytest.mark.parametrize("threshold", [0.0, -1.0, NAN, INF])
def test_cusum_bad_threshold(threshold):
    with pytest.raises(ValueError, match="^threshold must be a positive finite number$"):
        vt.cusum_filter([1.0, 2.0], threshold)


# ---------------------------------------------------------------------------
# Triple-barrier labels: a plain-Python reference of the rules.


def ref_scan(p, vol, e, mh, up, down):
    n = len(p)
    entry = p[e]
    if not (math.isfinite(entry) and entry > 0):
        return None
    d = vol[e]
    h = n - 1 if mh == 0 else min(n - 1, e + mh)
    upper, lower = entry * (1 + d * up), entry * (1 - d * down)
    touch, t = "vb", h
    for i in range(e + 1, h + 1):
        if not math.isfinite(p[i]):
            continue
        if up > 0 and d > 0 and p[i] >= upper:
            touch, t = "up", i
            break
        if down > 0 and d > 0 and p[i] <= lower:
            touch, t = "down", i
            break
    ret = math.log(p[t] / entry) if p[t] > 0 else 0.0
    return touch, t, ret


def ref_tbl(p, events, pt_sl, min_ret, mh, span):
    vol = vt.get_daily_vol(p, span)
    out = []
    for e in events:
        s = ref_scan(p, vol, e, mh, pt_sl[0], pt_sl[1])
        if s is None:
            out.append((e, 0, 0.0, "vb", e))
            continue
        touch, t, ret = s
        a = abs(ret)
        if touch == "up":
            out.append((e, 1 if a >= min_ret else 0, ret, "pt", t))
        elif touch == "down":
            out.append((e, -1 if a >= min_ret else 0, ret, "sl", t))
        else:
            out.append((e, 0 if a < min_ret else (1 if ret > 0 else -1), ret, "vb", t))
    return out


def ref_meta(p, signals, pt_sl, mh, span):
    vol = vt.get_daily_vol(p, span)
    out = []
    for e, side in signals:
        up, down = pt_sl if side == 1 else pt_sl[::-1]
        s = ref_scan(p, vol, e, mh, up, down)
        if s is None:
            out.append((e, 0, 0.0, "vb", e))
            continue
        touch, t, ret = s
        name = {"up": "pt" if side == 1 else "sl", "down": "sl" if side == 1 else "pt", "vb": "vb"}[touch]
        out.append((e, 1 if side * ret > 0 else 0, ret, name, t))
    return out


PRICES = walk(400, 21)
PRICES[50] = NAN
PRICES[120] = 0.0
PRICES[121] = -3.0
PRICES[300] = INF
EVENTS = list(range(0, 400, 3)) + [121, 120, 300, 399, 5, 5]


@pytest.mark.parametrize(
    "pt_sl, min_ret, mh, span",
    [((1.0, 1.0), 0.0, 10, 20), ((2.0, 0.5), 0.01, 0, 5), ((0.0, 2.0), 0.005, 25, 10), ((0.0, 0.0), 0.0, 7, 3),
     ((1.5, 0.0), -1.0, 2**64 - 1, 50), ((0.7, 0.7), NAN, 3, 1)],
)  # fmt: skip
def test_triple_barrier_matches_reference(pt_sl, min_ret, mh, span):
    got = [fields(l) for l in vt.triple_barrier_labels(PRICES, [0.0] * 400, EVENTS, pt_sl, min_ret, mh, span)]
    assert got == ref_tbl(PRICES, EVENTS, pt_sl, min_ret, mh, span)
    if pt_sl != (0.0, 0.0) and span > 1:
        assert {"pt", "sl"} & {g[3] for g in got}


@pytest.mark.parametrize(
    "signal_sides, pt_sl, mh, span",
    [("alt", (1.0, 1.0), 10, 20), ("long", (2.0, 0.5), 0, 5), ("short", (0.0, 1.5), 30, 10), ("alt", (0.5, 2.0), 2**63, 7)],
)  # fmt: skip
def test_meta_labels_match_reference(signal_sides, pt_sl, mh, span):
    sides = {"alt": lambda i: 1 if i % 2 else -1, "long": lambda i: 1, "short": lambda i: -1}[signal_sides]
    signals = [(e, sides(i)) for i, e in enumerate(EVENTS)]
    got = [fields(l) for l in vt.meta_labels(PRICES, [0.0] * 400, signals, pt_sl, mh, span)]
    assert got == ref_meta(PRICES, signals, pt_sl, mh, span)
    assert all(g[1] in (0, 1) for g in got)


def _touch_setup():
    # Event at index 20 of a noisy prefix; everything after it is set by each case.
    p = walk(21, 5, vol=0.05) + [0.0] * 5
    d = vt.get_daily_vol(p[:21], 10)[20]
    assert d > 0
    return p, d


def test_barrier_equality_is_a_touch():
    p, d = _touch_setup()
    entry = p[20]
    upper, lower = entry * (1 + d * 2.0), entry * (1 - d * 1.0)
    p[21:] = [entry] * 5
    for price, expected in (
        (upper, "pt"), (math.nextafter(upper, 0), "vb"), (lower, "sl"), (math.nextafter(lower, INF), "vb"),
    ):  # fmt: skip
        p[22] = price
        (lab,) = vt.triple_barrier_labels(p, p, [20], (2.0, 1.0), 0.0, 5, 10)
        assert lab.barrier == expected
        assert lab.touch_idx == (22 if expected != "vb" else 25)


def test_vertical_and_degenerate_cases():
    rising = [1.0, 1.1, 1.2, 1.3, 1.4]
    ts = [0.0] * 5
    # Events at 0 and 1 have no volatility: only the vertical barrier applies.
    a, b = vt.triple_barrier_labels(rising, ts, [0, 1], (1.0, 1.0), 0.0, 2, 3)
    assert fields(a)[1:] == (1, pytest.approx(math.log(1.2)), "vb", 2)
    assert (b.barrier, b.touch_idx) == ("vb", 3)
    # The last index is not scanned: zero return counts as negative unless min_ret > 0.
    (last,) = vt.triple_barrier_labels(rising, ts, [4], (1.0, 1.0), 0.0, 3, 3)
    assert fields(last) == (4, -1, 0.0, "vb", 4)
    assert vt.triple_barrier_labels(rising, ts, [4], (1.0, 1.0), 0.001, 3, 3)[0].label == 0
    # max_holding 0, reaching past the end, or near 2**64 (no wrap-around) all stop at the last price.
    for mh in (0, 10, 2**64 - 1, 2**64 - 3, 2**63):
        (lab,) = vt.triple_barrier_labels(rising, ts, [3], (0.0, 0.0), 0.0, mh, 3)
        assert (lab.touch_idx, lab.barrier) == (4, "vb")
    # Unusable entries.
    for bad in (0.0, -1.0, NAN, INF):
        p = [1.0, bad, 1.2, 1.3]
        assert fields(vt.triple_barrier_labels(p, p, [1], (1.0, 1.0), 0.0, 2, 2)[0]) == (1, 0, 0.0, "vb", 1)
    # Events [5, 2, 5] give three records in that order.
    p = walk(30, 8)
    labs = vt.triple_barrier_labels(p, p, [5, 2, 5], (1.0, 1.0), 0.0, 4, 3)
    assert [l.event_idx for l in labs] == [5, 2, 5] and fields(labs[0]) == fields(labs[2])
    assert vt.triple_barrier_labels(p, p, [], (1.0, 1.0), 0.0, 4, 3) == []


def test_lower_barrier_at_or_below_zero():
    p = [1.0, 10.0, 1.0, 10.0, 1.0, -5.0, 2.0]
    d = vt.get_daily_vol(p, 5)[4]
    assert d >= 1.0  # so 1 - d * sl <= 0
    (lab,) = vt.triple_barrier_labels(p, p, [4], (0.0, 1.0), 0.01, 0, 5)
    assert fields(lab) == (4, 0, 0.0, "sl", 5)
    assert vt.triple_barrier_labels(p, p, [4], (0.0, 1.0), 0.0, 0, 5)[0].label == -1


def test_profit_touch_below_min_ret_keeps_pt():
    p, d = _touch_setup()
    entry = p[20]
    p[21:] = [entry * (1 + d * 0.1)] * 5
    (lab,) = vt.triple_barrier_labels(p, p, [20], (0.1, 0.0), 1.0, 5, 10)
    assert (lab.barrier, lab.label, lab.touch_idx) == ("pt", 0, 21)


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        ({"prices": [1.0]}, ValueError, "prices must have at least 2 elements"),
        ({"prices": [1.0], "vol_span": 0, "events": [9]}, ValueError, "prices must have at least 2 elements"),
        ({"timestamps": [0.0] * 3}, ValueError, "timestamps length (3) must match prices length (10)"),
        ({"vol_span": 0, "events": [99]}, ValueError, "vol_span must be > 0"),
        ({"events": [1, 10, 99]}, ValueError, "event index 10 is out of bounds (prices length 10)"),
        ({"pt_sl": (1.0, 1.0, 1.0)}, ValueError, "expected a sequence of length 2 (got 3)"),
        ({"pt_sl": 1.0}, TypeError, "argument 'pt_sl'"),
        ({"pt_sl": (1.0, "x")}, TypeError, "argument 'pt_sl'"),
        ({"events": "12"}, TypeError, "argument 'events'"),
        ({"events": [1, 2.5]}, TypeError, "argument 'events'"),
        ({"events": [-1]}, OverflowError, None),
        ({"max_holding": -1}, OverflowError, None),
        ({"min_ret": None}, TypeError, "argument 'min_ret'"),
    ],
)
def test_triple_barrier_errors(kwargs, exc, msg):
    args = {"prices": [1.0 + i for i in range(10)], "timestamps": [0.0] * 10, "events": [1], "pt_sl": [1.0, 1.0],
            "min_ret": 0.0, "max_holding": 3, "vol_span": 3}  # fmt: skip
    if "prices" in kwargs and "timestamps" not in kwargs:
        args["timestamps"] = [0.0] * len(kwargs["prices"])
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        vt.triple_barrier_labels(**args)
    if msg:
        assert msg in str(ei.value)
        if exc is ValueError:
            assert str(ei.value) == msg


# ---------------------------------------------------------------------------
# Meta labels


def test_meta_label_sides():
    p, d = _touch_setup()
    entry = p[20]
    p[21:] = [entry * (1 - d * 1.5)] * 5  # falls through a 1.0 x vol barrier
    short, long_ = vt.meta_labels(p, p, [(20, -1), (20, 1)], (1.0, 1.0), 5, 10)
    assert (short.barrier, short.label, short.touch_idx) == ("pt", 1, 21) and short.ret < 0
    assert (long_.barrier, long_.label) == ("sl", 0) and long_.ret == short.ret
    # A flat vertical exit labels 0 on both sides.
    flat = [1.0] * 6
    assert [l.label for l in vt.meta_labels(flat, flat, [(1, 1), (1, -1)], (1.0, 1.0), 2, 3)] == [0, 0]
    assert vt.meta_labels(flat, flat, [], (1.0, 1.0), 2, 3) == []


@pytest.mark.parametrize(
    "signals, exc, msg",
    [
        ([(3, 0)], ValueError, "signal side must be +1 or -1, got 0"),
        ([(99, 0)], ValueError, "signal index 99 is out of bounds (prices length 10)"),
        ([(2, 1), (3, 5)], ValueError, "signal side must be +1 or -1, got 5"),
        ([(2, 1, 0)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([[2, 1]], TypeError, "argument 'primary_signals'"),
        ("ab", TypeError, "argument 'primary_signals'"),
        ([(2, 2**31)], OverflowError, None),
    ],
)
def test_meta_label_errors(signals, exc, msg):
    p = [1.0 + i for i in range(10)]
    with pytest.raises(exc) as ei:
        vt.meta_labels(p, p, signals, (1.0, 1.0), 3, 3)
    if msg:
        assert msg in str(ei.value)


def test_meta_label_series_checks():
    with pytest.raises(ValueError, match=r"^timestamps length \(2\) must match prices length \(3\)$"):
        vt.meta_labels([1.0, 2.0, 3.0], [0.0, 1.0], [(0, 1)], (1.0, 1.0), 3, 3)
    with pytest.raises(ValueError, match="^vol_span must be > 0$"):
        vt.meta_labels([1.0, 2.0, 3.0], [0.0] * 3, [(9, 1)], (1.0, 1.0), 3, 0)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 1\)$"):
        vt.meta_labels([1.0, 2.0, 3.0], [0.0] * 3, [(0, 1)], [1.0], 3, 3)


# ---------------------------------------------------------------------------
# Dropping rare labels


def _labels(classes):
    """BarrierLabel records with the given labels, made by vertical exits on a rising series."""
    rising = [1.0 + 0.1 * i for i in range(10)]
    falling = rising[::-1]
    out = []
    for c in classes:
        if c == 1:
            out += vt.triple_barrier_labels(rising, rising, [0], (0.0, 0.0), 0.0, 3, 3)
        elif c == -1:
            out += vt.triple_barrier_labels(falling, falling, [0], (0.0, 0.0), 0.0, 3, 3)
        else:
            out += vt.triple_barrier_labels(rising, rising, [0], (0.0, 0.0), 10.0, 3, 3)
    assert [l.label for l in out] == list(classes)
    return out


@pytest.mark.parametrize(
    "classes, min_pct, kept",
    [([1, 1, 1, 0], 0.3, [1, 1, 1]), ([1, 1, 1, 0], 0.25, [1, 1, 1, 0]), ([1, -1, 0, 1], 0.0, [1, -1, 0, 1]),
     ([1, 1, 1], 1.0, [1, 1, 1]), ([1, 1, 0], 1.0, []), ([-1, 0, 1, 0, -1, 0], 0.5, [0, 0, 0]),
     ([0, 1, 0, 1, 1], -0.0, [0, 1, 0, 1, 1]), ([], 0.5, [])],
)  # fmt: skip
def test_drop_labels(classes, min_pct, kept):
    labels = _labels(classes)
    out = vt.drop_labels(labels, min_pct)
    assert [l.label for l in out] == kept
    # Kept records are copies in input order; the inputs are untouched.
    assert [l.label for l in labels] == classes
    src = [l for l in labels if l.label in kept]
    assert [fields(l) for l in out] == [fields(l) for l in src][: len(out)]


def test_drop_meta_labels_without_negative_class():
    p = [1.0, 1.0, 2.0, 3.0, 2.0, 1.0]
    labs = vt.meta_labels(p, p, [(1, 1), (1, 1), (3, 1)], (0.0, 0.0), 2, 2)
    assert [l.label for l in labs] == [1, 1, 0]
    assert [l.label for l in vt.drop_labels(labs, 0.5)] == [1, 1]


@pytest.mark.parametrize("min_pct", [NAN, INF, -INF, -0.01, 1.01])
def test_drop_labels_bad_pct(min_pct):
    with pytest.raises(ValueError, match=r"^min_pct must be in \[0\.0, 1\.0\]$"):
        vt.drop_labels([], min_pct)


def test_drop_labels_argument_errors():
    with pytest.raises(TypeError, match="argument 'labels'"):
        vt.drop_labels([1], 0.5)
    with pytest.raises(TypeError, match="argument 'labels'"):
        vt.drop_labels("ab", 0.5)


# ---------------------------------------------------------------------------
# Python surface


def test_python_surface():
    names = ["BarrierLabel", "get_daily_vol", "cusum_filter", "triple_barrier_labels", "meta_labels", "drop_labels"]
    i = vt.__all__.index("BarrierLabel")
    assert vt.__all__[i : i + 6] == names
    assert vt.BarrierLabel.__doc__.startswith("Result of triple barrier labeling for a single event.\n")
    assert "Fields:" in vt.BarrierLabel.__doc__
    with pytest.raises(TypeError, match="^No constructor defined for BarrierLabel$"):
        vt.BarrierLabel()
    assert vt.triple_barrier_labels.__text_signature__ == (
        "(prices, timestamps, events, pt_sl, min_ret, max_holding, vol_span)"
    )
    assert vt.meta_labels.__text_signature__ == "(prices, timestamps, primary_signals, pt_sl, max_holding, vol_span)"
    assert vt.get_daily_vol.__doc__.startswith("Compute exponentially weighted daily volatility from a price series.")
    (lab,) = vt.triple_barrier_labels([1.0, 1.1, 1.2], [0, 1, 2], [0], [0, 0], 0.0, 1, 2)
    assert repr(lab) == 'BarrierLabel(event_idx=0, label=1, ret=0.095310, barrier="vb", touch_idx=1)'
    with pytest.raises(AttributeError):
        lab.label = 0
    assert isinstance(lab.event_idx, int) and isinstance(lab.barrier, str)
