"""What a venue says an order filled counts before its fill listing lists it: a placement
answer's filled count (Kalshi's `fill_count`, Hyperliquid's `totalSz`, Alpaca's
`filled_qty`, Polymarket's "matched" amounts, Limitless's execution totals), a cancel's
reduced size (Kalshi's `reduced_by`), a look-up of the order (Alpaca's order, Coinbase's
`filled_size`, Robinhood's `filled_asset_quantity`, Polymarket's `size_matched`,
Hyperliquid's `orderStatus`, the IBKR gateway's order list, Kalshi's order listing) and an
ended order's count in a listing. The order does not end with fewer fills booked, and
exits, amendments and cancels size from the larger of that count and what is booked; the
fills are booked once, when they are listed, or the order ends with what was booked once
the wait for them has passed (logged at error). A look-up that fails counts nothing as
unfilled: the exit waits until the venue answers. Against the stateful fakes, each made to
list its fills late (FakeVenue.lag_listing) while its answers, order look-ups and position
listing already count them."""
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, child_session, client_id_at_venue, engine, kill, new_venue, order_snippet, \
    read_line, spawn

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
GTC, FAK = vt.TimeInForce.GTC, vt.TimeInForce.FAK
SUBMIT = {"kalshi": "submit", "hyperliquid": "exchange", "alpaca": "submit", "ibkr": "submit"}
# Each venue's position, in its own units (contracts, coins, shares).
SIZE = {"kalshi": 10.0, "hyperliquid": 1.0, "alpaca": 10.0, "ibkr": 10.0, "coinbase": 1.0, "robinhood": 1.0,
        "polymarket": 10.0, "limitless": 10.0}
# The outcome a venue's records name (Kalshi books YES contracts).
OUTCOME = {"kalshi": "yes"}
# The market orders (a stop's) of the brokerages and the crypto venues that send none at a
# price execute at once, whole, at the market's mark (the fakes rest or kill them otherwise);
# Kalshi's, Hyperliquid's and Polymarket's rest until matched.
MARKED = {"alpaca", "ibkr", "coinbase", "robinhood"}
# The route of each venue's look-up of one placed order.
LOOKUP = {"alpaca": "order", "coinbase": "order", "robinhood": "order", "polymarket": "order",
          "hyperliquid": "order_status"}
# What states the count of an order the venue ended as it took it, its fill listed late.
ENDED_AT_ONCE = [
    ("kalshi", "the order's answer: fill_count"),
    ("hyperliquid", "the order's answer: filled totalSz"),
    ("alpaca", "the order's look-up: filled_qty"),
    ("ibkr", "the gateway's order list: filledQuantity"),
]


def market(name):
    return VENUES[name].markets[0]


def request(name, side, size, tif=GTC, price=None):
    m = market(name)
    return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, float(size),
                           m["price"] if price is None else price, token_id=m.get("token"), time_in_force=tif,
                           post_only=False)


def held(e, name):
    return sum(p.size for p in e.positions() if p.market_id == market(name)["id"])


def venue_held(venue, name):
    return sum(q for (symbol, _), q in venue.positions().items() if symbol == market(name)["id"])


def new(name, fake_http, tmp_path):
    m = market(name)
    return new_venue(name, fake_http(), tmp_path, **({"marks": {m["id"]: m["price"] * 0.8}} if name in MARKED else {}))


def holding(name, fake_http, tmp_path):
    """A venue and an engine holding SIZE[name] of its first market, bought and booked."""
    venue = new(name, fake_http, tmp_path)
    e = engine(name, venue, tmp_path / f"{name}.db")
    e.submit_order(request(name, BUY, SIZE[name]))
    venue.match()
    e.poll_fills()
    assert held(e, name) == pytest.approx(SIZE[name])
    return venue, e


def stop(e, name):
    m = market(name)
    return e.add_stop_loss(m["id"], getattr(vt.Side, m["side"]), SELL, SIZE[name], m["price"] * 0.9, exchange=name)


def trigger(e, name):
    """A trigger check at a price through every stop; the number of stops it fired."""
    return e.check_contingent_triggers(market(name)["id"], market(name)["price"] * 0.8)


def venue_order(venue, oid):
    (o,) = [o for o in venue.orders if o["id"] == oid]
    return o


def last_sale(venue):
    return [o for o in venue.orders if o["side"] == "sell"][-1]


def settle(venue, e, polls=2):
    """The venue fills what rests, lists every fill, and the engine polls."""
    venue.match()
    venue.list_fills()
    for _ in range(polls):
        e.poll_fills()


def end_of(e, oid):
    o = vth.engine_order(e, oid)
    return o.status, o.status_reason, o.filled_size


@pytest.mark.parametrize("name, said_by", ENDED_AT_ONCE)
def test_an_order_the_venue_ended_at_once_waits_for_the_fills_it_stated(fake_http, tmp_path, name, said_by):
    # A sale of the whole position that may not rest sells 30 % at once and the venue
    # cancels the rest; its fill is listed late. Until it is, the order stays open, and a
    # stop that fires meanwhile sells the 70 % left, not the whole position.
    venue, e = holding(name, fake_http, tmp_path)
    size = SIZE[name]
    stop(e, name)
    venue.lag_listing()
    venue.set_option("ioc_fill", 0.3)
    sale = e.submit_order(request(name, SELL, size, FAK))
    venue.set_option("ioc_fill", venue.adapter.OPTIONS["ioc_fill"])
    assert venue_order(venue, sale)["filled"] == pytest.approx(0.3 * size)
    for _ in range(2):
        assert e.poll_fills() == 0
        assert vth.engine_order(e, sale).status == vt.OrderStatus.Submitted
        assert held(e, name) == pytest.approx(size)
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.7 * size)
    settle(venue, e)
    assert end_of(e, sale) == (vt.OrderStatus.Canceled, "canceled at the venue", pytest.approx(0.3 * size))
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
    assert e.poll_fills() == 0 and held(e, name) == pytest.approx(0.0, abs=1e-9)


# When the venue's fill listing lists the fill of an exit's order that filled in part at
# once, relative to the next trigger check: at once; late, a poll_fills between (which
# hands on the venue's end of the order with its count); late, listed before the next
# check; late, listed only after it.
LISTED = ["at once", "late, polled before the next check", "late, listed before the next check",
          "late, listed after the next check"]


@pytest.mark.parametrize("listed", LISTED)
@pytest.mark.parametrize("name, part", [("kalshi", 0.2), ("hyperliquid", 0.2), ("kalshi", 0.0)],
                         ids=["kalshi 1 of 5", "hyperliquid 0.2 of 1", "kalshi none of 5"])
def test_an_exit_that_filled_in_part_keeps_guarding_the_rest(fake_http, tmp_path, name, part, listed):
    # The stop's order (IOC, reduce-only on these venues) sells `part` of the position at
    # once; the venue's answer says so and that nothing of it rests. Whenever its fill is
    # listed, the stop waits at once for the rest of its size, and the next check sells that
    # rest: never more than the venue holds, and never the same contracts twice.
    size = 5.0 if name == "kalshi" else 1.0
    m = market(name)
    venue = new(name, fake_http, tmp_path)
    e = engine(name, venue, tmp_path / f"{name}.db")
    e.submit_order(request(name, BUY, size))
    venue.match()
    e.poll_fills()
    stop_id = e.add_stop_loss(m["id"], getattr(vt.Side, m["side"]), SELL, size, m["price"] * 0.9, exchange=name)
    if listed != "at once":
        venue.lag_listing()
    venue.set_option("ioc_fill", part)
    assert trigger(e, name) == 1
    child = last_sale(venue)
    assert (child["qty"], child["filled"], child["status"]) == (pytest.approx(size), pytest.approx(part * size),
                                                                 "canceled")
    rest = (1.0 - part) * size
    assert [(c.id, c.size, c.triggered) for c in e.pending_contingent_orders()] == \
        [(stop_id, pytest.approx(rest), False)]
    venue.set_option("ioc_fill", 1.0)
    if listed == "late, polled before the next check":
        e.poll_fills()
    elif listed == "late, listed before the next check":
        venue.list_fills()
        e.poll_fills()
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(rest)
    settle(venue, e)
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
    assert trigger(e, name) == 0
    assert e.pending_contingent_orders() == []
    sales = [o for o in venue.orders if o["side"] == "sell"]
    assert [o["qty"] for o in sales] == [pytest.approx(size), pytest.approx(rest)]
    assert sum(o["filled"] for o in sales) == pytest.approx(size)


# A Coinbase stop's market order (market_market_ioc) meets a thin book: it sells 2 of 5 and
# the venue cancels the rest. Its answer states nothing, and the venue's fill listing says no
# order ended: the poll that looks the order up learns the end with its filled_size. When
# the fill of 2 is listed, relative to that: by the same poll; a poll earlier (the look-up
# unanswered then); after it, before the next check; after the next check.
CB_LISTED = ["with the end", "a poll before the end", "after the end, before the next check",
             "after the next check"]


@pytest.mark.parametrize("listed", CB_LISTED)
def test_a_coinbase_exit_that_filled_in_part_guards_the_rest_from_the_next_poll(fake_http, tmp_path, listed):
    m = market("coinbase")
    venue = new("coinbase", fake_http, tmp_path)
    e = engine("coinbase", venue, tmp_path / "coinbase.db")
    e.submit_order(request("coinbase", BUY, 5))
    venue.match()
    e.poll_fills()
    stop_id = e.add_stop_loss(m["id"], vt.Side.Long, SELL, 5.0, m["price"] * 0.9)
    if listed.startswith("after"):
        venue.lag_listing()
    if listed == "a poll before the end":
        venue.fault("order", "503")
    venue.set_option("depth", {m["id"]: 2.0})
    assert trigger(e, "coinbase") == 1
    child = last_sale(venue)
    assert (child["qty"], child["filled"], child["status"]) == (5.0, 2.0, "canceled")
    # Its answer says nothing of the rest: until a poll learns the end, the order closes the
    # position and nothing more is sent.
    assert e.pending_contingent_orders() == []
    assert trigger(e, "coinbase") == 0 and last_sale(venue)["id"] == child["id"]
    assert e.poll_fills() == (0 if listed.startswith("after") else 1)
    if listed == "a poll before the end":
        assert held(e, "coinbase") == pytest.approx(3.0) and e.pending_contingent_orders() == []
        assert e.poll_fills() == 0
    assert [(c.id, c.size, c.triggered) for c in e.pending_contingent_orders()] == \
        [(stop_id, pytest.approx(3.0), False)]
    assert end_of(e, child["id"])[0] == (vt.OrderStatus.Submitted if listed.startswith("after")
                                         else vt.OrderStatus.Canceled)
    venue.set_option("depth", None)
    if listed == "after the end, before the next check":
        venue.list_fills()
        assert e.poll_fills() == 1
    assert trigger(e, "coinbase") == 1
    assert last_sale(venue)["qty"] == pytest.approx(3.0)
    settle(venue, e)
    assert end_of(e, child["id"]) == (vt.OrderStatus.Canceled, "canceled at the venue", pytest.approx(2.0))
    assert held(e, "coinbase") == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, "coinbase") == pytest.approx(0.0, abs=1e-9)
    assert trigger(e, "coinbase") == 0 and e.pending_contingent_orders() == []
    sales = [o for o in venue.orders if o["side"] == "sell"]
    assert [(o["qty"], o["filled"]) for o in sales] == [(5.0, 2.0), (3.0, 3.0)]
    assert e.poll_fills() == 0 and held(e, "coinbase") == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("name, said_by", [("kalshi", "the cancel's reduced_by"), ("alpaca", "the order's look-up"),
                                           ("ibkr", "the gateway's order list"), ("hyperliquid", "orderStatus"),
                                           ("coinbase", "the order's filled_size"),
                                           ("robinhood", "the order's filled_asset_quantity"),
                                           ("polymarket", "the order's size_matched")])
def test_an_amendment_places_what_the_venue_says_is_left(fake_http, tmp_path, name, said_by):
    # A resting buy of 10 filled 3 at the venue, not listed yet: its amendment cancels it
    # and places 7, not 10.
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "amend.db")
    size = SIZE[name]
    oid = e.submit_order(request(name, BUY, size))
    venue.lag_listing()
    venue.fill(oid, 0.3 * size)
    new_price = round(market(name)["price"] * 0.98, 2)
    replacement = e.amend_order(oid, new_price=new_price)
    assert replacement != oid
    placed = venue_order(venue, replacement)
    assert (placed["qty"], placed["price"]) == (pytest.approx(0.7 * size), pytest.approx(new_price))
    assert vth.engine_order(e, replacement).size == pytest.approx(0.7 * size)
    venue.list_fills()
    e.poll_fills()
    assert vth.engine_order(e, oid).filled_size == pytest.approx(0.3 * size)
    venue.match()
    e.poll_fills()
    assert held(e, name) == pytest.approx(size)
    assert venue_held(venue, name) == pytest.approx(size)


def test_a_polymarket_amendment_asks_the_order_before_it_places_anything(fake_http, tmp_path):
    # A GTC buy of 10 rests ("live"); the venue matches 4, its trades not listed yet. The
    # cancel's answer ("canceled") says nothing of what filled: the order's look-up
    # (GET /data/order/{id}: size_matched 4) is asked before anything is placed, and the
    # replacement buys the 6 left.
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = engine("polymarket", venue, tmp_path / "amend.db")
    oid = e.submit_order(request("polymarket", BUY, 10))
    venue.lag_listing()
    venue.fill(oid, 4)
    replacement = e.amend_order(oid, new_price=0.49)
    assert venue_order(venue, replacement)["qty"] == pytest.approx(6.0)
    paths = [(r.method, r.path) for r in venue.host.requests]
    asked = paths.index(("GET", f"/data/order/{oid}"))
    assert asked < len(paths) - 1 - paths[::-1].index(("POST", "/order"))
    venue.list_fills()
    venue.match()
    e.poll_fills()
    assert held(e, "polymarket") == pytest.approx(10.0) == venue_held(venue, "polymarket")


@pytest.mark.parametrize("ended", [False, True], ids=["cancel answered canceled", "cancel answered matched"])
def test_a_polymarket_exit_acts_on_what_its_canceled_sale_left(fake_http, tmp_path, ended):
    # 10 held, a resting sale of all 10; the venue matches 4 of it, its trades not listed
    # yet (and, `ended`, ends the rest itself: the exit's cancel is answered "already
    # canceled or matched"). The stop's cancel of the sale asks the order what it matched
    # and sells the 6 still held, at once.
    name = "polymarket"
    venue, e = holding(name, fake_http, tmp_path)
    sale = e.submit_order(request(name, SELL, 10, price=0.7))
    stop(e, name)
    venue.lag_listing()
    venue.fill(sale, 4)
    if ended:
        assert venue.end(sale)
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(6.0)
    settle(venue, e)
    assert end_of(e, sale)[::2] == (vt.OrderStatus.Canceled, pytest.approx(4.0))
    assert held(e, name) == pytest.approx(0.0, abs=1e-9) == venue_held(venue, name)


@pytest.mark.parametrize("name", ["alpaca", "ibkr", "hyperliquid", "kalshi", "coinbase", "robinhood", "polymarket"])
def test_a_stop_that_cancels_a_sale_the_venue_filled_sells_what_is_left(fake_http, tmp_path, name):
    # A resting sale of 40 % closes part of the position; the venue fills it whole and lists
    # the fill late. The stop cancels it first: the venue answers "not open", and its look-up
    # says it filled: the stop sells the 60 % left, and the account ends flat.
    venue, e = holding(name, fake_http, tmp_path)
    size = SIZE[name]
    sale = e.submit_order(request(name, SELL, 0.4 * size, price=round(market(name)["price"] * 1.5, 2)))
    stop(e, name)
    venue.lag_listing()
    venue.fill(sale, 0.4 * size)
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.6 * size)
    settle(venue, e)
    assert end_of(e, sale)[::2] == (vt.OrderStatus.Filled, pytest.approx(0.4 * size))
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "ibkr", "hyperliquid"])
def test_an_exit_order_found_ended_after_its_answer_was_lost_sells_only_the_rest(fake_http, tmp_path, name):
    # The stop's order goes out and its answer never comes; the venue placed it, filled
    # 40 % and ended it, its fill listed late. The check that looks it up finds it ended
    # with that much filled: the stop waits for the 60 % left and sells them in that check,
    # not the whole position again; the fill listed later is booked once.
    venue, e = holding(name, fake_http, tmp_path)
    size = SIZE[name]
    stop(e, name)
    venue.fault(SUBMIT[name], "drop")
    assert trigger(e, name) == 0
    (child,) = [o for o in e.open_orders() if o.status == vt.OrderStatus.New]
    venue.lag_listing()
    landed = venue.account.place(market(name)["id"], "sell", child.size, child.price, outcome=OUTCOME.get(name),
                                 client_id=client_id_at_venue(name, child.id))
    venue.fill(landed["id"], 0.4 * size)
    assert venue.end(landed["id"])
    assert trigger(e, name) == 0  # its answer window is not over: nothing more is sent
    vth.set_unanswered_window(e, 0)
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.6 * size)
    assert trigger(e, name) == 0
    settle(venue, e)
    assert end_of(e, landed["id"])[::2] == (vt.OrderStatus.Canceled, pytest.approx(0.4 * size))
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
    assert len([o for o in venue.orders if o["side"] == "sell"]) == 2


def test_a_cancel_answered_with_its_reduced_size_ends_the_order_once_its_fills_are_booked(fake_http, tmp_path):
    # Kalshi answers the cancel of a resting 10 `reduced_by` 7: 3 filled, not listed yet.
    # cancel() returns; the order ends "user requested" with the poll that books the 3.
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "cancel.db")
    oid = e.submit_order(request("kalshi", BUY, 10))
    venue.lag_listing()
    venue.fill(oid, 3)
    assert e.cancel(oid) is None
    assert venue.open_orders == []
    e.poll_fills()
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Submitted
    assert e.db_open_order_ids() == [oid]
    venue.list_fills()
    assert e.poll_fills() == 1
    assert end_of(e, oid) == (vt.OrderStatus.Canceled, "user requested", 3.0)
    assert e.db_open_order_ids() == [] and held(e, "kalshi") == 3.0


def test_past_the_wait_the_order_ends_with_what_was_booked(fake_http, tmp_path, own_log):
    # The fill is not listed within the wait: the order ends with what was booked, an
    # error names it; the fill listed later is booked all the same, once.
    venue, e = holding("kalshi", fake_http, tmp_path)
    vth.set_stated_fill_wait(e, 0)
    venue.lag_listing()
    venue.set_option("ioc_fill", 0.3)
    sale = e.submit_order(request("kalshi", SELL, 10, FAK))
    own_log.read()
    e.poll_fills()
    assert end_of(e, sale) == (vt.OrderStatus.Canceled, "canceled at the venue", 0.0)
    log = own_log.read()
    (line,) = [ln for ln in log.splitlines() if "did not list what it stated an order filled" in ln]
    assert "ERROR" in line and sale in line and "sync_positions" in line
    venue.list_fills()
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    assert held(e, "kalshi") == 7.0 == venue_held(venue, "kalshi")
    assert vth.engine_order(e, sale).filled_size == 3.0


@pytest.mark.parametrize("name, said_by", [("polymarket", "its answer's status matched and makingAmount"),
                                           ("limitless", "its answer's execution totals")])
def test_a_sale_matched_as_it_was_placed_counts_before_its_trade_is_listed(fake_http, tmp_path, name, said_by):
    # A FAK sale of the whole position matches whole at the mark as it is placed; its trade
    # is listed late. A stop that fires meanwhile sends nothing; once the trade is booked
    # the sale is filled, the position flat, and the stop sends nothing either.
    venue, e = holding(name, fake_http, tmp_path)
    size, m = SIZE[name], market(name)
    stop(e, name)
    venue.lag_listing()
    venue.set_option("ioc_fill", "mark")
    venue.set_mark(m["token"], m["price"])
    sale = e.submit_order(request(name, SELL, size, FAK, price=round(m["price"] * 0.9, 2)))
    assert venue_order(venue, sale)["filled"] == pytest.approx(size)
    for _ in range(2):
        e.poll_fills()
        assert vth.engine_order(e, sale).status == vt.OrderStatus.Submitted
        assert trigger(e, name) == 0
    assert [o["id"] for o in venue.orders if o["side"] == "sell"] == [sale]
    venue.list_fills()
    e.poll_fills()
    assert end_of(e, sale)[::2] == (vt.OrderStatus.Filled, pytest.approx(size))
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert trigger(e, name) == 0
    assert [o["id"] for o in venue.orders if o["side"] == "sell"] == [sale]
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)


def resting_sale_filled_unlisted(name, fake_http, tmp_path, part):
    """A venue and an engine holding SIZE[name], a resting sale of all of it that the venue
    filled `part` of (its fill not listed yet), and a stop on the position."""
    venue, e = holding(name, fake_http, tmp_path)
    size = SIZE[name]
    sale = e.submit_order(request(name, SELL, size, price=round(market(name)["price"] * 1.5, 2)))
    stop(e, name)
    venue.lag_listing()
    venue.fill(sale, part * size)
    return venue, e, sale


@pytest.mark.parametrize("name, fault", [("alpaca", "503"), ("alpaca", "404"), ("coinbase", "404"),
                                         ("robinhood", "503"), ("polymarket", "503"), ("hyperliquid", "drop")])
def test_an_exit_waits_while_what_its_closing_order_filled_is_in_doubt(fake_http, tmp_path, name, fault):
    # The stop cancels a resting sale of the whole position that the venue filled 60 % of;
    # the cancel goes through, and the look-up of what the sale filled fails (a 5xx, a 404
    # that is not the venue's own, no answer): all of it may have filled, so the exit sends
    # nothing. The next check asks again: the venue says 60 %, the exit sells the 40 % left.
    venue, e, sale = resting_sale_filled_unlisted(name, fake_http, tmp_path, 0.6)
    size = SIZE[name]
    venue.fault(LOOKUP[name], fault)
    assert trigger(e, name) == 0
    assert [o["id"] for o in venue.orders if o["side"] == "sell"] == [sale]
    assert venue_order(venue, sale)["status"] != "open"
    assert trigger(e, name) == 1
    assert last_sale(venue)["qty"] == pytest.approx(0.4 * size)
    settle(venue, e)
    assert vth.engine_order(e, sale).filled_size == pytest.approx(0.6 * size)
    assert held(e, name) == pytest.approx(0.0, abs=1e-9)
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)


def test_a_doubt_the_venue_never_settles_goes_once_its_fills_had_the_wait_to_be_listed(fake_http, tmp_path):
    # The look-up fails at each check. Once a poll that read the whole fill listing began the
    # wait after the doubt arose, what the listing says the sale filled stands, and the exit
    # sells the rest.
    venue, e, sale = resting_sale_filled_unlisted("alpaca", fake_http, tmp_path, 0.6)
    venue.fault("order", "503", "503")
    assert trigger(e, "alpaca") == 0
    assert trigger(e, "alpaca") == 0
    vth.set_stated_fill_wait(e, 0)
    venue.list_fills()
    e.poll_fills()
    assert vth.engine_order(e, sale).filled_size == 6.0
    assert trigger(e, "alpaca") == 1
    assert last_sale(venue)["qty"] == 4.0
    settle(venue, e)
    assert held(e, "alpaca") == 0.0 == venue_held(venue, "alpaca")


@pytest.mark.parametrize("answered", ["replaced", "ended"])
def test_an_amendment_answered_with_an_id_the_engine_holds_is_of_unknown_outcome(fake_http, tmp_path, answered):
    # The venue answers the replacement with the id of the order it replaces (or of an order
    # that ended before): the answer says nothing of the new order. It stays listed open
    # under its provisional id, in the engine and the journal, until its look-up by client
    # id finds it resting under its own id; the other order stays as it was.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = engine("alpaca", venue, tmp_path / "amend.db")
    done = e.submit_order(request("alpaca", BUY, 2))
    venue.match()
    e.poll_fills()
    oid = e.submit_order(request("alpaca", BUY, 8))
    named = oid if answered == "replaced" else done
    venue.fault("submit", "done_json:" + json.dumps({"id": named, "status": "new", "filled_qty": "0"}))
    with pytest.raises(RuntimeError, match=f"outcome unknown: the venue answered with order id {named}"):
        e.amend_order(oid, new_price=149.5)
    (placed,) = venue.open_orders
    (pending,) = e.open_orders()
    assert (pending.status, pending.size, pending.price) == (vt.OrderStatus.New, 8.0, 149.5)
    assert e.db_open_order_ids() == [pending.id]
    assert end_of(e, oid)[0] == vt.OrderStatus.Canceled
    assert end_of(e, done)[::2] == (vt.OrderStatus.Filled, 2.0)
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    assert [(o.id, o.status) for o in e.open_orders()] == [(placed["id"], vt.OrderStatus.Submitted)]
    assert e.db_open_order_ids() == [placed["id"]]
    venue.match()
    e.poll_fills()
    assert held(e, "alpaca") == 10.0 == venue_held(venue, "alpaca")
    assert e.db_open_order_ids() == []


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("listed", [True, False], ids=["listed", "never listed"])
def test_a_recovered_order_filled_while_no_engine_ran_counts_its_booked_fills(fake_http, tmp_path, own_log, name,
                                                                              listed):
    # An engine places a buy of 3 and dies with it resting; the venue fills it while no
    # engine runs. The next engine's cancel is answered "not open", the order's look-up
    # states 3 filled: the fill listed is booked, counts against that count, and nothing
    # says the listing left it out. Where the listing truly never lists it, the error does.
    venue = new(name, fake_http, tmp_path)
    db = tmp_path / "run.db"
    child = spawn(child_session(name, venue, db, f"""
import sys
print("PLACED", e.submit_order({order_snippet(name, market(name), 3)}), flush=True)
sys.stdin.readline()
"""))
    oid = read_line(child, "PLACED").split()[1]
    kill(child)
    if not listed:
        venue.lag_listing()
    venue.match()
    e = engine(name, venue, db)
    e.recover_state()
    own_log.read()
    try:
        e.cancel(oid)
    except RuntimeError:
        pass  # an order its venue holds open no more
    vth.set_stated_fill_wait(e, 0)  # the wait for the fills stated is over: polls read the listing whole
    for _ in range(2):
        e.poll_fills()
    log = own_log.read()
    errors = [ln for ln in log.splitlines() if "did not list what it stated an order filled" in ln]
    assert venue_held(venue, name) == 3.0
    if listed:
        assert errors == [] and held(e, name) == 3.0
    else:
        assert len(errors) == 1, log
        (line,) = errors
        assert "ERROR" in line and oid in line and held(e, name) == 0.0
        venue.list_fills()
        assert e.poll_fills() == 1 and e.poll_fills() == 0
        assert held(e, name) == 3.0
    assert e.db_open_order_ids() == []
