import time

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")


def test_equal_weights():
    assert vt.compute_weights_equal(0) == []
    assert vt.compute_weights_equal(4) == [0.25] * 4
    with pytest.raises(OverflowError):
        vt.compute_weights_equal(-1)
    with pytest.raises(MemoryError):
        vt.compute_weights_equal(2**62)


@pytest.mark.parametrize(
    "volumes,expected",
    [([0, -5, NAN], [1 / 3] * 3), ([10, 0, 30], [0.25, 0.0, 0.75]), ([], []), ([float("inf"), 5.0], [0.0, 1.0])],
)
def test_liquidity_weights(volumes, expected):
    assert vt.compute_weights_liquidity(volumes) == pytest.approx(expected)


@pytest.mark.parametrize(
    "vols,expected",
    [([0.1, 0.2], [2 / 3, 1 / 3]), ([0.1, 0.0, NAN, -1.0], [1.0, 0.0, 0.0, 0.0]), ([0.0, -2.0], [0.5, 0.5]), ([], [])],
)
def test_inverse_vol_weights(vols, expected):
    assert vt.compute_weights_inverse_vol(vols) == pytest.approx(expected)


def test_index_level():
    before = time.time()
    lv = vt.compute_index_level([0.4, 0.6, 0.9], [1, 1])
    after = time.time()
    assert (lv.level, lv.num_components, lv.total_weight) == (50.0, 2, 2.0)
    assert before - 1 <= lv.timestamp <= after + 1
    assert repr(lv) == "IndexLevel(level=50.0000, components=2, total_weight=2.0000)"
    e = vt.compute_index_level([], [])
    assert (e.level, e.num_components, e.total_weight) == (100.0, 0, 0.0) and e.timestamp > before - 1
    z = vt.compute_index_level([0.5], [0.0], 250.0)
    assert (z.level, z.num_components, z.total_weight) == (250.0, 1, 0.0)
    nan = vt.compute_index_level([0.5], [NAN])
    assert (nan.level, nan.total_weight) == (0.0, 0.0)
    # weight-normalised average scaled by the base level
    p, w = np.array([0.2, 0.7, 0.45]), np.array([3.0, 1.0, 2.0])
    assert vt.compute_index_level(list(p), list(w), 1000.0).level == pytest.approx(1000 * np.average(p, weights=w))


def test_rebalance():
    acts = vt.rebalance_weights(["a", "b"], [0.5, 0.5], [0.7])
    assert len(acts) == 1 and acts[0].market_id == "a"
    assert acts[0].delta == pytest.approx(0.2)
    assert (acts[0].current_weight, acts[0].target_weight) == (0.5, 0.7)
    assert repr(acts[0]) == "IndexRebalanceAction(market='a', delta=+0.2000)"
    acts = vt.rebalance_weights(["x", "y"], [0.3, 0.1], [0.3, float("inf")])
    assert [a.delta for a in acts] == [0.0, 0.0]
    assert repr(acts[0]) == "IndexRebalanceAction(market='x', delta=+0.0000)"
    assert vt.rebalance_weights([], [], []) == []
    with pytest.raises(TypeError, match="argument 'market_ids'"):
        vt.rebalance_weights([1], [0.1], [0.2])


def test_tracking_error():
    assert vt.index_tracking_error([0.1], [0.2]) == 0.0
    assert vt.index_tracking_error([0.02, 0.04], [0.01, 0.01]) == pytest.approx(np.std([0.01, 0.03], ddof=1))
    rng = np.random.default_rng(1)
    a, b = rng.normal(size=40), rng.normal(size=35)
    assert vt.index_tracking_error(list(a), list(b)) == pytest.approx(np.std(a[:35] - b, ddof=1), rel=1e-12)


def test_arb_signal():
    s = vt.index_arb_signal(0.55, [0.5, 0.5], [1, 1])
    assert s.fair_level == 0.5 and s.deviation == pytest.approx(0.05) and s.signal_strength == 10.0
    s = vt.index_arb_signal(0.501953125, [0.5], [1.0])
    assert (s.deviation, s.signal_strength) == (0.001953125, 0.0)
    assert vt.index_arb_signal(0.501953125, [0.5], [1.0], 0.001953125).signal_strength == 2.0
    s = vt.index_arb_signal(0.5, [0.4], [0.0])
    assert (s.fair_level, s.deviation, s.signal_strength) == (0.5, 0.0, 0.0)
    s = vt.index_arb_signal(0.7, [], [])
    assert (s.index_level, s.fair_level, s.deviation, s.signal_strength) == (0.7, 0.7, 0.0, 0.0)
    assert repr(vt.index_arb_signal(0.501953125, [0.5], [1.0], 0.001953125)) == (
        "IndexArbSignal(index=0.5020, fair=0.5000, dev=+0.0020, strength=2.0000)")


def test_arb_signal_zero_threshold_caps_at_maximum():
    assert vt.index_arb_signal(0.55, [0.5], [1.0], 0.0).signal_strength == 10.0
    assert vt.index_arb_signal(0.5, [0.5], [1.0], 0.0).signal_strength == 0.0
    assert vt.index_arb_signal(0.55, [0.5], [1.0], NAN).signal_strength == 0.0


def test_records_and_enum():
    w = vt.IndexWeight("m1", 0.123456)
    assert repr(w) == "IndexWeight(market='m1', weight=0.1235)" and str(w) == repr(w)
    assert (w.market_id, w.weight) == ("m1", 0.123456)
    with pytest.raises(AttributeError):
        w.weight = 1.0
    assert vt.IndexWeight.__text_signature__ == "(market_id, weight)"
    assert repr(vt.WeightingMethod.InverseVol) == "WeightingMethod.InverseVol"
    assert str(vt.WeightingMethod.InverseVol) == "WeightingMethod.InverseVol"
    assert int(vt.WeightingMethod.Custom) == 3
    assert vt.WeightingMethod.Liquidity == 2 and vt.WeightingMethod.Liquidity != vt.WeightingMethod.Equal
    for cls in (vt.WeightingMethod, vt.IndexLevel, vt.IndexArbSignal, vt.IndexRebalanceAction):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()


def test_registration_order():
    names = ["WeightingMethod", "IndexWeight", "IndexLevel", "IndexRebalanceAction", "IndexArbSignal",
             "compute_index_level", "compute_weights_equal", "compute_weights_inverse_vol",
             "compute_weights_liquidity", "rebalance_weights", "index_tracking_error", "index_arb_signal"]
    i = vt.__all__.index("WeightingMethod")
    assert vt.__all__[i : i + len(names)] == names
