"""Cancels across connectors on the venues that cancel by listing their open orders (Kalshi,
Hyperliquid): the orders the engine and its journal know are canceled at once, beside the
listing, and then the rest the listing names.

Against the venues' stateful fakes (fakes/venues/): a listing that never answers, and a
listing of 3,000 orders of another program that names the engine's own orders last while
each cancel takes 50 ms, leave none of the engine's orders resting, whatever the cancel-all
deadline cuts off. Against answers scripted route by route (Kalshi): an order whose cancel
failed stays open although a listing that lags behind omits it, and a market's cancel
reaches only that market's rows of a listing that ignores its ticker. And an exit (SIGTERM
under the README's handler) that begins while another thread's cancel is in flight leaves no
row open for an order the venue canceled."""
import gc
import json
import os
import signal
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, engine, new_venue, order
from fakes import resp

LISTING = {"kalshi": "orders", "hyperliquid": "open_orders"}  # the fake's route of the open-order listing
CANCELS = {"kalshi": "cancel", "hyperliquid": "exchange"}  # the fake's route of a cancel
OUTCOME = {"kalshi": "yes", "hyperliquid": None}
DEADLINE = 3.0  # the cancel-all deadline these tests run with (10 s by default)


@pytest.fixture
def short_deadline():
    vth.set_cancel_all_deadline(DEADLINE)
    yield DEADLINE
    vth.set_cancel_all_deadline(0)


def cancel_everything(engines, how):
    """cancel_all, the kill switch, or the release of the engine `engines` holds."""
    e = engines[0]
    if how == "cancel_all":
        e.cancel_all()
    elif how == "kill switch":
        e.activate_kill_switch("halt")
    else:
        engines.clear()
        del e
        gc.collect()


def own_orders(name, e):
    """Two orders of the engine, in two markets."""
    markets = VENUES[name].markets
    return [e.submit_order(order(name, markets[0], 2)), e.submit_order(order(name, markets[-1], 3))]


# ---------------------------------------------------------------------------
# The orders known do not wait for the listing


@pytest.mark.parametrize("how", ["cancel_all", "kill switch", "release"])
@pytest.mark.parametrize("listing", ["endless", "3,000 foreign orders first"])
@pytest.mark.parametrize("name", ["kalshi", "hyperliquid"])
def test_the_orders_known_are_canceled_whatever_the_listing(fake_http, tmp_path, short_deadline, name, listing, how):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "own.db"
    engines = [engine(name, venue, db)]
    mine = own_orders(name, engines[0])
    if listing == "endless":
        venue.fault(LISTING[name], "hang")  # no answer before the deadline cuts it off
    else:
        # Placed after the engine's: a listing newest first names the engine's orders last.
        market = VENUES[name].markets[0]
        foreign = venue.rest_orders(market["id"], "buy", 1, market["price"], 3000, outcome=OUTCOME[name])
        assert [o["id"] for o in venue.open_orders] == mine + foreign
        venue.fault(CANCELS[name], *["done_hang:0.05"] * 3002)  # each cancel answered 50 ms after it is done
    kept = engines[0] if how != "release" else None
    cancel_everything(engines, how)
    state = {o["id"]: o["status"] for o in venue.orders}
    assert [state[i] for i in mine] == ["canceled", "canceled"]
    if kept is not None:
        assert kept.open_orders() == []
        assert [vth.engine_order(kept, i).status for i in mine] == [vt.OrderStatus.Canceled] * 2
        assert kept.db_open_order_ids() == []
    else:
        assert vt.Engine(db_path=str(db)).db_open_order_ids() == []


def test_an_order_of_an_earlier_run_is_canceled_beside_an_endless_listing(fake_http, tmp_path, short_deadline):
    """The journal's open order of an earlier run (killed) is known too: canceled at once."""
    venue = new_venue("kalshi", fake_http(), tmp_path)
    db = tmp_path / "own.db"
    r = subprocess.run([sys.executable, "-c", f"""
import os
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), db_path={str(db)!r}, **{VENUES["kalshi"].engine(venue.url)!r})
print(e.submit_order(vt.OrderRequest("KXETH-24", vt.Side.Yes, vt.OrderSide.Buy, 2.0, 0.33)), flush=True)
os._exit(0)  # killed: no release
"""], capture_output=True, text=True, timeout=120, env={**os.environ, "VANTREL_LOG": "off"})
    assert r.returncode == 0, r.stderr
    earlier = r.stdout.split()[-1]
    e = engine("kalshi", venue, db)
    assert e.db_open_order_ids() == [earlier]
    venue.fault("orders", "hang")
    assert e.cancel_all() == 1
    assert [o["status"] for o in venue.orders] == ["canceled"]
    assert e.db_open_order_ids() == []


# ---------------------------------------------------------------------------
# Kalshi: a failed cancel is no "not open"; a market's cancel reaches its own rows only


KALSHI = VENUES["kalshi"]
A, B = KALSHI.markets[0], KALSHI.markets[2]  # two markets
ORDERS = "/portfolio/orders"


def accepted(order_id):
    return resp(201, json={"order": {"order_id": order_id, "status": "resting"}})


def canceled(order_id, **kw):
    return resp(200, json={"order": {"order_id": order_id, "status": "canceled", "remaining_count": 0},
                           "reduced_by": 2}, **kw)


def listing(*rows):
    return resp(json={"orders": [{"order_id": i, "ticker": t, "status": "resting"} for i, t in rows], "cursor": ""})


@pytest.mark.parametrize("failure", [resp(503, body="busy"), resp(500, body="boom"), resp(200, disconnect=True),
                                     canceled("k-1", delay=600)],
                         ids=["503", "500", "dropped", "timed out"])
@pytest.mark.parametrize("how", ["cancel_all", "cancel_market"])
def test_a_failed_cancel_leaves_the_order_open_though_a_lagging_listing_omits_it(fake_http, tmp_path, short_deadline,
                                                                                 how, failure):
    api = fake_http()
    api.route("POST", ORDERS, accepted("k-1"))
    api.route("GET", ORDERS, listing())  # lags behind the order just placed
    api.route("GET", "/portfolio/fills", resp(json={"fills": [], "cursor": ""}))  # none: nothing filled
    api.route("DELETE", ORDERS + "/k-1", [failure, canceled("k-1")])
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(tmp_path / "k.db"), **KALSHI.engine(api.url))
    oid = e.submit_order(order("kalshi", A, 2))
    assert (e.cancel_all() if how == "cancel_all" else e.cancel_market(A["id"])) == 0
    # It may rest at the venue still: listed open, in the engine and its journal.
    assert [o.id for o in e.open_orders()] == [oid]
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Submitted
    assert e.db_open_order_ids() == [oid]
    # A later cancel the venue confirms ends it.
    e.cancel(oid)
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Canceled
    assert len(api.requests_to("DELETE", ORDERS + "/k-1")) == 2


def test_a_market_cancel_reaches_only_that_markets_rows(fake_http, tmp_path):
    api = fake_http()
    api.route("POST", ORDERS, [accepted("k-a"), accepted("k-b")])
    # A listing that ignores the ticker filter: every resting order of the account.
    api.route("GET", ORDERS, listing(("x-b", B["id"]), ("x-a", A["id"]), ("k-b", B["id"]), ("k-a", A["id"])))
    for i in ("k-a", "k-b", "x-a", "x-b"):
        api.route("DELETE", f"{ORDERS}/{i}", canceled(i))
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **KALSHI.engine(api.url))
    mine_a = e.submit_order(order("kalshi", A, 2))
    mine_b = e.submit_order(order("kalshi", B, 3))
    assert e.cancel_market(A["id"]) == 2
    assert sorted(q.path for q in api.requests if q.method == "DELETE") == [f"{ORDERS}/k-a", f"{ORDERS}/x-a"]
    assert [q.query for q in api.requests_to("GET", ORDERS)] == [f"ticker={A['id']}&status=resting&limit=200"]
    assert [o.id for o in e.open_orders()] == [mine_b]
    assert vth.engine_order(e, mine_a).status == vt.OrderStatus.Canceled


# ---------------------------------------------------------------------------
# An exit while another thread's cancel is in flight

CHILD = r"""
import json, signal, sys, threading, time
import _vantrel as vt
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # the README's recipe
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["engine"])
for slug, address in cfg["addresses"].items():
    e.register_limitless_exchange_address(slug, address)
m = cfg["market"]
ids = [e.submit_order(vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), vt.OrderSide.Buy, 1.0 + i, m["price"],
                                      token_id=m.get("token")))
       for i in range(3)]
print("PLACED", flush=True)
sys.stdin.readline()
call = (lambda: e.cancel_market(m["id"])) if cfg["call"] == "cancel_market" else (lambda: e.cancel(ids[0]))
threading.Thread(target=call, daemon=True).start()
while True:
    time.sleep(1)
"""
# The fake's route of the requests a thread's cancel sends, and how many: a market's cancel is
# one request per order, or the venue's own market cancel (Polymarket, Limitless).
MARKET_CANCEL = {"polymarket": ("cancel_market", 1), "limitless": ("cancel_all", 1)}


def faults_left(venue, route):
    return len(venue.account.read()["faults"].get(route) or [])


@pytest.mark.parametrize("call", ["cancel_market", "cancel"])
@pytest.mark.parametrize("name", sorted(VENUES))
def test_an_exit_during_another_threads_cancel_leaves_no_canceled_order_open(fake_http, tmp_path, name, call):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "exit.db"
    cfg = {"risk": RISK, "db": str(db), "engine": VENUES[name].engine(venue.url), "market": VENUES[name].markets[0],
           "call": call, "addresses": VENUES[name].addresses}
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="error", PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "PLACED", child.stderr.read() if child.poll() is not None else ""
        assert len(venue.open_orders) == 3
        route, n = CANCELS.get(name, "cancel"), 1
        if call == "cancel_market":
            route, n = MARKET_CANCEL.get(name, (route, 3))
        # The venue cancels at once and answers 0.3 s later: within the grace the exit gives
        # a cancel already sent, so the thread's cancel gets its answers, and the exit begins
        # before the thread books them.
        venue.fault(route, *["done_hang:0.3"] * n)
        child.stdin.write("go\n")
        child.stdin.flush()
        assert venue.host.wait_for(lambda: faults_left(venue, route) == 0, timeout=60.0)
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert venue.open_orders == []
    assert vt.Engine(db_path=str(db)).db_open_order_ids() == []
