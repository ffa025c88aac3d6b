"""Interpreter exit while daemon threads trade (exchanges/exit_kit.py).

Each child's main thread returns while daemon threads trade on a stateful fake venue.
In the staged cases one daemon thread is, when exit begins, inside a call that holds
the interpreter lock and waits for the engine's store: a call held up by the store's lock
(held by a test hook until exit begins, so the call gets the lock only after it), or by
another connection's write lock (the store's busy wait, mid-statement). Every exit must
end within its bound with status 0 and no crash, its cancel-all must leave nothing open at
the venue, the last position snapshot and the end of the run must be in the store, and
each of the venue's fills must be journalled exactly once."""
import sqlite3
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from exchanges.exit_kit import (ALPACA_REQUEST_TIMEOUT_SECS, CRASH_MARKS, EXIT_BOUND_SECS, assert_fills_once, exit_problems,
                                run_exit)
from exchanges.restart_kit import Matcher, new_venue
from fakes import resp
from fakes.venue import HANG_SECS


class StoreWriter:
    """Another connection holding the store's write lock from `take` until a second
    after the child said EXITING."""

    def __init__(self, db_path):
        self.db_path, self.con = str(db_path), None

    def take(self):
        self.con = sqlite3.connect(self.db_path, isolation_level=None)
        self.con.execute("BEGIN IMMEDIATE")

    def release_later(self):
        time.sleep(1.0)
        self.con.execute("ROLLBACK")
        self.con.close()


# The call a daemon thread waits in when exit begins.
STAGES = [
    "snapshot_positions",
    "tick",                # the paper venue's fills, booked
    "poll_fills",          # the booking half, after the venue poll
    "cancel",              # the finish, after the venue's answer
    "busy_store",          # snapshot_positions in the store's busy wait: another connection holds its write lock
]


@pytest.mark.parametrize("stage", STAGES)
def test_exit_with_a_call_waiting_for_the_store(fake_http, tmp_path, stage):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = tmp_path / "store.db"
    writer = StoreWriter(db) if stage == "busy_store" else None
    child, outcome = run_exit(venue, db, stage=stage, on_booked=writer and writer.take,
                              after_exiting=writer and writer.release_later)
    assert exit_problems(child, outcome, venue) == [], outcome[2][-3000:]
    assert_fills_once(venue, db)


def test_unstaged_exits(fake_http, tmp_path):
    """Twenty exits, four at a time, while the venue keeps filling (the 200-exit figure
    comes from `python tests/exchanges/exit_kit.py 200`)."""
    venues = []
    for i in range(20):
        (tmp_path / str(i)).mkdir()
        venues.append(new_venue("alpaca", fake_http(), tmp_path / str(i)))

    def one(i):
        db = tmp_path / str(i) / "store.db"
        with Matcher(venues[i], seed=i, every=0.05):
            child, outcome = run_exit(venues[i], db, seed=i, trade_secs=0.3 + (i % 5) * 0.1)
        problems = exit_problems(child, outcome, venues[i])
        if not problems:
            assert_fills_once(venues[i], db)
        return problems

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(20)))
    assert results == [[]] * 20


@pytest.mark.parametrize("seed", range(3))
def test_sigterm_with_a_handler_that_exits_runs_the_exit(fake_http, tmp_path, seed):
    """SIGTERM (docker stop, systemd) under `signal.signal(SIGTERM, lambda *_: sys.exit(0))`
    while eight daemon threads trade and the venue fills: the interpreter's exit runs, so
    nothing is left open at the venue, the run is ended, the last snapshot written and every
    fill journalled once."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = tmp_path / "store.db"
    with Matcher(venue, seed=seed, every=0.05):
        child, outcome = run_exit(venue, db, seed=seed, sigterm_after=0.3 + 0.2 * seed)
    assert exit_problems(child, outcome, venue) == [], outcome[2][-3000:]
    assert_fills_once(venue, db)


def test_exit_with_a_thread_taking_the_interpreter_lock_back(fake_http, run_logged):
    """A submit's answer comes while the atexit step that runs just before the engines'
    exit holds the interpreter lock (atexit runs the last registered first), so the
    submitting thread is waiting for the lock when exit begins; an idle engine is then
    released as the interpreter finalizes. The thread must not be ended inside a frame of
    the module (the process would abort), and the exit must still cancel."""
    api = fake_http()
    api.route("POST", "/v2/orders", resp(200, json={"id": "o-1", "status": "new"}, delay=0.3))
    api.route("DELETE", "/v2/orders", resp(207, json=[]))
    code = f"""
import atexit, ctypes, threading, time
import _vantrel as vt
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7, dedup_window_ms=1)
e = vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key="PK-EXIT-1", exchange_secret="s3cret",
              api_url={api.url!r})
idle = vt.Engine()
def trade():
    n = 0
    while True:
        n += 1
        try:
            e.submit_order(vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 1.0, 10.0 + n))
        except Exception:
            pass
threading.Thread(target=trade, daemon=True).start()
atexit.register(ctypes.PyDLL(None).usleep, 1_000_000)  # a C call: the lock stays held
time.sleep(0.1)
print("EXITING", flush=True)
"""
    r = run_logged(code, log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "EXITING" in r.stdout
    assert [mark for mark in CRASH_MARKS if mark in r.stderr] == [], r.stderr
    assert len(api.requests_to("DELETE", "/v2/orders")) == 1


def test_exit_during_amend_order_on_a_venue_that_never_answers_ends_within_its_bound(fake_http, run_logged):
    """amend_order waits on its venue without the interpreter lock, so the exit begins at once:
    the amendment's cancel, already sent, is cut off, nothing is submitted, and the exit's
    cancel-all meets the same silence. The process ends within the exit's own bound, never
    waiting for the amendment's cancel to time out (30 s at Alpaca)."""
    api = fake_http()
    api.route("POST", "/v2/orders", resp(200, json={"id": "o-1", "status": "new"}))
    api.route("DELETE", "/v2/orders/o-1", resp(204, delay=HANG_SECS))  # the amendment's cancel
    api.route("DELETE", "/v2/orders", resp(207, json=[], delay=HANG_SECS))  # the exit's cancel-all
    code = f"""
import threading, time
import _vantrel as vt
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7, dedup_window_ms=1)
e = vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key="PK-EXIT-2", exchange_secret="s3cret",
              api_url={api.url!r})
order_id = e.submit_order(vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 1.0, 10.0))
def amend():
    try:
        e.amend_order(order_id, new_price=11.0)
    except Exception:
        pass  # logged ("amend failed"); the exit may not let this thread run again anyway
t = threading.Thread(target=amend, daemon=True)
t.start()
time.sleep(0.5)  # room for the amendment's cancel to leave (the assertions hold either way)
print("EXITING", time.time(), flush=True)
"""
    bound = ALPACA_REQUEST_TIMEOUT_SECS
    r = run_logged(code, log="warn", timeout=2 * (bound + EXIT_BOUND_SECS))
    ended = time.time()
    assert r.returncode == 0, r.stderr
    assert [mark for mark in CRASH_MARKS if mark in r.stderr] == [], r.stderr
    exiting = next(float(line.split()[1]) for line in r.stdout.splitlines() if line.startswith("EXITING"))
    assert ended - exiting < bound
    # The amendment's cancel was sent at most once and no order after it; the exit's cancel-all
    # was sent.
    assert any("engine shutting down" in line for line in r.stdout.splitlines()), r.stdout
    assert len(api.requests_to("DELETE", "/v2/orders/o-1")) <= 1
    assert len(api.requests_to("POST", "/v2/orders")) == 1
    assert len(api.requests_to("DELETE", "/v2/orders")) == 1
