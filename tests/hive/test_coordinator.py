import math
import time

import pytest

import _vantrel as vt
from _vantrel import AgentLifecycle as L

DAY = 86400.0


def make_agent(lifecycle=L.Paper, age_days=0.0, sharpe=0.0, max_drawdown=0.0, num_trades=0,
               capital=0.0, pnl=0.0, fitness=None):
    a = vt.HiveAgent(lifecycle=lifecycle)
    a.birth_time = time.time() - age_days * DAY
    a.sharpe = sharpe
    a.max_drawdown = max_drawdown
    a.num_trades = num_trades
    a.capital = capital
    a.pnl = pnl
    if fitness is not None:
        a.fitness = fitness
    return a


@pytest.fixture
def coord():
    return vt.SwarmCoordinator()


def add(coord, **kw):
    a = make_agent(**kw)
    coord.add_agent(a)
    return a.agent_id


# --- Python surface ---------------------------------------------------------

def test_class_documentation_and_signatures():
    C = vt.SwarmCoordinator
    assert C.__text_signature__ == (
        "(max_agents=50, total_capital=100000.0, max_capital_per_agent_pct=0.15, max_drawdown_pct=0.20, "
        "fitness_gamma=1.5, age_cull_days=30, min_sharpe_paper=1.0, min_sharpe_shadow=1.2, "
        "avalanche_reserve_pct=0.15)")
    assert C.__doc__.startswith("Fleet management: lifecycle promotion, selection pressure, capital allocation.\n\n")
    assert C.__doc__.endswith("5. Rebalance capital (every 60 ticks, fitness-weighted power allocation)")
    assert C.kill_agent.__text_signature__ == "($self, agent_id, _reason)"
    assert C.tick.__doc__ == "Main tick loop.\n\nReturns a status dict with counts of actions taken."
    assert C.can_spawn.__doc__ == "Whether new agents can be spawned (under max_agents limit)."
    assert C.agent_count.__doc__ == "Current number of agents."
    c = C()
    with pytest.raises(AttributeError):
        c.agent_count = 3


@pytest.mark.parametrize("kwargs, exc", [
    ({"max_agents": -1}, OverflowError),
    ({"age_cull_days": 2**32}, OverflowError),
    ({"age_cull_days": -1}, OverflowError),
    ({"total_capital": "lots"}, TypeError),
    ({"max_agents": 1.5}, TypeError),
])
def test_constructor_refuses_bad_arguments(kwargs, exc):
    with pytest.raises(exc) as ei:
        vt.SwarmCoordinator(**kwargs)
    if exc is TypeError:
        assert str(ei.value).startswith(f"argument '{next(iter(kwargs))}'")


def test_constructor_stores_unvalidated_values():
    # Negative capital and out-of-range fractions are stored as given.
    c = vt.SwarmCoordinator(5, -100.0, 2.0, -1.0, 0.0, 0, 0.0, 0.0, 1.5)
    s = c.swarm_status()
    assert s.total_capital == -100.0
    assert s.reserve_capital == -150.0


# --- the book -----------------------------------------------------------------

def test_book_holds_copies(coord):
    a = make_agent(capital=10.0)
    coord.add_agent(a)
    a.capital = 99.0  # changing the caller's object does not reach the book
    got = coord.get_agent(a.agent_id)
    assert got.capital == 10.0
    got.capital = 55.0  # nor does changing a returned copy
    assert coord.get_agent(a.agent_id).capital == 10.0
    assert coord.get_agent("hv-missing") is None


def test_same_id_replaces_and_count(coord):
    a = make_agent(capital=1.0)
    coord.add_agent(a)
    a.capital = 2.0
    coord.add_agent(a)
    assert coord.agent_count == 1
    assert coord.get_agent(a.agent_id).capital == 2.0


def test_can_spawn_reports_but_does_not_enforce_limit():
    c = vt.SwarmCoordinator(max_agents=2)
    add(c)
    assert c.can_spawn is True
    add(c)
    assert c.can_spawn is False
    add(c)
    assert c.agent_count == 3


def test_all_and_active_agents(coord):
    lifecycles = [L.Spawned, L.Initializing, L.Paper, L.Shadow, L.Live, L.Paused, L.Dying, L.Mutating,
                  L.Terminated]
    ids = {add(coord, lifecycle=lc): lc for lc in lifecycles}
    assert sorted(a.agent_id for a in coord.all_agents()) == sorted(ids)
    active = {a.agent_id for a in coord.active_agents()}
    assert active == {i for i, lc in ids.items() if lc in (L.Paper, L.Shadow, L.Live)}


def test_kill_and_remove(coord):
    a, b = add(coord, capital=5.0), add(coord)
    removed = coord.remove_agent(a, "gone")
    assert isinstance(removed, vt.HiveAgent) and removed.agent_id == a and removed.capital == 5.0
    assert coord.remove_agent(a, "again") is None
    assert coord.kill_agent(b, "bad") is True
    assert coord.kill_agent(b, "bad") is False
    assert coord.agent_count == 0


def test_kill_with_non_str_reason_removes_nothing(coord):
    a = add(coord)
    with pytest.raises(TypeError, match="argument '_reason'"):
        coord.kill_agent(a, 5)
    with pytest.raises(TypeError, match="argument 'agent'"):
        coord.add_agent(vt.StrategyGenome())
    assert coord.agent_count == 1


@pytest.mark.parametrize("start, paused, resumed", [
    (L.Live, True, True),
    (L.Spawned, True, True),
    (L.Paused, False, True),  # already paused: pause refused, resume works
    (L.Terminated, False, False),
])
def test_pause_and_resume(coord, start, paused, resumed):
    a = add(coord, lifecycle=start)
    assert coord.pause_agent(a, "why") is paused
    assert coord.resume_agent(a) is resumed
    # resume goes back to Paper whatever the state before the pause
    expected = L.Paper if resumed else start
    assert coord.get_agent(a).lifecycle == expected


def test_resume_needs_paused_agent(coord):
    a = add(coord, lifecycle=L.Live)
    assert coord.resume_agent(a) is False
    assert coord.get_agent(a).lifecycle == L.Live
    assert coord.pause_agent("hv-none", "x") is False
    assert coord.resume_agent("hv-none") is False


@pytest.mark.parametrize("new_capital, stored", [
    (250.0, 250.0), (-10.0, 0.0), (float("nan"), 0.0), (0, 0.0), (float("inf"), float("inf")),
])
def test_scale_agent(coord, new_capital, stored):
    a = add(coord, lifecycle=L.Terminated, capital=7.0)
    assert coord.scale_agent(a, new_capital) is True
    assert coord.get_agent(a).capital == stored
    assert coord.scale_agent("hv-none", 1.0) is False


# --- tick ---------------------------------------------------------------------

def test_tick_on_empty_book(coord):
    assert coord.tick() == {"tick": 1, "fitness_updated": 0, "culled": 0, "promoted": 0, "scaled": 0,
                            "rebalanced": False, "total_agents": 0}
    assert coord.tick()["tick"] == 2


def test_spawned_becomes_paper_without_history(coord):
    a = add(coord, lifecycle=L.Spawned)
    r = coord.tick()
    assert r["promoted"] == 1 and r["fitness_updated"] == 1 and r["total_agents"] == 1
    got = coord.get_agent(a)
    assert got.lifecycle == L.Paper
    assert got.promotion_history == []


# Fitness = Sharpe (0 when not finite) - 2 x positive drawdown + 0.001 x min(trades, 100),
# worked out by hand from those figures.
@pytest.mark.parametrize("sharpe, drawdown, trades, fitness", [
    (1.5, 0.1, 200, 1.4),
    (float("nan"), 0.1, 0, -0.2),
    (float("inf"), 0.0, 0, 0.0),
    (1.0, -0.5, 50, 1.05),
    (1.0, float("nan"), 0, 1.0),
    (-0.5, 0.0, 100, -0.4),
])
def test_fitness(coord, sharpe, drawdown, trades, fitness):
    a = add(coord, lifecycle=L.Paused, sharpe=sharpe, max_drawdown=drawdown, num_trades=trades)
    coord.tick()
    assert coord.get_agent(a).fitness == pytest.approx(fitness, abs=1e-12)


@pytest.mark.parametrize("lifecycle", [L.Spawned, L.Paper, L.Live, L.Paused, L.Terminated])
@pytest.mark.parametrize("drawdown, culled", [(0.25, True), (0.20, False), (float("nan"), False)])
def test_drawdown_culls_any_lifecycle(coord, lifecycle, drawdown, culled):
    a = add(coord, lifecycle=lifecycle, max_drawdown=drawdown)
    r = coord.tick()
    assert r["culled"] == int(culled)
    assert (coord.get_agent(a) is None) is culled
    assert r["total_agents"] == int(not culled)


@pytest.mark.parametrize("lifecycle, age, sharpe, culled", [
    (L.Paper, 31, 0.5, True),
    (L.Live, 31, 0.5, True),
    (L.Shadow, 31, float("nan"), False),  # NaN Sharpe fails the comparison
    (L.Paper, 29.9, 0.5, False),
    (L.Paused, 31, 0.5, False),  # not active
    (L.Spawned, 31, 0.5, False),
    (L.Live, 31, 1.0, False),  # Sharpe not below the paper threshold
])
def test_age_culling(coord, lifecycle, age, sharpe, culled):
    a = add(coord, lifecycle=lifecycle, age_days=age, sharpe=sharpe)
    assert coord.tick()["culled"] == int(culled)
    assert (coord.get_agent(a) is None) is culled


def test_age_cull_threshold_is_configurable():
    c = vt.SwarmCoordinator(age_cull_days=5, min_sharpe_paper=0.2)
    old = add(c, lifecycle=L.Paper, age_days=6, sharpe=0.1)
    fine = add(c, lifecycle=L.Paper, age_days=6, sharpe=0.3)
    assert c.tick()["culled"] == 1
    assert c.get_agent(old) is None and c.get_agent(fine) is not None


def test_paper_to_shadow_then_live(coord):
    a = add(coord, lifecycle=L.Paper, age_days=22, sharpe=1.2, num_trades=50)
    before = time.time()
    r = coord.tick()
    after = time.time()
    got = coord.get_agent(a)
    assert r["promoted"] == 1
    assert got.lifecycle == L.Shadow  # one step per tick
    [entry] = got.promotion_history
    assert set(entry) == {"from", "to", "at"}
    assert (entry["from"], entry["to"]) == ("paper", "shadow")
    assert entry["at"].isdigit() and len(entry["at"]) == 10
    assert round(before) - 1 <= int(entry["at"]) <= round(after) + 1

    r = coord.tick()
    got = coord.get_agent(a)
    assert r["promoted"] == 1 and got.lifecycle == L.Live
    assert [(e["from"], e["to"]) for e in got.promotion_history] == [("paper", "shadow"), ("shadow", "live")]
    assert coord.tick()["promoted"] == 0


@pytest.mark.parametrize("lifecycle, age, trades, sharpe, after", [
    (L.Paper, 15, 50, 1.0, L.Shadow),
    (L.Paper, 15, 49, 1.0, L.Paper),
    (L.Paper, 13.9, 50, 1.0, L.Paper),
    (L.Paper, 15, 50, 0.99, L.Paper),
    (L.Shadow, 21.1, 0, 1.2, L.Live),
    (L.Shadow, 20.9, 0, 1.5, L.Shadow),
    (L.Shadow, 25, 0, 1.19, L.Shadow),
    (L.Shadow, 25, 0, float("nan"), L.Shadow),
    (L.Paused, 25, 100, 3.0, L.Paused),
    (L.Initializing, 25, 100, 3.0, L.Initializing),
])
def test_promotion_rules(coord, lifecycle, age, trades, sharpe, after):
    a = add(coord, lifecycle=lifecycle, age_days=age, num_trades=trades, sharpe=sharpe)
    r = coord.tick()
    got = coord.get_agent(a)
    assert got.lifecycle == after
    assert r["promoted"] == int(after != lifecycle)
    assert len(got.promotion_history) == int(after != lifecycle)


def test_promotion_thresholds_are_configurable():
    c = vt.SwarmCoordinator(min_sharpe_paper=0.5, min_sharpe_shadow=0.6)
    p = add(c, lifecycle=L.Paper, age_days=15, num_trades=60, sharpe=0.55)
    s = add(c, lifecycle=L.Shadow, age_days=22, sharpe=0.6)
    c.tick()
    assert c.get_agent(p).lifecycle == L.Shadow
    assert c.get_agent(s).lifecycle == L.Live


def test_risk_budget_scales_every_agent(coord):
    # Budget 100000 x (1 - 0.15) = 85000; 120000 allocated -> each x 85000/120000.
    a = add(coord, lifecycle=L.Live, capital=60000.0)
    b = add(coord, lifecycle=L.Paused, capital=60000.0)
    r = coord.tick()
    assert r["scaled"] == 2
    assert coord.get_agent(a).capital == pytest.approx(42500.0)
    assert coord.get_agent(b).capital == pytest.approx(42500.0)
    assert coord.tick()["scaled"] == 0  # now within the budget


def test_within_budget_nothing_scaled(coord):
    a = add(coord, capital=85000.0)
    assert coord.tick()["scaled"] == 0
    assert coord.get_agent(a).capital == 85000.0


def run_ticks(c, n):
    return [c.tick() for _ in range(n)]


def test_rebalance_every_sixtieth_tick(coord):
    # Fitness 1.0 and 0.0 -> weights 1 and 0.01^1.5 = 0.001 (total 1.001).
    # Shares of the 85000 budget: 84915.08... (capped at 0.15 x 85000 = 12750) and 85000 x 0.001/1.001.
    hi = add(coord, lifecycle=L.Paper, sharpe=1.0)
    lo = add(coord, lifecycle=L.Paper, sharpe=0.0)
    idle = add(coord, lifecycle=L.Paused, sharpe=2.0, capital=123.0)
    results = run_ticks(coord, 61)
    assert [r["tick"] for r in results if r["rebalanced"]] == [60]
    assert coord.get_agent(hi).capital == pytest.approx(12750.0)
    assert coord.get_agent(lo).capital == pytest.approx(85000.0 * 0.001 / 1.001)
    assert coord.get_agent(lo).capital == pytest.approx(84.915, abs=1e-3)
    assert coord.get_agent(idle).capital == 123.0  # not active: left alone
    assert results[58]["rebalanced"] is False and results[60]["rebalanced"] is False


def test_rebalance_uses_gamma_and_cap():
    # gamma 2: fitness 1.0 and 0.5 -> weights 1 and 0.25; budget 1000 x 0.9 = 900; cap 0.9 x 900 = 810.
    c = vt.SwarmCoordinator(total_capital=1000.0, max_capital_per_agent_pct=0.9, fitness_gamma=2.0,
                            avalanche_reserve_pct=0.1)
    a = add(c, lifecycle=L.Live, sharpe=1.0)
    b = add(c, lifecycle=L.Shadow, sharpe=0.5)
    run_ticks(c, 60)
    assert c.get_agent(a).capital == pytest.approx(720.0)  # 900 x 1/1.25
    assert c.get_agent(b).capital == pytest.approx(180.0)  # 900 x 0.25/1.25


def test_rebalance_without_active_agents_changes_nothing(coord):
    a = add(coord, lifecycle=L.Paused, capital=10.0)
    results = run_ticks(coord, 60)
    assert results[-1]["rebalanced"] is True
    assert coord.get_agent(a).capital == 10.0


def test_rebalance_with_zero_weight_changes_nothing():
    # gamma so large that 0.01^gamma underflows to 0: the total weight is not positive.
    c = vt.SwarmCoordinator(fitness_gamma=1000.0)
    a = add(c, lifecycle=L.Paper, sharpe=0.0, capital=50.0)
    run_ticks(c, 60)
    assert c.get_agent(a).capital == 50.0


# --- reserves and status --------------------------------------------------------

@pytest.mark.parametrize("allocated, amount, deployed", [
    (0.0, 1e9, 15000.0),
    (95000.0, 1e9, 5000.0),
    (0.0, -5.0, 0.0),
    (0.0, 1000.0, 1000.0),
    (0.0, float("nan"), 15000.0),
    (120000.0, 1e9, 0.0),
])
def test_deploy_reserves(coord, allocated, amount, deployed):
    if allocated:
        add(coord, capital=allocated)
    assert coord.deploy_reserves(amount) == deployed
    assert coord.swarm_status().reserve_capital == 15000.0


def test_status_of_empty_coordinator(coord):
    s = coord.swarm_status()
    assert isinstance(s, vt.SwarmStatus)
    counts = (s.total_agents, s.active_agents, s.paper_agents, s.shadow_agents, s.live_agents)
    assert counts == (0, 0, 0, 0, 0)
    assert (s.total_capital, s.allocated_capital, s.reserve_capital) == (100000.0, 0.0, 15000.0)
    assert (s.total_pnl, s.aggregate_sharpe, s.aggregate_drawdown) == (0.0, 0.0, 0.0)
    assert s.autonomy_mode == vt.AutonomyMode.Observe


def test_status_counts_and_aggregates(coord):
    add(coord, lifecycle=L.Paper, capital=100.0, pnl=10.0, sharpe=1.0, max_drawdown=0.05)
    add(coord, lifecycle=L.Paper, capital=200.0, pnl=-4.0, sharpe=2.0, max_drawdown=float("nan"))
    add(coord, lifecycle=L.Shadow, capital=300.0, pnl=1.5, sharpe=0.0, max_drawdown=0.12)
    add(coord, lifecycle=L.Live, capital=400.0, pnl=0.0, sharpe=-1.0, max_drawdown=-0.3)
    add(coord, lifecycle=L.Paused, capital=500.0, pnl=2.5, sharpe=3.0)
    s = coord.swarm_status()
    assert (s.total_agents, s.active_agents, s.paper_agents, s.shadow_agents, s.live_agents) == (5, 4, 2, 1, 1)
    assert s.allocated_capital == 1500.0
    assert s.total_pnl == pytest.approx(10.0)
    assert s.aggregate_sharpe == pytest.approx(1.0)  # (1 + 2 + 0 - 1 + 3) / 5
    assert s.aggregate_drawdown == 0.12  # NaN passed over


def test_status_non_finite_sums_become_zero(coord):
    add(coord, pnl=float("inf"), sharpe=float("inf"), max_drawdown=-1.0)
    add(coord, pnl=float("-inf"), sharpe=1.0)
    s = coord.swarm_status()
    assert s.total_pnl == 0.0
    assert s.aggregate_sharpe == 0.0
    assert s.aggregate_drawdown == 0.0  # never below zero


# --- ranking ----------------------------------------------------------------------

def test_ranking_by_fitness(coord):
    for f in (0.5, 2.0, 1.0):
        add(coord, lifecycle=L.Paused, fitness=f)
    ranking = coord.agent_ranking()
    assert [d["fitness"] for d in ranking] == [2.0, 1.0, 0.5]
    assert all(isinstance(d, dict) and d["lifecycle"] == "paused" for d in ranking)


def test_ranking_after_tick_uses_new_fitness(coord):
    a = add(coord, lifecycle=L.Paused, fitness=9.0, sharpe=0.1)
    b = add(coord, lifecycle=L.Paused, fitness=-9.0, sharpe=0.8)
    coord.tick()
    ranking = coord.agent_ranking()
    assert [d["agent_id"] for d in ranking] == [b, a]
    assert [d["fitness"] for d in ranking] == [pytest.approx(0.8), pytest.approx(0.1)]


def test_ranking_dict_matches_agent_to_dict(coord):
    a = make_agent(lifecycle=L.Live, capital=3.0, sharpe=0.7, num_trades=4)
    coord.add_agent(a)
    [d] = coord.agent_ranking()
    expected = a.to_dict()
    assert set(d) == set(expected)
    for k in expected:
        if k != "age_days":
            assert d[k] == expected[k]
    assert d["age_days"] == pytest.approx(expected["age_days"], abs=1e-3)


def test_ranking_lists_nan_fitness(coord):
    ids = [add(coord, lifecycle=L.Paused, fitness=f) for f in (float("nan"), 1.0, float("nan"), -1.0)]
    ranking = coord.agent_ranking()
    assert sorted(d["agent_id"] for d in ranking) == sorted(ids)
    finite = [d["fitness"] for d in ranking if not math.isnan(d["fitness"])]
    assert finite == [1.0, -1.0]


def test_factory_agents_run_through_the_coordinator(coord):
    f = vt.AgentFactory()
    agents = [f.spawn_from_template(name, ["m1"], 50000.0) for name in ("momentum", "macro")]
    for a in agents:
        coord.add_agent(a)
    r = coord.tick()
    assert (r["promoted"], r["scaled"]) == (2, 2)
    assert all(a.lifecycle == L.Paper for a in coord.all_agents())
    assert coord.swarm_status().allocated_capital == pytest.approx(85000.0)
