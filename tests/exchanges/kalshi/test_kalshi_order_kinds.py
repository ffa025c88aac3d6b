"""Kalshi's order kinds through the engine, against the venue's fake (fakes/venues/kalshi.py):
a user's market order goes fill-or-kill (it fills whole or not at all), a contingent
order's child (an exit) immediate-or-cancel (it takes what the book holds); and a position
the venue holds with a fraction of a contract (it counts them in steps of 0.01) can be
closed: an order that only lowers a position may carry the fraction, every other order
trades whole contracts."""
import threading
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, new_venue, settled_sync

KALSHI = VENUES["kalshi"]
M = KALSHI.markets[0]["id"]
YES, NO, BUY, SELL = vt.Side.Yes, vt.Side.No, vt.OrderSide.Buy, vt.OrderSide.Sell
EVENT_ORDERS = "/portfolio/events/orders"


def live(url):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **KALSHI.engine(url))


def held(e):
    return {(p.market_id, p.side): p.size for p in e.positions() if p.size}


def sent(venue):
    """The order bodies the venue was sent: (side, count, time in force)."""
    return [(b["side"], b["count"], b["time_in_force"])
            for b in (r.json() for r in venue.requests_to("POST", EVENT_ORDERS))]


def holding(venue, e, qty, outcome="yes"):
    """The venue holds `qty` contracts of M (bought an hour ago), and the engine has synced them."""
    venue.add_history(M, "buy", qty, 0.40, at=time.time() - 3600, outcome=outcome)
    e.sync_positions()


# The venue executes half of an order that may not rest (ioc_fill 0.5): a fill-or-kill
# order is killed whole, an immediate-or-cancel one fills half.
def test_a_market_order_fills_whole_or_not_at_all_and_an_exit_takes_what_the_book_holds(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path, ioc_fill=0.5)
    e = live(venue.url)
    killed = e.submit_market_order(M, YES, BUY, 4.0)
    e.poll_fills()
    assert venue.fills == [] and held(e) == {}
    assert [o["status"] for o in venue.orders if o["id"] == killed] == ["canceled"]
    assert e.open_orders() == []
    # An exit of a position of 4: half of its child fills, the rest is canceled.
    holding(venue, e, 4)
    e.add_stop_loss(M, YES, SELL, 4.0, 0.30)
    assert e.check_contingent_triggers(M, 0.25) == 1
    e.poll_fills()
    assert held(e) == {(M, YES): 2.0}
    assert e.open_orders() == []
    assert sent(venue) == [("bid", "4.00", "fill_or_kill"), ("ask", "4.00", "immediate_or_cancel")]


# (what the engine is asked, the count it sends, or the refusal it raises) with YES 2.5 held.
YES_2_5 = [
    ("sell the fraction held", lambda e: e.submit_order(vt.OrderRequest(M, YES, SELL, 2.5, 0.45)), "ask", "2.50"),
    ("sell part of it", lambda e: e.submit_order(vt.OrderRequest(M, YES, SELL, 0.75, 0.45)), "ask", "0.75"),
    # A NO bought closes YES where the venue nets them: a market order, fill-or-kill.
    ("buy NO against it", lambda e: e.submit_market_order(M, NO, BUY, 2.5), "ask", "2.50"),
    ("buy more", lambda e: e.submit_order(vt.OrderRequest(M, YES, BUY, 0.5, 0.45)),
     None, "kalshi trades whole contracts: size 0.5 is not a whole number"),
    ("sell past it", lambda e: e.submit_order(vt.OrderRequest(M, YES, SELL, 3.5, 0.45)),
     None, "kalshi trades whole contracts: size 3.5 is not a whole number"),
    ("buy NO past it", lambda e: e.submit_market_order(M, NO, BUY, 2.51),
     None, "kalshi trades whole contracts: size 2.51 is not a whole number"),
    ("sell between steps", lambda e: e.submit_order(vt.OrderRequest(M, YES, SELL, 2.495, 0.45)),
     None, "kalshi trades contracts in steps of 0.01: size 2.495 is not a multiple of 0.01"),
    # An amendment trades whole contracts (it cancels and places the order anew).
    ("amend to a fraction", lambda e: e.amend_order(e.submit_order(vt.OrderRequest(M, YES, SELL, 2.0, 0.45)),
                                                    new_size=1.5),
     None, "kalshi trades whole contracts: size 1.5 is not a whole number"),
]


@pytest.mark.parametrize("call, book_side, outcome", [c[1:] for c in YES_2_5], ids=[c[0] for c in YES_2_5])
def test_a_fractional_position_is_closed_by_an_order_that_only_lowers_it(fake_http, tmp_path, call, book_side,
                                                                          outcome):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    holding(venue, e, 2.5)
    assert held(e) == {(M, YES): 2.5}
    if book_side is None:
        with pytest.raises(ValueError) as err:
            call(e)
        assert str(err.value) == outcome
        assert [count for _, count, _ in sent(venue) if not count.endswith(".00")] == []  # no fraction was sent
        # A refused call changes nothing: the only order sent, the 2 an amendment was refused
        # for, stays as it was, at the venue and in the engine.
        kept = [2.0] * len(sent(venue))
        assert [(o.size, o.status) for o in e.open_orders()] == [(size, vt.OrderStatus.Submitted) for size in kept]
        assert [o["qty"] for o in venue.open_orders] == kept
        assert held(e) == {(M, YES): 2.5}
        e.cancel_all()
        return
    oid = call(e)
    ((side, count, _),) = sent(venue)
    assert (side, count) == (book_side, outcome)
    (placed,) = venue.open_orders
    assert (placed["id"], placed["qty"]) == (oid, float(outcome))
    # Filled, the position is flat, at the venue and in the engine.
    venue.fill(oid, float(outcome))
    e.poll_fills()
    assert held(e) == ({} if outcome == "2.50" else {(M, YES): 1.75})
    settled_sync(e)  # a listing no fill races
    assert held(e) == ({} if outcome == "2.50" else {(M, YES): 1.75})


def test_orders_lowering_the_position_together_lower_it_at_most_to_zero(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    holding(venue, e, 2.5)
    first = e.submit_order(vt.OrderRequest(M, YES, SELL, 1.5, 0.60))  # rests
    with pytest.raises(ValueError, match=r"^kalshi trades whole contracts: size 1\.5 is not a whole number$"):
        e.submit_order(vt.OrderRequest(M, YES, SELL, 1.5, 0.61))
    e.submit_order(vt.OrderRequest(M, YES, SELL, 1.0, 0.62))  # whole: as any order
    with pytest.raises(ValueError, match=r"^kalshi trades whole contracts: size 0\.5 is not a whole number$"):
        e.submit_order(vt.OrderRequest(M, NO, BUY, 0.5, 0.35))
    # The first one canceled, its room is free again.
    e.cancel(first)
    assert e.submit_order(vt.OrderRequest(M, NO, BUY, 1.5, 0.35))
    assert [count for _, count, _ in sent(venue)] == ["1.50", "1.00", "1.50"]


def test_threads_lowering_a_fractional_position_at_once_never_trade_past_it(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    # Round after round, a market of 2.5 held, 8 threads selling 0.5 of it at once: 5 go.
    for n in range(12):
        market = f"KX-RACE-{n}"
        venue.add_history(market, "buy", 2.5, 0.40, at=time.time() - 3600, outcome="yes")
        e.sync_positions()
        start = threading.Barrier(8)
        placed, refused = [], []

        def sell(i):
            start.wait()
            try:
                placed.append(e.submit_order(vt.OrderRequest(market, YES, SELL, 0.5, 0.50 + 0.01 * i)))
            except ValueError as err:
                refused.append(str(err))

        threads = [threading.Thread(target=sell, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(placed) == 5, n
        assert refused == ["kalshi trades whole contracts: size 0.5 is not a whole number"] * 3
        assert sum(o["qty"] for o in venue.open_orders if o["symbol"] == market) == 2.5


def test_an_exit_of_a_fractional_position_closes_it(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path, ioc_fill=1.0)
    e = live(venue.url)
    holding(venue, e, 2.5, outcome="no")
    assert held(e) == {(M, NO): 2.5}
    # Made with the fraction (an exit never trades past its position), and sized to the
    # position when it fires: an exit of 3 sells the 2.5 held.
    e.add_stop_loss(M, NO, SELL, 2.5, 0.30)
    e.add_take_profit(M, NO, SELL, 3.0, 0.90)
    with pytest.raises(ValueError, match=r"^kalshi trades whole contracts: size 1\.5 is not a whole number$"):
        e.add_stop_loss(M, YES, SELL, 1.5, 0.30)  # no YES held: an order of its own size
    assert e.check_contingent_triggers(M, 0.95) == 1
    e.poll_fills()
    assert held(e) == {}
    assert sent(venue) == [("bid", "2.50", "immediate_or_cancel")]
    e.sync_positions()
    assert held(e) == {}
