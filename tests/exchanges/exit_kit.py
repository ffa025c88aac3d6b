"""Interpreter exit while daemon threads trade on a stateful fake venue (fakes/venue.py,
Alpaca: its cancel-all reaches every open order of the account).

A child process builds an engine on the venue with a store (and a paper venue beside
it), books a first fill, optionally stages one daemon thread in a call that waits for
the engine's store when exit begins, starts daemon threads that trade, and lets its main
thread return. What the exit must do is then read from the venue's records and the
store: every open order canceled, the last position snapshot and the end of the run
written, each fill journalled once.

Run as a script, it repeats unstaged exits against a venue served from this process and
prints how long each took:

    .venv/bin/python tests/exchanges/exit_kit.py 200

and under load: several such runs side by side (--parallel), each child pinned to a few
CPUs (--cpus) with more trading threads (--threads), the venue answering half its requests
late (--venue-delay, the longest delay in seconds):

    .venv/bin/python tests/exchanges/exit_kit.py 100 --parallel 4 --cpus 0,1 --threads 12 --venue-delay 0.05

The children run with the fault handler on, so a crash leaves every thread's Python stack
in the problem it reports. With `ulimit -c unlimited` a crashed child also leaves a core
file in the working folder for gdb.
"""
from __future__ import annotations

import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

if __name__ == "__main__":  # run as a script: set up as pytest's conftest sets up a test run
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    # The kits, the fakes, the oracles (tests/oracles) and the test-only module on the path,
    # for this process and its children; the checking engines' release warnings kept out.
    import conftest  # noqa: F401

from exchanges.restart_kit import (RISK, VENUES, Child, Matcher, engine, engine_positions,  # noqa: E402
                                   venue_positions)

# The exit's bound: the store's own wait (5 s) and the cancel-all deadline (10 s).
EXIT_BOUND_SECS = 15.0
# Alpaca's request time-out: an exit that waited for a call's request to time out would end
# after it (no call holds the interpreter lock while it waits on a venue: docs/threads.md).
ALPACA_REQUEST_TIMEOUT_SECS = 30.0
CRASH_MARKS = ("terminate called", "Fatal Python error")

CHILD = r"""
import json, random, signal, sys, threading, time
import _vantrel as vt
cfg = json.loads(sys.argv[1])
if cfg["sigterm"]:  # SIGTERM made an interpreter exit
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["engine"])
e.add_exchange("paper")
e.start_run("exit")
MARKETS = [(m["id"], m["price"]) for m in cfg["markets"]]
VENUE = cfg["venue"]

def order(market, size, price):
    return vt.OrderRequest(market, vt.Side.Long, vt.OrderSide.Buy, size, price)

def paper_order(market):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5)

def venue_orders():
    return [o.id for o in e.open_orders() if o.exchange == VENUE]

def say(word):
    print(word, flush=True)
    sys.stdin.readline()

for market, price in MARKETS:
    e.submit_order(order(market, 4.0, price))
say("PLACED")  # the test fills part of them
while e.poll_fills() == 0:
    time.sleep(0.01)
e.submit_order(paper_order("PAPER-1"), "paper")  # rests: a tick below 0.5 fills it
say("BOOKED")  # the test fills more (fills no poll has booked) and may lock the store

stage = cfg["stage"]
if stage:
    import _vantrel_testing as vth
    open_at_venue = venue_orders()
    call = {"snapshot_positions": e.snapshot_positions,
            "tick": lambda: e.tick("PAPER-1", 0.4, "paper"),
            "poll_fills": e.poll_fills,
            "cancel": lambda: e.cancel(open_at_venue[0]),
            "busy_store": e.snapshot_positions}[stage]
    if stage != "busy_store":  # there the test's own connection holds the store's write lock
        vth.hold_store_until_exit(e)
    threading.Thread(target=call, daemon=True).start()
    while vth.core_waits_without_interpreter() < 1:  # the call waits for the store
        time.sleep(0.005)

def trade(seed):
    rng = random.Random(seed)
    while True:
        market, price = rng.choice(MARKETS)
        k = rng.random()
        try:
            if k < 0.35:
                e.submit_order(order(market, float(rng.randint(1, 5)), price))
            elif k < 0.55:
                e.poll_fills()
            elif k < 0.65:
                e.snapshot_positions()
            elif k < 0.75:
                mine = venue_orders()
                if mine:
                    e.cancel(rng.choice(mine))
            elif k < 0.85:
                e.submit_order(paper_order("PAPER-2"), "paper")
                e.tick("PAPER-2", 0.45, "paper")
            elif k < 0.9:
                mine = venue_orders()
                if mine:
                    e.amend_order(rng.choice(mine), new_price=price - 1.0)
            else:
                e.status()
        except Exception:
            pass
        time.sleep(0.001)

for i in range(cfg["threads"]):
    threading.Thread(target=trade, args=(cfg["seed"] * 100 + i,), daemon=True).start()
try:
    # In slices: a signal the kernel hands to another thread runs its handler only once
    # the main thread is back in the interpreter, which one long sleep would put off.
    until = time.monotonic() + cfg["trade_secs"]
    while time.monotonic() < until:
        time.sleep(min(0.05, max(0.0, until - time.monotonic())))
finally:  # also when a SIGTERM handler's SystemExit ends the sleep
    print("EXITING", time.time(), flush=True)
"""


class ExitChild(Child):
    """A child process trading on `venue` (restart_kit.VENUES["alpaca"]) with the store
    at `db_path`; `stage` names the call a daemon thread is left waiting in for the
    store when exit begins (None: no such thread); `sigterm`: a SIGTERM handler makes
    the signal an interpreter exit."""

    def __init__(self, venue, db_path, stage=None, threads=8, trade_secs=0.5, seed=1, sigterm=False, cpus=None):
        family = VENUES["alpaca"]
        cfg = {"risk": RISK, "db": str(db_path), "engine": family.engine(venue.url), "markets": family.markets,
               "venue": "alpaca", "stage": stage, "threads": threads, "trade_secs": trade_secs, "seed": seed,
               "sigterm": sigterm}
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        path = [p for p in (os.environ.get("PYTHONPATH"),) if p] + sys.path
        env.update(VANTREL_LOG="error", NO_COLOR="1", PYTHONPATH=os.pathsep.join(path), PYTHONFAULTHANDLER="1")
        self.db_path = str(db_path)
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        if cpus:  # before its first thread starts: they all inherit it
            os.sched_setaffinity(self.proc.pid, cpus)
        self.lines: list[str] = []
        self.exiting_at = None

    def said(self, word):
        """Waits until the child says `word` (a line that begins with it)."""
        self.wait_for(lambda line: line.startswith(word))
        return self.lines[-1]

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def wait_exit(self, after_exiting=None):
        """Waits for the exit that follows EXITING (`after_exiting` runs once it is said);
        returns (status, seconds from EXITING to the end, stderr)."""
        self.exiting_at = float(self.said("EXITING").split()[1])
        if after_exiting:
            after_exiting()
        try:
            _, err = self.proc.communicate(timeout=2 * EXIT_BOUND_SECS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError(f"the exit did not end within {2 * EXIT_BOUND_SECS} s: {err[-2000:]}")
        return self.proc.returncode, time.time() - self.exiting_at, err


def run_exit(venue, db_path, stage=None, on_booked=None, after_exiting=None, sigterm_after=None, **options):
    """One child through its exit: fills part of its first orders, then more after it has
    booked some (`on_booked` runs then, before it goes on); `after_exiting` runs once it
    has said EXITING. With `sigterm_after`, the child (its SIGTERM handler installed, its
    trading unbounded) is sent SIGTERM that many seconds after it goes on trading.
    Returns the child and (status, seconds, stderr) of its exit."""
    if sigterm_after is not None:
        options.update(sigterm=True, trade_secs=3600.0)
    child = ExitChild(venue, db_path, stage=stage, **options)
    child.said("PLACED")
    venue.match(part=0.5)
    child.go()
    child.said("BOOKED")
    venue.match(part=0.5)
    if on_booked:
        on_booked()
    child.go()
    if sigterm_after is not None:
        time.sleep(sigterm_after)
        child.proc.send_signal(signal.SIGTERM)
    return child, child.wait_exit(after_exiting)


def exit_problems(child, outcome, venue):
    """What went wrong with one exit, as a list of texts (empty: nothing)."""
    status, secs, err = outcome
    problems = []
    if status != 0:
        problems.append(f"status {status}")
    if secs >= EXIT_BOUND_SECS:
        problems.append(f"the exit took {secs:.1f} s")
    crashed = [f"stderr holds {mark!r}" for mark in CRASH_MARKS if mark in err]
    problems += crashed
    if (status != 0 or crashed) and err.strip():
        start = err.find("Fatal Python error")  # the fault handler's report: the crashed thread first
        problems.append(f"stderr: {err[start:start + 3000]}" if start >= 0 else f"stderr ends: {err[-3000:]}")
    if venue.open_orders:
        problems.append(f"{len(venue.open_orders)} orders left open at the venue")
    con = sqlite3.connect(child.db_path)
    try:
        run = con.execute("SELECT ended_at FROM strategy_runs").fetchone()
        (batch,) = con.execute("SELECT MAX(snapshot_batch) FROM position_snapshots").fetchone()
    finally:
        con.close()
    ended = run[0] if run else None
    if ended is None or ended < child.exiting_at:
        problems.append("the run was not ended at exit")
    if batch is None or batch < child.exiting_at:
        problems.append("no position snapshot was written at exit")
    return problems


def assert_fills_once(venue, db_path):
    """A new engine on the store, recovered and polled, holds the venue's positions, and
    the journal holds each of the venue's fills exactly once."""
    def venue_fill_ids():
        con = sqlite3.connect(str(db_path))
        try:
            return [r[0] for r in con.execute("SELECT fill_id FROM fills WHERE exchange = 'alpaca'")]
        finally:
            con.close()

    e = engine("alpaca", venue, db_path)
    e.recover_state()
    end = time.monotonic() + 30.0
    while len(venue_fill_ids()) < len(venue.fills) and time.monotonic() < end:
        e.poll_fills()
        time.sleep(0.02)
    ids = venue_fill_ids()
    assert len(ids) == len(set(ids))
    assert sorted(ids) == sorted(f["id"] for f in venue.fills)
    held = {k: v for k, v in engine_positions(e).items() if not k[0].startswith("PAPER")}
    expected = venue_positions("alpaca", venue)
    assert held.keys() == expected.keys()
    for k, v in expected.items():
        assert held[k] == pytest.approx(v, rel=1e-12, abs=1e-9), k
    del e


def soak(rounds, threads=8, cpus=None, seed=0, tag=""):
    """Unstaged exits, one after another, each against a fresh account of a venue served
    from this process, with `threads` trading threads in each child (pinned to `cpus` when
    given). Returns the exit times and the number of failed exits."""
    import tempfile

    from fakes.serve_venue import LocalHost
    from fakes.venue import FakeVenue
    from fakes.venues import alpaca

    folder = tempfile.mkdtemp(prefix="vantrel-exit-")
    host = LocalHost(0)
    times, failures = [], 0
    try:
        for i in range(rounds):
            n = seed * 100_000 + i
            venue = FakeVenue(host, os.path.join(folder, f"venue-{i}.json"), alpaca)
            db = os.path.join(folder, f"store-{i}.db")
            with Matcher(venue, seed=n, every=0.05):
                child, outcome = run_exit(venue, db, seed=n, threads=threads, cpus=cpus,
                                          trade_secs=0.3 + (i % 7) * 0.1)
            problems = exit_problems(child, outcome, venue)
            if not problems:
                try:
                    assert_fills_once(venue, db)
                except AssertionError as e:
                    problems.append(f"fills: {e}")
            times.append(outcome[1])
            failures += bool(problems)
            print(f"{tag}exit {i + 1}: {outcome[1]:.2f} s" + (f"  FAILED: {'; '.join(problems)}" if problems else ""),
                  flush=True)
    finally:
        host.hub.stop()
    return times, failures


def delay_venue_answers(longest):
    """From now on, the fake venues built in this process answer half their requests late,
    by up to `longest` seconds."""
    import dataclasses
    import random

    import fakes.venue

    answer, rng = fakes.venue.serve, random.Random(7)

    def late(*request):
        r = answer(*request)
        if not r.delay and rng.random() < 0.5:
            r = dataclasses.replace(r, delay=rng.random() * longest)
        return r

    fakes.venue.serve = late


def main(argv):
    import argparse
    from concurrent.futures import ThreadPoolExecutor

    p = argparse.ArgumentParser(description="Unstaged interpreter exits while daemon threads trade.")
    p.add_argument("rounds", type=int, nargs="?", default=200, help="exits per run (200)")
    p.add_argument("--parallel", type=int, default=1, help="runs side by side (1)")
    p.add_argument("--threads", type=int, default=8, help="trading threads in each child (8)")
    p.add_argument("--cpus", help="the CPUs every child is pinned to, such as 0,1 (none: any)")
    p.add_argument("--venue-delay", type=float, default=0.0,
                   help="the venue answers half its requests late, by up to this many seconds (0)")
    a = p.parse_args(argv)
    cpus = {int(c) for c in a.cpus.split(",")} if a.cpus else None
    if a.venue_delay > 0:
        delay_venue_answers(a.venue_delay)
    with ThreadPoolExecutor(a.parallel) as pool:
        runs = list(pool.map(lambda k: soak(a.rounds, a.threads, cpus, seed=k, tag=f"[{k}] " if a.parallel > 1 else ""),
                             range(a.parallel)))
    times = sorted(t for ts, _ in runs for t in ts)
    failures = sum(f for _, f in runs)
    total = a.rounds * a.parallel
    print(f"{total} exits with {a.threads} trading threads: {total - failures} clean; the exit took "
          f"median {times[len(times) // 2]:.2f} s, max {times[-1]:.2f} s (bound {EXIT_BOUND_SECS:.0f} s)")
    return failures


if __name__ == "__main__":
    sys.exit(1 if main(sys.argv[1:]) else 0)
