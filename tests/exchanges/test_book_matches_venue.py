"""The engine's book matches the venue's while threads trade against it: the kill switch
leaves no order at the venue and lets none through once it has returned; cancel_all,
cancel_market and check_lifecycle list Canceled only what the venue canceled, and leave
open what it still holds; an order on its way when a cancel covered it is canceled at
the venue once accepted, and stays Canceled across a restart; an amendment places only
what the venue left of the order.

Against the stateful Alpaca fake (fakes/venue.py) and the paper exchange; the races run
with fixed seeds, every thread joined within a bound (a thread still running fails the
test)."""
import functools
import gc
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, Matcher, engine, new_venue, order
from fakes.server import resp
from fakes.venues import alpaca

MARKETS = VENUES["alpaca"].markets
AAPL, MSFT = MARKETS


def live_engine(venue, db=None):
    if db is not None:
        return engine("alpaca", venue, db)
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))


def guarded_thread(errors, body, *args):
    """A daemon thread running `body(*args)`; what it raises goes to `errors` (its repr)."""
    def run():
        try:
            body(*args)
        except Exception as x:  # noqa: BLE001 - the caller asserts on `errors`
            errors.append(repr(x))

    return threading.Thread(target=run, daemon=True)


def join_all(threads, timeout=60.0):
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread did not end (deadlock?)"


def trade_while_canceling(e, op, market, trade, pause=0.0):
    """Runs `trade(i)` on 4 threads while another repeats `op` (cancel_all, cancel_market
    of `market` or check_lifecycle, `pause` seconds apart) until they end; returns what
    the threads raised."""
    cancel = {"cancel_all": e.cancel_all, "cancel_market": lambda: e.cancel_market(market),
              "check_lifecycle": e.check_lifecycle}[op]
    done = threading.Event()
    errors = []

    def cancel_until_done():
        while not done.is_set():
            cancel()
            if pause:
                time.sleep(pause)

    traders = [guarded_thread(errors, trade, i) for i in range(4)]
    canceller = guarded_thread(errors, cancel_until_done)
    canceller.start()
    for t in traders:
        t.start()
    join_all(traders)
    done.set()
    join_all([canceller])
    return errors


def _late_submit(account, request, delay):
    """The venue books an order only after `delay` seconds."""
    time.sleep(delay)
    return alpaca.submit(account, request)


def _slow_fills(account, marker, delay, request):
    """The venue's fill listing, answered after `delay` seconds; `marker` is made as the
    request arrives."""
    open(marker, "a").close()
    time.sleep(delay)
    return alpaca.fills(account, request)


def wait_until(pred, timeout=30.0):
    end = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.002)


# ---------------------------------------------------------------------------
# The kill switch


def late_booking_venue(fake_http, tmp_path):
    """An Alpaca fake that takes a moment to book each order (the switch meets orders on their
    way), and a live engine on it."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    venue.host.route("POST", "/v2/orders", functools.partial(_late_submit, venue.account, delay=0.01))
    return venue, live_engine(venue)


def halt_at_a_random_instant(e, venue, threads, rng, errors):
    """Starts `threads`, raises the kill switch once the venue holds a random number of their
    orders, and joins them: nothing of the engine rests at the venue once the switch has
    returned, and nothing more reaches it."""
    for t in threads:
        t.start()
    placed = rng.randint(3, 40)
    wait_until(lambda: len(venue.orders) >= placed or errors)
    e.activate_kill_switch("halt")
    booked_at_return = len(venue.orders)
    open_at_return = venue.open_orders
    join_all(threads)
    assert errors == []
    assert open_at_return == []
    assert len(venue.orders) == booked_at_return  # nothing reached the venue afterwards


@pytest.mark.parametrize("seed", range(6))
def test_kill_switch_leaves_no_order_at_the_venue_and_lets_none_through(fake_http, tmp_path, seed):
    venue, e = late_booking_venue(fake_http, tmp_path)
    rng = random.Random(seed)
    errors = []

    def trade(i):
        r = random.Random(seed * 100 + i)
        try:
            while True:
                try:
                    e.submit_order(order("alpaca", r.choice(MARKETS), r.randint(1, 5)))
                except ValueError as x:
                    if "duplicate order" in str(x):  # two threads' equal orders at once
                        continue
                    assert "kill switch active: halt" in str(x), str(x)
                    return
        except Exception as x:  # noqa: BLE001 - reported below
            errors.append(repr(x))

    traders = [threading.Thread(target=trade, args=(i,), daemon=True) for i in range(6)]
    halt_at_a_random_instant(e, venue, traders, rng, errors)
    assert e.open_orders() == [] and e.status().open_orders == 0
    assert {vth.engine_order(e, o["id"]).status for o in venue.orders} == {vt.OrderStatus.Canceled}


def test_kill_switch_on_paper_leaves_nothing_to_fill():
    # Orders that survived the switch would fill on the next tick: 200 runs of 4 threads.
    risk = vt.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e6,
                         rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000, dedup_window_ms=0)
    rng = random.Random(5)
    for run in range(200):
        e = vt.Engine(risk_config=risk)
        refused = []

        def trade(i):
            while True:
                try:
                    e.submit_order(vt.OrderRequest(f"m{i % 2}", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))
                except ValueError as x:
                    refused.append(str(x))
                    return

        traders = [threading.Thread(target=trade, args=(i,), daemon=True) for i in range(4)]
        for t in traders:
            t.start()
        placed = rng.randint(1, 30)
        wait_until(lambda: e.status().open_orders >= placed)
        e.activate_kill_switch("halt")
        assert e.tick("m0", 0.01) + e.tick("m1", 0.01) == 0, f"run {run}: an order outlived the switch"
        assert e.open_orders() == [], f"run {run}"
        join_all(traders)
        assert len(refused) == 4 and all("kill switch active: halt" in x for x in refused)
        assert e.tick("m0", 0.01) + e.tick("m1", 0.01) == 0, f"run {run}"


@pytest.mark.parametrize("seed", range(4))
def test_kill_switch_amid_amendments_brackets_and_routed_orders_leaves_nothing_at_the_venue(fake_http, tmp_path,
                                                                                            seed):
    # Threads amend their orders again and again (each a cancel, a fill poll and a new order,
    # all without the interpreter lock), send brackets and routed orders, while the venue
    # fills some: the switch, raised at a random instant, meets amendments at every step.
    # Once it returns nothing rests at the venue and nothing more reaches it.
    venue, e = late_booking_venue(fake_http, tmp_path)
    rng = random.Random(seed)
    errors = []

    def until_halted(body):
        def run(i):
            r = random.Random(seed * 100 + i)
            while True:
                try:
                    body(r)
                except ValueError as x:
                    if "kill switch active: halt" in str(x):
                        return
                    if "duplicate order" not in str(x) and "is not open" not in str(x):
                        raise
                except RuntimeError as x:
                    # An amendment whose order the venue filled or ended meanwhile (its cancel
                    # refused), or whose fills could not be read, places nothing: the next
                    # round goes on.
                    if "amend_order" not in str(x) and "cancel" not in str(x):
                        raise
        return run

    def amend(r):
        oid = e.submit_order(order("alpaca", r.choice(MARKETS), r.randint(2, 5)))
        for k in range(r.randint(1, 4)):
            oid = e.amend_order(oid, new_price=round(100 + r.random() * 50, 2))

    def bracket(r):
        m = r.choice(MARKETS)
        e.submit_bracket(order("alpaca", m, r.randint(1, 3)), m["price"] * 0.5, m["price"] * 2)

    def routed(r):
        e.submit_order_smart(order("alpaca", r.choice(MARKETS), r.randint(1, 3)))

    bodies = [amend, amend, amend, bracket, routed]
    threads = [guarded_thread(errors, until_halted(body), i) for i, body in enumerate(bodies)]
    with Matcher(venue, seed=seed, every=0.01):
        halt_at_a_random_instant(e, venue, threads, rng, errors)
    e.poll_fills()
    assert {vth.engine_order(e, o["id"]).status for o in venue.orders} <= {vt.OrderStatus.Canceled,
                                                                           vt.OrderStatus.Filled}
    assert e.open_orders() == []


# ---------------------------------------------------------------------------
# Cancels


@pytest.mark.parametrize("op", ["cancel_all", "cancel_market", "check_lifecycle"])
def test_canceled_in_the_engine_means_canceled_at_the_venue(fake_http, tmp_path, op):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = live_engine(venue, tmp_path / "book.db")
    if op == "check_lifecycle":
        e.set_market_expiry(AAPL["id"], time.time() + 120.0)
    def trade(i):
        r = random.Random(i)
        for n in range(25):
            try:
                e.submit_order(order("alpaca", MARKETS[(i + n) % 2], r.randint(1, 5)))
            except ValueError as x:  # two threads' equal orders at once
                assert "duplicate order" in str(x), str(x)

    assert trade_while_canceling(e, op, AAPL["id"], trade, pause=0.003) == []

    engine_open = {o.id for o in e.open_orders()}
    canceled = 0
    for placed in venue.orders:
        mine = vth.engine_order(e, placed["id"])
        assert mine is not None
        if placed["status"] == "open":
            assert placed["id"] in engine_open, f"{placed['id']} rests at the venue, listed {mine.status}"
        if mine.status == vt.OrderStatus.Canceled:
            canceled += 1
            assert placed["status"] == "canceled", f"{placed['id']} listed Canceled, {placed['status']} at the venue"
    assert canceled > 0
    # The journal says the same: what it holds open is what the engine lists open.
    assert set(e.db_open_order_ids()) == engine_open


@pytest.mark.parametrize("name", ["polymarket", "kalshi"])
@pytest.mark.parametrize("op", ["cancel_all", "cancel_market"])
def test_cancels_racing_submits_fills_and_polls_list_canceled_only_what_the_venue_canceled(fake_http, tmp_path,
                                                                                          name, op):
    # Four threads submit and poll while another cancels and a process of its own fills
    # at the venue: an order the venue filled before its cancel reached it is not named
    # canceled, and stays listed as the engine knows it (open until its fill is polled).
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "race.db"
    e = engine(name, venue, db)
    markets = VENUES[name].markets

    def trade(i):
        r = random.Random(i)
        for n in range(20):
            try:
                e.submit_order(order(name, markets[(i + n) % len(markets)], r.randint(1, 5)))
            except ValueError as x:  # two threads' equal orders at once
                assert "duplicate order" in str(x), str(x)
            if n % 4 == 0:
                e.poll_fills()

    with Matcher(venue, seed=3, every=0.003):
        assert trade_while_canceling(e, op, markets[0]["id"], trade, pause=0.003) == []
    e.poll_fills()
    engine_open = {o.id for o in e.open_orders()}
    journal_open = set(e.db_open_order_ids())
    canceled = 0
    for placed in venue.orders:
        mine = vth.engine_order(e, placed["id"])
        assert mine is not None
        if placed["status"] == "open":
            assert placed["id"] in engine_open | journal_open, f"{placed['id']} rests at the venue, listed {mine.status}"
        if mine.status == vt.OrderStatus.Canceled:
            canceled += 1
            assert placed["status"] == "canceled", f"{placed['id']} listed Canceled, {placed['status']} at the venue"
    assert canceled > 0
    assert journal_open == engine_open


@pytest.mark.parametrize("op", ["cancel_all", "cancel_market", "check_lifecycle"])
def test_on_paper_canceled_orders_never_fill_and_open_ones_do(op):
    # 20 rounds of 4 threads placing 30 orders each while another cancels; then a tick
    # that every resting buy reaches: an order listed Canceled gets no fill, and every
    # order listed open fills (none rests at the venue Canceled, none is canceled there
    # while listed open).
    risk = vt.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e6,
                         rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000, dedup_window_ms=0)
    for run in range(20):
        e = vt.Engine(risk_config=risk)
        if op == "check_lifecycle":
            e.set_market_expiry("m0", time.time() + 120.0)

        def trade(i):
            for n in range(30):
                e.submit_order(vt.OrderRequest(f"m{(i + n) % 2}", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))

        assert trade_while_canceling(e, op, "m0", trade) == [], f"run {run}"
        orders = [vth.engine_order(e, f"p{n}") for n in range(1, 121)]
        canceled = {o.id for o in orders if o.status == vt.OrderStatus.Canceled}
        listed_open = {o.id for o in e.open_orders()}
        assert canceled | listed_open == {o.id for o in orders}, f"run {run}"
        assert e.tick("m0", 0.01) + e.tick("m1", 0.01) == len(listed_open), f"run {run}"
        assert {f.order_id for f in e.recent_fills()} == listed_open, f"run {run}"
        assert e.open_orders() == [], f"run {run}"


@pytest.mark.parametrize("seed", range(3))
def test_orders_the_venue_ended_leave_the_engines_book_while_threads_trade(fake_http, tmp_path, seed):
    # Four threads submit while others poll, cancel one order at a time, and cancel all or
    # a market's orders; a process of its own fills orders and has the venue end some on
    # its own (canceled there: a cancel of it is answered 404). Once every call has settled
    # (and each order the venue ended has been asked about once), the engine's open orders
    # and its journal's are exactly the venue's, and its positions what the venue filled.
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "ends.db")
    markets = VENUES["kalshi"].markets
    stop = threading.Event()
    errors = []

    def trade(i):
        r = random.Random(seed * 10 + i)
        for n in range(20):
            try:
                e.submit_order(order("kalshi", markets[(i + n) % len(markets)], r.randint(1, 5)))
            except ValueError as x:  # two threads' equal orders at once
                assert "duplicate order" in str(x), str(x)

    def poll():
        while not stop.is_set():
            e.poll_fills()
            time.sleep(0.004)

    def cancel_one():
        r = random.Random(seed)
        while not stop.is_set():
            mine = [o.id for o in e.open_orders() if o.status != vt.OrderStatus.New]
            if mine:
                try:
                    assert e.cancel(r.choice(mine)) is None
                except RuntimeError as x:  # ended meanwhile, as the engine knows
                    assert "404 Not Found" in str(x), str(x)
            time.sleep(0.002)

    def cancel_many():
        r = random.Random(seed + 1)
        while not stop.is_set():
            time.sleep(0.01)
            e.cancel_all() if r.random() < 0.5 else e.cancel_market(markets[0]["id"])

    traders = [guarded_thread(errors, trade, i) for i in range(4)]
    others = [guarded_thread(errors, body) for body in (poll, cancel_one, cancel_many)]
    with Matcher(venue, seed=seed, every=0.003, ends=0.3):
        for t in traders + others:
            t.start()
        join_all(traders)
        stop.set()
        join_all(others)
    assert errors == []
    e.poll_fills()
    resting = {o["id"] for o in venue.open_orders}
    for o in e.open_orders():
        if o.id not in resting and vth.engine_order(e, o.id).status != vt.OrderStatus.Filled:
            assert e.cancel(o.id) is None  # the venue's 404: it ends
    assert {o.id for o in e.open_orders()} == resting
    assert set(e.db_open_order_ids()) == resting
    ended = [o for o in venue.orders if o["status"] == "canceled"]
    not_open = [o for o in ended if vth.engine_order(e, o["id"]).status_reason == "not open at the venue"]
    assert not_open, "no order was found ended at the venue"
    # Every fill booked once: the engine holds each market as the venue does, one net
    # position (YES contracts up, NO down).
    held = {}
    for p in e.positions():
        held[p.market_id] = held.get(p.market_id, 0.0) + (p.size if p.side == vt.Side.Yes else -p.size)
    books = VENUES["kalshi"].adapter.market_books(venue.fills)
    assert held == pytest.approx({t: b["position"] for t, b in books.items() if b["position"]})


@pytest.mark.parametrize("op", ["cancel_market", "check_lifecycle"])
def test_a_refused_cancel_leaves_its_order_open(fake_http, tmp_path, op):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = live_engine(venue)
    a1, a2, a3 = (e.submit_order(order("alpaca", AAPL, n)) for n in (1, 2, 3))
    other = e.submit_order(order("alpaca", MSFT, 4))
    venue.host.route("DELETE", f"/v2/orders/{a2}", resp(500, json={"code": 50010000, "message": "internal error"}))
    if op == "cancel_market":
        assert e.cancel_market(AAPL["id"]) == 2
    else:
        e.set_market_expiry(AAPL["id"], time.time() + 120.0)
        assert e.check_lifecycle() == [AAPL["id"]]
    assert {o.id for o in e.open_orders()} == {a2, other}
    assert {o["id"] for o in venue.open_orders} == {a2, other}
    assert [vth.engine_order(e, i).status for i in (a1, a3)] == [vt.OrderStatus.Canceled] * 2


def test_an_order_on_its_way_when_canceled_is_canceled_at_the_venue_and_stays_so(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    db = tmp_path / "rekey.db"
    e = live_engine(venue, db)
    venue.host.route("POST", "/v2/orders", functools.partial(_late_submit, venue.account, delay=1.0))
    placed = []
    trader = threading.Thread(target=lambda: placed.append(e.submit_order(order("alpaca", AAPL, 3))), daemon=True)
    trader.start()
    assert venue.host.wait_for(lambda: venue.host.requests_to("POST", "/v2/orders"), 10.0)
    assert e.cancel_all() == 0  # the venue holds nothing yet; the order is on its way
    join_all([trader])
    (oid,) = placed
    assert [(o["id"], o["status"]) for o in venue.orders] == [(oid, "canceled")]
    mine = vth.engine_order(e, oid)
    assert (mine.status, mine.status_reason) == (vt.OrderStatus.Canceled, "cancel_all")
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    del e
    gc.collect()
    restarted = live_engine(venue, db)
    assert restarted.db_open_order_ids() == []


def test_a_refused_position_listing_leaves_the_positions_as_they_were(fake_http, tmp_path):
    # A refused listing is no proof that the account is flat: it raises, and the positions
    # the fills made stay.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = live_engine(venue)
    oid = e.submit_order(order("alpaca", AAPL, 3))
    venue.fill(oid, 3)
    assert e.poll_fills() == 1
    venue.fault("positions", "503")
    with pytest.raises(RuntimeError, match=r"^exchange error: alpaca: position fetch failed \(503 Service Unavailable\)"):
        e.sync_positions()
    assert [(p.market_id, p.size) for p in e.positions()] == [(AAPL["id"], 3.0)]


# ---------------------------------------------------------------------------
# Amendment


@pytest.mark.parametrize("filled, new_size, placed", [
    (0, None, 10.0),   # price only, nothing filled: the whole order again
    (6, None, 4.0),    # price only: what the venue left
    (6, 8.0, 2.0),     # a new size counts what filled
    (6, 6.0, None),    # the filled size: nothing is sent, the order ends
    (6, 5.0, None),    # below it: the same
])
def test_amend_places_what_the_venue_left_of_the_order(fake_http, tmp_path, filled, new_size, placed):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = live_engine(venue, tmp_path / "amend.db")
    oid = e.submit_order(order("alpaca", AAPL, 10))
    if filled:
        venue.fill(oid, filled)  # not polled yet: the engine still holds 10 open
    assert e.open_orders()[0].remaining_size == 10.0
    new_id = e.amend_order(oid, new_price=150.0, new_size=new_size)
    old = vth.engine_order(e, oid)
    assert old.filled_size == filled  # the amendment booked what the venue filled
    assert [p.size for p in e.positions()] == ([float(filled)] if filled else [])
    assert e.poll_fills() == 0  # booked once
    if placed is None:
        assert new_id == oid and len(venue.orders) == 1
        assert (old.status, old.status_reason) == (vt.OrderStatus.Canceled, "amended")
        assert e.open_orders() == [] and venue.open_orders == []
    else:
        assert new_id != oid and old.status == vt.OrderStatus.Canceled
        (rest,) = venue.open_orders
        assert (rest["id"], rest["qty"], rest["price"]) == (new_id, placed, 150.0)
        (mine,) = e.open_orders()
        assert (mine.id, mine.size, mine.remaining_size) == (new_id, placed, placed)
    # The journal says the same: the old order ended, the new one (if any) is open.
    assert e.db_open_order_ids() == ([] if placed is None else [new_id])


# (venue, market, size, what the venue filled of it, the new price, the rest placed again)
AFTER_A_PART = [
    # 0.03 less 0.01 is 0.019999999999999997 in binary; the venue is sent "0.02".
    ("hyperliquid", "BTC", 0.03, 0.01, 64000.0, 0.02),
    ("kalshi", "KXBTC-24", 3.0, 1.0, 0.55, 2.0),
    ("alpaca", "AAPL", 0.3, 0.1, 150.0, 0.2),
]


@pytest.mark.parametrize("name, market_id, size, filled, new_price, rest", AFTER_A_PART,
                         ids=[c[0] for c in AFTER_A_PART])
def test_an_amendment_after_a_partial_fill_lists_a_new_order(fake_http, tmp_path, name, market_id, size, filled,
                                                            new_price, rest):
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "amend.db")
    market = next(m for m in VENUES[name].markets if m["id"] == market_id)
    # Alpaca takes fractional shares in day orders only.
    tif = vt.TimeInForce.Day if name == "alpaca" else vt.TimeInForce.GTC
    oid = e.submit_order(vt.OrderRequest(market["id"], getattr(vt.Side, market["side"]), vt.OrderSide.Buy, size,
                                         market["price"], token_id=market.get("token"), time_in_force=tif))
    venue.fill(oid, filled)
    assert e.poll_fills() == 1
    assert vth.engine_order(e, oid).status == vt.OrderStatus.PartiallyFilled
    new_id = e.amend_order(oid, new_price=new_price)
    # The replacement is a new order its venue accepted: Submitted (as every accepted
    # order), nothing of it filled, of the size the venue holds it at (what it read of the
    # request).
    (held,) = venue.open_orders
    (mine,) = e.open_orders()
    assert (held["id"], held["qty"], held["price"]) == (new_id, rest, new_price)
    assert (mine.id, mine.status, mine.filled_size, mine.size, mine.remaining_size) == (
        new_id, vt.OrderStatus.Submitted, 0.0, rest, rest)
    # The old order ended with what it filled.
    old = vth.engine_order(e, oid)
    assert (old.status, old.status_reason, old.filled_size) == (vt.OrderStatus.Canceled, "amended", filled)


@pytest.mark.parametrize("poll_every", [0.02, 0.2])
def test_amending_while_the_venue_fills_never_adds_exposure(fake_http, tmp_path, poll_every):
    # 60 price amendments of 10-lots on a thread of their own while the venue fills them
    # and the main thread polls fills (a poll of the main thread also checks for signals,
    # which takes the interpreter lock): for each new order of an amendment chain, what
    # the chain's earlier orders filled plus the new order's size is at most 10.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = live_engine(venue)
    rng = random.Random(17)
    chains = []
    errors = []

    def amend():
        try:
            amendments = 0
            while amendments < 60:
                chain = [e.submit_order(order("alpaca", AAPL, 10))]
                for k in range(4):
                    time.sleep(rng.random() * 0.03)
                    try:
                        chain.append(e.amend_order(chain[-1], new_price=150.25 - 0.01 * (k + 1)))
                    except ValueError as x:  # filled meanwhile, as the engine knows
                        assert "order is not open" in str(x)
                        break
                    except RuntimeError as x:  # filled at the venue before the cancel reached it
                        assert "not cancelable" in str(x), str(x)
                        break
                    amendments += 1
                    if chain[-1] == chain[-2]:
                        break  # nothing was left to place
                chains.append(chain)
                try:
                    e.cancel(chain[-1])
                except RuntimeError:
                    pass  # filled meanwhile
        except Exception as x:  # noqa: BLE001 - reported below
            errors.append(repr(x))

    amender = threading.Thread(target=amend, daemon=True)
    with Matcher(venue, seed=3, every=0.004):
        amender.start()
        end = time.monotonic() + 300.0
        while amender.is_alive() and time.monotonic() < end:
            e.poll_fills()
            time.sleep(poll_every)
        join_all([amender], timeout=1.0)
    assert errors == []
    e.poll_fills()
    by_id = {o["id"]: o for o in venue.orders}
    for chain in chains:
        filled_before = 0.0
        for oid in dict.fromkeys(chain):
            assert filled_before + by_id[oid]["qty"] <= 10.0 + 1e-9, f"chain {chain}: {oid}"
            filled_before += by_id[oid]["filled"]
    # Every fill booked once.
    venue_held = sum(f["qty"] for f in venue.fills)
    assert sum(p.size for p in e.positions()) == pytest.approx(venue_held)


def test_an_amendment_waits_for_a_poll_of_the_main_thread_without_holding_it_up(fake_http, tmp_path):
    # The main thread polls a slow fill listing; meanwhile another thread amends, holding
    # the interpreter lock on its venue calls. The main thread's poll checks for signals
    # after a slice, which takes the interpreter lock, and the amendment waits for that
    # poll before it sizes the new order: it lets the lock go meanwhile, so both end
    # (a deadlock would run the child into its time-out).
    venue = new_venue("alpaca", fake_http(), tmp_path)
    marker = tmp_path / "fills-asked"
    venue.host.route("GET", "/v2/account/activities/FILL",
                     functools.partial(_slow_fills, venue.account, str(marker), 0.4))
    code = f"""
import os, threading, time
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), **{VENUES["alpaca"].engine(venue.url)!r})
oid = e.submit_order(vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 10.0, 150.25))
print("PLACED", oid, flush=True)
while not os.path.exists({str(tmp_path / "filled")!r}):
    time.sleep(0.01)
amended = []
def amend():
    while not os.path.exists({str(marker)!r}):
        time.sleep(0.001)
    amended.append(e.amend_order(oid, new_price=150.0))
t = threading.Thread(target=amend)
t.start()
e.poll_fills()
t.join()
print("AMENDED", amended[0], [p.size for p in e.positions()], flush=True)
"""
    env = {"PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, **env, "VANTREL_LOG": "error"})
    try:
        placed = child.stdout.readline().split()
        assert placed and placed[0] == "PLACED", child.stderr.read()
        venue.fill(placed[1], 4)  # the venue fills 4 before the amendment
        (tmp_path / "filled").touch()
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    words = out.split()
    assert words[0] == "AMENDED" and out.strip().endswith("[4.0]"), out
    new_id = words[1]
    (old, new) = venue.orders
    assert (old["id"], old["filled"], old["status"]) == (placed[1], 4.0, "canceled")
    assert (new["id"], new["qty"]) == (new_id, 6.0)
