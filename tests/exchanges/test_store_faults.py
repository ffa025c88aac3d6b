"""An engine whose store misbehaves, against stateful fake venues (fakes/venue.py): a
full disk or another connection's lock while it trades, a store with damaged pages,
two engines on one store, and the waits for a locked store. Each case ends by
comparing the engine's positions and journal with the venue's own records."""
import os
import re
import sqlite3
import subprocess
import threading
import time

import pytest

import _vantrel_testing as vth

from exchanges.restart_kit import (VENUES, Child, Matcher, assert_books_agree, engine, engine_positions, journal,
                                   new_venue, order, poll_until_settled, wait_journal)

REFUSED = "store refuses journal writes: rows are kept until it takes them"
AGAIN = "store takes journal writes again"
LOST = "journal rows never written: the store refused them until the engine's release"
NO_STORE = "failed to open database, running without persistence"


@pytest.fixture
def host(fake_http):
    return fake_http()


def error_lines(out, message):
    """The engine's ERROR lines with `message` (colour codes taken out: the tests' own
    process writes its log with them)."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    return [ln for ln in out.splitlines() if re.search(rf"\sERROR _vantrel::engine: {re.escape(message)}(?: |$)", ln)]


def field(line, name):
    (value,) = re.findall(rf' {name}=("[^"]*"|\S+)', line)
    return value.strip('"')


def snapshot_batches(db):
    con = sqlite3.connect(str(db))
    try:
        return con.execute("SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots").fetchone()[0]
    finally:
        con.close()


# ---------------------------------------------------------------------------
# Store faults


class FullDisk:
    """The store on a small tmpfs (the small_disk fixture) that a ballast file fills."""

    def __init__(self, disk):
        self.disk = disk
        self.store = disk.dir / "store.db"

    def start(self, e):
        self.disk.fill()

    def end(self):
        self.disk.free()

    def close(self):
        pass  # the fixture unmounts it


class LockedStore:
    """Another connection holds the store's write lock (BEGIN EXCLUSIVE); the engine's
    wait for it is cut to 0.2 s."""

    def __init__(self, tmp_path):
        self.store = tmp_path / "store.db"
        self.con = None

    def start(self, e):
        vth.set_store_busy_budget(e, 0.2)
        self.con = sqlite3.connect(str(self.store), isolation_level=None, check_same_thread=False)
        self.con.execute("BEGIN EXCLUSIVE")

    def end(self):
        self.con.execute("COMMIT")
        self.con.close()
        self.con = None

    def close(self):
        if self.con:
            self.end()


@pytest.fixture
def make_fault(tmp_path, request):
    made = []

    def make(kind):
        if kind == "full":
            made.append(FullDisk(request.getfixturevalue("small_disk")))
        else:
            made.append(LockedStore(tmp_path))
        return made[-1]

    yield make
    for f in made:
        f.close()


def trade(name, e, venue, orders, part):
    markets = VENUES[name].markets
    for i in range(orders):
        e.submit_order(order(name, markets[i % len(markets)], 2 + i % 3))
    venue.match(part=part)
    e.poll_fills()


@pytest.mark.parametrize("mended", ["while running", "after release"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("kind", ["full", "locked"])
def test_a_store_that_refuses_writes_loses_and_doubles_no_fill(kind, name, mended, host, tmp_path, make_fault,
                                                              own_log):
    fault = make_fault(kind)
    venue = new_venue(name, host, tmp_path)
    db = fault.store
    e = engine(name, venue, db)
    trade(name, e, venue, 4, 0.5)
    e.snapshot_positions()
    journalled = journal(db)
    assert len(journalled) == len(venue.fills) > 0
    batches = snapshot_batches(db)
    own_log.read()

    fault.start(e)
    trade(name, e, venue, 4, 0.5)  # order events and fills that the store refuses
    venue.match()  # the rest of every order
    e.poll_fills()
    waiting = vth.unwritten_journal_rows(e)
    assert waiting > 0
    assert journal(db) == journalled
    e.snapshot_positions()  # not while rows wait: it would cover fills the journal lacks
    assert snapshot_batches(db) == batches
    out = own_log.read()
    (refused,) = error_lines(out, REFUSED)  # once, not per row
    assert ("database or disk is full" if kind == "full" else "database is locked") in refused
    assert not error_lines(out, "database operation failed")

    if mended == "while running":
        fault.end()
        e.poll_fills()  # the next poll writes what waited
        assert vth.unwritten_journal_rows(e) == 0
        assert sorted(r[0] for r in journal(db)) == sorted(f["id"] for f in venue.fills)
        (again,) = error_lines(own_log.read(), AGAIN)
        assert field(again, "rows_written_late") == str(waiting)
    missing = {f["id"] for f in venue.fills} - {r[0] for r in journal(db)}
    del e
    lost = error_lines(own_log.read(), LOST)
    if mended == "after release":
        (line,) = lost  # the release's last try fails too: the fills it names are the ones the journal lacks
        assert set(field(line, "fill_ids").split(",")) == missing
        assert snapshot_batches(db) == batches
        fault.end()
    else:
        assert not lost and not missing

    e = engine(name, venue, db)
    e.recover_state()
    poll_until_settled(e, venue, db)
    assert_books_agree(name, venue, e, db)


def test_no_snapshot_while_rows_wait_even_when_the_store_frees_meanwhile(host, tmp_path):
    venue = new_venue("alpaca", host, tmp_path)
    lock = LockedStore(tmp_path)
    db = lock.store
    e = engine("alpaca", venue, db)
    trade("alpaca", e, venue, 2, 1.0)
    lock.start(e)
    trade("alpaca", e, venue, 2, 1.0)
    assert vth.unwritten_journal_rows(e) > 0
    batches = snapshot_batches(db)
    # The lock goes while a snapshot would still be waiting for it: written then, it
    # would hold positions with fills that the journal lacks.
    vth.set_store_busy_budget(e, 3.0)
    freed = threading.Timer(0.3, lock.end)
    freed.start()
    e.snapshot_positions()
    freed.join()
    assert snapshot_batches(db) == batches
    # Once the rows are written, a snapshot is.
    e.snapshot_positions()
    assert vth.unwritten_journal_rows(e) == 0 and snapshot_batches(db) == batches + 1
    assert sorted(r[0] for r in journal(db)) == sorted(f["id"] for f in venue.fills)


@pytest.mark.parametrize("call", ["poll_fills", "snapshot_positions"])
def test_a_store_wait_lets_other_threads_run(host, tmp_path, call):
    venue = new_venue("alpaca", host, tmp_path)
    db = tmp_path / "wait.db"
    e = engine("alpaca", venue, db)
    e.submit_order(order("alpaca", VENUES["alpaca"].markets[0], 3))
    venue.match()
    if call == "snapshot_positions":
        e.poll_fills()  # a position to snapshot
    vth.set_store_busy_budget(e, 1.5)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    lock = sqlite3.connect(str(db), isolation_level=None, check_same_thread=False)
    lock.execute("BEGIN EXCLUSIVE")
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.05)
        before = len(ticks)
        getattr(e, call)()
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
        lock.execute("COMMIT")
        lock.close()
    # A 1.5 s wait that kept the interpreter lock would leave the ticker a handful of
    # turns; one that gives it up leaves it hundreds.
    assert during > 100, during
    e.poll_fills()
    assert len(journal(db)) == 1


# ---------------------------------------------------------------------------
# A damaged store


FILL_OBJECTS = ["fills", "sqlite_autoindex_fills_1", "idx_fills_market_ts", "idx_fills_order", "idx_fills_inserted",
                "idx_fills_exchange"]


def damage(db, names):
    """Overwrites every page of the named tables and indexes (pages from dbstat)."""
    con = sqlite3.connect(str(db))
    try:
        page_size = con.execute("PRAGMA page_size").fetchone()[0]
        marks = ",".join("?" * len(names))
        pages = [p for (p,) in con.execute(f"SELECT pageno FROM dbstat WHERE name IN ({marks})", names)]
    finally:
        con.close()
    assert pages
    with open(db, "r+b") as f:
        for p in pages:
            f.seek((p - 1) * page_size)
            f.write(bytes([0xA5]) * page_size)


def test_a_damaged_store_is_not_used_and_the_venue_history_is_not_booked_again(host, tmp_path, own_log):
    venue = new_venue("kalshi", host, tmp_path)
    old = venue.add_history("KXBTC-24", "buy", 3, 0.40, at=time.time() - 3600, outcome="yes")
    db = tmp_path / "damaged.db"
    e = engine("kalshi", venue, db)
    trade("kalshi", e, venue, 6, 1.0)
    poll_until_settled(e, venue, db)
    assert_books_agree("kalshi", venue, e, db)
    del e  # its snapshot; the last connection folds the write-ahead log into the file
    # A minute passes (the venue's times move back): the next engine starts well after
    # these fills, beyond the few seconds its history reaches back.
    venue.account.change(lambda s: [f.update(time=f["time"] - 60) for f in s["fills"]])
    damage(db, FILL_OBJECTS)
    con = sqlite3.connect(str(db))
    assert con.execute("SELECT COUNT(*) FROM position_snapshots").fetchone()[0] > 0  # the snapshot reads
    con.close()

    own_log.read()
    e = engine("kalshi", venue, db)
    assert not e.has_persistence()
    (line,) = error_lines(own_log.read(), NO_STORE)
    assert "malformed" in line
    assert e.recover_state() == 0
    for _ in range(3):
        e.poll_fills()
    # The venue's history is not booked on top of anything: it starts at this engine's start.
    assert engine_positions(e) == {}
    assert old["id"] not in {f.fill_id for f in e.recent_fills()}
    # Trading goes on without a store; the new fills are booked once.
    e.submit_order(order("kalshi", VENUES["kalshi"].markets[0], 2))
    (new,) = venue.match()
    e.poll_fills()
    e.poll_fills()
    assert [f.fill_id for f in e.recent_fills()] == [new["id"]]
    del e

    # The damaged file set aside, a store made anew books the account once.
    os.rename(db, tmp_path / "damaged.db.bad")
    e = engine("kalshi", venue, db)
    e.recover_state()
    poll_until_settled(e, venue, db)
    assert_books_agree("kalshi", venue, e, db)


# ---------------------------------------------------------------------------
# Two engines on one store


@pytest.mark.parametrize("end", ["killed", "released"])
def test_a_second_engine_on_a_held_store_runs_without_it(end, host, tmp_path, own_log):
    venue = new_venue("kalshi", host, tmp_path)
    old = venue.add_history("KXETH-24", "buy", 2, 0.30, at=time.time() - 3600, outcome="yes")
    db = tmp_path / "two.db"
    with Matcher(venue):  # filling from the child's first order on: its 60 may be placed in a moment
        child = Child("kalshi", venue, db, orders=None if end == "killed" else 60, snapshot_every=20)
        child.wait_for(lambda ln: ln.startswith("N ") and int(ln.split()[1]) >= 30)
        wait_journal(db, 5)
        own_log.read()
        other = engine("kalshi", venue, db)
        assert not other.has_persistence()
        (line,) = error_lines(own_log.read(), NO_STORE)
        assert field(line, "path") == str(db) and "in use by another engine" in line
        other.poll_fills()
        # Without the store it cannot read, its history starts at its own start.
        assert old["id"] not in {f.fill_id for f in other.recent_fills()}
        del other
        if end == "killed":
            child.kill()
    if end == "released":
        child.wait_for(lambda ln: ln == "TRADED")
        child.release()
    e = engine("kalshi", venue, db)
    assert e.has_persistence()
    e.recover_state()
    venue.match()
    poll_until_settled(e, venue, db)
    assert_books_agree("kalshi", venue, e, db)
