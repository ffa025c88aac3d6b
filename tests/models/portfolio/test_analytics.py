import math

import numpy as np
import pytest

import _vantrel as vt


@pytest.fixture
def sk_metrics():
    return pytest.importorskip("sklearn.metrics")


@pytest.fixture
def forecasts():
    rng = np.random.default_rng(7)
    p = rng.uniform(0.02, 0.98, 200)
    y = (rng.uniform(size=200) < p).astype(float)
    return p.tolist(), y.tolist()


def test_log_loss_and_brier_match_sklearn(forecasts, sk_metrics):
    p, y = forecasts
    assert vt.log_loss(p, y) == pytest.approx(sk_metrics.log_loss(y, p), rel=1e-12)
    r = vt.calibration_curve(p, y)
    assert r.brier_score == pytest.approx(sk_metrics.brier_score_loss(y, p), rel=1e-12)
    assert r.log_loss == pytest.approx(sk_metrics.log_loss(y, p), rel=1e-12)


@pytest.mark.parametrize(
    "p, y, expected",
    [
        ([0.5], [1.0], math.log(2)),
        ([0.0], [1.0], -math.log(1e-15)),                    # clamped up to 1e-15
        ([1.0], [0.0], -math.log(1 - 0.999999999999999)),    # clamped down to 1 - 1e-15
        ([0.8], [2.0], -math.log(0.8)),                      # outcome clamped to 1
        ([0.8], [-1.0], -math.log(0.2)),                     # outcome clamped to 0
    ],
)
def test_log_loss_clamping(p, y, expected):
    assert vt.log_loss(p, y) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("fn", [vt.log_loss, vt.calibration_curve])
def test_forecast_validation(fn):
    with pytest.raises(ValueError, match=r"^predictions \(3\) and outcomes \(2\) must have same length$"):
        fn([0.1, 0.2, 0.3], [1.0, 0.0])
    with pytest.raises(ValueError, match="^predictions must not be empty$"):
        fn([], [])
    with pytest.raises(TypeError, match="argument 'predictions'"):
        fn("abc", [1.0])


def test_calibration_bins_and_ece(forecasts):
    p, y = forecasts
    r = vt.calibration_curve(p, y, 10)
    assert len(r.bins) == 10
    pa, ya = np.array(p), np.array(y)
    k = np.minimum(np.floor(pa * 10).astype(int), 9)
    ece = 0.0
    for b, (centre, freq, count) in enumerate(r.bins):
        assert centre == pytest.approx((b + 0.5) / 10)
        sel = k == b
        assert count == sel.sum()
        if count:
            assert freq == pytest.approx(ya[sel].mean())
            ece += abs(pa[sel].mean() - ya[sel].mean()) * count / len(p)
        else:
            assert freq == 0.0
    assert r.ece == pytest.approx(ece, rel=1e-12)


def test_calibration_edges():
    r = vt.calibration_curve([0.95, 1.0, 0.0], [1.0, 1.0, 0.0])
    assert r.bins[9][2] == 2 and r.bins[0][2] == 1
    assert r.bins[5] == (0.55, 0.0, 0)
    one = vt.calibration_curve([0.2, 0.4, 0.9], [1.0, 0.0, 0.0], 0)
    assert len(one.bins) == 1 and one.bins[0][0] == 0.5 and one.bins[0][2] == 3
    assert one.ece == pytest.approx(abs(0.5 - 1 / 3))
    perfect = vt.calibration_curve([0.25, 0.25, 0.25, 0.25, 0.75, 0.75, 0.75, 0.75], [1, 0, 0, 0, 1, 1, 1, 0], 2)
    assert perfect.ece == pytest.approx(0.0, abs=1e-15)
    assert repr(perfect).startswith("CalibrationResult(bins=2, brier=0.1875, log_loss=")


def test_huge_bin_counts_raise_memory_error():
    with pytest.raises(MemoryError):
        vt.calibration_curve([0.5], [1.0], 2**62)
    with pytest.raises(MemoryError):
        vt.edge_decay([0.5], [1.0], [0.0], [3600.0], 2**62)


H = 3600.0


def test_edge_decay_curve_and_half_life():
    # Hours to resolution 0.5, 1.5, 2.5, 3.5 with 4 buckets of 1 hour (R = 3.5 -> w = 0.875).
    res = vt.edge_decay([0.5, 0.5, 0.5, 0.5], [0.6, 0.9, 1.0, 0.8], [0, 0, 0, 0], [0.5 * H, 1.5 * H, 2.5 * H, 3.5 * H], 4)
    w = 3.5 / 4
    assert [c for c, _ in res.decay_curve] == pytest.approx([(k + 0.5) * w for k in range(4)])
    # bucket 0 holds hour 0.5 (edge 0.1); G = 0.5 (hour 2.5 -> bucket 2); 0.1 <= 0.25 so bucket 0's centre.
    assert res.decay_curve[0][1] == pytest.approx(0.1)
    assert res.half_life_hours == pytest.approx(0.5 * w)
    assert repr(res) == "EdgeDecayResult(buckets=4, half_life=0.4h)"


def test_edge_decay_empty_first_bucket_is_skipped():
    # Nothing within the first 3-minute bucket: its average 0.0 must not count as "edge halved".
    res = vt.edge_decay([0.2, 0.2, 0.2], [1.0, 1.0, 0.5], [0, 0, 0], [0.9 * H, 0.95 * H, 0.5 * H], 20)
    w = 1.0 / 20
    assert res.decay_curve[0] == (pytest.approx(0.5 * w), 0.0)
    # peak 0.8 in the buckets of hours 0.9/0.95; the 0.5-hour bucket (edge 0.3) is the first at most 0.4
    assert res.half_life_hours == pytest.approx(10.5 * w)


@pytest.mark.parametrize(
    "args, expected",
    [
        (([], [], [], []), 0.0),
        (([0.3, 0.4], [0.3, 0.4], [0, 0], [H, H]), 0.0),                        # zero edges
        (([0.2, 0.2], [1.0, 1.0], [0, 0], [5 * H, 2 * H], 1), 5.0),            # one bucket -> R
        (([0.2], [1.0], [100.0], [50.0], 20), 1.0),                            # resolved before entry -> 0 h, R = 1
    ],
)
def test_edge_decay_special_half_lives(args, expected):
    assert vt.edge_decay(*args).half_life_hours == pytest.approx(expected)


def test_edge_decay_validation():
    with pytest.raises(ValueError, match="^all input vectors must have the same length$"):
        vt.edge_decay([0.1], [1.0, 0.0], [0.0], [1.0])
