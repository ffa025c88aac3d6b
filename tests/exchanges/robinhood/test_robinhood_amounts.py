"""Robinhood order amounts on each pair's increments: the connector asks the venue for the
pair's quote_increment, asset_increment and order sizes (once per pair, signed) and sends
exact decimal text, a buy's limit rounded down and a sell's up (never past the user's
limit), the size cut down; what falls outside the pair's bounds is refused unsent. The
fake (fakes/venues/robinhood.py) lists the pairs as the venue documents them and refuses
an order off the increments, as the venue does. Expected texts are worked out by hand in
exact decimals from the shortest text of each float (what Python's repr writes)."""
import pytest

import _vantrel as vt
from exchanges.robinhood.test_robinhood_engine import PAIRS, PREFIX, ORDERS, assert_signed, kwargs, new_venue
from exchanges.test_shared_lookups import at_once

RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, price_min=1e-12,
                     price_max=1e7)
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
TERMS = {
    "BTC-USD": {"quote_increment": "0.01", "asset_increment": "0.00000001", "min_order_size": "0.000001",
                "max_order_size": "20"},
    "ETH-USD": {"quote_increment": "0.0001", "asset_increment": "0.0001", "min_order_size": "0.001",
                "max_order_size": "500"},
    "DOGE-USD": {"quote_increment": "0.00000001", "asset_increment": "1", "min_order_size": "1",
                 "max_order_size": None},
    "SOL-USD": {"quote_increment": "0.05", "asset_increment": "0.01", "min_order_size": None, "max_order_size": None},
}
FIGURES = {
    "BTC-USD": "BTC-USD: quote_increment 0.01, asset_increment 0.00000001, min_order_size 0.000001, max_order_size 20",
    "ETH-USD": "ETH-USD: quote_increment 0.0001, asset_increment 0.0001, min_order_size 0.001, max_order_size 500",
    "DOGE-USD": "DOGE-USD: quote_increment 0.00000001, asset_increment 1, min_order_size 1",
}


# Coins the account holds from before, so that the venue takes the sales (it refuses a
# sale past what is held).
HOLDINGS = {"BTC": 100.0, "ETH": 1000.0, "DOGE": 1e6, "SOL": 1000.0}


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue(fake_http(), tmp_path, pairs=TERMS, holdings=HOLDINGS)


def engine(url):
    return vt.Engine(risk_config=RISK, **kwargs(url))


def limit(market, side, size, price, order_type=vt.OrderType.Limit):
    return vt.OrderRequest(market, vt.Side.Long, side, size, price, order_type=order_type)


@pytest.mark.parametrize("market, side, size, price, quantity, limit_price", [
    # A buy's limit rounds down, a sell's up: neither pays more or takes less than asked.
    ("BTC-USD", BUY, 0.5, 123456.123456789, "0.5", "123456.12"),
    ("BTC-USD", SELL, 0.5, 123456.123456789, "0.5", "123456.13"),
    ("BTC-USD", BUY, 2.0, 65000.0, "2", "65000"),
    ("DOGE-USD", BUY, 1500.0, 0.123456789, "1500", "0.12345678"),
    ("DOGE-USD", SELL, 1500.0, 0.123456789, "1500", "0.12345679"),
    ("DOGE-USD", SELL, 10.0, 1e-9, "10", "0.00000001"),  # a sell rounds up to one increment
    ("ETH-USD", BUY, 2.5, 3000.5, "2.5", "3000.5"),  # on the grid already: unchanged
    ("ETH-USD", SELL, 2.5, 3000.00005, "2.5", "3000.0001"),
    ("SOL-USD", BUY, 3.0, 10.12, "3", "10.1"),  # an increment that is no power of ten
    ("SOL-USD", SELL, 3.0, 10.12, "3", "10.15"),
    # Sizes are cut down to the asset increment, in exact decimals of what was written.
    ("BTC-USD", BUY, 0.1 + 0.2, 100.0, "0.3", "100"),  # 0.30000000000000004
    ("BTC-USD", SELL, 1.23456789012, 100.0, "1.23456789", "100"),
    ("ETH-USD", BUY, 0.12349999, 100.0, "0.1234", "100"),
    ("DOGE-USD", BUY, 999.999, 0.1, "999", "0.1"),
    # The bounds themselves are sizes the pair takes.
    ("BTC-USD", BUY, 0.000001, 100.0, "0.000001", "100"),
    ("BTC-USD", SELL, 20.0, 100.0, "20", "100"),
    ("BTC-USD", BUY, 20.000000001, 100.0, "20", "100"),  # above 20 only below the increment
    ("ETH-USD", SELL, 0.00109, 100.0, "0.001", "100"),  # on the minimum once cut
])
def test_amounts_go_out_on_the_pairs_increments(venue, market, side, size, price, quantity, limit_price):
    e = engine(venue.url)
    e.submit_order(limit(market, side, size, price))
    (post,) = venue.requests_to("POST", ORDERS)
    config = post.json()["limit_order_config"]
    assert (config["asset_quantity"], config["limit_price"]) == (quantity, limit_price)
    assert len(venue.orders) == 1  # the venue took it: both on its pair's increments
    (look_up,) = venue.requests_to("GET", PAIRS)
    assert look_up.query == f"symbol={market}"
    assert_signed([look_up, post])


def test_a_market_orders_quantity_is_cut_too_and_its_price_not_sent(venue):
    e = engine(venue.url)
    e.submit_order(limit("ETH-USD", SELL, 0.30000000000000004, 2999.99999, order_type=vt.OrderType.Market))
    (post,) = venue.requests_to("POST", ORDERS)
    assert post.json()["market_order_config"] == {"asset_quantity": "0.3"}


@pytest.mark.parametrize("market, side, size, price, why", [
    ("BTC-USD", BUY, 1e-20, 100.0, "size 0.00000000000000000001 of BTC-USD is 0 once cut down to the pair's asset "
                                   "increment"),
    ("DOGE-USD", SELL, 0.5, 0.1, "size 0.5 of DOGE-USD is 0 once cut down to the pair's asset increment"),
    ("BTC-USD", BUY, 0.00000099, 100.0, "size 0.00000099 of BTC-USD (0.00000099 in the pair's asset increments) is "
                                        "below its min_order_size"),
    ("BTC-USD", BUY, 20.00000001, 100.0, "size 20.00000001 of BTC-USD (20.00000001 in the pair's asset increments) "
                                         "is above its max_order_size"),
    ("BTC-USD", BUY, 1.0, 0.001, "price 0.001 of BTC-USD is 0 once rounded down to the pair's quote increment"),
    ("DOGE-USD", BUY, 10.0, 1e-9, "price 0.000000001 of DOGE-USD is 0 once rounded down to the pair's quote "
                                  "increment"),
])
def test_amounts_outside_the_pair_are_refused_unsent(venue, market, side, size, price, why):
    e = engine(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(limit(market, side, size, price))
    assert str(err.value) == f"exchange error: robinhood: {why}: not sent ({FIGURES[market]})"
    assert venue.requests_to("POST", ORDERS) == [] and venue.orders == [] and e.open_orders() == []


def test_a_pair_the_venue_does_not_list_is_refused_unsent(venue):
    e = engine(venue.url)
    with pytest.raises(RuntimeError, match="^exchange error: robinhood: the venue lists no trading pair NOPE: not sent$"):
        e.submit_order(limit("NOPE", BUY, 1.0, 1.0))
    assert venue.requests_to("POST", ORDERS) == []


def test_first_orders_of_threads_share_one_look_up_of_their_pair(venue):
    venue.fault("trading_pairs", "done_hang:0.3")  # the look-up answers after a pause
    e = engine(venue.url)
    ids = at_once(lambda i: e.submit_order(limit("BTC-USD", BUY, 0.01 * (i + 1), 65000.0)))
    assert sorted(ids) == sorted(o["id"] for o in venue.orders), ids
    assert len(venue.requests_to("GET", PAIRS)) == 1
    e.submit_order(limit("BTC-USD", SELL, 1.0, 70000.0))
    assert len(venue.requests_to("GET", PAIRS)) == 1  # kept


def test_a_failed_look_up_refuses_the_order_unsent_and_is_made_again(venue):
    venue.fault("trading_pairs", "503")
    e = engine(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(limit("BTC-USD", BUY, 1.0, 65000.0))
    assert str(err.value) == ("exchange error: robinhood: trading pair look-up for BTC-USD failed "
                              "(503 Service Unavailable): fault 503")
    assert venue.requests_to("POST", ORDERS) == [] and e.open_orders() == []
    e.submit_order(limit("BTC-USD", BUY, 1.0, 65000.0))
    assert len(venue.requests_to("GET", PAIRS)) == 2 and len(venue.orders) == 1


def test_the_look_up_goes_to_the_connectors_own_base(fake_http, tmp_path):
    venue = new_venue(fake_http(), tmp_path, prefix="/gw/rh" + PREFIX, pairs=TERMS, holdings=HOLDINGS)
    e = engine(venue.url)
    e.submit_order(limit("SOL-USD", SELL, 1.0, 20.01))
    (look_up,) = venue.requests_to("GET", PAIRS)
    assert look_up.path == "/gw/rh" + PREFIX + PAIRS
    assert_signed([look_up])
    assert venue.requests_to("POST", ORDERS)[0].json()["limit_order_config"]["limit_price"] == "20.05"


def test_a_market_order_without_a_reference_price_says_what_to_do(venue):
    e = engine(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_market_order("BTC-USD", vt.Side.Long, BUY, 1.0)
    assert str(err.value) == (
        "exchange error: robinhood: a market order needs a price above 0, the price you expect it to trade at (it is "
        "not sent, and the notional check counts a market order at price_max), which submit_market_order does not "
        "give: submit an OrderRequest of type Market with the price you expect to trade at, or a limit order (got 0)")
    assert venue.host.requests == []
    # What the text says to do goes through.
    e.submit_order(limit("BTC-USD", BUY, 1.0, 65000.0, order_type=vt.OrderType.Market))
    assert venue.requests_to("POST", ORDERS)[0].json()["market_order_config"] == {"asset_quantity": "1"}


@pytest.mark.parametrize("price", [100.0, 65000.0, 600_000.0])
def test_the_risk_check_counts_a_market_order_at_price_max_whatever_its_price(venue, price):
    """A band of 1,500 to 120,000: the notional check counts a market buy of 1 BTC-USD at
    120,000 whatever price it says (by hand: 1 x 120,000 above 100,000 refused; 2 x
    120,000 = 240,000 under 250,000 passes), and the price is neither checked against
    the band nor sent."""
    tight = dict(max_position_per_market=10.0, max_order_size=10.0, price_min=1500.0, price_max=120_000.0)
    e = vt.Engine(risk_config=vt.RiskConfig(max_portfolio_notional=100_000.0, **tight), **kwargs(venue.url))
    with pytest.raises(ValueError, match=r"^risk violation: portfolio notional exceeded: projected 120000\.00 "
                                         r"\(max 100000\.00\)$"):
        e.submit_order(limit("BTC-USD", BUY, 1.0, price, order_type=vt.OrderType.Market))
    e = vt.Engine(risk_config=vt.RiskConfig(max_portfolio_notional=250_000.0, **tight), **kwargs(venue.url))
    e.submit_order(limit("BTC-USD", BUY, 2.0, price, order_type=vt.OrderType.Market))
    (sent,) = venue.requests_to("POST", ORDERS)
    assert sent.json()["market_order_config"] == {"asset_quantity": "2"}
