"""What each cancel call reports is what the venue did, against stateful fakes answering
as the venues document (fakes/venue.py): a cancel the venue refuses inside a 2xx raises
and changes nothing; a cancel-all marks Canceled exactly the orders the venue canceled;
a listing or an answer a connector cannot read never stands for "nothing open"; an
amendment whose fill poll fell short places nothing; and the recovery recipe (kill -9,
restart, cancel every id db_open_order_ids() lists) leaves nothing open at two venues."""
import os
import signal
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, engine, new_venue, order
from fakes.server import resp

CANCELED, OPEN = vt.OrderStatus.Canceled, vt.OrderStatus.Submitted


def live(name, venue, db=None):
    if db is not None:
        return engine(name, venue, db)
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))


def market(name, i=0):
    return VENUES[name].markets[i]


def statuses(e, ids):
    return [vth.engine_order(e, i).status for i in ids]


# ---------------------------------------------------------------------------
# One order


@pytest.mark.parametrize("name, fault, reason", [
    # A venue's "not open" (Polymarket's "already canceled or matched" in `not_canceled`,
    # Kalshi's 404): no refusal, the order ends as its fills leave it.
    ("polymarket", None, None),
    ("kalshi", None, None),
    # A refusal by status: the order stays as it was.
    ("kalshi", "500", "kalshi cancel failed (500 Internal Server Error): "),
])
def test_a_cancel_the_venue_refuses_raises_and_changes_nothing(fake_http, tmp_path, name, fault, reason):
    venue = new_venue(name, fake_http(), tmp_path)
    e = live(name, venue)
    oid = e.submit_order(order(name, market(name), 3))
    venue.match(part=1.0)  # the venue filled it; the engine has not polled yet
    if fault:
        venue.fault("cancel", fault)
    if reason is None:
        # Its fill is booked by the poll the answer calls for: Filled, not Canceled.
        assert e.cancel(oid) is None
        assert statuses(e, [oid]) == [vt.OrderStatus.Filled]
        assert e.poll_fills() == 0
        return
    with pytest.raises(RuntimeError) as err:
        e.cancel(oid)
    assert str(err.value).startswith("exchange error: " + reason.format(id=oid)), str(err.value)
    assert statuses(e, [oid]) == [OPEN]
    # The refused cancel left it for its fill: polled, it is Filled, not Canceled.
    assert e.poll_fills() == 1
    assert statuses(e, [oid]) == [vt.OrderStatus.Filled]


def test_an_unknown_id_is_refused_by_the_venue(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = live("polymarket", venue)
    with pytest.raises(RuntimeError, match="^exchange error: polymarket cancel refused for order no-such-order: "):
        e.cancel("no-such-order")


@pytest.mark.parametrize("case", ["refused", "filled at the venue"])
def test_an_amendment_whose_cancel_is_refused_sends_nothing(fake_http, tmp_path, case):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = live("polymarket", venue)
    oid = e.submit_order(order("polymarket", market("polymarket"), 5))
    if case == "refused":
        # The venue refuses the cancel (a key it does not take): the order rests there as before.
        venue.host.route("DELETE", "/order", resp(401, json={"error": "Unauthorized/Invalid api key"}))
        error, status, resting = r"^exchange error: polymarket cancel rejected \(401 Unauthorized\): ", OPEN, 1
    else:
        # Filled meanwhile: the venue holds no open order of it. It ends Filled, its fill
        # booked first; the amendment raises all the same, saying so, having replaced nothing.
        venue.match(part=1.0)
        error = (rf"^exchange error: amend_order: order {oid} filled at the venue before its cancel reached it: "
                 rf"nothing was amended, nothing placed \(the venue answered: polymarket cancel refused for order "
                 rf"{oid}: order can't be found - already canceled or matched\)$")
        status, resting = vt.OrderStatus.Filled, 0
    with pytest.raises(RuntimeError, match=error):
        e.amend_order(oid, new_price=0.45)
    assert len(venue.orders) == 1 and len(venue.requests_to("POST", "/order")) == 1
    assert len(venue.open_orders) == resting
    assert statuses(e, [oid]) == [status]


# ---------------------------------------------------------------------------
# An amendment sized from fills it could read, or none


@pytest.mark.parametrize("fault", ["500", "429", "garbage", "drop"])
def test_an_amendment_whose_fill_poll_fails_places_nothing(fake_http, tmp_path, fault):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live("kalshi", venue)
    oid = e.submit_order(order("kalshi", market("kalshi"), 5))
    venue.fill(oid, 3)
    venue.fault("fills", *[fault] * 8)
    with pytest.raises(RuntimeError) as err:
        e.amend_order(oid, new_price=0.55)
    text = str(err.value)
    assert text.startswith(f"exchange error: amend_order: order {oid} is canceled at the venue, but its fills could "
                           "not be read ("), text
    assert "no replacement was placed" in text
    # Nothing was placed for the rest: the venue holds no open order, only the old one canceled.
    assert [(o["id"], o["status"]) for o in venue.orders] == [(oid, "canceled")]
    assert statuses(e, [oid]) == [CANCELED] and e.open_orders() == []
    # Its fill comes with a later poll, booked once.
    venue.account.change(lambda s: s["faults"].clear())
    assert e.poll_fills() == 1
    assert vth.engine_order(e, oid).filled_size == 3.0


# ---------------------------------------------------------------------------
# Cancel-all: exactly what the venue canceled


def test_polymarket_counts_and_marks_the_ids_its_answer_names(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = live("polymarket", venue)
    ids = [e.submit_order(order("polymarket", market("polymarket", i % 2), 2 + i)) for i in range(3)]
    venue.fill(ids[1], 3)  # filled at the venue, not yet polled: the cancel-all does not name it
    assert e.cancel_all() == 2
    # Its own cancel says it is not open: the venue's fills are read, and it ends Filled.
    assert statuses(e, ids) == [CANCELED, vt.OrderStatus.Filled, CANCELED]
    assert vth.engine_order(e, ids[1]).filled_size == 3.0
    assert e.poll_fills() == 0


@pytest.mark.parametrize("name, route, fault", [
    ("polymarket", "cancel_all", "garbage"),   # a cancel-all answer that says nothing
    ("alpaca", "cancel_all", "garbage"),
    ("robinhood", "fills", "garbage"),         # Robinhood's order listing, a 200 it cannot read
    ("ibkr", "orders", "garbage"),             # the gateway's order list
    ("ibkr", "orders", "503"),
])
def test_an_answer_it_cannot_read_is_not_nothing_open(fake_http, tmp_path, name, route, fault):
    venue = new_venue(name, fake_http(), tmp_path)
    e = live(name, venue)
    ids = [e.submit_order(order(name, market(name, i % 2), 1 + i)) for i in range(3)]
    venue.fault(route, fault)
    assert e.cancel_all() == 3
    assert venue.open_orders == []
    assert statuses(e, ids) == [CANCELED] * 3


def test_ibkr_lists_after_the_gateways_first_call_and_cancels_every_open_order(fake_http, tmp_path):
    venue = new_venue("ibkr", fake_http(), tmp_path)
    e = live("ibkr", venue)
    mine = [e.submit_order(order("ibkr", market("ibkr", i), 2)) for i in range(2)]
    other = venue.account.place(market("ibkr")["id"], "buy", 1.0, 10.0)  # placed by no engine
    assert e.cancel_all() == 3
    assert venue.open_orders == []
    listings = venue.requests_to("GET", "/iserver/account/orders")
    assert len(listings) == 2  # the first call, then the listing
    assert [o["status"] for o in venue.orders if o["id"] == other["id"]] == ["canceled"]
    assert statuses(e, mine) == [CANCELED, CANCELED]


@pytest.mark.parametrize("case", ["refused", "filled at the venue"])
def test_a_cancel_market_the_venue_refuses_in_part_marks_the_rest(fake_http, tmp_path, case):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = live("polymarket", venue)
    token = market("polymarket")
    ids = [e.submit_order(order("polymarket", token, n)) for n in (2, 3, 4)]
    if case == "refused":
        # The market cancel fails (nothing done), so each order is asked of on its own, and
        # the venue fails one of those cancels: that order stays open, there and here.
        venue.fault("cancel_market", "503")
        venue.fault("cancel", "503")
    else:
        venue.match(part=1.0, limit=1)  # the oldest filled at the venue: not open there
    assert e.cancel_market(token["id"]) == 2
    if case == "refused":
        (left,) = [o["id"] for o in venue.open_orders]
        assert statuses(e, ids) == [OPEN if i == left else CANCELED for i in ids]
        assert [o.id for o in e.open_orders()] == [left]
    else:
        assert statuses(e, ids) == [vt.OrderStatus.Filled, CANCELED, CANCELED]
        assert venue.open_orders == [] and e.open_orders() == []


# ---------------------------------------------------------------------------
# The recovery recipe, on two venues at once

TRADER = r"""
import sys, time
import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, order
pm_url, k_url, db = sys.argv[1:]
e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=db, **VENUES["polymarket"].engine(pm_url))
e.add_exchange("kalshi", **{k: v for k, v in VENUES["kalshi"].engine(k_url).items() if k != "exchange_type"})
for i in range(6):
    name = ("polymarket", "kalshi")[i % 2]
    e.submit_order(order(name, VENUES[name].markets[i % 2], 1 + i), exchange=name)
print("PLACED", flush=True)
time.sleep(600)
"""


def test_the_recovery_recipe_leaves_nothing_open_at_two_venues(fake_http, tmp_path):
    pm = new_venue("polymarket", fake_http(), tmp_path)
    ks = new_venue("kalshi", fake_http(), tmp_path)
    db = tmp_path / "two.db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="error")
    child = subprocess.Popen([sys.executable, "-c", TRADER, pm.url, ks.url, str(db)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "PLACED", child.stderr.read()
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(10)
    assert len(pm.open_orders) == 3 and len(ks.open_orders) == 3
    # One fills while no engine runs: its journal row stays open until its fill is booked.
    ks.match(part=1.0, limit=1)

    e = engine("polymarket", pm, db)
    e.add_exchange("kalshi", **{k: v for k, v in VENUES["kalshi"].engine(ks.url).items() if k != "exchange_type"})
    listed = set(e.db_open_order_ids())
    assert listed == {o["id"] for o in pm.orders + ks.orders}
    e.poll_fills()  # the fill made meanwhile completes its order: it leaves the open list
    for oid in e.db_open_order_ids():
        e.cancel(oid)  # each to the venue its journal row names
    assert pm.open_orders == [] and ks.open_orders == []
    assert e.db_open_order_ids() == []
    # The Kalshi orders were asked of Kalshi, none of Polymarket.
    kalshi_ids = {o["id"] for o in ks.orders}
    assert not kalshi_ids & {r.json()["orderID"] for r in pm.requests_to("DELETE", "/order")}


# ---------------------------------------------------------------------------
# A cancel of an earlier run's id, on two venues: the venue that holds it open, or a
# refusal that says how the journal holds it ended, sending nothing

EARLIER_RUN = r"""
import sys, time
import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, order
primary, other, primary_url, other_url, db = sys.argv[1:]
e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=db, **VENUES[primary].engine(primary_url))
e.add_exchange(other, **{k: v for k, v in VENUES[other].engine(other_url).items() if k != "exchange_type"})
ids = [e.submit_order(order(other, VENUES[other].markets[0], size), exchange=other) for size in (2, 3, 1)]
print("PLACED", *ids, flush=True)
sys.stdin.readline()  # the venue fills the first wholly and one of the second
assert e.poll_fills() == 2
e.cancel(ids[1])
print("ENDED", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("primary, other", [("hyperliquid", "coinbase"), ("polymarket", "kalshi")])
def test_a_cancel_of_an_earlier_runs_id_goes_where_it_is_open_or_says_how_it_ended(fake_http, tmp_path, primary,
                                                                                   other):
    first, second = new_venue(primary, fake_http(), tmp_path), new_venue(other, fake_http(), tmp_path)
    db = tmp_path / "two.db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="error")
    child = subprocess.Popen([sys.executable, "-c", EARLIER_RUN, primary, other, first.url, second.url, str(db)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = child.stdout.readline().split()
        assert line[:1] == ["PLACED"], child.stderr.read()
        filled, canceled, still_open = line[1:]
        second.fill(filled, 2.0)
        second.fill(canceled, 1.0)
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "ENDED", child.stderr.read()
    finally:
        os.kill(child.pid, signal.SIGKILL)  # the open order stays open at its venue and in the journal
        child.wait(10)

    e = engine(primary, first, db)
    e.add_exchange(other, **{k: v for k, v in VENUES[other].engine(second.url).items() if k != "exchange_type"})
    hosts = (first.host, second.host)
    for oid, held in [(filled, "filled on {} (2 of 2 filled)"),
                      (canceled, "canceled on {} (user requested; 1 of 3 filled)")]:
        sent = [len(h.requests) for h in hosts]
        with pytest.raises(RuntimeError) as err:
            e.cancel(oid)
        assert str(err.value) == (f"order error: {oid} is not open: the journal holds it {held.format(other)}; "
                                  "no cancel was sent")
        assert [len(h.requests) for h in hosts] == sent
    # The journal's open order goes to its own venue, not the primary one.
    sent = len(first.host.requests)
    assert e.cancel(still_open) is None
    assert [o["id"] for o in second.open_orders] == [] and len(first.host.requests) == sent
    assert e.db_open_order_ids() == []
