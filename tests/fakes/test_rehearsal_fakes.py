"""What the fake venues rehearse a strategy with: a mark per market, which market orders and
orders that may not rest trade against at once (whole at the mark, or not at all when their
limit falls short of it), moved while the fake runs; the venues' order terms refused as the
venues refuse them; Hyperliquid's agent wallet; Coinbase's fee. Orders go through the
engine's connectors, or as the venue's own client sends them; answers are read as the
venue's own client reads them."""
import json
import re
import time
import urllib.error
import urllib.request

import pytest
from eth_account import Account
from hyperliquid.exchange import Exchange
from hyperliquid.info import Info

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, engine, new_venue
from fakes.served import SERVE, ServedVenue
from fakes.venues import coinbase, hyperliquid, robinhood

# A master account and the API (agent) wallet it approved, and a key it never approved.
MASTER_KEY = "0x" + "5a" * 32
AGENT_KEY = "0x" + "3c" * 32
STRANGER_KEY = "0x" + "7e" * 32
MASTER, AGENT, STRANGER = (Account.from_key(k).address.lower() for k in (MASTER_KEY, AGENT_KEY, STRANGER_KEY))


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


# ---------------------------------------------------------------------------
# Marks


def test_served_hyperliquid_quotes_and_trades_at_a_mark_moved_while_it_runs(tmp_path):
    # The venue's own client reads the quotes and sends the orders (it signs for testnet
    # at any URL but the venue's; the fake checks no signature without --agent).
    fake = ServedVenue(SERVE + "hyperliquid --port 8704 --mark BTC=61000", tmp_path / "hl.json")
    try:
        info = Info(fake.url, skip_ws=True)
        mids = info.all_mids()
        assert (mids["BTC"], mids["ETH"], mids["SOL"], mids["DOGE"]) == ("61000", "3000", "150", "0.15")
        trader = Exchange(Account.from_key(MASTER_KEY), fake.url)
        ioc = {"limit": {"tif": "Ioc"}}

        def status(answer):
            (one,) = answer["response"]["data"]["statuses"]
            return one

        bought = status(trader.order("BTC", True, 0.001, 63000.0, ioc))["filled"]
        assert (bought["totalSz"], bought["avgPx"]) == ("0.001", "61000")
        assert fake.move_marks({"BTC": 59000}) == (200, {**hyperliquid.MIDS, "BTC": 59000.0})
        assert info.all_mids()["BTC"] == "59000"
        (bid,), (ask,) = info.l2_snapshot("BTC")["levels"]
        assert float(bid["px"]) < 59000.0 < float(ask["px"])
        assert float(bid["px"]) + float(ask["px"]) == 2 * 59000.0
        # A sale whose limit is above the mark finds nothing and is refused; one below it
        # sells at the mark. A resting order short of the mark rests; one through it takes
        # from the book at once, at the mark, as the venue fills it.
        assert status(trader.order("BTC", False, 0.001, 60000.0, ioc)) == {
            "error": "Order could not immediately match against any resting orders. asset=0"}
        sold = status(trader.order("BTC", False, 0.001, 57000.0, ioc))["filled"]
        assert (sold["totalSz"], sold["avgPx"]) == ("0.001", "59000")
        assert "resting" in status(trader.order("BTC", True, 0.001, 58000.0, {"limit": {"tif": "Gtc"}}))
        taken = status(trader.order("BTC", True, 0.001, 62000.0, {"limit": {"tif": "Gtc"}}))["filled"]
        assert (taken["totalSz"], taken["avgPx"]) == ("0.001", "59000")
        # Refused moves change nothing.
        for bad in ['{"XYZ": 5}', '{"BTC": 0}', '{"BTC": "abc"}', "[1, 2]", "", "BTC"]:
            code, answer = fake.move_marks(bad)
            assert code == 400 and answer["error"], bad
        assert fake.move_marks("ETH=2950.5 BTC=59000")[0] == 200
        assert info.all_mids()["ETH"] == "2950.5"
        fills = info.user_fills(trader.wallet.address)
        assert sorted((f["side"], f["px"], f["sz"]) for f in fills) == [("A", "59000", "0.001"),
                                                                          ("B", "59000", "0.001"),
                                                                          ("B", "61000", "0.001")]
    finally:
        out = fake.stop()
    assert re.search(r"^mark BTC 59000$", out, re.M) and re.search(r"^mark ETH 2950.5$", out, re.M), out
    assert re.search(r"^filled buy 0.001 BTC @ 61000 \(order ", out, re.M), out
    assert re.search(r"^filled sell 0.001 BTC @ 59000 \(order ", out, re.M), out


# venue, market (its family's in restart_kit.VENUES), size, mark, a limit that reaches it, one
# short of it (a buy), where the mark moves to
AT_ONCE = [
    ("alpaca", "AAPL", 3.0, 150.25, 151.0, 149.0, 152.5),
    ("ibkr", "265598", 3.0, 189.5, 190.0, 188.0, 191.25),
    ("kalshi", "KXBTC-24", 3.0, 0.56, 0.6, 0.5, 0.58),
    ("hyperliquid", "ETH", 0.5, 3000.5, 3100.0, 2900.0, 3010.0),
    ("coinbase", "ETH-USD", 0.01, 3000.5, 3100.0, 2900.0, 3010.25),
    ("polymarket", VENUES["polymarket"].markets[0]["id"], 10.0, 0.5, 0.55, 0.45, 0.52),
    ("limitless", "btc-above-100k", 10.0, 0.5, 0.55, 0.45, 0.52),
]


def market_of(name, market_id):
    return next(m for m in VENUES[name].markets if m["id"] == market_id)


def mark_key(name, market):
    """What the venue's mark of a market is kept under: Limitless's token id, else the id."""
    return market.get("token", market["id"]) if name == "limitless" else market["id"]


@pytest.mark.parametrize("name, market_id, size, mark, reaching, short, moved", AT_ONCE)
def test_an_order_that_may_not_rest_trades_at_the_mark_or_not_at_all(fake_http, tmp_path, name, market_id, size, mark,
                                                                     reaching, short, moved):
    market = market_of(name, market_id)
    key = mark_key(name, market)
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", marks={key: mark})
    e = engine(name, venue, tmp_path / "at_once.db")

    def buy(price):
        request = vt.OrderRequest(market["id"], getattr(vt.Side, market["side"]), vt.OrderSide.Buy, size, price,
                                  time_in_force=vt.TimeInForce.FAK, token_id=market.get("token"), post_only=False)
        try:
            e.submit_order(request)
        except RuntimeError:  # the venues that refuse an order that found nothing
            pass

    buy(reaching)
    assert [(f["qty"], f["price"]) for f in venue.fills] == [(size, mark)]
    buy(short)
    venue.set_mark(key, moved)
    buy(moved)  # a limit at the moved mark reaches it
    assert [(f["qty"], f["price"]) for f in venue.fills] == [(size, mark), (size, moved)]
    assert venue.open_orders == []
    assert e.poll_fills() == 2
    assert sorted((f.size, f.price) for f in e.recent_fills()) == sorted([(size, mark), (size, moved)])
    # What the venue canceled without a fill and answered as placed (Coinbase's) is not open
    # there: the engine's cancel of it ends it, canceling nothing.
    assert e.cancel_all() == 0 and e.open_orders() == []


# venue, market, size, mark
MARKET_ORDERS = [
    ("alpaca", "AAPL", 2.0, 151.5),
    ("ibkr", "8314", 4.0, 12.25),
    ("robinhood", "BTC-USD", 0.001, 64000.0),
    ("coinbase", "BTC-USD", 0.001, 61000.0),
    ("hyperliquid", "BTC", 0.001, 61000.0),  # an IOC order priced from the mid the venue quotes: its mark
]


@pytest.mark.parametrize("name, market_id, size, mark", MARKET_ORDERS)
def test_a_market_order_executes_whole_at_the_mark_in_force_and_never_rests(fake_http, tmp_path, name, market_id,
                                                                            size, mark):
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", market_price=None, marks={market_id: mark / 2})
    venue.set_mark(market_id, mark)  # moved before the order: the order trades at the mark then
    e = engine(name, venue, tmp_path / "market.db")
    e.submit_order(vt.OrderRequest(market_id, vt.Side.Long, vt.OrderSide.Buy, size, mark,
                                   order_type=vt.OrderType.Market))
    assert [(f["qty"], f["price"]) for f in venue.fills] == [(size, mark)]
    assert venue.open_orders == [] and venue.marks[market_id] == mark
    assert e.poll_fills() == 1 and (e.recent_fills()[0].size, e.recent_fills()[0].price) == (size, mark)


def test_a_mark_is_a_price_above_zero(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    for bad in (0.0, -1.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="the mark of AAPL must be a price above 0"):
            venue.set_mark("AAPL", bad)
    assert venue.marks == {}


# ---------------------------------------------------------------------------
# Order terms


def hl_order(coin, buy, px, sz, reduce_only=False, tif="Gtc"):
    asset = hyperliquid.asset_of(coin)
    return {"action": {"type": "order", "orders": [{"a": asset, "b": buy, "p": px, "s": sz, "r": reduce_only,
                                                    "t": {"limit": {"tif": tif}}}], "grouping": "na"},
            "nonce": 1, "signature": {}}


# coin, price text, size text, reduce only, the venue's error (None: it rests)
HL_TERMS = [
    ("BTC", "60000", "0.001", False, None),
    ("BTC", "123456", "0.001", False, None),  # a whole price, however many figures
    ("BTC", "60000.5", "0.001", False, "Order has invalid price."),  # six significant figures
    ("BTC", "60000", "0.000001", False, "Order has invalid size."),  # BTC sizes have 5 decimals
    ("BTC", "60000", "0.0001", False, "Order must have minimum value of $10."),
    # A reduce-only order only closes: below the minimum it is taken where it closes a position
    # (test_reduce_only_exits), and refused with nothing to close (here, no short to buy back).
    ("BTC", "60000", "0.0001", True, "Reduce only order would increase position."),
    ("ETH", "300.25", "0.04", False, None),
    ("ETH", "30.125", "1", False, "Order has invalid price."),  # ETH prices have 6 - 4 decimals
    ("SOL", "150.5", "0.07", False, None),
    ("DOGE", "0.15123", "100", False, None),
    ("DOGE", "0.151234", "100", False, "Order has invalid price."),
    ("DOGE", "0.15", "10.5", False, "Order has invalid size."),  # DOGE trades in whole coins
    ("DOGE", "0.15", "66", False, "Order must have minimum value of $10."),
    ("@107", "25.123", "1", False, None),  # a spot pair: 8 - 2 price decimals
    ("@107", "25", "0.3", False, "Order must have minimum value of 10 USDC."),
    ("PURR/USDC", "0.2", "100.5", False, "Order has invalid size."),
]


@pytest.mark.parametrize("coin, px, sz, reduce_only, error", HL_TERMS)
def test_hyperliquid_refuses_sizes_prices_and_values_as_the_venue_does(fake_http, tmp_path, coin, px, sz,
                                                                        reduce_only, error):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    answer = post(venue.url + "/exchange", hl_order(coin, True, px, sz, reduce_only))
    assert answer["status"] == "ok"
    (status,) = answer["response"]["data"]["statuses"]
    if error is None:
        assert "resting" in status and [(o["symbol"], o["qty"]) for o in venue.open_orders] == [(coin, float(sz))]
    else:
        assert status == {"error": f"{error} asset={hyperliquid.asset_of(coin)}"}
        assert venue.orders == []


def test_the_engine_reports_a_hyperliquid_refusal_and_books_nothing(fake_http, tmp_path):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = engine("hyperliquid", venue, tmp_path / "hl.db")
    with pytest.raises(RuntimeError, match=r"Order must have minimum value of \$10\. asset=0"):
        e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.0001, 60000.0))
    assert e.open_orders() == [] and venue.orders == []


# symbol, limit price text, whether the venue refuses it
ALPACA_PRICES = [
    ("AAPL", "150.12", False),
    ("AAPL", "150.123", True),  # a share from $1 up: two decimals
    ("PNNY", "0.1234", False),
    ("PNNY", "0.12345", True),  # below $1: four
    ("BTC/USD", "60000.125", False),  # a crypto pair is not a share
]


@pytest.mark.parametrize("symbol, price, refused", ALPACA_PRICES)
def test_alpaca_refuses_a_sub_penny_share_price(fake_http, tmp_path, symbol, price, refused):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    body = {"symbol": symbol, "qty": "2", "side": "buy", "type": "limit", "time_in_force": "gtc",
            "limit_price": price}
    req = urllib.request.Request(venue.url + "/v2/orders", data=json.dumps(body).encode(), method="POST")
    if refused:
        with pytest.raises(urllib.error.HTTPError) as answer:
            urllib.request.urlopen(req, timeout=30)
        assert answer.value.code == 422
        assert json.loads(answer.value.read())["message"] == (
            f"invalid limit_price {price}. sub-penny increment does not fulfill minimum pricing criteria")
        assert venue.orders == []
    else:
        with urllib.request.urlopen(req, timeout=30) as r:
            assert r.status == 200
        assert [(o["symbol"], o["price"]) for o in venue.open_orders] == [(symbol, float(price))]


def cb_order(product, side, config):
    return {"client_order_id": f"c-{product}-{json.dumps(config, sort_keys=True)}", "product_id": product,
            "side": side, "order_configuration": config}


# product, order configuration, (error, preview_failure_reason) or None where it is taken
CB_TERMS = [
    ("BTC-USD", {"limit_limit_gtc": {"base_size": "0.001", "limit_price": "50000.01"}}, None),
    ("XYZ-USD", {"limit_limit_gtc": {"base_size": "1", "limit_price": "5.00"}},
     ("INVALID_PRODUCT_ID", "PREVIEW_INVALID_PRODUCT_ID")),
    ("BTC-USD", {"limit_limit_gtc": {"base_size": "0.000000001", "limit_price": "50000.00"}},
     ("INVALID_SIZE_PRECISION", "PREVIEW_INVALID_SIZE_PRECISION")),
    ("BTC-USD", {"limit_limit_gtc": {"base_size": "0.001", "limit_price": "50000.005"}},
     ("INVALID_PRICE_PRECISION", "PREVIEW_INVALID_PRICE_PRECISION")),
    ("BTC-USD", {"limit_limit_gtc": {"base_size": "0.00001", "limit_price": "50000.00"}},
     ("INVALID_ORDER_SIZE", "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL")),  # 0.50 of value: under 1
    ("BTC-USD", {"limit_limit_gtc": {"base_size": "3400.1", "limit_price": "50000.00"}},
     ("INVALID_ORDER_SIZE", "PREVIEW_INVALID_BASE_SIZE_TOO_LARGE")),
    ("DOGE-USD", {"limit_limit_gtc": {"base_size": "20.5", "limit_price": "0.15123"}}, None),
    ("DOGE-USD", {"limit_limit_gtc": {"base_size": "20.05", "limit_price": "0.15"}},
     ("INVALID_SIZE_PRECISION", "PREVIEW_INVALID_SIZE_PRECISION")),
    ("DOGE-USD", {"limit_limit_gtc": {"base_size": "0.5", "limit_price": "3.00"}},
     ("INVALID_ORDER_SIZE", "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL")),  # under base_min_size 1
    ("DOGE-USD", {"market_market_ioc": {"base_size": "5"}},
     ("INVALID_ORDER_SIZE", "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL")),  # 5 at the mark 0.15: 0.75
]


@pytest.mark.parametrize("product, config, refused", CB_TERMS)
def test_coinbase_refuses_products_and_terms_as_the_venue_does(fake_http, tmp_path, product, config, refused):
    venue = new_venue("coinbase", fake_http(), tmp_path, marks={"DOGE-USD": 0.15})
    answer = post(venue.url + "/orders", cb_order(product, "BUY", config))
    if refused is None:
        assert answer["success"] is True and [o["symbol"] for o in venue.open_orders] == [product]
        return
    assert (answer["success"], answer["failure_reason"], answer["order_id"]) == (False, "UNKNOWN_FAILURE_REASON", "")
    assert (answer["error_response"]["error"], answer["error_response"]["preview_failure_reason"]) == refused
    assert answer["error_response"]["message"] and venue.orders == []


def test_coinbase_lists_its_products_terms_and_price(fake_http, tmp_path):
    venue = new_venue("coinbase", fake_http(), tmp_path, marks={"BTC-USD": 61000.0})
    host = venue.url
    with urllib.request.urlopen(host + "/products/BTC-USD", timeout=30) as r:
        btc = json.loads(r.read())
    assert (btc["price"], btc["base_increment"], btc["quote_increment"], btc["quote_min_size"]) == (
        "61000", "0.00000001", "0.01", "1")
    with urllib.request.urlopen(host + "/products", timeout=30) as r:
        listed = json.loads(r.read())
    assert sorted(p["product_id"] for p in listed["products"]) == sorted(coinbase.PRODUCTS)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(host + "/products/XYZ-USD", timeout=30)
    assert refused.value.code == 404


def test_the_engine_reports_a_coinbase_refusal_and_books_nothing(fake_http, tmp_path):
    venue = new_venue("coinbase", fake_http(), tmp_path)
    e = engine("coinbase", venue, tmp_path / "cb.db")
    with pytest.raises(RuntimeError, match="INVALID_PRODUCT_ID"):
        e.submit_order(vt.OrderRequest("XYZ-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 5.0))
    # The price goes out on the product's quote_increment (60000), but the order's value
    # (0.6) is below the product's quote_min_size: the venue refuses it.
    with pytest.raises(RuntimeError, match="INVALID_ORDER_SIZE"):
        e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.00001, 60000.005))
    assert e.open_orders() == [] and venue.orders == []


# ---------------------------------------------------------------------------
# Coinbase's fee


# the venue's options, the fill's liquidity, the rate of its value charged
CB_FEES = [
    ({}, "taker", coinbase.OPTIONS["taker_fee"]),
    ({}, "maker", coinbase.OPTIONS["maker_fee"]),
    ({"taker_fee": 0.0025}, "taker", 0.0025),
    ({"maker_fee": 0.0}, "maker", 0.0),
]


@pytest.mark.parametrize("options, liquidity, rate", CB_FEES)
def test_coinbase_charges_its_fee_on_each_fill_and_the_engine_books_it(fake_http, tmp_path, options, liquidity, rate):
    venue = new_venue("coinbase", fake_http(), tmp_path, **options)
    e = engine("coinbase", venue, tmp_path / "fee.db")
    e.submit_order(vt.OrderRequest("ETH-USD", vt.Side.Long, vt.OrderSide.Buy, 0.25, 3000.5))
    (made,) = venue.match(liquidity=liquidity)
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    # 0.25 ETH at 3000.5 is 750.125 of value.
    assert fill.fee == pytest.approx(750.125 * rate, abs=1e-9)
    assert (fill.size, fill.price) == (0.25, 3000.5) and made["liquidity"] == liquidity


def test_the_served_coinbase_takes_its_fee_rates_from_the_command_line(tmp_path):
    fake = ServedVenue(SERVE + "coinbase --port 8705 --mark BTC-USD=60000 --taker-fee 0.004", tmp_path / "cb.json")
    try:
        url = fake.url + coinbase.PREFIX
        answer = post(url + "/orders", cb_order("BTC-USD", "BUY", {"market_market_ioc": {"base_size": "0.002"}}))
        assert answer["success"] is True
        with urllib.request.urlopen(url + "/orders/historical/fills", timeout=30) as r:
            (fill,) = json.loads(r.read())["fills"]
    finally:
        fake.stop()
    assert (fill["price"], fill["size"], fill["liquidity_indicator"]) == ("60000", "0.002", "TAKER")
    assert float(fill["commission"]) == pytest.approx(0.002 * 60000 * 0.004, abs=1e-12)


# ---------------------------------------------------------------------------
# Hyperliquid's agent wallet


def test_served_hyperliquid_serves_the_master_account_to_its_agent(tmp_path):
    fake = ServedVenue(SERVE + f"hyperliquid --port 8704 --agent {AGENT}={MASTER}", tmp_path / "hl.json")
    try:
        assert fake.proc.stdout.readline().startswith('marks {"BTC": 60000.0, ')
        assert fake.proc.stdout.readline() == f"it serves the account {MASTER}, with the agents {AGENT}\n"
        assert fake.post("/info", {"type": "userRole", "user": AGENT}) == {"role": "agent", "data": {"user": MASTER}}
        assert fake.post("/info", {"type": "userRole", "user": MASTER}) == {"role": "user"}
        assert fake.post("/info", {"type": "userRole", "user": STRANGER}) == {"role": "missing"}
        risk = vt.RiskConfig(**RISK)
        e = vt.Engine(risk_config=risk, exchange_type="hyperliquid", private_key=AGENT_KEY, api_url=fake.url)
        oid = e.submit_order(vt.OrderRequest("SOL", vt.Side.Long, vt.OrderSide.Buy, 0.5, 140.0))
        e.submit_order(vt.OrderRequest("SOL", vt.Side.Long, vt.OrderSide.Buy, 0.5, 160.0,
                                       order_type=vt.OrderType.Market))
        assert e.poll_fills() == 1 and (e.recent_fills()[0].size, e.recent_fills()[0].price) == (0.5, 150.0)
        assert e.sync_positions() == 1
        assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("SOL", 0.5, 150.0)]
        # The account is the master's: its orders and fills are listed under its address only.
        assert [o["oid"] for o in fake.post("/info", {"type": "openOrders", "user": MASTER})] == [int(oid)]
        assert fake.post("/info", {"type": "openOrders", "user": AGENT}) == []
        assert len(fake.post("/info", {"type": "userFillsByTime", "user": MASTER, "startTime": 0})) == 1
        assert fake.post("/info", {"type": "userFillsByTime", "user": AGENT, "startTime": 0}) == []
        # A key the master never approved acts on nothing.
        stranger = vt.Engine(risk_config=risk, exchange_type="hyperliquid", private_key=STRANGER_KEY, api_url=fake.url)
        with pytest.raises(RuntimeError):
            stranger.submit_order(vt.OrderRequest("SOL", vt.Side.Long, vt.OrderSide.Buy, 0.5, 140.0))
        assert e.cancel_all() == 1
        del e, stranger
    finally:
        out = fake.stop()
    assert re.search(r"^filled buy 0.5 SOL @ 150 \(order ", out, re.M), out
    orders = fake.state.read()["orders"]
    assert sorted(o["status"] for o in orders.values()) == ["canceled", "filled"]


# ---------------------------------------------------------------------------
# Feeds pointed at a fake


def wait_for_price(e, name, price):
    """Waits (a minute at most) until the feed `name` shows `price`; returns its snapshot."""
    for _ in range(600):
        snap = e.feed_snapshot(name)
        if snap.timestamp > 0 and snap.price == price:
            return snap
        time.sleep(0.1)
    return e.feed_snapshot(name)


# feed kind, venue, the instrument, its mark, where it moves, the feed's keys beside its URL
FEEDS = [
    ("ibkr", "ibkr", "265598", 190.5, 191.25, {"conids": ["265598"], "access_token": "demo"}),
    ("robinhood", "robinhood", "BTC-USD", 64000.0, 63500.5,
     {"symbols": ["BTC-USD"], "api_key": robinhood.API_KEY, "api_secret": robinhood.PRIVATE_KEY}),
]


@pytest.mark.parametrize("kind, name, instrument, mark, moved, keys", FEEDS)
def test_a_feed_that_takes_an_api_url_reads_the_fakes_marks(fake_http, tmp_path, kind, name, instrument, mark, moved,
                                                           keys):
    # The Robinhood fake checks each request's signature, as the venue does.
    venue = new_venue(name, fake_http(), tmp_path, marks={instrument: mark})
    e = vt.Engine()
    e.start_feed("quotes", kind, config_json=json.dumps({**keys, "api_url": venue.url, "interval": 1}))
    try:
        snap = wait_for_price(e, "quotes", mark)
        assert snap.price == mark and snap.bid < mark < snap.ask
        venue.set_mark(instrument, moved)
        assert wait_for_price(e, "quotes", moved).price == moved
        assert e.feed_metrics("quotes").error_count == 0
    finally:
        e.stop_feeds()


# ---------------------------------------------------------------------------
# Fills along a price path, and a neg-risk market, on the served fakes


def test_served_fills_follow_the_price_path_one_fill_at_a_time(tmp_path):
    fake = ServedVenue(SERVE + "hyperliquid --port 8704 --path ETH=3000,2990,3010", tmp_path / "hl.json")
    try:
        trader = Exchange(Account.from_key(MASTER_KEY), fake.url)
        info = Info(fake.url, skip_ws=True)
        gtc = {"limit": {"tif": "Gtc"}}
        # A quote around ETH at 3000, a bid the path never reaches, and BTC, which has no path.
        for coin, buy, size, price in (("ETH", True, 0.1, 2995.0), ("ETH", False, 0.1, 3005.0),
                                       ("ETH", True, 0.1, 2980.0), ("BTC", True, 0.001, 50000.0)):
            answer = trader.order(coin, buy, size, price, gtc)
            assert "resting" in answer["response"]["data"]["statuses"][0], answer

        def fill():
            answer = fake.post("/fake/fill", {})
            return answer["fills"], answer["marks"]["ETH"]

        # The mark falls to 2990: the bid at 2995 fills, the ask does not; BTC fills at its price.
        assert fill() == (2, 2990.0)
        assert fill() == (1, 3010.0)  # up to 3010: the ask at 3005 fills
        assert fill() == (0, 3010.0)  # the path ended: the mark stays, the bid at 2980 waits
        fills = {(f["coin"], f["side"]): f for f in info.user_fills(trader.wallet.address)}
        assert sorted((c, s, f["px"], f["crossed"]) for (c, s), f in fills.items()) == [
            ("BTC", "B", "50000", False), ("ETH", "A", "3005", False), ("ETH", "B", "2995", False)]
        assert float(fills[("ETH", "A")]["closedPnl"]) == pytest.approx(1.0)  # 0.1 x (3005 - 2995)
        assert [(o["coin"], o["limitPx"]) for o in info.open_orders(trader.wallet.address)] == [("ETH", "2980")]
    finally:
        out = fake.stop()
    assert re.search(r"^mark ETH 2990$", out, re.M) and re.search(r"^mark ETH 3010$", out, re.M), out
    assert re.search(r"^filled buy 0.1 ETH @ 2995 \(order ", out, re.M), out


def test_served_polymarket_marks_a_market_neg_risk(tmp_path):
    from py_clob_client_v2.clob_types import OrderArgs, OrderType  # noqa: PLC0415
    from py_clob_client_v2.order_utils.model.order_data_v2 import order_to_json_v2  # noqa: PLC0415

    from fakes.test_trading_through_the_book import pm_client  # noqa: PLC0415
    from fakes.venues import polymarket  # noqa: PLC0415

    fake = ServedVenue(SERVE + "polymarket --port 8702 --neg-risk 1234", tmp_path / "pm.json")
    try:
        client = pm_client(fake.url)
        assert (client.get_neg_risk("1234"), client.get_neg_risk("5678")) == (True, False)
        order = client.create_order(OrderArgs(token_id="1234", price=0.4, size=10, side="BUY"))
        placed = client.post_order(order, OrderType.GTC)
    finally:
        fake.stop()
    # The client signed it for the neg-risk exchange, and the venue keys it by that hash.
    posted = order_to_json_v2(order, "pm-key", OrderType.GTC, False, False)["order"]
    assert placed["orderID"] == polymarket.order_hash(posted, 2, True) != polymarket.order_hash(posted, 2, False)
