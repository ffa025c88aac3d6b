import math
import re
import time

import numpy as np
import pytest
from scipy.special import softmax

from _vantrel import ConsensusEngine, InternalMarket

FAR = time.time() + 3600.0


@pytest.fixture
def engine():
    return ConsensusEngine()


@pytest.fixture
def two_views(engine):
    """A at 0.8 (confidence 1, capital 1, stake 0.3) and B at 0.4 (0.5, 2, stake -0.1)."""
    mid = engine.create_market("rain?", FAR)
    engine.submit_view(mid, "A", 0.8, 1.0, 1.0)
    engine.submit_view(mid, "B", 0.4, 0.5, 2.0)
    return engine, mid


# ---------------------------------------------------------------------------
# Surface


@pytest.mark.parametrize("name, sig", [
    ("create_market", "($self, question, deadline)"),
    ("submit_view", "($self, market_id, agent_id, probability, confidence, capital_weight)"),
    ("consensus_probability", "($self, market_id)"),
    ("active_markets", "($self)"),
    ("expire_markets", "($self)"),
    ("resolve_market", "($self, market_id, outcome)"),
    ("ic_weighted_combine", "($self, signals, ics)"),
    ("compute_expert_weights", "($self, agent_returns, temperature)"),
    ("dempster_shafer_combine", "($self, beliefs)"),
])
def test_method_signatures(name, sig):
    assert getattr(ConsensusEngine, name).__text_signature__ == sig


def test_class_surface():
    assert ConsensusEngine.__text_signature__ == "()"
    assert ConsensusEngine.__doc__ == (
        "Internal prediction markets, IC-weighted signal combination, and\n"
        "Dempster-Shafer belief fusion for swarm consensus.")
    assert ConsensusEngine.resolve_market.__doc__ == (
        "Resolve a market and compute payouts.\n\n"
        "Returns agent_id -> payout. Agents on the correct side share the\n"
        "losing side's total stake proportionally.")


# ---------------------------------------------------------------------------
# Markets


def test_new_market(engine):
    before = time.time()
    mid = engine.create_market("will it rain?", 123.5)
    after = time.time()
    assert re.fullmatch(r"cm-[0-9a-f]{12}", mid)
    [m] = engine.active_markets()
    assert isinstance(m, InternalMarket)
    assert (m.market_id, m.question, m.deadline) == (mid, "will it rain?", 123.5)
    assert (m.consensus_probability, m.resolved, m.outcome) == (0.5, False, None)
    assert before - 1.0 <= m.created_at <= after + 1.0
    assert engine.consensus_probability(mid) == 0.5


def test_consensus_pools_views_by_confidence_times_capital(two_views):
    engine, mid = two_views
    # weights |1 x 1| = 1 and |0.5 x 2| = 1: (0.8 + 0.4) / 2
    assert engine.consensus_probability(mid) == pytest.approx(0.6, rel=1e-15)
    [m] = engine.active_markets()
    assert m.consensus_probability == engine.consensus_probability(mid)
    # A's second view replaces the first: (0.6 + 0.4) / 2
    engine.submit_view(mid, "A", 0.6, 1.0, 1.0)
    assert engine.consensus_probability(mid) == pytest.approx(0.5, rel=1e-15)
    # Negative weights count by magnitude: |(-1) x 3| = 3 -> (0.6 + 0.4 + 3 x 0.9) / 5
    engine.submit_view(mid, "C", 0.9, -1.0, 3.0)
    assert engine.consensus_probability(mid) == pytest.approx(3.7 / 5, rel=1e-15)


def test_zero_weight_views_pool_to_plain_mean(engine):
    mid = engine.create_market("q", FAR)
    for agent, p, conf, cap in [("a", 0.2, 0.0, 1.0), ("b", 0.5, 1.0, 0.0), ("c", 0.95, 0.0, 0.0)]:
        engine.submit_view(mid, agent, p, conf, cap)
    assert engine.consensus_probability(mid) == pytest.approx(np.mean([0.2, 0.5, 0.95]), rel=1e-15)


@pytest.mark.parametrize("p, expected", [(1.7, 1.0), (-0.4, 0.0)])
def test_consensus_is_clamped(engine, p, expected):
    mid = engine.create_market("q", FAR)
    engine.submit_view(mid, "a", p, 1.0, 1.0)
    assert engine.consensus_probability(mid) == expected


@pytest.mark.parametrize("outcome, expected", [
    (True, {"A": 0.1, "B": -0.1}),    # A wins B's 0.1
    (False, {"B": 0.3, "A": -0.3}),   # B alone wins A's 0.3
])
def test_resolution_payouts(two_views, outcome, expected):
    engine, mid = two_views
    pay = engine.resolve_market(mid, outcome)
    assert pay.keys() == expected.keys()
    for k, v in expected.items():
        assert pay[k] == pytest.approx(v, rel=1e-12)
    assert engine.active_markets() == []
    assert engine.consensus_probability(mid) == pytest.approx(0.6, rel=1e-15)  # still answered


def test_winners_share_the_losing_pool_in_proportion(engine):
    mid = engine.create_market("q", FAR)
    engine.submit_view(mid, "w1", 0.9, 1.0, 1.0)   # stake 0.4
    engine.submit_view(mid, "w2", 0.6, 1.0, 1.0)   # stake 0.1
    engine.submit_view(mid, "l1", 0.2, 1.0, 2.0)   # stake -0.6
    engine.submit_view(mid, "l2", 0.5, 1.0, 1.0)   # exactly 0.5 loses, stake 0
    pay = engine.resolve_market(mid, True)
    # pool 0.6, winning stake 0.5: w1 0.4/0.5 x 0.6 = 0.48, w2 0.1/0.5 x 0.6 = 0.12
    assert pay["w1"] == pytest.approx(0.48, rel=1e-12)
    assert pay["w2"] == pytest.approx(0.12, rel=1e-12)
    assert pay["l1"] == pytest.approx(-0.6, rel=1e-12)
    assert pay["l2"] == 0.0 and math.copysign(1.0, pay["l2"]) == -1.0
    assert sum(pay.values()) == pytest.approx(0.0, abs=1e-15)


def test_without_winners_only_losers_are_listed(engine):
    mid = engine.create_market("q", FAR)
    engine.submit_view(mid, "a", 0.3, 1.0, 1.0)
    engine.submit_view(mid, "b", 0.5, 1.0, 1.0)
    engine.submit_view(mid, "c", 0.9, 0.0, 1.0)   # right side, zero stake
    pay = engine.resolve_market(mid, True)
    assert pay.keys() == {"a", "b"}
    assert pay["a"] == pytest.approx(-0.2, rel=1e-12)


def test_resolution_is_final(two_views):
    engine, mid = two_views
    first = engine.resolve_market(mid, True)
    assert first
    assert engine.resolve_market(mid, False) == {}
    engine.submit_view(mid, "C", 0.0, 1.0, 100.0)
    assert engine.consensus_probability(mid) == pytest.approx(0.6, rel=1e-15)


def test_expiry(engine):
    past = engine.create_market("old", time.time() - 1.0)
    engine.submit_view(past, "a", 0.9, 1.0, 1.0)
    now = engine.create_market("edge", 0.0)
    future = engine.create_market("new", FAR)
    engine.expire_markets()
    assert [m.market_id for m in engine.active_markets()] == [future]
    assert engine.resolve_market(past, True) == {}
    assert engine.resolve_market(now, True) == {}
    engine.submit_view(past, "b", 0.1, 1.0, 1.0)
    assert engine.consensus_probability(past) == pytest.approx(0.9, rel=1e-15)


def test_unknown_market(engine):
    assert engine.consensus_probability("cm-000000000000") == 0.5
    engine.submit_view("cm-000000000000", "a", 0.9, 1.0, 1.0)
    assert engine.resolve_market("cm-000000000000", True) == {}
    assert engine.active_markets() == []


def test_active_markets_are_copies(engine):
    mid = engine.create_market("q", FAR)
    [m] = engine.active_markets()
    m.resolved = True
    m.consensus_probability = 0.9
    [again] = engine.active_markets()
    assert (again.market_id, again.resolved, again.consensus_probability) == (mid, False, 0.5)


@pytest.mark.parametrize("call, bad", [
    (lambda e: e.create_market(1, 0.0), "question"),
    (lambda e: e.create_market("q", "soon"), "deadline"),
    (lambda e: e.submit_view("m", "a", None, 1.0, 1.0), "probability"),
    (lambda e: e.resolve_market("m", 1), "outcome"),
])
def test_argument_errors(engine, call, bad):
    with pytest.raises(TypeError, match=f"argument '{bad}'"):
        call(engine)
    assert engine.active_markets() == []


# ---------------------------------------------------------------------------
# Signal fusion


@pytest.mark.parametrize("signals, ics, expected", [
    ({"a": 2.0, "b": 1.0}, {"a": 0.5, "b": -0.25, "c": 1.0}, 1.0),   # (1.0 - 0.25) / 0.75
    ({"a": 2.0}, {"b": 1.0}, 0.0),                                    # nothing in common
    ({"a": 2.0, "b": 3.0}, {"a": 0.0, "b": -0.0}, 0.0),               # all ICs zero
    ({}, {}, 0.0),
    ({"a": -4.0, "b": 1.0}, {"a": -1.0, "b": 3.0}, (4.0 + 3.0) / 4.0),
])
def test_ic_weighted_combine(engine, signals, ics, expected):
    assert engine.ic_weighted_combine(signals, ics) == pytest.approx(expected, rel=1e-15)


def test_expert_weights_hand_example(engine):
    w = engine.compute_expert_weights({"a": [0.01, 0.03], "b": []}, 0.01)
    # means 0.02 and 0.0: weights e^2 / (e^2 + 1) and 1 / (e^2 + 1)
    assert w["a"] == pytest.approx(math.exp(2) / (math.exp(2) + 1), rel=1e-12)
    assert w["b"] == pytest.approx(1 / (math.exp(2) + 1), rel=1e-12)
    assert w["a"] == pytest.approx(0.8808, abs=1e-4)


@pytest.mark.parametrize("temperature, used", [(0.5, 0.5), (0.0, 1.0), (1e-16, 1.0), (-2.0, -2.0)])
def test_expert_weights_match_softmax(engine, temperature, used):
    returns = {"a": [0.4, -0.1, 0.3], "b": [1.2], "c": [-0.5, -0.7], "d": [0.0, 0.25, 0.5, 0.75]}
    w = engine.compute_expert_weights(returns, temperature)
    names = sorted(returns)
    ref = softmax(np.array([np.mean(returns[n]) for n in names]) / used)
    assert [w[n] for n in names] == pytest.approx(list(ref), rel=1e-12)


def test_expert_weights_large_means_do_not_overflow(engine):
    w = engine.compute_expert_weights({"a": [1000.0], "b": [1001.0]}, 1.0)
    ref = softmax([1000.0, 1001.0])
    assert [w["a"], w["b"]] == pytest.approx(list(ref), rel=1e-12)
    assert engine.compute_expert_weights({}, 1.0) == {}


@pytest.mark.parametrize("beliefs, expected", [
    ([{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}], {"x": 0.6, "y": 0.4}),   # agree 0.3/0.2, conflict 0.5
    ([{"x": 1.0}, {"y": 1.0}], {"x": 0.5, "y": 0.5}),                      # total conflict
    ([{"x": 1.0}, {"y": 1.0, "z": 0.0}], {"x": 1 / 3, "y": 1 / 3, "z": 1 / 3}),
    # third step: agree x 0.12, y 0.32, conflict 0.56 -> 0.12 / 0.44, 0.32 / 0.44
    ([{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}, {"x": 0.2, "y": 0.8}], {"x": 0.12 / 0.44, "y": 0.32 / 0.44}),
    ([{"x": 0.3, "y": 0.9}], {"x": 0.3, "y": 0.9}),                        # one function, not normalised
    ([{"x": 0.5}, {}, {"x": 0.5}], {}),                                    # empty function empties result
    ([{"x": 1e-11}, {"x": 1e-11}], {}),                                    # product below 1e-20 dropped
    ([], {}),
])
def test_dempster_shafer_combine(engine, beliefs, expected):
    got = engine.dempster_shafer_combine(beliefs)
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v, rel=1e-12)


def test_fusion_does_not_change_its_arguments(engine):
    beliefs = [{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}]
    engine.dempster_shafer_combine(beliefs)
    assert beliefs == [{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}]


@pytest.mark.parametrize("call, bad, msg", [
    (lambda e: e.dempster_shafer_combine("xy"), "beliefs", "a str cannot be taken as a list"),
    (lambda e: e.dempster_shafer_combine(5), "beliefs", ""),
    (lambda e: e.ic_weighted_combine([("a", 1.0)], {}), "signals", ""),
    (lambda e: e.ic_weighted_combine({"a": 1.0}, {"a": "x"}), "ics", ""),
    (lambda e: e.compute_expert_weights({"a": "123"}, 1.0), "agent_returns", "a str cannot be taken as a list"),
    (lambda e: e.compute_expert_weights({"a": [1.0]}, None), "temperature", ""),
])
def test_fusion_argument_errors(engine, call, bad, msg):
    with pytest.raises(TypeError, match=f"argument '{bad}'.*{re.escape(msg)}"):
        call(engine)
