"""The hive's enumerations and plain records as Python sees them."""
import math
import re
import time

import pytest

import _vantrel as vt

HEX = re.compile(r"[0-9a-f]+")


def is_hex(text, n):
    return len(text) == n and HEX.fullmatch(text) is not None


# ---------------------------------------------------------------------------
# Enumerations: codes and texts as the system defines them.

ENUMS = {
    "AgentLifecycle": ("Agent lifecycle states.", [
        ("Spawned", 0, "spawned"), ("Initializing", 1, "initializing"), ("Paper", 2, "paper"),
        ("Shadow", 3, "shadow"), ("Live", 4, "live"), ("Paused", 5, "paused"), ("Dying", 6, "dying"),
        ("Mutating", 7, "mutating"), ("Terminated", 8, "terminated")]),
    "SpawnSource": ("How an agent was created.", [
        ("Evolution", 0, "evolution"), ("Template", 1, "template"), ("Clone", 2, "clone"),
        ("User", 3, "user"), ("Imprint", 4, "imprint"), ("Opportunistic", 5, "opportunistic")]),
    "StrategyArchetype": ("Strategy archetype templates.", [
        ("Momentum", 0, "momentum"), ("MeanReversion", 1, "mean_reversion"),
        ("MarketMaker", 2, "market_maker"), ("Arbitrage", 3, "arbitrage"), ("Volatility", 4, "volatility"),
        ("EventDriven", 5, "event_driven"), ("Macro", 6, "macro"), ("Copy", 7, "copy"),
        ("Liquidation", 8, "liquidation")]),
    "AutonomyMode": ("Progressive autonomy levels.", [
        ("Observe", 0, "observe"), ("Suggest", 1, "suggest"), ("Supervised", 2, "supervised"),
        ("Autonomous", 3, "autonomous"), ("Skynet", 4, "skynet")]),
    "DecisionType": ("Decision types for audit.", [
        ("SpawnAgent", 0, "spawn_agent"), ("KillAgent", 1, "kill_agent"), ("PauseAgent", 2, "pause_agent"),
        ("ResumeAgent", 3, "resume_agent"), ("ScaleAgent", 4, "scale_agent"),
        ("PromoteAgent", 5, "promote_agent"), ("MutateAgent", 6, "mutate_agent"),
        ("AllocateCapital", 7, "allocate_capital"), ("RegimePosture", 8, "regime_posture"),
        ("EvolveGeneration", 9, "evolve_generation"), ("DreamCycle", 10, "dream_cycle"),
        ("RiskOff", 11, "risk_off"), ("RiskOn", 12, "risk_on"), ("Graduation", 13, "graduation"),
        ("InternalCross", 14, "internal_cross")]),
    "PheromoneChannel": ("Nine pheromone channels for stigmergic coordination.", [
        ("Bullish", 0, "bullish"), ("Bearish", 1, "bearish"), ("Volatility", 2, "volatility"),
        ("Crowding", 3, "crowding"), ("Opportunity", 4, "opportunity"), ("Toxicity", 5, "toxicity"),
        ("Liquidity", 6, "liquidity"), ("RegimeTrend", 7, "regime_trend"), ("RegimeMR", 8, "regime_mr")]),
    # Severity's value is its code and its text form is the representation.
    "Severity": ("Incident severity levels.", [
        ("Sev1Critical", 1, 1), ("Sev2High", 2, 2), ("Sev3Medium", 3, 3), ("Sev4Low", 4, 4)]),
    # HiveEventType has no value at all.
    "HiveEventType": ("Hive event types.", [
        ("AgentSpawned", 0, None), ("AgentTerminated", 1, None), ("AgentPromoted", 2, None),
        ("AgentPaused", 3, None), ("AgentMutated", 4, None), ("AgentScaled", 5, None),
        ("TradeSubmitted", 10, None), ("TradeFilled", 11, None), ("TradeCanceled", 12, None),
        ("InternalCross", 13, None), ("RegimeChanged", 20, None), ("RegimeApproaching", 21, None),
        ("DrawdownBreach", 30, None), ("KillSwitch", 31, None), ("VvarExceeded", 32, None),
        ("CriticalityWarning", 33, None), ("AvalancheDeploy", 34, None), ("FactAdded", 40, None),
        ("OpportunitySurfaced", 41, None), ("CausalBreak", 42, None), ("CrowdingAlert", 50, None),
        ("OpportunityDetected", 51, None), ("GenerationComplete", 60, None), ("NewSpecies", 61, None),
        ("DreamComplete", 62, None), ("Suggestion", 70, None), ("ModelUpdated", 71, None),
        ("GraduationProposed", 72, None), ("MarketResolved", 80, None), ("ViewShift", 81, None),
        ("ModeChanged", 90, None), ("GraduationApproved", 91, None), ("IncidentDetected", 100, None),
        ("IncidentContained", 101, None), ("IncidentResolved", 102, None)]),
}
ENUM_CASES = [(cls, name, code, value) for cls, (_, rows) in ENUMS.items() for name, code, value in rows]


@pytest.mark.parametrize("cls_name,name,code,value", ENUM_CASES)
def test_enum_variant_code_texts(cls_name, name, code, value):
    cls = getattr(vt, cls_name)
    v = getattr(cls, name)
    assert int(v) == code
    assert repr(v) == f"{cls_name}.{name}"
    if cls_name == "HiveEventType":
        assert not hasattr(v, "value")
        assert str(v) == repr(v)
    elif cls_name == "Severity":
        assert v.value == code and type(v.value) is int
        assert str(v) == repr(v)
    else:
        assert v.value == value
        assert str(v) == value


@pytest.mark.parametrize("cls_name", list(ENUMS))
def test_enum_class_surface(cls_name):
    doc, rows = ENUMS[cls_name]
    cls = getattr(vt, cls_name)
    assert cls.__doc__ == doc
    # Variants appear as class attributes in declaration order.
    names = [k for k, v in vars(cls).items() if isinstance(v, cls)]
    assert names == [r[0] for r in rows]
    with pytest.raises(TypeError, match=f"No constructor defined for {cls_name}"):
        cls()


def test_enum_equality_rules():
    L = vt.AgentLifecycle
    assert L.Live == 4 and L.Live != 3
    assert L.Live != 4.0 and L.Live != "live"
    assert vt.SpawnSource.Template == True  # noqa: E712  (True converts to 1)
    assert L.Spawned != vt.SpawnSource.Evolution  # both code 0, different classes
    assert L.Live == L.Live and L.Live != L.Dying
    assert bool(L.Spawned)
    with pytest.raises(TypeError):
        L.Live < L.Dying
    with pytest.raises(TypeError):
        [1, 2, 3][L.Paper]  # no index conversion


def test_enum_identity_of_class_attributes_and_copies():
    assert vt.AgentLifecycle.Live is vt.AgentLifecycle.Live
    a = vt.HiveAgent(lifecycle=vt.AgentLifecycle.Live)
    got = a.lifecycle
    assert got == vt.AgentLifecycle.Live and got is not vt.AgentLifecycle.Live


def test_enum_hash_follows_the_project_rule():
    # Project-wide rule: an enum value hashes like its int code.
    assert hash(vt.AgentLifecycle.Live) == hash(4)
    assert hash(vt.Severity.Sev1Critical) == hash(1)


# ---------------------------------------------------------------------------
# Constructors: text signatures and class docstrings.

SIGNATURES = {
    "CausalEdge": "(source, target, granger_pvalue, transfer_entropy, lag, weight)",
    "CausalGraph": "(edges, markets)",
    "ChannelConfig": "(evaporation_rate, diffusion_radius, saturation, deposit_weight)",
    "ConsensusView": "(agent_id, probability, confidence, stake)",
    "CriticalityReport": "()",
    "ExecutionPlan": "(market_id, side, total_size, urgency, slices)",
    "ExecutionSlice": "(size, delay_seconds, aggression, venue, price_offset, is_decoy)",
    "HiveAgent": "(genome=..., lifecycle=...)",
    "HiveDecision": "(decision_type=..., action_taken=..., reasoning=..., confidence=0.0, autonomy_mode=...)",
    "ImprintAction": "(timestamp, action_type, action_params=..., feed_snapshots=..., pnl=0.0, regime=..., "
                     "volatility=0.0, time_of_day=0.0, day_of_week=0)",
    "Incident": "(severity=..., trigger=..., affected_agents=..., pnl_impact=0.0)",
    "InternalMarket": "(question, deadline)",
    "MarketPheromones": "(bullish=0.0, bearish=0.0, volatility=0.0, crowding=0.0, opportunity=0.0, "
                        "toxicity=0.0, liquidity=0.0, regime_trend=0.0, regime_mr=0.0)",
    "StrategyGenome": "(source=..., archetype=None, generation=0, hyperparams=..., holding_period=0.0, "
                      "directional_bias=0.0, volatility_pref=0.5, asset_focus=..., target_markets=..., "
                      "pipeline_config=...)",
    "SwarmStatus": "()",
    "HiveConfig": "(host=..., port=8780, auth_token=None, max_agents=50, total_capital=100000.0, "
                  "max_capital_per_agent_pct=0.15, max_drawdown_pct=0.20, population_size=100, "
                  "generations_per_cycle=10, island_count=5, migration_interval=50, migration_fraction=0.05, "
                  "gp_max_depth=8, gp_tournament_size=5, gp_crossover_rate=0.7, gp_mutation_rate=0.2, "
                  "pheromone_tick_interval=1.0, initial_mode=..., graduation_cooldown_days=7, "
                  "imprint_enabled=True, imprint_min_actions=100, imprint_train_interval_hours=24.0, "
                  "fitness_gamma=1.5, diversity_tax_threshold=0.7, age_cull_days=30, min_sharpe_paper=1.0, "
                  "min_sharpe_shadow=1.2, criticality_check_interval=60.0, avalanche_reserve_pct=0.15, "
                  "avalanche_deploy_threshold=0.30, pbt_interval_hours=24.0, pbt_exploit_fraction=0.2, "
                  "pbt_explore_magnitude=0.2, dream_enabled=True, dream_generations=10000, "
                  "consensus_prediction_market_enabled=True, impact_gate_margin=0.5, "
                  "internal_crossing_enabled=True, metamorphic_enabled=True, metamorphic_size_jitter=0.15, "
                  "metamorphic_aggression_alpha=2.0, metamorphic_aggression_beta=5.0, db_path=...)",
}
DOCS = {
    "ChannelConfig": "Configuration for a single pheromone channel.",
    "MarketPheromones": "Pheromone readings for a single market.",
}


@pytest.mark.parametrize("cls_name", sorted(SIGNATURES))
def test_constructor_signature_and_doc(cls_name):
    cls = getattr(vt, cls_name)
    assert cls.__text_signature__ == SIGNATURES[cls_name]
    if cls_name in DOCS:
        assert cls.__doc__ == DOCS[cls_name]
    else:
        # The record's own description, which names the defaults its signature shows as "...".
        assert cls.__doc__.strip()
        for hidden in re.findall(r"(\w+)=\.\.\.", SIGNATURES[cls_name]):
            assert hidden in cls.__doc__, hidden


def test_registration_order_of_base_classes():
    order = ["AutonomyMode", "AgentLifecycle", "SpawnSource", "PheromoneChannel", "Severity",
             "StrategyArchetype", "DecisionType", "HiveEventType", "ChannelConfig", "MarketPheromones",
             "HiveConfig", "StrategyGenome", "HiveAgent", "CriticalityReport", "HiveDecision", "ConsensusView",
             "InternalMarket", "ImprintAction", "Incident", "SwarmStatus", "ExecutionSlice", "ExecutionPlan",
             "CausalEdge", "CausalGraph"]
    names = [n for n in vt.__all__ if n in order]
    assert names == order


# ---------------------------------------------------------------------------
# Attributes: declaration order and writability.

ATTRS = {
    "StrategyGenome": (True, ["genome_id", "source", "archetype", "generation", "lineage", "hyperparams",
                              "holding_period", "directional_bias", "volatility_pref", "asset_focus", "fitness",
                              "sharpe", "max_drawdown", "num_trades", "complexity", "target_markets",
                              "target_exchanges", "pipeline_config"]),
    "HiveAgent": (True, ["agent_id", "genome", "lifecycle", "birth_time", "promotion_history", "capital",
                         "markets", "sharpe", "pnl", "max_drawdown", "alpha", "fitness", "num_trades", "reputation",
                         "reputation_confidence", "hyperparams"]),
    "HiveDecision": (True, ["decision_id", "timestamp", "decision_type", "action_taken", "reasoning",
                            "confidence", "regime", "autonomy_mode", "user_approved", "outcome", "was_correct"]),
    "Incident": (True, ["incident_id", "severity", "trigger", "affected_agents", "state", "root_cause",
                        "pnl_impact", "created_at", "resolved_at"]),
    "HiveConfig": (True, list(SIGNATURE_NAMES := [p.split("=")[0] for p in SIGNATURES["HiveConfig"][1:-1].split(", ")])),
    "InternalMarket": (True, ["market_id", "question", "deadline", "resolved", "outcome", "created_at",
                              "consensus_probability"]),
    "MarketPheromones": (True, ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity",
                                "liquidity", "regime_trend", "regime_mr"]),
    "ChannelConfig": (False, ["evaporation_rate", "diffusion_radius", "saturation", "deposit_weight"]),
    "ConsensusView": (False, ["agent_id", "probability", "confidence", "stake"]),
    "CriticalityReport": (False, ["correlation_convergence", "contagion_score", "regime_shift_detected",
                                  "hurst_exponent", "vol_signature_noise", "two_scale_vol_ratio", "market_entropy",
                                  "transfer_entropy_surge", "vpin_aggregate", "liquidity_score", "spread_widening",
                                  "amihud_ratio", "bocpd_probability", "cusum_trigger_count", "vine_tail_risk",
                                  "timestamp"]),
    "CausalEdge": (False, ["source", "target", "granger_pvalue", "transfer_entropy", "lag", "weight"]),
    "CausalGraph": (False, ["edges", "markets", "built_at"]),
    "ExecutionSlice": (False, ["slice_id", "size", "delay_seconds", "aggression", "venue", "price_offset",
                               "is_decoy"]),
    "ExecutionPlan": (False, ["plan_id", "market_id", "side", "total_size", "urgency", "slices", "n_slices"]),
    "ImprintAction": (False, ["timestamp", "action_type", "action_params", "feed_snapshots", "pnl", "regime",
                              "volatility", "time_of_day", "day_of_week"]),
    "SwarmStatus": (False, ["total_agents", "active_agents", "paper_agents", "shadow_agents", "live_agents",
                            "total_capital", "allocated_capital", "reserve_capital", "total_pnl",
                            "aggregate_sharpe", "aggregate_drawdown", "autonomy_mode"]),
}


@pytest.mark.parametrize("cls_name", sorted(ATTRS))
def test_attribute_order(cls_name):
    writable, names = ATTRS[cls_name]
    cls = getattr(vt, cls_name)
    descriptors = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert descriptors == names
    assert all(vars(cls)[n].__doc__ == "" for n in names)


def _sample(cls_name):
    return {
        "ChannelConfig": lambda: vt.ChannelConfig(0.1, 1, 1.0, 1.0),
        "ConsensusView": lambda: vt.ConsensusView("a", 0.5, 0.5, 1.0),
        "CriticalityReport": vt.CriticalityReport,
        "CausalEdge": lambda: vt.CausalEdge("a", "b", 0.01, 0.2, 1, 0.5),
        "CausalGraph": lambda: vt.CausalGraph([], []),
        "ExecutionSlice": lambda: vt.ExecutionSlice(1.0, 0.0, 0.5, "v", 0.0, False),
        "ExecutionPlan": lambda: vt.ExecutionPlan("m", "buy", 1.0, 0.5, []),
        "ImprintAction": lambda: vt.ImprintAction(0.0, "buy"),
        "SwarmStatus": vt.SwarmStatus,
    }[cls_name]()


@pytest.mark.parametrize("cls_name", [c for c, (w, _) in ATTRS.items() if not w])
def test_read_only_records_refuse_writes(cls_name):
    obj = _sample(cls_name)
    for n in ATTRS[cls_name][1]:
        before = getattr(obj, n)
        with pytest.raises(AttributeError):
            setattr(obj, n, before)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1


WRITABLE_SAMPLES = {
    "StrategyGenome": vt.StrategyGenome,
    "HiveAgent": vt.HiveAgent,
    "HiveDecision": vt.HiveDecision,
    "Incident": vt.Incident,
    "InternalMarket": lambda: vt.InternalMarket("q", 0.0),
    "MarketPheromones": vt.MarketPheromones,
    "HiveConfig": vt.HiveConfig,
}


@pytest.mark.parametrize("cls_name", sorted(WRITABLE_SAMPLES))
def test_writable_records_round_trip_and_refuse_deletion(cls_name):
    obj = WRITABLE_SAMPLES[cls_name]()
    names = [k for k, v in vars(type(obj)).items() if type(v).__name__ == "getset_descriptor"]
    for n in names:
        setattr(obj, n, getattr(obj, n))  # every field accepts its own value back
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(obj, n)


# ---------------------------------------------------------------------------
# StrategyGenome

def test_genome_defaults():
    g = vt.StrategyGenome()
    assert is_hex(g.genome_id, 12)
    assert g.source == vt.SpawnSource.Template and g.archetype is None and g.generation == 0
    assert g.lineage == [] and g.hyperparams == {} and g.target_markets == [] and g.target_exchanges == []
    assert g.pipeline_config == {}
    assert (g.holding_period, g.directional_bias, g.volatility_pref) == (0.0, 0.0, 0.5)
    assert g.asset_focus == "cross"
    assert (g.fitness, g.sharpe, g.max_drawdown, g.num_trades, g.complexity) == (0.0, 0.0, 0.0, 0, 0)
    assert g.behavior_cell() == (0, 2, 1, 3)


def test_genome_constructor_arguments_by_position_and_keyword():
    g = vt.StrategyGenome(vt.SpawnSource.Clone, vt.StrategyArchetype.Macro, 7, {"k": 1}, 10.0, -0.5, 0.9,
                          "pm", ("m1", "m2"), pipeline_config={"a": "b"})
    assert g.source == vt.SpawnSource.Clone and g.archetype == vt.StrategyArchetype.Macro
    assert g.generation == 7
    assert g.hyperparams == {"k": 1.0} and type(g.hyperparams["k"]) is float
    assert (g.holding_period, g.directional_bias, g.volatility_pref) == (10.0, -0.5, 0.9)
    assert g.asset_focus == "pm" and g.target_markets == ["m1", "m2"] and g.pipeline_config == {"a": "b"}
    assert g.lineage == [] and g.target_exchanges == []


# Bin edges by hand: one week is 604800 s in five bins of 120960 s; bias maps [-1, 1] onto five bins
# of width 0.4; volatility onto three bins of width 1/3. NaN lands in the top bin, -inf in bin 0.
@pytest.mark.parametrize("kwargs,cell", [
    ({"holding_period": 120959.99}, (0, 2, 1, 3)),
    ({"holding_period": 120960.0}, (1, 2, 1, 3)),
    ({"holding_period": 483840.0}, (4, 2, 1, 3)),
    ({"holding_period": 604800.0}, (4, 2, 1, 3)),
    ({"holding_period": 6048000.0}, (4, 2, 1, 3)),
    ({"holding_period": -5.0}, (0, 2, 1, 3)),
    ({"holding_period": math.nan}, (4, 2, 1, 3)),
    ({"holding_period": math.inf}, (4, 2, 1, 3)),
    ({"holding_period": -math.inf}, (0, 2, 1, 3)),
    ({"directional_bias": -1.0}, (0, 0, 1, 3)),
    ({"directional_bias": -0.6}, (0, 1, 1, 3)),
    ({"directional_bias": -0.2}, (0, 2, 1, 3)),
    ({"directional_bias": 0.2}, (0, 3, 1, 3)),
    ({"directional_bias": 0.6}, (0, 4, 1, 3)),
    ({"directional_bias": 1.0}, (0, 4, 1, 3)),
    ({"directional_bias": -2.0}, (0, 0, 1, 3)),
    ({"directional_bias": 5.0}, (0, 4, 1, 3)),
    ({"directional_bias": math.nan}, (0, 4, 1, 3)),
    ({"volatility_pref": 0.0}, (0, 2, 0, 3)),
    ({"volatility_pref": 0.3333333333333333}, (0, 2, 1, 3)),
    ({"volatility_pref": 0.6666666666666666}, (0, 2, 2, 3)),
    ({"volatility_pref": 1.0}, (0, 2, 2, 3)),
    ({"volatility_pref": 7.0}, (0, 2, 2, 3)),
    ({"volatility_pref": math.nan}, (0, 2, 2, 3)),
    ({"asset_focus": "pm"}, (0, 2, 1, 0)),
    ({"asset_focus": "crypto"}, (0, 2, 1, 1)),
    ({"asset_focus": "equity"}, (0, 2, 1, 2)),
    ({"asset_focus": "Crypto"}, (0, 2, 1, 3)),
    ({"asset_focus": "crypto "}, (0, 2, 1, 3)),
    ({"asset_focus": ""}, (0, 2, 1, 3)),
])
def test_behavior_cell_bins(kwargs, cell):
    got = vt.StrategyGenome(**kwargs).behavior_cell()
    assert got == cell and all(type(x) is int for x in got)


def test_behavior_cell_follows_field_writes():
    g = vt.StrategyGenome()
    g.holding_period = 250000.0
    g.asset_focus = "equity"
    assert g.behavior_cell() == (2, 2, 1, 2)


@pytest.mark.parametrize("kwargs,exc,match", [
    ({"hyperparams": None}, TypeError, "argument 'hyperparams'"),
    ({"generation": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"generation": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"target_markets": "abc"}, TypeError, "argument 'target_markets': a str cannot be taken as a list"),
    ({"asset_focus": ["pm"]}, TypeError, "argument 'asset_focus'"),
    ({"source": vt.StrategyArchetype.Momentum}, TypeError,
     "argument 'source': 'StrategyArchetype' object cannot be converted to 'SpawnSource'"),
    ({"source": 1}, TypeError, "argument 'source'"),
    ({"archetype": "momentum"}, TypeError, "argument 'archetype'"),
    ({"pipeline_config": {"a": 1}}, TypeError, "argument 'pipeline_config'"),
    ({"hyperparams": {1: 1.0}}, TypeError, "argument 'hyperparams'"),
    ({"volatility_pref": "x"}, TypeError, "argument 'volatility_pref'"),
])
def test_genome_constructor_refuses(kwargs, exc, match):
    with pytest.raises(exc, match=re.escape(match)):
        vt.StrategyGenome(**kwargs)


def test_genome_reads_are_copies_and_writes_replace():
    g = vt.StrategyGenome(hyperparams={"a": 1.0})
    g.lineage.append("x")
    g.hyperparams["b"] = 2.0
    assert g.lineage == [] and g.hyperparams == {"a": 1.0}
    g.lineage = ["p1", "p2"]
    assert g.lineage == ["p1", "p2"]
    g.archetype = vt.StrategyArchetype.Copy
    assert g.archetype == vt.StrategyArchetype.Copy
    g.archetype = None
    assert g.archetype is None
    with pytest.raises(OverflowError):
        g.num_trades = -1
    with pytest.raises(TypeError, match="argument 'complexity'"):
        g.complexity = 1.5
    g.num_trades = 2**32 - 1
    assert g.num_trades == 2**32 - 1 and g.complexity == 0


# A refused write names the field and leaves the old value in place.
@pytest.mark.parametrize("field,value,exc", [
    ("genome_id", 12, TypeError),
    ("source", vt.StrategyArchetype.Copy, TypeError),
    ("source", None, TypeError),
    ("archetype", vt.SpawnSource.User, TypeError),
    ("generation", 2**32, OverflowError),
    ("lineage", "p1", TypeError),
    ("lineage", ["p1", 2], TypeError),
    ("target_exchanges", "kalshi", TypeError),
    ("hyperparams", {"a": "x"}, TypeError),
    ("fitness", "high", TypeError),
    ("asset_focus", None, TypeError),
    ("pipeline_config", {"a": None}, TypeError),
])
def test_genome_setter_refusals_keep_the_field(field, value, exc):
    g = vt.StrategyGenome(archetype=vt.StrategyArchetype.Macro, hyperparams={"a": 1.0}, generation=3,
                          pipeline_config={"a": "b"})
    g.lineage, g.target_exchanges, g.fitness = ["root"], ["poly"], 0.25
    before = getattr(g, field)
    with pytest.raises(exc) as info:
        setattr(g, field, value)
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{field}': ")
    after = getattr(g, field)
    assert after == before and type(after) is type(before)


def test_genome_ids_are_fresh():
    first = vt.StrategyGenome().genome_id
    time.sleep(0.001)
    assert vt.StrategyGenome().genome_id != first


# ---------------------------------------------------------------------------
# HiveAgent

def test_agent_defaults():
    before = time.time()
    a = vt.HiveAgent()
    after = time.time()
    assert a.agent_id.startswith("hv-") and is_hex(a.agent_id[3:], 8)
    assert a.lifecycle == vt.AgentLifecycle.Spawned
    g = a.genome
    assert is_hex(g.genome_id, 12) and g.source == vt.SpawnSource.Template and g.archetype is None
    assert g.asset_focus == "cross"
    assert a.reputation == 0.5
    for n in ("capital", "sharpe", "pnl", "max_drawdown", "alpha", "fitness", "reputation_confidence"):
        assert getattr(a, n) == 0.0
    assert a.num_trades == 0 and a.markets == [] and a.promotion_history == [] and a.hyperparams == {}
    assert before - 1e-3 <= a.birth_time <= after + 1e-3


def test_agent_takes_a_copy_of_the_given_genome():
    g = vt.StrategyGenome(archetype=vt.StrategyArchetype.Arbitrage)
    a = vt.HiveAgent(g, vt.AgentLifecycle.Paper)
    g.fitness = 9.0
    assert a.genome.genome_id == g.genome_id and a.genome.fitness == 0.0
    assert a.lifecycle == vt.AgentLifecycle.Paper
    # Reading the genome gives a copy; assigning it back changes the agent.
    read = a.genome
    read.fitness = 3.0
    assert a.genome.fitness == 0.0
    a.genome = read
    assert a.genome.fitness == 3.0


@pytest.mark.parametrize("args,kwargs,name", [
    ((None,), {}, "genome"),
    ((), {"lifecycle": None}, "lifecycle"),
    ((vt.StrategyGenome(), 4), {}, "lifecycle"),
    ((1, None), {}, "genome"),  # the genome is converted first
    ((vt.AgentLifecycle.Live,), {}, "genome"),
])
def test_agent_constructor_refuses(args, kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        vt.HiveAgent(*args, **kwargs)


def test_agent_lifecycle_alone_keeps_default_genome():
    a = vt.HiveAgent(lifecycle=vt.AgentLifecycle.Live)
    assert a.lifecycle == vt.AgentLifecycle.Live and a.genome.source == vt.SpawnSource.Template


def test_agent_to_dict():
    a = vt.HiveAgent()
    a.capital, a.markets, a.sharpe, a.pnl = 10.0, ["m"], 1.5, -2.0
    a.max_drawdown, a.fitness, a.reputation, a.num_trades = 0.1, 0.7, 0.6, 12
    d = a.to_dict()
    assert set(d) == {"agent_id", "genome_id", "lifecycle", "capital", "markets", "sharpe", "pnl", "max_drawdown",
                      "fitness", "reputation", "num_trades", "age_days", "generation", "source"}
    assert d["agent_id"] == a.agent_id and d["genome_id"] == a.genome.genome_id
    assert d["lifecycle"] == "spawned" and d["source"] == "template" and d["generation"] == 0
    assert (d["capital"], d["markets"], d["sharpe"], d["pnl"]) == (10.0, ["m"], 1.5, -2.0)
    assert (d["max_drawdown"], d["fitness"], d["reputation"], d["num_trades"]) == (0.1, 0.7, 0.6, 12)
    assert 0.0 <= d["age_days"] < 1.0 / 86400
    a.genome = vt.StrategyGenome(archetype=vt.StrategyArchetype.MeanReversion, generation=3)
    d = a.to_dict()
    assert len(d) == 15 and d["archetype"] == "mean_reversion" and d["generation"] == 3


def test_agent_ages():
    a = vt.HiveAgent()
    a.birth_time = time.time() - 259200.0
    assert a.age_days() == pytest.approx(3.0, abs=1e-4)
    assert a.age_seconds() == pytest.approx(259200.0, abs=5.0)
    a.birth_time = time.time() + 86400.0
    assert a.age_days() < 0 and a.age_seconds() < 0


def test_agent_field_writes():
    a = vt.HiveAgent()
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            a.num_trades = bad
        assert a.num_trades == 0
    a.num_trades = 2**32 - 1
    assert a.num_trades == 2**32 - 1
    with pytest.raises(TypeError, match=re.escape("argument 'markets': a str cannot be taken as a list")):
        a.markets = "abc"
    a.markets = ("x", "y")
    assert a.markets == ["x", "y"]
    entry = {"from": "paper", "to": "shadow", "at": "1700000000"}
    a.promotion_history = [entry]
    assert a.promotion_history == [entry]
    with pytest.raises(TypeError, match="argument 'promotion_history'"):
        a.promotion_history = [{"from": 1}]
    with pytest.raises(TypeError, match="argument 'promotion_history'"):
        a.promotion_history = "x"
    assert a.promotion_history == [entry]
    with pytest.raises(TypeError, match="argument 'lifecycle'"):
        a.lifecycle = 4
    a.hyperparams = {"k": 2}
    assert a.hyperparams == {"k": 2.0}
    with pytest.raises(TypeError, match="argument 'genome'"):
        a.genome = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del a.capital


# ---------------------------------------------------------------------------
# HiveConfig

CONFIG_DEFAULTS = {
    "host": "0.0.0.0", "port": 8780, "auth_token": None, "max_agents": 50, "total_capital": 100000.0,
    "max_capital_per_agent_pct": 0.15, "max_drawdown_pct": 0.2, "population_size": 100,
    "generations_per_cycle": 10, "island_count": 5, "migration_interval": 50, "migration_fraction": 0.05,
    "gp_max_depth": 8, "gp_tournament_size": 5, "gp_crossover_rate": 0.7, "gp_mutation_rate": 0.2,
    "pheromone_tick_interval": 1.0, "initial_mode": vt.AutonomyMode.Observe, "graduation_cooldown_days": 7,
    "imprint_enabled": True, "imprint_min_actions": 100, "imprint_train_interval_hours": 24.0,
    "fitness_gamma": 1.5, "diversity_tax_threshold": 0.7, "age_cull_days": 30, "min_sharpe_paper": 1.0,
    "min_sharpe_shadow": 1.2, "criticality_check_interval": 60.0, "avalanche_reserve_pct": 0.15,
    "avalanche_deploy_threshold": 0.3, "pbt_interval_hours": 24.0, "pbt_exploit_fraction": 0.2,
    "pbt_explore_magnitude": 0.2, "dream_enabled": True, "dream_generations": 10000,
    "consensus_prediction_market_enabled": True, "impact_gate_margin": 0.5, "internal_crossing_enabled": True,
    "metamorphic_enabled": True, "metamorphic_size_jitter": 0.15, "metamorphic_aggression_alpha": 2.0,
    "metamorphic_aggression_beta": 5.0, "db_path": "hive.db",
}


def test_config_defaults():
    c = vt.HiveConfig()
    assert list(CONFIG_DEFAULTS) == ATTRS["HiveConfig"][1]
    for k, v in CONFIG_DEFAULTS.items():
        got = getattr(c, k)
        assert got == v and type(got) is type(v), k


def test_config_positional_order_matches_fields():
    # Every parameter given by position lands in the field of the same place.
    values = []
    for k, v in CONFIG_DEFAULTS.items():
        if isinstance(v, bool):
            values.append(not v)
        elif isinstance(v, int):
            values.append(v + 1)
        elif isinstance(v, float):
            values.append(v + 0.5)
        elif k == "auth_token":
            values.append("tok")
        elif k == "initial_mode":
            values.append(vt.AutonomyMode.Skynet)
        else:
            values.append(v + "-x")
    c = vt.HiveConfig(*values)
    assert [getattr(c, k) for k in CONFIG_DEFAULTS] == values


@pytest.mark.parametrize("field,value,exc", [
    ("port", 65536, OverflowError),
    ("port", -1, OverflowError),
    ("port", "80", TypeError),
    ("age_cull_days", 2**32, OverflowError),
    ("graduation_cooldown_days", -1, OverflowError),
    ("max_agents", -1, OverflowError),
    ("dream_generations", 2**64, OverflowError),
    ("imprint_enabled", 1, TypeError),
    ("host", None, TypeError),
    ("db_path", None, TypeError),
    ("initial_mode", 0, TypeError),
    ("initial_mode", vt.AgentLifecycle.Spawned, TypeError),
    ("total_capital", "1", TypeError),
])
def test_config_refuses_bad_values(field, value, exc):
    with pytest.raises(exc):
        vt.HiveConfig(**{field: value})
    c = vt.HiveConfig()
    with pytest.raises(exc):
        setattr(c, field, value)
    assert getattr(c, field) == CONFIG_DEFAULTS[field]
    if exc is TypeError:
        with pytest.raises(TypeError, match=f"argument '{field}'"):
            setattr(c, field, value)


@pytest.mark.parametrize("field", ["port", "graduation_cooldown_days", "age_cull_days"])
def test_config_narrow_ints_overflow_message(field):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        vt.HiveConfig(**{field: 2**40})
    with pytest.raises(OverflowError) as info:
        vt.HiveConfig(**{field: 2**70})  # beyond a signed 64-bit integer: the interpreter's own message
    assert "out of range integral type conversion attempted" not in str(info.value)


def test_config_accepts_edge_values():
    c = vt.HiveConfig(port=65535)
    assert c.port == 65535
    c.age_cull_days = 2**32 - 1
    c.max_drawdown_pct = 5.0
    c.avalanche_reserve_pct = -1.0
    c.auth_token = "secret"
    assert c.auth_token == "secret"
    c.auth_token = None
    assert c.auth_token is None
    c.port = 0
    c.host = ""
    assert (c.age_cull_days, c.max_drawdown_pct, c.avalanche_reserve_pct, c.port, c.host) == \
        (2**32 - 1, 5.0, -1.0, 0, "")
    c.max_agents = 2**64 - 1
    assert c.max_agents == 2**64 - 1


# ---------------------------------------------------------------------------
# HiveDecision

def test_decision_defaults_and_dict():
    before = time.time()
    d = vt.HiveDecision()
    assert is_hex(d.decision_id, 16)
    assert before - 1e-3 <= d.timestamp <= time.time() + 1e-3
    assert d.decision_type == vt.DecisionType.SpawnAgent and d.autonomy_mode == vt.AutonomyMode.Observe
    assert (d.action_taken, d.reasoning, d.confidence, d.regime) == ("", "", 0.0, "")
    assert d.user_approved is None and d.outcome is None and d.was_correct is None
    d.user_approved, d.outcome, d.was_correct = False, "ok", True
    d.decision_type = vt.DecisionType.RiskOff
    d.autonomy_mode = vt.AutonomyMode.Supervised
    assert d.to_dict() == {"decision_id": d.decision_id, "timestamp": d.timestamp, "decision_type": "risk_off",
                           "action_taken": "", "reasoning": "", "confidence": 0.0,
                           "autonomy_mode": "supervised"}
    assert d.user_approved is False


def test_decision_constructor_and_writes():
    d = vt.HiveDecision(vt.DecisionType.KillAgent, "kill", "bad", 5.0, vt.AutonomyMode.Skynet)
    assert (d.decision_type, d.action_taken, d.reasoning, d.confidence, d.autonomy_mode) == \
        (vt.DecisionType.KillAgent, "kill", "bad", 5.0, vt.AutonomyMode.Skynet)
    assert vt.HiveDecision(confidence=-1.0).confidence == -1.0
    d.outcome = "won"
    d.outcome = None
    assert d.outcome is None
    with pytest.raises(TypeError, match="argument 'user_approved'"):
        d.user_approved = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del d.reasoning
    assert d.reasoning == "bad"
    with pytest.raises(TypeError, match="argument 'decision_type'"):
        vt.HiveDecision(vt.AutonomyMode.Observe)
    with pytest.raises(TypeError, match="argument 'confidence'"):
        vt.HiveDecision(confidence="high")


# ---------------------------------------------------------------------------
# Pheromone and consensus records

CHANNEL_FIELDS = ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity",
                  "regime_trend", "regime_mr"]


def test_pheromones_dict_and_channels():
    p = vt.MarketPheromones()
    assert p.as_dict() == {k: 0.0 for k in CHANNEL_FIELDS}
    p.bearish = 2.5
    assert p.get_channel(vt.PheromoneChannel.Bearish) == 2.5 and p.as_dict()["bearish"] == 2.5
    assert all(getattr(p, k) == 0.0 for k in CHANNEL_FIELDS if k != "bearish")
    with pytest.raises(TypeError, match="argument 'channel'"):
        p.get_channel(8)


def test_pheromone_channel_maps_to_field_of_same_code():
    p = vt.MarketPheromones(*[float(i + 1) for i in range(9)])
    for name, code, value in ENUMS["PheromoneChannel"][1]:
        assert p.get_channel(getattr(vt.PheromoneChannel, name)) == float(code + 1)
        assert getattr(p, value) == float(code + 1)
    assert p.as_dict() == {k: float(i + 1) for i, k in enumerate(CHANNEL_FIELDS)}


def test_channel_config():
    c = vt.ChannelConfig(0.1, -3, 0.0, -1.0)
    assert (c.evaporation_rate, c.diffusion_radius, c.saturation, c.deposit_weight) == (0.1, -3, 0.0, -1.0)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        vt.ChannelConfig(0.1, 2**31, 0.0, 0.0)
    with pytest.raises(TypeError, match="argument 'diffusion_radius'"):
        vt.ChannelConfig(0.1, 1.5, 0.0, 0.0)
    with pytest.raises(TypeError):
        vt.ChannelConfig(0.1, 1, 0.0)


def test_consensus_view_stores_as_given():
    v = vt.ConsensusView("ag", 1.7, -0.2, 0.0)
    assert (v.agent_id, v.probability, v.confidence, v.stake) == ("ag", 1.7, -0.2, 0.0)
    with pytest.raises(TypeError, match="argument 'agent_id'"):
        vt.ConsensusView(1, 0.5, 0.5, 0.5)


def test_internal_market():
    before = time.time()
    m = vt.InternalMarket("q", 0.0)
    assert is_hex(m.market_id, 12) and m.question == "q" and m.deadline == 0.0
    assert before - 1e-3 <= m.created_at <= time.time() + 1e-3
    assert m.consensus_probability == 0.5 and m.resolved is False and m.outcome is None
    m.outcome = True
    assert m.outcome is True
    m.outcome = None
    assert m.outcome is None
    with pytest.raises(TypeError, match="argument 'resolved'"):
        m.resolved = 1
    with pytest.raises(TypeError, match="argument 'outcome'"):
        m.outcome = 0
    with pytest.raises(TypeError, match="argument 'deadline'"):
        vt.InternalMarket("q", "tomorrow")
    time.sleep(0.001)
    assert vt.InternalMarket("q", 0.0).market_id != m.market_id


# ---------------------------------------------------------------------------
# Criticality and causal records (the warning thresholds are checked in the C++ tests:
# Python cannot set a report's fields)

def test_criticality_report_neutral():
    before = time.time()
    r = vt.CriticalityReport()
    assert before - 1e-3 <= r.timestamp <= time.time() + 1e-3
    assert r.warning_count() == 0
    assert r.is_critical(0) is True and r.is_critical(1) is False
    d = r.to_dict()
    assert len(d) == 15 and "timestamp" not in d
    assert all(type(v) is float for v in d.values())
    assert (d["hurst_exponent"], d["market_entropy"], d["liquidity_score"], d["two_scale_vol_ratio"]) == \
        (0.5, 1.0, 1.0, 1.0)
    assert d["regime_shift_detected"] == 0.0 and d["cusum_trigger_count"] == 0.0
    assert set(d) == set(ATTRS["CriticalityReport"][1]) - {"timestamp"}
    with pytest.raises(OverflowError):
        r.is_critical(-1)
    with pytest.raises(TypeError, match="argument 'threshold'"):
        r.is_critical(1.0)
    with pytest.raises(TypeError):
        vt.CriticalityReport(1)


def test_causal_edge_and_graph():
    e = vt.CausalEdge("a", "b", 1.5, 0.3, -2, 0.7)
    assert (e.source, e.target, e.granger_pvalue, e.transfer_entropy, e.lag, e.weight) == \
        ("a", "b", 1.5, 0.3, -2, 0.7)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        vt.CausalEdge("a", "b", 0.0, 0.0, 2**31, 0.0)
    with pytest.raises(TypeError, match="argument 'lag'"):
        vt.CausalEdge("a", "b", 0.0, 0.0, 1.0, 0.0)

    before = time.time()
    empty = vt.CausalGraph((), [])
    assert empty.edges == [] and empty.markets == []
    assert before - 1e-3 <= empty.built_at <= time.time() + 1e-3

    e2 = vt.CausalEdge("b", "zz", 0.01, 0.1, 1, 0.2)
    g = vt.CausalGraph([e, e2, e], ("a", "b"))
    assert [(x.source, x.target) for x in g.edges] == [("a", "b"), ("b", "zz"), ("a", "b")]
    assert g.markets == ["a", "b"]
    got = g.edges
    got.append(e)
    assert len(g.edges) == 3


@pytest.mark.parametrize("edges,markets,name,match", [
    ([vt.CausalEdge("a", "b", 0.0, 0.0, 1, 0.0), 1], [], "edges", "CausalEdge"),
    ("ab", [], "edges", "a str cannot be taken as a list"),
    (5, [], "edges", "Sequence"),
    ([], "ab", "markets", "a str cannot be taken as a list"),
    ([], [1], "markets", "PyString"),
])
def test_causal_graph_refuses(edges, markets, name, match):
    with pytest.raises(TypeError, match=f"argument '{name}': .*{re.escape(match)}"):
        vt.CausalGraph(edges, markets)


# ---------------------------------------------------------------------------
# Execution and imprint records

def test_execution_slice_and_plan():
    s = vt.ExecutionSlice(-1.0, -2.0, 0.3, "poly", 0.01, False)
    assert s.slice_id.startswith("sl-") and is_hex(s.slice_id[3:], 8)
    assert (s.size, s.delay_seconds, s.aggression, s.venue, s.price_offset, s.is_decoy) == \
        (-1.0, -2.0, 0.3, "poly", 0.01, False)
    decoy = vt.ExecutionSlice(1.0, 0.0, 0.0, "kal", 0.0, True)

    empty = vt.ExecutionPlan("m", "buy", 10.0, 0.5, [])
    assert empty.plan_id.startswith("ep-") and is_hex(empty.plan_id[3:], 8)
    assert empty.n_slices == 0 and empty.slices == []

    p = vt.ExecutionPlan("m", "sideways", 3.0, 0.9, (s, decoy, s))
    assert (p.market_id, p.side, p.total_size, p.urgency) == ("m", "sideways", 3.0, 0.9)
    assert p.n_slices == 2
    assert [x.slice_id for x in p.slices] == [s.slice_id, decoy.slice_id, s.slice_id]
    got = p.slices
    got.clear()
    assert len(p.slices) == 3


@pytest.mark.parametrize("slices,match", [
    ("abc", "argument 'slices': a str cannot be taken as a list"),
    (3, "argument 'slices': 'int' object cannot be converted to 'Sequence'"),
    ([1], "argument 'slices': 'int' object cannot be converted to 'ExecutionSlice'"),
])
def test_execution_plan_refuses(slices, match):
    with pytest.raises(TypeError, match=re.escape(match)):
        vt.ExecutionPlan("m", "buy", 1.0, 1.0, slices)


def test_execution_slice_refuses_int_for_decoy():
    for bad in (0, 1):
        with pytest.raises(TypeError, match="argument 'is_decoy'"):
            vt.ExecutionSlice(1.0, 0.0, 0.0, "v", 0.0, bad)


def test_imprint_action():
    a = vt.ImprintAction(12.5, "cancel")
    assert (a.timestamp, a.action_type, a.action_params, a.feed_snapshots) == (12.5, "cancel", {}, {})
    assert (a.pnl, a.regime, a.volatility, a.time_of_day, a.day_of_week) == (0.0, "", 0.0, 0.0, 0)
    b = vt.ImprintAction(1.0, "buy", {"k": "v"}, {"btc": 3}, 2.0, "bull", 0.4, 13.5, 200)
    assert b.action_params == {"k": "v"} and b.feed_snapshots == {"btc": 3.0}
    assert type(b.feed_snapshots["btc"]) is float
    assert (b.pnl, b.regime, b.volatility, b.time_of_day, b.day_of_week) == (2.0, "bull", 0.4, 13.5, 200)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        vt.ImprintAction(1.0, "buy", day_of_week=256)
    with pytest.raises(TypeError, match="argument 'action_params'"):
        vt.ImprintAction(1.0, "buy", {"k": 1})
    with pytest.raises(TypeError, match="argument 'action_params'"):
        vt.ImprintAction(1.0, "buy", [("k", "v")])
    with pytest.raises(TypeError, match="argument 'feed_snapshots'"):
        vt.ImprintAction(1.0, "buy", feed_snapshots={"k": "x"})
    with pytest.raises(TypeError):
        vt.ImprintAction(1.0)


# ---------------------------------------------------------------------------
# Incident and SwarmStatus

def test_incident_defaults_and_writes():
    before = time.time()
    i = vt.Incident()
    assert is_hex(i.incident_id, 12)
    assert i.severity == vt.Severity.Sev4Low and i.trigger == "" and i.affected_agents == []
    assert i.pnl_impact == 0.0 and i.state == "detected" and i.root_cause is None and i.resolved_at is None
    assert before - 1e-3 <= i.created_at <= time.time() + 1e-3
    j = vt.Incident(vt.Severity.Sev1Critical, "dd", ("a1", "a2"), -50.0)
    assert (j.severity, j.trigger, j.affected_agents, j.pnl_impact) == \
        (vt.Severity.Sev1Critical, "dd", ["a1", "a2"], -50.0)
    j.root_cause = "fat finger"
    j.resolved_at = 5.0
    assert (j.root_cause, j.resolved_at) == ("fat finger", 5.0)
    j.root_cause = None
    j.resolved_at = None
    assert j.root_cause is None and j.resolved_at is None
    with pytest.raises(TypeError, match="argument 'severity'"):
        vt.Incident(None)
    with pytest.raises(TypeError, match="argument 'severity'"):
        vt.Incident(1)
    with pytest.raises(TypeError, match="argument 'affected_agents'"):
        vt.Incident(affected_agents="a1")
    with pytest.raises(TypeError, match="argument 'severity'"):
        j.severity = 2


def test_swarm_status_zero():
    s = vt.SwarmStatus()
    for n in ("total_agents", "active_agents", "paper_agents", "shadow_agents", "live_agents"):
        assert getattr(s, n) == 0 and type(getattr(s, n)) is int
    for n in ("total_capital", "allocated_capital", "reserve_capital", "total_pnl", "aggregate_sharpe",
              "aggregate_drawdown"):
        assert getattr(s, n) == 0.0 and type(getattr(s, n)) is float
    assert s.autonomy_mode == vt.AutonomyMode.Observe
    with pytest.raises(TypeError):
        vt.SwarmStatus(1)
