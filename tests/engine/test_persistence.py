"""The engine's store: the run row, the feed-tick journal, shutdown bookkeeping and
recovery of positions after a restart or a crash.

Position state is read back through the position snapshot an engine writes when
it is released (rows of `position_snapshots`), so each check sees every field.
"""
import math
import os
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import _vantrel as vt
from _vantrel import Engine, OrderSide, Side

from engine_helpers import NOT_PROVISIONAL, buy

# ---------------------------------------------------------------------------
# helpers


def rows(path, sql, args=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def execute(path, sql, args=()):
    con = sqlite3.connect(path)
    try:
        with con:
            con.execute(sql, args)
    finally:
        con.close()


def latest_snapshot(path):
    """{(market, side): (size, avg_entry_price, realized_pnl)} of the newest snapshot batch."""
    got = rows(path, "SELECT market_id, side, size, avg_entry_price, realized_pnl FROM position_snapshots "
                     "WHERE snapshot_batch = (SELECT MAX(snapshot_batch) FROM position_snapshots)")
    return {(m, s): (size, avg, pnl) for m, s, size, avg, pnl in got}


def snapshot_batches(path):
    return rows(path, "SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots")[0][0]


def approx_positions(expected):
    return {k: pytest.approx(v, abs=1e-12) for k, v in expected.items()}


def run_python(code, log="info"):
    """Runs `code` in a fresh interpreter with the module importable; returns (returncode, log lines)."""
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG=log, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=120)
    return r.returncode, r.stdout.splitlines(), r.stderr


def crash_after(path, body):
    """A child process opens an engine on `path`, runs `body` (with `e` the engine) and ends
    with os._exit: no shutdown, no snapshot, no end of run."""
    code = textwrap.dedent(f"""
        import os
        import _vantrel as vt
        from _vantrel import Side, OrderSide
        e = vt.Engine(db_path={str(path)!r})
        def buy(m, size, price):
            return vt.OrderRequest(m, Side.Yes, OrderSide.Buy, size, price)
        def sell(m, size, price):
            return vt.OrderRequest(m, Side.Yes, OrderSide.Sell, size, price)
        def fill(fid, m, order_side, price, size, ts=0.0):
            e.process_fill(vt.Fill(fid, "x-" + fid, m, Side.Yes, order_side, price, size, timestamp=ts))
    """) + textwrap.dedent(body) + "\nos._exit(0)\n"
    rc, out, err = run_python(code, log="error")
    assert rc == 0, err


def fill(fid, market, order_side, price, size, ts=0.0):
    return vt.Fill(fid, "x-" + fid, market, Side.Yes, order_side, price, size, timestamp=ts)


# ---------------------------------------------------------------------------
# no store


def test_without_store_every_method_is_neutral():
    e = Engine()
    assert e.has_persistence() is False
    assert e.db_run_id() is None
    assert e.start_run("s") is None and e.end_run() is None
    assert e.record_tick("btc", "m1") is False
    assert e.query_ticks("btc", 0.0, 1e12) == []
    assert e.tick_count("btc") == 0 and e.purge_old_ticks(0.0) == 0
    assert e.db_open_order_ids() == []
    assert e.recover_state() == 0
    # Without a store recovery reports the positions the engine already holds.
    e.process_fill(fill("f1", "m1", OrderSide.Buy, 0.5, 2))
    assert e.recover_state() == 1 and e.status().active_positions == 1


def test_failed_store_open_runs_without_persistence(tmp_path):
    (tmp_path / "not-a-db").write_bytes(b"x" * 4096)
    e = Engine(db_path=str(tmp_path / "not-a-db"))
    assert e.has_persistence() is False and e.db_run_id() is None
    assert Engine(db_path="").has_persistence() is False


def test_signatures():
    sigs = {n: getattr(Engine, n).__text_signature__ for n in (
        "has_persistence", "db_run_id", "start_run", "end_run", "record_tick", "query_ticks", "tick_count",
        "purge_old_ticks", "recover_state", "db_open_order_ids")}
    assert sigs == {
        "has_persistence": "($self)", "db_run_id": "($self)", "start_run": "($self, strategy_name)",
        "end_run": "($self)", "record_tick": "($self, feed_name, market_id)",
        "query_ticks": "($self, feed_name, start_ts, end_ts, limit=10000)", "tick_count": "($self, feed_name)",
        "purge_old_ticks": "($self, max_age_secs)", "recover_state": "($self)", "db_open_order_ids": "($self)"}
    assert Engine.query_ticks.__doc__ == ("Query historical ticks for a feed within a time range.\n"
                                          "Returns list of (feed_name, price, bid, ask, volume, source, timestamp)"
                                          " tuples.")
    assert Engine.record_tick.__doc__ == ("Record a feed tick to the database for historical storage.\n"
                                          "Call periodically to build tick history for replay/analysis.")
    assert Engine.tick_count.__doc__ == "Count of stored ticks for a feed."
    assert Engine.purge_old_ticks.__doc__ == "Purge ticks older than max_age_secs. Returns number of rows deleted."


# ---------------------------------------------------------------------------
# the run row and shutdown


def test_run_row_lifecycle(tmp_path):
    path = str(tmp_path / "r.db")
    e = Engine(db_path=path)
    assert e.has_persistence() is True
    run_id = e.db_run_id()
    assert uuid.UUID(run_id).version == 4 and str(uuid.UUID(run_id)) == run_id and e.db_run_id() == run_id
    e.end_run()  # before any start: touches no row
    assert rows(path, "SELECT COUNT(*) FROM strategy_runs") == [(0,)]
    t0 = time.time()
    e.start_run("mm")
    t1 = time.time()
    e.start_run("other")  # the run is already started: logged, not raised; the row stays
    ((rid, name, exchange, started, ended, config),) = rows(path, "SELECT run_id, strategy_name, exchange, "
                                                                  "started_at, ended_at, config FROM strategy_runs")
    assert (rid, name, exchange, ended, config) == (run_id, "mm", "paper", None, None)
    assert t0 - 1e-3 <= started <= t1 + 1e-3
    e.end_run()
    (ended1,) = rows(path, "SELECT ended_at FROM strategy_runs")[0]
    assert ended1 >= started
    time.sleep(0.01)
    del e  # the release ends the run again, with the later time; no positions, no snapshot
    (ended2,) = rows(path, "SELECT ended_at FROM strategy_runs")[0]
    assert ended2 > ended1
    assert snapshot_batches(path) == 0


def test_release_writes_snapshot_of_open_and_closed_positions(tmp_path):
    path = str(tmp_path / "s.db")
    e = Engine(db_path=path)
    e.start_run("s")
    e.process_fill(fill("a", "m1", OrderSide.Buy, 0.40, 5))
    e.process_fill(fill("b", "m1", OrderSide.Sell, 0.50, 5))   # closed, realized 0.5
    e.process_fill(fill("c", "m2", OrderSide.Buy, 0.30, 2))    # open
    e.process_fill(fill("d", "m3", OrderSide.Buy, 0.30, 2))
    e.process_fill(fill("f", "m3", OrderSide.Sell, 0.30, 2))   # closed flat: not kept
    del e
    # hand: m1 (0.50 - 0.40) * 5 = 0.5
    assert latest_snapshot(path) == approx_positions({("m1", "yes"): (0.0, 0.40, 0.5), ("m2", "yes"): (2.0, 0.30, 0.0)})
    assert rows(path, "SELECT ended_at IS NOT NULL FROM strategy_runs") == [(1,)]


def test_release_sequence_in_the_log(tmp_path):
    rc, out, err = run_python(f"""
        import _vantrel as vt
        from _vantrel import Side, OrderSide
        e = vt.Engine(db_path={str(tmp_path / "seq.db")!r})
        e.submit_order(vt.OrderRequest("m1", Side.Yes, OrderSide.Buy, 5, 0.10))   # left resting
        e.process_fill(vt.Fill("f1", "p0", "m2", Side.Yes, OrderSide.Buy, 0.5, 2))
        del e
        print("--- engine without a store")
        f = vt.Engine()
        del f
    """, log="debug")
    assert rc == 0, err
    cut = out.index("--- engine without a store")
    first, second = out[:cut], out[cut + 1:]

    def where(lines, level, target, message):
        found = [i for i, ln in enumerate(lines) if logged([ln], level, target, message)]
        assert len(found) == 1, (message, lines)
        return found[0], lines[found[0]]

    snap, line = where(first, "DEBUG", "_vantrel::db", "position snapshot saved")
    assert " count=1 " in line
    ended, _ = where(first, "INFO", "_vantrel::db", "strategy run ended")
    warn, _ = where(first, "WARN", "_vantrel::engine", "engine shutting down, attempting to cancel all orders")
    canceled, line = where(first, "INFO", "_vantrel::engine", "canceled orders on engine drop")
    assert line.endswith(' exchange="paper" count=1')
    assert snap < ended < warn < canceled
    # A fresh engine without a store: the warning is its only line.
    engine_lines = [ln for ln in second if "_vantrel::engine:" in ln]
    assert len(engine_lines) == 1
    assert logged(engine_lines, "WARN", "_vantrel::engine", "engine shutting down, attempting to cancel all orders")


def test_engines_on_one_store_in_turn_have_their_own_runs(tmp_path):
    path = str(tmp_path / "r.db")
    a = Engine(db_path=path)
    a.start_run("a")
    a_run = a.db_run_id()
    assert Engine(db_path=path).db_run_id() is None  # the store is held by `a`
    del a
    b = Engine(db_path=path)
    b.start_run("b")
    assert b.db_run_id() != a_run
    assert sorted(rows(path, "SELECT run_id FROM strategy_runs")) == sorted([(a_run,), (b.db_run_id(),)])


# ---------------------------------------------------------------------------
# the feed-tick journal (rows written by another writer of the same store file)


TICKS = [  # feed, market, price, bid, ask, volume, source, timestamp
    ("btc", "m1", 0.50, 0.49, 0.51, 100.0, "binance", 10.0),
    ("btc", "m1", 0.52, 0.51, 0.53, 110.0, "binance", 20.0),
    ("btc", "m1", 0.53, 0.52, 0.54, 120.0, "coinbase", 20.0),
    ("btc", "m2", 0.54, 0.53, 0.55, 130.0, "binance", 30.0),
    ("eth", "m1", 0.60, 0.59, 0.61, 140.0, "binance", 20.0),
]


@pytest.fixture
def tick_store(tmp_path):
    path = str(tmp_path / "ticks.db")
    e = Engine(db_path=path)
    con = sqlite3.connect(path)
    with con:
        con.executemany("INSERT INTO feed_ticks (feed_name, market_id, price, bid, ask, volume_24h, source, "
                        "timestamp, recorded_at) VALUES (?,?,?,?,?,?,?,?,?)",
                        [t + (time.time(),) for t in TICKS])
    con.close()
    return e, path


def as_tuple(t):
    return (t[0], t[2], t[3], t[4], t[5], t[6], t[7])


@pytest.mark.parametrize(
    "feed, start, end, limit, expected",
    [
        ("btc", 10.0, 30.0, 10000, [0, 1, 2, 3]),   # both bounds inclusive
        ("btc", 20.0, 20.0, 10000, [1, 2]),         # equal timestamps in the store's order
        ("btc", 10.0, 30.0, 2, [0, 1]),
        ("btc", 10.0, 30.0, 0, []),
        ("btc", 30.0, 10.0, 10, []),
        ("btc", math.nan, 30.0, 10, []),            # a NaN bound matches nothing
        ("btc", 10.5, 29.5, 10, [1, 2]),
        ("eth", -math.inf, math.inf, 10, [4]),
        ("none", 0.0, 100.0, 10, []),
    ],
)
def test_query_ticks(tick_store, feed, start, end, limit, expected):
    e, _ = tick_store
    assert e.query_ticks(feed, start, end, limit) == [as_tuple(TICKS[i]) for i in expected]


def test_query_ticks_argument_errors(tick_store):
    e, _ = tick_store
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            e.query_ticks("btc", 0.0, 1.0, bad)
    with pytest.raises(TypeError, match="start_ts"):
        e.query_ticks("btc", "0", 1.0)
    with pytest.raises(TypeError, match="feed_name"):
        e.tick_count(None)
    assert e.query_ticks("btc", 10, 10, limit=2**32 - 1) == [as_tuple(TICKS[0])]  # ints accepted as floats


def test_tick_count_and_record_tick_without_feeds(tick_store):
    e, path = tick_store
    assert (e.tick_count("btc"), e.tick_count("eth"), e.tick_count("none")) == (4, 1, 0)
    # No feed runs in this engine: nothing to record, no row.
    assert e.record_tick("btc", "m1") is False
    assert e.tick_count("btc") == 4


def test_purge_ages_by_time_of_writing(tmp_path):
    path = str(tmp_path / "p.db")
    e = Engine(db_path=path)
    now = time.time()
    recorded = [now - 7200, now - 1800, now - 1, now + 1000]  # the last one written "in the future"
    con = sqlite3.connect(path)
    with con:
        con.executemany("INSERT INTO feed_ticks (feed_name, price, timestamp, recorded_at) VALUES ('f', 0.5, ?, ?)",
                        [(1.0, r) for r in recorded])  # every feed timestamp is ancient
    con.close()
    assert e.purge_old_ticks(math.inf) == 0
    assert e.purge_old_ticks(math.nan) == 0
    assert e.purge_old_ticks(3600.0) == 1        # only the one written two hours ago
    assert e.purge_old_ticks(0.0) == 2           # everything written before now
    assert e.purge_old_ticks(-2000.0) == 1       # a negative age reaches into the future
    assert e.tick_count("f") == 0


# ---------------------------------------------------------------------------
# recovery


def test_recover_on_empty_store(tmp_path):
    e = Engine(db_path=str(tmp_path / "e.db"))
    assert e.recover_state() == 0
    assert e.recent_fills() == [] and e.db_open_order_ids() == []


def test_crash_then_recover_and_keep_trading(tmp_path):
    path = tmp_path / "crash.db"
    crash_after(path, """
        e.start_run("crashy")
        e.submit_order(buy("m1", 10, 0.50)); assert e.tick("m1", 0.50) == 1
        e.submit_order(buy("m2", 4, 0.40)); assert e.tick("m2", 0.40) == 1
        e.submit_order(sell("m2", 4, 0.45)); assert e.tick("m2", 0.45) == 1
        e.submit_order(buy("m3", 1, 0.20))   # left open
    """)
    path = str(path)
    assert snapshot_batches(path) == 0
    assert rows(path, "SELECT ended_at FROM strategy_runs") == [(None,)]  # the crash never ended its run
    journal = rows(path, "SELECT COUNT(*) FROM fills")[0][0]

    e = Engine(db_path=path)
    assert e.recover_state() == 1
    # hand, paper fee 0.001 * price * size on each fill:
    #   m1 buy 10 @ 0.50: realized -0.005;  m2 buy 4 @ 0.40 (fee 0.0016), sell 4 @ 0.45 (fee 0.0018):
    #   (0.45 - 0.40) * 4 - 0.0016 - 0.0018 = 0.1966
    assert e.status().total_realized_pnl == pytest.approx(-0.005 + 0.1966, abs=1e-12)
    assert [f.fill_id for f in e.recent_fills()] == ["paper_fill_1", "paper_fill_2", "paper_fill_3"]
    assert e.db_open_order_ids() == ["p4"]
    assert rows(path, "SELECT COUNT(*) FROM fills")[0][0] == journal  # recovery writes nothing
    # A venue repeating an already journalled fill is dropped.
    e.process_fill(fill("paper_fill_1", "m1", OrderSide.Buy, 0.50, 10))
    assert e.status().total_realized_pnl == pytest.approx(0.1916, abs=1e-12)
    # The recovered engine keeps trading: new ids after the journalled ones, journalled.
    oid = e.submit_order(buy("m9", 2, 0.30))
    assert oid == "p5"
    assert e.tick("m9", 0.30) == 1
    assert e.recent_fills()[-1].fill_id == "paper_fill_4"
    del e
    assert rows(path, "SELECT fill_id FROM fills ORDER BY rowid") == [(f"paper_fill_{i}",) for i in range(1, 5)]
    assert latest_snapshot(path) == approx_positions({
        ("m1", "yes"): (10.0, 0.50, -0.005),
        ("m2", "yes"): (0.0, 0.40, 0.1966),
        ("m9", "yes"): (2.0, 0.30, -0.0006),
    })


def test_replay_follows_the_journal_not_the_venue_clock(tmp_path):
    """A venue clock ahead of ours must not replay a fill the snapshot already holds; one
    behind ours must not lose a fill journalled after the snapshot."""
    path = str(tmp_path / "clock.db")
    e = Engine(db_path=path)
    e.process_fill(fill("ahead", "m1", OrderSide.Buy, 0.50, 10, ts=time.time() + 3600))
    del e  # snapshot: m1 10 @ 0.50
    crash_after(path, 'fill("behind", "m1", OrderSide.Sell, 0.60, 4, ts=1.0)')
    e = Engine(db_path=path)
    assert e.recover_state() == 1
    assert e.status().total_realized_pnl == pytest.approx(0.4, abs=1e-12)  # (0.60 - 0.50) * 4
    assert [f.fill_id for f in e.recent_fills()] == ["behind"]
    del e
    assert latest_snapshot(path) == approx_positions({("m1", "yes"): (6.0, 0.50, 0.4)})


def build_history(path, with_snapshot):
    """m1: buy 10 @ 0.50 (before the snapshot, when there is one); afterwards, journalled
    by a crashed process: m1 sell 4 @ 0.60, m2 buy 3 @ 0.30."""
    if with_snapshot:
        e = Engine(db_path=str(path))
        e.process_fill(fill("a1", "m1", OrderSide.Buy, 0.50, 10))
        del e
        crash_after(path, """
            fill("c1", "m1", OrderSide.Sell, 0.60, 4)
            fill("c2", "m2", OrderSide.Buy, 0.30, 3)
        """)
    else:
        crash_after(path, """
            fill("a1", "m1", OrderSide.Buy, 0.50, 10)
            fill("c1", "m1", OrderSide.Sell, 0.60, 4)
            fill("c2", "m2", OrderSide.Buy, 0.30, 3)
        """)


# hand: m1 6 left @ 0.50 with (0.60 - 0.50) * 4 = 0.4 realized; m2 3 @ 0.30
HISTORY = {("m1", "yes"): (6.0, 0.50, 0.4), ("m2", "yes"): (3.0, 0.30, 0.0)}


@pytest.mark.parametrize("with_snapshot", [False, True])
def test_recover_twice_counts_each_fill_once(tmp_path, with_snapshot):
    path = tmp_path / "twice.db"
    build_history(path, with_snapshot)
    e = Engine(db_path=str(path))
    assert e.recover_state() == 2
    replayed = [f.fill_id for f in e.recent_fills()]
    assert replayed == (["c1", "c2"] if with_snapshot else ["a1", "c1", "c2"])
    assert e.recover_state() == 2
    assert e.status().total_realized_pnl == pytest.approx(0.4, abs=1e-12)
    assert [f.fill_id for f in e.recent_fills()] == replayed
    del e
    assert latest_snapshot(str(path)) == approx_positions(HISTORY)


@pytest.mark.parametrize("with_snapshot", [False, True])
def test_recover_after_trading_on_the_store(tmp_path, with_snapshot):
    """A strategy that trades before it recovers: its own new fills are not counted twice."""
    path = tmp_path / "late.db"
    build_history(path, with_snapshot)
    e = Engine(db_path=str(path))
    e.process_fill(fill("n1", "m1", OrderSide.Buy, 0.70, 2))
    e.process_fill(fill("n2", "m3", OrderSide.Buy, 0.20, 5))
    assert e.recover_state() == 3
    del e
    # hand: m1 6 @ 0.50 then buy 2 @ 0.70 -> 8 @ (6 * 0.50 + 2 * 0.70) / 8 = 0.55
    assert latest_snapshot(str(path)) == approx_positions({
        ("m1", "yes"): (8.0, 0.55, 0.4), ("m2", "yes"): (3.0, 0.30, 0.0), ("m3", "yes"): (5.0, 0.20, 0.0)})


def test_a_fill_journalled_before_the_snapshot_is_never_applied_again(tmp_path):
    """The snapshot holds a1; a venue listing a1 again after the restart must not book it
    a second time, though recovery replayed only what came after the snapshot."""
    path = tmp_path / "old.db"
    build_history(path, with_snapshot=True)
    e = Engine(db_path=str(path))
    assert e.recover_state() == 2
    e.process_fill(fill("a1", "m1", OrderSide.Buy, 0.50, 10))
    e.process_fill(fill("c2", "m2", OrderSide.Buy, 0.30, 3))
    e.process_fill(fill("n1", "m2", OrderSide.Buy, 0.30, 1))  # a new one still books
    assert [f.fill_id for f in e.recent_fills()] == ["c1", "c2", "n1"]
    del e
    assert latest_snapshot(str(path)) == approx_positions({("m1", "yes"): (6.0, 0.50, 0.4),
                                                           ("m2", "yes"): (4.0, 0.30, 0.0)})
    assert rows(str(path), "SELECT COUNT(*) FROM fills")[0][0] == 4


def test_long_replay_keeps_newest_recent_fills_and_marks_all_seen(tmp_path):
    path = tmp_path / "long.db"
    crash_after(path, """
        for i in range(1200):
            fill(f"f{i}", "m1", OrderSide.Buy, 0.5, 0.01)
    """)
    e = Engine(db_path=str(path))
    assert e.recover_state() == 1
    recent = e.recent_fills()
    assert len(recent) == 1000 and recent[0].fill_id == "f200" and recent[-1].fill_id == "f1199"
    e.process_fill(fill("f3", "m1", OrderSide.Buy, 0.5, 100))  # replayed long ago: still a duplicate
    assert e.recent_fills()[-1].fill_id == "f1199"
    del e
    ((size, avg, _),) = latest_snapshot(str(path)).values()
    assert size == pytest.approx(12.0, abs=1e-9) and avg == pytest.approx(0.5, abs=1e-12)


def run_child(path, body, end):
    """A child process opens a paper engine on `path`, runs `body` (with `e` the engine) and
    ends as `end` says: "release" (the engine is released, its snapshot written), "kill -9"
    (SIGKILL once the body is done: no shutdown, no snapshot, no end of run). Returns its
    log lines (info and above)."""
    code = textwrap.dedent(f"""
        import sys, time
        import _vantrel as vt
        from _vantrel import Side, OrderSide
        e = vt.Engine(db_path={str(path)!r})
        def trade(m, order_side, size, price):
            e.submit_order(vt.OrderRequest(m, Side.Yes, order_side, size, price))
            assert e.tick(m, price) == 1
    """) + textwrap.dedent(body) + textwrap.dedent("""
        if sys.argv[1] == "release":
            del e
        else:
            import _vantrel_testing
            _vantrel_testing.log_flush()  # the lines logged so far are out before the kill
            print("READY", flush=True)
            time.sleep(600)
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="info", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code, end], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    if end == "release":
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        return out.splitlines()
    lines = []
    try:
        for line in child.stdout:
            if line.strip() == "READY":
                break
            lines.append(line.rstrip("\n"))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL, child.stderr.read()
    return lines


EARLIER_RUN = ("the store holds positions of an earlier run that this engine did not recover: its snapshots carry "
               "them forward, recover_state() restores them")
# Run 1 holds m1 6 (bought 10 @ 0.50, sold 4 @ 0.60); run 2, which never recovers, buys n1
# 5 @ 0.30 and, in one case, 2 more of m1 @ 0.40 (knowing nothing of the 6).
RUN_1 = """
    trade("m1", OrderSide.Buy, 10, 0.50)
    trade("m1", OrderSide.Sell, 4, 0.60)
"""
RUN_2 = {"another market": 'trade("n1", OrderSide.Buy, 5, 0.30)',
         "the same market too": 'trade("n1", OrderSide.Buy, 5, 0.30)\ntrade("m1", OrderSide.Buy, 2, 0.40)'}
# hand, paper fee 0.001 * price * size on each fill:
#   m1: (0.60 - 0.50) * 4 - 0.005 - 0.0024 = 0.3926 realized, 6 @ 0.50 left;
#   n1: 5 @ 0.30, realized -0.0015; m1's 2 more @ 0.40: 8 @ (6 * 0.50 + 2 * 0.40) / 8 = 0.475, fee 0.0008.
EXPECTED = {"another market": ({("m1", "yes"): (6.0, 0.50), ("n1", "yes"): (5.0, 0.30)}, 0.3926 - 0.0015),
            "the same market too": ({("m1", "yes"): (8.0, 0.475), ("n1", "yes"): (5.0, 0.30)},
                                    0.3926 - 0.0015 - 0.0008)}


@pytest.mark.parametrize("run_2", list(RUN_2))
@pytest.mark.parametrize("run_1_end, run_2_end", [("release", "release"), ("kill -9", "release"),
                                                  ("release", "snapshot, then kill -9"), ("kill -9", "kill -9")])
def test_a_run_that_did_not_recover_hides_nothing_from_a_later_recovery(tmp_path, run_2, run_1_end, run_2_end):
    """Three runs on one store: the second never calls recover_state, the third does and gets
    everything the journal holds, whatever the second wrote (its snapshots carry the first
    run's positions forward, said once at WARN before the first of them)."""
    path = tmp_path / "runs.db"
    first = run_child(path, RUN_1, run_1_end)
    assert not [ln for ln in first if EARLIER_RUN in ln]  # a fresh store holds no earlier run's
    body = RUN_2[run_2] + ("\ne.snapshot_positions()\ne.snapshot_positions()" if run_2_end.startswith("snapshot")
                           else "")
    second = run_child(path, body, "release" if run_2_end == "release" else "kill -9")
    said = logged(second, "WARN", "_vantrel::engine", EARLIER_RUN)
    wrote_snapshot = run_2_end != "kill -9"
    assert len(said) == (1 if wrote_snapshot else 0), second
    if said:  # m1 is the earlier run's position the book of run 2 does not hold as it is
        assert said[0].endswith(" positions=1")

    positions, realized = EXPECTED[run_2]
    e = Engine(db_path=str(path))
    assert e.recover_state() == 2
    assert {(p.market_id, "yes"): (p.size, p.avg_entry_price) for p in e.positions() if p.side == Side.Yes} == \
        {k: pytest.approx(v, abs=1e-12) for k, v in positions.items()}
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-12)
    del e
    assert {k: v[:2] for k, v in latest_snapshot(str(path)).items()} == \
        {k: pytest.approx(v, abs=1e-12) for k, v in positions.items()}


def test_a_run_that_recovered_snapshots_its_own_book(tmp_path):
    """A run that recovered writes its book, and says nothing of an earlier run; so does the
    first run on a store, and a run on a store whose earlier runs left nothing."""
    path = tmp_path / "own.db"
    run_child(path, RUN_1, "release")
    third = run_child(path, "assert e.recover_state() == 1\n" + RUN_2["another market"], "release")
    assert not [ln for ln in third if EARLIER_RUN in ln]
    assert {k: v[:2] for k, v in latest_snapshot(str(path)).items()} == \
        {k: pytest.approx(v, abs=1e-12) for k, v in EXPECTED["another market"][0].items()}


def test_db_open_order_ids(tmp_path):
    path = str(tmp_path / "o.db")
    e = Engine(db_path=path, paper_partial_fill_ratio=0.5)
    e.submit_order(buy("m1", 10, 0.50))   # p1: half filled
    e.submit_order(buy("m2", 10, 0.10))   # p2: resting
    e.submit_order(buy("m3", 10, 0.10))   # p3: canceled
    e.submit_order(buy("m4", 2, 0.50, time_in_force=vt.TimeInForce.FOK))  # p4: filled whole
    e.tick("m1", 0.50)
    e.tick("m4", 0.50)
    e.cancel("p3")
    assert sorted(e.db_open_order_ids()) == ["p1", "p2"]
    del e  # the release cancels them at the venue and journals the cancels
    e = Engine(db_path=path)
    assert e.db_open_order_ids() == []
    last = rows(path, "SELECT order_id, status, status_reason FROM order_events WHERE id IN "
                      f"(SELECT MAX(id) FROM order_events WHERE {NOT_PROVISIONAL} GROUP BY order_id) ORDER BY order_id")
    assert last == [("p1", "canceled", "cancel_all"), ("p2", "canceled", "cancel_all"),
                    ("p3", "canceled", "user requested"), ("p4", "filled", None)]
    assert e.open_orders() == []  # orders themselves are not restored


# ---------------------------------------------------------------------------
# log lines and store failures


def logged(lines, level, target, message):
    pat = re.compile(rf"\s{level} {re.escape(target)}: {re.escape(message)}(?: |$)")
    return [ln for ln in lines if pat.search(ln)]


def test_recovery_log_lines(tmp_path):
    path = tmp_path / "log.db"
    build_history(path, with_snapshot=True)
    rc, out, err = run_python(f"""
        import _vantrel as vt
        e = vt.Engine(db_path={str(path)!r})
        assert e.recover_state() == 2
    """)
    assert rc == 0, err
    (restoring,) = logged(out, "INFO", "_vantrel::engine", "restoring positions from snapshot")
    assert re.search(r" count=1 snapshot_ts=\d+(\.\d+)?$", restoring)
    (restored,) = logged(out, "INFO", "_vantrel::positions", "positions restored from snapshot")
    assert restored.endswith(" count=1")
    (replaying,) = logged(out, "INFO", "_vantrel::engine", "replaying fills for recovery")
    assert re.search(r" count=2 since=\d+(\.\d+)?$", replaying)
    snapshot_ts = float(restoring.rsplit("=", 1)[1])
    assert snapshot_ts == pytest.approx(rows(str(path), "SELECT MAX(snapshot_batch) FROM position_snapshots")[0][0])

    rc, out, err = run_python(f"""
        import _vantrel as vt
        e = vt.Engine(db_path={str(tmp_path / "empty.db")!r})
        assert e.recover_state() == 0
    """)
    assert rc == 0, err
    assert not [ln for ln in out if "restor" in ln or "replaying" in ln]


def test_unreadable_fill_row_skips_the_replay(tmp_path):
    path = tmp_path / "bad.db"
    build_history(path, with_snapshot=True)
    execute(str(path), "UPDATE fills SET price = 'n/a' WHERE fill_id = 'c2'")
    rc, out, err = run_python(f"""
        import _vantrel as vt
        e = vt.Engine(db_path={str(path)!r})
        assert e.recover_state() == 1          # the snapshot stays restored
        assert e.recent_fills() == []
        assert abs(e.status().total_realized_pnl) < 1e-15
    """, log="error")
    assert rc == 0, err
    # The recovery's read fails, and so does the release's: a snapshot of a book that lacks
    # what the journal holds after the snapshot (c1, c2) would hide it, so none is written.
    failed = logged(out, "ERROR", "_vantrel::engine", "database operation failed")
    assert failed and all(' op="fills_since" ' in line for line in failed)
    (unwritten,) = logged(out, "ERROR", "_vantrel::engine",
                          "position snapshot not written: the journal's state could not be read")
    assert unwritten.endswith(' op="shutdown_snapshot"')
    assert snapshot_batches(str(path)) == 1


def test_a_read_failure_late_in_a_long_replay_undoes_it(tmp_path):
    """The replay reads the journal in batches: a row that fails to read after some
    batches were applied leaves every position as it stood before the replay (the
    snapshot's restored), and nothing in the recent-fill list."""
    path = tmp_path / "long.db"
    build_history(path, with_snapshot=True)
    con = sqlite3.connect(str(path))
    with con:
        con.executemany("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
                        "timestamp, token_id, exchange, inserted_at, multiplier, is_maker) "
                        "VALUES (?, 'o', ?, 'yes', 'buy', 0.5, 1.0, 0.0, 1.0, NULL, 'paper', ?, 1.0, 0)",
                        [(f"l{i}", "m1" if i % 2 else "m9", time.time()) for i in range(25_000)])
        con.execute("UPDATE fills SET price = 'n/a' WHERE fill_id = 'l24000'")
    con.close()
    e = Engine(db_path=str(path))
    e.process_fill(fill("own", "m9", OrderSide.Buy, 0.40, 2))  # held before the replay
    assert e.recover_state() == 2
    assert sorted((p.market_id, p.size) for p in e.positions() if p.size) == [("m1", 10.0), ("m9", 2.0)]
    assert [f.fill_id for f in e.recent_fills()] == ["own"]


def test_a_fill_row_the_journal_refuses_is_an_error_naming_the_fill(tmp_path):
    """Only a repeated fill id is passed over in silence. SQLite keeps a NaN as NULL, and a
    fill's time must be a number: such a row is refused aloud, with its fill id."""
    path = str(tmp_path / "nan.db")
    rc, out, err = run_python(f"""
        import math
        import _vantrel as vt
        e = vt.Engine(db_path={path!r})
        for fid, ts in (("f1", 1.7e9), ("f2", math.nan)):
            e.process_fill(vt.Fill(fid, "o", "m1", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 2.0, timestamp=ts))
    """, log="error")
    assert rc == 0, err
    (failed,) = logged(out, "ERROR", "_vantrel::engine", "database operation failed")
    assert failed.endswith(' op="insert_fill" fill_id="f2" error="NOT NULL constraint failed: fills.timestamp"')
    assert rows(path, "SELECT fill_id, timestamp FROM fills") == [("f1", 1.7e9)]


def test_second_start_run_is_logged(tmp_path):
    path = str(tmp_path / "runs.db")
    rc, out, err = run_python(f"""
        import _vantrel as vt
        e = vt.Engine(db_path={path!r})
        assert e.start_run("first") is None
        assert e.start_run("second") is None
    """)
    assert rc == 0, err
    (started,) = logged(out, "INFO", "_vantrel::db", "strategy run started")
    assert 'strategy="first"' in started
    (failed,) = logged(out, "ERROR", "_vantrel::engine", "database operation failed")
    assert ' op="start_run" ' in failed and "UNIQUE constraint failed: strategy_runs.run_id" in failed
    assert rows(path, "SELECT strategy_name FROM strategy_runs") == [("first",)]


# ---------------------------------------------------------------------------
# a user's session, end to end, on one store file


def test_user_session_end_to_end(tmp_path):
    path = str(tmp_path / "session.db")
    e = Engine(db_path=path)
    e.start_run("s")
    assert e.submit_order(buy("m1", 10, 0.50)) == "p1"
    assert e.tick("m1", 0.50) == 1
    # A bracket on m2 that exits at its take-profit of 0.62.
    entry, stop, take = e.submit_bracket(buy("m2", 10, 0.50), 0.40, 0.60)
    assert e.tick("m2", 0.50) == 1
    assert e.check_contingent_triggers("m2", 0.62) == 1
    assert e.tick("m2", 0.62) == 1
    e.activate_kill_switch("stop")
    with pytest.raises(ValueError, match="^risk violation: kill switch active: stop$"):
        e.submit_order(buy("m3", 1, 0.50))
    assert rows(path, "SELECT event_type FROM risk_events") == [("kill_switch_activated",)]
    before = e.status()
    before_positions = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    run_id = e.db_run_id()
    del e
    assert rows(path, "SELECT ended_at IS NOT NULL FROM strategy_runs WHERE run_id = ?", (run_id,)) == [(1,)]
    # hand: fees 0.001 * price * size: 0.005 (m1), 0.005 + 0.0062 (m2);
    #   m2 (0.62 - 0.50) * 10 - 0.005 - 0.0062 = 1.1888
    stored = latest_snapshot(path)
    assert stored == approx_positions({("m1", "yes"): (10.0, 0.50, -0.005), ("m2", "yes"): (0.0, 0.50, 1.1888)})

    e = Engine(db_path=path)
    assert e.db_run_id() != run_id
    assert e.recover_state() == 1
    s = e.status()
    assert s.total_realized_pnl == pytest.approx(1.1838, abs=1e-12)
    assert s.active_positions == before.active_positions
    assert s.total_realized_pnl == pytest.approx(before.total_realized_pnl, abs=1e-12)
    assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == before_positions
    del e
    assert latest_snapshot(path) == stored
