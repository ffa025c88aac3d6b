import re
import time

import pytest

import _vantrel as vt
from _vantrel import SpawnSource, StrategyArchetype as A

# The nine templates as the design table gives them.
TEMPLATES = {
    "momentum": {"signal_threshold": 0.5, "position_size_mult": 1.0, "stop_loss_pct": 0.05,
                 "take_profit_pct": 0.15, "rebalance_interval": 3600.0, "max_position_pct": 0.1},
    "mean_reversion": {"signal_threshold": 1.5, "position_size_mult": 0.8, "stop_loss_pct": 0.03,
                       "take_profit_pct": 0.08},
    "market_maker": {"signal_threshold": 0.1, "position_size_mult": 1.5, "stop_loss_pct": 0.02,
                     "take_profit_pct": 0.04, "spread_mult": 2.0},
    "arbitrage": {"signal_threshold": 0.01, "position_size_mult": 2.0, "stop_loss_pct": 0.01},
    "volatility": {"signal_threshold": 0.3, "position_size_mult": 0.7, "stop_loss_pct": 0.08},
    "event_driven": {"signal_threshold": 0.7, "position_size_mult": 1.2, "stop_loss_pct": 0.04},
    "macro": {"signal_threshold": 0.4, "position_size_mult": 0.6, "stop_loss_pct": 0.1},
    "copy": {"signal_threshold": 0.0, "position_size_mult": 0.5, "stop_loss_pct": 0.05},
    "liquidation": {"signal_threshold": 0.0, "position_size_mult": 1.0, "stop_loss_pct": 0.0},
}
ARCHETYPES = {"momentum": A.Momentum, "mean_reversion": A.MeanReversion, "market_maker": A.MarketMaker,
              "arbitrage": A.Arbitrage, "volatility": A.Volatility, "event_driven": A.EventDriven,
              "macro": A.Macro, "copy": A.Copy, "liquidation": A.Liquidation}

HEX12 = re.compile(r"[0-9a-f]{12}")
AGENT_ID = re.compile(r"hv-[0-9a-f]{8}")


@pytest.fixture
def factory():
    return vt.AgentFactory()


def test_class_documentation_and_signatures():
    F = vt.AgentFactory
    assert F.__text_signature__ == "()"
    assert F.__doc__ == ("Agent spawning from 6 sources (template, clone, user, evolution,\n"
                         "imprint, opportunistic) with 9 built-in archetype templates.")
    assert F.spawn_from_clone.__text_signature__ == "($self, parent, mutate, mutation_magnitude)"
    assert F.spawn_from_clone.__doc__.endswith("`value * uniform(1 - magnitude, 1 + magnitude)`.")
    assert F.template_config.__text_signature__ == "($self, archetype)"
    with pytest.raises(TypeError):
        vt.AgentFactory(1)


def test_available_templates_sorted(factory):
    expected = ["arbitrage", "copy", "event_driven", "liquidation", "macro", "market_maker", "mean_reversion",
                "momentum", "volatility"]
    assert factory.available_templates() == expected
    assert factory.available_templates() == expected


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_template_config(factory, name):
    assert factory.template_config(name) == TEMPLATES[name]


@pytest.mark.parametrize("name", ["Momentum", "trend", "", "momentum "])
def test_template_config_unknown_is_empty(factory, name):
    assert factory.template_config(name) == {}


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_spawn_from_template(factory, name):
    before = time.time()
    a = factory.spawn_from_template(name, ["m1", "m2"], 1000.0)
    assert AGENT_ID.fullmatch(a.agent_id)
    assert a.lifecycle == vt.AgentLifecycle.Spawned
    assert a.capital == 1000.0
    assert a.markets == ["m1", "m2"]
    assert a.hyperparams == TEMPLATES[name]
    assert before - 1 <= a.birth_time <= time.time() + 1
    assert (a.sharpe, a.pnl, a.fitness, a.num_trades, a.reputation) == (0.0, 0.0, 0.0, 0, 0.5)
    g = a.genome
    assert HEX12.fullmatch(g.genome_id)
    assert g.source == SpawnSource.Template
    assert g.archetype == ARCHETYPES[name]
    assert g.hyperparams == TEMPLATES[name]
    assert g.target_markets == ["m1", "m2"]
    assert (g.generation, g.lineage, g.target_exchanges, g.pipeline_config) == (0, [], [], {})
    assert g.behavior_cell() == (0, 2, 1, 3)
    assert factory.agents_spawned() == 1


def test_liquidation_example(factory):
    a = factory.spawn_from_template("liquidation", ["m1"], 1000.0)
    assert a.hyperparams == {"signal_threshold": 0.0, "position_size_mult": 1.0, "stop_loss_pct": 0.0}
    assert a.genome.archetype == A.Liquidation
    assert a.to_dict()["archetype"] == "liquidation"


def test_unknown_template_is_refused(factory):
    with pytest.raises(ValueError) as ei:
        factory.spawn_from_template("trend", ["m1"], 1.0)
    msg = str(ei.value)
    m = re.fullmatch(r"unknown archetype 'trend'; available: \[(.*)\]", msg)
    assert m, msg
    names = m.group(1).split(", ")
    assert sorted(names) == sorted(f'"{n}"' for n in TEMPLATES)
    assert factory.agents_spawned() == 0


@pytest.mark.parametrize("call, param", [
    (lambda f: f.spawn_from_template(A.Momentum, ["m1"], 1.0), "archetype"),
    (lambda f: f.spawn_from_template("momentum", "m1", 1.0), "markets"),
    (lambda f: f.spawn_from_template("momentum", ["m1"], "1.0"), "capital"),
    (lambda f: f.spawn_from_user(None, 1.0), "markets"),
    (lambda f: f.spawn_from_clone(vt.AgentFactory(), False, 0.1), "parent"),
    (lambda f: f.spawn_from_clone(vt.HiveAgent(), 1, 0.1), "mutate"),
    (lambda f: f.spawn_from_clone(vt.HiveAgent(), True, None), "mutation_magnitude"),
    (lambda f: f.spawn_from_evolution(vt.HiveAgent(), ["m1"]), "genome"),
    (lambda f: f.spawn_from_evolution(vt.StrategyGenome(), [1]), "markets"),
])
def test_argument_errors_count_nothing(factory, call, param):
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        call(factory)
    assert factory.agents_spawned() == 0


def make_parent():
    g = vt.StrategyGenome(source=SpawnSource.Evolution, archetype=A.Macro, generation=7,
                          hyperparams={"g": 3.0}, holding_period=200000.0, directional_bias=0.7,
                          volatility_pref=0.9, asset_focus="crypto", target_markets=["t1"],
                          pipeline_config={"k": "v"})
    g.lineage = ["root"]
    g.fitness, g.sharpe, g.max_drawdown, g.num_trades, g.complexity = 1.1, 2.2, 0.3, 44, 5
    g.target_exchanges = ["kalshi"]
    p = vt.HiveAgent(genome=g, lifecycle=vt.AgentLifecycle.Live)
    p.capital, p.markets, p.hyperparams = 321.0, ["m1", "m2"], {"a": 10.0}
    p.sharpe, p.pnl, p.num_trades, p.fitness = 1.5, 9.0, 12, 0.8
    return p


def test_clone_without_mutation(factory):
    parent = make_parent()
    snapshot = parent.to_dict()
    child = factory.spawn_from_clone(parent, False, 0.9)
    assert child.hyperparams == {"a": 10.0}
    assert child.genome.hyperparams == {"a": 10.0}  # the parent genome's own are replaced
    g, pg = child.genome, parent.genome
    assert g.source == SpawnSource.Clone
    assert HEX12.fullmatch(g.genome_id)
    assert g.lineage == ["root", pg.genome_id]
    # everything else comes over unchanged; the generation is not incremented
    for field in ("archetype", "generation", "holding_period", "directional_bias", "volatility_pref",
                  "asset_focus", "fitness", "sharpe", "max_drawdown", "num_trades", "complexity",
                  "target_markets", "target_exchanges", "pipeline_config"):
        assert getattr(g, field) == getattr(pg, field), field
    assert g.behavior_cell() == pg.behavior_cell()
    # the agent: parent's capital and markets, otherwise a new Spawned agent
    assert child.agent_id != parent.agent_id and AGENT_ID.fullmatch(child.agent_id)
    assert child.lifecycle == vt.AgentLifecycle.Spawned
    assert (child.capital, child.markets) == (321.0, ["m1", "m2"])
    assert (child.sharpe, child.pnl, child.num_trades, child.fitness) == (0.0, 0.0, 0, 0.0)
    # the parent is left unchanged
    after = parent.to_dict()
    snapshot.pop("age_days"), after.pop("age_days")
    assert after == snapshot
    assert pg.lineage == ["root"] and parent.hyperparams == {"a": 10.0}


@pytest.mark.parametrize("magnitude", [0.1, -0.1])
def test_clone_mutation_stays_in_range(factory, magnitude):
    parent = make_parent()
    parent.hyperparams = {f"k{i}": 10.0 for i in range(200)}
    child = factory.spawn_from_clone(parent, True, magnitude)
    values = list(child.hyperparams.values())
    assert all(9.0 <= v < 11.0 for v in values)
    assert len(set(values)) > 100  # each entry takes its own draw
    assert child.genome.hyperparams == child.hyperparams
    assert set(parent.hyperparams.values()) == {10.0}


def test_clone_mutation_with_zero_magnitude(factory):
    child = factory.spawn_from_clone(make_parent(), True, 0.0)
    assert child.hyperparams == {"a": 10.0}


def test_clone_of_agent_without_hyperparameters(factory):
    parent = make_parent()
    parent.hyperparams = {}
    child = factory.spawn_from_clone(parent, True, 0.5)
    assert child.hyperparams == {} and child.genome.hyperparams == {}


def test_spawn_from_evolution_keeps_the_genome(factory):
    g = vt.StrategyGenome(source=SpawnSource.Evolution, generation=12, hyperparams={"x": 1},
                          target_markets=["own"])
    a = factory.spawn_from_evolution(g, ["m9"])
    ag = a.genome
    assert (ag.genome_id, ag.source, ag.generation) == (g.genome_id, SpawnSource.Evolution, 12)
    assert ag.target_markets == ["own"]
    assert a.markets == ["m9"]
    assert a.capital == 0.0
    assert a.hyperparams == {"x": 1.0}
    g.hyperparams = {"x": 5.0}  # the factory took a copy
    assert a.genome.hyperparams == {"x": 1.0}


def test_spawn_from_user(factory):
    a = factory.spawn_from_user(["m1"], 50.0)
    g = a.genome
    assert g.source == SpawnSource.User and g.archetype is None and g.hyperparams == {}
    assert g.target_markets == ["m1"] and HEX12.fullmatch(g.genome_id)
    assert g.behavior_cell() == (0, 2, 1, 3)
    assert (a.capital, a.markets, a.hyperparams) == (50.0, ["m1"], {})
    assert "archetype" not in a.to_dict()


def test_counter_counts_every_route_per_factory(factory):
    other = vt.AgentFactory()
    factory.spawn_from_template("copy", [], 1.0)
    factory.spawn_from_user([], 1.0)
    factory.spawn_from_clone(vt.HiveAgent(), True, 0.2)
    factory.spawn_from_evolution(vt.StrategyGenome(), ("a", "b"))
    assert factory.agents_spawned() == 4
    assert other.agents_spawned() == 0
    factory.available_templates(), factory.template_config("copy")
    assert factory.agents_spawned() == 4
