"""An engine killed (SIGKILL) at any instant leaves every order a venue may hold listed by
its store: each order is journalled before its request leaves, under a provisional id,
and under the venue's id once the answer comes. An order whose answer never came is
listed under its provisional id with its venue and market (`db_open_orders`, status
New); the README's recovery recipe then reaches it: cancel() by that id where the venue
finds the order by what named it when it went out (its client id, or the signed order's
key journalled with it), else its market's cancel or the venue's cancel-all.

Child processes trade on stateful fake venues (fakes/venue.py): once with the venue's
answer held back while the child is killed, then under load on two venues at once,
killed at random instants."""
import json
import random
import time
from collections import Counter

import _vantrel as vt
import _vantrel_testing as vth
import pytest

from exchanges.restart_kit import (RISK, VENUES, Matcher, child_session, client_id_at_venue, engine, kill, new_venue,
                                  order_snippet, read_line, spawn, wait_until)

# What reaches an order whose venue id is unknown once its venue's look-up has had its say
# (README, Recovery): Kalshi, Hyperliquid and Coinbase find it by the client id it went out
# with (its provisional id); Limitless by the salt and signature journalled with it before
# its request left, and a row that names none (the process died before the order was
# signed, so it never left) by its market's cancel, which cancels every order of the
# account in it.
REACHES_UNKNOWN = {"limitless": "cancel_market", "coinbase": "cancel", "kalshi": "cancel", "hyperliquid": "cancel"}


def recipe(e):
    """The README's recovery recipe on a restarted engine: the fills made meanwhile are
    polled (orders they completed leave the list), then each order listed is canceled by
    its id, or, for one whose venue never answered at a venue that finds no order by its
    client id, by what reaches it there (its market's cancel, or the venue's cancel-all).
    Returns the listed orders. The fakes' records stand still by then (no request of the
    killed child can still reach them), so a look-up by client id that finds no order may end
    its row at once, as it does once the connector's request time-out and 5 s have passed."""
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    listed = e.db_open_orders()
    for o in listed:
        how = REACHES_UNKNOWN[o.exchange] if o.status == vt.OrderStatus.New else "cancel"
        if how == "cancel_market":
            e.cancel_market(o.market_id)
        elif how == "cancel_all":
            e.cancel_all()
        elif o.id in e.db_open_order_ids():  # not ended by a market's cancel or a cancel-all above
            e.cancel(o.id)
    return listed


@pytest.mark.parametrize("name", sorted({*REACHES_UNKNOWN, "polymarket"}))
def test_a_kill_during_a_submission_leaves_the_order_listed(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "s.db"
    market = VENUES[name].markets[0]
    # The venue places the order and holds its answer back (Hyperliquid takes orders on its
    # exchange endpoint).
    venue.fault("exchange" if name == "hyperliquid" else "submit", "done_hang:60")
    child = spawn(child_session(name, venue, db, f"""
print("SENDING", flush=True)
e.submit_order({order_snippet(name, market, 3)})
print("ANSWERED", flush=True)
"""))
    try:
        read_line(child, "SENDING")
        wait_until(lambda: venue.open_orders, "the venue placed the order")
    finally:
        kill(child)
    (held,) = venue.open_orders
    e = engine(name, venue, db)
    (o,) = e.db_open_orders()
    assert (o.status, o.exchange, o.market_id, o.size, o.price, o.order_side) == \
        (vt.OrderStatus.New, name, market["id"], 3.0, market["price"], vt.OrderSide.Buy)
    assert e.db_open_order_ids() == [o.id] and o.id != held["id"]
    if name != "polymarket":  # a Polymarket order carries no client id (its salt is the fake's record of it)
        assert held["client_id"] in (None, client_id_at_venue(name, o.id))
    # The venue finds it by what named it when it went out (the client id, or the signed
    # order's key journalled before the request left): cancel() by it cancels it there,
    # under the venue's id.
    e.cancel(o.id)
    assert venue.open_orders == [] and e.db_open_order_ids() == []
    assert [x["status"] for x in venue.orders] == ["canceled"]
    del e


def test_a_kill_during_an_amendments_new_order_lists_the_new_order_only(fake_http, tmp_path):
    name = "limitless"
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "a.db"
    market = VENUES[name].markets[0]
    child = spawn(child_session(name, venue, db, f"""
import sys
old = e.submit_order({order_snippet(name, market, 4)})
print("PLACED", old, flush=True)
sys.stdin.readline()
e.amend_order(old, new_price=0.52)
print("AMENDED", flush=True)
"""))
    try:
        old = read_line(child, "PLACED").split()[1]
        venue.fault("submit", "done_hang:60")
        child.stdin.write("go\n")
        child.stdin.flush()
        wait_until(lambda: len(venue.orders) == 2 and venue.orders[1]["status"] == "open", "the new order placed")
    finally:
        kill(child)
    assert [(x["id"] == old, x["status"]) for x in venue.orders] == [(True, "canceled"), (False, "open")]
    e = engine(name, venue, db)
    (o,) = e.db_open_orders()  # the old order is not listed: its cancel went through
    assert (o.status, o.market_id, o.price, o.size) == (vt.OrderStatus.New, market["id"], 0.52, 4.0)
    recipe(e)
    assert venue.open_orders == [] and e.db_open_order_ids() == []
    del e


# ---------------------------------------------------------------------------
# Under load on two venues, killed at random instants

STRESS = r"""
import json, random, sys, threading, time
import _vantrel as vt
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["venues"][0]["engine"])
for v in cfg["venues"][1:]:
    e.add_exchange(**v["engine"])
for v in cfg["venues"]:
    for slug, address in v["addresses"].items():
        e.register_limitless_exchange_address(slug, address)
count = [0]

def trade(seed):
    rng = random.Random(seed)
    resting = []
    while True:
        v = rng.choice(cfg["venues"])
        m = rng.choice(v["markets"])
        try:
            if resting and rng.random() < 0.3:
                oid, ex, price = resting.pop(rng.randrange(len(resting)))
                # 1 % lower, at a price every venue takes: five significant figures
                # (Hyperliquid), whole cents (Coinbase).
                lower = round(float(f"{price * 0.99:.5g}"), 2)
                resting.append((e.amend_order(oid, new_price=lower), ex, lower))
            else:
                req = vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), vt.OrderSide.Buy,
                                      float(rng.randint(1, 5)), m["price"], token_id=m.get("token"))
                resting.append((e.submit_order(req, exchange=v["name"]), v["name"], m["price"]))
            if rng.random() < 0.3:
                e.poll_fills()
        except (RuntimeError, ValueError):
            pass  # an order filled meanwhile, two threads' equal orders
        count[0] += 1

for i in range(cfg["traders"]):
    threading.Thread(target=trade, args=(cfg["seed"] * 100 + i,), daemon=True).start()
while True:
    time.sleep(0.01)
    print("N", count[0], flush=True)
"""


def venue_cfg(name, venue):
    return {"name": name, "markets": VENUES[name].markets, "addresses": VENUES[name].addresses,
            "engine": VENUES[name].engine(venue.url)}


# Two venues at once: one pair that reaches an unanswered order by its market or account,
# one that finds it by its client id.
PAIRS = [("limitless", "coinbase"), ("kalshi", "hyperliquid")]


@pytest.mark.parametrize("seed", range(6))
def test_kill_at_random_instants_then_the_recipe_leaves_nothing_open(fake_http, tmp_path, seed):
    names = PAIRS[seed % 2]
    venues = {n: new_venue(n, fake_http(), tmp_path) for n in names}
    db = tmp_path / "stress.db"
    cfgs = [venue_cfg(n, venues[n]) for n in names]
    cfg = {"risk": RISK, "db": str(db), "venues": cfgs, "traders": 3, "seed": seed}
    rng = random.Random(seed)
    proc = spawn(STRESS, json.dumps(cfg))
    matchers = [Matcher(v, seed=seed, every=0.02) for v in venues.values()]
    try:
        for m in matchers:
            m.__enter__()
        # A random instant once it has traded a while.
        target = 40 + rng.randrange(80)
        while True:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            # The count of calls made; other lines are the engine's logs (a venue's refusal).
            if line.startswith("N ") and int(line.split()[1]) >= target:
                break
        time.sleep(rng.random() * 0.05)
        kill(proc)
    finally:
        for m in matchers:
            m.stop()
        if proc.poll() is None:
            kill(proc)
    # A request the child sent before it died is done by the fakes meanwhile; the venues'
    # records stand still from here: what they hold open must be listed.
    time.sleep(0.3)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(db), **cfgs[0]["engine"])
    e.add_exchange(**cfgs[1]["engine"])
    for slug, address in VENUES["limitless"].addresses.items() if "limitless" in names else ():
        e.register_limitless_exchange_address(slug, address)
    listed = e.db_open_orders()
    by_id = {o.id for o in listed}
    for name, venue in venues.items():
        unanswered = Counter(o.market_id for o in listed if o.exchange == name and o.status == vt.OrderStatus.New)
        unlisted = Counter(x["symbol"] for x in venue.open_orders if x["id"] not in by_id)
        # Each open order not listed by its id is one whose answer never came, listed by
        # its provisional id with its market (one per request in flight at the kill).
        assert not unlisted - unanswered, (name, unlisted, unanswered)
        # Where the venue keeps client ids, it is the one whose provisional id it holds.
        sent_as = {client_id_at_venue(name, o.id) for o in listed if o.exchange == name and o.status == vt.OrderStatus.New}
        for x in venue.open_orders:
            if x["id"] not in by_id and x["client_id"]:
                assert x["client_id"] in sent_as, (name, x)
    assert sum(len(v.orders) for v in venues.values()) >= 20  # it did trade on both
    recipe(e)
    for name, venue in venues.items():
        assert venue.open_orders == [], name
    assert e.db_open_order_ids() == []
    del e
