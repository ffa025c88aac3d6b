"""An order passes as one that only lowers a position (past the daily drawdown, and past a
limit it does not breach further) only when, with the engine's orders already closing that
position (its open orders of the same venue, market and way, those whose outcome is unknown
included), it does not take the position past 0. Otherwise it is checked as an order that
opens one: past the drawdown it is refused. An exit larger than max_order_size reaches its
venue as one order. On the paper exchange and on stateful fakes of venues where a sale past
what is held opens a short (Alpaca shares, Hyperliquid perpetuals) or buys the other outcome
(Kalshi)."""
import re
import threading

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import OrderSide, Side

from exchanges.restart_kit import PM_TOKENS, RISK, VENUES, new_venue
from exchanges.test_book_matches_venue import guarded_thread, join_all

# A baseline of 1000 and a day's P&L of 900: 10 % down, past a limit of 5 %.
DRAWDOWN = "risk violation: daily drawdown exceeded: 10.0% (max 5.0%)"
PAPER = dict(max_order_size=1000.0, rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1, dedup_window_ms=0,
             max_daily_drawdown_pct=5.0)
# The live venues: market, side, the price the 10 held were bought at, prices of sales that rest.
LIVE = {
    "alpaca": ("AAPL", Side.Long, 150.0, [151.0, 152.0, 153.0, 154.0, 155.0]),
    "hyperliquid": ("ETH", Side.Long, 3000.0, [3001.0, 3002.0, 3003.0, 3004.0, 3005.0]),
    "kalshi": ("KXBTC-24", Side.Yes, 0.56, [0.60, 0.61, 0.62, 0.63, 0.64]),
}
SUBMIT_ROUTE = {"alpaca": "submit", "hyperliquid": "exchange", "kalshi": "submit"}
# Market orders (an exit's) execute at once, whole: Alpaca's at the mark, the others' at their price.
LIVE_OPTIONS = {"alpaca": {"marks": {"AAPL": 120.0}}, "hyperliquid": {"ioc_fill": 1.0}, "kalshi": {"ioc_fill": 1.0}}


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def past_the_drawdown(e):
    e.set_daily_baseline(1000.0)
    e.update_daily_pnl(900.0)


def paper_holding_ten(**limits):
    """A paper engine holding Yes 10 of "a" (bought at 0.40), past its drawdown."""
    e = vt.Engine(risk_config=vt.RiskConfig(**{**PAPER, **limits}))
    e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Buy, 10.0, 0.40))
    e.tick("a", 0.40)
    assert [(p.side, p.size) for p in e.positions()] == [(Side.Yes, 10.0)]
    past_the_drawdown(e)
    return e


def paper_sale(size, price):
    return vt.OrderRequest("a", Side.Yes, OrderSide.Sell, float(size), price)


def live_holding(name, fake_http, tmp_path, buys=(10.0,), **limits):
    """A venue and an engine on it that bought `buys` (filled, booked), past its drawdown."""
    venue = new_venue(name, fake_http(), tmp_path, **LIVE_OPTIONS[name])
    risk = {**RISK, "max_daily_drawdown_pct": 5.0, **limits}
    e = vt.Engine(risk_config=vt.RiskConfig(**risk), **VENUES[name].engine(venue.url))
    market, side, price, _ = LIVE[name]
    for i, size in enumerate(buys):  # prices apart (no duplicates), of five figures at most (Hyperliquid's)
        e.submit_order(vt.OrderRequest(market, side, OrderSide.Buy, size, round(price - i * 0.1, 2), post_only=False))
    venue.match()
    e.poll_fills()
    assert [p.size for p in e.positions()] == [sum(buys)]
    past_the_drawdown(e)
    return venue, e


def live_sale(name, size, i):
    market, side, _, prices = LIVE[name]
    return vt.OrderRequest(market, side, OrderSide.Sell, float(size), prices[i], post_only=False)


def sales_sent(venue):
    return [o["qty"] for o in venue.orders if o["side"] == "sell"]


def flat(venue):
    return all(abs(q) < 1e-9 for q in venue.positions().values())


# ---------------------------------------------------------------------------
# Past the drawdown, sales stacked on a long of 10 pass up to what it holds.


@pytest.mark.parametrize("sales, passed", [
    ([10, 10, 10, 10], [True, False, False, False]),
    ([4, 4, 4], [True, True, False]),
    ([4, 6, 1], [True, True, False]),
    ([3, 8, 7], [True, False, True]),
    ([11], [False]),  # past the long at once: nothing opens on paper, but it is no close
])
def test_paper_sales_past_the_drawdown_pass_up_to_the_long(sales, passed):
    e = paper_holding_ten()
    with refused(DRAWDOWN):
        e.submit_order(vt.OrderRequest("a", Side.Yes, OrderSide.Buy, 1.0, 0.30))
    got = []
    for i, size in enumerate(sales):
        try:
            e.submit_order(paper_sale(size, 0.90 + i * 0.01))
            got.append(True)
        except ValueError as x:
            assert str(x) == DRAWDOWN
            got.append(False)
    assert got == passed
    assert sum(o.size for o in e.open_orders()) == sum(s for s, ok in zip(sales, passed) if ok)
    # The orders ahead go (canceled, or filled): what they closed is free again, or gone.
    e.cancel_all()
    e.submit_order(paper_sale(10, 0.50))
    e.tick("a", 0.50)
    assert all(p.size == 0 for p in e.positions())
    with refused(DRAWDOWN):
        e.submit_order(paper_sale(1, 0.55))


@pytest.mark.parametrize("name", sorted(LIVE))
def test_live_sales_past_the_drawdown_never_sell_what_is_already_sold(fake_http, tmp_path, name):
    venue, e = live_holding(name, fake_http, tmp_path)
    market, side, price, _ = LIVE[name]
    with refused(DRAWDOWN):
        e.submit_order(vt.OrderRequest(market, side, OrderSide.Buy, 1.0, price, post_only=False))
    e.submit_order(live_sale(name, 10, 0))
    for i in (1, 2, 3):
        with refused(DRAWDOWN):
            e.submit_order(live_sale(name, 10, i))
    assert sales_sent(venue) == [10.0]
    venue.match()
    e.poll_fills()
    assert flat(venue) and e.positions() == []


@pytest.mark.parametrize("name", sorted(LIVE))
@pytest.mark.parametrize("fate", ["placed, answer lost", "never placed"])
def test_a_sale_of_unknown_outcome_counts_until_its_venue_says(fake_http, tmp_path, name, fate):
    venue, e = live_holding(name, fake_http, tmp_path)
    venue.fault(SUBMIT_ROUTE[name], "done_503" if fate == "placed, answer lost" else "drop")
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(live_sale(name, 6, 0))
    (unknown,) = e.open_orders()
    assert (unknown.status, unknown.size) == (vt.OrderStatus.New, 6.0)
    e.submit_order(live_sale(name, 4, 1))  # with it, the long's whole 10
    with refused(DRAWDOWN):
        e.submit_order(live_sale(name, 1, 2))
    vth.set_unanswered_window(e, 0)  # as if no request for it could still arrive
    if fate == "placed, answer lost":
        venue.match()
        e.poll_fills()
        assert sales_sent(venue) == [6.0, 4.0]
        assert flat(venue) and e.positions() == []
        return
    e.poll_fills()  # looked up: not placed; what it was to close is free again
    assert sales_sent(venue) == [4.0]
    e.submit_order(live_sale(name, 6, 3))
    with refused(DRAWDOWN):
        e.submit_order(live_sale(name, 1, 4))
    venue.match()
    e.poll_fills()
    assert sales_sent(venue) == [4.0, 6.0]
    assert flat(venue) and e.positions() == []


# ---------------------------------------------------------------------------
# Past a limit, a sale of a long passes; one behind it that would open a short is checked as
# what it opens. Long 10 at 150 on Alpaca (two buys of 5, each within the limits, filled
# together), with a drawdown within its limit.

LIMITS = {
    "position": (dict(max_position_per_market=5.0), "position limit exceeded: market AAPL projected 10.0 (max 5.0)"),
    "notional": (dict(max_portfolio_notional=800.0), "portfolio notional exceeded: projected 1500.00 (max 800.00)"),
    "event": (dict(max_position_per_event=5.0), "event position limit exceeded: projected 10.0 (max 5.0)"),
}


@pytest.mark.parametrize("limit", sorted(LIMITS))
def test_past_a_limit_a_sale_behind_the_whole_long_is_an_opening_sale(fake_http, tmp_path, limit):
    limits, refusal = LIMITS[limit]
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**{**RISK, **limits}), **VENUES["alpaca"].engine(venue.url))
    e.register_event("E", ["AAPL"])
    for price in (150.0, 150.5):
        e.submit_order(vt.OrderRequest("AAPL", Side.Long, OrderSide.Buy, 5.0, price, post_only=False))
    venue.match()
    e.poll_fills()
    assert [p.size for p in e.positions()] == [10.0]  # past the limit now
    e.submit_order(live_sale("alpaca", 10, 0))
    with refused("risk violation: " + refusal):
        e.submit_order(vt.OrderRequest("AAPL", Side.Long, OrderSide.Sell, 10.0, 150.0, post_only=False))
    assert sales_sent(venue) == [10.0]


# ---------------------------------------------------------------------------
# An amendment counts the other orders of its way, not the order it replaces.


@pytest.mark.parametrize("venue_kind", ["paper", "alpaca"])
@pytest.mark.parametrize("new_price, new_size, ok", [
    (None, 6.0, True),   # 4 + 6: the long's 10
    (None, 7.0, False),
    (0.97, None, True),  # a new price only: its own 4 again
])
def test_an_amended_sale_counts_the_other_sales_ahead(fake_http, tmp_path, venue_kind, new_price, new_size, ok):
    if venue_kind == "paper":
        e = paper_holding_ten()
        first = e.submit_order(paper_sale(4, 0.90))
        e.submit_order(paper_sale(4, 0.91))
        price = new_price
    else:
        venue, e = live_holding("alpaca", fake_http, tmp_path)
        first = e.submit_order(live_sale("alpaca", 4, 0))
        e.submit_order(live_sale("alpaca", 4, 1))
        price = None if new_price is None else 160.0
    if not ok:
        with refused(DRAWDOWN):
            e.amend_order(first, new_price=price, new_size=new_size)
        assert sorted(o.size for o in e.open_orders()) == [4.0, 4.0]
        return
    e.amend_order(first, new_price=price, new_size=new_size)
    assert sorted(o.remaining_size for o in e.open_orders()) == sorted([4.0, new_size or 4.0])
    past = 10.0 - 4.0 - (new_size or 4.0) + 1.0  # one more than the sales leave
    with refused(DRAWDOWN):
        e.submit_order(paper_sale(past, 0.95) if venue_kind == "paper" else live_sale("alpaca", past, 2))
    if venue_kind == "alpaca":
        assert sorted(o["qty"] - o["filled"] for o in venue.open_orders) == sorted([4.0, new_size or 4.0])
        venue.match()
        e.poll_fills()
        left = 10.0 - 4.0 - (new_size or 4.0)
        assert sum(venue.positions().values()) == left
        assert [p.size for p in e.positions()] == ([left] if left else [])


# ---------------------------------------------------------------------------
# Threads selling at once: their sales together never pass more than the long.


def sell_from_threads(e, sale, threads=8, each=6):
    """`threads` threads, started together, each submit `each` sales (`sale(i)`); returns
    the numbers of those that passed. A refusal is the drawdown's."""
    passed, errors = [], []
    lock = threading.Lock()
    start = threading.Barrier(threads)

    def sell(t):
        start.wait()
        for k in range(each):
            try:
                e.submit_order(sale(t * each + k))
            except ValueError as x:
                assert str(x) == DRAWDOWN
                continue
            with lock:
                passed.append(t * each + k)

    running = [guarded_thread(errors, sell, t) for t in range(threads)]
    for t in running:
        t.start()
    join_all(running)
    assert errors == []
    return passed


def test_paper_sales_from_several_threads_never_pass_more_than_the_long():
    for _ in range(20):
        e = paper_holding_ten()
        passed = sell_from_threads(e, lambda i: paper_sale(0.5, 0.50 + i * 0.001))
        assert len(passed) == 20
        assert sum(o.remaining_size for o in e.open_orders()) == 10.0


def test_live_sales_from_several_threads_never_pass_more_than_the_long(fake_http, tmp_path):
    venue, e = live_holding("alpaca", fake_http, tmp_path)
    passed = sell_from_threads(e, lambda i: vt.OrderRequest("AAPL", Side.Long, OrderSide.Sell, 1.0, 151.0 + i,
                                                            post_only=False))
    assert len(passed) == 10
    assert sum(o.remaining_size for o in e.open_orders()) == 10.0
    assert sales_sent(venue) == [1.0] * 10
    venue.match()
    e.poll_fills()
    assert flat(venue) and e.positions() == []


# ---------------------------------------------------------------------------
# An exit larger than max_order_size reaches its venue as one order: a stop-loss of 30 on a
# long of 30 bought in three orders of the largest size, 10.


@pytest.mark.parametrize("venue_kind", ["paper", "alpaca", "hyperliquid", "kalshi"])
@pytest.mark.parametrize("drawdown", [False, True])
def test_an_exit_past_the_order_size_bound_gets_out_whole(fake_http, tmp_path, venue_kind, drawdown):
    if venue_kind == "paper":
        e = vt.Engine(risk_config=vt.RiskConfig(**{**PAPER, "max_order_size": 10.0}))
        market, side = "a", Side.Yes
        for i in range(3):
            e.submit_order(vt.OrderRequest(market, side, OrderSide.Buy, 10.0, 0.40 + i * 0.01))
        e.tick(market, 0.40)
        stop_at, fallen = 0.30, 0.25
    else:
        venue, e = live_holding(venue_kind, fake_http, tmp_path, buys=(10.0, 10.0, 10.0), max_order_size=10.0)
        market, side, price, _ = LIVE[venue_kind]
        stop_at, fallen = price * 0.9, price * 0.8
    assert [p.size for p in e.positions()] == [30.0]
    if drawdown:
        past_the_drawdown(e)
    else:
        e.set_daily_baseline(0.0)
        e.update_daily_pnl(0.0)
    with refused("risk violation: invalid size: 30 (must be > 0 and <= 10)"):  # no exit: the bound holds
        e.submit_market_order(market, side, OrderSide.Sell, 30.0)
    e.add_stop_loss(market, side, OrderSide.Sell, 30.0, stop_at)
    assert e.check_contingent_triggers(market, fallen) == 1
    if venue_kind == "paper":
        (child,) = e.open_orders()
        assert (child.order_side, child.size) == (OrderSide.Sell, 30.0)
        e.tick(market, fallen)
        assert all(p.size == 0 for p in e.positions())
        return
    assert sales_sent(venue) == [30.0]
    e.poll_fills()
    assert flat(venue) and e.positions() == []


def test_an_exit_past_the_order_size_bound_logs_no_refusal(run_logged):
    r = run_logged("""
        import _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(max_order_size=10.0, max_position_per_market=1e9,
                                                max_portfolio_notional=1e9, dedup_window_ms=0))
        for i in range(3):
            e.submit_order(vt.OrderRequest("a", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.40 + i * 0.01))
        e.tick("a", 0.40)
        e.add_stop_loss("a", vt.Side.Yes, vt.OrderSide.Sell, 30.0, 0.30)
        print("FIRED", e.check_contingent_triggers("a", 0.25), [o.size for o in e.open_orders()])
        e.tick("a", 0.25)
        print("HELD", [p.size for p in e.positions() if p.size])
    """, log="warn")
    assert r.returncode == 0, r.stderr
    assert "FIRED 1 [30.0]" in r.stdout and "HELD []" in r.stdout
    assert [ln for ln in r.stdout.splitlines() if "risk" in ln or "contingent" in ln] == []


# ---------------------------------------------------------------------------
# Polymarket books a position under its token: an order that names the market by its
# condition id and the token sells that position, past the drawdown too.

CONDITION = "0x" + "c0" * 32


def test_a_sale_by_condition_id_sells_the_token_held_past_the_drawdown(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path, neg_risk=[PM_TOKENS[0]])
    e = vt.Engine(risk_config=vt.RiskConfig(**{**RISK, "max_daily_drawdown_pct": 5.0}),
                  **VENUES["polymarket"].engine(venue.url))

    def order(order_side, size, price):
        return vt.OrderRequest(CONDITION, Side.Yes, order_side, float(size), price, token_id=PM_TOKENS[0],
                               neg_risk=True)

    e.submit_order(order(OrderSide.Buy, 10, 0.5))
    venue.match()
    assert e.poll_fills() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [(PM_TOKENS[0], 10.0)]
    past_the_drawdown(e)
    with refused(DRAWDOWN):
        e.submit_order(order(OrderSide.Buy, 1, 0.4))
    e.submit_order(order(OrderSide.Sell, 6, 0.6))
    with refused(DRAWDOWN):
        e.submit_order(order(OrderSide.Sell, 6, 0.61))
    e.submit_order(order(OrderSide.Sell, 4, 0.62))
    assert sales_sent(venue) == [6.0, 4.0]
    venue.match()
    e.poll_fills()
    assert flat(venue) and all(p.size == 0 for p in e.positions())
