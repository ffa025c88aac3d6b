"""Kalshi trades whole contracts. Every path by which a size reaches it (submission,
market orders, quotes, brackets and contingent orders, amendment, smart routing and
each arbitrage leg) refuses a size with a fraction with a ValueError before anything
is sent or recorded: no request, no order (open or rejected), no journal row, no
contingent order, and no other leg placed. The venue is a probe venue registered as
"kalshi" (test-only hook _vantrel_testing.attach_probe_venue) on a fake."""
import sqlite3
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, Quote, Side
from engine_helpers import NOT_PROVISIONAL
from fakes import resp

RISK = vt.RiskConfig(dedup_window_ms=3_600_000)


def req(size, market="m1", price=0.45, side=OrderSide.Buy):
    return vt.OrderRequest(market, Side.Yes, side, size, price)


def fractional(size):
    return f"kalshi trades whole contracts: size {size} is not a whole number"


@pytest.fixture
def engine(fake_http, tmp_path):
    """paper (primary) and "kalshi" on a fake that accepts every order, journalled."""
    venue = fake_http()
    venue.route("POST", "/orders", [resp(200, json={"id": f"k{i}"}) for i in range(1, 20)])
    venue.route("DELETE", "/orders/k1", resp(200, json={}))
    venue.route("GET", "/fills", resp(200, json=[]))  # an amendment reads the order's fills
    db = str(tmp_path / "w.db")
    e = Engine(db_path=db, risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key")
    return e, venue, db


def journal(db):
    with sqlite3.connect(db) as c:
        return c.execute(f"SELECT order_id, status, exchange FROM order_events WHERE {NOT_PROVISIONAL} "
                         "ORDER BY id").fetchall()


def event(e, size, proportional=True):
    e.register_event("ev", ["mA", "mB"])  # no feeds: both priced 0.5, so each leg is half the size
    return e.execute_event_arb("ev", "buy_all", size, exchange="kalshi", proportional=proportional)


REFUSED = [
    ("submit", lambda e: e.submit_order(req(1.5), exchange="kalshi"), fractional(1.5)),
    ("market order", lambda e: e.submit_market_order("m1", Side.Yes, OrderSide.Buy, 0.5, exchange="kalshi"),
     fractional(0.5)),
    # The whole first quote is not sent either.
    ("quotes", lambda e: e.submit_quotes("m1", [Quote(0.40, 0.60, 2.0), Quote(0.30, 0.70, 2.5)], Side.Yes,
                                         exchange="kalshi"), fractional(2.5)),
    ("bracket", lambda e: e.submit_bracket(req(1.5), 0.30, 0.70, exchange="kalshi"), fractional(1.5)),
    ("stop-loss", lambda e: e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 1.5, 0.30, exchange="kalshi"),
     fractional(1.5)),
    ("take-profit", lambda e: e.add_take_profit("m1", Side.Yes, OrderSide.Sell, 1.5, 0.70, exchange="kalshi"),
     fractional(1.5)),
    # The paper leg would go first: it does not.
    ("arbitrage buy leg", lambda e: e.execute_arbitrage("m1", "kalshi", "paper", 0.40, 0.45, 2.25), fractional(2.25)),
    ("arbitrage sell leg", lambda e: e.execute_arbitrage("m1", "paper", "kalshi", 0.40, 0.45, 2.25), fractional(2.25)),
    ("parity arbitrage", lambda e: e.execute_parity_arb("m1", "kalshi", 0.40, 0.50, 1.5), fractional(1.5)),
    ("event arbitrage", lambda e: event(e, 3.0), "event arb leg 0 (mA): " + fractional(1.5)),
    ("event arbitrage, equal legs", lambda e: event(e, 2.5, proportional=False), "event arb leg 0 (mA): " + fractional(2.5)),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_fractional_size_for_kalshi_is_refused_before_anything_happens(engine, call, message):
    e, venue, db = engine
    with pytest.raises(ValueError) as err:
        call(e)
    assert str(err.value) == message
    assert venue.requests == []
    assert e.open_orders() == [] and e.pending_contingent_orders() == []
    assert journal(db) == []
    # Nothing is left half-done: the same calls with whole sizes go through at once.
    e.submit_order(req(2.0), exchange="kalshi")
    assert e.execute_parity_arb("m1", "kalshi", 0.40, 0.50, 2.0)
    assert event(e, 4.0) and {o.size for o in e.open_orders()} == {2.0}


def test_an_amendment_to_a_fractional_size_keeps_the_order(engine):
    # Kalshi amends by cancel and resubmit: refusing after the cancel would lose the order.
    e, venue, db = engine
    oid = e.submit_order(req(2.0), exchange="kalshi")
    before = journal(db)
    with pytest.raises(ValueError, match=r"^kalshi trades whole contracts: size 2\.5 is not a whole number$"):
        e.amend_order(oid, new_size=2.5)
    (o,) = e.open_orders()
    assert (o.id, o.size, o.price, o.status) == (oid, 2.0, 0.45, vt.OrderStatus.Submitted)
    assert venue.requests_to("DELETE", f"/orders/{oid}") == [] and len(venue.requests) == 1
    assert journal(db) == before
    new_id = e.amend_order(oid, new_size=3.0)
    assert [(o.id, o.size) for o in e.open_orders()] == [(new_id, 3.0)]


def test_smart_routing_sends_a_fractional_size_to_kalshi_never(engine):
    e, venue, db = engine
    now = time.time()
    vth.put_feed_snapshot(e, "kalshi_m1", vt.FeedSnapshot(0.5, now, "t", 0.38, 0.40))
    # Kalshi quotes best but cannot take 1.5: the order falls back to paper, as after
    # any refusal at the routed venue.
    oid = e.submit_order_smart(req(1.5))
    assert [(o.id, o.exchange, o.size) for o in e.open_orders()] == [(oid, "paper", 1.5)]
    assert venue.requests == []
    # With Kalshi as the fallback too there is nowhere to go.
    with pytest.raises(ValueError, match=r"^kalshi trades whole contracts: size 1\.5 is not a whole number$"):
        e.submit_order_smart(req(1.5, market="m2"), fallback_exchange="kalshi")
    assert venue.requests == [] and len(e.open_orders()) == 1
    assert [row[2] for row in journal(db)] == ["paper"]


def test_other_venues_keep_fractional_sizes(engine):
    e, venue, db = engine
    oid = e.submit_order(req(1.5))
    assert [(o.id, o.exchange, o.size) for o in e.open_orders()] == [(oid, "paper", 1.5)]
