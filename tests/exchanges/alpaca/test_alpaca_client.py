"""The Alpaca connector beside the venue's official client (alpaca-py, pinned in the
test extra), both against one recording stateful fake of the trading API: the same
orders and cancels must reach the venue as the same requests, and the fills and
positions the venue lists must be read as the client reads them.

Where the two differ on purpose, the venue takes both forms: the connector writes
quantities and prices as JSON strings (the client as numbers) and sends a client order
id of its own. Where the venue lists a crypto pair without its slash ("BTCUSD"), the
client hands the symbol on as listed, while the connector books it under the pair its
orders trade ("BTC/USD"), so that a market holds one position."""
import time
import uuid
from decimal import Decimal

import pytest
from alpaca.common.exceptions import APIError
from alpaca.trading.client import TradingClient
from alpaca.trading.enums import OrderSide, TimeInForce
from alpaca.trading.models import TradeActivity
from alpaca.trading.requests import LimitOrderRequest, MarketOrderRequest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import order, released_engines
from fakes.venue import FakeVenue
from fakes.venues import alpaca

KEY_ID = "PKTEST-KEYID-8d1e"
SECRET = "alpaca-secret-77aa-NEVER-LOG"
SIDES = {"buy": (vt.OrderSide.Buy, OrderSide.BUY), "sell": (vt.OrderSide.Sell, OrderSide.SELL)}
TIFS = {"gtc": (vt.TimeInForce.GTC, TimeInForce.GTC), "day": (vt.TimeInForce.Day, TimeInForce.DAY),
        "ioc": (vt.TimeInForce.FAK, TimeInForce.IOC), "fok": (vt.TimeInForce.FOK, TimeInForce.FOK)}


@pytest.fixture(params=[False, True], ids=["activities without class", "activities with class"])
def venue(request, fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "alpaca.json", alpaca, activity_asset_class=request.param)


@pytest.fixture
def client(venue):
    return TradingClient(KEY_ID, SECRET, url_override=venue.url)


@pytest.fixture
def engine_for(venue):
    yield from released_engines(exchange_type="alpaca", exchange_key=KEY_ID, exchange_secret=SECRET,
                                api_url=venue.url)


def same_numbers(body):
    """A body with its numbers (text or JSON numbers alike) as exact decimals."""
    return {k: Decimal(str(v)) if k in ("qty", "limit_price") else v for k, v in body.items()}


def assert_same_request(ours, theirs):
    assert (ours.method, ours.path, ours.query) == (theirs.method, theirs.path, theirs.query)
    for name in ("apca-api-key-id", "apca-api-secret-key"):
        assert ours.headers[name] == theirs.headers[name]


# (symbol, side, quantity, limit price or None for a market order, time in force)
ORDERS = [
    ("AAPL", "buy", "10", None, "day"),
    ("MSFT", "sell", "2.5", "150.25", "day"),
    ("BTC/USD", "buy", "0.5", "65000.25", "gtc"),
    ("ETH/USD", "sell", "1.25", None, "ioc"),
    ("SOL/USDT", "buy", "3", "20.5", "ioc"),
    ("AAPL", "buy", "1", "1.5", "fok"),
]


@pytest.mark.parametrize("symbol, side, qty, price, tif", ORDERS)
def test_orders_match_the_official_client(venue, client, engine_for, symbol, side, qty, price, tif):
    (our_side, their_side), (our_tif, their_tif) = SIDES[side], TIFS[tif]
    e = engine_for()
    if side == "sell" and ("/" in symbol or "." in qty):
        # A crypto account sells only the coin it holds, and the venue shorts whole shares only
        # (a fractional sale is of shares held): both sales.
        venue.add_history(symbol, "buy", 2 * float(qty), 3000.0, at=1_700_000_000.0)
    kind = vt.OrderType.Market if price is None else vt.OrderType.Limit
    e.submit_order(order(symbol, float(qty), float(price or 0), side=our_side, order_type=kind, tif=our_tif))
    ours = venue.requests_to("POST", "/v2/orders")[0]
    coid = ours.json()["client_order_id"]
    assert str(uuid.UUID(coid)) == coid
    common = dict(symbol=symbol, qty=float(qty), side=their_side, time_in_force=their_tif, client_order_id=coid + "-c")
    client.submit_order(MarketOrderRequest(**common) if price is None else
                        LimitOrderRequest(**common, limit_price=float(price)))
    theirs = venue.requests_to("POST", "/v2/orders")[1]
    assert_same_request(ours, theirs)
    our_body, their_body = ours.json(), theirs.json()
    assert their_body.pop("client_order_id") == coid + "-c" and our_body.pop("client_order_id") == coid
    assert same_numbers(our_body) == same_numbers(their_body)
    # The venue booked the two alike.
    a, b = venue.orders[-2:]
    assert (a["symbol"], a["side"], a["qty"], a["price"]) == (b["symbol"], b["side"], b["qty"], b["price"])


# A crypto pair's order: its kind and time in force, and what goes out ("gtc" and "ioc", the
# two the venue takes for crypto) or None where it is refused before anything is sent.
CRYPTO_TIFS = [
    ("market", vt.TimeInForce.FOK, "ioc"),  # submit_market_order's and every exit's: what the book holds
    ("market", vt.TimeInForce.Day, "ioc"),
    ("limit", vt.TimeInForce.GTC, "gtc"),
    ("limit", vt.TimeInForce.GTD, "gtc"),
    ("limit", vt.TimeInForce.FAK, "ioc"),
    ("limit", vt.TimeInForce.FOK, None),
    ("limit", vt.TimeInForce.Day, None),
]


@pytest.mark.parametrize("kind, tif, sent", CRYPTO_TIFS)
def test_crypto_orders_go_in_a_time_in_force_the_venue_takes(venue, client, engine_for, kind, tif, sent):
    e = engine_for()
    venue.set_mark("BTC/USD", 65000.0)
    order_type = vt.OrderType.Market if kind == "market" else vt.OrderType.Limit
    common = dict(symbol="BTC/USD", qty=0.5, side=OrderSide.BUY, client_order_id=str(uuid.uuid4()))
    if sent is None:
        name, venue_tif = {vt.TimeInForce.FOK: ("FOK", TimeInForce.FOK), vt.TimeInForce.Day: ("Day", TimeInForce.DAY)}[tif]
        with pytest.raises(RuntimeError, match=rf"^exchange error: alpaca: crypto orders take time in force gtc or "
                                               rf"ioc \(GTC, GTD, FAK\): {name} is not taken for BTC/USD$"):
            e.submit_order(order("BTC/USD", 0.5, 65000.0, order_type=order_type, tif=tif))
        assert venue.requests_to("POST", "/v2/orders") == [] and e.open_orders() == []
        # The venue refuses the same order from its own client.
        with pytest.raises(APIError) as refused:
            client.submit_order(LimitOrderRequest(**common, limit_price=65000.0, time_in_force=venue_tif))
        assert (refused.value.status_code, refused.value.code) == (422, 42210000)
        return
    e.submit_order(order("BTC/USD", 0.5, 65000.0, order_type=order_type, tif=tif))
    their_tif = TimeInForce.GTC if sent == "gtc" else TimeInForce.IOC
    client.submit_order(MarketOrderRequest(**common, time_in_force=their_tif) if kind == "market" else
                        LimitOrderRequest(**common, limit_price=65000.0, time_in_force=their_tif))
    ours, theirs = venue.requests_to("POST", "/v2/orders")
    assert ours.json()["time_in_force"] == theirs.json()["time_in_force"] == sent
    assert len(venue.orders) == 2  # both taken


@pytest.mark.parametrize("market, size, sent", [("BTC/USD", 0.5, "ioc"), ("AAPL", 0.5, "day"), ("AAPL", 2.0, "fok")],
                         ids=["a pair: ioc", "fractional shares: day", "whole shares: fok"])
def test_an_exit_goes_in_a_time_in_force_the_venue_takes(venue, engine_for, market, size, sent):
    # The venue takes a pair's orders ioc or gtc and a fractional share order as a day order
    # only: a stop-loss's market order goes so, and gets out.
    e = engine_for()
    e.submit_order(order(market, size, 150.0, tif=vt.TimeInForce.GTC if "/" in market else vt.TimeInForce.Day))
    venue.match()
    e.poll_fills()
    venue.set_mark(market, 120.0)
    e.add_stop_loss(market, vt.Side.Long, vt.OrderSide.Sell, size, 130.0)
    assert e.check_contingent_triggers(market, 120.0) == 1
    exit_request = venue.requests_to("POST", "/v2/orders")[-1].json()
    assert (exit_request["type"], exit_request["time_in_force"], exit_request["qty"]) == ("market", sent, f"{size:g}")
    assert venue.orders[-1]["status"] == "filled"
    e.poll_fills()
    assert e.positions() == []


def test_cancels_match_the_official_client(venue, client, engine_for):
    e = engine_for()
    ids = [e.submit_order(order(m, 1.0, 10.0)) for m in ("AAPL", "BTC/USD", "MSFT", "ETH/USD")]
    e.cancel(ids[0])
    client.cancel_order_by_id(ids[1])
    (ours,) = venue.requests_to("DELETE", f"/v2/orders/{ids[0]}")
    (theirs,) = venue.requests_to("DELETE", f"/v2/orders/{ids[1]}")
    # The same request but for the order's id in the path.
    theirs.path = theirs.path.replace(ids[1], ids[0])
    assert_same_request(ours, theirs)
    assert ours.body == theirs.body == b""
    assert e.cancel_all() == 2
    client.cancel_orders()
    ours, theirs = venue.requests_to("DELETE", "/v2/orders")
    assert_same_request(ours, theirs)
    assert ours.body == theirs.body == b""
    assert venue.open_orders == []


@pytest.mark.parametrize("placed", [True, False], ids=["placed", "never placed"])
def test_a_look_up_answered_by_a_gateways_404_is_no_answer(venue, client, engine_for, placed):
    """A 404 without the venue's error body (a gateway's or a proxy's page) says nothing of
    the order: alpaca-py finds no venue error code in it, and the look-up fails, the order
    still of unknown outcome. The venue's own 404 says it holds no such order."""
    e = engine_for()
    venue.fault("submit", "done_drop" if placed else "drop")
    with pytest.raises(RuntimeError, match="^exchange error: alpaca "):
        e.submit_order(order("AAPL", 2.0, 10.0))
    (o,) = e.open_orders()
    venue.fault("lookup", "404", "404", "404")
    vth.set_unanswered_window(e, 0)  # its look-up is due at once
    e.poll_fills()
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, vt.OrderStatus.New)]
    with pytest.raises(RuntimeError, match=r"^exchange error: alpaca: order look-up failed \(404 Not Found\): "
                                           r"fault 404$"):
        vth.connector_lookup(e, o.id)
    with pytest.raises(APIError) as gateway:
        client.get_order_by_client_id(o.id)
    with pytest.raises(ValueError):
        gateway.value.code  # noqa: B018 - no venue error code in it
    assert len(venue.requests_to("GET", "/v2/orders:by_client_order_id")) == 3
    # The venue's own answer: the order, or its "not found".
    if placed:
        (held,) = venue.open_orders
        assert vth.connector_lookup(e, o.id) == (held["id"], True, 0.0, "")
    else:
        with pytest.raises(APIError) as venues_own:
            client.get_order_by_client_id(o.id)
        assert (venues_own.value.status_code, venues_own.value.code) == (404, 40410000)
        assert vth.connector_lookup(e, o.id) == (None, False, 0.0, "")


def test_fills_and_positions_read_as_the_official_client_reads_them(venue, client, engine_for):
    e = engine_for()
    placed = {e.submit_order(order(m, size, price)): m
              for m, size, price in (("BTC/USD", 0.5, 65000.25), ("AAPL", 4.0, 150.5), ("ETH/BTC", 2.0, 0.05))}
    venue.match(part=0.5)
    assert e.poll_fills() == 3
    ours = {f.fill_id: f for f in e.recent_fills()}
    listed = client.get("/account/activities/FILL", {"direction": "asc"})
    theirs = [TradeActivity(**a) for a in listed]
    assert sorted(ours) == sorted(a.id for a in theirs)
    for a in theirs:
        f = ours[a.id]
        market = placed[str(a.order_id)]
        assert a.symbol == market.replace("/", "")  # the venue lists the pair without its slash
        assert (f.order_id, f.market_id, f.price, f.size, f.timestamp) == (
            str(a.order_id), market, a.price, a.qty, a.transaction_time.timestamp())
        assert f.order_side == (vt.OrderSide.Buy if a.side == OrderSide.BUY else vt.OrderSide.Sell)

    assert e.sync_positions() == 3
    our_positions = {p.market_id: p for p in e.positions()}
    their_positions = client.get_all_positions()
    assert sorted(p.symbol for p in their_positions) == ["AAPL", "BTCUSD", "ETHBTC"]
    assert sorted(our_positions) == ["AAPL", "BTC/USD", "ETH/BTC"]
    for p in their_positions:
        market = p.symbol if p.asset_class == "us_equity" else {"BTCUSD": "BTC/USD", "ETHBTC": "ETH/BTC"}[p.symbol]
        ours = our_positions[market]
        assert (ours.size, ours.avg_entry_price, ours.unrealized_pnl) == (
            float(p.qty), float(p.avg_entry_price), float(p.unrealized_pl))


def test_one_position_per_crypto_pair_under_the_market_limit(venue, engine_for):
    # A 0.5 fill of BTC/USD, listed by the venue as BTCUSD: the position stays under
    # BTC/USD, so the per-market limit of 0.6 refuses a second buy of 0.5.
    risk = vt.RiskConfig(max_position_per_market=0.6, max_portfolio_notional=1e12, max_order_size=1e6,
                         price_min=1e-6, price_max=1e7)
    e = engine_for(risk)
    e.submit_order(order("BTC/USD", 0.5, 65000.0))
    venue.match()
    assert e.poll_fills() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("BTC/USD", 0.5)]
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("BTC/USD", 0.5)]
    assert e.open_orders() == []  # filled
    with pytest.raises(ValueError, match="BTC/USD"):
        e.submit_order(order("BTC/USD", 0.5, 65000.0))
    assert len(venue.orders) == 1
    # A new engine (nothing placed through it yet) reads the listing the same way.
    fresh = engine_for(risk)
    assert fresh.sync_positions() == 1
    assert [(p.market_id, p.size) for p in fresh.positions()] == [("BTC/USD", 0.5)]
    with pytest.raises(ValueError, match="BTC/USD"):
        fresh.submit_order(order("BTC/USD", 0.5, 65000.0))


def test_a_sale_of_a_pair_held_from_before_books_no_short(venue, engine_for):
    # 0.002 BTC/USD held from an earlier run; another program sells 0.001. A new engine's
    # first poll books the sale, listed as BTCUSD, under the pair its orders name, where
    # the account cannot be short: flat (the rest is what the venue held from before), not a
    # short of 0.001. Its sync then takes the venue's 0.001 under that one key, and a sale of
    # it closes it (the venue takes it; no buy is ever needed).
    venue.add_history("BTC/USD", "buy", 0.002, 65000.0, at=1_700_000_000.0)
    e = engine_for()
    # The sale comes a moment before the sync is asked for: read as of that moment (a sync
    # seconds later could have counted it or not, and reads the smaller of the two until the
    # next settles it: the listing rules' own tests).
    vth.set_listing_window(e, 0.0)
    venue.add_history("BTC/USD", "sell", 0.001, 66000.0, at=time.time())
    assert e.poll_fills() == 1
    assert [(f.market_id, f.order_side, f.size) for f in e.recent_fills()] == [("BTC/USD", vt.OrderSide.Sell, 0.001)]
    assert e.positions() == [] and e.status().total_realized_pnl == 0.0
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("BTC/USD", 0.001, 65000.0)]
    e.submit_order(order("BTC/USD", 0.001, 66000.0, side=vt.OrderSide.Sell))
    venue.match()
    assert e.poll_fills() == 1
    assert e.positions() == [] and e.status().total_realized_pnl == pytest.approx(1.0)
    assert sum(q for (symbol, _), q in venue.positions().items() if symbol == "BTC/USD") == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("tif, named", [("gtc", "GTC"), ("ioc", "FAK"), ("fok", "FOK")])
def test_a_fractional_share_order_goes_as_a_day_order_only(venue, client, engine_for, tif, named):
    ours, theirs = TIFS[tif]
    e = engine_for()
    # The venue refuses the client's fractional order that is not a day order; the engine's is
    # refused before it is sent, saying what the venue takes.
    with pytest.raises(APIError, match="fractional orders must be DAY orders"):
        client.submit_order(LimitOrderRequest(symbol="AAPL", qty=0.5, side=OrderSide.BUY, time_in_force=theirs,
                                              limit_price=150.25))
    with pytest.raises(RuntimeError, match=r"^exchange error: alpaca: fractional share orders are day orders only "
                                           rf"\(time in force Day\): 0\.5 AAPL in {named} is not taken$"):
        e.submit_order(order("AAPL", 0.5, 150.25, tif=ours))
    assert len(venue.requests_to("POST", "/v2/orders")) == 1 and venue.orders == []
    # Whole shares go in any time in force, and fractional ones as day orders, from both.
    e.submit_order(order("AAPL", 2.0, 150.25, tif=ours))
    e.submit_order(order("AAPL", 0.5, 150.25, tif=vt.TimeInForce.Day))
    client.submit_order(LimitOrderRequest(symbol="AAPL", qty=0.5, side=OrderSide.BUY, time_in_force=TimeInForce.DAY,
                                          limit_price=150.25))
    assert sorted(o["qty"] for o in venue.orders) == [0.5, 0.5, 2.0]
