"""recover_state after a run that ended without its release: an order that run sent may still
land at its venue until the venue's answer window has passed (its request time-out plus 5 s,
from a request that may have gone out up to 15 s after the store last saw the run at work),
so the recipe's cancel_all must wait. recover_state says so, per live venue, naming the wait
left; a run that ended with its release, one long gone, or a store without runs says nothing.

Every engine records in its store that it opened it and, at its release, that it let it go,
whether or not it called start_run; a store of an earlier version, which recorded neither, is
judged by its last start_run. The store is made by an engine that trades and is released; the
crash is then written into its tables (the release and the run's end taken away, its times
moved). A real kill (os._exit) of an engine that never called start_run prompts the same."""
import math
import re
import sqlite3
import time

import pytest

import _vantrel as vt
from doc_pages import section, table
from exchanges.restart_kit import RISK, VENUES, new_venue

MESSAGE = ("the store's last run ended without its release: an order it sent may still land at the venue, "
           "call cancel_all once the wait has passed")
# Each venue's window from the last row: its request time-out, the margin, the retries' waits.
WINDOW = {"alpaca": 30 + 5 + 15, "hyperliquid": 10 + 5 + 15}
TIMES = {"strategy_runs": "started_at", "engine_sessions": "opened_at", "order_events": "recorded_at",
         "fills": "inserted_at", "position_snapshots": "snapshot_batch", "risk_events": "timestamp"}


def connector_args(venues):
    return [{k: v for k, v in VENUES[name].engine(venue.url).items() if k != "exchange_type"}
            for name, venue in venues.items()]


def last_row(db):
    """The latest time the store holds (as it wrote its rows)."""
    with sqlite3.connect(db) as c:
        tables = {name for (name,) in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        return max(c.execute(f"SELECT COALESCE(MAX({col}), 0) FROM {table}").fetchone()[0]
                   for table, col in TIMES.items() if table in tables)


def crash(db, how):
    with sqlite3.connect(db) as c:
        if how == "no run started":
            c.execute("DELETE FROM strategy_runs")
            c.execute("DELETE FROM engine_sessions")
            return
        if how != "released":
            c.execute("UPDATE strategy_runs SET ended_at = NULL")
            c.execute("UPDATE engine_sessions SET released_at = NULL")
        if how == "a store of an earlier version, just now":
            c.execute("DROP TABLE engine_sessions")  # that version recorded only its start_run
        shift = {"an hour ago": -3600.0, "with the clock now an hour behind": 3600.0}.get(how, 0.0)
        for table, col in TIMES.items():
            if how != "a store of an earlier version, just now" or table != "engine_sessions":
                c.execute(f"UPDATE {table} SET {col} = {col} + ?", (shift,))


def warnings_of(stdout):
    """exchange -> wait_secs of each WARN recover_state logged."""
    warned = {}
    for line in stdout.splitlines():
        if f"WARN _vantrel::engine: {MESSAGE} " in line:
            fields = dict(re.findall(r' (\w+)=("[^"]*"|\S+)', line.split(MESSAGE, 1)[1]))
            warned[fields["exchange"].strip('"')] = float(fields["wait_secs"])
    return warned


@pytest.mark.parametrize("how", ["just now", "with the clock now an hour behind", "an hour ago", "released",
                                 "no run started", "a store of an earlier version, just now"])
def test_recover_state_names_the_wait_left_after_a_run_without_its_release(how, fake_http, tmp_path, run_logged):
    venues = {name: new_venue(name, fake_http(), tmp_path) for name in WINDOW}
    db = str(tmp_path / "run.db")
    alpaca, hyperliquid = connector_args(venues)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=db, exchange_type="alpaca", **alpaca)
    e.add_exchange("hyperliquid", **hyperliquid)
    e.start_run("recipe")
    m = VENUES["alpaca"].markets[0]
    e.submit_order(vt.OrderRequest(m["id"], vt.Side.Long, vt.OrderSide.Buy, 1.0, m["price"]))
    del e
    crash(db, how)
    seen = last_row(db)
    before = time.time()
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), db_path={db!r}, exchange_type="alpaca", **{alpaca!r})
        e.add_exchange("hyperliquid", **{hyperliquid!r})
        e.recover_state()
    """, log="warn")
    after = time.time()
    assert r.returncode == 0, r.stderr
    warned = warnings_of(r.stdout)
    if how in ("just now", "a store of an earlier version, just now"):
        # What is left of each venue's window from the last row, as the clock stood around the call.
        assert set(warned) == set(WINDOW)
        for name, window in WINDOW.items():
            assert math.ceil(seen + window - after) <= warned[name] <= math.ceil(seen + window - before)
    elif how == "with the clock now an hour behind":
        assert warned == WINDOW  # the whole window: the crash cannot be further back than now
    else:
        assert warned == {}


@pytest.mark.parametrize("end", ["killed", "released", "released with an order whose answer never came"])
def test_an_engine_that_never_called_start_run_prompts_the_wait_unless_released(end, fake_http, tmp_path,
                                                                                run_logged):
    # The first engine trades without start_run and ends as `end` says, in a process of its own.
    venues = {name: new_venue(name, fake_http(), tmp_path) for name in WINDOW}
    db = str(tmp_path / "run.db")
    alpaca, hyperliquid = connector_args(venues)
    m = VENUES["alpaca"].markets[0]
    if end == "released with an order whose answer never came":
        venues["alpaca"].fault("submit", "drop")  # never placed, but it may still land: the release cannot tell
    engine = f"""
        import os
        import _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), db_path={db!r}, exchange_type="alpaca", **{alpaca!r})
        e.add_exchange("hyperliquid", **{hyperliquid!r})
    """
    first = run_logged(engine + f"""
        try:
            e.submit_order(vt.OrderRequest({m["id"]!r}, vt.Side.Long, vt.OrderSide.Buy, 1.0, {m["price"]!r}))
        except RuntimeError as lost:
            print("outcome unknown:", lost)
        if {end == "killed"!r}:
            os._exit(0)
    """, log="error")
    assert first.returncode == 0, first.stderr
    assert ("outcome unknown" in first.stdout) == ("answer" in end)
    before = time.time()
    r = run_logged(engine + """
        e.recover_state()
    """, log="warn")
    assert r.returncode == 0, r.stderr
    warned = warnings_of(r.stdout)
    if end == "released":
        assert warned == {}
    else:
        assert set(warned) == set(WINDOW)
        for name, window in WINDOW.items():
            assert 0 < warned[name] <= math.ceil(last_row(db) + window - before)


def test_the_recovery_recipe_waits_as_recover_state_says():
    recipe = " ".join(section("docs/recovery.md", "## The recovery recipe").split())
    assert f'"{MESSAGE}", with `exchange` and `wait_secs`' in recipe
    # The windows it names are the request time-outs of docs/errors.md plus the 5 s margin, and
    # recover_state counts those, with the 15 s of the retries, from the last row.
    timeouts = {name: int(request.removesuffix(" s"))
                for venues, request, _ in table("docs/errors.md", "## Time-outs")
                for name in re.findall(r"`(\w+)`", venues)}
    assert "plus 5 s later (35 s; 15 s on Limitless, Hyperliquid and Coinbase)" in recipe
    assert {timeouts[n] + 5 for n in ("limitless", "hyperliquid", "coinbase")} == {15}
    assert {timeouts[n] + 5 for n in ("polymarket", "kalshi", "ibkr", "alpaca", "robinhood")} == {35}
    assert WINDOW == {n: timeouts[n] + 5 + 15 for n in WINDOW}
    # Step 4 waits what the WARN says, which is at most those windows and the retries' 15 s.
    assert "`wait_secs` seconds, up to 50 s (30 s on Limitless, Hyperliquid and Coinbase)" in recipe
    assert {timeouts[n] + 5 + 15 for n in ("limitless", "hyperliquid", "coinbase")} == {30}
    assert {timeouts[n] + 5 + 15 for n in ("polymarket", "kalshi", "ibkr", "alpaca", "robinhood")} == {50}
