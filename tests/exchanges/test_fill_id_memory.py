"""The engine keeps only its newest fill ids in memory (at most 50,000); an older id is
found in the store's index, so a fill whose id has left memory is still never booked
twice, in the same engine and after a restart whose recovery replays the whole journal."""
import os
import pathlib
import shutil
import sqlite3
import tempfile

import pytest

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, engine_positions, journal, new_venue, order
from fakes.venues import parse_iso

SEEN_WINDOW = 50_000  # the most fill ids the engine keeps in memory


@pytest.fixture
def store_dir(tmp_path):
    """A folder on a memory file system when there is one: the test journals some 50,000
    fills, one synced transaction each."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    d = tempfile.mkdtemp(dir="/dev/shm")
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def as_fill(f):
    return vt.Fill(f["id"], f["order_id"], f["symbol"], vt.Side.Long, vt.OrderSide.Buy, f["price"], f["qty"],
                   exchange="alpaca")


def test_a_fill_id_evicted_from_memory_is_still_known(fake_http, tmp_path, store_dir):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = store_dir / "ids.db"
    e = engine("alpaca", venue, db)
    e.submit_order(order("alpaca", VENUES["alpaca"].markets[0], 10))
    (x,) = venue.match()
    assert e.poll_fills() == 1
    # More fills than the engine keeps ids of in memory push x's id out of it.
    for i in range(SEEN_WINDOW + 1):
        e.process_fill(vt.Fill(f"other-{i}", f"x{i}", "MSFT", vt.Side.Long, vt.OrderSide.Buy, 1.0, 1.0,
                               exchange="alpaca"))
    expected = {("AAPL", "Long"): 10.0, ("MSFT", "Long"): float(SEEN_WINDOW + 1)}
    e.process_fill(as_fill(x))  # handed in again
    assert engine_positions(e) == expected

    # Restarted with no snapshot, as after a kill: recovery replays the whole journal
    # and keeps only the newest ids in memory.
    del e
    con = sqlite3.connect(str(db))
    with con:
        con.execute("DELETE FROM position_snapshots")
    con.close()
    e = engine("alpaca", venue, db)
    assert e.recover_state() == 2
    assert engine_positions(e) == expected
    assert e.poll_fills() == 0  # the venue lists x again
    (after,) = venue.requests_to("GET", "/v2/account/activities/FILL")[-1].params["after"]
    assert parse_iso(after) < x["time"]
    e.process_fill(as_fill(x))
    assert engine_positions(e) == expected
    ids = [r[0] for r in journal(db)]
    assert ids.count(x["id"]) == 1 and len(ids) == SEEN_WINDOW + 2
