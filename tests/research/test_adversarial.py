import math

import numpy as np
import pytest

import _vantrel as vt
from _vantrel import (AdversarialResult, AdversaryAction, AdversaryConfig, AdversaryType, SimulationMetrics,
                      compute_simulation_metrics, front_runner_action, liquidity_drainer_action, spoofing_action,
                      vulnerability_score, whale_action)

MASK = (1 << 64) - 1


def whale_uniforms(seed):
    """The whale's own generator: multiplier 6364136223846793005, increment 1, from the seed itself."""
    s1 = (seed * 6364136223846793005 + 1) & MASK
    s2 = (s1 * 6364136223846793005 + 1) & MASK
    return (s1 >> 11) * 2.0**-53, (s2 >> 11) * 2.0**-53


# ---------------------------------------------------------------------------
# Records and enum


def test_enum_members():
    assert AdversaryType.Whale == 0 and int(AdversaryType.LiquidityDrainer) == 3
    assert repr(AdversaryType.Spoofing) == str(AdversaryType.Spoofing) == "AdversaryType.Spoofing"
    assert AdversaryType.Whale != AdversaryType.FrontRunner
    with pytest.raises(TypeError):
        AdversaryType.Whale < AdversaryType.Spoofing
    with pytest.raises(TypeError, match="No constructor defined for AdversaryType"):
        AdversaryType()


def test_config():
    c = AdversaryConfig(AdversaryType.FrontRunner, "m1")
    assert (c.adversary_type, c.market_id, c.intensity, c.size_multiplier) == (AdversaryType.FrontRunner, "m1", 1.0, 5.0)
    assert repr(c) == "AdversaryConfig(type=FrontRunner, market='m1', intensity=1.00)"
    assert AdversaryConfig.__text_signature__ == "(adversary_type, market_id, intensity=1.0, size_multiplier=5.0)"
    assert AdversaryConfig(AdversaryType.Whale, "x", -2.0, math.nan).intensity == -2.0
    with pytest.raises(TypeError, match="argument 'adversary_type'"):
        AdversaryConfig(0, "m1")
    with pytest.raises(TypeError, match="argument 'market_id'"):
        AdversaryConfig(AdversaryType.Whale, 5)


def test_no_constructors_for_results():
    for cls in (AdversaryAction, AdversarialResult):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()


# ---------------------------------------------------------------------------
# Generators


@pytest.mark.parametrize("seed, side, size, price, desc", [
    (42, "sell", 643.0151702359296, 0.48, "Whale sell 643 @ 0.4800"),
    (0, "sell", 300.0, 0.48, "Whale sell 300 @ 0.4800"),
    (1, "buy", 541.5003611960935, 0.52, "Whale buy 542 @ 0.5200"),
])
def test_whale_stated(seed, side, size, price, desc):
    a = whale_action("m", 0.5, 100, seed=seed)
    assert (a.adversary_type, a.market_id, a.side, a.size, a.price, a.is_cancel, a.description) == (
        AdversaryType.Whale, "m", side, size, price, False, desc)
    u1, u2 = whale_uniforms(seed)
    assert a.size == (3 + 7 * u1) * 100.0 and (u2 > 0.5) == (side == "buy")


def test_whale_repr_and_generator_model():
    assert repr(whale_action("m", 0.5, 100)) == "AdversaryAction(Whale, sell, size=643.02, price=0.4800)"
    for seed in (3, 17, 2**64 - 1, 123456789123):
        a = whale_action("q", 0.3, 20.0, 2.5, seed)
        u1, u2 = whale_uniforms(seed)
        buy = u2 > 0.5
        assert a.size == (3 + 7 * u1) * (20.0 * 2.5)
        assert a.side == ("buy" if buy else "sell")
        assert a.price == min(0.99, max(0.01, 0.3 + 0.05 if buy else 0.3 - 0.05))


def test_whale_price_clamped():
    # seed 0 draws "sell", seed 1 draws "buy".
    assert whale_action("m", 0.995, 1, seed=0).price == 0.975
    assert whale_action("m", 0.995, 1, seed=1).price == 0.99
    assert whale_action("m", 0.02, 1, seed=0).price == 0.01
    assert math.isnan(whale_action("m", math.nan, 1, seed=0).price)


def test_spoofing_ladder():
    acts = spoofing_action("m", 0.5, 10)
    assert [a.price for a in acts] == [0.5 - i * 0.01 for i in (1, 2, 3)]
    assert [round(a.price, 12) for a in acts] == [0.49, 0.48, 0.47]
    assert [a.description for a in acts] == ["Spoof bid level 1", "Spoof bid level 2", "Spoof bid level 3"]
    assert all(a.is_cancel and a.side == "buy" and a.size == 10.0 and a.adversary_type == AdversaryType.Spoofing
               for a in acts)
    assert [a.price for a in spoofing_action("m", 0.025, 1, 1)] == [0.025 - 0.01]
    assert [a.price for a in spoofing_action("m", 0.025, 1, 3)][1:] == [0.01, 0.01]
    assert spoofing_action("m", 0.5, 10, 0) == []
    assert [a.price for a in spoofing_action("m", math.nan, 1, 2)] == [0.01, 0.01]


def test_spoofing_huge_ladder_is_memory_error():
    with pytest.raises(MemoryError):
        spoofing_action("m", 0.5, 1.0, 2**32 - 1)


@pytest.mark.parametrize("side, price, size, exp_price, desc", [
    ("buy", 0.5, 100, 0.495, "Front-run buy 50 @ 0.4950"),
    ("BUY", 0.5, 100, 0.505, "Front-run BUY 50 @ 0.5050"),
    ("sell", 0.5, 100, 0.505, "Front-run sell 50 @ 0.5050"),
    ("buy", 0.012, 10, 0.01, "Front-run buy 5 @ 0.0100"),
    ("buy", 1.2, 10, 1.2 - 0.005, "Front-run buy 5 @ 1.1950"),
    ("sell", 0.989, 10, 0.99, "Front-run sell 5 @ 0.9900"),
    ("sell", -0.5, 10, -0.5 + 0.005, "Front-run sell 5 @ -0.4950"),
    ("buy", math.nan, 10, 0.01, "Front-run buy 5 @ 0.0100"),
    ("sell", math.nan, 10, 0.99, "Front-run sell 5 @ 0.9900"),
])
def test_front_runner(side, price, size, exp_price, desc):
    a = front_runner_action("m", side, price, size, 50)
    assert (a.side, a.price, a.size, a.description, a.is_cancel) == (side, exp_price, size * 0.5, desc, False)
    assert a.adversary_type == AdversaryType.FrontRunner


def test_liquidity_drainer():
    acts = liquidity_drainer_action("m", 0.45, 0.55, 200)
    assert [(a.side, a.price, a.size, a.description) for a in acts] == [
        ("sell", 0.45, 200.0, "Drain bids: sell 200 @ 0.4500"),
        ("buy", 0.55, 200.0, "Drain asks: buy 200 @ 0.5500"),
    ]
    assert all(a.adversary_type == AdversaryType.LiquidityDrainer and not a.is_cancel for a in acts)
    assert liquidity_drainer_action("m", 0.45, 0.55, 0) == []
    assert liquidity_drainer_action("m", 0.45, 0.55, math.nan) == []
    assert [a.side for a in liquidity_drainer_action("m", 0.0, 1.5, 3)] == ["buy"]
    assert [a.price for a in liquidity_drainer_action("m", 0.2, -1.0, 3)] == [0.2]


def test_generator_argument_errors():
    with pytest.raises(TypeError, match="argument 'market_id'"):
        whale_action(1, 0.5, 100)
    with pytest.raises(TypeError, match="argument 'detected_side'"):
        front_runner_action("m", None, 0.5, 1, 1)
    with pytest.raises(TypeError, match="argument 'seed'"):
        whale_action("m", 0.5, 100, seed=None)
    with pytest.raises(OverflowError):
        spoofing_action("m", 0.5, 1, -1)


def test_registration_order():
    names = vt.__all__
    order = ["AdversaryType", "AdversaryConfig", "AdversaryAction", "SimulationMetrics", "AdversarialResult",
             "whale_action", "front_runner_action", "spoofing_action", "liquidity_drainer_action",
             "compute_simulation_metrics", "vulnerability_score"]
    i = names.index(order[0])
    assert names[i:i + len(order)] == order


# ---------------------------------------------------------------------------
# Metrics


def numpy_metrics(x):
    x = np.asarray(x, dtype=float)
    n = len(x)
    total = x.sum()
    sd = x.std(ddof=1) if n > 1 else 0.0
    cum = np.cumsum(x)
    peak = np.maximum.accumulate(np.concatenate([[0.0], cum]))[1:]
    return total, float(np.max(peak - cum, initial=0.0)), (x.mean() / sd if sd > 1e-10 else 0.0), n, np.mean(x > 0)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_series_metrics_against_numpy(seed):
    x = np.random.default_rng(seed).normal(0.1, 1.0, size=40)
    r = compute_simulation_metrics(x.tolist(), [])
    total, dd, sharpe, n, win = numpy_metrics(x)
    b = r.baseline
    assert b.total_pnl == pytest.approx(total, rel=1e-12)
    assert b.max_drawdown == pytest.approx(dd, rel=1e-12)
    assert b.sharpe_ratio == pytest.approx(sharpe, rel=1e-12)
    assert (b.num_trades, b.win_rate, b.avg_slippage) == (n, win, 0.0)


def test_stated_comparison():
    r = compute_simulation_metrics([1.0, 2.0, 3.0], [1.0, -2.0, 3.0])
    b, a = r.baseline, r.adversarial
    assert (b.total_pnl, b.max_drawdown, b.sharpe_ratio, b.num_trades, b.win_rate) == (6.0, 0.0, 2.0, 3, 1.0)
    assert (a.total_pnl, a.max_drawdown, a.win_rate) == (2.0, 2.0, 0.6666666666666666)
    assert a.sharpe_ratio == 0.2649064714130087
    assert (r.pnl_impact, r.drawdown_impact) == (-4.0, 2.0)
    assert r.sharpe_impact == -1.7350935285869913
    assert r.vulnerability_score == 0.6666666666666666
    assert repr(r) == "AdversarialResult(pnl_impact=-4.0000, vuln_score=0.6667)"
    assert vulnerability_score(2.0, 0.2649064714130087, 6.0, 2.0) == 0.7671067154800811
    # The nested records come back as fresh copies.
    assert r.baseline is not r.baseline and isinstance(r.baseline, SimulationMetrics)


def test_empty_and_degenerate_series():
    r = compute_simulation_metrics([], [])
    for m in (r.baseline, r.adversarial):
        assert (m.total_pnl, m.max_drawdown, m.sharpe_ratio, m.num_trades, m.win_rate) == (0.0, 0.0, 0.0, 0, 0.0)
    assert (r.pnl_impact, r.drawdown_impact, r.sharpe_impact, r.vulnerability_score) == (0.0, 0.0, 0.0, 0.0)
    m = compute_simulation_metrics([-5.0], []).baseline
    assert (m.total_pnl, m.max_drawdown, m.sharpe_ratio, m.win_rate) == (-5.0, 5.0, 0.0, 0.0)
    assert compute_simulation_metrics([2.0] * 5, []).baseline.sharpe_ratio == 0.0
    m = compute_simulation_metrics([1.0, math.inf], []).baseline
    assert (m.total_pnl, m.sharpe_ratio) == (0.0, 0.0)


@pytest.mark.parametrize("base, adv, score", [
    ([0.0], [-1.0], 1.0),
    ([0.0], [1.0], 0.0),
    ([1.0, 1.0], [5.0], 0.0),
    ([1.0, 1.0], [-7.0], 1.0),
    ([-2.0], [-3.0], 0.5),
])
def test_vulnerability_field(base, adv, score):
    assert compute_simulation_metrics(base, adv).vulnerability_score == score


@pytest.mark.parametrize("args, expected", [
    ((2.0, 1.0, 100.0, 50.0), 0.5),
    ((-1.0, -3.0, 0.0, -10.0), 0.0),
    ((1.0, 2.0, 10.0, 20.0), 0.0),
    ((1.0, -5.0, 10.0, -50.0), 1.0),
    ((math.inf, 1.0, 10.0, 5.0), 0.0),
    ((1.0, 0.5, math.nan, 5.0), 0.25),
])
def test_vulnerability_score(args, expected):
    assert vulnerability_score(*args) == expected


def test_metrics_record():
    m = SimulationMetrics()
    assert repr(m) == "SimulationMetrics(pnl=0.0000, dd=0.0000, sharpe=0.0000)"
    m = SimulationMetrics(num_trades=7, total_pnl=-1.5)
    assert (m.num_trades, m.total_pnl, m.avg_slippage) == (7, -1.5, 0.0)
    with pytest.raises(TypeError, match="argument 'baseline_pnls': a str cannot be taken as a list"):
        compute_simulation_metrics("12", [])
