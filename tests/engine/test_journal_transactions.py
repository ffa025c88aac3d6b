"""Each engine call commits what it journals as one transaction, and a submission
commits twice: its order before the request leaves, and the venue's answer.

A round trip with a store writes a submit's order events and a tick's fills with
their order events; a crash can never leave a fill journalled without its order event.
"""
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import textwrap

import pytest

import _vantrel as vt

from engine_helpers import NOT_PROVISIONAL, buy


def wal_commits(db_path):
    """Commit frames in the write-ahead log of `db_path` (frames of the current log generation)."""
    wal = str(db_path) + "-wal"
    if not os.path.exists(wal):
        return 0
    data = open(wal, "rb").read()
    if len(data) < 32:
        return 0
    page_size = struct.unpack(">I", data[8:12])[0]
    salts = data[16:24]
    commits, off = 0, 32
    while off + 24 + page_size <= len(data):
        header = data[off:off + 24]
        if header[8:16] != salts:
            break
        if struct.unpack(">I", header[4:8])[0] != 0:  # database size after commit: a commit frame
            commits += 1
        off += 24 + page_size
    return commits


@pytest.fixture
def stored(tmp_path):
    path = tmp_path / "journal.db"
    e = vt.Engine(db_path=str(path))
    assert e.db_run_id()  # the store is open
    return e, path


def test_a_round_trip_commits_once_per_call(stored):
    e, path = stored
    base = wal_commits(path)
    assert base > 0  # opening the store committed its schema

    oid = e.submit_order(buy("m1", 10, 0.50))
    assert wal_commits(path) == base + 2  # the order before its request, then its answer
    assert e.tick("m1", 0.60) == 0        # nothing crosses: nothing to journal, no commit
    assert wal_commits(path) == base + 2
    e.submit_order(buy("m2", 5, 0.40))
    e.submit_order(buy("m2", 6, 0.41))
    assert wal_commits(path) == base + 6
    assert e.tick("m2", 0.40) == 2        # two fills and their two order events: one commit
    assert wal_commits(path) == base + 7
    e.cancel(oid)
    assert wal_commits(path) == base + 8

    con = sqlite3.connect(path)
    try:
        events = con.execute(f"SELECT order_id, status FROM order_events WHERE {NOT_PROVISIONAL} "
                             "ORDER BY id").fetchall()
        fills = con.execute("SELECT order_id FROM fills ORDER BY rowid").fetchall()
    finally:
        con.close()
    assert events == [("p1", "submitted"), ("p2", "submitted"), ("p3", "submitted"),
                      ("p2", "filled"), ("p3", "filled"), ("p1", "canceled")]
    assert fills == [("p2",), ("p3",)]


CHILD = textwrap.dedent("""
    import sys
    import _vantrel as vt
    risk = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12,
                         rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1)
    e = vt.Engine(risk_config=risk, db_path=sys.argv[1])
    i = 0
    while True:
        e.submit_order(vt.OrderRequest("m%d" % (i % 5), vt.Side.Yes, vt.OrderSide.Buy, 1.0 + i * 1e-6, 0.5))
        e.tick("m%d" % (i % 5), 0.5)
        if i == 0:
            print("trading", flush=True)
        i += 1
""")


def test_a_crash_never_leaves_a_fill_without_its_order_event(tmp_path):
    # The child is killed outright at a random moment of its trading loop (a signal
    # lands anywhere, also inside a call between two of its journal writes, where
    # an exit requested from Python code could never run). What the journal holds
    # afterwards is whole: every fill with its order's filled event and the reverse.
    rng = random.Random(17)
    env = dict(os.environ, VANTREL_LOG="error")
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    for attempt in range(10):
        path = tmp_path / f"crash{attempt}.db"
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, env=env, text=True)
        try:
            assert child.stdout.readline().strip() == "trading"
            try:
                child.wait(timeout=rng.uniform(0.05, 0.4))
            except subprocess.TimeoutExpired:
                pass
            child.send_signal(signal.SIGKILL)
        finally:
            child.wait()
        assert child.returncode == -signal.SIGKILL
        con = sqlite3.connect(path)
        try:
            fills = set(con.execute("SELECT order_id FROM fills"))
            filled = set(con.execute("SELECT order_id FROM order_events WHERE status = 'filled'"))
            submitted = set(con.execute("SELECT order_id FROM order_events WHERE status = 'submitted'"))
        finally:
            con.close()
        assert fills, "the child journalled nothing before it was killed"
        assert fills == filled, f"attempt {attempt}: fills and filled events differ"
        assert filled <= submitted
