"""Cancels across connectors on the venues that cancel by listing their open orders (Kalshi,
Hyperliquid, Robinhood, Coinbase, Interactive Brokers): the orders the engine and its journal
know are canceled at once, beside the listing, and then the rest the listing names.

Against the venues' stateful fakes (fakes/venues/): a listing that never answers, and a
listing of 3,000 orders of another program that names the engine's own orders last while
each cancel answers late, leave none of the engine's orders resting, whatever the cancel-all
deadline cuts off. An order whose cancel failed stays open although a listing that lags
behind omits it, and a market's cancel reaches only that market's rows of a listing that
ignores its filter (against answers scripted route by route on Kalshi, against scripted
listings of the stateful fakes on the others). And an exit (SIGTERM under the README's
handler) that begins while another thread's cancel is in flight leaves no row open for an
order the venue canceled."""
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
from fakes.venues import robinhood

# The fake's route of the open-order listing (Robinhood's order list, read by state) and of a
# cancel (Coinbase's batch cancel).
LISTING = {"kalshi": "orders", "hyperliquid": "open_orders", "robinhood": "fills", "coinbase": "orders",
           "ibkr": "orders"}
CANCELS = {"kalshi": "cancel", "hyperliquid": "exchange", "robinhood": "cancel", "coinbase": "cancel",
           "ibkr": "cancel"}
OUTCOME = {"kalshi": "yes"}
# Listings that name the oldest order first: there the other program's orders rest before
# the engine's, so that they are listed first.
OLDEST_FIRST = {"coinbase", "ibkr"}
# How late each cancel request is answered under a listing of 3,000 foreign orders, for the
# cancels of what the listing names to outlast the engine's 10 s cancel-all deadline by
# themselves, whatever the fake's speed: 3,000 cancels 16 at a time, 0.2 s each, take 37 s;
# Coinbase cancels 100 orders a request, one request after another, so its 30 batches 1 s
# each take 30 s. The engine's own orders, canceled at once, are answered within about a
# second of the call's start.
CANCEL_DELAY = {"coinbase": 1.0}
DEADLINE = 3.0  # the cancel-all deadline the tests with few orders at the venue run with


@pytest.fixture
def short_deadline(short_cancel_all_deadline):
    assert short_cancel_all_deadline == DEADLINE
    return DEADLINE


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
@pytest.mark.parametrize("name", sorted(LISTING))
def test_the_orders_known_are_canceled_whatever_the_listing(fake_http, tmp_path, short_deadline, name, listing, how):
    if listing != "endless":
        # The engine's own deadline: the fake answers one request at a time, each reading and
        # rewriting a state of 3,000 orders, which under load takes a good part of a second,
        # so that even the first few requests (the engine's own cancels, the listing) may
        # take seconds to be answered. What the deadline cuts off is the cancels of what the
        # listing names (CANCEL_DELAY), never these.
        vth.set_cancel_all_deadline(0)
        assert vth.cancel_all_deadline() == 10.0
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "own.db"
    engines = [engine(name, venue, db)]
    if listing == "endless":
        mine = own_orders(name, engines[0])
        venue.fault(LISTING[name], "hang")  # no answer before the deadline cuts it off
    else:
        market = VENUES[name].markets[0]

        # Placed after the engine's where a listing names the newest first, before them where
        # it names the oldest first: either way the listing names the engine's orders last.
        first = name in OLDEST_FIRST
        foreign = venue.rest_orders(market["id"], "buy", 1, market["price"], 3000, outcome=OUTCOME.get(name)) \
            if first else []
        mine = own_orders(name, engines[0])
        if not first:
            foreign = venue.rest_orders(market["id"], "buy", 1, market["price"], 3000, outcome=OUTCOME.get(name))
        assert [o["id"] for o in venue.open_orders] == (foreign + mine if first else mine + foreign)
        delay = CANCEL_DELAY.get(name, 0.2)
        venue.fault(CANCELS[name], *[f"done_hang:{delay}"] * 3002)  # each cancel answered after it is done
    kept = engines[0] if how != "release" else None
    cancel_everything(engines, how)
    # The release of `kept` as the test ends cancels what the listing names until its deadline.
    vth.set_cancel_all_deadline(DEADLINE)
    state = {o["id"]: o["status"] for o in venue.orders}
    assert [state[i] for i in mine] == ["canceled", "canceled"]
    if listing != "endless":
        # The deadline cut the cancels of what the listing names short: foreign orders rest
        # still, so that the engine's own were not reached by way of the listing.
        assert any(state[i] != "canceled" for i in foreign)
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
EVENT_ORDERS = "/portfolio/events/orders"


def accepted(order_id):
    return resp(201, json={"order_id": order_id, "fill_count": "0.00", "remaining_count": "2.00", "ts_ms": 1})


def canceled(order_id, **kw):
    return resp(200, json={"order_id": order_id, "reduced_by": "2.00", "ts_ms": 1}, **kw)


def listing(*rows):
    return resp(json={"orders": [{"order_id": i, "ticker": t, "status": "resting"} for i, t in rows], "cursor": ""})


@pytest.mark.parametrize("failure", [resp(503, body="busy"), resp(500, body="boom"), resp(200, disconnect=True),
                                     canceled("k-1", delay=600)],
                         ids=["503", "500", "dropped", "timed out"])
@pytest.mark.parametrize("how", ["cancel_all", "cancel_market"])
def test_a_failed_cancel_leaves_the_order_open_though_a_lagging_listing_omits_it(fake_http, tmp_path, short_deadline,
                                                                                 how, failure):
    api = fake_http()
    api.route("POST", EVENT_ORDERS, accepted("k-1"))
    api.route("GET", ORDERS, listing())  # lags behind the order just placed
    api.route("GET", "/portfolio/fills", resp(json={"fills": [], "cursor": ""}))  # none: nothing filled
    api.route("DELETE", EVENT_ORDERS + "/k-1", [failure, canceled("k-1")])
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
    assert len(api.requests_to("DELETE", EVENT_ORDERS + "/k-1")) == 2


def test_a_market_cancel_reaches_only_that_markets_rows(fake_http, tmp_path):
    api = fake_http()
    api.route("POST", EVENT_ORDERS, [accepted("k-a"), accepted("k-b")])
    # A listing that ignores the ticker filter: every resting order of the account.
    api.route("GET", ORDERS, listing(("x-b", B["id"]), ("x-a", A["id"]), ("k-b", B["id"]), ("k-a", A["id"])))
    for i in ("k-a", "k-b", "x-a", "x-b"):
        api.route("DELETE", f"{EVENT_ORDERS}/{i}", canceled(i))
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **KALSHI.engine(api.url))
    mine_a = e.submit_order(order("kalshi", A, 2))
    mine_b = e.submit_order(order("kalshi", B, 3))
    assert e.cancel_market(A["id"]) == 2
    assert sorted(q.path for q in api.requests if q.method == "DELETE") == [f"{EVENT_ORDERS}/k-a", f"{EVENT_ORDERS}/x-a"]
    assert [q.query for q in api.requests_to("GET", ORDERS)] == [f"ticker={A['id']}&status=resting&limit=1000&subaccount=0"]
    assert [o.id for o in e.open_orders()] == [mine_b]
    assert vth.engine_order(e, mine_a).status == vt.OrderStatus.Canceled


# ---------------------------------------------------------------------------
# The same against the stateful fakes of Robinhood, Coinbase and Interactive Brokers, their
# listings scripted: one that lags, and one that ignores the market it was asked for

# Each venue's listing of `orders` (the fake's records) as the venue writes it, and how many
# reads of it one cancel makes (Robinhood one per open state, IBKR its first call and then
# the list).
LISTING_READS = {"robinhood": 2, "coinbase": 1, "ibkr": 2}
IBKR_ACCOUNT = "DU1234567"  # the fake gateway's account, the engine's exchange_secret


def listing_of(name, orders):
    if name == "robinhood":
        return {"next": None, "previous": None, "results": [robinhood.order_json(o, []) for o in orders]}
    if name == "coinbase":
        return {"orders": [{"order_id": o["id"], "product_id": o["symbol"], "status": "OPEN",
                            "side": o["side"].upper()} for o in orders], "has_next": False, "cursor": ""}
    return {"orders": [{"acct": IBKR_ACCOUNT, "orderId": int(o["id"]),
                        "conid": int(o["symbol"]), "status": "Submitted", "side": o["side"].upper(),
                        "totalSize": o["qty"], "filledQuantity": 0.0} for o in orders], "snapshot": True}


def script_listing(venue, name, orders):
    venue.fault(LISTING[name], *[f"json:{json.dumps(listing_of(name, orders))}"] * LISTING_READS[name])


@pytest.mark.parametrize("how,failure", [("cancel_all", "503"), ("cancel_all", "drop"), ("cancel_all", "hang"),
                                         ("cancel_market", "503"), ("cancel_market", "drop")],
                         ids=["cancel_all-503", "cancel_all-dropped", "cancel_all-timed out", "cancel_market-503",
                              "cancel_market-dropped"])
@pytest.mark.parametrize("name", sorted(LISTING_READS))
def test_a_failed_cancel_stays_open_though_the_listing_omits_it(fake_http, tmp_path, short_deadline, name, how,
                                                                failure):
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "e.db")
    market = VENUES[name].markets[0]
    oid = e.submit_order(order(name, market, 2))
    script_listing(venue, name, [])  # lags behind the order just placed
    venue.fault(CANCELS[name], failure)  # nothing done at the venue
    assert (e.cancel_all() if how == "cancel_all" else e.cancel_market(market["id"])) == 0
    assert faults_left(venue, LISTING[name]) == 0 and faults_left(venue, CANCELS[name]) == 0
    # It rests at the venue still: listed open, in the engine and its journal.
    assert [o["id"] for o in venue.open_orders] == [oid]
    assert [o.id for o in e.open_orders()] == [oid]
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Submitted
    assert e.db_open_order_ids() == [oid]
    # A later cancel the venue confirms ends it.
    e.cancel(oid)
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Canceled


# Where the listing was asked for, and the part of its query naming the market (IBKR's list
# has no such filter: it names the account only).
LISTING_PATH = {"robinhood": "/crypto/trading/orders/", "coinbase": "/orders/historical/batch",
                "ibkr": "/iserver/account/orders"}
MARKET_FILTER = {"robinhood": "symbol={}", "coinbase": "product_ids={}", "ibkr": f"accountId={IBKR_ACCOUNT}"}


@pytest.mark.parametrize("name", sorted(LISTING_READS))
def test_a_market_cancel_reaches_only_that_markets_rows_whatever_the_listing_holds(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "m.db")
    a, b = VENUES[name].markets
    mine_a = e.submit_order(order(name, a, 2))
    mine_b = e.submit_order(order(name, b, 3))
    foreign_a = venue.rest_orders(a["id"], "buy", 1, a["price"], 2)
    foreign_b = venue.rest_orders(b["id"], "buy", 1, b["price"], 2)
    # A listing that ignores the market: every open order of the account, the other market's
    # first.
    script_listing(venue, name, sorted(venue.open_orders, key=lambda o: o["symbol"] != b["id"]))
    assert e.cancel_market(a["id"]) == 3
    assert faults_left(venue, LISTING[name]) == 0
    assert sorted(o["id"] for o in venue.open_orders) == sorted([mine_b, *foreign_b])
    assert {o["id"]: o["status"] for o in venue.orders if o["id"] in foreign_a} == dict.fromkeys(foreign_a, "canceled")
    assert [o.id for o in e.open_orders()] == [mine_b]
    assert vth.engine_order(e, mine_a).status == vt.OrderStatus.Canceled
    asked = [q.query for q in venue.requests_to("GET", LISTING_PATH[name])]
    assert asked and all(MARKET_FILTER[name].format(a["id"]) in q.split("&") for q in asked), asked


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
# one request per order, or the venue's own market cancel (Polymarket, Limitless), or one
# batch of the orders known (Coinbase).
MARKET_CANCEL = {"polymarket": ("cancel_market", 1), "limitless": ("cancel_all", 1), "coinbase": ("cancel", 1)}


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
