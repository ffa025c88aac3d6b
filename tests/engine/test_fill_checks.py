"""A venue fill is checked before it changes anything: its numbers must be finite, its
size and price above 0, its price within the venue's range and no worse than its limit
order's limit (within a tick), its notional, its size (tighter on a prediction market)
and its fee within the engine's plausible bounds; a fill that would take its order
beyond the order's size is applied only up to it. A refused fill leaves the
order, the positions and the journal as they were (they keep agreeing), is logged at
warn with its id and venue and counted in the log line, and trading goes on."""
import sqlite3
import time
from datetime import datetime, timezone

import pytest

import _vantrel as vt
from exchanges.broker_kit import RISK, log_lines, order, session
from fakes import resp

ACTIVITIES = "/v2/account/activities/FILL"
TARGET = "_vantrel::engine"


def activity(fid, qty, price, order_id="o1"):
    t = datetime.fromtimestamp(time.time() + 1.0, timezone.utc).isoformat().replace("+00:00", "Z")
    return {"activity_type": "FILL", "id": fid, "order_id": order_id, "symbol": "AAPL", "side": "buy", "qty": qty,
            "price": price, "transaction_time": t}


def rows(db):
    con = sqlite3.connect(str(db))
    try:
        return con.execute("SELECT fill_id, size, price FROM fills ORDER BY rowid").fetchall()
    finally:
        con.close()


@pytest.fixture
def venue(fake_http):
    api = fake_http()
    api.route("POST", "/v2/orders", [resp(200, json={"id": f"o{i}"}) for i in range(1, 6)])
    return api


def journalled_order(db, oid):
    """(filled_size, remaining_size, status) of the order's latest journal row."""
    con = sqlite3.connect(str(db))
    try:
        return con.execute("SELECT filled_size, remaining_size, status FROM order_events WHERE order_id = ? "
                           "ORDER BY id DESC LIMIT 1", (oid,)).fetchone()
    finally:
        con.close()


def open_order(e, oid):
    found = [o for o in e.open_orders() if o.id == oid]
    return (found[0].filled_size, found[0].remaining_size, found[0].status) if found else None


def alpaca(api, db):
    return vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key="k", exchange_secret="s",
                     api_url=api.url, db_path=str(db))


def held(e):
    return {p.market_id: p.size for p in e.positions() if p.size}


@pytest.mark.parametrize("qty, price, order_id", [
    ("4", "-5", "o1"),
    ("4", "0", "o1"),
    ("4", "nan", "o1"),
    ("4", "inf", "o1"),
    ("1e308", "150", "elsewhere"),  # an order the engine does not know: nothing bounds it, its notional is inf
    ("1", "1e308", "o1"),  # a finite notional, far beyond what any account trades at once
    ("1e11", "150", "elsewhere"),  # 1.5e13: beyond the bound of 1e12
    ("10", "150.5", "o1"),  # a buy at 150 filled half a dollar above its limit
])
def test_a_refused_fill_changes_nothing_and_trading_goes_on(venue, tmp_path, qty, price, order_id):
    db = tmp_path / "f.db"
    e = alpaca(venue, db)
    e.submit_order(order("AAPL", 10.0, 150.0))
    venue.route("GET", ACTIVITIES, [resp(200, json=[activity("bad", qty, price, order_id)]),
                                    resp(200, json=[activity("good", "3", "150")])])
    assert e.poll_fills() == 0
    assert open_order(e, "o1") == (0.0, 10.0, vt.OrderStatus.Submitted)
    assert journalled_order(db, "o1") == (0.0, 10.0, "submitted")
    assert held(e) == {} and rows(db) == [] and e.recent_fills() == []
    # Trading goes on: another order passes the risk checks, the next fill books.
    assert e.submit_order(order("AAPL", 1.0, 151.0)) == "o2"
    assert e.poll_fills() == 1
    assert held(e) == {"AAPL": 3.0} and rows(db) == [("good", 3.0, 150.0)]
    assert e.db_open_order_ids().count("o1") == 1


@pytest.mark.parametrize("listing, applied", [
    (["a:2", "neg", "b:3", "nan", "c:1"], [("a", 2.0), ("b", 3.0), ("c", 1.0)]),
    (["neg", "nan", "a:4"], [("a", 4.0)]),
    (["a:4", "b:5", "neg"], [("a", 4.0), ("b", 5.0)]),
    (["neg", "a:6", "b:6"], [("a", 6.0), ("b", 4.0)]),  # the second applied up to the order's size
])
def test_the_fills_of_a_listing_between_refused_ones_book_in_the_venues_order(venue, tmp_path, listing, applied):
    db = tmp_path / "b.db"
    e = alpaca(venue, db)
    e.submit_order(order("AAPL", 10.0, 150.0))
    bad = {"neg": ("4", "-5"), "nan": ("1", "nan")}
    venue.route("GET", ACTIVITIES, resp(200, json=[
        activity(f, *bad[f]) if f in bad else activity(f.split(":")[0], f.split(":")[1], "150") for f in listing]))
    assert e.poll_fills() == len(applied)
    assert [(f.fill_id, f.size, f.price, f.order_id) for f in e.recent_fills()] == \
        [(fid, size, 150.0, "o1") for fid, size in applied]
    assert rows(db) == [(fid, size, 150.0) for fid, size in applied]
    filled = sum(size for _, size in applied)
    assert held(e) == {"AAPL": filled}
    assert journalled_order(db, "o1")[:2] == (filled, 10.0 - filled)


def test_a_fill_beyond_its_order_is_applied_up_to_it(venue, tmp_path):
    db = tmp_path / "o.db"
    e = alpaca(venue, db)
    e.submit_order(order("AAPL", 10.0, 150.0))
    venue.route("GET", ACTIVITIES, [resp(200, json=[activity("f1", "6", "150"), activity("f2", "6", "150")]),
                                    resp(200, json=[activity("f3", "1", "150"), activity("huge", "1e308", "150")])])
    assert e.poll_fills() == 2
    assert open_order(e, "o1") is None and e.status().open_orders == 0
    assert journalled_order(db, "o1") == (10.0, 0.0, "filled")
    assert held(e) == {"AAPL": 10.0}
    assert rows(db) == [("f1", 6.0, 150.0), ("f2", 4.0, 150.0)]
    # Nothing is left of the order: further fills of it are refused.
    assert e.poll_fills() == 0
    assert held(e) == {"AAPL": 10.0} and len(rows(db)) == 2
    assert "o1" not in e.db_open_order_ids()
    assert e.submit_order(order("AAPL", 2.0, 149.0)) == "o2"  # no "projected inf"


def test_sums_that_miss_the_size_by_a_rounding_fill_the_order(venue, tmp_path):
    db = tmp_path / "r.db"
    e = alpaca(venue, db)
    # Fractional shares go in day orders only, as Alpaca takes them.
    e.submit_order(order("AAPL", 0.3, 150.0, tif=vt.TimeInForce.Day))
    venue.route("GET", ACTIVITIES, resp(200, json=[activity("a", "0.1", "150"), activity("b", "0.2", "150")]))
    assert e.poll_fills() == 2  # 0.1 + 0.2 is 0.30000000000000004: within the rounding, not beyond
    assert journalled_order(db, "o1") == (pytest.approx(0.3), 0.0, "filled") and e.open_orders() == []
    db2 = tmp_path / "r2.db"
    e2 = alpaca(venue, db2)
    e2.submit_order(order("AAPL", 0.6, 150.0, tif=vt.TimeInForce.Day))
    venue.route("GET", ACTIVITIES, resp(200, json=[activity("c", "0.3", "150", "o2"), activity("d", "0.1", "150", "o2"),
                                                   activity("e", "0.2", "150", "o2")]))
    assert e2.poll_fills() == 3  # 0.3 + 0.1 + 0.2 misses 0.6 by a rounding: filled
    assert journalled_order(db2, "o2")[1:] == (0.0, "filled") and e2.open_orders() == []


@pytest.mark.parametrize("venue_type, price, applied", [
    ("kalshi", 1.5, False), ("kalshi", 1.0, True), ("polymarket", 1.01, False), ("alpaca", 1.5e6, True),
    ("paper", 1.5, True),
])
def test_prediction_venues_price_outcomes_within_one(venue_type, price, applied):
    kw = {"private_key": "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"} \
        if venue_type == "polymarket" else {}
    e = vt.Engine(risk_config=RISK, exchange_type=venue_type, **kw)
    e.process_fill(vt.Fill("f1", "x", "m1", vt.Side.Yes, vt.OrderSide.Buy, price, 2.0, exchange=venue_type))
    assert len(e.recent_fills()) == (1 if applied else 0)
    assert e.status().active_positions == (1 if applied else 0)


def test_refusals_and_cuts_are_logged_with_a_running_count(venue, tmp_path, run_logged):
    venue.route("GET", ACTIVITIES, resp(200, json=[activity("neg", "4", "-5"), activity("f1", "12", "150"),
                                                   activity("nan", "1", "nan"), activity("late", "1", "150")]))
    kwargs = {"exchange_type": "alpaca", "exchange_key": "k", "exchange_secret": "s", "api_url": venue.url,
              "db_path": str(tmp_path / "log.db")}
    r = run_logged(session(kwargs, """
e.submit_order(order("AAPL", 10.0, 150.0))
print("APPLIED", e.poll_fills())
"""), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    assert "APPLIED 1" in r.stdout
    lines = [ln for ln in log_lines(r.stdout, TARGET) if "fill" in ln]
    assert lines == [
        'fill refused fill_id="neg" exchange="alpaca" order_id="o1" reason="price is not a finite number above 0" '
        'price=-5.0 size=4.0 refused=1',
        'fill beyond its order\'s size applied up to it fill_id="f1" exchange="alpaca" order_id="o1" size=12.0 '
        'applied=10.0',
        'fill refused fill_id="nan" exchange="alpaca" order_id="o1" reason="price is not a finite number above 0" '
        'price=NaN size=1.0 refused=2',
        'fill refused fill_id="late" exchange="alpaca" order_id="o1" reason="the order has nothing left to fill" '
        'price=150.0 size=1.0 refused=3',
    ]


@pytest.mark.parametrize("side, price, applied", [
    (vt.OrderSide.Buy, "149", True),  # better than the limit
    (vt.OrderSide.Buy, "150.005", True),  # within a cent: the venue's rounding
    (vt.OrderSide.Buy, "150.02", False),
    (vt.OrderSide.Sell, "151", True),
    (vt.OrderSide.Sell, "149.995", True),
    (vt.OrderSide.Sell, "149.98", False),
])
def test_a_limit_order_fills_at_its_limit_or_better(venue, tmp_path, side, price, applied):
    db = tmp_path / "l.db"
    e = alpaca(venue, db)
    e.submit_order(order("AAPL", 10.0, 150.0, side=side))
    fill = activity("f1", "4", price)
    fill["side"] = "buy" if side == vt.OrderSide.Buy else "sell"
    venue.route("GET", ACTIVITIES, resp(200, json=[fill]))
    assert e.poll_fills() == (1 if applied else 0)
    assert [r[0] for r in rows(db)] == (["f1"] if applied else [])
    assert journalled_order(db, "o1")[0] == (4.0 if applied else 0.0)


def test_a_limit_is_not_checked_against_a_fill_on_another_instrument(venue, tmp_path):
    """A venue may report a match against an order on the complementary outcome or
    another market: the fill is not held to the order's limit (only to the bounds)."""
    db = tmp_path / "x.db"
    e = alpaca(venue, db)
    e.submit_order(order("AAPL", 10.0, 150.0))
    fill = activity("f1", "4", "410")
    fill["symbol"] = "MSFT"
    venue.route("GET", ACTIVITIES, resp(200, json=[fill]))
    assert e.poll_fills() == 1
    assert held(e) == {"MSFT": 4.0}


@pytest.mark.parametrize("price, size, multiplier, fee, applied", [
    (0.5, 2.0, 1.0, 2.0, True),  # the bound: the notional of 1, plus 1
    (0.5, 2.0, 1.0, 2.0 + 2 ** -50, False),
    (0.5, 2.0, 1.0, -2.0, True),  # a rebate as large
    (0.5, 2.0, 1.0, -2.01, False),
    (0.5, 2.0, 100.0, 101.0, True),  # an option's notional counts its multiplier
    (150.0, 10.0, 1.0, 18446744073709551616.0, False),
    (150.0, 10.0, 1.0, -1e308, False),
])
def test_a_fee_beyond_the_notional_is_refused(price, size, multiplier, fee, applied):
    e = vt.Engine(risk_config=RISK)
    e.process_fill(vt.Fill("f1", "x", "m1", vt.Side.Yes, vt.OrderSide.Buy, price, size, fee=fee, exchange="alpaca",
                           multiplier=multiplier))
    assert len(e.recent_fills()) == (1 if applied else 0)
    assert e.status().total_realized_pnl == (-fee if applied else 0.0)


@pytest.mark.parametrize("venue_type, size, price, applied", [
    ("kalshi", 5e8, 0.01, True),
    ("kalshi", 2e9, 0.01, False),  # a notional of 2e7 only, but more contracts than a market holds
    ("polymarket", 1e9, 0.5, False),
    ("alpaca", 2e9, 0.01, True),  # shares: only the notional is bounded
    ("paper", 1e10, 150.0, False),  # 1.5e12
    ("alpaca", 2.0 ** 53, 1e-6, False),  # a notional of 9e9 only, but more units than a double counts
    ("alpaca", 2.0 ** 53 - 1, 1e-6, True),
])
def test_fill_sizes_and_notionals_are_bounded(venue_type, size, price, applied):
    kw = {"private_key": "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"} \
        if venue_type == "polymarket" else {}
    e = vt.Engine(risk_config=RISK, exchange_type=venue_type, **kw)
    e.process_fill(vt.Fill("f1", "x", "m1", vt.Side.Yes, vt.OrderSide.Buy, price, size, exchange=venue_type))
    assert len(e.recent_fills()) == (1 if applied else 0)
    assert e.status().active_positions == (1 if applied else 0)


def test_implausible_fills_are_logged_with_their_reason(venue, tmp_path, run_logged):
    venue.route("GET", ACTIVITIES, resp(200, json=[activity("absurd", "1", "1e308"), activity("worse", "2", "151"),
                                                   activity("ok", "2", "150")]))
    kwargs = {"exchange_type": "alpaca", "exchange_key": "k", "exchange_secret": "s", "api_url": venue.url,
              "db_path": str(tmp_path / "why.db")}
    r = run_logged(session(kwargs, """
e.submit_order(order("AAPL", 10.0, 150.0))
print("APPLIED", e.poll_fills())
print("NEXT", e.submit_order(order("AAPL", 1.0, 150.0)))
e.process_fill(vt.Fill("fee", "o1", "AAPL", vt.Side.Long, vt.OrderSide.Buy, 150.0, 1.0, fee=1e308, exchange="alpaca"))
"""), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    assert "APPLIED 1" in r.stdout and "NEXT o2" in r.stdout
    lines = [ln for ln in log_lines(r.stdout, TARGET) if "fill" in ln]
    assert lines == [
        'fill refused fill_id="absurd" exchange="alpaca" order_id="o1" reason="notional is beyond the plausible bound" '
        'price=1e308 size=1.0 refused=1',
        'fill refused fill_id="worse" exchange="alpaca" order_id="o1" reason="price is worse than its order\'s limit" '
        'price=151.0 size=2.0 refused=2',
        'fill refused fill_id="fee" exchange="alpaca" order_id="o1" reason="fee is beyond the fill\'s notional" '
        'price=150.0 size=1.0 refused=3',
    ]


@pytest.mark.parametrize("amended, applied", [(False, False), (True, True)])
def test_a_fill_of_an_amended_order_may_carry_its_earlier_limit(amended, applied):
    """An order at 0.40 is not filled at 0.50; one amended from 0.50 to 0.40 may be, by a
    fill made before the amendment reached the venue."""
    e = vt.Engine(risk_config=RISK)
    oid = e.submit_order(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.50 if amended else 0.40))
    if amended:
        oid = e.amend_order(oid, new_price=0.40)
    e.process_fill(vt.Fill("f1", oid, "m1", vt.Side.Yes, vt.OrderSide.Buy, 0.50, 4.0, exchange="paper"))
    assert len(e.recent_fills()) == (1 if applied else 0)
    (o,) = e.open_orders()
    assert (o.id, o.filled_size) == (oid, 4.0 if applied else 0.0)
