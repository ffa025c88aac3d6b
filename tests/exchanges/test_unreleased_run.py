"""recover_state after a run that ended without its release: an order that run sent may still
land at its venue until the venue's answer window has passed (its request time-out plus 5 s,
from a request that may have gone out up to 15 s after the store last saw the run at work),
so the recipe's cancel_all must wait. recover_state says so, per live venue, naming the wait
left; a run that ended with its release, one long gone, or a store without runs says nothing.

The store is made by an engine that trades and is released; the crash is then written into
its run table (the run's end taken away, its times moved)."""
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
TIMES = {"strategy_runs": "started_at", "order_events": "recorded_at", "fills": "inserted_at",
         "position_snapshots": "snapshot_batch", "risk_events": "timestamp"}


def connector_args(venues):
    return [{k: v for k, v in VENUES[name].engine(venue.url).items() if k != "exchange_type"}
            for name, venue in venues.items()]


def last_row(db):
    """The latest time the store holds (as it wrote its rows)."""
    with sqlite3.connect(db) as c:
        return max(c.execute(f"SELECT COALESCE(MAX({col}), 0) FROM {table}").fetchone()[0]
                   for table, col in TIMES.items())


def crash(db, how):
    with sqlite3.connect(db) as c:
        if how == "no run started":
            c.execute("DELETE FROM strategy_runs")
            return
        if how != "released":
            c.execute("UPDATE strategy_runs SET ended_at = NULL")
        shift = {"an hour ago": -3600.0, "with the clock now an hour behind": 3600.0}.get(how, 0.0)
        for table, col in TIMES.items():
            c.execute(f"UPDATE {table} SET {col} = {col} + ?", (shift,))


@pytest.mark.parametrize("how", ["just now", "with the clock now an hour behind", "an hour ago", "released",
                                 "no run started"])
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
    warned = {}
    for line in r.stdout.splitlines():
        if f"WARN _vantrel::engine: {MESSAGE} " in line:
            fields = dict(re.findall(r' (\w+)=("[^"]*"|\S+)', line.split(MESSAGE, 1)[1]))
            warned[fields["exchange"].strip('"')] = float(fields["wait_secs"])
    if how == "just now":
        # What is left of each venue's window from the last row, as the clock stood around the call.
        assert set(warned) == set(WINDOW)
        for name, window in WINDOW.items():
            assert math.ceil(seen + window - after) <= warned[name] <= math.ceil(seen + window - before)
    elif how == "with the clock now an hour behind":
        assert warned == WINDOW  # the whole window: the crash cannot be further back than now
    else:
        assert warned == {}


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
