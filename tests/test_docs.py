"""docs/ matches the module: its index names every public name of _vantrel exactly once,
names nothing else, and the research quick start runs and prints what it shows."""
import pathlib
import re

import pytest

import _vantrel as vt

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(DOCS.glob("*.md"))


def indexed():
    """(page, name) for every row of every index table: the first ticked word of the row."""
    rows = []
    for page in PAGES:
        for line in page.read_text().splitlines():
            m = re.match(r"\| `(\w+)` \|", line)
            if m:
                rows.append((page.name, m.group(1)))
    return rows


def test_the_index_names_every_public_name_once_and_nothing_else():
    names = [name for _, name in indexed()]
    doubled = sorted({n for n in names if names.count(n) > 1})
    assert doubled == []
    assert sorted(set(vt.__all__) - set(names)) == [], "public names missing from docs/"
    assert sorted(set(names) - set(vt.__all__)) == [], "names in docs/ that the module does not have"


def test_every_index_line_says_something():
    for page in PAGES:
        for line in page.read_text().splitlines():
            if re.match(r"\| `\w+` \|", line):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                assert len(cells) == 2 and len(cells[1]) > 10, (page.name, line)


def test_the_pages_link_to_pages_that_exist():
    for page in PAGES:
        for target in re.findall(r"\]\(([^)#]+)\)", page.read_text()):
            assert (page.parent / target).resolve().exists(), (page.name, target)


def test_the_research_quick_start_prints_what_it_shows(run_logged):
    text = (DOCS / "research.md").read_text()
    quick = text[text.index("## Quick start"):text.index("## Index")]
    code, shown = re.findall(r"```(?:python)?\n(.*?)```", quick, re.S)
    r = run_logged(code, log="error", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def test_the_index_example_prints_what_it_shows(run_logged):
    blocks = re.findall(r"```(python)?\n(.*?)```", (DOCS / "README.md").read_text(), re.S)
    (code, shown), = [(code, shown) for (lang, code), (plain, shown) in zip(blocks, blocks[1:]) if lang and not plain]
    r = run_logged(code, log="error", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def row_of(name):
    text = "\n".join(p.read_text() for p in PAGES)
    return next(line for line in text.splitlines() if line.startswith(f"| `{name}` |"))


@pytest.mark.parametrize("cls, field, default, said", [
    # Defaults that the signatures show as "...": the index states them, and they are the real ones.
    ("HestonParams", "rho", -0.7, "`rho=-0.7`"), ("MertonParams", "jump_mean", -0.1, "`jump_mean=-0.1`"),
    ("VGParams", "theta", -0.1, "`theta=-0.1`"), ("CollectorConfig", "exchange", "polymarket", '`exchange="polymarket"`'),
    ("CollectorConfig", "db_path", "collector.db", '`db_path="collector.db"`'),
    ("IslandConfig", "topology", vt.MigrationTopology.Ring, "`topology=MigrationTopology.Ring`"),
    ("HiveConfig", "host", "0.0.0.0", '`host="0.0.0.0"`'), ("HiveConfig", "db_path", "hive.db", '`db_path="hive.db"`'),
    ("HiveConfig", "initial_mode", vt.AutonomyMode.Observe, "`initial_mode=AutonomyMode.Observe`"),
    ("StrategyGenome", "source", vt.SpawnSource.Template, "`source=SpawnSource.Template`"),
    ("StrategyGenome", "asset_focus", "cross", '`asset_focus="cross"`'),
])
def test_the_hidden_defaults_the_index_states_are_the_real_ones(cls, field, default, said):
    made = getattr(vt, cls)(["m"]) if cls == "CollectorConfig" else getattr(vt, cls)()
    assert getattr(made, field) == default
    assert said in row_of(cls)
