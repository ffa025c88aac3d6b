"""An Interactive Brokers order whose submission got no answer, looked up by the customer
order id it went out with (its cOID: the engine's provisional id), against the stateful
fake gateway: its order list shows the id as "order_ref" for the orders of the current
brokerage session, open or ended, and every open one; an order that ended in an earlier
session is named by its trades' "order_ref". The look-up is taken from the connector
directly (vth.connector_lookup); cancel() by the provisional id, cancel_all and the
release reach the order through it."""
import os
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import order
from exchanges.ibkr.ibkr_kit import ACCT, ibind_client
from exchanges.restart_kit import RISK, VENUES, child_session, engine
from fakes.venue import FakeVenue
from fakes.venues import ibkr

MARKET = "265598"
NEW = vt.OrderStatus.New


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "ibkr.json", ibkr, account=ACCT)


def unanswered(venue, fault, e=None):
    """An engine (`e`, or a new one) and an order of 4 whose answer the gateway drops (`fault`)."""
    e = e or vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["ibkr"].engine(venue.url))
    venue.fault("submit", fault)
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(order(MARKET, 4, 150.0))
    (o,) = e.open_orders()
    assert o.status == NEW
    return e, o


def venue_id(venue, o):
    (placed,) = [x for x in venue.orders if x["client_id"] == o.id]
    return placed["id"]


# What the gateway did with the order, and what the look-up says of it: (venue id or
# None, open, filled, reason).
CASES = [
    ("resting", "done_drop", lambda v, oid: None, (True, True, 0.0, "")),
    ("never placed", "drop", lambda v, oid: None, (False, False, 0.0, "")),
    ("filled", "done_drop", lambda v, oid: v.match(), (True, False, 4.0, "filled")),
    ("part filled", "done_drop", lambda v, oid: v.match(part=0.5), (True, True, 2.0, "")),
    ("canceled", "done_drop", lambda v, oid: v.end(oid), (True, False, 0.0, "canceled at the venue")),
    ("part filled, canceled", "done_drop", lambda v, oid: (v.match(part=0.5), v.end(oid)),
     (True, False, 2.0, "canceled at the venue")),
    ("inactive", "done_drop", lambda v, oid: ibkr.deactivate(v, oid), (True, False, 0.0, "inactive at the venue")),
    # The list holds the orders of the gateway's current session and every open one: an
    # order that ended before it is named by its trades, for seven days.
    ("filled, earlier session", "done_drop", lambda v, oid: (v.match(), ibkr.new_session(v)),
     (True, False, 4.0, "filled")),
    ("part filled, canceled, earlier session", "done_drop",
     lambda v, oid: (v.match(part=0.5), v.end(oid), ibkr.new_session(v)), (True, False, 2.0, "ended at the venue")),
    ("resting, earlier session", "done_drop", lambda v, oid: ibkr.new_session(v), (True, True, 0.0, "")),
    # Ended with no trade before the session: nothing of it rests or filled, and the
    # gateway can no longer tell it from an order never placed.
    ("canceled, earlier session", "done_drop", lambda v, oid: (v.end(oid), ibkr.new_session(v)),
     (False, False, 0.0, "")),
    # Placed after the client gave up on its request.
    ("placed late", "late:0.2", lambda v, oid: None, (True, True, 0.0, "")),
]


@pytest.mark.parametrize("case, fault, then, expected", CASES, ids=[c[0] for c in CASES])
def test_the_look_up_reads_what_the_gateway_holds(venue, case, fault, then, expected):
    e, o = unanswered(venue, fault)
    placed = None
    if fault != "drop":
        assert venue.host.wait_for(lambda: len(venue.orders) == 1)  # "late": placed after the answer was lost
        placed = venue_id(venue, o)
        then(venue, placed)
    found, is_open, filled, reason = expected
    assert vth.connector_lookup(e, o.id) == (placed if found else None, is_open, filled, reason)
    # The list was asked afresh (force=true, then the list).
    lists = venue.requests_to("GET", "/iserver/account/orders")
    assert [q.query for q in lists[-2:]] == [f"accountId={ACCT}&force=true", f"accountId={ACCT}"]
    # The engine's book is as it was: the look-up only reports.
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)]


def test_the_list_is_asked_as_ibind_asks_it(venue):
    e, o = unanswered(venue, "done_drop")
    vth.connector_lookup(e, o.id)
    client = ibind_client(venue)
    try:
        client.live_orders(force=True, account_id=ACCT)
        client.live_orders(account_id=ACCT)
    finally:
        client.close()
    *_, ours_force, ours, theirs_force, theirs = venue.requests_to("GET", "/iserver/account/orders")
    assert ours.query == theirs.query == f"accountId={ACCT}"
    # ibind writes Python's True; the gateway's documentation writes the flag true.
    assert ours_force.query == theirs_force.query.replace("True", "true") == f"accountId={ACCT}&force=true"


LISTED = 'json:{"orders": [], "snapshot": false}'  # the answer to the request with force=true


@pytest.mark.parametrize("fault, route, faults, error", [
    ("done_drop", "orders", ["503"], r"ibkr list orders failed \(503 Service Unavailable\): fault 503$"),
    ("done_drop", "orders", [LISTED, "503"], r"ibkr list orders failed \(503 Service Unavailable\): fault 503$"),
    ("done_drop", "orders", [LISTED, "drop", "drop"], r"ibkr list orders failed: "),
    ("done_drop", "orders", [LISTED, "garbage"], r"ibkr: order listing unreadable: <html>"),
    ("done_drop", "orders", [LISTED, 'json:{"error": "no account"}'],
     r'ibkr: order listing unreadable: \{"error": "no account"\}$'),
    # A list the gateway says it is still gathering does not tell an order it lacks.
    ("done_drop", "orders", [LISTED, LISTED], r"ibkr: order look-up: the gateway is still gathering"),
    ("drop", "orders", [LISTED, LISTED], r"ibkr: order look-up: the gateway is still gathering"),
    # Not in the list: the trades are asked, and must be read.
    ("drop", "fills", ["503"], r"ibkr: order look-up: trades failed \(503 Service Unavailable\): fault 503$"),
    ("drop", "fills", ["garbage"], r"ibkr: order look-up: trades unreadable: "),
    ("drop", "fills", ['json:{"error": "busy"}'], r'ibkr: order look-up: trades unreadable: \{"error": "busy"\}$'),
])
def test_a_look_up_that_cannot_tell_raises_and_changes_nothing(venue, fault, route, faults, error):
    e, o = unanswered(venue, fault)
    venue.fault(route, *faults)
    with pytest.raises(RuntimeError, match="^exchange error: " + error):
        vth.connector_lookup(e, o.id)
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)]
    venue.account.change(lambda s: s["faults"].clear())
    assert vth.connector_lookup(e, o.id)[0] == (venue_id(venue, o) if fault == "done_drop" else None)


def test_an_order_found_open_is_the_connectors_own(venue):
    e, o = unanswered(venue, "done_drop")
    oid = venue_id(venue, o)
    assert vth.connector_lookup(e, o.id)[:2] == (oid, True)
    # Its market's cancel reaches it by its id, the gateway's order list failing (and with
    # it every look-up by its customer order id).
    venue.fault("orders", *["503"] * 8)
    e.cancel_market(MARKET)
    assert venue.open_orders == []
    assert venue.requests_to("DELETE", f"/iserver/account/{ACCT}/order/{oid}") != []


def test_an_order_found_open_is_reached_by_the_cancel_of_every_order(venue):
    e, o = unanswered(venue, "done_drop")
    oid = venue_id(venue, o)
    assert vth.connector_lookup(e, o.id)[:2] == (oid, True)
    venue.fault("orders", *["503"] * 4)
    count, canceled, left_open, not_open = vth.connector_cancel_all(e)
    assert (count, canceled, left_open, not_open) == (1, [oid], [], [])
    assert venue.open_orders == []


@pytest.mark.parametrize("case", ["resting", "filled", "never placed"])
def test_cancel_by_the_provisional_id_finds_it_by_its_customer_order_id(venue, case):
    e, o = unanswered(venue, "drop" if case == "never placed" else "done_drop")
    if case == "filled":
        venue.match()
    if case == "never placed":
        # Not found: the row ends only once no request for it can still arrive.
        with pytest.raises(RuntimeError, match=rf"^order error: {o.id} is the provisional id .*: ibkr holds no open "
                                               r"order of it yet"):
            e.cancel(o.id)
        assert [x.id for x in e.open_orders()] == [o.id]
        vth.set_unanswered_window(e, 0)
    e.cancel(o.id)
    assert venue.open_orders == [] and e.open_orders() == []
    if case == "never placed":
        ended = vth.engine_order(e, o.id)
        assert (ended.status, ended.status_reason) == (vt.OrderStatus.Rejected, "not placed at the venue")
        return
    # Found: the engine's order is the gateway's, under its id (canceled there, or filled).
    (placed,) = venue.orders
    assert vth.engine_order(e, o.id) is None
    ended = vth.engine_order(e, placed["id"])
    assert (ended.status, ended.status_reason) == \
        ((vt.OrderStatus.Canceled, "user requested") if case == "resting" else (vt.OrderStatus.Filled, None))
    if case == "resting":
        assert placed["status"] == "canceled"
        assert venue.requests_to("DELETE", f"/iserver/account/{ACCT}/order/{placed['id']}") != []


def test_an_earlier_runs_order_is_found_from_its_journal_row(venue, tmp_path):
    # A run sends an order whose answer the gateway drops, and dies. A new engine on its
    # store lists it New under its provisional id; the gateway filled it meanwhile.
    db = tmp_path / "earlier.db"
    venue.fault("submit", "done_drop")
    body = f"""
try:
    e.submit_order(vt.OrderRequest({MARKET!r}, vt.Side.Long, vt.OrderSide.Buy, 4.0, 150.0))
except RuntimeError as x:
    print("UNKNOWN", x, flush=True)
os._exit(0)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="off")
    out = subprocess.run([sys.executable, "-c", child_session("ibkr", venue, db, body)], capture_output=True,
                         text=True, env=env, timeout=120).stdout
    assert out.startswith("UNKNOWN exchange error: "), out
    venue.match(part=0.5)
    e = engine("ibkr", venue, db)
    (row,) = e.db_open_orders()
    assert row.status == NEW
    (placed,) = venue.orders
    assert vth.connector_lookup(e, row.id) == (placed["id"], True, 2.0, "")
    e.cancel(row.id)
    assert venue.open_orders == []
    assert e.db_open_order_ids() == []
