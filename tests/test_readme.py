"""The README and the pages under docs/ match the module: each of their examples runs and prints
what it shows, their tables of exchange types, feed kinds, fill models and risk limits hold
exactly what the module accepts, each with the arguments and keys it reads, and what they say
of the book simulator, positions, errors, waits and credential-less venues is what they do."""
import json
import pathlib
import re

import pytest

import _vantrel as vt
from doc_pages import examples, section, table
from fakes import resp

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEAD = "http://127.0.0.1:9"  # nothing listens: a venue call fails at once, on loopback


def ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def by_first_name(rows):
    return {ticked(row[0])[0]: row for row in rows}


EXCHANGES = by_first_name(table("README.md", "## Venues"))
FEEDS = by_first_name(table("docs/feeds.md", "## Feed kinds"))
FILL_MODELS = by_first_name(table("docs/simulated-venues.md", "## Fill models"))
ERRORS_PAGE = "docs/errors.md"


# How many examples each section shows, by page and heading; each runs as given and prints
# what follows it (log lines off, as VANTREL_LOG=error leaves them).
EXAMPLES = {("README.md", "## Quick start"): 1, ("docs/orders.md", "## Post-only by default"): 1,
            ("docs/risk.md", "## The daily drawdown"): 1, ("docs/risk.md", "## Flattening after the kill switch"): 1, ("docs/risk.md", "## Risk settings for a simulation"): 1,
            ("docs/simulated-venues.md", "## How the book simulator fills"): 4,
            ("docs/positions.md", "## Fees"): 1, ("docs/positions.md", "## Reading every fill"): 1,
            ("docs/positions.md", "## Marking"): 1,
            ("docs/orders.md", "## Stop-loss, take-profit and brackets"): 1, (ERRORS_PAGE, "## Exceptions"): 1,
            ("docs/lifecycle.md", "## A market already past its expiry"): 1,
            ("docs/collector.md", "## Configuration and a store fed by hand"): 1}


def test_the_examples_are_where_the_tests_look():
    assert {where: len(examples(*where)) for where in EXAMPLES} == EXAMPLES


@pytest.mark.parametrize("page, heading, i", [(p, h, i) for (p, h), n in EXAMPLES.items() for i in range(n)])
def test_each_example_prints_what_it_shows(page, heading, i, run_logged):
    code, shown = examples(page, heading)[i]
    r = run_logged(code, log="error", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def test_the_two_venue_example_prints_what_it_shows_on_the_fake_the_readme_starts(run_logged, tmp_path):
    """The example of one engine on paper and IBKR, run against the IBKR fake started by the
    section's own command (on a free port): it prints what the page shows, and the fake
    holds what it says: the market buy filled at the mark, the resting order canceled."""
    from fakes.served import run_section_example

    r, shown, fake = run_section_example(run_logged, "docs/venues/README.md", "## One engine on two venues",
                                         tmp_path / "ibkr.json", "IBKR_API_URL", "/v1/api")
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown
    orders = sorted(fake.state.read()["orders"].values(), key=lambda o: o["n"])
    assert [(o["qty"], o["price"], o["status"]) for o in orders] == [(10.0, 190.5, "filled"), (5.0, 180.0, "canceled")]


# ---------------------------------------------------------------------------
# Exchange types

SAMPLE_ARGS = {
    "exchange_key": "key-1", "exchange_secret": "c2VjcmV0", "exchange_passphrase": "0x" + "22" * 20,
    "private_key": "0x" + "11" * 32, "funder": "0x" + "33" * 20, "signature_type": 2, "email": "a@example.com",
    "password": "not a PEM key", "clob_url": DEAD, "api_url": DEAD,
    "paper_fee_rate": 0.001, "paper_maker_fee_rate": 0.0, "paper_taker_fee_rate": 0.002,
    "paper_partial_fill_ratio": 0.5, "fill_model": "glft", "latency_ticks": 2, "rng_seed": 7,
    "impact_temporary_bps": 1.0, "impact_permanent_fraction": 0.1,
}
SIMULATED = {"paper", "book_sim"}


def live_names_in_source():
    text = (ROOT / "src" / "engine" / "connectors.cpp").read_text()
    return set(re.findall(r'\{"([a-z_]+)", Kind::', text))


def test_the_exchange_table_lists_every_exchange_type():
    assert set(EXCHANGES) == SIMULATED | live_names_in_source()


@pytest.mark.parametrize("name", sorted(EXCHANGES))
def test_each_exchange_type_is_built_with_the_arguments_of_its_row(name):
    args = ticked(EXCHANGES[name][2])
    kwargs = {a: SAMPLE_ARGS[a] for a in args}
    if name not in SIMULATED:
        assert {"api_url", "clob_url"} & set(args), "a live venue's row names its base URL"
    e = vt.Engine(exchange_type=name, **kwargs)
    assert e.exchange_names() == [name]
    if name != "book_sim":
        beside = vt.Engine(exchange_type="book_sim")
        assert beside.add_exchange(name, **kwargs) == name
        assert sorted(beside.exchange_names()) == sorted(["book_sim", name])


def test_a_name_outside_the_table_builds_paper_and_cannot_be_added():
    assert vt.Engine(exchange_type="Kalshi").exchange_names() == ["paper"]
    for name in ("Kalshi", "book_sim"):
        with pytest.raises(ValueError, match=f"^unknown exchange type: {name}$"):
            vt.Engine().add_exchange(name)


# ---------------------------------------------------------------------------
# Fill models

# Parameters under which each model fills a reachable level for sure, and never.
CERTAIN = {"deterministic": {}, "probabilistic": {"fill_lambda": 0.0, "fill_queue_position": 0.0},
           "glft": {"fill_intensity": 1.0, "fill_kappa": 0.0}}
NEVER = {"probabilistic": {"fill_queue_position": 1.0}, "glft": {"fill_intensity": 0.0}}


def test_the_fill_model_table_lists_every_model():
    text = (ROOT / "src" / "engine" / "engine.cpp").read_text()
    named = set(re.findall(r'm == "([a-z_]+)"', text)) | set(re.findall(r'\*c\.fill_model : "([a-z_]+)"', text))
    assert set(FILL_MODELS) == named == set(CERTAIN)


def filled(model, params):
    e = vt.Engine(exchange_type="book_sim", fill_model=model, rng_seed=1, **params)
    e.update_book("m1", [(0.48, 10.0)], [(0.50, 10.0)])
    e.submit_order(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.52))
    e.tick("m1", 0.0)
    return sum(f.size for f in e.recent_fills())


@pytest.mark.parametrize("model", sorted(CERTAIN))
def test_each_fill_model_is_its_own_model_with_the_parameters_of_its_row(model):
    assert set(ticked(FILL_MODELS[model][2])) == set(CERTAIN[model])
    assert filled(model, CERTAIN[model]) == 10.0
    # Parameters that stop the other models filling: a misnamed model is deterministic and fills.
    never = NEVER.get(model, NEVER["probabilistic"])
    assert filled(model, never) == (10.0 if model == "deterministic" else 0.0)


# ---------------------------------------------------------------------------
# Feed kinds

def feed_kinds_in_source():
    text = (ROOT / "src" / "feeds" / "config.cpp").read_text()
    listed = re.search(r"kinds\[\] = \{(.*?)\};", text, re.S).group(1)
    return set(re.findall(r'feed_type == "([a-z_]+)"', text)) | set(re.findall(r'"([a-z_]+)"', listed))


def test_the_feed_table_lists_every_feed_kind():
    assert set(FEEDS) == feed_kinds_in_source()


def keys_of(kind):
    cell = FEEDS[kind][3]
    return ticked(cell), re.findall(r"`([a-z_]+)` \(required\)", cell)


@pytest.mark.parametrize("kind", sorted(FEEDS))
def test_each_feed_kind_is_known_with_its_required_keys(kind):
    # Refused after the kind is recognised and before anything starts.
    keys, required = keys_of(kind)
    e = vt.Engine()
    if keys:
        with pytest.raises(ValueError, match=f"^{kind} feed requires config_json parameter$"):
            e.start_feed("f", kind)
        if required:
            with pytest.raises(ValueError) as err:
                e.start_feed("f", kind, config_json="{}")
            assert str(err.value).startswith(f"{kind} feed requires '{required[0]}' (")
    elif kind == "rest":
        with pytest.raises(ValueError, match="URL"):
            e.start_feed("f", kind, url="http://127.0.0.1/price", config_json="not read")
    assert e.all_feed_metrics() == {}


# Values that the text form of a feed's configuration shows as given (the
# credentials are shown redacted and not checked; a URL shows its scheme, host and
# port, so the samples have no more, and a port of their own each).
FEED_SAMPLES = {
    "symbol": "READMESYM", "url": "https://data.example.com:8001", "interval": 7.25,
    "price_path": "data.p1", "bid_path": "data.b1", "ask_path": "data.a1", "volume_path": "data.v1",
    "market_id": 4242, "contract_id": 77, "slug": "readme-market", "sport": "football", "league": "nfl",
    "event_id": "ev-9", "mode": "alerts", "office": "OKX", "grid_x": 33, "grid_y": 44, "state": "NY",
    "user_agent": "readme-agent", "contract_address": "0xabc0000000000000000000000000000000000001",
    "rpc_url": "https://data.example.com:8002", "decimals": 6, "ctf_addresses": ["0xdef0000000000000000000000000000000000002"],
    "symbols": ["READMESYM"], "data_source": "sip", "product_ids": ["READ-ME"], "api_url": "https://data.example.com:8003",
    "conids": ["265598"], "events_json": "[ ]", "series_ids": ["DGS7"], "primary_series": "DGS7",
    "api_key": "k", "api_secret": "s", "access_token": "t",
}
REDACTED = {"api_key", "api_secret", "access_token"}


def shown(value):
    if isinstance(value, list):
        return "[" + ", ".join(shown(v) for v in value) + "]"
    return f'"{value}"' if isinstance(value, str) else str(value)


def test_each_feed_kind_reads_the_arguments_and_keys_of_its_row(netns, run_logged):
    # Every kind started with every argument and key of its row: the configuration
    # each one logs shows each value. The feeds stop at once; their hosts resolve to
    # loopback in the namespace.
    starts = []
    for kind, row in sorted(FEEDS.items()):
        call = {a: FEED_SAMPLES[a] for a in ticked(row[2])}
        keys, _ = keys_of(kind)
        if keys:
            call["config_json"] = json.dumps({k: FEED_SAMPLES[k] for k in keys})
        starts.append((kind, call))
    r = run_logged(f"""
        import time, _vantrel as vt
        e = vt.Engine()
        for kind, call in {starts!r}:
            e.start_feed("readme_" + kind, kind, **call)
        e.stop_feeds()
        while any(e.is_feed_running("readme_" + kind) for kind, _ in {starts!r}):
            time.sleep(0.01)
        """, log="_vantrel::feeds=debug")
    assert r.returncode == 0, r.stderr
    configs = dict(re.findall(r'starting feed feed="readme_(\w+)" config=(.*)$', r.stdout, re.M))
    assert set(configs) == set(FEEDS)
    for kind, call in starts:
        values = {k: v for k, v in call.items() if k != "config_json"}
        values.update({k: v for k, v in json.loads(call.get("config_json", "{}")).items() if k not in REDACTED})
        for key, value in values.items():
            assert shown(value) in configs[kind], (kind, key, configs[kind])


# ---------------------------------------------------------------------------
# Risk limits

RISK = by_first_name(table("docs/risk.md", "## The limits and their defaults"))
FIELDS = [k for k, v in vars(vt.RiskConfig).items() if type(v).__name__ == "getset_descriptor"]


def test_the_risk_table_lists_every_field_with_its_default():
    assert sorted(RISK) == sorted(FIELDS)
    defaults = vt.RiskConfig()
    for name, row in RISK.items():
        shown = row[2].split(" ")[0]
        assert getattr(defaults, name) == (None if shown == "None" else float(shown)), name


def risk_refusal(field):
    """Runs the situation in which the check of `field` refuses an order; returns the text."""
    e, buy = vt.Engine, vt.OrderSide.Buy
    fill = lambda m, size: vt.Fill(f"f-{m}", f"o-{m}", m, vt.Side.Yes, buy, 0.5, size)
    order = lambda m, size, price=0.5: vt.OrderRequest(m, vt.Side.Yes, buy, size, price)
    if field in ("price_min", "price_max", "max_order_size"):
        engine, request = e(), order("m1", 60.0) if field == "max_order_size" else \
            order("m1", 1.0, 0.005 if field == "price_min" else 0.995)
    elif field == "max_position_per_market":
        engine = e()
        engine.process_fill(fill("m1", 60.0))
        request = order("m1", 50.0)
    elif field == "max_portfolio_notional":
        engine = e(risk_config=vt.RiskConfig(max_position_per_market=1e6))
        engine.process_fill(fill("m0", 1952.0))
        request = order("m1", 50.0)
    elif field == "max_daily_drawdown_pct":
        engine = e()
        engine.set_daily_baseline(1000.0)  # the account's equity at the day's start
        engine.update_daily_pnl(940.0)  # and now
        request = order("m1", 1.0)
    elif field == "dedup_window_ms":
        engine, request = e(), order("m1", 1.0)
        engine.submit_order(request)
    elif field.startswith("rate_limit"):
        engine, request = e(risk_config=vt.RiskConfig(rate_limit_burst=1)), order("m1", 2.0)
        engine.submit_order(order("m1", 1.0))
    else:
        engine = e(risk_config=vt.RiskConfig(max_position_per_event=10.0))
        engine.register_event("E", ["m1", "m2"])
        engine.process_fill(fill("m1", 7.0))
        request = order("m2", 5.0)
    with pytest.raises(ValueError) as refused:
        engine.submit_order(request)
    return str(refused.value)


@pytest.mark.parametrize("field", sorted(RISK))
def test_each_refusal_text_of_the_risk_table_is_the_one_raised(field):
    assert risk_refusal(field) == "risk violation: " + RISK[field][4]



# ---------------------------------------------------------------------------
# How the book simulator fills

U32_MAX = 2**32 - 1
SIMULATION = vt.RiskConfig(rate_limit_sustained=U32_MAX, rate_limit_burst=U32_MAX, dedup_window_ms=0)


def sim_fills(**settings):
    """The fills of each tick of a short run on an ordinary (not crossed) two-level book: a
    50-lot buy over two ticks, the same book given again, then a 30-lot buy over two ticks."""
    e = vt.Engine(exchange_type="book_sim", risk_config=SIMULATION, **settings)
    ticks = []
    for size in (50.0, 30.0):
        e.update_book("m1", [(0.45, 40.0)], [(0.50, 40.0), (0.51, 40.0)])
        e.submit_order(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, size, 0.99))
        for _ in range(2):
            n = e.tick("m1", 0.0)
            ticks.append([(f.size, f.price, f.fee, f.is_maker) for f in e.recent_fills()[len(e.recent_fills()) - n:]])
    return ticks


# Each setting the simulator takes: what else the run needs for it to matter, and two values.
SIM_SETTINGS = [
    ("fill_model", {}, "deterministic", "probabilistic"),
    ("rng_seed", {"fill_model": "probabilistic"}, 1, 2),
    ("latency_ticks", {}, 1, 2),
    ("impact_temporary_bps", {}, 0.0, 1.0),
    ("impact_permanent_fraction", {"impact_temporary_bps": 1.0}, 0.0, 0.5),
    ("paper_taker_fee_rate", {}, 0.001, 0.002),
    ("paper_fee_rate", {}, 0.001, 0.002),
    ("paper_maker_fee_rate", {}, 0.001, 0.5),
    ("paper_partial_fill_ratio", {}, 1.0, 0.5),
]


@pytest.mark.parametrize("setting, needs, a, b", SIM_SETTINGS, ids=[s[0] for s in SIM_SETTINGS])
def test_the_book_sim_row_lists_exactly_the_settings_that_change_its_fills(setting, needs, a, b):
    listed = setting in ticked(EXCHANGES["book_sim"][2])
    assert any(sim_fills(**needs)), "the run fills"
    assert (sim_fills(**needs, **{setting: a}) != sim_fills(**needs, **{setting: b})) == listed


# ---------------------------------------------------------------------------
# Positions and P&L

def test_the_positions_paragraph_is_what_help_says():
    paragraph = section("docs/positions.md", "# Positions and P&L").strip().split("\n\n")[0]
    spec_line, _, ours = vt.Position.__doc__.partition("\n\n")
    assert spec_line == "A position in a market."
    assert " ".join(ours.split()) == " ".join(paragraph.split())


# ---------------------------------------------------------------------------
# Errors and waits

ERRORS = by_first_name(table(ERRORS_PAGE, "## Exceptions"))


def test_the_error_table_lists_each_exception_with_the_text_the_example_raises():
    (_, shown), = examples(ERRORS_PAGE, "## Exceptions")
    assert sorted(ERRORS) == ["KeyboardInterrupt", "OverflowError", "RuntimeError", "TypeError", "ValueError"]
    for name, row in ERRORS.items():
        if name != "KeyboardInterrupt":
            assert f" -> {name} {row[2]}\n" in shown, name


# The engines the table of calls names, as its lead-in describes them.
RAISES_SETUP = """
import json
import _vantrel as vt
paper = vt.Engine()
filled = paper.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 5.0, 0.45))
paper.tick("M", 0.44)
halted = vt.Engine()
halted.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 5.0, 0.45))
halted.tick("M", 0.44)
stop = halted.add_stop_loss("M", vt.Side.Yes, vt.OrderSide.Sell, 5.0, 0.40)
halted.activate_kill_switch("halt")
"""


def test_each_call_of_the_table_raises_or_logs_what_its_row_says(run_logged):
    rows = table(ERRORS_PAGE, "## What some calls raise")
    calls = [ticked(call)[0] for call, _, _ in rows]
    r = run_logged(RAISES_SETUP + f"""
for call in {calls!r}:
    try:
        print(json.dumps({{"returned": repr(eval(call))}}))
    except Exception as e:
        print(json.dumps({{"raised": type(e).__name__, "message": str(e)}}))
print(json.dumps({{"pending": [c.id for c in halted.pending_contingent_orders()]}}))
halted.deactivate_kill_switch()
print(json.dumps({{"after": [halted.check_contingent_triggers("M", p) for p in (0.41, 0.40)]}}))
""", log="warn")
    assert r.returncode == 0, r.stderr
    outcomes = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    warned = [line.split(" _vantrel::engine: ", 1)[1] for line in r.stdout.splitlines()
              if " WARN _vantrel::engine: " in line]
    for (call, raises, message), got in zip(rows, outcomes):
        if raises.startswith("`"):
            assert got == {"raised": ticked(raises)[0], "message": message}, call
        else:
            assert raises.startswith(f"nothing: returns {got['returned']}"), call
            assert not message or message in warned, call
    assert outcomes[len(rows):] == [{"pending": ["contingent_1"]}, {"after": [0, 1]}]


def venue_time_outs():
    """exchange name -> (request, connect) time-out in seconds, from the connectors' tables."""
    text = (ROOT / "src" / "exchanges" / "live" / "frame.cpp").read_text()
    tables = re.findall(r'const VenueTable k\w+Venue\{\s*"(\w+)".*?(\d+)ms, (\d+)ms, (?:true|false)\};', text, re.S)
    return {name: (int(request) / 1000, int(connect) / 1000) for name, request, connect in tables}


def test_the_time_out_table_holds_each_connectors_time_outs():
    shown = {}
    for venues, request, connect in table(ERRORS_PAGE, "## Time-outs"):
        for name in ticked(venues):
            shown[name] = (float(request.removesuffix(" s")), float(connect.removesuffix(" s")))
    assert shown == venue_time_outs()
    assert set(shown) == live_names_in_source()


def test_the_cancel_all_bound_is_the_engines():
    text = (ROOT / "src" / "engine" / "venue_cancels.h").read_text()
    (ms,) = re.findall(r"kCancelAllDeadline\{(\d+)\}", text)
    said = " ".join(section(ERRORS_PAGE, "## Time-outs").split())
    assert f"an engine's release end within {int(ms) // 1000} s whatever the venues do" in said


CREDENTIALS = {name: row[1] for row in table(ERRORS_PAGE, "## Venues without credentials") for name in ticked(row[0])
               if name in live_names_in_source()}
# What each venue's row says: whether submit_order fails before sending. sync_positions
# raises on every venue: a listing not read is no flat account.
WITHOUT_CREDENTIALS = {
    "polymarket": True, "kalshi": True, "limitless": True, "coinbase": True, "ibkr": True, "alpaca": False,
    "robinhood": True,
}


def quoted(cell):
    """The texts a row quotes, each up to its "...", if it has one."""
    return [q.split(" ...")[0].removesuffix("...") for q in re.findall(r'"([^"]+)"', cell)]


def test_the_credentials_table_lists_every_live_venue():
    assert set(CREDENTIALS) == live_names_in_source()
    assert "requires private_key" in CREDENTIALS["hyperliquid"]
    with pytest.raises(ValueError, match="^hyperliquid requires private_key$"):
        vt.Engine(exchange_type="hyperliquid", api_url=DEAD)


@pytest.mark.parametrize("name", sorted(WITHOUT_CREDENTIALS))
def test_a_live_engine_without_credentials_does_what_its_row_says(name, fake_http, run_logged):
    # The venue refuses every request as unauthenticated, as a real one does.
    venue = fake_http()
    for method in ("GET", "POST", "DELETE"):
        venue.route(method, "/", resp(401, json={"error": "unauthorized"}), prefix=True)
    at_once = WITHOUT_CREDENTIALS[name]
    url = "clob_url" if name == "polymarket" else "api_url"
    side = "Yes" if name in ("polymarket", "kalshi", "limitless") else "Long"
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type={name!r}, {url}={venue.url!r})
        print("BUILT")
        for call in (lambda: e.submit_order(vt.OrderRequest("M", vt.Side.{side}, vt.OrderSide.Buy, 1.0, 0.5)),
                     e.poll_fills, e.sync_positions):
            try:
                print("RESULT", call())
            except RuntimeError as x:
                print("RAISED", x)
        """, log="debug")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    built = lines.index("BUILT")
    construction_warnings = [l for l in lines[:built] if " WARN " in l]
    results = [l for l in lines if l.startswith(("RESULT", "RAISED"))]
    row = CREDENTIALS[name]

    submit, poll, sync = results
    assert submit.startswith("RAISED exchange error: ")
    if at_once:
        assert any(submit.removeprefix("RAISED ").startswith(q) for q in quoted(row)), (submit, row)
        assert not [q for q in venue.requests if q.method == "POST"], "nothing sent"
    else:
        assert "401 Unauthorized" in submit or "(401)" in submit
    assert poll == "RESULT 0"
    assert sync.startswith("RAISED exchange error: ")
    assert any(sync.removeprefix("RAISED ").startswith(q) for q in quoted(row)), (sync, row)
    # A refusal that gives 0 is said at DEBUG only (Coinbase's missing key at WARN).
    poll_warnings = [l for l in lines[built:] if " WARN " in l and "fill poll" in l]
    assert bool(poll_warnings) == (name == "coinbase")
    missing = {"kalshi": 'missing="exchange_key, password (RSA key)"',
               "robinhood": 'missing="exchange_key (the API key) is missing; exchange_secret'}
    if name in missing:
        (warning,) = construction_warnings
        assert any(q in warning for q in quoted(row))
        assert missing[name] in warning
        assert venue.requests == []
    else:
        assert construction_warnings == []
