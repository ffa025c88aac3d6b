import math

import pytest

import _vantrel as vt
from _vantrel import PheromoneChannel as Ch
from _vantrel import PheromoneField

NAMES = ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity",
         "regime_trend", "regime_mr"]
CHANNELS = [Ch.Bullish, Ch.Bearish, Ch.Volatility, Ch.Crowding, Ch.Opportunity, Ch.Toxicity, Ch.Liquidity,
            Ch.RegimeTrend, Ch.RegimeMR]

# (channel, evaporation_rate, diffusion_radius, saturation, deposit_weight): the field's fixed settings.
SETTINGS = [
    (Ch.Bullish, 0.01, 2, 100.0, 1.0),
    (Ch.Bearish, 0.01, 2, 100.0, 1.0),
    (Ch.Volatility, 0.005, 3, 50.0, 1.0),
    (Ch.Crowding, 0.001, 0, 50.0, 1.0),
    (Ch.Opportunity, 0.02, 1, 100.0, 1.0),
    (Ch.Toxicity, 0.008, 1, 50.0, 1.5),
    (Ch.Liquidity, 0.003, 0, 100.0, 1.0),
    (Ch.RegimeTrend, 0.002, 3, 10.0, 1.0),
    (Ch.RegimeMR, 0.002, 3, 10.0, 1.0),
]


def reading(field, market, channel):
    return field.sense(market).get_channel(channel)


def readings(field, market):
    return field.sense(market).as_dict()


@pytest.fixture
def field():
    return PheromoneField()


# ---------------------------------------------------------------------------
# Surface


@pytest.mark.parametrize("name, sig", [
    ("deposit", "($self, market_id, channel, amount, agent_fitness, avg_fitness=1.0)"),
    ("evaporate", "($self, dt)"),
    ("sense", "($self, market_id)"),
    ("snapshot", "($self)"),
    ("clear", "($self)"),
    ("crowded_markets", "($self, threshold)"),
    ("opportunity_markets", "($self, threshold)"),
    ("aggregate_toxicity", "($self)"),
    ("aggregate_opportunity", "($self)"),
    ("diffuse", "($self, neighbors)"),
    ("update_crowding", "($self, agent_markets, max_per_market)"),
    ("tick", "($self, dt, neighbors, agent_markets, max_per_market)"),
])
def test_method_signatures(name, sig):
    assert getattr(PheromoneField, name).__text_signature__ == sig


def test_class_surface():
    assert PheromoneField.__text_signature__ == "()"
    assert PheromoneField.__doc__.endswith(
        "Stigmergic pheromone field over market space.\n\n"
        "Each market carries 9 pheromone channels (bullish, bearish, volatility,\n"
        "crowding, opportunity, toxicity, liquidity, regime_trend, regime_mr).\n"
        "Agents deposit signals scaled by fitness; signals evaporate, diffuse to\n"
        "neighbors, and saturate to prevent runaway accumulation.")
    assert PheromoneField.evaporate.__doc__ == (
        "Evaporate all channels: value *= exp(-rate * dt). Snap to 0 if < 1e-10.")
    names = vt.__all__
    assert names.index("PheromoneField") < names.index("ConsensusEngine")


# ---------------------------------------------------------------------------
# Channel settings, seen through deposit, saturation, evaporation and diffusion


@pytest.mark.parametrize("channel, rate, radius, saturation, weight", SETTINGS)
def test_channel_settings(channel, rate, radius, saturation, weight):
    f = PheromoneField()
    f.deposit("m", channel, 2.0, 1.0)
    assert reading(f, "m", channel) == 2.0 * weight
    f.evaporate(10.0)
    assert reading(f, "m", channel) == pytest.approx(math.exp(-rate * 10.0) * 2.0 * weight, rel=1e-15)
    f.deposit("m", channel, 1e9, 1.0)
    assert reading(f, "m", channel) == saturation
    # Fraction leaving a source per diffusion call: min(radius * 0.1, 0.5), none for radius 0.
    g = PheromoneField()
    g.deposit("a", channel, 1.0, 1.0)
    g.diffuse({"a": [("b", 1.0)]})
    moved = min(radius * 0.1, 0.5) * weight if radius > 0 else 0.0
    assert reading(g, "b", channel) == pytest.approx(moved, rel=1e-15)
    assert reading(g, "a", channel) == pytest.approx(weight - moved, rel=1e-15)


# ---------------------------------------------------------------------------
# Deposit


def test_deposit_scales_by_weight_and_fitness_and_saturates(field):
    # 10 x 1.5 (toxicity weight) x 2.0 (fitness / default avg 1.0) = 30; again -> capped at 50
    field.deposit("m", Ch.Toxicity, 10.0, 2.0)
    assert reading(field, "m", Ch.Toxicity) == 30.0
    field.deposit("m", Ch.Toxicity, 10.0, 2.0)
    assert reading(field, "m", Ch.Toxicity) == 50.0
    # avg_fitness divides: 4 x (3 / 2) = 6 on bullish
    field.deposit("m", Ch.Bullish, 4.0, 3.0, avg_fitness=2.0)
    assert reading(field, "m", Ch.Bullish) == 6.0
    others = readings(field, "m")
    assert [others[n] for n in NAMES if n not in ("toxicity", "bullish")] == [0.0] * 7


@pytest.mark.parametrize("avg", [0.0, -0.0, 1e-16, -9e-16])
def test_vanishing_avg_fitness_divides_by_one(field, avg):
    field.deposit("m", Ch.Bullish, 5.0, 3.0, avg)
    assert reading(field, "m", Ch.Bullish) == 15.0


@pytest.mark.parametrize("amount, fitness", [(-20.0, 1.0), (20.0, -1.0)])
def test_negative_deposit_floors_at_zero(field, amount, fitness):
    field.deposit("m", Ch.Bearish, 8.0, 1.0)
    field.deposit("m", Ch.Bearish, amount, fitness)
    assert reading(field, "m", Ch.Bearish) == 0.0


def test_negative_deposit_lowers_reading(field):
    field.deposit("m", Ch.Bearish, 8.0, 1.0)
    field.deposit("m", Ch.Bearish, -3.0, 1.0)
    assert reading(field, "m", Ch.Bearish) == 5.0


def test_zero_deposit_adds_market_that_counts_in_aggregates(field):
    field.deposit("hot", Ch.Toxicity, 4.0, 1.0)  # 6.0 after the 1.5 weight
    field.deposit("hot", Ch.Opportunity, 9.0, 1.0)
    field.deposit("cold", Ch.Bullish, 0.0, 1.0)
    snap = field.snapshot()
    assert set(snap) == {"hot", "cold"}
    assert snap["cold"] == {n: 0.0 for n in NAMES}
    assert field.aggregate_toxicity() == 3.0
    assert field.aggregate_opportunity() == 4.5


# ---------------------------------------------------------------------------
# Evaporation


def test_evaporation_hand_values(field):
    field.deposit("m", Ch.Bullish, 1.0, 1.0)
    field.deposit("m", Ch.RegimeTrend, 1.0, 1.0)
    field.evaporate(100.0)
    assert reading(field, "m", Ch.Bullish) == pytest.approx(0.36787944117144233, rel=1e-15)  # e^-1
    assert reading(field, "m", Ch.RegimeTrend) == pytest.approx(0.8187307530779818, rel=1e-15)  # e^-0.2


def test_evaporation_snaps_tiny_readings(field):
    field.deposit("m", Ch.Bullish, 5e-11, 1.0)
    field.deposit("m", Ch.Bearish, 2e-10, 1.0)
    field.evaporate(0.0)
    assert reading(field, "m", Ch.Bullish) == 0.0
    assert reading(field, "m", Ch.Bearish) == 2e-10
    assert "m" in field.snapshot()  # a market at zero stays


def test_negative_dt_grows_past_saturation(field):
    field.deposit("m", Ch.RegimeMR, 100.0, 1.0)  # capped at 10
    field.evaporate(-1000.0)
    assert reading(field, "m", Ch.RegimeMR) == pytest.approx(10.0 * math.exp(2.0), rel=1e-15)


# ---------------------------------------------------------------------------
# Reads


def test_sense_unknown_market_is_zero_and_not_added(field):
    p = field.sense("nowhere")
    assert p.as_dict() == {n: 0.0 for n in NAMES}
    assert field.snapshot() == {}


def test_sense_returns_a_copy(field):
    field.deposit("m", Ch.Liquidity, 3.0, 1.0)
    p = field.sense("m")
    field.deposit("m", Ch.Liquidity, 3.0, 1.0)
    p.liquidity = -1.0
    assert p.liquidity == -1.0
    assert reading(field, "m", Ch.Liquidity) == 6.0


def test_snapshot_layout(field):
    for i, ch in enumerate(CHANNELS):
        field.deposit("m", ch, float(i + 1), 1.0)
    snap = field.snapshot()
    expected = {n: float(i + 1) for i, n in enumerate(NAMES)}
    expected["toxicity"] = 6.0 * 1.5
    assert snap == {"m": expected}


def test_empty_field_reads(field):
    assert field.snapshot() == {}
    assert field.aggregate_toxicity() == 0.0
    assert field.aggregate_opportunity() == 0.0
    assert field.crowded_markets(0.0) == []
    assert field.opportunity_markets(0.0) == []


def test_threshold_queries_are_strict(field):
    field.update_crowding({"a1": ["m", "n"], "a2": ["m"]}, 4)  # m 25.0, n 12.5
    assert field.crowded_markets(0.5) == []  # limit 25.0, m exactly at it
    assert field.crowded_markets(0.49) == ["m"]
    assert sorted(field.crowded_markets(0.2)) == ["m", "n"]
    field.deposit("x", Ch.Opportunity, 30.0, 1.0)
    field.deposit("y", Ch.Opportunity, 30.000001, 1.0)
    assert field.opportunity_markets(0.3) == ["y"]  # limit 0.3 x 100 = 30.0
    assert sorted(field.opportunity_markets(-1.0)) == ["m", "n", "x", "y"]


def test_clear_empties_the_field_and_keeps_settings(field):
    field.deposit("m", Ch.Toxicity, 10.0, 1.0)
    field.clear()
    assert field.snapshot() == {}
    assert readings(field, "m") == {n: 0.0 for n in NAMES}
    field.deposit("m", Ch.Toxicity, 10.0, 1.0)
    assert reading(field, "m", Ch.Toxicity) == 15.0


# ---------------------------------------------------------------------------
# Diffusion


def test_diffusion_creates_receiving_neighbour(field):
    field.deposit("A", Ch.Bullish, 10.0, 1.0)
    field.diffuse({"A": [("B", 2.0)]})
    assert reading(field, "A", Ch.Bullish) == 8.0
    assert readings(field, "B") == dict({n: 0.0 for n in NAMES}, bullish=2.0)


def test_diffusion_splits_by_absolute_weight(field):
    # outflow 0.3 x 10 = 3; shares 1/4 and 3/4
    field.deposit("A", Ch.Volatility, 10.0, 1.0)
    field.diffuse({"A": [("B", 1.0), ("C", -3.0)]})
    assert reading(field, "A", Ch.Volatility) == pytest.approx(7.0, rel=1e-15)
    assert reading(field, "B", Ch.Volatility) == pytest.approx(0.75, rel=1e-15)
    assert reading(field, "C", Ch.Volatility) == pytest.approx(2.25, rel=1e-15)


@pytest.mark.parametrize("neighbors", [
    {"A": [("B", 0.0), ("C", -0.0)]},   # no weight
    {"A": []},                           # no neighbours
    {"Z": [("B", 1.0)]},                 # unknown source
])
def test_diffusion_that_moves_nothing_creates_nothing(field, neighbors):
    field.deposit("A", Ch.Bullish, 10.0, 1.0)
    field.diffuse(neighbors)
    assert field.snapshot() == {"A": dict({n: 0.0 for n in NAMES}, bullish=10.0)}


def test_diffusion_uses_readings_from_the_start_of_the_call(field):
    # B starts empty, so the chain A -> B -> C moves nothing on to C in one call,
    # whatever order the sources are visited in.
    field.deposit("A", Ch.Bullish, 10.0, 1.0)
    field.deposit("C", Ch.Bearish, 1.0, 1.0)
    field.diffuse({"B": [("C", 1.0)], "A": [("B", 1.0)]})
    assert reading(field, "B", Ch.Bullish) == 2.0
    assert reading(field, "C", Ch.Bullish) == 0.0
    # Two sources feeding each other swap shares computed from their old values.
    g = PheromoneField()
    g.deposit("A", Ch.Bullish, 10.0, 1.0)
    g.deposit("B", Ch.Bullish, 5.0, 1.0)
    g.diffuse({"A": [("B", 1.0)], "B": [("A", 1.0)]})
    assert reading(g, "A", Ch.Bullish) == 9.0   # 10 - 2 + 1
    assert reading(g, "B", Ch.Bullish) == 6.0   # 5 - 1 + 2


def test_diffusion_into_saturated_neighbour_still_drains_source(field):
    field.deposit("A", Ch.RegimeTrend, 5.0, 1.0)
    field.deposit("B", Ch.RegimeTrend, 50.0, 1.0)  # at 10.0
    field.diffuse({"A": [("B", 1.0)]})
    assert reading(field, "B", Ch.RegimeTrend) == 10.0
    assert reading(field, "A", Ch.RegimeTrend) == pytest.approx(3.5, rel=1e-15)


def test_self_neighbour_gets_its_share_back(field):
    field.deposit("A", Ch.Bullish, 10.0, 1.0)
    field.diffuse({"A": [("A", 1.0), ("B", 1.0)]})
    assert reading(field, "A", Ch.Bullish) == 9.0
    assert reading(field, "B", Ch.Bullish) == 1.0


def test_diffusion_conserves_totals(field):
    for i, m in enumerate(["a", "b", "c", "d"]):
        field.deposit(m, Ch.Volatility, 3.0 + i, 1.0)
        field.deposit(m, Ch.Bullish, 1.0 + 2 * i, 1.0)
    nb = {"a": [("b", 0.3), ("c", -1.2)], "b": [("d", 2.0)], "c": [("a", 1.0), ("e", 0.5)], "d": [("a", 1.0)]}
    before = field.snapshot()
    field.diffuse(nb)
    after = field.snapshot()
    for ch in ("volatility", "bullish"):
        assert sum(v[ch] for v in after.values()) == pytest.approx(sum(v[ch] for v in before.values()),
                                                                   rel=1e-14)


# ---------------------------------------------------------------------------
# Crowding and tick


def test_update_crowding_counts_placements(field):
    field.deposit("old", Ch.Crowding, 40.0, 1.0)
    field.deposit("old", Ch.Bullish, 7.0, 1.0)
    field.update_crowding({"a1": ["M"], "a2": ["M", "N"], "a3": []}, 4)
    assert reading(field, "M", Ch.Crowding) == 25.0
    assert reading(field, "N", Ch.Crowding) == 12.5
    assert reading(field, "old", Ch.Crowding) == 0.0
    assert reading(field, "old", Ch.Bullish) == 7.0


@pytest.mark.parametrize("agent_markets, max_per_market, expected", [
    ({"a": ["M"]}, 0, 50.0),                                   # 0 behaves as 1
    ({f"a{i}": ["M"] for i in range(10)}, 4, 50.0),             # capped
    ({"a": ["M", "M", "M"]}, 4, 37.5),                          # one agent listing a market thrice
])
def test_update_crowding_scaling(field, agent_markets, max_per_market, expected):
    field.update_crowding(agent_markets, max_per_market)
    assert reading(field, "M", Ch.Crowding) == expected


def test_tick_with_empty_relations_evaporates_and_resets_crowding(field):
    field.deposit("m", Ch.Bullish, 1.0, 1.0)
    field.deposit("m", Ch.Crowding, 20.0, 1.0)
    field.tick(100.0, {}, {}, 4)
    assert reading(field, "m", Ch.Bullish) == pytest.approx(math.exp(-1.0), rel=1e-15)
    assert reading(field, "m", Ch.Crowding) == 0.0


def test_tick_runs_evaporation_then_diffusion_then_crowding(field):
    field.deposit("A", Ch.Bullish, 10.0, 1.0)
    field.tick(100.0, {"A": [("B", 1.0)]}, {"x": ["B"]}, 2)
    e = math.exp(-1.0) * 10.0
    assert reading(field, "A", Ch.Bullish) == pytest.approx(0.8 * e, rel=1e-15)
    assert reading(field, "B", Ch.Bullish) == pytest.approx(0.2 * e, rel=1e-15)
    assert reading(field, "B", Ch.Crowding) == 25.0


@pytest.mark.parametrize("args, bad", [
    (("x", {}, {}, 1), "dt"),
    ((1.0, [], {}, 1), "neighbors"),
    ((1.0, {}, {"a": "M"}, 1), "agent_markets"),
    ((1.0, {}, {}, 1.5), "max_per_market"),
])
def test_tick_converts_everything_before_changing_anything(field, args, bad):
    field.deposit("m", Ch.Bullish, 1.0, 1.0)
    with pytest.raises(TypeError, match=f"argument '{bad}'"):
        field.tick(*args)
    assert field.snapshot() == {"m": dict({n: 0.0 for n in NAMES}, bullish=1.0)}


@pytest.mark.parametrize("call, bad", [
    (lambda f: f.deposit("m", 0, 1.0, 1.0), "channel"),
    (lambda f: f.deposit(1, Ch.Bullish, 1.0, 1.0), "market_id"),
    (lambda f: f.deposit("m", Ch.Bullish, "1", 1.0), "amount"),
    (lambda f: f.diffuse({"A": [["B", 1.0]]}), "neighbors"),       # a list, not a tuple
    (lambda f: f.diffuse({"A": "B"}), "neighbors"),
    (lambda f: f.diffuse({1: [("B", 1.0)]}), "neighbors"),
    (lambda f: f.update_crowding({"a": [1]}, 1), "agent_markets"),
    (lambda f: f.update_crowding([("a", ["M"])], 1), "agent_markets"),
])
def test_argument_errors_name_the_parameter(field, call, bad):
    with pytest.raises(TypeError, match=f"argument '{bad}'"):
        call(field)
    assert field.snapshot() == {}


def test_neighbour_tuple_of_wrong_length(field):
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        field.diffuse({"A": [("B", 1.0, 2.0)]})
    assert field.snapshot() == {}


def test_negative_max_per_market_overflows(field):
    with pytest.raises(OverflowError):
        field.update_crowding({"a": ["M"]}, -1)
    assert field.snapshot() == {}
