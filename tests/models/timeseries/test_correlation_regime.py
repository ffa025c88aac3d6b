import math

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def test_registration_order():
    names = vt.__all__
    order = [
        "CorrelationEntry",
        "RegimeShiftResult",
        "ContagionAlert",
        "DecorrelationResult",
        "live_correlation_matrix",
        "detect_regime_shift",
        "contagion_score",
        "find_decorrelated",
        "incremental_correlation_update",
    ]
    idx = [names.index(n) for n in order]
    assert idx == list(range(idx[0], idx[0] + len(order)))


def test_live_matrix_matches_corrcoef():
    rng = np.random.default_rng(0)
    base = rng.standard_normal(50)
    rows = [base + rng.standard_normal(50) * s for s in (0.1, 0.5, 2.0)] + [rng.standard_normal(40)]
    ids = ["a", "b", "c", "d"]
    entries = vt.live_correlation_matrix(ids, [r.tolist() for r in rows])
    pairs = [(i, j) for i in range(4) for j in range(i + 1, 4)]
    assert [(e.market_a, e.market_b) for e in entries] == [(ids[i], ids[j]) for i, j in pairs]
    for e, (i, j) in zip(entries, pairs):
        u = min(len(rows[i]), len(rows[j]))
        assert e.num_observations == u
        assert e.correlation == pytest.approx(np.corrcoef(rows[i][:u], rows[j][:u])[0, 1], rel=1e-12)


@pytest.mark.parametrize(
    "ids, rows, expected",
    [
        (["a", "b", "c"], [[1.0, 2.0, 3.0], [1.0, 3.0, 2.0]], [("a", "b", 0.5, 3)]),
        (["a", "b"], [[1.0, 2.0, 3.0, 4.0, 5.0], [2.0, 4.0, 6.0]], [("a", "b", 1.0, 3)]),
        (["a", "b"], [[1.0], [2.0]], [("a", "b", 0.0, 1)]),
        (["a", "b"], [[1.0, 1.0, 1.0], [1.0, 2.0, 3.0]], [("a", "b", 0.0, 3)]),
        (["a"], [[1.0, 2.0]], []),
    ],
)
def test_live_matrix_cases(ids, rows, expected):
    got = [(e.market_a, e.market_b, e.correlation, e.num_observations) for e in vt.live_correlation_matrix(ids, rows)]
    assert [g[:2] + (g[3],) for g in got] == [x[:2] + (x[3],) for x in expected]
    for g, x in zip(got, expected):
        assert g[2] == pytest.approx(x[2], rel=1e-12)


def test_correlation_entry_constructor_and_repr():
    e = vt.CorrelationEntry("x", "y", 1.5, 7)
    assert (e.market_a, e.market_b, e.correlation, e.num_observations) == ("x", "y", 1.5, 7)
    assert repr(e) == "CorrelationEntry(x<->y, corr=1.5000, n=7)"
    assert vt.CorrelationEntry.__text_signature__ == "(market_a, market_b, correlation, num_observations)"
    with pytest.raises(AttributeError):
        e.correlation = 0.1
    with pytest.raises(OverflowError):
        vt.CorrelationEntry("x", "y", 0.1, -1)


@pytest.mark.parametrize(
    "hist, recent, threshold, shifted, change, conf",
    [
        ([0.3], [0.7, 0.9], 2.0, True, 0.5, 10.0),
        ([0.3], [0.3], 2.0, False, 0.0, 0.0),
        ([0.2, 0.4], [0.6], 2.0, True, 0.3, 0.3 / math.sqrt(0.02)),
        ([0.5, 0.5, 0.5], [0.6], 2.0, True, 0.1, 10.0),  # no spread, clear change
        ([0.5, 0.5, 0.5], [0.5], 2.0, False, 0.0, 0.0),
        ([0.2, 0.4], [], 2.0, False, 0.0, 0.0),
        ([], [0.2], -1.0, False, 0.0, 0.0),
        ([0.2, 0.4], [0.2], 10.0, False, -0.1, 0.1 / math.sqrt(0.02)),
        ([0.0, 1.0, 0.0, 1.0], [100.0], 2.0, True, 99.5, 10.0),  # capped at 10
    ],
)
def test_detect_regime_shift(hist, recent, threshold, shifted, change, conf):
    r = vt.detect_regime_shift(hist, recent, threshold)
    assert r.shifted is shifted
    assert r.change_magnitude == pytest.approx(change, rel=1e-12, abs=1e-15)
    assert r.confidence == pytest.approx(conf, rel=1e-12)
    if hist and recent:
        assert r.old_mean_corr == pytest.approx(np.mean(hist), rel=1e-12)
        assert r.new_mean_corr == pytest.approx(np.mean(recent), rel=1e-12)


def test_confidence_equal_to_threshold_is_not_a_shift():
    r = vt.detect_regime_shift([0.3], [0.8])
    assert r.confidence == 10.0
    assert not vt.detect_regime_shift([0.3], [0.8], 10.0).shifted


def test_regime_shift_non_finite_and_repr():
    r = vt.detect_regime_shift([0.1, NAN], [INF])
    assert (r.old_mean_corr, r.new_mean_corr, r.change_magnitude) == (0.0, 0.0, 0.0)
    assert 0.0 <= r.confidence <= 10.0
    assert repr(vt.detect_regime_shift([0.2, 0.4], [0.6])) == "RegimeShiftResult(shifted=true, change=+0.3000, conf=2.1213)"
    assert repr(vt.detect_regime_shift([0.2, 0.4], [0.2])).startswith("RegimeShiftResult(shifted=false, change=-0.1000")


def test_contagion_score():
    ids = ["src", "a", "b", "c", "src"]
    corrs = [0.99, 0.6, -0.5, 0.49, 0.9]
    moves = [-0.2, 0.1, 0.1, 0.1, 5.0]
    alert = vt.contagion_score("src", ids, corrs, moves)
    assert alert.affected_markets == ["a", "b"]  # the source never counts; 0.5 is at the threshold
    assert alert.avg_correlation == pytest.approx(0.55, rel=1e-12)
    assert alert.contagion_score == pytest.approx(0.2 * 0.55 * 2, rel=1e-12)  # first source entry's move
    assert repr(alert) == "ContagionAlert(source='src', score=0.2200, affected=2)"


def test_contagion_source_absent_and_lengths():
    alert = vt.contagion_score("zz", ["a", "b", "c"], [0.9, NAN, 0.8], [1.0, 1.0])
    assert alert.affected_markets == ["a"]  # common length 2, NaN never qualifies
    assert alert.avg_correlation == pytest.approx(0.9)
    assert alert.contagion_score == 0.0


def test_find_decorrelated():
    rng = np.random.default_rng(1)
    base = rng.standard_normal(60)
    rows = [base + 0.1 * rng.standard_normal(60), base + 0.2 * rng.standard_normal(60), rng.standard_normal(60)]
    ids = ["x", "y", "z"]
    res = vt.find_decorrelated(ids, [r.tolist() for r in rows], 5)
    assert res[0].market_id == "z"
    C = np.abs(np.corrcoef(np.vstack(rows)))
    for r in res:
        i = ids.index(r.market_id)
        others = [C[i, j] for j in range(3) if j != i]
        assert r.avg_correlation == pytest.approx(np.mean(others), rel=1e-12)
        assert r.max_correlation == pytest.approx(max(others), rel=1e-12)
        assert r.diversification_score == pytest.approx(1 - np.mean(others), rel=1e-12)
    assert [r.market_id for r in vt.find_decorrelated(ids, [r.tolist() for r in rows], 1)] == ["z"]
    assert vt.find_decorrelated(ids, [r.tolist() for r in rows], 0) == []


def test_find_decorrelated_single_market_and_ties():
    (r,) = vt.find_decorrelated(["only"], [[1.0, 2.0, 3.0]])
    assert (r.avg_correlation, r.max_correlation, r.diversification_score) == (0.0, 0.0, 1.0)
    assert repr(r) == "DecorrelationResult(market='only', avg_corr=0.0000, div_score=1.0000)"
    res = vt.find_decorrelated(["p", "q"], [[1.0, 2.0, 3.0], [3.0, 1.0, 2.0]])
    assert [x.market_id for x in res] == ["p", "q"]  # equal scores keep input order


def test_incremental_update_matches_corrcoef():
    rng = np.random.default_rng(2)
    xs, ys = rng.standard_normal(30), rng.standard_normal(30)
    state = (0, 0.0, 0.0, 0.0, 0.0, 0.0)
    for k, (x, y) in enumerate(zip(xs, ys)):
        out = vt.incremental_correlation_update(*state, float(x), float(y))
        state, r = out[:6], out[6]
        assert state[0] == k + 1 and isinstance(state[0], int)
        if k >= 1:
            assert r == pytest.approx(np.corrcoef(xs[: k + 1], ys[: k + 1])[0, 1], rel=1e-9, abs=1e-12)
        else:
            assert r == 0.0


def test_incremental_update_perfect_line():
    s = vt.incremental_correlation_update(0, 0, 0, 0, 0, 0, 1.0, 2.0)
    assert s == (1, 1.0, 2.0, 2.0, 1.0, 4.0, 0.0)
    s = vt.incremental_correlation_update(*s[:6], 2.0, 4.0)
    assert s[6] == 1.0
    s = vt.incremental_correlation_update(*s[:6], 3.0, 6.0)
    assert s[6] == 1.0
    assert vt.incremental_correlation_update(0, 0, 0, 0, 0, 0, NAN, 1.0)[6] == 0.0


def test_incremental_update_count_cannot_wrap():
    assert vt.incremental_correlation_update(2**64 - 2, 0, 0, 0, 0, 0, 1.0, 1.0)[0] == 2**64 - 1
    with pytest.raises(ValueError, match=r"^n must be below 18446744073709551615$"):
        vt.incremental_correlation_update(2**64 - 1, 0, 0, 0, 0, 0, 1.0, 1.0)


def test_records_without_constructor():
    for cls in (vt.RegimeShiftResult, vt.ContagionAlert, vt.DecorrelationResult):
        with pytest.raises(TypeError):
            cls()


def test_huge_top_n_keeps_every_market():
    res = vt.find_decorrelated(["a", "b"], [[1.0, 2.0, 3.0], [1.0, 3.0, 2.0]], 2**64 - 1)
    assert len(res) == 2
