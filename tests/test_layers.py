"""The source tree's layers point downwards only: a file includes nothing from a layer above its own."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
BOOKS = {"risk", "orders", "positions", "position_math", "contingent", "timeline", "fill_bounds"}
BASE = {"util", "trading"}

# What each part of the tree may include, besides itself.
ALLOWED = {
    "util": set(),
    "trading": {"util"},
    "net": BASE,
    "store": BASE,
    "books": BASE | {"store"},
    "exchanges": BASE | {"net", "exchanges/live"},
    "exchanges/live": BASE | {"net", "exchanges"},
    "feeds": BASE | {"net"},
    "collector": BASE | {"store", "net"},
    "engine": BASE | {"store", "books", "net", "exchanges", "exchanges/live", "feeds"},
    "hive": BASE,
    "research": BASE,
    "models/execution": BASE,
    "models/pricing": BASE,
    "models/timeseries": BASE,
    "models/portfolio": BASE,
}


def unit(rel: pathlib.PurePosixPath) -> str:
    """The layer unit of a path relative to src/."""
    parts = rel.parts
    top = parts[0]
    if top == "py":
        return "py"
    if top == "engine":
        return "books" if rel.stem in BOOKS else "engine"
    if top == "models":
        return "/".join(parts[:2])
    if top == "exchanges":
        # The shared live services are one unit; every venue folder and the simulated venues
        # are the exchanges unit, which may use the shared services.
        return "exchanges/live" if len(parts) > 2 and parts[1] == "live" else "exchanges"
    return top


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def test_every_source_file_sits_in_a_subsystem_folder():
    loose = [p.name for p in sources() if p.parent == SRC]
    assert loose == []
    root_py = sorted(p.name for p in sources() if p.parent == SRC / "py")
    assert root_py == ["bind.cpp", "bind.h", "class.h", "lib.cpp", "registry.h"]
    for p in sources():
        rel = pathlib.PurePosixPath(p.relative_to(SRC).as_posix())
        u = unit(rel)
        assert u == "py" or u in ALLOWED, f"{rel} is in no known folder"


def test_includes_point_downwards():
    wrong = []
    for path in sources():
        rel = pathlib.PurePosixPath(path.relative_to(SRC).as_posix())
        own = unit(rel)
        if own == "py":
            continue
        for inc in re.findall(r'#include\s+"([^"]+)"', path.read_text()):
            target = unit(pathlib.PurePosixPath(inc))
            if target != own and target not in ALLOWED[own]:
                wrong.append(f"{rel} includes {inc}")
    assert wrong == []


def test_the_check_sees_a_wrong_include():
    # A model may not use the engine; the unit mapping must tell them apart.
    assert unit(pathlib.PurePosixPath("engine/engine.h")) not in ALLOWED["models/pricing"]
    assert unit(pathlib.PurePosixPath("engine/risk.h")) == "books"
    assert unit(pathlib.PurePosixPath("exchanges/polymarket/auth.h")) == "exchanges"
    assert unit(pathlib.PurePosixPath("net/http.h")) == "net"


def test_feeds_and_collector_include_nothing_of_the_venues():
    # The network layer is theirs to use; the venues' code (exchanges/, its live/ frame) is not.
    for own in ("feeds", "collector"):
        assert not {"exchanges", "exchanges/live"} & ALLOWED[own]
    wrong = [f"{p.relative_to(SRC).as_posix()} includes {inc}"
             for own in ("feeds", "collector") for p in sorted((SRC / own).rglob("*"))
             if p.suffix in (".h", ".cpp")
             for inc in re.findall(r'#include\s+"([^"]+)"', p.read_text()) if inc.startswith("exchanges/")]
    assert wrong == []


def test_core_is_plain_cpp():
    # Only the binding layer speaks to the interpreter.
    with_python = [p.relative_to(SRC).as_posix() for p in sources()
                   if not p.relative_to(SRC).as_posix().startswith("py/") and "Python.h" in p.read_text()]
    assert with_python == []
