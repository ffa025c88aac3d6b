"""An order its venue no longer holds open (expired, canceled outside the engine, filled)
ends in the engine and its journal once that venue's fills are booked: cancel() of it,
answered "not open" by the venue, returns None and ends it with reason "not open at the
venue" (Filled when its fills complete it), in a running engine as after a restart on the
store. Against the stateful fakes (fakes/venue.py) of the venues whose connectors read
that answer: Kalshi's 404, Hyperliquid's "never placed, already canceled, or filled",
Coinbase's UNKNOWN_CANCEL_ORDER. A connector that says so in a cancel-all's report, or in a
fill poll's report of the orders the venue ended on its own, has them end the same way."""
import os
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, child_session, engine, new_venue, order
from fakes import resp

NOT_OPEN = ["kalshi", "hyperliquid", "coinbase"]

# What the venue did with an order of 4 before the cancel: (filled, then ended on its own).
HOW = {
    "expired": (0.0, True),
    "partly filled, then canceled at the venue": (2.0, True),
    "filled": (4.0, False),
}


def placed_by_a_killed_engine(name, venue, db):
    """The id of an order a child engine on `db` placed before it was killed (no release:
    its journal row stays open)."""
    body = """
oid = e.submit_order(vt.OrderRequest({m!r}, vt.Side.{side}, vt.OrderSide.Buy, 4.0, {price!r}))
print("PLACED", oid, flush=True)
os._exit(0)
""".format(m=VENUES[name].markets[0]["id"], side=VENUES[name].markets[0]["side"], price=VENUES[name].markets[0]["price"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="error")
    out = subprocess.run([sys.executable, "-c", child_session(name, venue, db, body)], capture_output=True, text=True,
                         env=env, timeout=120)
    words = out.stdout.split()
    assert words[:1] == ["PLACED"], out.stderr
    return words[1]


def held(e):
    return sum(p.size for p in e.positions())


@pytest.mark.parametrize("restarted", [False, True], ids=["running", "restarted"])
@pytest.mark.parametrize("how", sorted(HOW))
@pytest.mark.parametrize("name", NOT_OPEN)
def test_a_cancel_answered_not_open_ends_the_order_after_its_fills(fake_http, tmp_path, name, how, restarted):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "ended.db"
    filled, ended = HOW[how]
    if restarted:
        oid = placed_by_a_killed_engine(name, venue, db)
    else:
        e = engine(name, venue, db)
        oid = e.submit_order(order(name, VENUES[name].markets[0], 4))
    if filled:
        venue.fill(oid, filled)
    if ended:
        assert venue.end(oid)
    assert venue.open_orders == []
    if restarted:
        e = engine(name, venue, db)
        assert e.db_open_order_ids() == [oid]
    assert e.cancel(oid) is None
    assert held(e) == filled  # its fills booked first
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    if not restarted:
        mine = vth.engine_order(e, oid)
        assert mine.filled_size == filled
        assert (mine.status, mine.status_reason) == \
            ((vt.OrderStatus.Filled, None) if filled == 4.0 else (vt.OrderStatus.Canceled, "not open at the venue"))
    # Another cancel of it: the engine holds it ended, the venue's answer raises.
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.cancel(oid)
    del e
    assert engine(name, venue, db).db_open_order_ids() == []


def test_a_cancel_whose_fill_poll_falls_short_raises_and_the_next_poll_ends_it(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "short.db")
    oid = e.submit_order(order("kalshi", VENUES["kalshi"].markets[0], 4))
    venue.fill(oid, 1.0)
    venue.end(oid)
    venue.fault("fills", "503")
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi cancel failed \(404 Not Found\): .*kalshi holds "
                                           r"no open order of it; its fills could not all be read"):
        e.cancel(oid)
    assert [o.id for o in e.open_orders()] == [oid] and e.db_open_order_ids() == [oid]
    assert e.poll_fills() == 1
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    mine = vth.engine_order(e, oid)
    assert (mine.status, mine.status_reason, mine.filled_size) == (vt.OrderStatus.Canceled, "not open at the venue", 1.0)


@pytest.mark.parametrize("op", ["cancel_all", "cancel_market", "kill switch"])
def test_the_cancels_across_orders_end_what_the_venue_no_longer_holds(fake_http, tmp_path, op):
    # Kalshi's cancel-all cancels the orders its connector tracks one by one: the venue's 404
    # for one it ended is "not open", and that order ends once its fills are booked.
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "all.db")
    market = VENUES["kalshi"].markets[0]
    rests, expired, filled = (e.submit_order(order("kalshi", market, n)) for n in (2, 3, 4))
    venue.end(expired)
    venue.fill(filled, 4.0)
    if op == "cancel_all":
        assert e.cancel_all() == 1
    elif op == "cancel_market":
        assert e.cancel_market(market["id"]) == 1
    else:
        e.activate_kill_switch("halt")
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert held(e) == 4.0
    assert vth.engine_order(e, rests).status == vt.OrderStatus.Canceled
    assert vth.engine_order(e, filled).status == vt.OrderStatus.Filled
    assert vth.engine_order(e, expired).status_reason == "not open at the venue"


def test_orders_a_fill_poll_says_ended_leave_once_a_whole_poll_is_booked(fake_http):
    # A connector that learns from its fill poll that the venue ended orders on its own (an
    # IOC's rest, a DAY order's expiry) hands them to the engine after the poll's fills:
    # each ends with the venue's reason, unless its fills completed it (Filled). A poll that
    # read only part of the listing ends nothing; the next whole one ends what it told.
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": i}) for i in ("ioc", "day", "whole")])
    e = vt.Engine(risk_config=vt.RiskConfig(dedup_window_ms=0))
    vth.attach_probe_venue(e, "kalshi", f.url, "k")
    for size in (10.0, 5.0, 2.0):
        e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, size, 0.5), exchange="kalshi")
    listing = [{"fill_id": "f1", "order_id": "ioc", "market": "M", "price": 0.5, "size": 4.0},
               {"order_id": "ioc", "ended": "canceled at the venue"},
               {"order_id": "day", "ended": "expired at the venue"},
               {"fill_id": "f2", "order_id": "whole", "market": "M", "price": 0.5, "size": 2.0},
               {"order_id": "whole", "ended": "canceled at the venue"}]
    f.route("GET", "/fills", [resp(200, json=listing), resp(200, json=[])])
    assert e.poll_fills() == 2
    states = {i: (vth.engine_order(e, i).status, vth.engine_order(e, i).status_reason) for i in ("ioc", "day", "whole")}
    assert states == {"ioc": (vt.OrderStatus.Canceled, "canceled at the venue"),
                      "day": (vt.OrderStatus.Canceled, "expired at the venue"),
                      "whole": (vt.OrderStatus.Filled, None)}
    assert vth.engine_order(e, "ioc").filled_size == 4.0
    assert e.open_orders() == [] and e.status().open_orders == 0


def test_a_cancel_all_of_the_frame_ends_the_orders_its_venue_says_are_not_open(fake_http):
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": i}) for i in ("a", "b", "c")])
    e = vt.Engine(risk_config=vt.RiskConfig(dedup_window_ms=0))
    vth.attach_probe_venue(e, "kalshi", f.url, "k")
    for size in (1.0, 2.0, 3.0):
        e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, size, 0.5), exchange="kalshi")
    f.route("DELETE", "/orders", resp(200, json={"canceled": ["a"], "not_canceled": [], "not_open": ["b", "c"]}))
    f.route("GET", "/fills", resp(200, json=[{"fill_id": "f1", "order_id": "c", "market": "M", "price": 0.5,
                                              "size": 3.0}]))
    assert e.cancel_all() == 1
    states = {i: (vth.engine_order(e, i).status, vth.engine_order(e, i).status_reason) for i in "abc"}
    assert states == {"a": (vt.OrderStatus.Canceled, "cancel_all"), "b": (vt.OrderStatus.Canceled, "not open at the venue"),
                      "c": (vt.OrderStatus.Filled, None)}
    assert len(f.requests_to("GET", "/fills")) == 1  # the venue's fills were read before the ends
