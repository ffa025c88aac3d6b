"""submit_order_smart: the venue quoting best in the feeds gets the order; a refusal
there falls back once to the fallback venue.

Feeds are published with the test-only hook _vantrel_testing.put_feed_snapshot; a refusing
venue is a probe venue on the live connector frame (registered as "kalshi") against
a fake on 127.0.0.1."""
import sqlite3
import textwrap
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, Side
from fakes import resp

RISK = vt.RiskConfig(dedup_window_ms=3_600_000)


def put(engine, name, bid, ask):
    vth.put_feed_snapshot(engine, name, vt.FeedSnapshot(0.5, time.time(), "test", bid, ask))


def order(side=OrderSide.Buy, market="m1", price=0.5, size=5.0):
    return vt.OrderRequest(market, Side.Yes, side, size, price)


def venue_of(engine, order_id):
    return next(o.exchange for o in engine.open_orders() if o.id == order_id)


@pytest.fixture
def engine():
    e = Engine(exchange_type="book_sim", risk_config=RISK)
    e.add_exchange("paper")
    return e


@pytest.mark.parametrize("feeds, side, venue", [
    # Buy: the lowest ask; sell: the highest bid.
    ({"paper_m1": (0.40, 0.45), "book_sim_m1": (0.42, 0.47)}, OrderSide.Buy, "paper"),
    ({"paper_m1": (0.40, 0.45), "book_sim_m1": (0.42, 0.47)}, OrderSide.Sell, "book_sim"),
    # A feed no registered venue's name begins is ignored, however good its price.
    ({"kalshi_m1": (0.90, 0.01), "book_sim_m1": (0.42, 0.47)}, OrderSide.Buy, "book_sim"),
    # A feed without the side's price is ignored.
    ({"paper_m1": (0.0, 0.0), "book_sim_m1": (0.42, 0.47)}, OrderSide.Buy, "book_sim"),
    ({"paper_m1": (0.0, 0.45), "book_sim_m1": (0.42, 0.47)}, OrderSide.Sell, "book_sim"),
    # Another market's quote does not route this market's order while this market is quoted.
    ({"paper_m2": (0.90, 0.01), "book_sim_m1": (0.42, 0.47)}, OrderSide.Buy, "book_sim"),
    ({"paper_m2": (0.99, 0.01), "book_sim_m1": (0.42, 0.47)}, OrderSide.Sell, "book_sim"),
    # Feeds named after venues only (one market traded): they route it.
    ({"paper_book": (0.40, 0.45), "book_sim_book": (0.42, 0.47)}, OrderSide.Buy, "paper"),
    # No quote at all: the primary venue.
    ({"paper_m1": (0.0, 0.0)}, OrderSide.Buy, "book_sim"),
])
def test_routes_to_the_best_quote(engine, feeds, side, venue):
    for name, (bid, ask) in feeds.items():
        put(engine, name, bid, ask)
    assert venue_of(engine, engine.submit_order_smart(order(side))) == venue


def test_without_feeds_the_fallback_takes_it(engine):
    assert venue_of(engine, engine.submit_order_smart(order())) == "book_sim"
    assert venue_of(engine, engine.submit_order_smart(order(price=0.6), fallback_exchange="paper")) == "paper"
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        engine.submit_order_smart(order(price=0.7), fallback_exchange="nope")


@pytest.fixture
def refusing(fake_http, tmp_path):
    """paper (primary) and a probe venue "kalshi" that refuses every order; kalshi quotes best."""
    venue = fake_http()
    venue.route("POST", "/orders", resp(400, json={"error": "market halted"}))
    path = str(tmp_path / "route.db")
    e = Engine(db_path=path, risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key")
    put(e, "kalshi_m1", 0.40, 0.41)
    put(e, "paper_m1", 0.38, 0.45)
    return e, path, venue


@pytest.mark.parametrize("order_type", [vt.OrderType.Limit, vt.OrderType.Market])
def test_refused_target_falls_back(refusing, order_type):
    # The refused limit order's duplicate fingerprint is released, so the same order
    # passes the risk check again on the fallback venue.
    e, path, venue = refusing
    req = vt.OrderRequest("m1", Side.Yes, OrderSide.Buy, 5.0, 0.45, order_type=order_type)
    oid = e.submit_order_smart(req)
    assert len(venue.requests_to("POST", "/orders")) == 1
    assert venue_of(e, oid) == "paper"
    with sqlite3.connect(path) as c:
        rows = c.execute("SELECT status, exchange FROM order_events ORDER BY id").fetchall()
    # Each order is journalled (new) before its request leaves: the refused one, then
    # the one the fallback took.
    assert rows == [("new", "kalshi"), ("rejected", "kalshi"), ("new", "paper"), ("submitted", "paper")]


def test_refused_venue_order_can_be_sent_again(refusing):
    e, _, venue = refusing
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(order(), exchange="kalshi")
    assert venue_of(e, e.submit_order(order(), exchange="paper")) == "paper"
    # An accepted order keeps its fingerprint.
    with pytest.raises(ValueError, match="duplicate"):
        e.submit_order(order(), exchange="paper")


def test_target_equal_to_fallback_is_tried_once(refusing):
    e, _, venue = refusing
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order_smart(order(), fallback_exchange="kalshi")
    assert len(venue.requests_to("POST", "/orders")) == 1
    assert e.open_orders() == []


def test_refused_target_and_unknown_fallback(refusing):
    e, _, venue = refusing
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.submit_order_smart(order(), fallback_exchange="nope")
    assert len(venue.requests_to("POST", "/orders")) == 1


def test_smart_routing_log(fake_http, run_logged):
    venue = fake_http()
    venue.route("POST", "/orders", resp(400, json={"error": "market halted"}))
    r = run_logged(textwrap.dedent(f"""
        import time
        import _vantrel as vt
        import _vantrel_testing as vth
        e = vt.Engine()
        e.submit_order_smart(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 5.0, 0.45))
        vth.attach_probe_venue(e, "kalshi", {venue.url!r}, "key")
        vth.put_feed_snapshot(e, "kalshi_m1", vt.FeedSnapshot(0.5, time.time(), "t", 0.40, 0.41))
        e.submit_order_smart(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 5.0, 0.46))
        """), log="_vantrel::engine=info")
    assert r.returncode == 0, r.stderr
    lines = [line.split(" _vantrel::engine: ", 1)[1] for line in r.stdout.splitlines() if "_vantrel::engine: " in line]
    routing = [line for line in lines if line.startswith("smart routing")]
    assert routing[0] == 'smart routing target="paper" best_price=none side=Buy'
    assert routing[1] == 'smart routing target="kalshi" best_price=0.41 side=Buy'
    assert routing[2].startswith('smart routing failed, falling back target="kalshi" fallback="paper" '
                                 'error="RuntimeError: exchange error: ')


def test_signature():
    assert Engine.submit_order_smart.__text_signature__ == "($self, request, fallback_exchange=None)"
    assert Engine.submit_order_smart.__doc__ == (
        "Submit an order to the exchange with the best price based on feed data.\n"
        "For Buy: route to exchange with lowest ask.\n"
        "For Sell: route to exchange with highest bid.")
