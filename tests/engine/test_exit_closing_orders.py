"""An exit counts every order already closing its position before it is sized. Long 10 on a
venue where a sale past what is held opens a short (Alpaca shares, Hyperliquid
perpetuals), guarded by a stop-loss of 10; the strategy closes by hand in one of several
ways, and the stop's check runs before the engine has polled what the venue did. Orders
that leave the book at once (market, FOK and IOC orders, and one whose answer was a 5xx)
count as closing; a resting one is canceled first, and what its cancel says is taken.
Whatever the way, the venue ends flat: never short."""
import pytest

import _vantrel as vt
from _vantrel import OrderSide, OrderType, Side, TimeInForce

from exchanges.restart_kit import RISK, VENUES, new_venue

MARKET = {"alpaca": "AAPL", "hyperliquid": "ETH"}
SUBMIT_ROUTE = {"alpaca": "submit", "hyperliquid": "exchange"}
PRICE, STOP, FALLEN = 100.0, 90.0, 85.0


def close(order_type=OrderType.Limit, tif=TimeInForce.GTC, price=99.0):
    def send(e, market):
        if order_type == OrderType.Market:
            return e.submit_market_order(market, Side.Long, OrderSide.Sell, 10.0)
        return e.submit_order(vt.OrderRequest(market, Side.Long, OrderSide.Sell, 10.0, price, order_type=order_type,
                                              time_in_force=tif, post_only=False))
    return send


# (how the strategy closes, what the venue does before the check, sales the stop sends)
CASES = {
    "market": (close(OrderType.Market), "filled", []),
    "fok limit": (close(tif=TimeInForce.FOK), "filled", []),
    "ioc limit": (close(tif=TimeInForce.FAK), "filled", []),
    "limit answered 500, placed and filled": (close(), "unanswered", []),
    "resting gtc filled before its cancel": (close(), "filled", []),
    "resting gtc unfilled": (close(price=150.0), "rests", [10.0]),
}


def venue_options(name, case):
    """Orders that may not rest (market, FOK, IOC) execute at once, whole. The Alpaca fake
    executes every order at once under `ioc_fill` 1, so there it is set only where the
    strategy's close may not rest; its market orders execute at the mark."""
    if name == "hyperliquid":
        return {"ioc_fill": 1.0}
    return {"marks": {"AAPL": FALLEN}, **({"ioc_fill": 1.0} if case in ("fok limit", "ioc limit") else {})}


def bought_ten(name, options, fake_http, tmp_path):
    """A venue and an engine on it that has bought 10 at PRICE; the venue filled it, the
    engine has not polled it yet."""
    venue = new_venue(name, fake_http(), tmp_path, **options)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))
    e.submit_order(vt.OrderRequest(MARKET[name], Side.Long, OrderSide.Buy, 10.0, PRICE, post_only=False))
    venue.match()
    return venue, e


@pytest.mark.parametrize("name", sorted(MARKET))
@pytest.mark.parametrize("case", sorted(CASES))
def test_an_exit_sells_only_what_no_other_order_closes(fake_http, tmp_path, name, case):
    send, venue_does, exit_sales = CASES[case]
    venue, e = bought_ten(name, venue_options(name, case), fake_http, tmp_path)
    market = MARKET[name]
    assert e.poll_fills() == 1
    stop = e.add_stop_loss(market, Side.Long, OrderSide.Sell, 10.0, STOP)  # an exit of the 10 held

    if venue_does == "unanswered":
        venue.fault(SUBMIT_ROUTE[name], "done_503")  # placed, answered 503
        with pytest.raises(RuntimeError, match="outcome unknown"):
            send(e, market)
    else:
        send(e, market)
    if venue_does in ("filled", "unanswered"):
        venue.match()  # what still rests fills now; the engine has not polled it
    assert [o.order_side for o in e.open_orders()] == [OrderSide.Sell]

    sent = len(venue.orders)
    fired = e.check_contingent_triggers(market, FALLEN)
    assert [o["qty"] for o in venue.orders[sent:]] == exit_sales
    assert fired == len(exit_sales)
    venue.match()
    e.poll_fills()
    assert flat(venue) and e.positions() == []
    # The stop has nothing left to close: it is done, or ends at the next check unsent.
    assert e.check_contingent_triggers(market, FALLEN) == 0
    assert len(venue.orders) == sent + len(exit_sales)
    assert stop not in [c.id for c in e.pending_contingent_orders()]


def test_an_exit_sells_what_a_partly_filled_resting_close_left(fake_http, tmp_path):
    """A resting sale of 10 fills 4 at the venue (unpolled); the stop cancels the rest,
    books the 4 from the venue's fills, and sells the 6 left."""
    venue, e = bought_ten("alpaca", venue_options("alpaca", "resting"), fake_http, tmp_path)
    e.poll_fills()
    e.add_stop_loss("AAPL", Side.Long, OrderSide.Sell, 10.0, STOP)
    resting = e.submit_order(vt.OrderRequest("AAPL", Side.Long, OrderSide.Sell, 10.0, 99.0, post_only=False))
    venue.fill(resting, 4.0)
    sent = len(venue.orders)
    assert e.check_contingent_triggers("AAPL", FALLEN) == 1
    assert [(o["side"], o["qty"]) for o in venue.orders[sent:]] == [("sell", 6.0)]
    assert [(p.size, p.avg_entry_price) for p in e.positions()] == [(6.0, PRICE)]  # the 4 booked
    assert [o.size for o in e.open_orders()] == [6.0]  # the resting sale is gone
    e.poll_fills()
    assert flat(venue) and e.positions() == []


def flat(venue):
    return all(abs(q) < 1e-9 for q in venue.positions().values())


def test_exits_fired_on_several_threads_never_sell_past_the_position(fake_http, tmp_path):
    """Long 10 on Alpaca, guarded by five exits that all fire at 85, with a resting hand sale
    of 4 beside them; four threads check the triggers and poll the fills at once. At no point
    of the venue's fills is the account short, and it ends flat."""
    from exchanges.test_book_matches_venue import guarded_thread, join_all

    venue, e = bought_ten("alpaca", venue_options("alpaca", "resting"), fake_http, tmp_path)
    e.poll_fills()
    for trigger in (90.0, 92.0, 95.0):
        e.add_stop_loss("AAPL", Side.Long, OrderSide.Sell, 10.0, trigger)
    for trigger in (80.0, 82.0):
        e.add_take_profit("AAPL", Side.Long, OrderSide.Sell, 10.0, trigger)
    e.submit_order(vt.OrderRequest("AAPL", Side.Long, OrderSide.Sell, 4.0, 99.0, post_only=False))

    def check_and_poll():
        for _ in range(10):
            e.check_contingent_triggers("AAPL", FALLEN)
            e.poll_fills()

    errors = []
    threads = [guarded_thread(errors, check_and_poll) for _ in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    assert errors == []
    e.poll_fills()
    held = 0.0
    for f in venue.fills:
        held += f["qty"] if f["side"] == "buy" else -f["qty"]
        assert held > -1e-9, venue.fills
    assert abs(held) < 1e-9 and e.positions() == [] and e.pending_contingent_orders() == []
