"""The store's guards: its files are the owner's alone, one engine holds a store at a
time, and a wait for another connection's lock ends on Ctrl-C
(tests/exchanges/test_store_faults.py trades through store faults against a stateful
venue)."""
import json
import os
import re
import sqlite3
import stat
import subprocess
import sys
import textwrap

import pytest

import _vantrel as vt
from doc_pages import examples


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def error_lines(out, message):
    """The engine's ERROR lines with `message` (colour codes taken out: the tests' own
    process writes its log with them)."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    return [ln for ln in out.splitlines() if re.search(rf"\sERROR _vantrel::engine: {re.escape(message)}(?: |$)", ln)]


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def fill(fid, market="m1", size=2.0, price=0.5):
    return vt.Fill(fid, "x-" + fid, market, vt.Side.Yes, vt.OrderSide.Buy, price, size)


# ---------------------------------------------------------------------------
# file modes


def engine_store(path):
    e = vt.Engine(db_path=path)
    e.process_fill(fill("f1"))  # the journal has a row: the -wal and -shm files exist
    return e


def collector_store(path):
    return vt.Collector(vt.CollectorConfig(["101"], db_path=path))


@pytest.mark.parametrize("open_store, uri", [(engine_store, False), (engine_store, True), (collector_store, False)],
                         ids=["engine", "engine-uri", "collector"])
def test_new_store_files_are_the_owners_alone(tmp_path, umask_022, open_store, uri):
    path = tmp_path / "private.db"
    owner = open_store(f"file:{path}?cache=private" if uri else str(path))
    made = [p for p in tmp_path.iterdir()]
    assert path in made and tmp_path / "private.db-wal" in made
    for p in made:
        assert mode(p) == 0o600, p
    del owner


def test_an_existing_store_keeps_its_mode(tmp_path, umask_022):
    path = tmp_path / "shared.db"
    sqlite3.connect(path).close()  # made by the user, 0644 under this umask
    assert mode(path) == 0o644
    e = engine_store(str(path))
    assert e.has_persistence()
    assert mode(path) == 0o644
    assert mode(str(path) + "-lock") == 0o600  # the engine's own file


# ---------------------------------------------------------------------------
# files planted under the store's names: links, and files of another user


OTHER_UID = 65534  # nobody


def app_database(path):
    """Another application's SQLite file (rollback journal), holding a row."""
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE notes(t)")
    con.execute("INSERT INTO notes VALUES ('theirs')")
    con.commit()
    con.close()


def state(path):
    """What a file is: kind, owner, mode and bytes (None when absent)."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    data = os.readlink(path) if stat.S_ISLNK(st.st_mode) else open(path, "rb").read()
    return st.st_mode, st.st_uid, data


def plant(store, kind, suffix, victim):
    """Puts at the store's name (plus `suffix`) a link to `victim`, or a file of another user."""
    name = str(store) + suffix
    if os.path.lexists(name):
        os.remove(name)
    if kind == "link":
        os.symlink(victim, name)
    else:
        with open(name, "wb") as f:
            f.write(b"" if suffix else open(victim, "rb").read())
        os.chown(name, OTHER_UID, OTHER_UID)
        os.chmod(name, 0o666)
    return name


# (what is planted, name suffix, victim: "database" (another application's file),
# "empty" (an empty file) or "absent" (a link that leads nowhere yet))
PLANTED = [
    ("link", "", "database"),
    ("link", "", "empty"),
    ("link", "", "absent"),
    ("other user", "", "database"),
    ("link", "-wal", "database"),
    ("link", "-shm", "empty"),
    ("link", "-journal", "database"),
    ("link", "-lock", "empty"),
    ("other user", "-wal", "empty"),
    ("other user", "-shm", "empty"),
    ("other user", "-journal", "empty"),
    ("other user", "-lock", "empty"),
]


@pytest.mark.parametrize("kind, suffix, victim", PLANTED,
                         ids=[f"{k.replace(' ', '-')}{s or '-store'}-{v}" for k, s, v in PLANTED])
def test_planted_store_files_are_refused_and_left_alone(tmp_path, own_log, kind, suffix, victim):
    if kind == "other user" and os.geteuid() != 0:
        pytest.skip("making another user's file needs root")
    store = tmp_path / "shared" / "engine.db"
    store.parent.mkdir()
    if suffix:  # a store of the engine's own, made and released before the plant
        engine_store(str(store))
        for leftover in ("-wal", "-shm", "-lock"):
            if os.path.exists(str(store) + leftover):
                os.remove(str(store) + leftover)
    target = tmp_path / "elsewhere" / "target.db"
    target.parent.mkdir()
    if victim == "database":
        app_database(target)
    elif victim == "empty":
        target.write_bytes(b"")
    name = plant(store, kind, suffix, target)
    before = {p: state(p) for p in (str(store), name, str(target))}
    own_log.read()

    e = vt.Engine(db_path=str(store))
    assert not e.has_persistence()
    e.process_fill(fill("f1"))  # trading goes on, without a store
    del e
    (line,) = error_lines(own_log.read(), "failed to open database, running without persistence")
    reason = "a symbolic link" if kind == "link" else f"owned by another user (uid {OTHER_UID})"
    assert f'error="store file {name} is {reason}"' in line, line
    # Nothing was written where the plant leads, nor to the store.
    assert {p: state(p) for p in (str(store), name, str(target))} == before
    assert sorted(os.listdir(target.parent)) == ([] if victim == "absent" else ["target.db"])
    if victim == "database":
        assert sqlite3.connect(target).execute("PRAGMA journal_mode").fetchone() == ("delete",)


@pytest.mark.parametrize("depth", [1, 2], ids=["folder", "folder-above"])
def test_a_link_among_the_folders_is_resolved_and_the_store_lives_where_it_leads(tmp_path, depth):
    """The guard's reach is the store's files: a folder on the way to them that is a link
    is followed (as SQLite resolves it), so the store and its side files go where it leads."""
    real = tmp_path / "real"
    (real / "inner").mkdir(parents=True)
    (tmp_path / "link").symlink_to(real)
    db = tmp_path / "link" / ("store.db" if depth == 1 else "inner/store.db")
    e = vt.Engine(db_path=str(db))
    assert e.has_persistence()
    e.process_fill(fill("f1"))
    where = real if depth == 1 else real / "inner"
    assert {"store.db", "store.db-wal", "store.db-lock"} <= set(os.listdir(where))
    del e
    e = vt.Engine(db_path=str(where / "store.db"))  # the same store, named without the link
    e.recover_state()
    assert [(p.market_id, p.size) for p in e.positions()] == [("m1", 2.0)]
    del e


@pytest.mark.parametrize("kind, suffix", [("link", ""), ("link", "-wal"), ("other user", ""), ("other user", "-shm")])
def test_collector_refuses_planted_store_files(tmp_path, kind, suffix):
    if kind == "other user" and os.geteuid() != 0:
        pytest.skip("making another user's file needs root")
    store = tmp_path / "col.db"
    if suffix:
        collector_store(str(store))  # the store exists; the collector is gone at once
    target = tmp_path / "target.db"
    app_database(target)
    name = plant(store, kind, suffix, target)
    before = state(target)
    reason = "a symbolic link" if kind == "link" else f"owned by another user (uid {OTHER_UID})"
    with pytest.raises(RuntimeError, match="^" + re.escape(f"failed to open database: store file {name} is {reason}")):
        collector_store(str(store))
    assert state(target) == before


# ---------------------------------------------------------------------------
# FIFOs and hard links under the store's names: a FIFO's open would wait for a writer
# (for ever), a hard link would have the store write into its target


PLANTED_OPEN = """
import json, os
import _vantrel as vt
import _vantrel_testing as vth
case = json.loads(os.environ["PLANTED_CASE"])
if case["plant"]:
    vth.plant_at_store_open(*case["plant"])
try:
    if case["owner"] == "engine":
        e = vt.Engine(db_path=case["store"])
        e.process_fill(vt.Fill("f1", "x-f1", "m1", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 2.0))
        result = {"persistence": e.has_persistence()}
        del e
    else:
        vt.Collector(vt.CollectorConfig(["101"], db_path=case["store"]))
        result = {"made": True}
except RuntimeError as x:
    result = {"error": str(x)}
result["plants"] = vth.store_plants_made()
print("RESULT", json.dumps(result), flush=True)
"""

# (name suffix, when): planted before the store opens, as SQLite opens that very name,
# or as SQLite opens the store file (the names checked, the -journal and -lock files
# not opened yet: SQLite first opens an existing -journal read-only to see whether it
# holds a transaction to roll back).
WHEN_PLANTED = [
    ("", "before"),
    ("", "at its open"),
    ("-wal", "before"),
    ("-wal", "at its open"),
    ("-shm", "before"),
    ("-shm", "at its open"),
    ("-journal", "before"),
    ("-journal", "at its open"),
    ("-journal", "at the store's open"),
    ("-lock", "before"),
    ("-lock", "at the store's open"),
]


@pytest.mark.parametrize("owner", ["engine", "collector"])
@pytest.mark.parametrize("kind", ["fifo", "link"])
@pytest.mark.parametrize("suffix, when", WHEN_PLANTED,
                         ids=[f"{s or '-store'}-{w.replace(' ', '-')}" for s, w in WHEN_PLANTED])
def test_fifos_and_hard_links_are_refused_at_once(tmp_path, run_logged, owner, kind, suffix, when):
    if owner == "collector" and suffix == "-lock":
        pytest.skip("the collector takes no lock file")
    folder = tmp_path / "shared"
    folder.mkdir()
    store = os.path.join(os.path.realpath(folder), "engine.db")  # the name as SQLite opens it
    name = store + suffix
    # A store made and released before (its -wal, -shm and -lock files gone), but for a
    # plant that takes the store's own name or waits for SQLite to make a side file.
    if suffix and when != "at its open":
        engine_store(store)
        for leftover in ("-wal", "-shm", "-lock"):
            if os.path.exists(store + leftover):
                os.remove(store + leftover)
    victim = tmp_path / "elsewhere" / "victim"
    victim.parent.mkdir()
    if suffix:
        victim.write_bytes(b"the victim's own bytes\n" * 64)
    else:
        app_database(victim)
    plant = None
    if when == "before":
        os.mkfifo(name, 0o600) if kind == "fifo" else os.link(victim, name)
    else:
        plant = [name if when == "at its open" else store, name, kind, str(victim)]
    # The victim, and a store that existed already.
    before = {p: state(p) for p in (store, str(victim)) if p != name and os.path.lexists(p)}

    # A hang ends at the time-out, failing the test; a refusal takes moments.
    r = run_logged(PLANTED_OPEN, log="error", timeout=60,
                   env={"PLANTED_CASE": json.dumps({"owner": owner, "store": store, "plant": plant})})
    assert r.returncode == 0, r.stderr
    (line,) = [ln for ln in r.stdout.splitlines() if ln.startswith("RESULT ")]
    result = json.loads(line.split(" ", 1)[1])
    assert result.pop("plants") == (0 if when == "before" else 1)
    reason = f"store file {name} " + ("is not a regular file" if kind == "fifo" else "has 2 links")
    if owner == "engine":
        assert result == {"persistence": False}
        (logged,) = error_lines(r.stdout, "failed to open database, running without persistence")
        assert f'error="{reason}"' in logged, logged
    else:
        assert result == {"error": f"failed to open database: {reason}"}
    # What was planted is left as it is, and nothing was written through it.
    st = os.lstat(name)
    assert stat.S_ISFIFO(st.st_mode) if kind == "fifo" else os.path.samefile(name, victim)
    assert {p: state(p) for p in before} == before
    if not suffix:
        assert sqlite3.connect(victim).execute("PRAGMA journal_mode").fetchone() == ("delete",)


# ---------------------------------------------------------------------------
# one engine per store


def test_second_engine_on_a_held_store_runs_without_persistence(tmp_path, own_log):
    path = str(tmp_path / "held.db")
    first = vt.Engine(db_path=path)
    first.process_fill(fill("f1"))
    own_log.read()
    second = vt.Engine(db_path=path)
    assert first.has_persistence() and not second.has_persistence()
    (line,) = error_lines(own_log.read(), "failed to open database, running without persistence")
    assert f'path="{path}"' in line and "in use by another engine" in line
    # The second engine's fills never reach the store the first one holds.
    second.process_fill(fill("f2"))
    del second
    assert sqlite3.connect(path).execute("SELECT fill_id FROM fills").fetchall() == [("f1",)]
    # Released, the store opens again, with what the first engine journalled.
    del first
    third = vt.Engine(db_path=path)
    assert third.has_persistence() and third.recover_state() == 1


def test_the_store_pages_example_tells_the_engine_without_a_journal(run_logged):
    ((code, shown),) = examples("docs/store.md", "## One engine per store")
    r = run_logged(code, log="error")
    assert r.returncode == 0, r.stderr
    (line,) = error_lines(r.stdout, "failed to open database, running without persistence")
    assert "in use by another engine" in line
    assert r.stdout.splitlines()[-1] + "\n" == shown == "True False\n"


HOLDER = textwrap.dedent("""
    import sys
    import _vantrel as vt
    e = vt.Engine(db_path=sys.argv[1])
    print("held" if e.has_persistence() else "not held", flush=True)
    sys.stdin.readline()
    del e
    print("released", flush=True)
""")


@pytest.mark.parametrize("end", ["released", "killed"])
def test_a_store_held_by_another_process_opens_once_it_ends(tmp_path, end):
    path = str(tmp_path / "other.db")
    env = dict(os.environ, VANTREL_LOG="off", PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "held"
        assert not vt.Engine(db_path=path).has_persistence()
        if end == "released":
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "released"
        else:
            child.kill()
        child.wait(30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert vt.Engine(db_path=path).has_persistence()


def test_collector_and_memory_stores_take_no_lock(tmp_path):
    a, b = vt.Engine(db_path=":memory:"), vt.Engine(db_path=":memory:")
    assert a.has_persistence() and b.has_persistence()
    path = str(tmp_path / "col.db")
    first, second = collector_store(path), collector_store(path)
    assert not os.path.exists(path + "-lock")
    del first, second


# ---------------------------------------------------------------------------
# waits for another connection's lock


SIGINT_SESSION = """
import os, signal, sqlite3, threading, time
import _vantrel as vt
import _vantrel_testing as vth
path = {path!r}
e = vt.Engine(db_path=path)
e.process_fill(vt.Fill("f1", "x-f1", "m1", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 2.0))
vth.set_store_busy_budget(e, {budget!r})
lock = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
lock.execute("BEGIN EXCLUSIVE")
handled = []
signal.signal(signal.SIGINT, {handler})
fired = []
def fire():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, fire).start()
if {release_after!r}:
    threading.Timer({release_after!r}, lambda: lock.execute("COMMIT")).start()
try:
    {call}
    print("RETURNED", len(handled))
except KeyboardInterrupt:
    print("INTERRUPTED", round(time.monotonic() - fired[0], 3))
if lock.in_transaction:
    lock.execute("COMMIT")
e.poll_fills()   # the next journal write takes what waited
print("JOURNAL", sorted(r[0] for r in sqlite3.connect(path).execute("SELECT fill_id FROM fills")))
"""

FILL_F2 = 'e.process_fill(vt.Fill("f2", "x-f2", "m1", vt.Side.Yes, vt.OrderSide.Buy, 0.5, 3.0))'


@pytest.mark.parametrize("call, journal, late", [
    (FILL_F2, ["f1", "f2"], 1),
    ("e.snapshot_positions()", ["f1"], None),
])
def test_ctrl_c_ends_a_store_wait(tmp_path, run_logged, call, journal, late):
    code = SIGINT_SESSION.format(path=str(tmp_path / "sigint.db"), call=call, budget=60.0,
                                 handler="signal.default_int_handler", release_after=None)
    r = run_logged(code, log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    (line,) = [ln for ln in r.stdout.splitlines() if ln.startswith("INTERRUPTED")]
    # The wait would have lasted 60 s: the bound only shows that it did not.
    assert float(line.split()[1]) < 5.0, r.stdout
    # What waited is written by the next journal write, once the store is free.
    assert f"JOURNAL {journal!r}" in r.stdout
    refused = error_lines(r.stdout, "store refuses journal writes: rows are kept until it takes them")
    again = error_lines(r.stdout, "store takes journal writes again")
    if late:
        assert len(refused) == 1 and "database is locked" in refused[0]
        assert [ln.rsplit(" ", 1)[1] for ln in again] == [f"rows_written_late={late}"]
    else:  # a snapshot is not a journal row: its failed write is logged as such
        assert not refused and not again
        assert error_lines(r.stdout, "database operation failed")


def test_ctrl_c_with_the_programs_own_handler_leaves_the_wait_alone(tmp_path, run_logged):
    # A handler that does not raise: the wait goes on past the signal (at 0.5 s) until the
    # lock goes (at 1.5 s), the row is written then, and the handler runs once, after the call.
    code = SIGINT_SESSION.format(path=str(tmp_path / "own.db"), call=FILL_F2, budget=30.0,
                                 handler="lambda *a: handled.append(1)", release_after=1.5)
    r = run_logged(code, log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "RETURNED 1" in r.stdout, r.stdout
    assert "JOURNAL ['f1', 'f2']" in r.stdout
    assert not error_lines(r.stdout, "store refuses journal writes: rows are kept until it takes them")
