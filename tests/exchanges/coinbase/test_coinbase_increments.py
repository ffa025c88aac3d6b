"""Coinbase order amounts on each product's increments: the connector reads the product's
base_increment and quote_increment (GET /products/{product_id}, once per product, kept)
and sends exact decimal text, the size cut down to base_increment and a limit price on
the quote_increment, a buy's rounded down and a sell's up; float noise (0.1 + 0.2 is
0.30000000000000004, 0.7 - 0.4 is 0.29999999999999993) never goes out. Against the
stateful fake (fakes/venues/coinbase.py), which lists the products as the venue does and
refuses an order off their steps in the venue's failure shape (INVALID_SIZE_PRECISION,
INVALID_PRICE_PRECISION). Expected texts are worked out by hand in exact decimals."""
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, engine_positions, new_venue
from exchanges.test_shared_lookups import at_once

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
MARKS = {"BTC-USD": 100.0, "ETH-USD": 100.0, "DOGE-USD": 0.2}
PRODUCT = "/products/"
ORDERS = "/orders"


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue("coinbase", fake_http(), tmp_path, marks=MARKS)


def engine(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["coinbase"].engine(venue.url))


def order(market, side, size, price, **kw):
    return vt.OrderRequest(market, vt.Side.Long, side, size, price, **kw)


def market(market_id, side, size):
    return order(market_id, side, size, 0.0, order_type=vt.OrderType.Market)


def sent(venue):
    """The amounts of each order sent: (base_size, limit_price or None)."""
    out = []
    for r in venue.requests_to("POST", ORDERS):
        (config,) = json.loads(r.body)["order_configuration"].values()
        out.append((config["base_size"], config.get("limit_price")))
    return out


def look_ups(venue, product):
    return len(venue.requests_to("GET", PRODUCT + product))


@pytest.mark.parametrize("buys, sells", [
    ([0.1, 0.2], []),  # summed in binary: 0.30000000000000004
    ([0.7], [0.4]),  # 0.29999999999999993
    ([0.1] * 10, [0.3, 0.3]),  # 0.39999999999999997
])
def test_an_exit_of_a_position_whose_fills_sum_with_float_noise_reaches_the_venue(venue, buys, sells):
    e = engine(venue)
    for size in buys:
        e.submit_order(market("BTC-USD", BUY, size))
    for size in sells:
        e.submit_order(market("BTC-USD", SELL, size))
    e.poll_fills()
    (held,) = engine_positions(e).values()
    held_at_venue = round(sum(buys) - sum(sells), 8)
    assert held == held_at_venue  # the position on the product's base_increment, as the venue holds it
    # The exit sells what the engine holds: the venue takes it on its step, and no dust is left.
    e.submit_order(market("BTC-USD", SELL, held))
    assert sent(venue)[-1] == (repr(held_at_venue), None)
    e.poll_fills()
    assert e.open_orders() == [] and venue.open_orders == []
    # Flat at the venue (but for the noise of the fake's own sum) and in the engine.
    assert venue.positions()[("BTC-USD", None)] == pytest.approx(0.0, abs=1e-12)
    assert engine_positions(e) == {}
    assert look_ups(venue, "BTC-USD") == 1  # read once, kept


def test_an_amendments_remainder_goes_out_on_the_increment(venue):
    e = engine(venue)
    first = e.submit_order(order("BTC-USD", BUY, 0.3, 90.0))
    venue.fill(first, 0.1)
    e.poll_fills()
    # 0.3 - 0.1 is 0.19999999999999998: the venue takes 0.2; the new price 95.005 goes down to 95.
    second = e.amend_order(first, new_price=95.005)
    assert sent(venue) == [("0.3", "90"), ("0.2", "95")]
    assert [o["id"] for o in venue.open_orders] == [second]
    (amended,) = e.open_orders()
    assert (amended.id, amended.price, amended.size) == (second, 95.0, 0.2)  # listed as sent
    venue.fill(second, 0.2)
    e.poll_fills()
    assert e.open_orders() == [] and vth.engine_order(e, second).status == vt.OrderStatus.Filled
    assert engine_positions(e) == {("BTC-USD", "Long"): pytest.approx(0.3)}


@pytest.mark.parametrize("product, side, size, price, amounts", [
    # A buy pays at most its limit, a sell takes at least its own.
    ("BTC-USD", BUY, 0.5, 99.995, ("0.5", "99.99")),
    ("BTC-USD", SELL, 0.5, 100.001, ("0.5", "100.01")),
    ("BTC-USD", SELL, 0.1 + 0.2, 100.1 + 0.2, ("0.3", "100.3")),  # 100.30000000000001
    ("BTC-USD", BUY, 0.123456789, 100.0, ("0.12345678", "100")),
    ("DOGE-USD", BUY, 150.25, 0.1234567, ("150.2", "0.12345")),
    ("DOGE-USD", SELL, 150.0, 0.1234561, ("150", "0.12346")),
])
def test_sizes_and_prices_off_the_increments_go_out_on_them(venue, product, side, size, price, amounts):
    e = engine(venue)
    if side == SELL:  # the account holds what it sells
        e.submit_order(market(product, BUY, 1000.0))
    placed = e.submit_order(order(product, side, size, price))
    assert sent(venue)[-1] == amounts
    assert placed in [o["id"] for o in venue.open_orders]  # the venue took it: on both steps
    assert look_ups(venue, product) == 1


@pytest.mark.parametrize("product, side, size, price, why", [
    ("DOGE-USD", BUY, 0.05, 0.1, "size 0.05 of DOGE-USD is 0 once cut down to the product's base_increment 0.1"),
    ("BTC-USD", SELL, 1e-9, 100.0, "size 0.000000001 of BTC-USD is 0 once cut down to the product's base_increment "
                                   "0.00000001"),
    ("BTC-USD", BUY, 1.0, 0.005, "price 0.005 of BTC-USD is 0 once rounded down to the product's price increment "
                                 "0.01"),
])
def test_an_order_that_comes_to_nothing_on_the_increments_is_refused_unsent(venue, product, side, size, price, why):
    e = engine(venue)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order(product, side, size, price))
    assert str(err.value) == f"exchange error: coinbase: {why}: not sent"
    assert venue.requests_to("POST", ORDERS) == [] and venue.orders == [] and e.open_orders() == []


def test_an_order_cut_to_the_increment_is_listed_as_sent_and_fills_whole(venue):
    e = engine(venue)
    oid = e.submit_order(order("DOGE-USD", BUY, 150.25, 0.1))  # 150.2 at the venue
    assert [(o.id, o.size) for o in e.open_orders()] == [(oid, 150.2)]
    venue.fill(oid, 100.0)
    e.poll_fills()
    assert [(o.id, o.remaining_size) for o in e.open_orders()] == [(oid, pytest.approx(50.2))]  # rests at the venue
    venue.fill(oid, 50.2)
    e.poll_fills()
    assert [o["status"] for o in venue.orders] == ["filled"]
    assert e.open_orders() == []
    ended = vth.engine_order(e, oid)
    assert (ended.status, ended.filled_size) == (vt.OrderStatus.Filled, pytest.approx(150.2))
    assert engine_positions(e) == {("DOGE-USD", "Long"): pytest.approx(150.2)}


def test_threads_share_one_read_of_a_product_and_it_is_kept(venue):
    venue.fault("products", "done_hang:0.3")  # the read answers after a pause
    e = engine(venue)
    ids = at_once(lambda i: e.submit_order(order("BTC-USD", BUY, 0.1 * (i + 1), 99.995)))
    assert sorted(ids) == sorted(o["id"] for o in venue.open_orders), ids
    assert {price for _, price in sent(venue)} == {"99.99"}
    assert look_ups(venue, "BTC-USD") == 1
    e.submit_order(order("BTC-USD", BUY, 0.1, 90.0))
    e.submit_order(order("ETH-USD", BUY, 0.1, 90.0))
    assert (look_ups(venue, "BTC-USD"), look_ups(venue, "ETH-USD")) == (1, 1)


@pytest.mark.parametrize("fault", ["503", "drop", "garbage", "json:{}", 'json:{"base_increment":"0"}'])
def test_a_failed_read_sends_on_eight_decimals_until_the_venue_refuses_one(venue, fault):
    venue.fault("products", fault)
    e = engine(venue)
    # The increments unread: float noise still goes, on 8 decimals, and the venue takes it.
    first = e.submit_order(order("BTC-USD", BUY, 0.1 + 0.2, 99.0))
    e.submit_order(order("BTC-USD", BUY, 0.7 - 0.4, 98.0))
    assert sent(venue) == [("0.3", "99"), ("0.3", "98")]
    assert look_ups(venue, "BTC-USD") == 1  # the failed read is not made again at once
    # A price on 8 decimals but off the product's quote_increment: the venue refuses it...
    with pytest.raises(RuntimeError, match=r"(order refused|response missing order_id): .*INVALID_PRICE_PRECISION"):
        e.submit_order(order("BTC-USD", BUY, 0.1, 97.005))
    # ... and the next order reads the increments again, and goes out on them.
    e.submit_order(order("BTC-USD", BUY, 0.1, 97.005))
    assert sent(venue)[-1] == ("0.1", "97")
    assert look_ups(venue, "BTC-USD") == 2
    assert len(venue.open_orders) == 3 and first in [o.id for o in e.open_orders()]
