"""An order its venue no longer holds open (expired, canceled outside the engine, filled)
ends in the engine and its journal once that venue's fills are booked: cancel() of it,
answered "not open" by the venue, returns None and ends it with reason "not open at the
venue" (Filled when its fills complete it), in a running engine as after a restart on the
store, on every venue whose connector reads that answer (Kalshi's and Limitless's 404,
Hyperliquid's "never placed, already canceled, or filled", Coinbase's UNKNOWN_CANCEL_ORDER,
Polymarket's "already canceled or matched", Alpaca's 422, IBKR's "doesn't exist",
Robinhood's 404). The cancels of many orders (cancel_all, cancel_market, the kill switch,
the release) end the orders their venue names not open the same way, and the release's
ERROR names none of them. An order the venue ended on its own (an IOC's rest, a DAY
order's expiry, one the IBKR gateway lists Cancelled or Inactive, one Robinhood lists
canceled, a Kalshi order answered canceled on arrival, one a Coinbase look-up finds
CANCELLED or EXPIRED) leaves with the next fill poll, with the venue's reason. Against the stateful fakes (fakes/venue.py), and the probe venue
for the connector's reports."""
import os
import sqlite3
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, child_session, engine, new_venue, order
from fakes import resp
from fakes.venues import alpaca, coinbase, ibkr, robinhood

NOT_OPEN = ["kalshi", "hyperliquid", "coinbase", "limitless", "polymarket", "alpaca", "ibkr", "robinhood"]

# What the venue did with an order of 4 before the cancel: (filled, then ended on its own).
HOW = {
    "expired": (0.0, True),
    "partly filled, then canceled at the venue": (2.0, True),
    "filled": (4.0, False),
}


def placed_by_a_killed_engine(name, venue, db, size=4.0, tif="GTC", sizes=None):
    """The id of an order of `size` (time in force `tif`) a child engine on `db` placed
    before it was killed (no release: its journal row stays open); with `sizes`, the ids
    of one order of each size, in order."""
    market = VENUES[name].markets[0]
    body = """
for size in {sizes!r}:
    oid = e.submit_order(vt.OrderRequest({m!r}, vt.Side.{side}, vt.OrderSide.Buy, size, {price!r}, token_id={token!r},
                                         time_in_force=vt.TimeInForce.{tif}, post_only=False))
    print("PLACED", oid, flush=True)
os._exit(0)
""".format(m=market["id"], side=market["side"], price=market["price"], token=market.get("token"),
           sizes=[float(q) for q in (sizes or [size])], tif=tif)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VANTREL_LOG="error")
    out = subprocess.run([sys.executable, "-c", child_session(name, venue, db, body)], capture_output=True, text=True,
                         env=env, timeout=120)
    ids = [ln.split()[1] for ln in out.stdout.splitlines() if ln.startswith("PLACED ")]
    assert len(ids) == len(sizes or [size]), out.stderr
    return ids if sizes else ids[0]


def three_orders_two_ended(name, venue, db, restarted):
    """Orders of 2, 3 and 4 on the venue's first market, placed by an engine on `db` (by a
    killed child engine when `restarted`: its journal rows stay open and no engine is
    returned); then the venue cancels the second on its own and fills the third. Returns
    the engine (None when restarted) and the three ids: resting, expired, filled."""
    if restarted:
        e, ids = None, placed_by_a_killed_engine(name, venue, db, sizes=[2, 3, 4])
    else:
        e = engine(name, venue, db)
        ids = [e.submit_order(order(name, VENUES[name].markets[0], n)) for n in (2, 3, 4)]
    rests, expired, filled = ids
    assert venue.end(expired)
    venue.fill(filled, 4.0)
    return e, rests, expired, filled


def held(e):
    return sum(p.size for p in e.positions())


def journalled(db, oid):
    """(status, reason, filled size) of the latest journal row of the order `oid`."""
    con = sqlite3.connect(str(db))
    try:
        return con.execute("SELECT status, status_reason, filled_size FROM order_events WHERE order_id = ? "
                           "ORDER BY id DESC LIMIT 1", (oid,)).fetchone()
    finally:
        con.close()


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
    whole = filled == 4.0
    assert journalled(db, oid) == (("filled", None, 4.0) if whole else ("canceled", "not open at the venue", filled))
    if not restarted:
        mine = vth.engine_order(e, oid)
        assert mine.filled_size == filled
        assert (mine.status, mine.status_reason) == \
            ((vt.OrderStatus.Filled, None) if whole else (vt.OrderStatus.Canceled, "not open at the venue"))
    # Another cancel of it: this run's order, which the engine holds ended, is asked of the
    # venue, whose answer raises; an earlier run's, which only the journal holds ended now,
    # raises that, sending nothing.
    sent = len(venue.host.requests)
    with pytest.raises(RuntimeError) as err:
        e.cancel(oid)
    if restarted:
        assert str(err.value).startswith(f"order error: {oid} is not open: the journal holds it "
                                          f"{'filled' if whole else 'canceled'} on {name} (")
        assert len(venue.host.requests) == sent
    else:
        assert str(err.value).startswith("exchange error: ")
    del e
    assert engine(name, venue, db).db_open_order_ids() == []


@pytest.mark.parametrize("name, listed", [(name, True) for name in NOT_OPEN] +
                         [(name, False) for name in ("alpaca", "ibkr", "coinbase", "hyperliquid")])
def test_an_amendment_of_an_order_the_venue_filled_says_so_and_places_nothing(fake_http, tmp_path, name, listed):
    # The venue filled the order whole before the amendment's cancel reached it (Alpaca's
    # 422 "not cancelable", IBKR's "doesn't exist", Coinbase's ORDER_IS_FULLY_FILLED,
    # Hyperliquid's "already canceled, or filled", ...): its fills (or, not `listed` yet, its
    # look-up) say it filled, and the error says so and that nothing was amended, not that
    # the cancel failed.
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "amend.db")
    m = VENUES[name].markets[0]
    oid = e.submit_order(order(name, m, 4))
    if not listed:
        venue.lag_listing()
    venue.fill(oid, 4.0)
    placed = len(venue.orders)
    with pytest.raises(RuntimeError) as err:
        e.amend_order(oid, new_price=round(m["price"] * 0.98, 2))
    assert f"order {oid} filled at the venue before its cancel reached it: nothing was amended, nothing placed " \
           "(the venue answered: " in str(err.value)
    assert len(venue.orders) == placed
    if not listed:
        venue.list_fills()
        e.poll_fills()
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Filled
    assert held(e) == 4.0 and e.open_orders() == []


def test_an_alpaca_cancel_answered_422_leaves_an_order_its_look_up_finds_open(fake_http, tmp_path):
    # Alpaca answers 422 ("not cancelable") to a cancel of an order in a state it does not
    # cancel from at that instant, too: its look-up right after says "new", and the order
    # stays listed open, to be canceled again.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = engine("alpaca", venue, tmp_path / "422.db")
    oid = e.submit_order(order("alpaca", VENUES["alpaca"].markets[0], 4))
    venue.fault("cancel", "422")
    with pytest.raises(RuntimeError, match=r"alpaca cancel failed \(422 .*; the order is open there \(status new\)$"):
        e.cancel(oid)
    assert [o.id for o in e.open_orders()] == [oid] and e.db_open_order_ids() == [oid]
    assert e.cancel(oid) is None
    assert e.open_orders() == [] and venue.open_orders == []
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Canceled


def test_the_release_names_only_the_orders_that_may_rest(fake_http, tmp_path, own_log):
    # A Hyperliquid market order answered filled whole (its fills not listed yet) is still
    # open in the engine at its release, and its cancel fails there as a resting order's
    # does: only the resting one may still rest at the venue, and only it is named.
    venue = new_venue("hyperliquid", fake_http(), tmp_path, ioc_fill="mark", marks={"ETH": 3000.0})
    e = engine("hyperliquid", venue, tmp_path / "drop.db")
    venue.lag_listing()
    market = e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, vt.OrderSide.Buy, 0.01, 0.0,
                                            order_type=vt.OrderType.Market))
    resting = e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, vt.OrderSide.Buy, 0.01, 2900.0))
    assert sorted(o.id for o in e.open_orders()) == sorted([market, resting])
    venue.fault("exchange", *['json:{"status": "err", "response": "busy"}'] * 4)
    own_log.before_release()
    del e
    (left,) = [ln for ln in own_log.release_errors() if "orders left open at the venue on engine drop" in ln]
    assert resting in left and market not in left, left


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


# The calls that cancel many orders at once, per venue: Kalshi's and Polymarket's every one
# of them (the release: the engine dropped, its journal read by the next engine on the
# store), in a running engine and on an earlier run's orders after a restart.
ACROSS = [(name, op, restarted) for name in ("kalshi", "polymarket")
          for op in ("cancel_all", "cancel_market", "kill switch", "release") for restarted in (False, True)]
ACROSS += [(name, "cancel_all", restarted) for name in ("alpaca", "ibkr", "robinhood") for restarted in (False, True)]
ACROSS += [("limitless", "cancel_market", True)]
# Where an order ends with a reason of its own: Limitless's market cancel answers a count,
# naming no order, so an earlier run's resting order it reached ends as one the venue no
# longer holds.
RESTING_AS = {("limitless", "cancel_market", True): "not open at the venue"}


@pytest.mark.parametrize("name, op, restarted", ACROSS)
def test_the_cancels_across_orders_end_what_the_venue_no_longer_holds(fake_http, tmp_path, own_log, name, op,
                                                                      restarted):
    # Of three orders, the venue canceled one on its own (outside the engine) and filled
    # another: each call's answer names them not open (Kalshi, IBKR, Robinhood: the answer of
    # its own cancel, sent at once for every order known; Polymarket: its own cancel of an
    # order the venue's answer does not name; Alpaca: the cancel's 422), or, for an earlier
    # run's orders, a cancel that reached every order the venue held open does not name
    # them. They end once
    # the venue's fills are booked, the filled one Filled. Only the resting one is canceled.
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "all.db"
    market = VENUES[name].markets[0]
    e, rests, expired, filled = three_orders_two_ended(name, venue, db, restarted)
    if restarted:
        e = engine(name, venue, db)
        assert sorted(e.db_open_order_ids()) == sorted([rests, expired, filled])
    if op == "cancel_all":
        assert e.cancel_all() == 1
    elif op == "cancel_market":
        assert e.cancel_market(market["id"]) == 1
    elif op == "kill switch":
        e.activate_kill_switch("halt")
    else:
        del e
        e = engine(name, venue, db)
        e.recover_state()
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    assert held(e) == 4.0
    reasons = {"cancel_all": "cancel_all", "cancel_market": "cancel_market", "kill switch": "cancel_all",
               "release": "cancel_all"}
    row = (name, op, restarted)
    assert [journalled(db, i) for i in (rests, expired, filled)] == [
        ("canceled", RESTING_AS.get(row, reasons[op]), 0.0),
        ("canceled", "not open at the venue", 0.0), ("filled", None, 4.0)]
    # Nothing the release or the kill switch logs at ERROR names an order the venue no longer holds.
    assert [ln for ln in own_log.read().splitlines() if "ERROR" in ln and (expired in ln or filled in ln)] == []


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


# ---------------------------------------------------------------------------
# Orders the venue ended on its own, learnt by a fill poll


def cancel_elsewhere(venue, oid):
    """A cancel made on the venue's own pages, which the engine never sent."""
    assert venue.end(oid)


# (venue, the fake's options, size, time in force, what the venue does once the order is
# placed, the size the venue filled, the reason the order ends with)
VENUE_ENDS = [
    # Alpaca executes an IOC order at once (0.4 of 1 found at its price) and cancels the rest;
    # a DAY order expires when the session ends (after a fill of half of it, or none).
    ("alpaca", {"ioc_fill": 0.4}, 1, "FAK", None, 0.4, "canceled at the venue"),
    ("alpaca", {}, 3, "Day", lambda v, oid: alpaca.expire_day_orders(v), 0.0, "expired at the venue"),
    ("alpaca", {}, 4, "Day", lambda v, oid: (v.fill(oid, 2.0), alpaca.expire_day_orders(v)), 2.0,
     "expired at the venue"),
    # The IBKR gateway lists it Cancelled, or Inactive.
    ("ibkr", {}, 4, "GTC", cancel_elsewhere, 0.0, "canceled at the venue"),
    ("ibkr", {}, 4, "GTC", lambda v, oid: ibkr.deactivate(v, oid), 0.0, "inactive at the venue"),
    ("ibkr", {}, 4, "GTC", lambda v, oid: (v.fill(oid, 2.0), cancel_elsewhere(v, oid)), 2.0, "canceled at the venue"),
    # Robinhood lists it in state canceled, with the executions it had.
    ("robinhood", {}, 1, "GTC", cancel_elsewhere, 0.0, "canceled at the venue"),
    ("robinhood", {}, 1, "GTC", lambda v, oid: (v.fill(oid, 0.25), cancel_elsewhere(v, oid)), 0.25,
     "canceled at the venue"),
    # Or in state failed.
    ("robinhood", {}, 1, "GTC", lambda v, oid: (v.fill(oid, 0.25), robinhood.fail(v, oid)), 0.25,
     "failed at the venue"),
    # Coinbase's fill listing says no order ended: the poll looks the order up (its status
    # CANCELLED or EXPIRED, its filled_size). An IOC order finds 1.5 of 4 in a thin book; a
    # resting one is canceled on the venue's pages, after a fill of half of it or none, or
    # expires.
    ("coinbase", {"ioc_fill": "mark", "marks": {"BTC-USD": 65000.0}, "depth": {"BTC-USD": 1.5}}, 4, "FAK", None,
     1.5, "canceled at the venue"),
    ("coinbase", {}, 4, "GTC", cancel_elsewhere, 0.0, "canceled at the venue"),
    ("coinbase", {}, 4, "GTC", lambda v, oid: (v.fill(oid, 2.0), cancel_elsewhere(v, oid)), 2.0,
     "canceled at the venue"),
    ("coinbase", {}, 4, "GTC", lambda v, oid: (v.fill(oid, 2.0), coinbase.expire(v, oid)), 2.0,
     "expired at the venue"),
]


@pytest.mark.parametrize("restarted", [False, True], ids=["running", "restarted"])
@pytest.mark.parametrize("name, options, size, tif, then, filled, reason", VENUE_ENDS)
def test_a_fill_poll_ends_the_orders_the_venue_ended(fake_http, tmp_path, name, options, size, tif, then, filled,
                                                     reason, restarted):
    venue = new_venue(name, fake_http(), tmp_path, **options)
    db = tmp_path / "ends.db"
    if restarted:
        oid = placed_by_a_killed_engine(name, venue, db, size, tif)
    else:
        e = engine(name, venue, db)
        market = VENUES[name].markets[0]
        oid = e.submit_order(vt.OrderRequest(market["id"], vt.Side.Long, vt.OrderSide.Buy, float(size),
                                             market["price"], time_in_force=getattr(vt.TimeInForce, tif),
                                             post_only=False))
    if then:
        then(venue, oid)
    assert venue.open_orders == []
    if restarted:
        e = engine(name, venue, db)
        assert e.db_open_order_ids() == [oid]
    e.poll_fills()
    # Gone from the open orders, with the venue's reason and what it filled, its fills booked.
    assert e.open_orders() == [] and e.status().open_orders == 0 and e.db_open_order_ids() == []
    assert held(e) == pytest.approx(filled)
    assert journalled(db, oid) == ("canceled", reason, pytest.approx(filled))
    if not restarted:
        mine = vth.engine_order(e, oid)
        assert (mine.status, mine.status_reason, mine.filled_size) == (vt.OrderStatus.Canceled, reason,
                                                                       pytest.approx(filled))
    # Ended once: the next cancel of every order finds nothing of it to cancel.
    assert e.cancel_all() == 0


# (time in force, the part of its 4 contracts the order finds at its price at once, what
# it fills, its end)
AT_ONCE = [
    ("FAK", 0.0, 0.0, (vt.OrderStatus.Canceled, "canceled at the venue")),
    ("FAK", 0.5, 2.0, (vt.OrderStatus.Canceled, "canceled at the venue")),
    ("FAK", 1.0, 4.0, (vt.OrderStatus.Filled, None)),
    ("FOK", 0.5, 0.0, (vt.OrderStatus.Canceled, "canceled at the venue")),
    ("FOK", 1.0, 4.0, (vt.OrderStatus.Filled, None)),
]


@pytest.mark.parametrize("tif, part, filled, end", AT_ONCE)
def test_a_kalshi_order_answered_canceled_on_arrival_ends_with_the_next_poll(fake_http, tmp_path, tif, part, filled,
                                                                             end):
    # Kalshi answers an immediate-or-cancel (or fill-or-kill) order that did not fill whole
    # "canceled": nothing of it rests. The next fill poll books what it filled, then ends it.
    venue = new_venue("kalshi", fake_http(), tmp_path, ioc_fill=part)
    e = engine("kalshi", venue, tmp_path / "ioc.db")
    market = VENUES["kalshi"].markets[0]
    oid = e.submit_order(vt.OrderRequest(market["id"], vt.Side.Yes, vt.OrderSide.Buy, 4.0, market["price"],
                                         time_in_force=getattr(vt.TimeInForce, tif), post_only=False))
    assert venue.open_orders == []
    assert e.poll_fills() == (1 if filled else 0)
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    mine = vth.engine_order(e, oid)
    assert ((mine.status, mine.status_reason), mine.filled_size) == (end, filled)
    assert held(e) == filled
    # Nothing of it is left to cancel: no cancel is sent for it.
    assert e.cancel_all() == 0
    assert venue.requests_to("DELETE", f"/portfolio/orders/{oid}") == []


# (time in force, the part of its 0.04 the order finds at its price at once, what it fills,
# its end)
HL_AT_ONCE = [
    ("FAK", 0.5, 0.02, (vt.OrderStatus.Canceled, "canceled at the venue")),
    ("FOK", 0.5, 0.02, (vt.OrderStatus.Canceled, "canceled at the venue")),  # sent as IOC
    ("FAK", 1.0, 0.04, (vt.OrderStatus.Filled, None)),
]


@pytest.mark.parametrize("tif, part, filled, end", HL_AT_ONCE)
def test_a_hyperliquid_order_filled_at_once_ends_with_the_poll_of_its_fills(fake_http, tmp_path, tif, part, filled,
                                                                            end):
    # Hyperliquid answers an order that may not rest "filled" with the `totalSz` it took:
    # below its size, the venue canceled the rest. The fill poll that books that much ends
    # the order; one that books none of it (its request failed) leaves it open.
    venue = new_venue("hyperliquid", fake_http(), tmp_path, ioc_fill=part)
    db = tmp_path / "ioc.db"
    e = engine("hyperliquid", venue, db)
    oid = e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.04, 65000.0,
                                         time_in_force=getattr(vt.TimeInForce, tif), post_only=False))
    assert venue.open_orders == []
    venue.fault("fills", "503")
    assert e.poll_fills() == 0
    assert [o.id for o in e.open_orders()] == [oid]
    assert e.poll_fills() == 1
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    mine = vth.engine_order(e, oid)
    assert ((mine.status, mine.status_reason), mine.filled_size) == (end, filled)
    assert held(e) == filled
    # Nothing of it is left to cancel: no cancel is sent for it.
    assert e.cancel_all() == 0
    assert [r for r in venue.requests_to("POST", "/exchange") if r.json()["action"]["type"] != "order"] == []

@pytest.mark.parametrize("how", ["canceled at the venue", "filled"])
def test_a_limitless_market_cancel_falls_back_to_cancels_answered_not_open(fake_http, tmp_path, how):
    # The venue's cancel of the market fails (503, nothing done): the connector cancels the
    # market's orders one by one, and the venue answers 404 for the one it no longer holds.
    venue = new_venue("limitless", fake_http(), tmp_path)
    db = tmp_path / "ll.db"
    e = engine("limitless", venue, db)
    market = VENUES["limitless"].markets[0]
    oid = e.submit_order(order("limitless", market, 4))
    if how == "filled":
        venue.fill(oid, 4.0)
    else:
        assert venue.end(oid)
    venue.fault("cancel_all", "503")
    assert e.cancel_market(market["id"]) == 0
    assert len(venue.requests_to("DELETE", f"/orders/{oid}")) == 1
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert journalled(db, oid) == (("filled", None, 4.0) if how == "filled" else
                                   ("canceled", "not open at the venue", 0.0))
    assert held(e) == (4.0 if how == "filled" else 0.0)
