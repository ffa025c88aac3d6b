"""Arbitrage execution across venues: legs, leg sizing, and what a failed leg leaves.

Every failure point is checked for consistency afterwards: the engine's orders
(open or finished, with their reasons), the positions, the journal (order_events
rows) and the venue itself (a rolled-back leg no longer fills there). The venues
are the two simulated ones (paper and book_sim) and, where a venue must refuse an
order or a cancel, a probe venue on the live connector frame against a fake on
127.0.0.1 (test-only hook _vantrel_testing.attach_probe_venue)."""
import sqlite3
import textwrap
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, OrderType, Side, TimeInForce
from engine_helpers import NOT_PROVISIONAL
from fakes import resp

# A duplicate window far longer than any test, so that a released fingerprint shows.
RISK = vt.RiskConfig(dedup_window_ms=3_600_000)


def journal(path):
    """The order_events rows as (order_id, status, status_reason, exchange), in writing order
    (the provisional rows written before each request left are left out)."""
    with sqlite3.connect(path) as c:
        return c.execute("SELECT order_id, status, status_reason, exchange FROM order_events "
                         f"WHERE {NOT_PROVISIONAL} ORDER BY id").fetchall()


def by_id(engine):
    return {o.id: o for o in engine.open_orders()}


def put(engine, name, bid=0.0, ask=0.0, price=0.5):
    vth.put_feed_snapshot(engine, name, vt.FeedSnapshot(price, time.time(), "test", bid, ask))


@pytest.fixture
def venues(tmp_path):
    """book_sim (primary) and paper, journalled to a store."""
    path = str(tmp_path / "arb.db")
    e = Engine(exchange_type="book_sim", db_path=path, risk_config=RISK)
    e.add_exchange("paper")
    return e, path


@pytest.fixture
def probe(fake_http, tmp_path):
    """paper (primary) and a probe venue registered as "kalshi" on a fake."""
    venue = fake_http()
    path = str(tmp_path / "arb.db")
    e = Engine(db_path=path, risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key")
    return e, path, venue


def assert_no_fills_on_paper(e, market, mid):
    # A buy at or above the mid would fill on this tick if it still rested on paper.
    assert e.tick(market, mid, "paper") == 0
    assert e.positions() == [] and e.recent_fills() == []


def assert_no_fills(e, venue, market):
    """A buy of the tests' prices (0.40) would fill on this tick if it still rested at `venue`."""
    if venue == "book_sim":
        e.update_book(market, [(0.20, 100.0)], [(0.30, 100.0)], exchange="book_sim")
        assert e.tick(market, 0.0, "book_sim") == 0
        assert e.positions() == [] and e.recent_fills() == []
    else:
        assert_no_fills_on_paper(e, market, 0.30)


# ---------------------------------------------------------------------------
# execute_arbitrage


@pytest.mark.parametrize("side, expected", [(None, Side.Yes), (Side.No, Side.No)])
def test_execute_arbitrage_places_fok_legs(venues, side, expected):
    e, path = venues
    buy_id, sell_id = e.execute_arbitrage("m1", "paper", "book_sim", 0.40, 0.45, 5.0, side=side, token_id="tok")
    orders = by_id(e)
    buy, sell = orders[buy_id], orders[sell_id]
    assert (buy.exchange, buy.order_side, buy.price, sell.exchange, sell.order_side, sell.price) == \
        ("paper", OrderSide.Buy, 0.40, "book_sim", OrderSide.Sell, 0.45)
    for o in (buy, sell):
        assert (o.side, o.size, o.order_type, o.time_in_force, o.token_id, o.status) == \
            (expected, 5.0, OrderType.Limit, TimeInForce.FOK, "tok", vt.OrderStatus.Submitted)
    assert journal(path) == [(buy_id, "submitted", None, "paper"), (sell_id, "submitted", None, "book_sim")]


@pytest.mark.parametrize("legs", [("book_sim", "alpaca"), ("alpaca", "book_sim")], ids=["sell leg", "buy leg"])
def test_an_alpaca_crypto_leg_is_refused_before_anything_is_sent(fake_http, legs):
    # Legs go FOK, and Alpaca takes its crypto pairs' orders ioc or gtc only: neither leg
    # goes, whichever of the two is Alpaca's.
    venue = fake_http()
    e = Engine(exchange_type="book_sim", risk_config=vt.RiskConfig(price_max=1e6, max_portfolio_notional=1e9))
    e.add_exchange("alpaca", exchange_key="k", exchange_secret="s", api_url=venue.url)
    label = "buy leg" if legs[0] == "alpaca" else "sell leg"
    with pytest.raises(ValueError) as err:
        e.execute_arbitrage("BTC/USD", legs[0], legs[1], 60000.0, 60100.0, 0.01, side=Side.Long)
    assert str(err.value) == (
        f"execute_arbitrage: the {label} on alpaca cannot go, and nothing was sent: arbitrage legs go FOK (all or "
        "nothing at once), and alpaca: crypto orders take time in force gtc or ioc (GTC, GTD, FAK): FOK is not taken "
        "for BTC/USD")
    assert e.open_orders() == [] and e.recent_fills() == []
    assert [r for r in venue.requests if r.method == "POST"] == []


@pytest.mark.parametrize("kw, error, message", [
    # The sell venue is unknown: the buy leg was placed, and is rolled back.
    (dict(sell_exchange="nope"), ValueError, "unknown exchange: nope"),
    # The sell leg fails the risk check (price above price_max).
    (dict(sell_price=1.5), ValueError, "risk violation: invalid price"),
    (dict(sell_price=-1.0), ValueError, "risk violation: invalid price: -1 "),
])
@pytest.mark.parametrize("buy_venue, sell_venue", [("paper", "book_sim"), ("book_sim", "paper")])
def test_failed_sell_leg_rolls_the_buy_leg_back(venues, kw, error, message, buy_venue, sell_venue):
    e, path = venues
    args = dict(market_id="m1", buy_exchange=buy_venue, sell_exchange=sell_venue, buy_price=0.40, sell_price=0.45,
                size=5.0)
    args.update(kw)
    with pytest.raises(error) as info:
        e.execute_arbitrage(**args)
    assert str(info.value).startswith(message)
    assert e.open_orders() == []
    (buy_id, status, reason, exchange), (again, status2, reason2, _) = journal(path)
    assert (status, exchange, again, status2, reason2) == \
        ("submitted", buy_venue, buy_id, "canceled", "arb_sell_failed")
    assert e.status().open_orders == 0
    assert_no_fills(e, buy_venue, "m1")


def test_unknown_buy_venue_sends_nothing(venues):
    e, path = venues
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.execute_arbitrage("m1", "nope", "paper", 0.40, 0.45, 5.0)
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        e.execute_arbitrage("m1", "paper", "book_sim", 0.0, 0.45, 5.0)
    assert e.open_orders() == [] and journal(path) == []


def test_sell_leg_refused_by_the_venue(probe):
    e, path, venue = probe
    venue.route("POST", "/orders", resp(400, json={"error": "market closed"}))
    venue.route("DELETE", "/orders/p1", resp(200, json={}))
    with pytest.raises(RuntimeError, match="^exchange error: ") as info:
        e.execute_arbitrage("m1", "paper", "kalshi", 0.40, 0.45, 5.0)
    rows = journal(path)
    assert [r[1:] for r in rows] == [("submitted", None, "paper"), ("rejected", str(info.value), "kalshi"),
                                    ("canceled", "arb_sell_failed", "paper")]
    assert rows[0][0] == rows[2][0] == "p1"
    assert e.open_orders() == []
    assert_no_fills_on_paper(e, "m1", 0.30)


FILLED_K1 = [{"fill_id": "x1", "order_id": "k1", "market": "m1", "price": 0.40, "size": 5.0, "closed": True}]


def test_rollback_books_a_leg_the_venue_no_longer_holds(probe):
    """The venue answers the cancel: no open order of that id (it filled). Its fills are
    booked at once and it ends Filled, never Canceled; the error names it."""
    e, path, venue = probe
    venue.route("POST", "/orders", resp(200, json={"id": "k1"}))
    venue.route("DELETE", "/orders/k1", resp(404, json={"error": "order already filled"}))
    venue.route("GET", "/fills", resp(200, json=FILLED_K1))
    with pytest.raises(ValueError) as info:
        e.execute_arbitrage("m1", "kalshi", "paper", 0.40, 1.5, 5.0)
    assert str(info.value).startswith("risk violation: invalid price: 1.5 ")
    assert str(info.value).endswith(
        "; placed legs a cancel could not undo (unwind them): buy leg k1 on kalshi (Buy 5 Yes of m1) is not open at "
        "its venue (filled or ended there): 5 of 5 filled as its fills list so far")
    assert len(venue.requests_to("DELETE", "/orders/k1")) == 1
    assert e.open_orders() == []
    assert vth.engine_order(e, "k1").status == vt.OrderStatus.Filled
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("m1", 5.0, 0.40)]
    assert [r[:2] for r in journal(path)] == [("k1", "submitted"), ("k1", "filled")]


def test_rollback_keeps_a_leg_whose_cancel_is_not_confirmed(probe):
    e, path, venue = probe
    venue.route("POST", "/orders", resp(200, json={"id": "k1"}))
    venue.route("DELETE", "/orders/k1", resp(500, body="busy"))
    with pytest.raises(ValueError) as info:
        e.execute_arbitrage("m1", "kalshi", "paper", 0.40, 1.5, 5.0)
    assert str(info.value).endswith(
        "buy leg k1 on kalshi (Buy 5 Yes of m1) may rest or have filled: its cancel was not confirmed (exchange "
        "error: kalshi cancel failed (500 Internal Server Error): busy)")
    # It may rest or have filled: the engine keeps it open, unjournalled as canceled, so
    # that its fills still apply and a later cancel can still reach it.
    (k1,) = e.open_orders()
    assert (k1.id, k1.status, k1.status_reason) == ("k1", vt.OrderStatus.Submitted, None)
    assert journal(path) == [("k1", "submitted", None, "kalshi")]
    venue.route("GET", "/fills", resp(200, json=FILLED_K1))
    assert e.poll_fills() == 1
    assert e.open_orders() == []
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("m1", 5.0, 0.40)]


@pytest.fixture
def looking_probe(fake_http):
    """paper (primary) and a probe venue "kalshi" that finds an order by its client id."""
    venue = fake_http()
    e = Engine(risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key", looks_up=True)
    return e, venue


# What the look-up of a leg whose answer said nothing of its fate finds, and whether the
# leg then fails the call (its venue killed it) or counts as placed.
@pytest.mark.parametrize("found, killed", [
    (resp(200, json={"id": "k1", "status": "canceled", "filled": 0}), True),
    (resp(200, json={"id": "k1", "status": "filled", "filled": 5}), False),
    (resp(200, json={"id": "k1", "status": "open"}), False),  # not decided yet
    (resp(500, body="busy"), False),  # the look-up said nothing: placed
])
def test_a_leg_whose_answer_says_nothing_is_looked_up(looking_probe, found, killed):
    e, venue = looking_probe
    venue.route("POST", "/orders", resp(200, json={"id": "k1"}))
    venue.route("GET", "/orders/by-client/", found, prefix=True)
    venue.route("GET", "/fills", resp(200, json=[]))
    if killed:
        with pytest.raises(RuntimeError, match=r"^exchange error: buy leg k1 on kalshi \(Buy 5 Yes of m1\) was "
                                               r"killed at the venue: nothing of it filled$"):
            e.execute_arbitrage("m1", "kalshi", "paper", 0.40, 0.45, 5.0)
        assert vth.engine_order(e, "k1").status == vt.OrderStatus.Canceled
        assert e.open_orders() == []
    else:
        buy_id, sell_id = e.execute_arbitrage("m1", "kalshi", "paper", 0.40, 0.45, 5.0)
        assert buy_id == "k1" and by_id(e)[sell_id].exchange == "paper"
    (post,) = venue.requests_to("POST", "/orders")
    (asked,) = [r for r in venue.requests if r.method == "GET" and r.path.startswith("/orders/by-client/")]
    assert asked.path == "/orders/by-client/" + post.json()["client_id"]


def test_rollback_cancel_confirmed_by_a_live_venue(probe):
    e, path, venue = probe
    venue.route("POST", "/orders", resp(200, json={"id": "k1"}))
    venue.route("DELETE", "/orders/k1", resp(200, json={}))
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.execute_arbitrage("m1", "kalshi", "nope", 0.40, 0.45, 5.0)
    assert e.open_orders() == []
    assert journal(path) == [("k1", "submitted", None, "kalshi"), ("k1", "canceled", "arb_sell_failed", "kalshi")]


def test_rolled_back_legs_release_their_fingerprints(venues):
    # The same arbitrage retried after a rollback is not refused as a duplicate.
    e, path = venues
    with pytest.raises(ValueError):
        e.execute_arbitrage("m1", "paper", "book_sim", 0.40, 1.5, 5.0)
    buy_id, sell_id = e.execute_arbitrage("m1", "paper", "book_sim", 0.40, 0.45, 5.0)
    assert set(by_id(e)) == {buy_id, sell_id}
    # Without the rollback, an identical order is still a duplicate within the window.
    with pytest.raises(ValueError, match="duplicate"):
        e.execute_arbitrage("m1", "paper", "book_sim", 0.40, 0.45, 5.0)


# ---------------------------------------------------------------------------
# execute_event_arb


@pytest.mark.parametrize("feeds, size, proportional, direction, sizes, prices", [
    # Weights 1/0.2 = 5 and 1/0.6 = 5/3, total 20/3: 10 * 5 / (20/3) = 7.5, 10 * (5/3) / (20/3) = 2.5.
    ({"mA_f": 0.2, "mB_f": 0.6}, 10.0, True, "buy_all", (7.5, 2.5), (0.2, 0.6)),
    # The same with size 1: 0.75 and 0.25, each floored to one unit.
    ({"mA_f": 0.2, "mB_f": 0.6}, 1.0, True, "buy_all", (1.0, 1.0), (0.2, 0.6)),
    ({"mA_f": 0.2, "mB_f": 0.6}, 4.0, False, "sell_all", (4.0, 4.0), (0.2, 0.6)),
    # mA has no feed: priced 0.5, weight 2; total 2 + 5/3 = 11/3: sizes 60/11 and 50/11.
    ({"mB_f": 0.6}, 10.0, True, "buy_all", (60 / 11, 50 / 11), (0.5, 0.6)),
    # Prices are kept within [0.01, 0.99]: 0.995 buys at 0.99, 0.005 sells at 0.01. Weights
    # 1/0.995 and 1/0.2 (buy_all); 1/0.01 = 100 and 5 (sell_all): 10 * 100 / 105, and
    # 10 * 5 / 105 = 0.48 floored to one unit.
    ({"mA_f": 0.995, "mB_f": 0.2}, 10.0, True, "buy_all",
     (10 * (1 / 0.995) / (1 / 0.995 + 5), 10 * 5 / (1 / 0.995 + 5)), (0.99, 0.2)),
    ({"mA_f": 0.005, "mB_f": 0.2}, 10.0, True, "sell_all", (1000 / 105, 1.0), (0.01, 0.2)),
])
def test_event_arb_legs(venues, feeds, size, proportional, direction, sizes, prices):
    e, path = venues
    e.register_event("ev", ["mA", "mB"])
    for name, p in feeds.items():
        put(e, name, bid=p, ask=p)
    ids = e.execute_event_arb("ev", direction, size, exchange="paper", proportional=proportional, token_id="t")
    orders = by_id(e)
    legs = [orders[i] for i in ids]
    assert [o.market_id for o in legs] == ["mA", "mB"]
    assert [o.size for o in legs] == [pytest.approx(s, rel=1e-14) for s in sizes]
    assert [o.price for o in legs] == [pytest.approx(p, abs=1e-15) for p in prices]
    side = OrderSide.Buy if direction == "buy_all" else OrderSide.Sell
    for o in legs:
        assert (o.side, o.order_side, o.order_type, o.time_in_force, o.exchange, o.token_id) == \
            (Side.Yes, side, OrderType.Limit, TimeInForce.FOK, "paper", "t")
    assert [r[1] for r in journal(path)] == ["submitted", "submitted"]


def test_event_arb_on_the_primary_venue_by_default(venues):
    e, _ = venues
    e.register_event("ev", ["mA"])
    (leg,) = e.execute_event_arb("ev", "buy_all", 3.0)
    assert by_id(e)[leg].exchange == "book_sim"
    e.register_event("none", [])
    assert e.execute_event_arb("none", "buy_all", 3.0) == []


@pytest.mark.parametrize("event, direction, message", [
    ("nope", "buy_all", "unknown event: nope"),
    ("ev", "BUY_ALL", "direction must be 'buy_all' or 'sell_all'"),
    ("ev", "buy", "direction must be 'buy_all' or 'sell_all'"),
])
def test_event_arb_refusals_send_nothing(venues, event, direction, message):
    e, path = venues
    e.register_event("ev", ["mA", "mB"])
    with pytest.raises(ValueError) as info:
        e.execute_event_arb(event, direction, 5.0)
    assert str(info.value) == message
    assert e.open_orders() == [] and journal(path) == []


def test_failed_third_leg_rolls_back_the_first_two(venues):
    e, path = venues
    e.register_event("ev", ["mA", "mB", "mC"])
    put(e, "mA_f", bid=0.3, ask=0.3)
    put(e, "mB_f", bid=0.3, ask=0.3)
    put(e, "mC_f", price=0.0)  # a feed with no quote and no price: p = 0, the leg's price 0
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        e.execute_event_arb("ev", "buy_all", 6.0, exchange="paper")
    rows = journal(path)
    assert [(r[1], r[2]) for r in rows] == [("submitted", None), ("submitted", None),
                                           ("canceled", "event_arb_rollback"), ("canceled", "event_arb_rollback")]
    assert [r[0] for r in rows[2:]] == [r[0] for r in rows[:2]]  # canceled in placement order
    assert e.open_orders() == []
    for m in ("mA", "mB", "mC"):
        assert_no_fills_on_paper(e, m, 0.2)


def test_event_rollback_cancels_only_what_the_venue_confirms(probe):
    e, path, venue = probe
    e.register_event("ev", ["mA", "mB", "mC"])
    venue.route("POST", "/orders", [resp(200, json={"id": "k1"}), resp(200, json={"id": "k2"}),
                                    resp(400, json={"error": "insufficient balance"})])
    venue.route("DELETE", "/orders/k1", resp(200, json={}))
    venue.route("DELETE", "/orders/k2", resp(400, json={"error": "too late"}))
    with pytest.raises(RuntimeError, match="^exchange error: ") as info:
        e.execute_event_arb("ev", "buy_all", 6.0, exchange="kalshi")  # legs of 2 contracts
    assert [r.path for r in venue.requests if r.method == "DELETE"] == ["/orders/k1", "/orders/k2"]
    rows = journal(path)
    assert [(r[0], r[1], r[2]) for r in rows if r[1] != "rejected"] == [
        ("k1", "submitted", None), ("k2", "submitted", None), ("k1", "canceled", "event_arb_rollback")]
    assert [r[1] for r in rows].count("rejected") == 1
    assert [(o.id, o.status) for o in e.open_orders()] == [("k2", vt.OrderStatus.Submitted)]
    assert e.status().open_orders == 1
    assert "; placed legs a cancel could not undo (unwind them): leg 1 k2 on kalshi (Buy 2 Yes of mB) may rest or " \
           "have filled: its cancel was not confirmed (exchange error: kalshi cancel failed (400 Bad Request): " \
        in str(info.value)


def test_event_arb_rollback_log(run_logged):
    r = run_logged(textwrap.dedent("""
        import _vantrel as vt
        import _vantrel_testing as vth
        e = vt.Engine()
        e.register_event("ev", ["mA", "mB", "mC"])
        vth.put_feed_snapshot(e, "mC_f", vt.FeedSnapshot(0.0))
        try:
            e.execute_event_arb("ev", "buy_all", 6.0)
        except ValueError:
            pass
        e.register_event("ev2", ["zz"])
        try:
            e.execute_event_arb("ev2", "buy_all", 99.0)
        except ValueError:
            pass
        """), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    lines = [line.split(" _vantrel::engine: ", 1)[1] for line in r.stdout.splitlines() if "_vantrel::engine: " in line]
    # mA and mB have no feed (0.5 each, weight 2); mC weighs 100: total 104; sizes 6*2/104 -> 1.0 each, mC 6.
    assert lines[0] == ('event arb leg failed, rolling back 2 prior legs event="ev" leg=2 '
                        'error="ValueError: risk violation: invalid price: 0 (must be 0.01-0.99)"')
    assert lines[1].startswith('event arb leg failed, rolling back 0 prior legs event="ev2" leg=0 '
                               'error="ValueError: risk violation: invalid size')


# ---------------------------------------------------------------------------
# execute_parity_arb


def test_execute_parity_arb(venues):
    e, path = venues
    yes_id, no_id = e.execute_parity_arb("m1", "paper", 0.45, 0.48, 5.0, token_id="tok", neg_risk=True)
    orders = by_id(e)
    yes, no = orders[yes_id], orders[no_id]
    assert (yes.side, yes.price, no.side, no.price) == (Side.Yes, 0.45, Side.No, 0.48)
    for o in (yes, no):
        assert (o.order_side, o.size, o.order_type, o.time_in_force, o.token_id, o.neg_risk, o.exchange) == \
            (OrderSide.Buy, 5.0, OrderType.Limit, TimeInForce.FOK, "tok", True, "paper")
    assert [r[1] for r in journal(path)] == ["submitted", "submitted"]


def test_failed_no_leg_rolls_the_yes_leg_back(venues):
    e, path = venues
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        e.execute_parity_arb("m1", "paper", 0.45, 1.5, 5.0)
    (yes_id, s1, r1, _), (again, s2, r2, _) = journal(path)
    assert (s1, r1, again, s2, r2) == ("submitted", None, yes_id, "canceled", "parity_arb_no_failed")
    assert e.open_orders() == []
    assert_no_fills_on_paper(e, "m1", 0.30)
    # The retried arbitrage goes through: the YES leg's fingerprint was released.
    yes_id, no_id = e.execute_parity_arb("m1", "paper", 0.45, 0.48, 5.0)
    assert set(by_id(e)) == {yes_id, no_id}


def test_failed_yes_leg_sends_nothing_more(venues):
    e, path = venues
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.execute_parity_arb("m1", "nope", 0.45, 0.48, 5.0)
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        e.execute_parity_arb("m1", "paper", 0.0, 0.48, 5.0)
    assert e.open_orders() == [] and journal(path) == []


def test_filled_legs_reach_positions_through_ticks(venues):
    # An executed arbitrage is ordinary orders: the venue's fills build the positions.
    e, path = venues
    yes_id, no_id = e.execute_parity_arb("m1", "paper", 0.45, 0.48, 5.0)
    assert e.tick("m1", 0.40, "paper") == 2  # both buys at or above the mid fill at their limits
    sizes = {(p.side, p.avg_entry_price): p.size for p in e.positions()}
    assert sizes == {(Side.Yes, 0.45): 5.0, (Side.No, 0.48): 5.0}
    assert sorted(r[:2] for r in journal(path)[2:]) == sorted([(yes_id, "filled"), (no_id, "filled")])


def test_execution_signatures():
    assert Engine.execute_arbitrage.__text_signature__ == (
        "($self, market_id, buy_exchange, sell_exchange, buy_price, sell_price, size, side=None, token_id=None, "
        "neg_risk=False)")
    assert Engine.execute_event_arb.__text_signature__ == (
        "($self, event_id, direction, size, exchange=None, proportional=True, token_id=None, neg_risk=False)")
    assert Engine.execute_parity_arb.__text_signature__ == (
        "($self, market_id, exchange, yes_price, no_price, size, token_id=None, neg_risk=False)")
    assert Engine.execute_arbitrage.__doc__ == (
        "Execute an arbitrage trade: simultaneous buy on one exchange and sell on another.\n\n"
        "Both legs go through the risk pipeline. Uses FOK time-in-force.\n"
        "If the sell leg fails after the buy succeeds, the buy order is auto-canceled.\n\n"
        "Returns (buy_order_id, sell_order_id) on success.")
    with pytest.raises(TypeError):
        Engine().execute_arbitrage("m1", "paper", "paper", 0.4, 0.5, 1.0, side="Yes")


def test_rollback_rows_of_one_execution_commit_together(venues):
    from test_journal_transactions import wal_commits

    e, path = venues
    e.register_event("ev", ["mA", "mB", "mC"])
    put(e, "mC_f", price=0.0)  # the third leg is refused by the risk check
    base = wal_commits(path)
    with pytest.raises(ValueError):
        e.execute_event_arb("ev", "buy_all", 6.0, exchange="paper")
    # Two commits per placed leg (the order before its request, then its re-key), then
    # both rollback rows in one.
    assert wal_commits(path) == base + 5
    assert [r[1] for r in journal(path)] == ["submitted", "submitted", "canceled", "canceled"]
