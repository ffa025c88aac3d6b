"""docs/ matches the module: its index names every public name of _vantrel exactly once,
names nothing else, and the research quick start runs and prints what it shows. The README is a
map: its table of contents names each of its sections and reaches every page under docs/, and
every link of the README and the pages leads to a file and a heading that exist."""
import pathlib
import re

import pytest

import _vantrel as vt
from doc_pages import PAGES as ALL_PAGES, ROOT, anchor, headings, links, section, text

DOCS = ROOT / "docs"
# The pages of the index of names: those whose tables list names with what each does.
PAGES = sorted(p for p in DOCS.glob("*.md") if "| name | what it does, defaults, returns |" in p.read_text())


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


def test_the_index_is_where_the_tests_look():
    assert [p.name for p in PAGES] == ["README.md", "hive.md", "models.md", "research.md"]


def page_name(path):
    return str(path.relative_to(ROOT))


@pytest.mark.parametrize("page", ALL_PAGES, ids=page_name)
def test_every_link_leads_to_a_file_and_heading_that_exist(page):
    local = [(words, target) for words, target in links(page_name(page)) if not re.match(r"[a-z]+:", target)]
    assert local or page.name != "README.md", "the README links its pages"
    for words, target in local:
        path, _, fragment = target.partition("#")
        goal = (page.parent / path).resolve() if path else page
        assert goal.is_file() and goal.is_relative_to(ROOT), (words, target)
        if fragment:
            assert goal.suffix == ".md", (words, target)
            anchors = [anchor(h) for h in headings(page_name(goal))]
            assert fragment in anchors, (words, target)


@pytest.mark.parametrize("page", ALL_PAGES, ids=page_name)
def test_each_page_has_one_title_and_headings_that_differ(page):
    found = headings(page_name(page))
    assert [h for h in found if h.startswith("# ")] == found[:1], found
    doubled = sorted({anchor(h) for h in found if [anchor(g) for g in found].count(anchor(h)) > 1})
    assert doubled == []


def test_the_readme_opens_with_contents_naming_each_section_and_reaching_every_page():
    sections = [h for h in headings("README.md") if h.startswith("## ")]
    assert sections[0] == "## Contents"
    contents = section("README.md", "## Contents")
    named = [target for _, target in re.findall(r"\[([^\]]+)\]\(([^)\s]+)\)", contents)]
    assert [t for t in named if t.startswith("#")] == ["#" + anchor(h) for h in sections[1:]]
    reached = {(ROOT / t.partition("#")[0]).resolve() for t in named if not t.startswith("#")}
    assert set(DOCS.rglob("*.md")) - reached == set(), "pages the contents do not reach"
    # The README's first section is Contents, after no more than the lead-in.
    assert text("README.md").index("## Contents") < 2000


@pytest.mark.parametrize("page", ALL_PAGES, ids=page_name)
def test_no_table_cell_is_longer_than_a_short_paragraph(page):
    longest = max([len(cell.strip()) for line in text(page_name(page)).splitlines() if line.startswith("|")
                   for cell in line.strip().strip("|").split("|")], default=0)
    assert longest <= 600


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
