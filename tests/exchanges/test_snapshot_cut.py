"""A position snapshot and its fill watermark are one cut of the engine's books: the
positions copied are exactly those that the journal's fills up to the watermark make,
however many threads book fills meanwhile. Recovery (the snapshot, then the fills after
its watermark) then neither counts a fill twice nor misses one.

Threads submit, poll fills and snapshot against a stateful fake venue (fakes/venue.py,
Alpaca) that fills orders in the background; restart_kit.snapshot_disagreements folds the
journal up to each snapshot's watermark. A child process doing the same is killed
(SIGKILL) at random instants, and an engine restarted on its store must hold what the
venue holds."""
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest

from exchanges.restart_kit import (RISK, VENUES, Matcher, assert_books_agree, engine, journal, new_venue, order,
                                   poll_until_settled, snapshot_disagreements, wait_journal)


def test_every_snapshot_is_the_fold_of_the_journal_up_to_its_watermark(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = tmp_path / "cut.db"
    e = engine("alpaca", venue, db)
    markets = VENUES["alpaca"].markets
    stop = threading.Event()
    snapshots = [0]
    failures = []

    def trade(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                try:
                    e.submit_order(order("alpaca", rng.choice(markets), rng.randint(1, 5)))
                except ValueError as x:  # two threads' equal orders within the duplicate window
                    assert "duplicate order" in str(x)
                e.poll_fills()
        except Exception as x:  # noqa: BLE001 - reported below
            failures.append(repr(x))

    def snapshot():
        try:
            while not stop.is_set():
                e.snapshot_positions()
                snapshots[0] += 1
        except Exception as x:  # noqa: BLE001
            failures.append(repr(x))

    threads = [threading.Thread(target=trade, args=(i,)) for i in range(4)]
    threads += [threading.Thread(target=snapshot) for _ in range(2)]
    with Matcher(venue, every=0.002):
        for t in threads:
            t.start()
        # Enough snapshots while fills are booked; the deadline only keeps a stuck run
        # from hanging the suite.
        end = time.monotonic() + 120.0
        while (snapshots[0] < 600 or len(journal(db)) < 200) and time.monotonic() < end and not failures:
            time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join(60)
    assert failures == []
    count, bad = snapshot_disagreements(db)
    assert count >= 100
    assert bad == [], f"{len(bad)} of {count} snapshots disagree with the journal; first: {bad[0]}"
    del e


CHILD = r"""
import json, random, sys, threading, time
import _vantrel as vt
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["engine"])
MARKETS = cfg["markets"]

def trade(seed):
    rng = random.Random(seed)
    while True:
        m = rng.choice(MARKETS)
        try:
            e.submit_order(vt.OrderRequest(m["id"], vt.Side.Long, vt.OrderSide.Buy, float(rng.randint(1, 5)),
                                           m["price"]))
        except ValueError:  # two threads' equal orders within the duplicate window
            pass
        e.poll_fills()

def snapshot():
    while True:
        e.snapshot_positions()

for i in range(cfg["traders"]):
    threading.Thread(target=trade, args=(cfg["seed"] * 100 + i,), daemon=True).start()
for _ in range(2):
    threading.Thread(target=snapshot, daemon=True).start()
time.sleep(3600)
"""


@pytest.mark.parametrize("seed", range(4))
def test_kill_at_a_random_instant_then_restart_holds_what_the_venue_holds(fake_http, tmp_path, seed):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = tmp_path / "killed.db"
    cfg = {"risk": RISK, "db": str(db), "engine": VENUES["alpaca"].engine(venue.url),
           "markets": VENUES["alpaca"].markets, "traders": 4, "seed": seed}
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="error", PYTHONPATH=os.pathsep.join(sys.path))
    rng = random.Random(seed)
    with open(tmp_path / "child.err", "w+") as err:
        proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdout=subprocess.DEVNULL,
                                stderr=err, text=True, env=env)
        try:
            with Matcher(venue, seed=seed, every=0.002):
                # A random instant once it has booked and snapshotted a while.
                wait_journal(db, 30 + rng.randrange(150))
                time.sleep(rng.random() * 0.2)
                assert proc.poll() is None, err.seek(0) or err.read()
                proc.kill()
                proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(30)
    count, bad = snapshot_disagreements(db)
    assert count >= 1
    assert bad == [], f"{len(bad)} of {count} snapshots disagree with the journal; first: {bad[0]}"
    e = engine("alpaca", venue, db)
    e.recover_state()
    venue.match()  # the rest of every order, then the venue fills no more
    poll_until_settled(e, venue, db)
    assert_books_agree("alpaca", venue, e, db)
    del e
