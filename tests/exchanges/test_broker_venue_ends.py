"""Orders the brokerage venues end on their own, against the stateful fakes, which end
them as the venues do: Alpaca executes an IOC order at once and cancels its rest, and
expires DAY orders when the session ends; the IBKR gateway lists an order Cancelled or
Inactive; Robinhood lists it canceled or failed; and each cancels an order from its own pages. A
fill poll hands such an order over as ended, with its reason, in the same report as the
fills of it the venue counts; a cancel of every order names it not open. The connector's
own reports are read through the test-only module (connector_poll, connector_cancel_all):
the engine takes no part in them. The fakes' answers are checked against alpaca-py's
models, the venue's official client."""
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from alpaca.trading.models import Order as AlpacaOrder
from alpaca.trading.models import Position as AlpacaPosition
from alpaca.trading.models import TradeActivity
from fakes.venues import alpaca, ibkr, robinhood
from exchanges.restart_kit import RISK, VENUES, new_venue, settled_sync

FAK, FOK, DAY, GTC = vt.TimeInForce.FAK, vt.TimeInForce.FOK, vt.TimeInForce.Day, vt.TimeInForce.GTC
MARKET = {"alpaca": ("AAPL", 150.25), "ibkr": ("265598", 189.5), "robinhood": ("BTC-USD", 65000.0)}


def live(name, venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))


def buy(name, size, tif=GTC):
    market, price = MARKET[name]
    return vt.OrderRequest(market, vt.Side.Long, vt.OrderSide.Buy, float(size), price, time_in_force=tif,
                           post_only=False)


def cancel_elsewhere(venue, oid):
    """A cancel made on the venue's own pages, which the engine never sent."""
    assert venue.account.cancel(oid) == "canceled"


# (venue, the fake's options, size, time in force, what the venue does after the order is
# placed, the sizes of the order's fills it then lists, the reason of its end or None)
ENDS = [
    # Alpaca: an IOC order takes what it finds at once (0.4 of 1) and the venue cancels
    # the rest; its fill activity says order_status "canceled".
    ("alpaca", {"ioc_fill": 0.4}, 1, FAK, None, [0.4], "canceled at the venue"),
    ("alpaca", {}, 1, FAK, None, [], "canceled at the venue"),  # nothing at its price
    ("alpaca", {"ioc_fill": 0.5}, 2, FOK, None, [], "canceled at the venue"),  # not whole: none
    ("alpaca", {"ioc_fill": 1.0}, 2, FOK, None, [2.0], None),  # whole: filled, no end to give
    # A DAY order the session's end expires: no activity says so, its look-up does.
    ("alpaca", {}, 3, DAY, lambda v, oid: alpaca.expire_day_orders(v), [], "expired at the venue"),
    ("alpaca", {}, 4, DAY, lambda v, oid: (v.match(part=0.5), alpaca.expire_day_orders(v)), [2.0],
     "expired at the venue"),
    ("alpaca", {}, 3, GTC, cancel_elsewhere, [], "canceled at the venue"),
    ("alpaca", {}, 3, GTC, lambda v, oid: v.match(part=0.5), [1.0], None),  # still open
    # The gateway lists it Cancelled or Inactive.
    ("ibkr", {}, 4, GTC, cancel_elsewhere, [], "canceled at the venue"),
    ("ibkr", {}, 4, GTC, lambda v, oid: ibkr.deactivate(v, oid), [], "inactive at the venue"),
    ("ibkr", {}, 4, GTC, lambda v, oid: (v.match(part=0.5), cancel_elsewhere(v, oid)), [2.0],
     "canceled at the venue"),
    ("ibkr", {}, 4, GTC, lambda v, oid: v.match(), [4.0], None),  # filled
    ("ibkr", {}, 4, GTC, None, [], None),  # still open
    # An IOC order takes what it finds at once (whole shares) and the gateway cancels the rest.
    ("ibkr", {"ioc_fill": 0.5}, 5, FAK, None, [2.0], "canceled at the venue"),
    ("ibkr", {}, 4, FAK, None, [], "canceled at the venue"),
    ("ibkr", {}, 4, FOK, None, [], "canceled at the venue"),  # sent as IOC: the gateway has no FOK
    # A DAY order rests until the day ends, which cancels it.
    ("ibkr", {}, 3, DAY, None, [], None),
    ("ibkr", {}, 3, DAY, lambda v, oid: v.end_day(), [], "canceled at the venue"),
    ("ibkr", {}, 4, DAY, lambda v, oid: (v.match(part=0.5), v.end_day()), [2.0], "canceled at the venue"),
    # Robinhood lists it in state canceled, with the executions it had.
    ("robinhood", {}, 1, GTC, cancel_elsewhere, [], "canceled at the venue"),
    ("robinhood", {}, 1, GTC, lambda v, oid: (v.fill(oid, 0.25), cancel_elsewhere(v, oid)), [0.25],
     "canceled at the venue"),
    ("robinhood", {}, 1, GTC, lambda v, oid: v.match(), [1.0], None),
    ("robinhood", {}, 1, DAY, lambda v, oid: v.end_day(), [], "canceled at the venue"),  # a "gfd" order
    ("robinhood", {}, 1, GTC, lambda v, oid: v.end_day(), [], None),  # good till canceled: it stays
    # Or in state failed: the venue ended it (the fill poll asks for that state too).
    ("robinhood", {}, 1, GTC, lambda v, oid: robinhood.fail(v, oid), [], "failed at the venue"),
    ("robinhood", {}, 1, GTC, lambda v, oid: (v.fill(oid, 0.25), robinhood.fail(v, oid)), [0.25],
     "failed at the venue"),
]


@pytest.mark.parametrize("name, options, size, tif, then, fills, reason", ENDS)
def test_a_poll_ends_the_orders_the_venue_ended(fake_http, tmp_path, name, options, size, tif, then, fills, reason):
    venue = new_venue(name, fake_http(), tmp_path, **options)
    e = live(name, venue)
    oid = e.submit_order(buy(name, size, tif))
    if then:
        then(venue, oid)
    listed, ended, failure = vth.connector_poll(e)
    assert failure is None
    mine = [f for f in venue.fills if f["order_id"] == oid]
    assert [f["qty"] for f in mine] == fills
    assert sorted(listed) == sorted(f["id"] for f in mine)  # each of its fills, in the same report
    assert ended == ([(oid, reason)] if reason else [])
    # Ended once: the next poll lists the same and ends nothing.
    assert vth.connector_poll(e) == ([], [], None)
    if name == "alpaca" and reason is None and tif == GTC:
        # An order the listing of open orders names is not looked up.
        assert venue.requests_to("GET", f"/v2/orders/{oid}") == []


@pytest.mark.parametrize("name, end", [
    ("alpaca", lambda v, oid: alpaca.expire_day_orders(v)),
    ("alpaca", lambda v, oid: v.match()),  # filled: the venue's cancel-all does not name it
    ("ibkr", cancel_elsewhere),
    ("ibkr", lambda v, oid: ibkr.deactivate(v, oid)),
    ("robinhood", cancel_elsewhere),
    ("robinhood", lambda v, oid: v.match()),
])
def test_a_cancel_of_every_order_names_the_orders_the_venue_no_longer_holds_open(fake_http, tmp_path, name, end):
    venue = new_venue(name, fake_http(), tmp_path)
    e = live(name, venue)
    gone = e.submit_order(buy(name, 1, DAY if name == "alpaca" else GTC))
    end(venue, gone)
    still = e.submit_order(buy(name, 2))
    count, canceled, left_open, not_open = vth.connector_cancel_all(e)
    assert (count, left_open, not_open) == (1, [], [gone])
    assert still in canceled and gone not in canceled
    assert venue.open_orders == []


def test_alpaca_fake_answers_as_the_venues_client_reads_them(fake_http, tmp_path):
    """The fake's orders, fill activities and positions parse as alpaca-py's models, with
    the statuses and signs its docstring promises."""
    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill=0.4)
    e = live("alpaca", venue)
    ioc = e.submit_order(buy("alpaca", 1, FAK))
    day = e.submit_order(buy("alpaca", 3, DAY))
    alpaca.expire_day_orders(venue)
    short = e.submit_order(vt.OrderRequest("TSLA", vt.Side.Long, vt.OrderSide.Sell, 2.0, 250.0, post_only=False))
    venue.match(symbols=["TSLA"])
    api = venue.host
    orders = {o.id.hex: o for o in (AlpacaOrder(**j) for j in api_get(api, "/v2/orders?status=all&limit=500"))}
    by_id = {k: orders[k.replace("-", "")] for k in (ioc, day, short)}
    assert [(o.status.value, float(o.filled_qty)) for o in by_id.values()] == [
        ("canceled", 0.4), ("expired", 0.0), ("filled", 2.0)]
    assert AlpacaOrder(**api_get(api, f"/v2/orders/{day}")).expired_at is not None
    activities = [TradeActivity(**a) for a in api_get(api, "/v2/account/activities/FILL?direction=asc")]
    assert [(str(a.order_id), a.order_status.value, a.qty) for a in activities] == [
        (ioc, "canceled", 0.4), (short, "filled", 2.0)]
    (position,) = [AlpacaPosition(**p) for p in api_get(api, "/v2/positions") if p["symbol"] == "TSLA"]
    assert (position.side.value, position.qty, position.avg_entry_price) == ("short", "-2", "250")
    # The cover: a buy of 1 at 240 leaves 1 short at 250; a buy of 3 at 245 goes past it, long 2 at 245.
    for size, price in ((1.0, 240.0), (3.0, 245.0)):
        e.submit_order(vt.OrderRequest("TSLA", vt.Side.Long, vt.OrderSide.Buy, size, price, post_only=False))
        venue.match(symbols=["TSLA"])
        (position,) = [AlpacaPosition(**p) for p in api_get(api, "/v2/positions") if p["symbol"] == "TSLA"]
        assert (position.side.value, position.qty, position.avg_entry_price) == {
            240.0: ("short", "-1", "250"), 245.0: ("long", "2", "245")}[price]


def api_get(host, path_and_query):
    """A GET of the fake's own route, as a client would send it."""
    status, _, body = vth.http_probe("GET", host.url + path_and_query)
    assert status == 200, body
    return json.loads(body)


# ---------------------------------------------------------------------------
# Shorts and entry prices as the venues list them


def book(e):
    return [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()]


def fill_at(venue, name, side, size, price, e):
    market = MARKET[name][0]
    e.submit_order(vt.OrderRequest(market, vt.Side.Long, side, float(size), price, post_only=False))
    venue.match()
    assert e.poll_fills() == 1


# Alpaca charges no commission on shares; the IBKR fake's trades carry 0.35 each.
@pytest.mark.parametrize("name, fee", [("alpaca", 0.0), ("ibkr", 0.35)])
def test_a_short_and_its_cover_agree_with_the_venue_listing(fake_http, tmp_path, name, fee):
    venue = new_venue(name, fake_http(), tmp_path)
    e = live(name, venue)
    market = MARKET[name][0]
    fill_at(venue, name, vt.OrderSide.Sell, 2, 250.0, e)  # nothing held: a short of 2 at 250
    assert book(e) == [(market, -2.0, 250.0)]
    assert settled_sync(e) == 1  # a listing no fill races
    assert book(e) == [(market, -2.0, 250.0)]  # the venue lists the short at its entry
    fill_at(venue, name, vt.OrderSide.Buy, 3, 240.0, e)  # covers 2, then holds 1 at 240
    assert book(e) == [(market, 1.0, 240.0)]
    assert settled_sync(e) == 1 and book(e) == [(market, 1.0, 240.0)]
    # By hand: 2 x (250 - 240) = 20, less each fill's fee.
    assert e.status().total_realized_pnl == pytest.approx(20.0 - 2 * fee, abs=1e-9)


@pytest.mark.parametrize("name, fee", [("alpaca", 0.0), ("ibkr", 0.35)])
def test_a_short_the_engine_never_traded_is_taken_from_the_listing(fake_http, tmp_path, name, fee):
    """A short the account holds from before (placed by no engine) comes in by
    sync_positions at the venue's entry price; the engine's cover books its P&L."""
    venue = new_venue(name, fake_http(), tmp_path)
    market = MARKET[name][0]
    venue.add_history(market, "sell", 4, 20.0, at=1_700_000_000.0)
    e = live(name, venue)
    assert e.sync_positions() == 1
    assert book(e) == [(market, -4.0, 20.0)]
    fill_at(venue, name, vt.OrderSide.Buy, 4, 18.0, e)
    assert book(e) == []
    assert e.status().total_realized_pnl == pytest.approx(4 * (20.0 - 18.0) - fee, abs=1e-9)  # 8, less the fee



@pytest.mark.parametrize("name, pair, refusal", [
    ("alpaca", "BTC/USD", r"^exchange error: alpaca.*insufficient balance for BTC"),
    ("robinhood", "BTC-USD", r"^exchange error: robinhood.*Insufficient holdings: asset_quantity 0\.\d+ is more than "
                             r"the 0(\.25)? BTC available for trading"),
])
@pytest.mark.parametrize("held_before", [0.0, 0.5])
def test_a_crypto_sale_past_the_holding_is_refused_and_nothing_goes_short(fake_http, tmp_path, name, pair, refusal,
                                                                          held_before):
    """Shares can be sold short at Alpaca, a crypto pair cannot (nor anything at Robinhood):
    the venue refuses a sale of more of the coin than the account holds and has not offered
    already, so the engine and the venue's listing agree, with no short on either side."""
    venue = new_venue(name, fake_http(), tmp_path)
    e = live(name, venue)
    if held_before:
        e.submit_order(vt.OrderRequest(pair, vt.Side.Long, vt.OrderSide.Buy, held_before, 60000.0))
        venue.match()
        assert e.poll_fills() == 1
        # Half of it offered already: what is left to sell is 0.25.
        offered = e.submit_order(vt.OrderRequest(pair, vt.Side.Long, vt.OrderSide.Sell, held_before / 2, 70000.0))
    with pytest.raises(RuntimeError, match=refusal):
        e.submit_order(vt.OrderRequest(pair, vt.Side.Long, vt.OrderSide.Sell, held_before / 2 + 0.125, 61000.0))
    assert [o["side"] for o in venue.orders] == (["buy", "sell"] if held_before else [])
    if held_before:
        e.cancel(offered)
    venue.match()
    assert e.poll_fills() == 0 and e.open_orders() == []
    expected = [(pair, held_before, 60000.0)] if held_before else []
    assert book(e) == expected
    assert e.sync_positions() == len(expected) and book(e) == expected

@pytest.mark.parametrize("name", ["alpaca", "ibkr"])
def test_the_engine_stops_listing_the_immediate_and_day_orders_the_venue_ended(fake_http, tmp_path, name):
    """An IOC order the venue executed in part and a DAY order the day's end expired leave
    the engine's open orders at the next poll, as they left the venue's; the part filled is
    held on both sides."""
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill=0.5)
    e = live(name, venue)
    market = MARKET[name][0]
    ioc = e.submit_order(buy(name, 4, FAK))
    day = e.submit_order(buy(name, 3, DAY))
    gtc = e.submit_order(buy(name, 2, GTC))
    assert [o["id"] for o in venue.open_orders] == [day, gtc]
    assert e.poll_fills() == 1
    assert sorted(o.id for o in e.open_orders()) == sorted([day, gtc])
    assert venue.end_day() == [day]
    assert e.poll_fills() == 0
    assert [o.id for o in e.open_orders()] == [gtc] and [o["id"] for o in venue.open_orders] == [gtc]
    assert [(p.market_id, p.size) for p in e.positions()] == [(market, 2.0)]
    assert e.sync_positions() == 1 and [(p.market_id, p.size) for p in e.positions()] == [(market, 2.0)]
    assert ioc not in [o.id for o in e.open_orders()]


# A market order's symbol on each venue whose market orders carry no price, and another one.
MARKED = {"alpaca": ("AAPL", "MSFT"), "ibkr": ("265598", "8314"), "robinhood": ("BTC-USD", "ETH-USD"),
          "coinbase": ("BTC-USD", "ETH-USD")}


@pytest.mark.parametrize("name", sorted(MARKED))
def test_a_market_order_executes_at_the_mark_of_its_symbol_and_one_without_is_refused(fake_http, tmp_path, name):
    """The fake as serve_venue.py runs it: a market order executes at once, whole, at the
    mark given for its symbol (not at the order's price, which the venue is not sent), and
    one of a symbol without a mark is refused, nothing booked."""
    marked, other = MARKED[name]
    venue = new_venue(name, fake_http(), tmp_path, marks={marked: 187.25}, market_price=None)
    e = live(name, venue)

    def market_buy(symbol):
        return vt.OrderRequest(symbol, vt.Side.Long, vt.OrderSide.Buy, 2.0, 150.0, order_type=vt.OrderType.Market)

    oid = e.submit_order(market_buy(marked))
    assert [(f["order_id"], f["qty"], f["price"]) for f in venue.fills] == [(oid, 2.0, 187.25)]
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert (fill.order_id, fill.size, fill.price) == (oid, 2.0, 187.25)
    assert e.open_orders() == [] and venue.open_orders == []
    with pytest.raises(RuntimeError, match=f"no market price for {other}: the fake has no mark for it"):
        e.submit_order(market_buy(other))
    assert len(venue.orders) == 1 and e.open_orders() == []


def test_robinhood_holdings_listed_without_cost_keep_the_books_entry(fake_http, tmp_path):
    """Robinhood lists no cost of a holding: after a sync the engine's entry stays the
    price it bought at, and the sale's P&L is the two prices' (0.01 x (3,010 - 3,000))."""
    venue = new_venue("robinhood", fake_http(), tmp_path)
    e = live("robinhood", venue)
    for side, price in ((vt.OrderSide.Buy, 3000.0), (vt.OrderSide.Sell, 3010.0)):
        e.submit_order(vt.OrderRequest("ETH-USD", vt.Side.Long, side, 0.01, price, post_only=False))
        venue.match()
        assert e.poll_fills() == 1
        if side == vt.OrderSide.Buy:
            assert e.sync_positions() == 1
            assert book(e) == [("ETH-USD", 0.01, 3000.0)]
    assert book(e) == []
    assert e.status().total_realized_pnl == pytest.approx(0.1, abs=1e-9)
