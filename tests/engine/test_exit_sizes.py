"""A stop-loss, a take-profit and a bracket's legs are exits of the position they name on
their venue: when one fires it trades at most what that position holds then. One whose
position was closed (by hand, by another exit) or turned to the other side sends nothing
and is canceled, with its bracket partner; one whose position shrank trades what is left;
the engine's market orders already closing the position count as closing it. On the paper
exchange and on stateful fakes of two venues where the account can be short (Alpaca
shares, Hyperliquid perpetuals): what each venue was sent, and what it holds after."""
import pytest

import _vantrel as vt
from _vantrel import OrderSide, Side

from exchanges.restart_kit import RISK, VENUES, new_venue

SIM = vt.RiskConfig(rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1, dedup_window_ms=0)


def pending(e):
    return sorted(c.id for c in e.pending_contingent_orders())


# ---------------------------------------------------------------------------
# Paper: 10 Yes bought at 0.50, guarded by a stop at 0.40 and a take-profit at 0.60 (a
# bracket, or two orders added on their own); part or all of it is then sold by hand at
# 0.55. The stop fires at 0.35.

def bracketed(e):
    _, sl, tp = e.submit_bracket(vt.OrderRequest("m1", Side.Yes, OrderSide.Buy, 10.0, 0.50), 0.40, 0.60)
    assert e.tick("m1", 0.50) == 1
    return sl, tp


def guarded(e):
    e.submit_order(vt.OrderRequest("m1", Side.Yes, OrderSide.Buy, 10.0, 0.50))
    assert e.tick("m1", 0.50) == 1
    return (e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 10.0, 0.40),
            e.add_take_profit("m1", Side.Yes, OrderSide.Sell, 10.0, 0.60))


@pytest.mark.parametrize("guard", [bracketed, guarded])
@pytest.mark.parametrize("sold, exit_size", [(0.0, 10.0), (6.0, 4.0), (10.0, None)])
def test_paper_exit_after_a_sale_by_hand(guard, sold, exit_size):
    e = vt.Engine(risk_config=SIM)
    sl, tp = guard(e)
    if sold:
        e.submit_order(vt.OrderRequest("m1", Side.Yes, OrderSide.Sell, sold, 0.55))
        assert e.tick("m1", 0.55) == 1
    assert e.check_contingent_triggers("m1", 0.35) == (1 if exit_size else 0)
    assert [(o.order_side, o.size) for o in e.open_orders()] == ([(OrderSide.Sell, exit_size)] if exit_size else [])
    if exit_size:
        assert e.tick("m1", 0.35) == 1
    assert e.positions() == []
    # A bracket's take-profit goes with its stop; one added on its own waits, and has
    # nothing to close when it fires.
    assert pending(e) == ([] if guard is bracketed else [tp])
    assert e.check_contingent_triggers("m1", 0.65) == 0
    assert pending(e) == [] and e.open_orders() == []


def test_paper_exits_of_one_position_firing_together_sell_it_once():
    """Two stops on the 10 held fire at one price: the first sells the 10, the second finds
    them being sold by the first's open order and waits; once that fills, the position is
    flat and the second ends unsent."""
    e = vt.Engine(risk_config=SIM)
    first, tp = guarded(e)
    second = e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 10.0, 0.45)
    assert e.check_contingent_triggers("m1", 0.35) == 1
    assert [(o.order_side, o.size) for o in e.open_orders()] == [(OrderSide.Sell, 10.0)]
    (waiting,) = set(pending(e)) - {tp}  # one of the two stops
    assert waiting in (first, second)
    assert e.tick("m1", 0.35) == 1
    assert e.check_contingent_triggers("m1", 0.35) == 0
    assert e.open_orders() == [] and e.positions() == []
    assert pending(e) == [tp]


def test_the_log_names_each_exit_canceled_or_cut(run_logged):
    r = run_logged("""
        import _vantrel as vt
        e = vt.Engine()
        _, sl, tp = e.submit_bracket(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.5), 0.4, 0.6)
        e.tick("m1", 0.5)
        e.add_stop_loss("m1", vt.Side.Yes, vt.OrderSide.Sell, 5.0, 0.3)  # an exit of the 10 held
        e.submit_order(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Sell, 6.0, 0.55))
        e.tick("m1", 0.55)
        e.check_contingent_triggers("m1", 0.35)   # 4 left: the bracket's stop sells 4
        e.tick("m1", 0.35)
        e.check_contingent_triggers("m1", 0.25)   # flat: the other stop sends nothing
    """, log="_vantrel::engine=info")
    assert r.returncode == 0, r.stderr
    lines = [ln.split(" _vantrel::engine: ", 1) for ln in r.stdout.splitlines() if "contingent order" in ln]
    assert [(head.split()[-1], line) for head, line in lines] == [
        ("INFO", 'contingent order added as an exit of the position held contingent="contingent_3" market="m1" '
                 'exchange="paper" side=Yes'),
        ("INFO", 'contingent order sized to what its position holds contingent="contingent_1" market="m1" '
                 'exchange="paper" from=10.0 to=4.0'),
        ("INFO", 'contingent order triggered contingent="contingent_1" child="p3" market="m1"'),
        ("WARN", 'contingent order canceled: its position is flat or on the other side contingent="contingent_3" '
                 'market="m1" exchange="paper" side=Yes position=0.0'),
    ]


# ---------------------------------------------------------------------------
# Venues where the account can be short: a short of 5 opened by a sale, guarded by exits
# that buy it back (a stop above, a take-profit below); then covered by hand in part, in
# whole, or past zero (a long of 3).

LIVE = {"alpaca": ("AAPL", 100.0), "hyperliquid": ("ETH", 3000.0)}


def live(name, fake_http, tmp_path):
    # Alpaca executes a FOK order at once, whole (the exits are market FOK orders).
    venue = new_venue(name, fake_http(), tmp_path, **({"ioc_fill": 1.0} if name == "alpaca" else {}))
    return venue, vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))


def settle(venue, e):
    """The venue fills what rests; the engine books it."""
    venue.match()
    e.poll_fills()


def order(name, side, size, price):
    return vt.OrderRequest(LIVE[name][0], Side.Long, side, float(size), price, post_only=False)


def held(venue):
    return {symbol: round(qty, 9) for (symbol, _), qty in venue.positions().items() if abs(qty) > 1e-12}


def buys_sent(venue, since):
    return [round(o["qty"], 9) for o in venue.orders[since:] if o["side"] == "buy"]


def short_bracket(name, e, venue):
    market, price = LIVE[name]
    e.submit_bracket(order(name, OrderSide.Sell, 5, price), price * 1.1, price * 0.9)
    settle(venue, e)


def short_guarded(name, e, venue):
    """The short booked first: the stops are its exits."""
    market, price = LIVE[name]
    e.submit_order(order(name, OrderSide.Sell, 5, price))
    settle(venue, e)
    e.add_stop_loss(market, Side.Long, OrderSide.Buy, 5.0, price * 1.1)
    e.add_take_profit(market, Side.Long, OrderSide.Buy, 5.0, price * 0.9)


@pytest.mark.parametrize("name", sorted(LIVE))
@pytest.mark.parametrize("guard", [short_bracket, short_guarded])
@pytest.mark.parametrize("covered, exit_size, left", [
    (0, 5.0, 0.0),   # nothing covered: the stop buys the 5 back
    (3, 2.0, 0.0),   # 3 covered: the stop buys the 2 left
    (5, None, 0.0),  # covered whole: nothing is bought
    (8, None, 3.0),  # covered past zero: the long of 3 is left alone
])
def test_live_exit_of_a_short_after_a_cover_by_hand(fake_http, tmp_path, name, guard, covered, exit_size, left):
    venue, e = live(name, fake_http, tmp_path)
    market, price = LIVE[name]
    guard(name, e, venue)
    assert held(venue) == {market: -5.0}
    if covered:
        e.submit_order(order(name, OrderSide.Buy, covered, price))
        settle(venue, e)
    sent = len(venue.orders)
    assert e.check_contingent_triggers(market, price * 1.2) == (1 if exit_size else 0)
    assert buys_sent(venue, sent) == ([exit_size] if exit_size else [])
    settle(venue, e)
    expected = {market: left} if left else {}
    assert held(venue) == expected
    assert {p.market_id: p.size for p in e.positions()} == expected
    # The take-profit is gone with its bracket stop, or, added on its own, sends nothing
    # whenever it fires now: the short it guarded is closed.
    assert e.check_contingent_triggers(market, price * 0.8) == 0
    assert len(venue.orders) == sent + (1 if exit_size else 0)
    assert e.pending_contingent_orders() == []


def test_legs_left_from_earlier_round_trips_buy_nothing(fake_http, tmp_path):
    """Two bracketed shorts of 49, each covered by hand: the take-profit legs of both are
    left waiting, and fire after the shorts were closed. Neither buys anything."""
    venue, e = live("alpaca", fake_http, tmp_path)
    for _ in range(2):
        e.submit_bracket(order("alpaca", OrderSide.Sell, 49, 60.0), 66.0, 58.0)
        settle(venue, e)
        e.submit_order(order("alpaca", OrderSide.Buy, 49, 59.5))
        settle(venue, e)
    assert len(e.pending_contingent_orders()) == 4 and held(venue) == {}
    sent = len(venue.orders)
    assert e.check_contingent_triggers("AAPL", 57.0) == 0
    assert len(venue.orders) == sent and e.pending_contingent_orders() == []
    assert held(venue) == {} and e.positions() == []


def test_an_exit_the_venue_killed_leaves_the_short_guarded(fake_http, tmp_path):
    """Alpaca cancels a FOK order it cannot fill whole, and its answer says so. The first
    stop's buy is killed as it is placed: the short of 5 is unguarded again at once, so the
    second stop, checked next in the same call, sends its own (killed too), and both wait
    again. The next check buys it back once: while the first stop's buy, filled, is not
    booked yet, the second counts it and waits; it is canceled when it fires on the flat
    account."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))
    short_guarded("alpaca", e, venue)
    e.add_stop_loss("AAPL", Side.Long, OrderSide.Buy, 5.0, 105.0)
    stops = {c.id for c in e.pending_contingent_orders() if c.trigger_type == vt.TriggerType.StopLoss}
    sent = len(venue.orders)
    assert e.check_contingent_triggers("AAPL", 120.0) == 2
    assert buys_sent(venue, sent) == [5.0, 5.0] and stops <= set(pending(e))
    assert e.poll_fills() == 0 and e.open_orders() == []  # killed: the short stays
    venue.set_option("ioc_fill", 1.0)
    assert e.check_contingent_triggers("AAPL", 120.0) == 1
    assert buys_sent(venue, sent) == [5.0, 5.0, 5.0] and len(stops & set(pending(e))) == 1
    settle(venue, e)
    assert held(venue) == {} and e.positions() == []
    assert e.check_contingent_triggers("AAPL", 120.0) == 0
    assert buys_sent(venue, sent) == [5.0, 5.0, 5.0] and not stops & set(pending(e))


# A long of 10 guarded by a stop whose order may not rest (Alpaca: FOK; Kalshi: IOC at the
# check's price; Hyperliquid: IOC). The venue executes `first` of it and cancels the rest;
# the stop waits again for what is left, and sells that once the market is there.
ENDED = {"alpaca": ("AAPL", 100.0, 90.0), "kalshi": ("KXBTC-24", 0.56, 0.45),
         "hyperliquid": ("ETH", 3000.0, 2700.0)}


@pytest.mark.parametrize("name, first", [
    ("alpaca", 0.0),       # a FOK order killed whole
    ("kalshi", 0.0),       # an IOC order that found nothing
    ("kalshi", 0.4),       # an IOC order that sold 4 of 10
    ("hyperliquid", 0.4),  # the same on a perpetual
])
def test_an_exit_whose_order_ended_unfilled_waits_again_for_the_rest(fake_http, tmp_path, name, first):
    market, price, fallen = ENDED[name]
    side = Side.Yes if name == "kalshi" else Side.Long
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill=first)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))
    e.submit_order(vt.OrderRequest(market, side, OrderSide.Buy, 10.0, price, post_only=False))
    settle(venue, e)
    stop = e.add_stop_loss(market, side, OrderSide.Sell, 10.0, price * 0.95)
    sent = len(venue.orders)
    assert e.check_contingent_triggers(market, fallen) == 1
    e.poll_fills()
    left = 10.0 - 10.0 * first
    assert e.open_orders() == [] and round(sum(held(venue).values()), 9) == left
    assert [c.id for c in e.pending_contingent_orders()] == [stop]
    # Back above the trigger nothing goes out; below it the rest is sold, once.
    assert e.check_contingent_triggers(market, price) == 0
    venue.set_option("ioc_fill", 1.0)
    assert e.check_contingent_triggers(market, fallen) == 1
    e.poll_fills()
    assert [round(o["qty"], 9) for o in venue.orders[sent:]] == [10.0, left]
    assert held(venue) == {} and e.positions() == [] and e.pending_contingent_orders() == []
    assert e.check_contingent_triggers(market, fallen) == 0 and len(venue.orders) == sent + 2


def test_an_exit_whose_answer_was_lost_is_not_sent_again(fake_http, tmp_path):
    """The venue takes the stop's buy and the answer is lost: the order's outcome is
    unknown, and it stays listed. The stop waits; every later check reaching its trigger
    finds the order still closing the short and sends nothing more."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))
    e.submit_order(order("alpaca", OrderSide.Sell, 5, 100.0))
    settle(venue, e)
    stop = e.add_stop_loss("AAPL", Side.Long, OrderSide.Buy, 5.0, 110.0)
    sent = len(venue.orders)
    venue.fault("submit", "done_drop")
    assert e.check_contingent_triggers("AAPL", 120.0) == 0
    (unknown,) = e.open_orders()
    assert (unknown.order_side, unknown.size, unknown.status) == (OrderSide.Buy, 5.0, vt.OrderStatus.New)
    assert [c.id for c in e.pending_contingent_orders()] == [stop]
    assert [e.check_contingent_triggers("AAPL", p) for p in (120.0, 125.0)] == [0, 0]
    assert buys_sent(venue, sent) == [5.0]


# ---------------------------------------------------------------------------
# Protect or enter, decided when the order is made. The Alpaca account holds 10 AAPL from
# before the engine started; a sell stop at 90 is added with or without a sync first, and
# the account is then sold by hand or not before the stop fires at 85.

@pytest.mark.parametrize("synced, sold_by_hand, stop_sells", [
    (False, False, 10.0),  # made while the engine held nothing: an order of its own size
    (True, False, 10.0),   # made on the synced position: its exit
    (True, True, None),    # its exit, and the position is gone: canceled, nothing sent
])
def test_a_stop_made_with_or_without_the_position_booked(fake_http, tmp_path, synced, sold_by_hand, stop_sells):
    venue = new_venue("alpaca", fake_http(), tmp_path, marks={"AAPL": 85.0})
    venue.add_history("AAPL", "buy", 10, 100.0, at=1.0)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))
    if synced:
        e.sync_positions()
        assert [(p.market_id, p.size) for p in e.positions()] == [("AAPL", 10.0)]
    stop = e.add_stop_loss("AAPL", Side.Long, OrderSide.Sell, 10.0, 90.0)
    if sold_by_hand:
        e.submit_market_order("AAPL", Side.Long, OrderSide.Sell, 10.0)
        e.poll_fills()
    sent = len(venue.orders)
    assert e.check_contingent_triggers("AAPL", 85.0) == (1 if stop_sells else 0)
    assert [(o["side"], o["qty"]) for o in venue.orders[sent:]] == ([("sell", stop_sells)] if stop_sells else [])
    assert stop not in [c.id for c in e.pending_contingent_orders()]
    assert held(venue) == {}  # flat, never short


@pytest.mark.parametrize("kind", ["stop", "take"])
def test_paper_buy_stop_with_nothing_held_is_a_breakout_entry(kind):
    """Nothing held: a buy stop-loss (or take-profit) is an order of its own size; it buys
    when it fires, where an exit of a short would have nothing to close."""
    e = vt.Engine(risk_config=SIM)
    if kind == "stop":
        e.add_stop_loss("m1", Side.Yes, OrderSide.Buy, 5.0, 0.60)
        price = 0.62
    else:
        e.add_take_profit("m1", Side.Yes, OrderSide.Buy, 5.0, 0.40)
        price = 0.38
    assert e.check_contingent_triggers("m1", price) == 1
    assert e.tick("m1", price) == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("m1", 5.0)]
    assert e.pending_contingent_orders() == []


def test_an_order_of_its_own_size_whose_answer_was_lost_is_not_sent_again(fake_http, tmp_path):
    """Nothing held: a buy stop of 5 is an order of its own size. The venue takes its buy
    and the answer is lost: the stop ends triggered, its order listed New, and no later
    check sends a second buy."""
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["alpaca"].engine(venue.url))
    e.add_stop_loss("AAPL", Side.Long, OrderSide.Buy, 5.0, 110.0)
    venue.fault("submit", "done_drop")
    assert e.check_contingent_triggers("AAPL", 120.0) == 0
    assert e.pending_contingent_orders() == []
    (unknown,) = e.open_orders()
    assert (unknown.order_side, unknown.size, unknown.status) == (OrderSide.Buy, 5.0, vt.OrderStatus.New)
    assert [e.check_contingent_triggers("AAPL", p) for p in (120.0, 125.0)] == [0, 0]
    assert buys_sent(venue, 0) == [5.0]


def test_a_child_the_venue_refuses_is_an_error_each_time_and_waits(fake_http, tmp_path, run_logged):
    """Alpaca refuses a market order of a symbol it has no price for (422): the stop's order
    is said at ERROR with the venue's text at each check, and the stop waits on."""
    venue = new_venue("alpaca", fake_http(), tmp_path, market_price=None)
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), **{VENUES["alpaca"].engine(venue.url)!r})
        stop = e.add_stop_loss("KO", vt.Side.Long, vt.OrderSide.Sell, 5.0, 50.0)
        print("FIRED", [e.check_contingent_triggers("KO", p) for p in (45.0, 40.0)])
        print("PENDING", [c.id for c in e.pending_contingent_orders()] == [stop])
    """, log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    assert "FIRED [0, 0]" in r.stdout and "PENDING True" in r.stdout
    errors = [ln for ln in r.stdout.splitlines() if "contingent order's child refused by its venue" in ln]
    assert len(errors) == 2 and all(" ERROR " in ln and 'contingent="contingent_1"' in ln and "no market price for KO"
                                    in ln for ln in errors), r.stdout
