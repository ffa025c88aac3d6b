"""The fakes trade as their venues do where a strategy meets the book: a limit order through
the market's mark takes from the book at once, as the taker, at the mark, and rests only what
the book could not give it; a post-only order that would do so is refused as each venue
refuses it; fills pay each venue's fees (Hyperliquid by value at its base rates, Kalshi by its
fee schedule, rounded up to the cent); Kalshi takes prices on its markets' price levels only.
Orders go through the engine's connectors and through the venues' own clients."""
import asyncio
import json
import re
import time
import urllib.request
import uuid

import pytest
from eth_account import Account
from hyperliquid.exchange import Exchange
from hyperliquid.info import Info

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, kalshi_pem, new_venue
from fakes.venues import kalshi

# venue, the mark of its first market (restart_kit.VENUES), an order's size, what the book
# holds at the mark, a buy's limit short of the mark, and the fee of a taker's fill of the
# book's depth at the mark, worked out by hand
THROUGH = [
    ("alpaca", 150.0, 5.0, 2.0, 149.5, 0.0),
    ("ibkr", 189.0, 5.0, 2.0, 188.5, 0.35),  # the fake's commission of a fill
    ("robinhood", 64000.0, 0.003, 0.001, 63000.0, 0.0),
    ("coinbase", 64000.0, 0.003, 0.001, 63000.0, 0.768),  # 0.001 x 64000 x 1.2 %
    ("hyperliquid", 64000.0, 0.003, 0.001, 63000.0, 0.0288),  # 0.001 x 64000 x 0.045 %
    ("kalshi", 0.5, 5.0, 2.0, 0.45, 0.04),  # 0.07 x 2 x 0.5 x 0.5 = 0.035, up to the cent
    ("polymarket", 0.45, 10.0, 4.0, 0.4, 0.0),
    ("limitless", 0.5, 10.0, 4.0, 0.45, 0.0),
]


def mark_key(name, market):
    """What a venue's mark of a market is kept under: Limitless's token id, else the market id."""
    return market["token"] if name == "limitless" else market["id"]


@pytest.mark.parametrize("name, mark, size, depth, short, fee", THROUGH)
def test_a_limit_through_the_mark_takes_the_book_at_once_and_rests_the_rest(fake_http, tmp_path, name, mark, size,
                                                                            depth, short, fee):
    market = VENUES[name].markets[0]
    key = mark_key(name, market)
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", marks={key: mark}, depth={key: depth})
    e = engine(name, venue, tmp_path / "through.db")

    def buy(price):
        return e.submit_order(vt.OrderRequest(market["id"], getattr(vt.Side, market["side"]), vt.OrderSide.Buy, size,
                                              price, token_id=market.get("token"), post_only=False))

    through = buy(market["price"])  # above the mark
    assert [(f["qty"], f["price"], f["liquidity"]) for f in venue.fills] == [(depth, mark, "taker")]
    (rest,) = venue.open_orders
    assert (rest["qty"] - rest["filled"], rest["price"]) == (pytest.approx(size - depth), market["price"])
    resting = buy(short)  # short of the mark: it rests whole
    assert len(venue.fills) == 1 and len(venue.open_orders) == 2
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert (fill.order_id, fill.size, fill.price) == (through, depth, mark)
    assert fill.fee == pytest.approx(fee, abs=1e-9)
    booked = {o.id: (o.status, o.filled_size) for o in e.open_orders()}
    assert booked == {through: (vt.OrderStatus.PartiallyFilled, depth), resting: (vt.OrderStatus.Submitted, 0.0)}
    assert e.cancel_all() == 2 and venue.open_orders == []


# venue, the order kind the engine sends, whether the venue fills the book's depth and
# cancels the rest (IOC/FAK) or kills the order that the book cannot fill whole (FOK)
AT_ONCE_DEPTH = [
    ("kalshi", vt.TimeInForce.FAK, 2.0),
    ("kalshi", vt.TimeInForce.FOK, 0.0),
    ("polymarket", vt.TimeInForce.FAK, 4.0),
    ("polymarket", vt.TimeInForce.FOK, 0.0),
    ("alpaca", vt.TimeInForce.FOK, 0.0),
]


@pytest.mark.parametrize("name, tif, taken", AT_ONCE_DEPTH)
def test_an_order_that_may_not_rest_takes_the_books_depth_or_nothing(fake_http, tmp_path, name, tif, taken):
    params = {n: (mark, size, depth) for n, mark, size, depth, _, _ in THROUGH}
    mark, size, depth = params[name]
    market = VENUES[name].markets[0]
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", marks={market["id"]: mark},
                      depth={market["id"]: depth})
    e = engine(name, venue, tmp_path / "at_once.db")
    try:
        e.submit_order(vt.OrderRequest(market["id"], getattr(vt.Side, market["side"]), vt.OrderSide.Buy, size,
                                       market["price"], time_in_force=tif, token_id=market.get("token"),
                                       post_only=False))
    except RuntimeError:  # the venues that refuse an order they killed
        pass
    assert sum(f["qty"] for f in venue.fills) == taken and venue.open_orders == []


# ---------------------------------------------------------------------------
# Post-only orders that would cross


# venue, what the engine's post-only order through the mark raises
POST_ONLY = [
    ("polymarket", "invalid post-only order: order crosses book"),
    ("limitless", "Post-only order would immediately match"),
]


@pytest.mark.parametrize("name, said", POST_ONLY)
def test_the_engines_post_only_order_through_the_mark_is_refused_and_books_nothing(fake_http, tmp_path, name, said):
    market = VENUES[name].markets[0]
    key = mark_key(name, market)
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", marks={key: market["price"] - 0.05})
    e = engine(name, venue, tmp_path / "post_only.db")
    side = getattr(vt.Side, market["side"])
    with pytest.raises(RuntimeError, match=said):
        e.submit_order(vt.OrderRequest(market["id"], side, vt.OrderSide.Buy, 10.0, market["price"],
                                       token_id=market.get("token")))
    assert venue.orders == [] and e.open_orders() == []
    # Short of the mark it rests, post-only; taking is said so.
    e.submit_order(vt.OrderRequest(market["id"], side, vt.OrderSide.Buy, 10.0, market["price"] - 0.1,
                                   token_id=market.get("token")))
    e.submit_order(vt.OrderRequest(market["id"], side, vt.OrderSide.Buy, 10.0, market["price"],
                                   token_id=market.get("token"), post_only=False))
    assert [(f["qty"], f["price"]) for f in venue.fills] == [(10.0, pytest.approx(market["price"] - 0.05))]
    assert [o["price"] for o in venue.open_orders] == [pytest.approx(market["price"] - 0.1)]


PM_TOKEN = VENUES["polymarket"].markets[0]["token"]


def pm_client(url):
    from py_clob_client_v2.client import ClobClient  # noqa: PLC0415
    from py_clob_client_v2.clob_types import ApiCreds  # noqa: PLC0415
    from exchanges.restart_kit import PM_KEY  # noqa: PLC0415

    return ClobClient(url, 137, key="0x" + PM_KEY, creds=ApiCreds("pm-key", "c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==", "pp"))


# order type, post-only, limit: the venue's answer (its error, or the order's status)
PM_ORDERS = [
    ("GTC", True, 0.55, "invalid post-only order: order crosses book"),
    ("GTD", True, 0.55, "invalid post-only order: order crosses book"),
    ("GTC", True, 0.45, "live"),
    ("GTC", False, 0.55, "matched"),
]


@pytest.mark.parametrize("kind, post_only, price, answer", PM_ORDERS)
def test_polymarket_answers_its_clients_post_only_orders_as_the_venue_does(fake_http, tmp_path, kind, post_only,
                                                                           price, answer):
    from py_clob_client_v2.clob_types import OrderArgs, OrderType  # noqa: PLC0415
    from py_clob_client_v2.exceptions import PolyApiException  # noqa: PLC0415

    venue = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark", marks={PM_TOKEN: 0.5})
    client = pm_client(venue.url)
    expiration = 0 if kind == "GTC" else int(time.time()) + 3600
    order = client.create_order(OrderArgs(token_id=PM_TOKEN, price=price, size=10, side="BUY", expiration=expiration))
    if answer.startswith("invalid"):
        with pytest.raises(PolyApiException) as refused:
            client.post_order(order, getattr(OrderType, kind), post_only=post_only)
        assert (refused.value.status_code, refused.value.error_msg) == (400, {"error": answer})
        assert venue.orders == []
        return
    placed = client.post_order(order, getattr(OrderType, kind), post_only=post_only)
    assert (placed["success"], placed["status"]) == (True, answer)
    filled = 10.0 if answer == "matched" else 0.0
    assert [(o["filled"], o["status"]) for o in venue.orders] == [(filled, "filled" if filled else "open")]


def test_limitless_answers_its_clients_orders_through_the_mark_as_the_venue_does(fake_http, tmp_path):
    from limitless_sdk.api import HttpClient  # noqa: PLC0415
    from limitless_sdk.api.errors import APIError  # noqa: PLC0415
    from limitless_sdk.markets import MarketFetcher  # noqa: PLC0415
    from limitless_sdk.orders import OrderClient  # noqa: PLC0415
    from limitless_sdk.types import OrderType, Side  # noqa: PLC0415

    from exchanges.restart_kit import PM_KEY  # noqa: PLC0415

    wallet = Account.from_key(PM_KEY)
    venue = new_venue("limitless", fake_http(), tmp_path, ioc_fill="mark", marks={"1001": 0.5}, depth={"1001": 4.0},
                      profile={"id": 4242, "account": wallet.address, "rank": {"feeRateBps": 300}})

    async def order(price, post_only):
        http = HttpClient(base_url=venue.url, api_key="lmts-key")
        try:
            client = OrderClient(http_client=http, wallet=wallet, market_fetcher=MarketFetcher(http))
            return await client.create_order(token_id="1001", side=Side.BUY, order_type=OrderType.GTC,
                                              market_slug="btc-above-100k", price=price, size=10.0,
                                              post_only=post_only)
        finally:
            await http.close()

    with pytest.raises(APIError, match="Post-only order would immediately match") as refused:
        asyncio.run(order(0.55, True))
    assert refused.value.status_code == 400 and venue.orders == []
    rested = asyncio.run(order(0.45, True))
    assert (rested.order.status, rested.maker_matches, rested.execution.matched) == ("LIVE", [], False)
    took = asyncio.run(order(0.55, False))
    # The book held 4 at the mark: the order took them there and rests its other 6.
    assert (took.order.status, took.execution.matched) == ("LIVE", True)
    assert [m.matched_size for m in took.maker_matches] == ["4000000"]  # shares in millionths
    assert (took.execution.totals_raw.contracts_gross, took.execution.totals_raw.usd_gross) == ("4000000", "2000000")
    assert [(f["qty"], f["price"], f["liquidity"]) for f in venue.fills] == [(4.0, 0.5, "taker")]
    assert sorted((o["price"], o["qty"] - o["filled"]) for o in venue.open_orders) == [(0.45, 10.0), (0.55, 6.0)]


# ---------------------------------------------------------------------------
# Hyperliquid: the venue's own client, an agent wallet, ALO orders and fees

MASTER_KEY = "0x" + "5a" * 32
AGENT_KEY = "0x" + "3c" * 32
MASTER, AGENT = (Account.from_key(k).address.lower() for k in (MASTER_KEY, AGENT_KEY))


@pytest.fixture
def hl(fake_http, tmp_path):
    """The Hyperliquid fake trading at its marks (ETH at 3000), the master's account with
    its agent wallet approved, served at a URL that is not the venue's mainnet one."""
    return new_venue("hyperliquid", fake_http(), tmp_path, ioc_fill="mark", marks={"ETH": 3000.0}, account=MASTER,
                     agents=(AGENT,))


def statuses(answer):
    assert answer["status"] == "ok", answer
    (one,) = answer["response"]["data"]["statuses"]
    return one


# tif, limit, depth at the mark: the venue's status of the order (a key of it, or its error)
HL_ORDERS = [
    ("Alo", 3100.0, None, "Post only order would have immediately matched, bbo was 3000@3000. asset=1"),
    ("Alo", 2900.0, None, "resting"),
    ("Gtc", 3100.0, None, "filled"),
    ("Gtc", 3100.0, 0.1, "resting"),  # the book held 0.1 of its 0.5: the rest rests
    ("Gtc", 2900.0, None, "resting"),
    ("Ioc", 2900.0, None, "Order could not immediately match against any resting orders. asset=1"),
]


@pytest.mark.parametrize("tif, price, depth, said", HL_ORDERS)
def test_hyperliquid_answers_its_clients_orders_as_the_venue_does(hl, tif, price, depth, said):
    if depth is not None:
        hl.set_option("depth", {"ETH": depth})
    # The venue's own client with the agent key, trading for the master's account: it signs
    # for testnet at this URL (not the venue's mainnet one), and the fake takes that.
    trader = Exchange(Account.from_key(AGENT_KEY), hl.url, account_address=MASTER)
    status = statuses(trader.order("ETH", True, 0.5, price, {"limit": {"tif": tif}}))
    if said[0].isupper():  # refused, or killed: nothing trades, nothing rests
        assert status == {"error": said}
        assert hl.fills == [] and hl.open_orders == []
        return
    assert list(status) == [said]
    taken = [f["qty"] for f in hl.fills]
    assert taken == ([] if price < 3000.0 else [0.5 if depth is None else depth])
    assert all(f["price"] == 3000.0 for f in hl.fills)


def test_hyperliquid_charges_fees_by_value_at_its_base_rates(hl):
    trader = Exchange(Account.from_key(AGENT_KEY), hl.url, account_address=MASTER)
    statuses(trader.order("ETH", True, 1.0, 3100.0, {"limit": {"tif": "Gtc"}}))  # takes 1 ETH at 3000
    statuses(trader.order("ETH", False, 1.0, 3050.0, {"limit": {"tif": "Gtc"}}))  # rests, then met
    hl.match(liquidity="maker")
    statuses(trader.order("@107", True, 2.0, 26.0, {"limit": {"tif": "Gtc"}}))  # HYPE spot at its mark 25
    fills = sorted(Info(hl.url, skip_ws=True).user_fills(MASTER), key=lambda f: f["tid"])
    # A perpetual's taker pays 0.045 % of the value (3000 x 0.00045 = 1.35), its maker 0.015 %
    # (3050 x 0.00015 = 0.4575), in USDC; a spot buy 0.07 % of the HYPE it buys (2 x 0.0007).
    assert [(f["coin"], f["px"], f["crossed"], f["fee"], f["feeToken"]) for f in fills] == [
        ("ETH", "3000", True, "1.35", "USDC"), ("ETH", "3050", False, "0.4575", "USDC"),
        ("@107", "25", True, "0.0014", "HYPE")]


def test_an_agents_order_naming_a_plain_user_as_its_vault_is_refused(hl):
    # The agent key given the master's address as a vault (a plain user, not a vault).
    trader = Exchange(Account.from_key(AGENT_KEY), hl.url, vault_address=MASTER)
    assert trader.order("ETH", True, 0.5, 2900.0, {"limit": {"tif": "Gtc"}}) == {
        "status": "err", "response": f"Vault not registered: {MASTER}"}
    assert hl.orders == []


def test_the_agent_acts_on_the_account_for_the_engine_and_the_venues_client_alike(hl, tmp_path):
    # The engine signs for mainnet at this URL, the venue's client for testnet: the fake
    # takes either, and both act on the master's account; a key nobody approved acts on none.
    e = vt.Engine(risk_config=vt.RiskConfig(price_max=1e6, max_portfolio_notional=1e9), exchange_type="hyperliquid",
                  private_key=AGENT_KEY, api_url=hl.url)
    ours = e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, vt.OrderSide.Buy, 0.5, 2900.0))
    theirs = statuses(Exchange(Account.from_key(AGENT_KEY), hl.url, account_address=MASTER).order(
        "ETH", True, 0.5, 2901.0, {"limit": {"tif": "Gtc"}}))["resting"]["oid"]
    listed = Info(hl.url, skip_ws=True).open_orders(MASTER)
    assert sorted(o["oid"] for o in listed) == sorted([int(ours), theirs])
    stranger = Account.create()
    refused = Exchange(stranger, hl.url, account_address=MASTER).order("ETH", True, 0.5, 2900.0,
                                                                        {"limit": {"tif": "Gtc"}})
    assert refused["status"] == "err" and refused["response"].startswith("User or API Wallet 0x")
    assert len(hl.orders) == 2
    assert e.cancel_all() == 2 and hl.open_orders == []  # the account's orders, whoever placed them


# ---------------------------------------------------------------------------
# Kalshi: its fee schedule and its price levels, through its own client


def kalshi_client(url):
    from kalshi_python_sync import Configuration, KalshiClient  # noqa: PLC0415

    config = Configuration(host=url)
    config.api_key_id = "key-id"
    config.private_key_pem = kalshi_pem()
    return KalshiClient(config)


def kalshi_order(client, ticker, price, count="10.00", side="bid"):
    return client.create_order_v2(ticker=ticker, client_order_id=str(uuid.uuid4()), side=side, count=count,
                                  price=price, time_in_force="good_till_canceled",
                                  self_trade_prevention_type="taker_at_cross")


# contracts, price, taker or maker, the market's maker rate: the fee the venue charges (its
# schedule: rate x C x P x (1 - P), rounded up to the next cent), worked out by hand
KALSHI_FEES = [
    ("10.00", "0.5000", "taker", 0.0, "0.1800"),  # 0.07 x 10 x 0.25 = 0.175
    ("1.00", "0.5000", "taker", 0.0, "0.0200"),  # 0.0175: a cent and three quarters
    ("100.00", "0.5000", "taker", 0.0, "1.7500"),  # exactly 1.75: no cent more
    ("3.00", "0.0100", "taker", 0.0, "0.0100"),  # 0.002079: one cent at least
    ("10.00", "0.9000", "taker", 0.0, "0.0700"),  # 0.063
    ("10.00", "0.5000", "maker", 0.0, "0.0000"),  # makers pay nothing on most markets
    ("10.00", "0.5000", "maker", 0.0175, "0.0500"),  # 0.04375, where makers pay
]


@pytest.mark.parametrize("count, price, liquidity, maker_fee, fee", KALSHI_FEES)
def test_kalshi_charges_its_fee_schedule(fake_http, tmp_path, count, price, liquidity, maker_fee, fee):
    venue = new_venue("kalshi", fake_http(), tmp_path, maker_fee=maker_fee)
    client = kalshi_client(venue.url)
    kalshi_order(client, "KXFEE", price, count)
    venue.match(liquidity=liquidity)
    (fill,) = client.get_fills().fills
    assert (fill.count_fp, fill.yes_price_dollars, fill.is_taker, fill.fee_cost) == (
        count, price, liquidity == "taker", fee)
    (position,) = client.get_positions().market_positions
    assert position.fees_paid_dollars == fee


def test_the_engine_books_kalshis_fee_and_nets_it_from_the_pnl(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path, ioc_fill="mark", marks={"KXBTC-24": 0.5})
    e = engine("kalshi", venue, tmp_path / "fee.db")
    e.submit_order(vt.OrderRequest("KXBTC-24", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.56))  # takes 10 at 0.50
    venue.set_mark("KXBTC-24", 0.6)
    e.submit_order(vt.OrderRequest("KXBTC-24", vt.Side.Yes, vt.OrderSide.Sell, 10.0, 0.55))  # sells 10 at 0.60
    assert e.poll_fills() == 2
    # 0.07 x 10 x 0.25 = 0.175 and 0.07 x 10 x 0.24 = 0.168, each up to the cent: 0.18 and 0.17.
    assert sorted(round(f.fee, 9) for f in e.recent_fills()) == [0.17, 0.18]
    assert e.status().total_realized_pnl == pytest.approx(10 * 0.1 - 0.35, abs=1e-9)


# the market's price levels, a price: whether the venue takes it
KALSHI_LEVELS = [
    (None, "0.5000", True),
    (None, "0.5050", False),  # whole cents only
    (None, "0.0050", False),
    ("deci_cent", "0.5050", True),
    ("deci_cent", "0.5055", False),
    ("tapered_deci_cent", "0.0550", True),  # tenths of a cent below 0.10
    ("tapered_deci_cent", "0.9550", True),  # and above 0.90
    ("tapered_deci_cent", "0.5050", False),  # whole cents between
]


@pytest.mark.parametrize("levels, price, taken", KALSHI_LEVELS)
def test_kalshi_takes_prices_on_the_markets_price_levels_only(fake_http, tmp_path, levels, price, taken):
    from kalshi_python_sync.exceptions import BadRequestException  # noqa: PLC0415

    venue = new_venue("kalshi", fake_http(), tmp_path, price_levels={"KXLEVEL": levels} if levels else {})
    client = kalshi_client(venue.url)
    if taken:
        kalshi_order(client, "KXLEVEL", price)
        assert [o["price"] for o in venue.open_orders] == [float(price)]
        return
    with pytest.raises(BadRequestException) as refused:
        kalshi_order(client, "KXLEVEL", price)
    assert f"price {price} is not one of the market's price levels" in json.loads(refused.value.body)["error"]["message"]
    assert venue.orders == []


# ---------------------------------------------------------------------------
# Coinbase and Alpaca, through their own clients


def test_alpaca_answers_its_clients_limit_through_the_mark_partly_filled(fake_http, tmp_path):
    from alpaca.trading.client import TradingClient  # noqa: PLC0415
    from alpaca.trading.enums import OrderSide, OrderStatus, TimeInForce  # noqa: PLC0415
    from alpaca.trading.requests import LimitOrderRequest  # noqa: PLC0415

    venue = new_venue("alpaca", fake_http(), tmp_path, ioc_fill="mark", marks={"AAPL": 150.0}, depth={"AAPL": 3.0})
    client = TradingClient("PK-1", "s", url_override=venue.url)
    placed = client.submit_order(LimitOrderRequest(symbol="AAPL", qty=5, side=OrderSide.BUY,
                                                   time_in_force=TimeInForce.GTC, limit_price=151))
    assert (placed.status, placed.filled_qty, placed.filled_avg_price) == (OrderStatus.PARTIALLY_FILLED, "3", "150")
    looked_up = client.get_order_by_id(placed.id)
    assert (looked_up.status, looked_up.filled_qty, looked_up.qty) == (OrderStatus.PARTIALLY_FILLED, "3", "5")


@pytest.fixture
def coinbase_client(netns):
    from coinbase.rest import RESTClient  # noqa: PLC0415

    from exchanges.restart_kit import COINBASE_KEY_NAME, COINBASE_PEM  # noqa: PLC0415

    client = RESTClient(api_key=COINBASE_KEY_NAME, api_secret=COINBASE_PEM)
    client.session.verify = "/etc/ssl/certs/ca-certificates.crt"  # the namespace's own authority
    return client


# post-only, limit: the venue's failure (error, preview reason), or None where it takes it
CB_ORDERS = [
    (True, "61000.00", ("INVALID_LIMIT_PRICE_POST_ONLY", "PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY")),
    (True, "59000.00", None),
    (False, "61000.00", None),
]


@pytest.mark.parametrize("post_only, price, refused", CB_ORDERS)
def test_coinbase_answers_its_clients_limit_orders_as_the_venue_does(fake_https, coinbase_client, tmp_path,
                                                                      post_only, price, refused):
    from fakes.venue import FakeVenue  # noqa: PLC0415
    from fakes.venues import coinbase  # noqa: PLC0415

    venue = FakeVenue(fake_https("api.coinbase.com"), tmp_path / "cb.json", coinbase, ioc_fill="mark",
                      marks={"BTC-USD": 60000.0})
    answer = coinbase_client.limit_order_gtc_buy(str(uuid.uuid4()), "BTC-USD", "0.01", price, post_only=post_only)
    if refused:
        assert answer.success is False
        error = answer.error_response
        assert (error["error"], error["preview_failure_reason"]) == refused and venue.orders == []
        return
    assert answer.success is True
    taken = [(f["qty"], f["price"]) for f in venue.fills]
    assert taken == ([] if float(price) < 60000.0 else [(0.01, 60000.0)])
    (fill,) = coinbase_client.get_fills().fills if taken else [None]
    # A taker's fill pays 1.2 % of its value: 0.01 x 60000 x 0.012.
    assert fill is None or (fill.liquidity_indicator, float(fill.commission)) == ("TAKER", 7.2)


def test_a_fake_serves_its_book_depth_and_marks_from_the_command_line(tmp_path):
    from fakes.served import SERVE, ServedVenue  # noqa: PLC0415

    fake = ServedVenue(SERVE + "alpaca --port 8700 --mark AAPL=150 --depth AAPL=2", tmp_path / "alpaca.json")
    try:
        body = {"symbol": "AAPL", "qty": "5", "side": "buy", "type": "limit", "time_in_force": "gtc",
                "limit_price": "151"}
        req = urllib.request.Request(fake.url + "/v2/orders", data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            placed = json.loads(r.read())
    finally:
        out = fake.stop()
    assert (placed["status"], placed["filled_qty"], placed["filled_avg_price"]) == ("partially_filled", "2", "150")
    assert f"filled buy 2 AAPL @ 150 (order {placed['id']})" in out
    (order,) = fake.state.read()["orders"].values()
    assert (order["status"], order["qty"] - order["filled"]) == ("open", 3.0)


def test_kalshi_fills_resting_orders_as_a_maker_under_fill_every(tmp_path):
    """--fill-every: another account's order meets the resting ones, which fill at their own
    prices as makers (Kalshi charges most makers nothing); an order through the mark took
    from the book at once as the taker, and paid the taker's fee."""
    from fakes.served import SERVE, ServedVenue  # noqa: PLC0415

    fake = ServedVenue(SERVE + "kalshi --port 8701 --fill-every 0.1 --mark KX=0.5", tmp_path / "kalshi.json")
    try:
        client = kalshi_client(fake.url + kalshi.PREFIX)
        kalshi_order(client, "KX", "0.4000")
        kalshi_order(client, "KX", "0.6000")
        for _ in range(600):  # the fake fills the resting one within a tenth of a second; a minute at most
            fills = client.get_fills().fills
            if len(fills) == 2:
                break
            time.sleep(0.1)
    finally:
        fake.stop()
    assert sorted((f.yes_price_dollars, f.is_taker, f.fee_cost) for f in fills) == [
        ("0.4000", False, "0.0000"), ("0.5000", True, "0.1800")]


# ---------------------------------------------------------------------------
# The page's example, and Polymarket positions on the fake


# A log line: its time stamp, then its level, target and fields.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z (\s?\w+ .*)\n")


def test_the_pages_example_prints_what_it_shows_on_the_fake_it_starts(run_logged, tmp_path):
    """docs/fakes.md's example of an order through the book, run against the Polymarket fake
    started by the section's own command: it prints what the page shows, and the fake holds
    what it says (4 taken at the mark, the rest canceled at the end)."""
    from fakes.served import run_section_example  # noqa: PLC0415

    r, shown, fake = run_section_example(run_logged, "docs/fakes.md", "## Trading through the book",
                                         tmp_path / "polymarket.json", "POLYMARKET_CLOB_URL", log="error")
    assert r.returncode == 0, r.stderr
    # The log's lines come from its own thread, so they may fall anywhere among the prints: the
    # prints are the page's, and so are the log's lines but for their time stamps.
    out = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
    assert LOG_LINE.sub("", out) == LOG_LINE.sub("", shown)
    assert [m[1] for m in LOG_LINE.finditer(out)] == [m[1] for m in LOG_LINE.finditer(shown)]
    assert "ERROR _vantrel::exchanges::polymarket: polymarket: order rejected" in shown
    (order,) = fake.state.read()["orders"].values()
    assert (order["filled"], order["status"]) == (4.0, "canceled")
    assert [(f["qty"], f["price"], f["liquidity"]) for f in fake.state.read()["fills"]] == [(4.0, 0.5, "taker")]


# Run in a network namespace of its own inside the test namespace (so that its port 443 is
# free, while the namespace's names and certificate authority hold): the fake with its data
# API, then an engine that buys at the mark and compares positions with the venue's.
DATA_API_SESSION = r"""
import os, subprocess, sys
os.unshare(os.CLONE_NEWNET)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
fake = subprocess.Popen([sys.executable, "tests/fakes/serve_venue.py", "polymarket", "--port", "0", "--data-api",
                         "--mark", "1234=0.5", "--state", sys.argv[1]], stdout=subprocess.PIPE, text=True)
url = fake.stdout.readline().split("base URL ")[1].split(" ")[0]
print(fake.stdout.readline().split(" (")[0])
print(fake.stdout.readline().strip())
import _vantrel as vt
def engine():
    return vt.Engine(exchange_type="polymarket", exchange_key="demo", exchange_secret="ZGVtbw==",
                     exchange_passphrase="demo", private_key="0x" + "4c" * 32, clob_url=url)
e = engine()
e.submit_order(vt.OrderRequest("1234", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.55, token_id="1234", post_only=False))
print("fills", e.poll_fills())
print("listed", e.sync_positions(), [(p.market_id, p.side, p.size) for p in e.positions()])
# A new engine on the account, which booked no fill of it, learns its positions from the venue.
fresh = engine()
print("listed", fresh.sync_positions(), [(p.market_id, p.side, p.size) for p in fresh.positions()])
fake.send_signal(2)
fake.wait(60)
"""


def test_polymarket_positions_are_compared_with_the_fakes_data_api(netns, tmp_path):
    import os  # noqa: PLC0415
    import shutil  # noqa: PLC0415
    import subprocess  # noqa: PLC0415
    import sys  # noqa: PLC0415

    from fakes.served import ROOT  # noqa: PLC0415

    if os.geteuid() != 0 or not shutil.which("ip") or not hasattr(os, "unshare"):
        pytest.skip("needs root, the ip command and os.unshare")
    r = subprocess.run([sys.executable, "-c", DATA_API_SESSION, str(tmp_path / "pm.json")], cwd=ROOT,
                       capture_output=True, text=True, timeout=120, env={**os.environ, "VANTREL_LOG": "error"})
    assert r.returncode == 0, r.stdout + r.stderr
    # The venue's data API lists the 10 the venue filled: the engine that traded them finds
    # its book the venue's, and a new engine on the account takes them from the listing.
    assert r.stdout.splitlines() == [
        'marks {"1234": 0.5}', "it serves the account's positions at https://data-api.polymarket.com as well",
        "fills 1", "listed 1 [('1234', Side.Yes, 10.0)]", "listed 1 [('1234', Side.Yes, 10.0)]"], \
        r.stdout + r.stderr


def test_the_data_api_is_served_inside_the_test_namespace_only(tmp_path):
    import os  # noqa: PLC0415
    import subprocess  # noqa: PLC0415
    import sys  # noqa: PLC0415

    from fakes.served import ROOT  # noqa: PLC0415

    env = {k: v for k, v in os.environ.items() if k != "VANTREL_NETNS_CERTS"}
    r = subprocess.run([sys.executable, "tests/fakes/serve_venue.py", "polymarket", "--data-api"], cwd=ROOT,
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 2 and "--data-api serves data-api.polymarket.com on port 443 inside the test network " \
                                  "namespace only" in r.stderr, r.stderr


def test_polymarket_gives_its_clients_crossing_buy_the_books_price(fake_http, tmp_path):
    from py_clob_client_v2.clob_types import OrderArgs, OrderType  # noqa: PLC0415

    venue = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark", marks={PM_TOKEN: 0.55},
                      depth={PM_TOKEN: 6.0})
    client = pm_client(venue.url)
    order = client.create_order(OrderArgs(token_id=PM_TOKEN, price=0.60, size=10, side="BUY"))
    placed = client.post_order(order, OrderType.GTC)
    # The book held 6 at 0.55: the buy took them there (3.30 spent, not 3.60) and rests 4 at its limit.
    assert (placed["status"], placed["makingAmount"], placed["takingAmount"]) == ("matched", "3.3", "6")
    assert [(f["qty"], f["price"], f["liquidity"]) for f in venue.fills] == [(6.0, 0.55, "taker")]
    (trade,) = client.get_trades()
    (maker,) = trade["maker_orders"]
    # The trade's own price is the taker's limit, as the venue documents it; the resting order it
    # met gives the price it went at.
    assert (trade["trader_side"], trade["size"], trade["price"]) == ("TAKER", "6", "0.6")
    assert (maker["price"], maker["matched_amount"], maker["side"]) == ("0.55", "6", "SELL")
    rests = client.get_order(placed["orderID"])
    assert (rests["status"], rests["size_matched"], rests["price"]) == ("LIVE", "6", "0.6")


# side, what the client's market order gives (USDC to spend on a buy, shares to sell), its kind,
# the token's tick size and neg-risk flag, the shares the book at 0.55 trades
PM_MARKET_ORDERS = [
    ("BUY", 11.0, "FOK", 0.01, False, 20.0),
    ("SELL", 5.0, "FAK", 0.01, False, 5.0),
    ("BUY", 2.2, "FAK", 0.001, True, 4.0),
]


@pytest.mark.parametrize("side, amount, kind, tick, neg_risk, shares", PM_MARKET_ORDERS)
def test_polymarket_takes_its_clients_market_orders_at_the_book(fake_http, tmp_path, side, amount, kind, tick,
                                                                neg_risk, shares):
    from py_clob_client_v2.clob_types import MarketOrderArgsV2, OrderType  # noqa: PLC0415
    from py_clob_client_v2.utilities import generate_orderbook_summary_hash, parse_raw_orderbook_summary  # noqa

    other = "9" * 70
    condition = "0x" + "c4" * 32
    # A sale's shares are held from before: the venue sells only what the account holds.
    venue = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark", marks={PM_TOKEN: 0.55},
                      tick_sizes={PM_TOKEN: tick}, neg_risk=(PM_TOKEN,) if neg_risk else (),
                      conditions={condition: [PM_TOKEN, other]} if neg_risk else {},
                      holdings={PM_TOKEN: amount} if side == "SELL" else {})
    client = pm_client(venue.url)
    book = client.get_order_book(PM_TOKEN)
    assert [level["price"] for level in book["bids"]] == ["0.55"] == [level["price"] for level in book["asks"]]
    assert book["hash"] == generate_orderbook_summary_hash(parse_raw_orderbook_summary(book))
    order = client.create_market_order(MarketOrderArgsV2(token_id=PM_TOKEN, amount=amount, side=side,
                                                         order_type=getattr(OrderType, kind)))
    placed = client.post_order(order, getattr(OrderType, kind))
    assert (placed["success"], placed["status"]) == (True, "matched")
    (fill,) = venue.fills
    assert (fill["side"], fill["qty"], fill["price"]) == (side.lower(), pytest.approx(shares), 0.55)
    (at_venue,) = venue.orders
    assert (at_venue["id"], at_venue["status"]) == (placed["orderID"], "filled")
    # The client learnt the token's market, tick size and neg-risk flag from the venue's routes.
    asked = [r.path for r in venue.host.requests if r.method == "GET" and "market" in r.path]
    assert asked == [f"/markets-by-token/{PM_TOKEN}",
                     f"/clob-markets/{condition if neg_risk else '0x%064x' % int(PM_TOKEN)}"]


def test_polymarket_client_finds_no_price_for_a_market_order_in_an_empty_book(fake_http, tmp_path):
    from py_clob_client_v2.clob_types import MarketOrderArgsV2  # noqa: PLC0415

    venue = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark")  # no mark: nothing on the book
    client = pm_client(venue.url)
    assert (client.get_order_book(PM_TOKEN)["bids"], client.get_order_book(PM_TOKEN)["asks"]) == ([], [])
    with pytest.raises(Exception, match="no match"):
        client.create_market_order(MarketOrderArgsV2(token_id=PM_TOKEN, amount=5.0, side="BUY"))
    assert venue.requests_to("POST", "/order") == [] and venue.orders == []


# Kalshi: the book side, the price (the market's YES mark 0.50), whether the venue refuses it
KALSHI_POST_ONLY = [
    ("bid", "0.50", True),   # a bid at the mark would take the asks there
    ("ask", "0.47", True),   # an ask under the mark would take the bids
    ("bid", "0.45", False),  # short of the mark: it rests
    ("ask", "0.55", False),
]


@pytest.mark.parametrize("side, price, refused", KALSHI_POST_ONLY)
def test_kalshi_refuses_its_clients_crossing_post_only_order(fake_http, tmp_path, side, price, refused):
    from kalshi_python_sync.exceptions import ApiException  # noqa: PLC0415

    from exchanges.kalshi.client_kit import official_client  # noqa: PLC0415

    venue = new_venue("kalshi", fake_http(), tmp_path, ioc_fill="mark", marks={"KXBTC-24": 0.5})
    client = official_client(venue.url)
    order = dict(ticker="KXBTC-24", side=side, count="5", price=price, time_in_force="good_till_canceled",
                 self_trade_prevention_type="taker_at_cross")
    if refused:
        with pytest.raises(ApiException) as refusal:
            client.create_order_v2(**order, post_only=True, client_order_id="post-only")
        assert refusal.value.status == 400
        assert json.loads(refusal.value.body)["error"]["code"] == "post_only_cross"
        assert venue.orders == [] and venue.fills == []
        # Without post_only the same order takes from the book.
        taken = client.create_order_v2(**order, post_only=False, client_order_id="taker")
        assert (taken.fill_count, taken.remaining_count) == ("5.00", "0.00")
        return
    rested = client.create_order_v2(**order, post_only=True, client_order_id="post-only")
    assert (rested.fill_count, rested.remaining_count) == ("0.00", "5.00")
    assert [o["status"] for o in venue.orders] == ["open"] and venue.fills == []
