import math

import pytest

from _vantrel import MAPElitesArchive, SpawnSource, StrategyArchetype, StrategyGenome

WEEK = 604800.0
NAN = float("nan")
ASSETS = ["pm", "crypto", "equity", "cross"]


def genome(fitness=0.0, hp=0.0, db=0.0, vp=0.5, af="cross", **fields):
    g = StrategyGenome(holding_period=hp, directional_bias=db, volatility_pref=vp, asset_focus=af, **fields)
    g.fitness = fitness
    return g


def centred(cell, fitness=0.0, **fields):
    """A genome in the middle of the given cell (bin widths: a week / 5, 0.4, 1/3)."""
    hp, db, vp, af = cell
    return genome(fitness, (hp + 0.5) * WEEK / 5, (db + 0.5) * 0.4 - 1, (vp + 0.5) / 3, ASSETS[af], **fields)


ALL_CELLS = [(h, d, v, a) for h in range(5) for d in range(5) for v in range(3) for a in range(4)]


@pytest.fixture
def archive():
    return MAPElitesArchive()


def test_empty_archive(archive):
    assert archive.coverage() == 0.0 and archive.cells_filled() == 0
    assert archive.best_n(5) == [] and archive.get_all() == [] and archive.snapshot() == {}
    assert archive.get(4, 4, 2, 3) is None
    assert archive.get_best_for_asset("pm") is None and archive.get_best_for_regime("trending") is None


def test_add_keeps_the_fitter_genome_and_equal_fitness_keeps_the_occupant(archive):
    first, tie, better = genome(1.0), genome(1.0), genome(1.5)
    assert archive.add(first) is True
    assert archive.add(tie) is False
    assert archive.get(0, 2, 1, 3).genome_id == first.genome_id
    assert archive.add(genome(0.5)) is False
    assert archive.add(better) is True
    assert archive.get(0, 2, 1, 3).genome_id == better.genome_id
    assert archive.cells_filled() == 1


def test_nan_fitness_always_enters_and_is_always_replaced(archive):
    archive.add(genome(1.0))
    nan = genome(NAN)
    assert archive.add(nan) is True
    assert archive.get(0, 2, 1, 3).genome_id == nan.genome_id
    assert archive.add(genome(NAN)) is True
    assert archive.add(genome(-math.inf)) is True


@pytest.mark.parametrize(
    "descriptors, cell",
    [
        # holding period: bins of 120960 s, linear over one week
        ({"hp": 120959.0}, (0, 2, 1, 3)),
        ({"hp": 120960.0}, (1, 2, 1, 3)),
        ({"hp": 483839.0}, (3, 2, 1, 3)),
        ({"hp": 483840.0}, (4, 2, 1, 3)),
        ({"hp": 10 * WEEK}, (4, 2, 1, 3)),
        ({"hp": -3600.0}, (0, 2, 1, 3)),
        ({"hp": NAN}, (4, 2, 1, 3)),
        ({"hp": -math.inf}, (0, 2, 1, 3)),
        # directional bias: (b + 1) * 2.5
        ({"db": -5.0}, (0, 0, 1, 3)),
        ({"db": -0.6}, (0, 1, 1, 3)),
        ({"db": 0.6}, (0, 4, 1, 3)),
        ({"db": 1.0}, (0, 4, 1, 3)),
        ({"db": NAN}, (0, 4, 1, 3)),
        # volatility preference: v * 3
        ({"vp": 0.34}, (0, 2, 1, 3)),
        ({"vp": 0.3}, (0, 2, 0, 3)),
        ({"vp": 0.6666666666666666}, (0, 2, 2, 3)),
        ({"vp": 7.0}, (0, 2, 2, 3)),
        ({"vp": NAN}, (0, 2, 2, 3)),
        ({"vp": math.inf}, (0, 2, 2, 3)),
        # asset focus: exact, case-sensitive
        ({"af": "pm"}, (0, 2, 1, 0)),
        ({"af": "crypto"}, (0, 2, 1, 1)),
        ({"af": "equity"}, (0, 2, 1, 2)),
        ({"af": "Crypto"}, (0, 2, 1, 3)),
        ({"af": ""}, (0, 2, 1, 3)),
    ],
)
def test_genomes_are_filed_under_their_cell(archive, descriptors, cell):
    g = genome(1.0, **descriptors)
    archive.add(g)
    assert archive.get(*cell).genome_id == g.genome_id
    assert [c.behavior_cell() for c in archive.get_all()] == [cell]
    assert list(archive.snapshot()) == ["{}_{}_{}_{}".format(*cell)]


def test_archive_holds_its_own_copies(archive):
    g = genome(1.0, hyperparams={"k": 1.0}, target_markets=["m1"])
    archive.add(g)
    g.fitness = 99.0
    g.hyperparams = {"k": 2.0}
    out = archive.get(0, 2, 1, 3)
    assert out.fitness == 1.0 and out.hyperparams == {"k": 1.0} and out.target_markets == ["m1"]
    out.fitness = -1.0
    out.target_markets = []
    again = archive.get(0, 2, 1, 3)
    assert again.fitness == 1.0 and again.target_markets == ["m1"] and again is not out


def test_out_of_grid_cells_and_argument_errors(archive):
    archive.add(genome(1.0))
    assert archive.get(9, 0, 0, 0) is None and archive.get(255, 255, 255, 255) is None
    with pytest.raises(OverflowError):
        archive.get(256, 0, 0, 0)
    with pytest.raises(OverflowError):
        archive.get(-1, 0, 0, 0)
    with pytest.raises(OverflowError):
        archive.best_n(-1)
    with pytest.raises(TypeError, match="^argument 'hp': "):
        archive.get(1.0, 0, 0, 0)
    with pytest.raises(TypeError, match="^argument 'genome': 'dict' object cannot be converted to 'StrategyGenome'$"):
        archive.add({})
    with pytest.raises(TypeError, match="^argument 'regime': 'NoneType' object cannot be converted to 'PyString'$"):
        archive.get_best_for_regime(None)
    assert archive.cells_filled() == 1


@pytest.fixture
def full():
    """Every cell filled, fitness a distinct function of the cell."""
    a = MAPElitesArchive()
    for cell in ALL_CELLS:
        assert a.add(centred(cell, fitness=fitness_of(cell)))
    return a


def fitness_of(cell):
    h, d, v, f = cell
    return ((h * 7 + d * 3 + v * 11 + f * 5) % 17) + h * 0.01 + d * 0.001


def test_full_grid_counts(full):
    assert full.cells_filled() == 300 and full.coverage() == 1.0
    assert sorted(g.behavior_cell() for g in full.get_all()) == ALL_CELLS
    full.clear()
    assert full.cells_filled() == 0 and full.get_all() == []


def best_fitness(pred):
    return max(fitness_of(c) for c in ALL_CELLS if pred(c))


@pytest.mark.parametrize(
    "regime, pred",
    [
        ("trending", lambda c: c[1] >= 3),
        ("mean_reverting", lambda c: c[1] <= 1),
        ("volatile", lambda c: c[2] == 2),
        ("quiet", lambda c: c[2] == 0),
    ],
)
def test_best_for_regime(full, regime, pred):
    best = full.get_best_for_regime(regime)
    assert pred(best.behavior_cell())
    assert best.fitness == best_fitness(pred)


@pytest.mark.parametrize("asset, bin_", list(zip(ASSETS, range(4))))
def test_best_for_asset(full, asset, bin_):
    best = full.get_best_for_asset(asset)
    assert best.behavior_cell()[3] == bin_
    assert best.fitness == best_fitness(lambda c: c[3] == bin_)


@pytest.mark.parametrize("name", ["Trending", "sideways", "", "Crypto", "PM"])
def test_unknown_names_give_none_even_when_full(full, name):
    assert full.get_best_for_regime(name) is None
    assert full.get_best_for_asset(name) is None


def test_regime_only_considers_its_cells(archive):
    archive.add(centred((0, 2, 1, 0), fitness=100.0))  # neutral bias, medium vol: no regime
    archive.add(centred((0, 3, 1, 0), fitness=1.0))
    archive.add(centred((0, 4, 1, 0), fitness=2.0))
    assert archive.get_best_for_regime("trending").fitness == 2.0
    assert archive.get_best_for_regime("mean_reverting") is None
    assert archive.get_best_for_regime("volatile") is None
    assert archive.get_best_for_asset("pm").fitness == 100.0


def test_nan_in_a_scan_replaces_and_is_replaced(archive):
    archive.add(centred((0, 0, 0, 0), fitness=NAN))
    assert math.isnan(archive.get_best_for_asset("pm").fitness)
    archive.add(centred((1, 0, 0, 0), fitness=-5.0))
    # Neither is strictly fitter than the other, so the later one in the walk wins.
    last = archive.get_all()[-1]
    assert archive.get_best_for_asset("pm").genome_id == last.genome_id
    assert archive.get_best_for_regime("quiet").genome_id == last.genome_id


@pytest.mark.parametrize("n", [0, 1, 7, 300, 1000])
def test_best_n_sorted_descending(full, n):
    expected = sorted((fitness_of(c) for c in ALL_CELLS), reverse=True)[:n]
    assert [g.fitness for g in full.best_n(n)] == expected


def test_snapshot_entries(archive):
    plain = centred((1, 3, 0, 1), fitness=1.25, source=SpawnSource.Evolution, generation=7)
    plain.sharpe, plain.max_drawdown, plain.num_trades, plain.complexity = 1.5, -0.25, 42, 3
    typed = centred((2, 0, 2, 0), fitness=-2.0, archetype=StrategyArchetype.MeanReversion)
    archive.add(plain)
    archive.add(typed)
    snap = archive.snapshot()
    assert set(snap) == {"1_3_0_1", "2_0_2_0"}
    assert snap["1_3_0_1"] == {
        "genome_id": plain.genome_id, "fitness": 1.25, "sharpe": 1.5, "max_drawdown": -0.25,
        "holding_period": plain.holding_period, "directional_bias": plain.directional_bias,
        "volatility_pref": plain.volatility_pref, "asset_focus": "crypto", "generation": 7,
        "num_trades": 42, "complexity": 3, "source": "evolution",
    }
    entry = snap["2_0_2_0"]
    assert len(entry) == 13 and entry["archetype"] == "mean_reversion" and entry["source"] == "template"
    assert type(entry["generation"]) is int and type(entry["fitness"]) is float


def test_restore_builds_a_minimal_genome_from_the_lower_bin_edges(full):
    full.restore({"1_2_0_3": {"fitness": 2.0}})
    assert full.cells_filled() == 1
    g = full.get(1, 2, 0, 3)
    assert g.genome_id == "restored_1_2_0_3"
    # Lower edges: 1/5 of a week, 2/5 * 2 - 1, 0/3.
    assert g.holding_period == 120960.0
    assert g.directional_bias == pytest.approx(-0.2, abs=1e-15)
    assert g.volatility_pref == 0.0 and g.asset_focus == "cross"
    assert (g.fitness, g.sharpe, g.max_drawdown) == (2.0, 0.0, 0.0)
    assert (g.generation, g.num_trades, g.complexity) == (0, 0, 0)
    assert g.source == SpawnSource.Template and g.archetype is None
    assert g.lineage == [] and g.hyperparams == {} and g.target_markets == [] and g.pipeline_config == {}
    assert g.behavior_cell() == (1, 2, 0, 3)


@pytest.mark.parametrize("cell", [(h, d, v, 0) for h in range(5) for d in range(5) for v in range(3)])
def test_lower_bin_edges_stay_in_their_bin(archive, cell):
    archive.restore({"{}_{}_{}_{}".format(*cell): {}})
    g = archive.get(*cell)
    h, d, v, _ = cell
    assert (g.holding_period, g.directional_bias, g.volatility_pref) == pytest.approx(
        (h * WEEK / 5, d * 0.4 - 1, v / 3), abs=1e-9)


@pytest.mark.parametrize(
    "fields, descriptors",
    [
        ({"holding_period": 900000.0}, (181440.0, 0.0, 1 / 6)),          # out of bin hp 1 -> centres
        ({"directional_bias": 1.0}, (181440.0, 0.0, 1 / 6)),
        ({"volatility_pref": NAN}, (181440.0, 0.0, 1 / 6)),
        ({"holding_period": 200000.0, "directional_bias": 0.1, "volatility_pref": 0.2},
         (200000.0, 0.1, 0.2)),                                           # inside the cell: kept
    ],
)
def test_restore_resets_descriptors_outside_the_cell_to_its_centres(archive, fields, descriptors):
    archive.restore({"1_2_0_3": fields})
    g = archive.get(1, 2, 0, 3)
    assert (g.holding_period, g.directional_bias, g.volatility_pref) == pytest.approx(descriptors, abs=1e-9)
    assert g.behavior_cell() == (1, 2, 0, 3)


@pytest.mark.parametrize(
    "value, stored",
    [(7, 7), (3.9, 3), (-5.0, 0), (NAN, 0), (1e12, 4294967295), (True, 1), (4294967295.5, 4294967295)],
)
def test_restore_count_fields_saturate_and_truncate(archive, value, stored):
    archive.restore({"0_0_0_0": {"generation": value, "num_trades": value, "complexity": value}})
    g = archive.get(0, 0, 0, 0)
    assert (g.generation, g.num_trades, g.complexity) == (stored,) * 3


@pytest.mark.parametrize("key", ["5_0_0_0", "0_5_0_0", "0_0_3_0", "0_0_0_4", "1_2_0", "1_2_0_3_4", "a_b_c_d",
                                 "-1_0_0_0", "1__0_3", "+_0_0_0", "256_0_0_0", "1_2_0_3 ", "1.0_2_0_3", ""])
def test_restore_skips_malformed_keys(archive, key):
    archive.add(genome(1.0))
    archive.restore({key: {"fitness": 1.0}, "0_0_0_0": {"fitness": 3.0}})
    assert archive.cells_filled() == 1 and archive.get(0, 0, 0, 0).fitness == 3.0


@pytest.mark.parametrize("key", ["+1_2_0_03", "0001_2_0_3", "+01_+2_00_3"])
def test_restore_accepts_signs_and_leading_zeros(archive, key):
    archive.restore({key: {"fitness": 4.0}})
    assert archive.get(1, 2, 0, 3).genome_id == "restored_1_2_0_3"


def test_restore_stores_without_comparing_fitness(archive):
    archive.add(genome(50.0, hp=130000.0, db=-0.1, vp=0.1))  # cell 1_2_0_3
    archive.restore({"1_2_0_3": {"fitness": -1.0}})
    assert archive.get(1, 2, 0, 3).fitness == -1.0


@pytest.mark.parametrize(
    "data",
    [
        [("0_0_0_0", {"fitness": 1.0})],
        {1: {"fitness": 1.0}},
        {"0_0_0_0": [("fitness", 1.0)]},
        {"0_0_0_0": {"fitness": "high"}},
        {"0_0_0_0": {"asset_focus": "pm"}},
    ],
)
def test_restore_type_errors_leave_the_archive_alone(full, data):
    with pytest.raises(TypeError, match="^argument 'data': "):
        full.restore(data)
    assert full.cells_filled() == 300


def test_an_unchanged_snapshot_cannot_be_restored_but_its_numbers_can(full):
    snap = full.snapshot()
    with pytest.raises(TypeError):
        full.restore(snap)
    numeric = {k: {f: x for f, x in v.items() if not isinstance(x, str)} for k, v in snap.items()}
    full.restore(numeric)
    assert full.snapshot().keys() == snap.keys()
    for key, fields in full.snapshot().items():
        for f, x in numeric[key].items():
            assert fields[f] == x
    full.restore({})
    assert full.cells_filled() == 0


def test_restore_accepts_dict_subclasses(archive):
    class D(dict):
        pass

    archive.restore(D({"0_0_0_0": D({"fitness": 1})}))
    assert archive.get(0, 0, 0, 0).fitness == 1.0


def test_class_surface():
    assert MAPElitesArchive.__text_signature__ == "()"
    assert MAPElitesArchive.__doc__.startswith("Quality-diversity archive using a 300-cell MAP-Elites grid.\n\n")
    assert MAPElitesArchive.__doc__.endswith("Each cell stores at most one genome \u2014 the highest-fitness individual\n"
                                             "that maps to that behavioral niche.")
    assert MAPElitesArchive.get.__text_signature__ == "($self, hp, db, vp, af)"
    assert MAPElitesArchive.restore.__doc__.endswith(
        "Reconstructs minimal StrategyGenome objects with the restored fitness\nand behavioral descriptors.")
