import math

import numpy as np
import pytest

from _vantrel import ReputationSystem


@pytest.fixture
def rs():
    return ReputationSystem()


def beta_summary(alpha, beta):
    """Posterior mean and the confidence 1 - 2/sqrt(alpha + beta + 2), floored at 0."""
    return alpha / (alpha + beta), max(1 - 2 / math.sqrt(alpha + beta + 2), 0.0)


def test_unknown_agents_read_as_the_prior_and_are_not_created(rs):
    assert rs.get("ghost") == (0.5, 0.0)
    assert rs.capital_weight("ghost") == 0.25
    assert rs.pheromone_weight("ghost") == 1.0
    assert rs.detect_style_drift("ghost", {"x": 1e9}, 0.0) is False
    assert rs.ranking() == [] and rs.top_agents(1.0) == [] and rs.bottom_agents(1.0) == []


@pytest.mark.parametrize(
    "outcomes, alpha, beta",
    [
        ([(True, 1.0)], 2.0, 1.0),
        ([(False, 1.0)], 1.0, 2.0),
        ([(True, -3.0)], 2.0, 1.0),          # absolute value, capped at 1
        ([(True, float("nan"))], 2.0, 1.0),  # NaN counts as the cap
        ([(False, 0.25), (True, 0.5)], 1.5, 1.25),
        ([(True, 0.0)], 1.0, 1.0),           # only creates the record
    ],
)
def test_update_moves_the_beta_posterior(rs, outcomes, alpha, beta):
    for success, magnitude in outcomes:
        rs.update("a", success, magnitude)
    score, conf = rs.get("a")
    exp_score, exp_conf = beta_summary(alpha, beta)
    assert score == pytest.approx(exp_score, rel=1e-15)
    assert conf == pytest.approx(exp_conf, rel=1e-15, abs=1e-300)
    assert [name for name, *_ in rs.ranking()] == ["a"]


def test_one_success_matches_the_stated_figures(rs):
    rs.update(agent_id="a", success=True, magnitude=1.0)
    score, conf = rs.get("a")
    assert score == pytest.approx(2 / 3) and conf == pytest.approx(0.10557, abs=1e-5)


def test_decay_halves_the_distance_to_the_prior_per_half_life(rs):
    rs.update("a", True, 1.0)
    rs.update("a", True, 1.0)  # alpha 3, beta 1
    rs.update("b", False, 1.0)  # alpha 1, beta 2
    rs.decay(60.0, 60.0)
    assert rs.get("a") == pytest.approx(beta_summary(2.0, 1.0))
    assert rs.get("b") == pytest.approx(beta_summary(1.0, 1.5))
    rs.decay(float("inf"), 1.0)
    assert rs.get("a") == (0.5, 0.0) and rs.get("b") == (0.5, 0.0)


@pytest.mark.parametrize("dt, halflife", [(0.0, 10.0), (-5.0, 10.0), (10.0, 0.0), (10.0, -1.0)])
def test_decay_with_non_positive_arguments_changes_nothing(rs, dt, halflife):
    rs.update("a", True, 1.0)
    before = rs.get("a")
    rs.decay(dt, halflife)
    assert rs.get("a") == before


@pytest.mark.parametrize(
    "outcomes, capital, pheromone",
    [
        ([False] * 3, 0.1, 0.5),                        # score 0.2: 0.04 floored; 0.2*(1+conf) floored
        ([True] * 3, 0.64, None),                       # score 0.8
        ([False], 1 / 9, 0.5),                          # score 1/3, pheromone ~0.3685 floored
        ([True] * 5, 36 / 49, (1 + 1 / 3) * 6 / 7),     # alpha 6, beta 1: confidence 1 - 2/3
    ],
)
def test_weights(rs, outcomes, capital, pheromone):
    for success in outcomes:
        rs.update("a", success, 1.0)
    assert rs.capital_weight("a") == pytest.approx(capital, rel=1e-14)
    if pheromone is not None:
        assert rs.pheromone_weight("a") == pytest.approx(pheromone, rel=1e-14)


def test_fingerprint_alone_creates_a_prior_record(rs):
    rs.update_fingerprint("f", {})
    assert rs.ranking() == [("f", 0.5, 0.0)]
    assert rs.pheromone_weight("f") == 0.5
    assert rs.capital_weight("f") == 0.25


def fill(rs, scores):
    """Agents whose scores order as given: each gets its count of full successes."""
    for name, successes in scores.items():
        rs.update(name, True, 0.0)
        for _ in range(successes):
            rs.update(name, True, 1.0)


def test_ranking_sorts_by_score_descending(rs):
    fill(rs, {"low": 0, "mid": 2, "high": 5})
    rs.update("worst", False, 1.0)
    ranked = rs.ranking()
    assert [r[0] for r in ranked] == ["high", "mid", "low", "worst"]
    for name, score, conf in ranked:
        assert (score, conf) == rs.get(name)


@pytest.mark.parametrize(
    "n, fraction, k",
    [
        (3, 0.01, 1), (3, 0.0, 0), (3, -1.0, 0), (3, 2.0, 3), (3, 0.5, 2), (3, float("nan"), 0),
        (25, 0.28, 8),  # 25 * 0.28 = 7.000000000000001 rounds up
        (0, 0.5, 0),
    ],
)
def test_top_and_bottom_counts(rs, n, fraction, k):
    fill(rs, {f"a{i:02d}": i for i in range(n)})
    best_first = [f"a{i:02d}" for i in reversed(range(n))]
    assert rs.top_agents(fraction) == best_first[:k]
    assert rs.bottom_agents(fraction) == best_first[::-1][:k]


def test_bottom_with_ties_reverses_the_ranking_order(rs):
    for name in "abcd":
        rs.update(name, True, 0.5)
    ranked = [r[0] for r in rs.ranking()]
    assert rs.bottom_agents(1.0) == ranked[::-1]
    assert rs.top_agents(1.0) == ranked


def test_fingerprint_drift_against_the_stated_example(rs):
    rs.update_fingerprint("a", {"x": 10.0})
    # One observation: no usable deviation yet.
    assert rs.detect_style_drift("a", {"x": 1e6}, 0.0) is False
    rs.update_fingerprint("a", {"x": 20.0})
    # EMA 10 then 11; population std of (10, 20) is 5; |17 - 11| = 6.
    assert rs.detect_style_drift("a", {"x": 17.0}, 1.0) is True
    assert rs.detect_style_drift("a", {"x": 17.0}, 2.0) is False
    assert rs.detect_style_drift("a", {"x": 16.0}, 1.2) is False  # 6 > 6 is not strict
    assert rs.detect_style_drift("a", {"y": 1e6}, 0.0) is False  # unknown stat ignored
    assert rs.get("a") == (0.5, 0.0)


def test_fingerprint_uses_the_ema_centre_and_population_deviation(rs):
    xs = [3.0, -1.5, 7.25, 0.5, 2.0, 11.0, -4.0]
    for x in xs:
        rs.update_fingerprint("a", {"pnl": x, "flat": 1.0})
    ema = xs[0]
    for x in xs:
        ema = ema * 0.9 + x * 0.1
    std = np.std(xs)  # ddof=0
    probe = ema + 1.7 * std
    assert rs.detect_style_drift("a", {"pnl": probe}, 1.69) is True
    assert rs.detect_style_drift("a", {"pnl": probe}, 1.71) is False
    # A sample deviation (ddof=1) would be larger and flip the first answer.
    assert np.std(xs, ddof=1) * 1.69 > 1.7 * std
    # A constant stat has zero deviation and never signals drift.
    assert rs.detect_style_drift("a", {"flat": 1e9}, 0.0) is False
    # A negative threshold flags any stat with a usable deviation.
    assert rs.detect_style_drift("a", {"pnl": ema}, -1.0) is True


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.update(1, True, 1.0), "argument 'agent_id': 'int' object cannot be converted to 'PyString'"),
        (lambda r: r.update("a", 1, 1.0), "argument 'success': 'int' object cannot be converted to 'PyBool'"),
        (lambda r: r.update("a", True, "1"), "argument 'magnitude': must be real number, not str"),
        (lambda r: r.update_fingerprint("a", [("x", 1.0)]),
         "argument 'stats': 'list' object cannot be converted to 'PyDict'"),
        (lambda r: r.update_fingerprint("a", {"x": 1.0, 2: 1.0}),
         "argument 'stats': 'int' object cannot be converted to 'PyString'"),
        (lambda r: r.detect_style_drift("a", {"x": "1"}, 1.0), "argument 'current_stats': must be real number, not str"),
    ],
)
def test_bad_arguments_raise_and_change_nothing(rs, call, message):
    with pytest.raises(TypeError) as err:
        call(rs)
    assert str(err.value) == message
    assert rs.ranking() == []


def test_ints_are_accepted_for_floats(rs):
    rs.update("a", True, 1)
    rs.update_fingerprint("a", {"x": 1, "y": True})
    assert rs.get("a")[0] == pytest.approx(2 / 3)
    assert rs.top_agents(1) == ["a"]


def test_docstrings_and_signatures():
    assert ReputationSystem.__text_signature__ == "()"
    assert ReputationSystem.decay.__doc__ == (
        "Exponential decay toward 0.5 for all agents.\n\n"
        "decay_factor = exp(-ln(2) * dt_seconds / halflife)\n"
        "alpha' = 1 + (alpha - 1) * decay_factor\n"
        "beta'  = 1 + (beta  - 1) * decay_factor"
    )
    assert ReputationSystem.detect_style_drift.__text_signature__ == "($self, agent_id, current_stats, threshold)"
