"""The recipes the docs give, run as written against stateful fakes of the venues:

- Reading every fill (docs/positions.md): `NewFills` reads each fill once, whichever call or
  thread booked it (polls, syncs, amendments, trigger checks), checked against the store's
  `fills` table, which holds every fill the engine booked.
- Flattening after the kill switch (docs/risk.md): `flatten` closes a long and a short held
  under a kill switch whose stop cannot fire (and a Kalshi YES or NO position, a fraction of a
  contract in its last slice), and leaves the venue flat with nothing open; it sends again what
  closing orders filled only in part left, and nothing twice when an order's answer is lost; it
  ends at once where fills left a position within its venue's size increment of zero; and it
  sells all of a Polymarket position whose fills do not add up in binary floating point; and it
  does not end on a position held back while the venue holds more."""
import ast
import functools
import sqlite3
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import OrderSide, Side

from doc_pages import examples
from fakes.venue import VenueProcess, matching
from exchanges.restart_kit import engine as new_engine
from exchanges.restart_kit import VENUES, new_venue


def recipe(page, heading, name):
    """The imports of a page's example and the definition `name`, as a namespace."""
    (code, _), = examples(page, heading)
    tree = ast.parse(code)
    kept = [n for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom))
            or getattr(n, "name", None) == name]
    space = {}
    exec(compile(ast.Module(body=kept, type_ignores=[]), page, "exec"), space)
    return space[name]


NewFills = recipe("docs/positions.md", "## Reading every fill", "NewFills")
flatten = recipe("docs/risk.md", "## Flattening after the kill switch", "flatten")

MARKET = {"alpaca": "AAPL", "hyperliquid": "ETH"}


def journal_fill_ids(db):
    with sqlite3.connect(db) as c:
        return [r[0] for r in c.execute("SELECT fill_id FROM fills")]


@pytest.mark.parametrize("name", sorted(MARKET))
def test_new_fills_reads_each_fill_once_whichever_thread_booked_it(fake_http, tmp_path, name):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "run.db"
    e = new_engine(name, venue, db)
    market = MARKET[name]
    new_fills = NewFills(e)
    got, errors, stop = [], [], threading.Event()
    e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Buy, 1.0, 100.0, post_only=False))
    venue.match()
    e.poll_fills()
    e.add_stop_loss(market, Side.Long, OrderSide.Sell, 0.5, 90.0)

    def guarded(step):
        def run():
            try:
                while not stop.is_set():
                    step()
                    got.extend(new_fills())
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                stop.set()
        return run

    def trader():  # orders that rest until the venue fills them
        e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Buy, 1.0, 100.0, post_only=False))

    def amender():  # an amendment books the fills that came between its cancel and its new order
        for o in e.open_orders()[:1]:
            try:
                e.amend_order(o.id, new_size=2.0)
            except (RuntimeError, ValueError, KeyError):
                pass  # the order ended meanwhile

    def syncer():  # a sync books the fills it finds on their way
        try:
            e.sync_positions()
        except RuntimeError as busy:  # fills kept arriving: the positions stay as the fills left them
            assert "positions not synced: fills kept arriving" in str(busy)

    def checker():  # the stop's check books the fills of what it cancels first; 95 never fires it
        e.check_contingent_triggers(market, 95.0)

    threads = [threading.Thread(target=guarded(step)) for step in
               (trader, amender, checker, e.poll_fills, syncer)]
    # The venue fills half the rest of each open order, again and again, from a process of
    # its own: it never waits for this one's interpreter lock (which `amend_order` holds
    # while it waits on the venue).
    with VenueProcess([venue], functools.partial(matching, parts=(0.5,), most=None), every=0.02):
        for t in threads:
            t.start()
        try:
            while len(journal_fill_ids(db)) < 60 and not stop.is_set():
                stop.wait(0.05)
        finally:
            stop.set()
            for t in threads:
                t.join()
    assert not errors, errors
    e.poll_fills()
    got.extend(new_fills())
    ids = [f.fill_id for f in got]
    assert len(ids) == len(set(ids))
    assert sorted(ids) == sorted(journal_fill_ids(db))
    assert len(ids) >= 60


def test_new_fills_says_when_it_fell_more_than_a_thousand_behind():
    unlimited = 2**32 - 1
    e = vt.Engine(risk_config=vt.RiskConfig(rate_limit_sustained=unlimited, rate_limit_burst=unlimited,
                                            dedup_window_ms=0))
    new_fills = NewFills(e)

    def fills(n):
        for i in range(n):
            side = OrderSide.Buy if i % 2 == 0 else OrderSide.Sell
            e.submit_order(vt.OrderRequest("M", Side.Yes, side, 1.0, 0.5))
            e.tick("M", 0.5)

    fills(10)
    assert len(new_fills()) == 10
    fills(999)
    assert len(new_fills()) == 999  # the oldest listed was read before: nothing lost
    fills(1001)
    with pytest.raises(RuntimeError, match="1,000 fills or more since the last read"):
        new_fills()


@pytest.mark.parametrize("name", sorted(MARKET))
@pytest.mark.parametrize("held", [7.0, -7.0])
def test_flatten_after_the_kill_switch_leaves_the_venue_flat(fake_http, tmp_path, name, held):
    venue = new_venue(name, fake_http(), tmp_path)
    e = new_engine(name, venue, tmp_path / "run.db")
    market = MARKET[name]
    opening = OrderSide.Buy if held > 0 else OrderSide.Sell
    closing = OrderSide.Sell if held > 0 else OrderSide.Buy
    e.submit_order(vt.OrderRequest(market, Side.Long, opening, abs(held), 100.0, post_only=False))
    venue.match()
    e.poll_fills()
    trigger = 90.0 if held > 0 else 110.0
    e.add_stop_loss(market, Side.Long, closing, abs(held), trigger)
    e.submit_order(vt.OrderRequest(market, Side.Long, opening, 1.0, 100.0 - held))  # rests
    e.activate_kill_switch("loss")
    assert venue.open_orders == []
    # the stop meets its trigger and is refused: the position stays open
    assert e.check_contingent_triggers(market, 80.0 if held > 0 else 120.0) == 0
    assert {s: q for (s, _), q in venue.positions().items()} == {market: held}

    def book_fills():
        venue.match()
        e.poll_fills()

    worst = lambda p: 95.0 if p.size > 0 else 105.0  # noqa: E731
    left = flatten(e, worst, book_fills, "flattened", max_size=3.0, timeout=30.0)
    assert left == [] and e.positions() == []
    assert e.pending_contingent_orders() == []
    assert e.status().kill_switch_active and e.status().kill_switch_reason == "flattened"
    assert {s: q for (s, _), q in venue.positions().items() if q} == {}
    assert venue.open_orders == []
    closes = venue.fills[1:]  # after the opening fill: the closing slices, none above max_size
    assert len(closes) == 3 and max(f["qty"] for f in closes) <= 3.0
    assert sum(f["qty"] for f in closes) == pytest.approx(abs(held))


@pytest.mark.parametrize("outcome, held", [("yes", 7.0), ("no", 7.5)])
def test_flatten_after_the_kill_switch_closes_a_kalshi_position_to_its_last_fraction(fake_http, tmp_path, outcome,
                                                                                     held):
    # A position taken from the venue (Kalshi trades fractions of a contract in 0.01 steps),
    # closed in slices of max_size: the last slice carries the fraction.
    kalshi = VENUES["kalshi"]
    market = kalshi.markets[0]["id"]
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = new_engine("kalshi", venue, tmp_path / "run.db")
    venue.add_history(market, "buy", held, 0.40, at=time.time() - 3600, outcome=outcome)
    e.sync_positions()
    side = Side.Yes if outcome == "yes" else Side.No
    e.add_stop_loss(market, side, OrderSide.Sell, held, 0.30)
    e.activate_kill_switch("loss")
    assert e.check_contingent_triggers(market, 0.25) == 0
    books = lambda: {t: b["position"] for t, b in kalshi.adapter.market_books(venue.fills).items()}  # noqa: E731
    assert books() == {market: held if outcome == "yes" else -held}

    def book_fills():
        venue.match()
        e.poll_fills()

    left = flatten(e, lambda p: 0.01, book_fills, "flattened", max_size=3.0, timeout=30.0)
    assert left == [] and e.positions() == []
    assert e.pending_contingent_orders() == []
    assert e.status().kill_switch_active and e.status().kill_switch_reason == "flattened"
    assert books() == {market: 0.0}
    assert venue.open_orders == []
    closes = venue.orders[1:]  # after the history's order: the closing slices, each filled whole
    assert [o["qty"] for o in closes] == pytest.approx([3.0, 3.0, held - 6.0])
    assert [o["filled"] for o in closes] == pytest.approx([3.0, 3.0, held - 6.0])


def test_flatten_ends_at_once_when_the_fills_leave_a_position_within_its_increment(fake_http, tmp_path):
    # A Hyperliquid buy of 0.04 BTC, sold in fills of 0.03 and 0.01: the venue is flat, and
    # so is the book (not 1.7e-18 BTC): the recipe finds nothing to close and sends nothing.
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = new_engine("hyperliquid", venue, tmp_path / "run.db")
    e.submit_order(vt.OrderRequest("BTC", Side.Long, OrderSide.Buy, 0.04, 65000.0, post_only=False))
    venue.match()
    e.poll_fills()
    sale = e.submit_order(vt.OrderRequest("BTC", Side.Long, OrderSide.Sell, 0.04, 65000.0, post_only=False))
    venue.fill(sale, 0.03)
    venue.fill(sale, 0.01)
    assert e.poll_fills() == 2
    assert e.positions() == [] and e.status().active_positions == 0
    placed = len(venue.orders)
    e.activate_kill_switch("loss")
    left = flatten(e, lambda p: 1.0 if p.size > 0 else 1e6, e.poll_fills, "flattened", max_size=1.0, timeout=30.0)
    assert left == [] and e.positions() == []
    assert len(venue.orders) == placed and venue.open_orders == []


def test_flatten_sells_all_of_each_polymarket_position_its_fills_left_off_binary(fake_http, fake_https, tmp_path):
    # Each token bought 5.86 and 2.9 and sold 2.9: 5.859999999999999 in binary, 5.86 shares at
    # the venue (and in the book). The recipe sells 5.86 of each in one order and ends flat at
    # once, leaving no hundredth that no order could sell to run it to its time-out.
    venue = new_venue("polymarket", fake_http(), tmp_path)
    venue.serve_data_api(fake_https("data-api.polymarket.com"))
    e = new_engine("polymarket", venue, tmp_path / "run.db")
    markets = VENUES["polymarket"].markets
    for m in markets:
        for order_side, size in [(OrderSide.Buy, 5.86), (OrderSide.Buy, 2.9), (OrderSide.Sell, 2.9)]:
            e.submit_order(vt.OrderRequest(m["id"], Side.Yes, order_side, size, 0.5, token_id=m["token"],
                                           post_only=False))
            venue.match()
            e.poll_fills()
    assert sorted(p.size for p in e.positions()) == [5.86, 5.86]
    e.activate_kill_switch("loss")
    placed = len(venue.orders)

    def book_fills():
        venue.match()
        e.poll_fills()

    left = flatten(e, lambda p: 0.01, book_fills, "flattened", timeout=30.0)
    assert left == [] and e.positions() == []
    assert [(o["side"], o["qty"]) for o in venue.orders[placed:]] == [("sell", 5.86)] * len(markets)
    assert all(abs(q) < 1e-9 for q in venue.positions().values())
    assert venue.open_orders == []


def test_flatten_does_not_end_on_a_position_held_back(fake_http, tmp_path):
    # 6 AAPL held from before and listed; another client sells 4 as the listing of the 2 left
    # is taken: the sale inside its window, the engine holds the line back to nothing (2, or
    # -2 had the listing not counted it) while the venue holds 2. The recipe takes the
    # venue's positions again past the window and sells the 2: the venue ends flat.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = new_engine("alpaca", venue, tmp_path / "run.db")
    venue.add_history("AAPL", "buy", 6, 100.0, at=time.time() - 3600)
    e.sync_positions()
    assert [(p.market_id, p.size) for p in e.positions()] == [("AAPL", 6.0)]
    venue.add_history("AAPL", "sell", 4, 101.0, at=time.time())
    e.sync_positions()
    assert e.positions() == []
    assert {s: q for (s, _), q in venue.positions().items() if q} == {"AAPL": 2.0}
    e.activate_kill_switch("loss")

    def book_fills():
        venue.match()
        e.poll_fills()

    left = flatten(e, lambda p: 95.0, book_fills, "flattened", max_size=10.0, timeout=30.0)
    assert left == [] and e.positions() == []
    assert {s: q for (s, _), q in venue.positions().items() if q} == {}
    assert e.status().kill_switch_reason == "flattened"


SUBMIT_ROUTE = {"alpaca": "submit", "hyperliquid": "exchange"}


@pytest.mark.parametrize("name", sorted(MARKET))
@pytest.mark.parametrize("fault", ["filled in part, the rest ended", "an answer lost"])
def test_flatten_sends_again_what_its_orders_left_and_nothing_twice(fake_http, tmp_path, name, fault):
    # A long of 7 under the kill switch. The closing order fills half and the venue ends the
    # rest, or its answer is lost (the venue placed it): the recipe sends again
    # what is left, round after round, and never what an order of unknown outcome may still
    # sell; the venue ends flat, having sold 7 in all.
    venue = new_venue(name, fake_http(), tmp_path)
    e = new_engine(name, venue, tmp_path / "run.db")
    market = MARKET[name]
    e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Buy, 7.0, 100.0, post_only=False))
    venue.match()
    e.poll_fills()
    e.activate_kill_switch("loss")
    vth.set_unanswered_window(e, 0)  # an order whose answer was lost is looked up at the next poll
    if fault == "an answer lost":
        venue.fault(SUBMIT_ROUTE[name], "done_drop")

    partial = [fault == "filled in part, the rest ended"]

    def book_fills():
        if partial[0] and venue.open_orders:  # the first closing order: half, and the rest ended
            partial[0] = False
            venue.match(part=0.5)
            for o in venue.open_orders:
                assert venue.end(o["id"])
        else:
            venue.match()
        e.poll_fills()

    left = flatten(e, lambda p: 95.0, book_fills, "flattened", max_size=10.0, timeout=30.0)
    assert left == [] and e.positions() == []
    assert e.status().kill_switch_reason == "flattened"
    assert {s: q for (s, _), q in venue.positions().items() if q} == {}
    assert venue.open_orders == []
    sold = [f["qty"] for f in venue.fills if f["side"] == "sell"]
    assert sum(sold) == pytest.approx(7.0)
    if fault == "an answer lost":
        assert len([o for o in venue.orders if o["side"] == "sell"]) == 1  # never sent twice
    else:
        assert len(sold) == 2  # the rest sent again once the venue ended the first order
