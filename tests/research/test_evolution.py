import math
import random

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from lcg import INC, MUL
from lcg import Lcg as ReferenceLcg
import _vantrel as vt



class Lcg(ReferenceLcg):
    """The evolution stream: state seed+1, step first."""

    def __init__(self, seed=42):
        super().__init__(seed + 1)

    u = ReferenceLcg.uniform

    def idx(self, n):
        return self.step() % n


# ---------------------------------------------------------------------------
# Random stream


def test_stream_matches_stated_uniforms():
    r = Lcg(42)
    assert r.u() == 0.913230842638327
    assert r.u() == 0.6331721115346789
    # First state with the default seed, computed by hand: 43 * MUL + INC mod 2^64.
    assert Lcg(42).step() == (43 * MUL + INC) % 2**64


def test_seed_wraps_at_u64_max():
    # seed 2^64 - 1 starts from state 0, so the first draw is the increment.
    assert vt.uniform_select([0.0] * 7, count=1, seed=2**64 - 1) == [INC % 7]


def test_index_draws_period_four_over_four():
    assert vt.uniform_select([0] * 4, count=2) == [2, 1]
    assert vt.uniform_select([0] * 4, count=8) == [2, 1, 0, 3, 2, 1, 0, 3]
    r = Lcg(9)
    assert vt.uniform_select([0] * 13, count=20, seed=9) == [r.idx(13) for _ in range(20)]


# ---------------------------------------------------------------------------
# Records and enums


def test_record_reprs_and_defaults():
    assert repr(vt.Individual([0.5, 1.5])) == "Individual(dim=2, fitness=-inf)"
    assert vt.Individual([0.5, 1.5]).fitness == -math.inf
    assert repr(vt.ParamBound("x", 0, 1)) == "ParamBound('x', [0.00, 1.00], discrete=false)"
    assert repr(vt.ParamBound("x", 0, 1, True)) == "ParamBound('x', [0.00, 1.00], discrete=true)"
    assert repr(vt.IslandConfig()) == "IslandConfig(islands=4, interval=5, topology=Ring)"
    assert vt.IslandConfig().migration_count == 2
    assert repr(vt.EvolutionConfig()) == "EvolutionConfig(pop=50, gen=100, mut_rate=0.10, cx_rate=0.70)"
    n = vt.NsgaIndividual(3, [1.0, 2.0])
    assert (n.rank, n.crowding_distance, n.objectives) == (0, 0.0, [1.0, 2.0])
    assert repr(n) == "NsgaIndividual(idx=3, rank=0, crowd=0.0000)"
    c = vt.IslandConfig(topology=vt.MigrationTopology.FullyConnected)
    assert repr(c) == "IslandConfig(islands=4, interval=5, topology=FullyConnected)"
    assert c.topology == vt.MigrationTopology.FullyConnected


def test_config_stores_values_unchecked():
    c = vt.EvolutionConfig(0, 1, 2.5, -1.0, 0, 0, 0.0)
    assert (c.pop_size, c.generations, c.mutation_rate, c.crossover_rate) == (0, 1, 2.5, -1.0)
    assert vt.ParamBound("y", 2.0, 1.0).min_val == 2.0


def test_text_signatures():
    assert vt.EvolutionConfig.__text_signature__ == (
        "(pop_size=50, generations=100, mutation_rate=0.1, crossover_rate=0.7, tournament_size=3, elite_count=2, sigma=0.1)"
    )
    assert vt.Individual.__text_signature__ == "(genome, fitness=...)"
    assert vt.IslandConfig.__text_signature__ == "(n_islands=4, migration_interval=5, migration_count=2, topology=...)"
    assert vt.check_convergence.__text_signature__ == (
        "(best_fitness, diversity, prev_best_fitness, gens_without_improvement, patience=20, "
        "min_improvement=1e-4, diversity_threshold=0.01)"
    )


def test_enums():
    assert vt.SelectionMethod.Ucb1 == 4
    assert int(vt.SelectionMethod.EpsilonGreedy) == 5
    assert str(vt.MigrationTopology.Ring) == "Ring"
    assert repr(vt.SelectionMethod.RouletteWheel) == "SelectionMethod.RouletteWheel"
    assert repr(vt.ObjectiveDirection.Minimize) == "ObjectiveDirection.Minimize"
    assert vt.SelectionMethod.Rank == 3 and vt.SelectionMethod.Rank != vt.SelectionMethod.Uniform
    assert vt.SelectionMethod.Rank != "Rank"
    with pytest.raises(TypeError):
        vt.SelectionMethod.Rank < vt.SelectionMethod.Ucb1
    assert len({vt.MigrationTopology.Ring, vt.MigrationTopology.Ring, vt.MigrationTopology.FullyConnected}) == 2


@pytest.mark.parametrize("cls", ["EvolutionResult", "NsgaResult", "GenerationStats", "ConvergenceState",
                                 "AdaptiveMutationState", "SelectionMethod"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined for " + cls):
        getattr(vt, cls)()


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="argument 'topology'"):
        vt.IslandConfig(topology=1)
    with pytest.raises(TypeError, match="argument 'genome': a str cannot be taken as a list"):
        vt.Individual("abc")
    with pytest.raises(TypeError, match="argument 'objectives'"):
        vt.NsgaIndividual(1, "ab")
    with pytest.raises(OverflowError):
        vt.EvolutionConfig(pop_size=-1)
    with pytest.raises(OverflowError):
        vt.EvolutionConfig(pop_size=2**32)


def test_record_attributes_read_only_and_fresh():
    ind = vt.Individual([1.0, 2.0], 3.0)
    g = ind.genome
    g.append(9.0)
    assert ind.genome == [1.0, 2.0]
    with pytest.raises(AttributeError):
        ind.fitness = 1.0


# ---------------------------------------------------------------------------
# Parent selection

F = [1.0, 5.0, 3.0, 2.0]


@pytest.mark.parametrize("call, expected", [
    (lambda: vt.tournament_select(F, tournament_size=3, count=4), [1, 1, 2, 1]),
    (lambda: vt.roulette_select(F, count=4), [3, 2, 1, 2]),
    (lambda: vt.rank_select(F, count=4), [1, 1, 2, 1]),
    (lambda: vt.epsilon_greedy_select(F, epsilon=0.5, count=4), [1, 1, 3, 1]),
    (lambda: vt.ucb1_select(F, [10, 1, 5], 16, count=5), [1, 3, 2, 0, 3]),
])
def test_selection_stated_results(call, expected):
    assert call() == expected


@pytest.mark.parametrize("fn", [
    lambda f, c: vt.tournament_select(f, count=c),
    lambda f, c: vt.uniform_select(f, count=c),
    lambda f, c: vt.roulette_select(f, count=c),
    lambda f, c: vt.rank_select(f, count=c),
    lambda f, c: vt.ucb1_select(f, [], 0, count=c),
    lambda f, c: vt.epsilon_greedy_select(f, count=c),
])
def test_selection_empty_and_zero_count(fn):
    assert fn([], 5) == []
    assert fn([1.0, 2.0], 0) == []


def _tournament_ref(f, size, count, seed):
    r, n, out = Lcg(seed), len(f), []
    k = min(n, size)
    for _ in range(count):
        if k < 2:
            out.append(r.idx(n))
            continue
        w = r.idx(n)
        for _ in range(k - 1):
            c = r.idx(n)
            if f[c] > f[w]:
                w = c
        out.append(w)
    return out


def _roulette_ref(f, count, seed):
    r = Lcg(seed)
    m = min(f)
    w = [(x - m) + 0.000001 for x in f]
    total = 0.0
    for x in w:
        total += x
    out = []
    for _ in range(count):
        rest = r.u() * total
        pick = len(f) - 1
        for i, x in enumerate(w):
            rest -= x
            if rest <= 0:
                pick = i
                break
        out.append(pick)
    return out


def _rank_ref(f, count, seed):
    r = Lcg(seed)
    order = sorted(range(len(f)), key=lambda i: f[i])
    total = float(len(f) * (len(f) + 1) // 2)
    out = []
    for _ in range(count):
        rest = r.u() * total
        pick = order[-1]
        for t in range(1, len(f) + 1):
            rest -= t
            if rest <= 0:
                pick = order[t - 1]
                break
        out.append(pick)
    return out


@pytest.mark.parametrize("seed", [0, 7, 123456789, 2**63 + 5])
def test_selection_against_reference_streams(seed):
    rnd = random.Random(seed)
    f = [rnd.uniform(-3, 3) for _ in range(11)]
    for size in (0, 1, 2, 5, 40):
        assert vt.tournament_select(f, size, 25, seed) == _tournament_ref(f, size, 25, seed)
    assert vt.roulette_select(f, 25, seed) == _roulette_ref(f, 25, seed)
    assert vt.rank_select(f, 25, seed) == _rank_ref(f, 25, seed)


def test_tournament_small_size_equals_uniform():
    for size in (0, 1):
        assert vt.tournament_select(F, size, 9, 3) == vt.uniform_select(F, 9, 3)


def test_tournament_ties_keep_first_drawn():
    r = Lcg(42)
    expected = []
    for _ in range(6):
        a, _b = r.idx(2), r.idx(2)
        expected.append(a)
    assert vt.tournament_select([5.0, 5.0], 2, 6) == expected


def test_roulette_nan_picks_last_and_distribution():
    assert vt.roulette_select([1.0, float("nan"), 2.0], count=5) == [2] * 5
    # Weights 1e-6 + (f - min): [1e-6, 1 + 1e-6, 3 + 1e-6]; frequencies follow them.
    picks = vt.roulette_select([0.0, 1.0, 3.0], count=40000, seed=1)
    freq = np.bincount(picks, minlength=3) / len(picks)
    assert freq[0] < 0.001
    assert abs(freq[1] - 0.25) < 0.01 and abs(freq[2] - 0.75) < 0.01


def test_rank_single_and_weights():
    assert vt.rank_select([7.0], count=3) == [0, 0, 0]
    # [3, 1, 2]: position 1 weight 1, position 2 weight 2, position 0 weight 3.
    picks = vt.rank_select([3.0, 1.0, 2.0], count=60000, seed=5)
    freq = np.bincount(picks, minlength=3) / len(picks)
    assert np.allclose(freq, [3 / 6, 1 / 6, 2 / 6], atol=0.01)


def test_ucb1_exploration_and_ordering():
    # L = ln 1 = 0: order by normalised fitness, ties to the higher position.
    assert vt.ucb1_select([1.0, 3.0, 3.0, 0.0], [], 0, count=4) == [2, 1, 0, 3]
    assert vt.ucb1_select([1.0, 3.0, 3.0, 0.0], [], 0) == [2]
    out = vt.ucb1_select([0.2, 0.9, 0.4], [1, 1, 1], 10, count=5)
    assert sorted(out[:3]) == [0, 1, 2] and out[3:] == [2, 2]
    assert vt.ucb1_select([4.0], [3], 5, count=3) == [0, 0, 0]


def test_ucb1_scores_match_formula():
    # Rarely selected position 0 is preferred once its exploration term outweighs fitness.
    f = [0.0, 1.0]
    counts = [1, 100]
    total = 200
    lo, hi = 0.0, 1.0
    s = [math.sqrt(2 * math.log(total + 1) / max(c, 1)) + (x - lo) / (hi - lo) for x, c in zip(f, counts)]
    assert vt.ucb1_select(f, counts, total) == [int(np.argmax(s))] == [0]


def test_epsilon_greedy_extremes():
    assert vt.epsilon_greedy_select([1.0, 5.0, 5.0, 2.0], 0.0, 6) == [2] * 6
    r = Lcg(42)
    exp = []
    for _ in range(6):
        r.step()
        exp.append(r.idx(4))
    assert vt.epsilon_greedy_select([1.0, 5.0, 5.0, 2.0], 1.5, 6) == exp


@pytest.mark.parametrize("call, name", [
    (lambda: vt.tournament_select("abc"), "fitnesses"),
    (lambda: vt.ucb1_select([1.0], "ab", 1), "selection_counts"),
    (lambda: vt.ucb1_select([1.0], [-1], 1), "selection_counts"),
    (lambda: vt.uniform_select([1.0], count="x"), "count"),
])
def test_selection_conversion_errors(call, name):
    with pytest.raises((TypeError, OverflowError)) as e:
        call()
    if e.type is TypeError:
        assert f"argument '{name}'" in str(e.value)


def test_seed_overflow():
    with pytest.raises(OverflowError):
        vt.uniform_select([1.0], seed=-1)
    with pytest.raises(OverflowError):
        vt.uniform_select([1.0], seed=2**64)


# ---------------------------------------------------------------------------
# Initialisation, mutation, crossover


def test_init_population_stated():
    assert vt.init_population([0], [10], [False], 2) == [[9.13230842638327], [6.331721115346789]]
    assert vt.init_population([0], [10], [True], 2) == [[9.0], [6.0]]
    assert vt.init_population([0], [10], [False], 0) == []
    assert vt.init_population([], [], [], 3) == [[], [], []]


def test_init_population_draw_order_and_bounds():
    lo, hi = [0.0, -5.0, 10.0], [1.0, 5.0, 2.0]  # the last gene has min above max
    pop = vt.init_population(lo, hi + [99.0], [False, True], 4, seed=11)
    r = Lcg(11)
    for genome in pop:
        exp = []
        for i in range(3):
            x = r.u() * (hi[i] - lo[i]) + lo[i]
            if i == 1:
                x = float(math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1))
            exp.append(x)
        assert genome == exp
    assert all(2.0 <= g[2] <= 10.0 for g in pop)


def test_discrete_rounding_halves_away_from_zero():
    # Equal bounds put the gene exactly on the half: x = u * 0 + min.
    pop = vt.init_population([2.5], [2.5], [True], 1)
    assert pop == [[3.0]]
    assert vt.init_population([-2.5], [-2.5], [True], 1) == [[-3.0]]


def test_gaussian_mutate_stated():
    assert vt.gaussian_mutate([0.5], [0.0], [1.0], [False], 0.1, 1.0) == [0.40804625075601453]
    # Hand check of the same value from the stated uniforms.
    u2, u3 = 0.6331721115346789, 0.4558743901677089
    z = math.cos(6.283185307179586 * u3) * math.sqrt(-2 * math.log(u2))
    assert (1.0 - 0.0) * (z * 0.1) + 0.5 == 0.40804625075601453


def _mutate_ref(genome, lo, hi, disc, sigma, rate, seed):
    r = Lcg(seed)
    out = list(genome)
    for i in range(min(len(genome), len(lo), len(hi))):
        if not rate > r.u():
            continue
        u2, u3 = r.u(), r.u()
        rr = math.sqrt(-2 * math.log(max(u2, 1e-15)))
        c = math.cos(6.283185307179586 * u3)
        v = (hi[i] - lo[i]) * ((c * rr) * sigma) + out[i]
        v = min(max(v, lo[i]), hi[i])
        if i < len(disc) and disc[i]:
            v = float(math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1))
        out[i] = v
    return out


@pytest.mark.parametrize("seed", [1, 42, 999])
def test_gaussian_mutate_reference(seed):
    genome = [0.5, 3.2, -1.0, 7.7, 0.0, 2.0]
    lo = [0.0, 0.0, -2.0, 0.0, -1.0]
    hi = [1.0, 10.0, 2.0, 8.0, 1.0]
    disc = [False, True, False]
    got = vt.gaussian_mutate(genome, lo, hi, disc, 0.8, 0.6, seed)
    assert got == _mutate_ref(genome, lo, hi, disc, 0.8, 0.6, seed)
    assert got[5] == 2.0 and len(got) == 6


def test_gaussian_mutate_rate_zero_and_sigma_zero():
    assert vt.gaussian_mutate([0.3, 1.7], [0, 0], [1, 1], [True, True], 0.5, 0.0) == [0.3, 1.7]
    # sigma 0: values unchanged apart from clamping and rounding of mutated genes.
    assert vt.gaussian_mutate([0.3, 1.7, 0.6], [0, 0, 0], [1, 1, 1], [False, False, True], 0.0, 1.0) == [0.3, 1.0, 1.0]


@pytest.mark.parametrize("lo, hi, text", [
    (1.0, 0.0, "min = 1.0, max = 0.0"),
    (float("nan"), 1.0, "min = NaN, max = 1.0"),
    (0.25, 1e-5, "min = 0.25, max = 1e-5"),
])
def test_gaussian_mutate_bad_bounds(lo, hi, text):
    with pytest.raises(ValueError) as e:
        vt.gaussian_mutate([0.5], [lo], [hi], [False], 0.1, 1.0)
    assert str(e.value) == "min > max, or either was NaN. " + text
    # Only a gene chosen for mutation is checked.
    assert vt.gaussian_mutate([0.5], [lo], [hi], [False], 0.1, 0.0) == [0.5]


def test_uniform_crossover():
    a, b = [1.0, 2.0, 3.0, 4.0], [10.0, 20.0, 30.0, 40.0]
    assert vt.uniform_crossover(a, b) == [1.0, 2.0, 30.0, 4.0]
    assert vt.uniform_crossover(a, b, 0.0) == a
    assert vt.uniform_crossover(a, b, 1.5) == b
    assert len(vt.uniform_crossover([1, 2, 3], [1, 2, 3, 4, 5])) == 3


def test_variation_conversion_errors():
    with pytest.raises(TypeError, match="argument 'is_discrete'"):
        vt.init_population([0.0], [1.0], [1])
    with pytest.raises(TypeError, match="argument 'parent_a': a str cannot be taken as a list"):
        vt.uniform_crossover("ab", [1.0])
    with pytest.raises(OverflowError):
        vt.init_population([0.0], [1.0], [False], -1)


def test_huge_population_is_memory_error():
    with pytest.raises(MemoryError):
        vt.init_population([0.0] * 1000, [1.0] * 1000, [], 2**32 - 1)


# ---------------------------------------------------------------------------
# NSGA-II


@pytest.mark.parametrize("objectives, fronts", [
    ([[1, 2], [2, 1], [0, 0]], [[0, 1], [2]]),
    ([[3], [2], [1]], [[0], [1], [2]]),
    ([], []),
    ([[1, 5], [2, 4], [0, 0], [1, 4]], [[0, 1], [3], [2]]),
    ([[1, 1], [1, 1], [0, 0]], [[0, 1], [2]]),
    ([[5, 5], [], [1, 1]], [[0, 1], [2]]),
    ([[float("nan"), 1], [0, 0]], [[0], [1]]),
])
def test_non_dominated_sort(objectives, fronts):
    assert vt.non_dominated_sort(objectives) == fronts
    assert vt.pareto_front(objectives) == (fronts[0] if fronts else [])


@pytest.mark.parametrize("objectives, front, expected", [
    ([[0.0], [1.0], [3.0]], [0, 1, 2], [math.inf, 1.0, math.inf]),
    ([[0.0], [1.0]], [0, 1], [math.inf, math.inf]),
    ([[1.0], [1.0], [1.0], [1.0]], [0, 1, 2, 3], [math.inf, 0.0, 0.0, math.inf]),
    ([[0.0], [1.0], [3.0]], [7, 0, 1], [0.0, 0.0, 0.0]),
    ([[0.0], [1.0]], [], []),
    # Two columns: middle gets (2-0)/4 + (0-4)/(-4)... computed per column by hand:
    # col0 order 0,1,2 values 0,1,4 -> middle (4-0)/4 = 1; col1 values 4,2,0 -> order 2,1,0, middle (4-0)/4 = 1.
    ([[0.0, 4.0], [1.0, 2.0], [4.0, 0.0]], [0, 1, 2], [math.inf, 2.0, math.inf]),
])
def test_crowding_distance(objectives, front, expected):
    assert vt.crowding_distance_assign(objectives, front) == expected


def test_nsga2_select_stated():
    obj = [[1, 5], [2, 4], [0, 0], [1, 4]]
    r = vt.nsga2_select(obj, 3)
    assert r.selected_indices == [0, 1, 3]
    assert r.pareto_front_indices == [0, 1] and r.fronts == [[0, 1], [3], [2]]
    assert repr(r) == "NsgaResult(selected=3, pareto_size=2)"
    assert vt.nsga2_select(obj, 1).selected_indices == [0]
    r0 = vt.nsga2_select(obj, 0)
    assert r0.selected_indices == [] and r0.fronts == [[0, 1], [3], [2]]
    assert vt.nsga2_select(obj, 99).selected_indices == [0, 1, 3, 2]
    e = vt.nsga2_select([], 3)
    assert (e.selected_indices, e.pareto_front_indices, e.fronts) == ([], [], [])


@pytest.fixture(scope="module")
def deap_tools():
    deap = pytest.importorskip("deap")
    from deap import base, creator, tools

    if not hasattr(creator, "VtFit2"):
        creator.create("VtFit2", base.Fitness, weights=(1.0, 1.0))
        creator.create("VtInd2", list, fitness=creator.VtFit2)

    def make(rows):
        inds = []
        for i, row in enumerate(rows):
            ind = creator.VtInd2([i])
            ind.fitness.values = tuple(row)
            inds.append(ind)
        return inds

    return tools, make


@pytest.mark.parametrize("seed", range(6))
def test_nsga2_against_deap(deap_tools, seed):
    tools, make = deap_tools
    rng = np.random.default_rng(seed)
    # Integer grid values give many dominance relations; a random jitter keeps ties out.
    rows = (rng.integers(0, 6, size=(30, 2)) + rng.random((30, 2)) * 0.5).tolist()
    fronts = tools.sortNondominated(make(rows), len(rows))
    assert vt.non_dominated_sort(rows) == [[ind[0] for ind in f] for f in fronts]
    for f in vt.non_dominated_sort(rows):
        inds = make([rows[i] for i in f])
        tools.emo.assignCrowdingDist(inds)
        # deap divides each column's contribution by the number of objectives.
        expected = [ind.fitness.crowding_dist * 2 for ind in inds]
        assert np.allclose(vt.crowding_distance_assign(rows, f), expected, rtol=1e-12)
    for k in (1, 5, 12, 29):
        chosen = [ind[0] for ind in tools.selNSGA2(make(rows), k)]
        assert sorted(vt.nsga2_select(rows, k).selected_indices) == sorted(chosen)


def test_nsga_conversion_errors():
    with pytest.raises(TypeError, match="argument 'front_indices': a str cannot be taken as a list"):
        vt.crowding_distance_assign([[1.0]], "01")
    with pytest.raises(TypeError, match="argument 'objectives'"):
        vt.non_dominated_sort([1.0, 2.0])


# ---------------------------------------------------------------------------
# Island model


def test_island_migrate_two_islands_both_topologies():
    islands = [[[1.0]], [[2.0], [3.0]]]
    fit = [[0.5], [0.1, 0.9]]
    exp = [[[1.0], [3.0]], [[2.0], [3.0], [1.0]]]
    for topo in (vt.MigrationTopology.Ring, vt.MigrationTopology.FullyConnected):
        assert vt.island_migrate(islands, fit, vt.IslandConfig(migration_count=1, topology=topo)) == exp


def test_island_migrate_three_islands():
    islands = [[[0.0], [1.0]], [[10.0], [11.0]], [[20.0], [21.0]]]
    fit = [[1.0, 2.0], [5.0, 5.0], [0.0, -1.0]]
    full = vt.IslandConfig(migration_count=1, topology=vt.MigrationTopology.FullyConnected)
    assert vt.island_migrate(islands, fit, full) == [
        [[0.0], [1.0], [10.0], [20.0]],
        [[10.0], [11.0], [1.0], [20.0]],
        [[20.0], [21.0], [1.0], [10.0]],
    ]
    ring = vt.IslandConfig(migration_count=2)
    assert vt.island_migrate(islands, fit, ring) == [
        [[0.0], [1.0], [20.0], [21.0]],
        [[10.0], [11.0], [1.0], [0.0]],
        [[20.0], [21.0], [10.0], [11.0]],
    ]
    # Fewer rows than islands: island 2 sends nothing but still receives.
    assert vt.island_migrate(islands, fit[:2], ring) == [
        [[0.0], [1.0]],
        [[10.0], [11.0], [1.0], [0.0]],
        [[20.0], [21.0], [10.0], [11.0]],
    ]
    assert vt.island_migrate(islands, fit, vt.IslandConfig(migration_count=0)) == islands


def test_island_migrate_single_island_unchanged():
    assert vt.island_migrate([[[1.0, 2.0]]], [[1.0], [2.0], [3.0]], vt.IslandConfig()) == [[[1.0, 2.0]]]
    assert vt.island_migrate([], [[1.0]], vt.IslandConfig()) == []
    with pytest.raises(TypeError, match="argument 'config'"):
        vt.island_migrate([], [], 3)


@pytest.mark.parametrize("fit, msg", [
    ([[1.0], [1.0], [1.0]], "fitnesses has 3 rows but there are only 2 islands"),
    ([[0.0, 9.0], [1.0]], "fitnesses row 0 ranks position 1 but island 0 holds only 1 genomes"),
])
def test_island_migrate_out_of_range_rows_and_positions(fit, msg):
    islands = [[[1.0]], [[2.0]]]
    with pytest.raises(ValueError, match=msg):
        vt.island_migrate(islands, fit, vt.IslandConfig(migration_count=1))


def test_island_migrate_longer_row_with_valid_top_positions():
    # The surplus fitness is never chosen, so nothing outside the island is read.
    assert vt.island_migrate([[[1.0]], [[2.0]]], [[9.0, 0.0], [1.0]], vt.IslandConfig(migration_count=1)) == [
        [[1.0], [2.0]], [[2.0], [1.0]]]


def test_island_selection_methods():
    S = vt.SelectionMethod
    assert vt.island_selection_methods(6) == [S.RouletteWheel, S.Rank, S.Ucb1, S.EpsilonGreedy, S.RouletteWheel, S.Rank]
    assert vt.island_selection_methods(0) == []


# ---------------------------------------------------------------------------
# Run monitoring


def test_check_convergence_cases():
    s = vt.check_convergence(1.0, 0.5, 0.99995, 19)
    assert s.converged and s.generations_without_improvement == 20 and s.best_fitness == 0.99995
    assert s.reason == "No improvement for 20 generations (patience=20)"
    assert repr(s) == "ConvergenceState(converged=True, reason='No improvement for 20 generations (patience=20)')"
    s = vt.check_convergence(2.0, 0.005, 1.0, 5)
    assert s.converged and s.generations_without_improvement == 0 and s.best_fitness == 2.0
    assert s.reason == "Diversity collapsed to 0.005000 (threshold=0.010000)"
    s = vt.check_convergence(2.0, 0.5, 1.0, 5)
    assert not s.converged and s.reason == "" and repr(s) == "ConvergenceState(converged=False, stale_gens=0)"
    assert vt.check_convergence(2.0, 0.5, 1.0, 5, patience=0).reason.startswith("No improvement for 0 generations")
    # Negative and NaN diversity never trigger; NaN improvement is no improvement.
    assert not vt.check_convergence(2.0, -1.0, 1.0, 0).converged
    assert not vt.check_convergence(2.0, float("nan"), 1.0, 0).converged
    s = vt.check_convergence(float("nan"), 0.5, 1.0, 3)
    assert s.generations_without_improvement == 4 and s.best_fitness == 1.0
    # The counter wraps as an unsigned 32-bit value.
    assert vt.check_convergence(1.0, 0.5, 1.0, 2**32 - 1).generations_without_improvement == 0


@pytest.mark.parametrize("args, sigma, rate", [
    ((0.1, 3, 10), 0.15000000000000002, 0.3),
    ((0.1, 1, 10), 0.06666666666666667, 0.1),
    ((0.1, 2, 10), 0.1, 0.2),
    ((0.1, 5, 0), 0.1, 0.0),
    ((0.0001, 9, 10), 0.00015000000000000001, 0.9),
    ((1.9, 9, 10), 2.0, 0.9),
    ((0.0011, 0, 10), 0.001, 0.0),
    ((0.1, 12, 10), 0.15000000000000002, 1.2),
])
def test_adapt_mutation_sigma(args, sigma, rate):
    s = vt.adapt_mutation_sigma(*args)
    assert (s.sigma, s.success_rate, s.success_count, s.total_count) == (sigma, rate, args[1], args[2])


def test_adapt_mutation_repr_and_nan():
    assert repr(vt.adapt_mutation_sigma(0.1, 3, 10)) == "AdaptiveMutationState(sigma=0.1500, success_rate=0.30)"
    assert vt.adapt_mutation_sigma(float("nan"), 9, 10).sigma == 2.0
    assert vt.adapt_mutation_sigma(float("nan"), 0, 10).sigma == 0.001
    assert math.isnan(vt.adapt_mutation_sigma(float("nan"), 0, 10, target_success_rate=float("nan")).sigma)


def test_population_diversity_matches_scipy():
    assert vt.population_diversity([[0, 0], [3, 4]]) == 2.5
    assert vt.population_diversity([[0, 0], [3, 4], [0, 0]]) == pytest.approx((2.5 + 0 + 2.5) / 3, rel=1e-15)
    assert vt.population_diversity([[1.0, 2.0]]) == 0.0
    assert vt.population_diversity([[], [1.0]]) == 0.0
    assert vt.population_diversity([[math.inf], [0.0]]) == 0.0
    pop = np.random.default_rng(3).normal(size=(12, 5))
    assert vt.population_diversity(pop.tolist()) == pytest.approx(pdist(pop).mean() / 5, rel=1e-12)
    # Ragged genomes compare on the common prefix, divided by the first genome's length.
    assert vt.population_diversity([[0.0, 0.0, 0.0], [3.0, 4.0]]) == 5.0 / 3


def test_generation_stats():
    s = vt.compute_generation_stats(7, [1.0, 2.0, 3.0, 4.0])
    assert (s.generation, s.population_size, s.mean_fitness, s.best_fitness, s.worst_fitness, s.median_fitness) == (
        7, 4, 2.5, 4.0, 1.0, 3.0)
    assert s.std_fitness == 1.118033988749895 == np.std([1.0, 2.0, 3.0, 4.0])
    assert s.diversity == 0.447213595499958
    assert repr(s) == "GenerationStats(gen=7, best=4.0000, median=3.0000, diversity=0.4472)"
    assert vt.compute_generation_stats(1, [-1.0, 1.0]).diversity == 0.0
    e = vt.compute_generation_stats(3, [])
    assert (e.population_size, e.best_fitness, e.std_fitness, e.diversity) == (0, 0.0, 0.0, 0.0)
    x = np.random.default_rng(1).normal(2.0, 1.0, size=15)
    s = vt.compute_generation_stats(0, x.tolist())
    assert s.mean_fitness == pytest.approx(x.mean(), rel=1e-14)
    assert s.std_fitness == pytest.approx(x.std(), rel=1e-13)
    assert s.median_fitness == np.sort(x)[7]
    assert s.diversity == pytest.approx(x.std() / abs(x.mean()), rel=1e-13)
    s = vt.compute_generation_stats(0, [1.0, math.inf])
    assert (s.best_fitness, s.mean_fitness, s.std_fitness, s.worst_fitness) == (0.0, 0.0, 0.0, 1.0)


def test_registration_order():
    order = ["SelectionMethod", "MigrationTopology", "ObjectiveDirection", "EvolutionConfig", "Individual",
             "ParamBound", "EvolutionResult", "GenerationStats", "ConvergenceState", "AdaptiveMutationState",
             "IslandConfig", "NsgaIndividual", "NsgaResult", "tournament_select", "uniform_select",
             "roulette_select", "rank_select", "ucb1_select", "epsilon_greedy_select", "gaussian_mutate",
             "uniform_crossover", "init_population", "non_dominated_sort", "crowding_distance_assign",
             "nsga2_select", "pareto_front", "island_migrate", "island_selection_methods", "check_convergence",
             "adapt_mutation_sigma", "population_diversity", "compute_generation_stats"]
    i = vt.__all__.index(order[0])
    assert vt.__all__[i:i + len(order)] == order
