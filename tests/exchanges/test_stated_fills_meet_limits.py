"""A fill the venue stated but has not listed yet, where it meets the other rules: the risk
check past the daily drawdown and past `max_order_size` (an order passes there only when,
with what the venue stated and the orders ahead of it, it does not take the position past
zero), an exit sized at the same time (it counts the stated fill once, and the risk check
then passes the exit it sized), a Kalshi position of a fraction of a contract, and a
bracket whose entry was found with fills not listed yet. Against the stateful fakes, each
made to list its fills late (FakeVenue.lag_listing)."""
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, engine, settled_sync
from exchanges.settle_kit import ROWS, held_size
from exchanges.test_stated_fills import (FAK, SIZE, held, last_sale, market, new, request, settle, stop, trigger,
                                         venue_held)

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
KALSHI = VENUES["kalshi"]
# The day's P&L is 10 % down where 5 % is the limit: only orders that lower a position pass.
PAST_DRAWDOWN = dict(RISK, max_daily_drawdown_pct=5.0)


def past_the_drawdown(e):
    e.set_daily_baseline(1000.0)
    e.update_daily_pnl(900.0)


def sales(venue):
    return [o for o in venue.orders if o["side"] == "sell"]


@pytest.mark.parametrize("bounded", [False, True], ids=["any size", "exit above max_order_size"])
@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "alpaca", "ibkr"])
def test_past_the_drawdown_a_stated_fill_counts_once_in_the_risk_check_and_the_exit(fake_http, tmp_path, name,
                                                                                    bounded):
    # The position is bought in two halves (the bound refuses it whole where it is half the
    # position). Past the drawdown, a sale that may not rest sells 60 % of half of it at once,
    # its fill listed late. Another sale of more than the 70 % left is refused; the stop fires
    # for exactly the 70 % left (past max_order_size where that is half the position: an exit
    # that only lowers its position gets out) and the account ends flat.
    size = SIZE[name]
    venue = new(name, fake_http, tmp_path)
    e = engine(name, venue, tmp_path / "dd.db", risk=dict(PAST_DRAWDOWN, max_order_size=size / 2 if bounded else 1e6))
    for _ in range(2):
        e.submit_order(request(name, BUY, size / 2))
    venue.match()
    e.poll_fills()
    assert held(e, name) == pytest.approx(size)
    stop(e, name)
    past_the_drawdown(e)
    with pytest.raises(ValueError, match="drawdown"):
        e.submit_order(request(name, BUY, size / 10))
    venue.lag_listing()
    venue.set_option("ioc_fill", 0.6)
    sale = e.submit_order(request(name, SELL, size / 2, FAK))
    venue.set_option("ioc_fill", venue.adapter.OPTIONS["ioc_fill"])
    e.poll_fills()
    assert vth.engine_order(e, sale).status == vt.OrderStatus.Submitted
    assert held(e, name) == pytest.approx(size)  # the stated 30 % is not booked yet
    high = round(market(name)["price"] * 1.5, 2)
    with pytest.raises(ValueError, match="drawdown|invalid size"):
        e.submit_order(request(name, SELL, 0.8 * size, price=high))
    assert len(sales(venue)) == 1
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.7 * size)
    settle(venue, e)
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
    assert sum(o["filled"] for o in sales(venue)) == pytest.approx(size)


def kalshi_sent(venue):
    return [(b["side"], b["count"], b["time_in_force"])
            for b in (r.json() for r in venue.requests_to("POST", "/portfolio/events/orders"))]


@pytest.mark.parametrize("outcome, closing_side", [("yes", "ask"), ("no", "bid")])
def test_a_kalshi_fractional_position_closes_past_the_drawdown_while_a_stated_fill_waits(fake_http, tmp_path,
                                                                                         outcome, closing_side):
    # 2.5 contracts synced (the venue trades them in 0.01 steps). Past the drawdown a sale of
    # the whole position fills 1.00 at once, listed late: a sale of more than the 1.5 left is
    # refused, the stop sells 1.50, and the venue's book ends flat.
    m = KALSHI.markets[0]
    venue = new("kalshi", fake_http, tmp_path)
    e = engine("kalshi", venue, tmp_path / "frac.db", risk=PAST_DRAWDOWN)
    venue.add_history(m["id"], "buy", 2.5, 0.40, at=time.time() - 3600, outcome=outcome)
    e.sync_positions()
    side = vt.Side.Yes if outcome == "yes" else vt.Side.No
    assert [(p.side, p.size) for p in e.positions()] == [(side, 2.5)]
    e.add_stop_loss(m["id"], side, SELL, 2.5, 0.30)
    past_the_drawdown(e)
    venue.lag_listing()
    venue.set_option("ioc_fill", 0.4)
    e.submit_order(vt.OrderRequest(m["id"], side, SELL, 2.5, 0.35, time_in_force=FAK, post_only=False))
    venue.set_option("ioc_fill", 1.0)
    e.poll_fills()
    for more in (1.6, 2.0, 2.5):  # past the 1.5 left: a fraction is the venue's only on a close
        with pytest.raises(ValueError, match="drawdown|whole contracts"):
            e.submit_order(vt.OrderRequest(m["id"], side, SELL, more, 0.35, post_only=False))
    assert e.check_contingent_triggers(m["id"], 0.25) == 1
    assert kalshi_sent(venue) == [(closing_side, "2.50", "immediate_or_cancel"),
                                  (closing_side, "1.50", "immediate_or_cancel")]
    settle(venue, e)
    assert e.positions() == []
    assert {t: b["position"] for t, b in KALSHI.adapter.market_books(venue.fills).items()} == {m["id"]: 0.0}


@pytest.mark.parametrize("ended", [True, False], ids=["entry ended", "entry resting"])
@pytest.mark.parametrize("key", ["alpaca", "kalshi", "hyperliquid"])
def test_a_bracket_whose_lost_entry_is_found_with_unlisted_fills_protects_what_it_filled(fake_http, tmp_path, key,
                                                                                        ended):
    # The entry's answer is lost; it lands, fills 4 of 10 and its venue lists the fills late.
    # The look-up finds it; the price goes through the stop before and after the fills are
    # listed. The legs never sell more than the entry bought, and the stop gets the position
    # out once its fills are booked.
    row = ROWS[key]
    price = row.market["price"]
    below = price * 0.5
    venue = row.venue(fake_http(), tmp_path, mark=below)
    e = row.engine(venue, tmp_path / "bracket.db")
    mkt = row.market["id"]
    venue.fault(row.submit, "drop")
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_bracket(row.order(10.0), price * 0.8, min(0.99, price * 1.2) if price < 1 else price * 1.2,
                         exchange=row.name)
    (entry,) = e.open_orders()
    landed = row.land(venue, entry)
    venue.lag_listing()
    venue.fill(landed["id"], 4.0)
    if ended:
        venue.end(landed["id"])
    vth.set_unanswered_window(e, 0)
    for _ in range(2):
        e.poll_fills()
    assert len(e.pending_contingent_orders()) == 2
    e.check_contingent_triggers(mkt, below)
    venue.list_fills()
    e.poll_fills()
    assert held_size(e, mkt) == pytest.approx(4.0)
    e.check_contingent_triggers(mkt, below)
    venue.match()
    for _ in range(2):
        e.poll_fills()
    assert sum(o["qty"] for o in sales(venue)) == pytest.approx(4.0)
    assert held_size(e, mkt) == pytest.approx(0.0, abs=1e-9)
    assert e.pending_contingent_orders() == []
    assert e.open_orders() == [] and venue.open_orders == []  # a resting entry's rest went with the stop


def synced_while_a_stated_fill_waits(fake_http, tmp_path, name, **risk):
    # 100 % held; a sale that may not rest sells 30 % at once, its fill listed late; the
    # venue's position listing counts it already, and a sync takes that listing.
    size = SIZE[name]
    venue = new(name, fake_http, tmp_path)
    e = engine(name, venue, tmp_path / "sync.db", **risk)
    e.submit_order(request(name, BUY, size))
    venue.match()
    e.poll_fills()
    stop(e, name)
    venue.lag_listing()
    venue.set_option("ioc_fill", 0.3)
    e.submit_order(request(name, SELL, size, FAK))
    venue.set_option("ioc_fill", venue.adapter.OPTIONS["ioc_fill"])
    e.poll_fills()
    settled_sync(e, name)  # a listing no fill races: it counts the sale listed late
    assert held(e, name) == pytest.approx(0.7 * size)
    return venue, e


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "alpaca", "ibkr"])
def test_a_sync_while_a_stated_fill_waits_leaves_the_stop_the_whole_rest(fake_http, tmp_path, name):
    # The stop then sells the 70 % left (not 40 %: the stated 30 % is in the position
    # taken), the late fill moves nothing again, and the account ends flat with nothing
    # left unprotected.
    venue, e = synced_while_a_stated_fill_waits(fake_http, tmp_path, name)
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.7 * SIZE[name])
    settle(venue, e)
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "alpaca", "ibkr"])
def test_a_sync_while_a_stated_fill_waits_lets_the_whole_rest_out_past_the_drawdown(fake_http, tmp_path, name):
    # Past the drawdown a sale of the 70 % left lowers the position to zero and passes; one
    # of 80 % would take it short and is refused.
    size = SIZE[name]
    venue, e = synced_while_a_stated_fill_waits(fake_http, tmp_path, name, risk=PAST_DRAWDOWN)
    past_the_drawdown(e)
    with pytest.raises(ValueError, match="drawdown"):
        e.submit_order(request(name, SELL, 0.8 * size))
    e.submit_order(request(name, SELL, 0.7 * size))
    settle(venue, e)
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
