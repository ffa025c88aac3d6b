"""The fakes refuse what their venues refuse an account: a sale of what it does not hold
(Polymarket, Alpaca's fractional and unallowed shorts), a buy beyond its funds (Coinbase, whose
resting buys hold theirs), and a resting reduce-only order that outlived its position
(Hyperliquid cancels it); Alpaca takes a pair written without its slash as the pair. Each is
driven with the venue's official client, and its answer read as that client reads it."""
import json
import urllib.request
import uuid

import pytest
from alpaca.common.exceptions import APIError
from alpaca.trading.client import TradingClient
from alpaca.trading.enums import OrderSide, TimeInForce
from alpaca.trading.requests import LimitOrderRequest, MarketOrderRequest
from py_clob_client_v2.clob_types import OrderPayload
from eth_account import Account
from hyperliquid.exchange import Exchange
from hyperliquid.info import Info

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, new_venue
from fakes.served import SERVE, ServedVenue
from fakes.test_trading_through_the_book import coinbase_client, pm_client  # noqa: F401 (a fixture)
from fakes.venue import FakeVenue
from fakes.venues import coinbase

# ---------------------------------------------------------------------------
# Polymarket: a sale of shares not held

PM_TOKEN = VENUES["polymarket"].markets[0]["token"]
NOT_ENOUGH = {"error": "not enough balance / allowance"}


def pm_order(client, side, size, price, token=PM_TOKEN):
    """The order as the venue's client makes and posts it (GTC); the venue's answer."""
    from py_clob_client_v2.clob_types import OrderArgs, OrderType  # noqa: PLC0415

    return client.post_order(client.create_order(OrderArgs(token_id=token, price=price, size=size, side=side)),
                             OrderType.GTC)


def pm_refused(client, side, size, price, token=PM_TOKEN):
    """The venue's refusal of an order, as the venue's client raises it: (status, error)."""
    from py_clob_client_v2.exceptions import PolyApiException  # noqa: PLC0415

    with pytest.raises(PolyApiException) as refused:
        pm_order(client, side, size, price, token)
    return refused.value.status_code, refused.value.error_msg


@pytest.mark.parametrize("outcome", ["Yes", "No"])
def test_polymarket_sells_only_the_shares_held_and_not_offered_already(fake_http, tmp_path, outcome):
    venue = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark", marks={PM_TOKEN: 0.5},
                      outcomes={PM_TOKEN: outcome})
    client = pm_client(venue.url)
    assert pm_refused(client, "SELL", 5, 0.55) == (400, NOT_ENOUGH)
    assert venue.orders == []
    pm_order(client, "BUY", 10, 0.5)  # through the mark: 10 held
    resting = pm_order(client, "SELL", 6, 0.7)["orderID"]
    # 10 held, 6 of them offered by the resting sale: 4 may be sold.
    assert pm_refused(client, "SELL", 5, 0.65) == (400, NOT_ENOUGH)
    assert pm_order(client, "SELL", 4, 0.65)["status"] == "live"
    assert pm_refused(client, "SELL", 0.01, 0.65) == (400, NOT_ENOUGH)
    # Canceled, the resting sale gives its shares back.
    assert client.cancel_order(OrderPayload(orderID=resting))["canceled"] == [resting]
    assert pm_order(client, "SELL", 6, 0.6)["status"] == "live"
    assert [(o["side"], o["qty"], o["outcome"]) for o in venue.open_orders] == [("sell", 4.0, outcome),
                                                                                 ("sell", 6.0, outcome)]
    assert venue.positions() == {(PM_TOKEN, outcome): 10.0}


def test_the_engine_sees_polymarket_refuse_a_sale_of_what_it_does_not_hold(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path, holdings={PM_TOKEN: 3.0})
    e = engine("polymarket", venue, tmp_path / "pm.db")
    with pytest.raises(RuntimeError, match=r"polymarket order rejected \(400 Bad Request\): "
                                           r".*not enough balance / allowance"):
        e.submit_order(vt.OrderRequest(PM_TOKEN, vt.Side.Yes, vt.OrderSide.Sell, 5.0, 0.6, token_id=PM_TOKEN))
    # What it holds from before it may sell.
    e.submit_order(vt.OrderRequest(PM_TOKEN, vt.Side.Yes, vt.OrderSide.Sell, 3.0, 0.6, token_id=PM_TOKEN))
    assert [(o["side"], o["qty"]) for o in venue.orders] == [("sell", 3.0)]
    assert [o.size for o in e.open_orders()] == [3.0]


# ---------------------------------------------------------------------------
# Alpaca: fractional shorts, an account that may not short, pairs without their slash


def alpaca_client(venue):
    return TradingClient("PK-1", "s", url_override=venue.url)


def alpaca_refusal(client, request):
    """The venue's refusal of an order as the venue's client raises it: (HTTP status, code,
    message)."""
    with pytest.raises(APIError) as refused:
        client.submit_order(request)
    return refused.value.status_code, refused.value.code, refused.value.message


def sell(qty, tif=TimeInForce.DAY, symbol="AAPL"):
    return LimitOrderRequest(symbol=symbol, qty=qty, side=OrderSide.SELL, time_in_force=tif, limit_price=160)


# the account may short, what it bought (at the mark), the resting sales it left, the sale, and
# the venue's refusal (None: taken), what the account holds after it fills
ALPACA_SALES = [
    (True, 0.5, [], sell(2.5), "requested: 2.5, available: 0.5"),  # a fractional short
    (True, 0.5, [], sell(2, TimeInForce.GTC), "requested: 2, available: 0.5"),  # leaves -1.5
    (True, 3.0, [2], sell(1.5), "requested: 1.5, available: 1"),  # 2 of the 3 offered already
    (True, 3.0, [2], sell(1), None),
    (True, 0.0, [], sell(2, TimeInForce.GTC), None),  # a whole-share short: taken
    (True, 1.0, [], sell(3, TimeInForce.GTC), None),  # from long 1 to short 2, whole
    (False, 0.0, [], sell(2, TimeInForce.GTC), "requested: 2, available: 0"),
    (False, 2.5, [], sell(2.5), None),  # what it holds it may sell
]


@pytest.mark.parametrize("shorting, bought, resting, request_, refused", ALPACA_SALES)
def test_alpaca_refuses_the_shorts_it_does_not_take(fake_http, tmp_path, shorting, bought, resting, request_,
                                                    refused):
    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill="mark", marks={"AAPL": 150.0}, shorting=shorting)
    client = alpaca_client(venue)
    assert client.get_account().shorting_enabled is shorting
    if bought:
        client.submit_order(MarketOrderRequest(symbol="AAPL", qty=bought, side=OrderSide.BUY,
                                               time_in_force=TimeInForce.DAY))
    for qty in resting:
        client.submit_order(sell(qty, TimeInForce.GTC))
    placed = len(venue.orders)
    if refused is not None:
        assert alpaca_refusal(client, request_) == (403, 40310000,
                                                    f"insufficient qty available for order ({refused})")
        assert len(venue.orders) == placed
        return
    client.submit_order(request_)
    while venue.open_orders:  # the fake fills whole shares first, then what is left
        venue.match()
    held = bought - sum(resting) - request_.qty
    listed = [(p.symbol, float(p.qty), p.side.value) for p in client.get_all_positions()]
    assert listed == ([("AAPL", held, "long" if held > 0 else "short")] if held else [])


def test_alpaca_lists_what_a_position_has_not_offered_as_available(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill="mark", marks={"AAPL": 150.0})
    client = alpaca_client(venue)
    client.submit_order(MarketOrderRequest(symbol="AAPL", qty=5, side=OrderSide.BUY, time_in_force=TimeInForce.DAY))
    client.submit_order(sell(2, TimeInForce.GTC))
    (position,) = client.get_all_positions()
    assert (position.qty, position.qty_available) == ("5", "3")


def test_alpaca_takes_a_pair_written_without_its_slash_as_the_pair(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill="mark", marks={"BTCUSD": 60000.0})
    client = alpaca_client(venue)
    # A fractional GTC order, which a share could not be: a pair's; its answer names the pair.
    placed = client.submit_order(LimitOrderRequest(symbol="BTCUSD", qty=0.5, side=OrderSide.BUY,
                                                   time_in_force=TimeInForce.GTC, limit_price=59000))
    assert (placed.symbol, placed.asset_class.value, placed.status.value) == ("BTC/USD", "crypto", "new")
    # The mark given without the slash is the pair's: a market order trades there at once.
    bought = client.submit_order(MarketOrderRequest(symbol="BTCUSD", qty=0.25, side=OrderSide.BUY,
                                                    time_in_force=TimeInForce.IOC))
    assert (bought.status.value, bought.filled_avg_price) == ("filled", "60000")
    (position,) = client.get_all_positions()
    assert (position.symbol, position.asset_class.value, position.qty) == ("BTCUSD", "crypto", "0.25")
    # A pair may not be short, nor take a DAY order.
    assert alpaca_refusal(client, sell(0.5, TimeInForce.GTC, "BTCUSD")) == (
        403, 40310000, "insufficient balance for BTC (requested: 0.5, available: 0.25)")
    assert alpaca_refusal(client, sell(0.1, TimeInForce.DAY, "BTCUSD")) == (
        422, 42210000, "invalid crypto time_in_force")
    # A share's symbol that ends as a pair's does not become one.
    with pytest.raises(APIError, match="fractional orders must be DAY orders"):
        client.submit_order(LimitOrderRequest(symbol="GBTC", qty=0.5, side=OrderSide.BUY,
                                              time_in_force=TimeInForce.GTC, limit_price=50))


def test_the_engines_unslashed_pair_is_rehearsed_as_the_pair(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill="mark", marks={"BTCUSD": 60000.0})
    e = engine("alpaca", venue, tmp_path / "alpaca.db")
    e.submit_order(vt.OrderRequest("BTCUSD", vt.Side.Long, vt.OrderSide.Buy, 0.5, 61000.0))
    assert [(f["symbol"], f["qty"], f["price"]) for f in venue.fills] == [("BTC/USD", 0.5, 60000.0)]
    assert e.poll_fills() == 1 and e.sync_positions() == 1
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("BTCUSD", 0.5, 60000.0)]
    with pytest.raises(RuntimeError, match="insufficient balance for BTC"):
        e.submit_order(vt.OrderRequest("BTCUSD", vt.Side.Long, vt.OrderSide.Sell, 1.0, 59000.0))


# ---------------------------------------------------------------------------
# Coinbase: a buy beyond the USD available, and what resting orders hold


def usd_wallet(client):
    (usd,) = [a for a in client.get_accounts().accounts if a.currency == "USD"]
    return float(usd.available_balance["value"]), float(usd.hold["value"])


def refused_for_funds(answer):
    assert answer.success is False
    error = answer.error_response
    return (error["error"], error["message"], error["preview_failure_reason"]) == (
        "INSUFFICIENT_FUND", "Insufficient balance in source account", "PREVIEW_INSUFFICIENT_FUND")


def test_coinbase_refuses_a_buy_beyond_the_usd_its_resting_buys_leave(fake_https, coinbase_client, tmp_path):
    venue = FakeVenue(fake_https("api.coinbase.com"), tmp_path / "cb.json", coinbase, ioc_fill="mark",
                      marks={"BTC-USD": 61000.0}, usd=1000.0)
    client = coinbase_client
    # 0.01 at 50,000 holds 500 and the most its fill can charge, the taker's 1.2 %: 506.
    first = client.limit_order_gtc_buy(str(uuid.uuid4()), "BTC-USD", "0.01", "50000.00")
    assert first.success is True and usd_wallet(client) == (pytest.approx(494.0), pytest.approx(506.0))
    assert refused_for_funds(client.limit_order_gtc_buy(str(uuid.uuid4()), "BTC-USD", "0.01", "50000.00"))
    assert refused_for_funds(client.market_order_buy(str(uuid.uuid4()), "BTC-USD", base_size="0.01"))
    assert len(venue.orders) == 1
    # Canceled, it holds nothing: a buy at the mark takes what the wallet has, 610 and 7.32 of fee.
    client.cancel_orders([first.success_response["order_id"]])
    assert usd_wallet(client) == (1000.0, 0.0)
    assert client.market_order_buy(str(uuid.uuid4()), "BTC-USD", base_size="0.01").success is True
    assert usd_wallet(client) == (pytest.approx(1000.0 - 610.0 - 7.32), 0.0)
    # Filled, a resting buy's hold becomes what it spent.
    assert client.limit_order_gtc_buy(str(uuid.uuid4()), "BTC-USD", "0.005", "60000.00").success is True
    assert usd_wallet(client)[1] == pytest.approx(300.0 * 1.012)
    venue.match(liquidity="maker")  # at 60,000, as a maker: 300 and 0.6 % of it
    assert usd_wallet(client) == (pytest.approx(382.68 - 300.0 - 1.8), 0.0)
    (btc,) = [a for a in client.get_accounts().accounts if a.currency == "BTC"]
    assert float(btc.available_balance["value"]) == pytest.approx(0.015)


def test_coinbase_refuses_the_buy_of_a_wallet_that_cannot_pay_and_moves_nothing(fake_http, tmp_path):
    venue = new_venue("coinbase", fake_http(), tmp_path, ioc_fill="mark", marks={"BTC-USD": 61000.0}, usd=9868.0)
    e = engine("coinbase", venue, tmp_path / "cb.db")
    with pytest.raises(RuntimeError, match="INSUFFICIENT_FUND"):
        e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 61000.0, post_only=False))
    assert venue.orders == [] and venue.fills == []
    e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.1, 61000.0, post_only=False))
    assert [(f["qty"], f["price"]) for f in venue.fills] == [(0.1, 61000.0)]


# ---------------------------------------------------------------------------
# Hyperliquid: a resting reduce-only order outlives its position no longer

HL_KEY = "0x" + "5a" * 32


def hl_status(answer):
    assert answer["status"] == "ok", answer
    (one,) = answer["response"]["data"]["statuses"]
    return one


# the long held, what the account does after the reduce-only sale of 0.1 rests, whether the
# venue cancels that sale
REDUCE_ONLY = [
    (0.1, "market_close", True),  # the position it reduced is closed
    (0.3, "sell 0.25", True),  # 0.05 left: the order would sell through zero
    (0.3, "sell 0.2", False),  # 0.1 left: the order still fits
    (0.1, "buy 0.1", False),  # a larger long
    (0.1, "sell 0.3", True),  # the long turned short
]


@pytest.mark.parametrize("held, then, canceled", REDUCE_ONLY)
def test_hyperliquid_cancels_a_resting_reduce_only_order_left_without_a_position(fake_http, tmp_path, held, then,
                                                                                 canceled):
    venue = new_venue("hyperliquid", fake_http(), tmp_path, ioc_fill="mark", marks={"ETH": 3000.0})
    trader = Exchange(Account.from_key(HL_KEY), venue.url)
    info = Info(venue.url, skip_ws=True)
    me = trader.wallet.address
    assert "filled" in hl_status(trader.market_open("ETH", True, held))
    resting = hl_status(trader.order("ETH", False, 0.1, 3100.0, {"limit": {"tif": "Gtc"}}, reduce_only=True))
    oid = resting["resting"]["oid"]
    if then == "market_close":
        assert "filled" in hl_status(trader.market_close("ETH"))
    else:
        side, size = then.split()
        assert "filled" in hl_status(trader.market_open("ETH", side == "buy", float(size)))
    status = info.query_order_by_oid(me, oid)["order"]["status"]
    assert status == ("reduceOnlyCanceled" if canceled else "open")
    assert [o["oid"] for o in info.open_orders(me)] == ([] if canceled else [oid])
    # Matched later, the order sells nothing once canceled: the account never goes short by it.
    before = venue.positions()
    venue.match()
    if canceled:
        assert venue.positions() == before
    else:
        assert venue.positions()[("ETH", None)] == pytest.approx(before[("ETH", None)] - 0.1)


# ---------------------------------------------------------------------------
# The served fakes: an account that may not short, a USD wallet of a given size


def test_served_alpaca_without_shorting_refuses_a_short_sale(tmp_path):
    fake = ServedVenue(SERVE + "alpaca --port 8700 --mark AAPL=150 --no-shorting", tmp_path / "alpaca.json")
    try:
        client = TradingClient("PK-1", "s", url_override=fake.url)
        assert (client.get_account().shorting_enabled, client.get_account_configurations().no_shorting) == (
            False, True)
        assert alpaca_refusal(client, sell(2, TimeInForce.GTC)) == (
            403, 40310000, "insufficient qty available for order (requested: 2, available: 0)")
        client.submit_order(MarketOrderRequest(symbol="AAPL", qty=2, side=OrderSide.BUY, time_in_force=TimeInForce.DAY))
        assert client.submit_order(sell(2, TimeInForce.GTC)).status.value == "new"
    finally:
        fake.stop()


def test_served_coinbase_starts_its_usd_wallet_at_the_amount_given(tmp_path):
    fake = ServedVenue(SERVE + "coinbase --port 8705 --mark BTC-USD=60000 --usd 500", tmp_path / "cb.json")
    try:
        url = fake.url + coinbase.PREFIX
        order = {"product_id": "BTC-USD", "side": "BUY",
                 "order_configuration": {"limit_limit_gtc": {"base_size": "0.01", "limit_price": "50000.00"}}}
        answer = fake.post(coinbase.PREFIX + "/orders", dict(order, client_order_id="a"))
        assert answer["error_response"]["error"] == "INSUFFICIENT_FUND"  # 500 and its fee: more than 500
        order["order_configuration"]["limit_limit_gtc"]["base_size"] = "0.009"
        assert fake.post(coinbase.PREFIX + "/orders", dict(order, client_order_id="b"))["success"] is True
        with urllib.request.urlopen(url + "/accounts", timeout=30) as r:
            (usd,) = json.loads(r.read())["accounts"]
    finally:
        fake.stop()
    assert float(usd["available_balance"]["value"]) == pytest.approx(500.0 - 450.0 * 1.012)
    assert float(usd["hold"]["value"]) == pytest.approx(450.0 * 1.012)
