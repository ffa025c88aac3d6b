import math
import threading

import numpy as np
import pytest

import _vantrel as vt


def test_spec_sequence():
    b = vt.BeliefVolSurface()
    assert repr(b) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert b.update(0.5, 0.0) == 0.1
    assert b.update(0.6, 1.0) == 0.10744309907542529
    assert b.update(0.6, 2.0) == 0.10690453378385005  # zero increment: variance times 0.99
    assert b.surface_point(4.0) == 0.2138090675677001
    assert b.surface_point(0.0) == 0.00010690453378385005
    assert b.surface_point(float("nan")) == 0.00010690453378385005
    assert b.current_vol() == 0.10690453378385005
    assert b.jump_probability() == 0.05
    assert repr(b) == "BeliefVolSurface(vol=0.106905, jump_prob=0.0500, n=3)"


def test_warmup_matches_ewma_of_squared_log_odds_increments():
    # hand formula: var <- (1 - d) * dx^2 + d * var, starting at 0.01
    prices = [0.5, 0.52, 0.47, 0.55, 0.6, 0.58]
    b = vt.BeliefVolSurface(0.95, 100)
    x = np.log(np.array(prices) / (1 - np.array(prices)))
    var = 0.01
    for i, p in enumerate(prices):
        got = b.update(p, float(i))
        if i:
            var = (x[i] - x[i - 1]) ** 2 * 0.05 + var * 0.95
        assert got == pytest.approx(math.sqrt(var), rel=1e-13)


def test_bid_ask_noise_is_removed():
    b = vt.BeliefVolSurface()
    b.update(0.5, 0.0)
    assert b.update(0.6, 1.0, 0.58, 0.62) == 0.10733518218559268
    for bid, ask in [(0.62, 0.58), (0.0, 0.62)]:
        c = vt.BeliefVolSurface()
        c.update(0.5, 0.0)
        assert c.update(0.6, 1.0, bid, ask) == 0.10744309907542529


def test_mixture_phase():
    b = vt.BeliefVolSurface(0.9, 2)
    assert b.update(0.5, 0) == 0.1
    assert b.update(0.55, 1) == 0.11253551198616904
    assert b.jump_probability() == 0.05400528428863446
    assert b.update(0.9, 2) == 0.10676056065884197
    assert b.jump_probability() == 0.14860475585977098


@pytest.mark.parametrize("m", [0, 1, 2])
def test_small_min_observations_behave_alike(m):
    b = vt.BeliefVolSurface(0.9, m)
    b.update(0.5, 0)
    assert b.update(0.55, 1) == 0.11253551198616904


def test_decay_clamp_and_reset():
    # decay is observable through a warm-up step: var = (1 - d) dx^2 + d * 0.01
    dx2 = math.log(0.6 / 0.4) ** 2
    for decay, stored in [(0.3, 0.5), (1.0, 0.9999)]:
        b = vt.BeliefVolSurface(decay)
        b.update(0.5, 0)
        assert b.update(0.6, 1) == pytest.approx(math.sqrt((1 - stored) * dx2 + stored * 0.01), rel=1e-14)
    b = vt.BeliefVolSurface(0.9, 2)
    for i, p in enumerate([0.5, 0.55, 0.9]):
        b.update(p, i)
    b.reset()
    assert repr(b) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert b.update(0.7, 0) == 0.1


def test_nan_prices_count_as_zero_increments():
    b = vt.BeliefVolSurface(0.9, 2)
    b.update(0.5, 0)
    v = b.update(float("nan"), 1)
    assert v == pytest.approx(math.sqrt(0.01 * 0.9))
    v2 = b.update(0.5, 2)  # NaN increment again counts as 0
    assert math.isfinite(v2) and v2 < v


def test_argument_errors_leave_state_untouched():
    b = vt.BeliefVolSurface()
    b.update(0.5, 0)
    with pytest.raises(TypeError, match="argument 'bid'"):
        b.update(0.6, 1, "x")
    assert repr(b) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=1)"
    with pytest.raises(OverflowError):
        vt.BeliefVolSurface(0.99, -1)
    with pytest.raises(TypeError, match="argument 'min_observations'"):
        vt.BeliefVolSurface(0.99, 2.5)


def test_concurrent_updates_are_serialised():
    b = vt.BeliefVolSurface()

    def feed():
        for i in range(500):
            b.update(0.4 + 0.2 * (i % 2), float(i))

    ts = [threading.Thread(target=feed) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert repr(b).endswith("n=2000)")


def test_class_surface():
    assert vt.BeliefVolSurface.__text_signature__ == "(decay=0.99, min_observations=20)"
    assert vt.BeliefVolSurface.update.__text_signature__ == "($self, price, timestamp, bid=0.0, ask=0.0, volume=0.0)"
    assert vt.BeliefVolSurface.current_vol.__doc__ == "Latest belief vol estimate."
    assert "BeliefVolSurface" in vt.__all__
