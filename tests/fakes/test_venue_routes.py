"""Routes and answer forms the venues have, served by the stateful fakes (fakes/venues/) and
read by the venues' pinned official clients: kalshi-python-sync, py-clob-client-v2 and
limitless-sdk pointed at the fake's base URL, coinbase-advanced-py (which speaks https
only) with its requests sent to the fake over plain http; Robinhood's order by its
published API. One order's look-up (what it filled so far), the open orders' listing, the
answer to an order that matched at once, and a market buy sized by what it spends."""
import asyncio
import json
import time
import urllib.error
import urllib.request

import pytest
from coinbase.rest import RESTClient
from eth_account import Account
from kalshi_python_sync.exceptions import NotFoundException
from limitless_sdk.api import HttpClient
from limitless_sdk.markets import MarketFetcher
from limitless_sdk.orders import OrderClient
from limitless_sdk.types import OrderType, Side
from py_clob_client_v2.client import ClobClient
from py_clob_client_v2.clob_types import ApiCreds, OpenOrderParams
from requests.exceptions import HTTPError

from exchanges.kalshi.client_kit import official_client
from exchanges.restart_kit import COINBASE_KEY_NAME, COINBASE_PEM, PM_KEY, PM_TOKENS, new_venue
from fakes.venues import robinhood


def test_kalshi_gives_one_order_with_what_it_filled(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    resting = venue.account.place("KXBTC-24", "buy", 10.0, 0.56, outcome="yes", client_id="c-1")
    done = venue.account.place("KXBTC-24", "sell", 2.0, 0.41, outcome="no", client_id="c-2")
    venue.fill(resting["id"], 3.0)
    venue.fill(done["id"], 2.0)
    client = official_client(venue.url)
    got = client.get_order(resting["id"]).order
    assert (got.order_id, got.client_order_id, got.status, got.ticker) == (resting["id"], "c-1", "resting", "KXBTC-24")
    assert (float(got.fill_count_fp), float(got.remaining_count_fp), float(got.initial_count_fp)) == (3.0, 7.0, 10.0)
    ended = client.get_order(done["id"]).order
    assert (ended.status, float(ended.fill_count_fp), float(ended.remaining_count_fp)) == ("executed", 2.0, 0.0)
    with pytest.raises(NotFoundException):
        client.get_order("no-such-order")


def coinbase_client(venue, monkeypatch):
    """The venue's client on the fake: its requests (to https://<base_url>/...) go to the
    fake's plain-http address, as they are otherwise."""
    client = RESTClient(api_key=COINBASE_KEY_NAME, api_secret=COINBASE_PEM,
                        base_url=venue.host.url.removeprefix("http://"))
    send = client.session.request
    monkeypatch.setattr(client.session, "request",
                        lambda method, url, **kw: send(method, url.replace("https://", "http://", 1), **kw))
    return client


def test_coinbase_takes_a_market_buy_by_what_it_spends_and_gives_each_order(fake_http, tmp_path, monkeypatch):
    venue = new_venue("coinbase", fake_http(), tmp_path, marks={"BTC-USD": 60000.0})
    client = coinbase_client(venue, monkeypatch)
    # 125 USD at 60,000 buys 0.00208333 BTC (cut down to the 0.00000001 increment).
    bought = client.market_order_buy(client_order_id="buy-1", product_id="BTC-USD", quote_size="125")
    assert bought.success is True
    order = client.get_order(bought.success_response["order_id"]).order
    assert (order.status, order.filled_size, order.completion_percentage) == ("FILLED", "0.00208333", "100")
    assert (order.size_in_quote, order.client_order_id) == (True, "buy-1")
    assert order.order_configuration.market_market_ioc.quote_size == "125"
    (fill,) = venue.fills
    assert (fill["qty"], fill["price"]) == (0.00208333, 60000.0)
    # A resting order filled 40 %.
    resting = client.limit_order_gtc_sell(client_order_id="sell-1", product_id="BTC-USD", base_size="0.002",
                                          limit_price="70000")
    venue.fill(resting.success_response["order_id"], 0.0008)
    order = client.get_order(resting.success_response["order_id"]).order
    assert (order.status, order.filled_size, order.completion_percentage) == ("OPEN", "0.0008", "40")
    assert (order.average_filled_price, order.number_of_fills, order.size_in_quote) == ("70000", "1", False)
    # What spends less than the product's quote_min_size, or off its quote_increment, is refused.
    for quote in ("0.5", "10.001"):
        refused = client.market_order_buy(client_order_id=f"buy-{quote}", product_id="BTC-USD", quote_size=quote)
        assert refused.success is False, quote
    with pytest.raises(HTTPError, match="^404 .*NOT_FOUND"):
        client.get_order("00000000-0000-0000-0000-000000000000")
    assert len(venue.orders) == 2


PM_CREDS = ApiCreds("pm-key", "c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==", "pp")


def test_polymarket_lists_open_orders_and_what_each_matched(fake_http, tmp_path):
    venue = new_venue("polymarket", fake_http(), tmp_path, page_size=2)
    yes, other = PM_TOKENS
    placed = [venue.account.place(token, "buy", 10.0, 0.5, outcome="Yes", order_id="0x" + f"{n:064x}")
              for n, token in enumerate([yes, yes, other, yes], start=1)]
    venue.fill(placed[0]["id"], 4.0)
    venue.fill(placed[3]["id"], 10.0)  # matched whole: no longer open
    client = ClobClient(venue.url, 137, key="0x" + PM_KEY, creds=PM_CREDS)
    listed = client.get_open_orders()  # two pages of two, then one
    assert [o["id"] for o in listed] == [o["id"] for o in placed[:3]]
    assert [(o["size_matched"], o["status"]) for o in listed] == [("4", "LIVE"), ("0", "LIVE"), ("0", "LIVE")]
    assert [o["id"] for o in client.get_open_orders(OpenOrderParams(asset_id=other))] == [placed[2]["id"]]
    assert [o["id"] for o in client.get_open_orders(OpenOrderParams(id=placed[1]["id"]))] == [placed[1]["id"]]
    one = client.get_order(placed[0]["id"])
    assert (one["size_matched"], one["original_size"], one["asset_id"]) == ("4", "10", yes)
    assert client.get_order(placed[3]["id"])["status"] == "MATCHED"
    assert client.get_order("0x" + "f" * 64) is None


def test_limitless_answers_an_order_matched_at_once_with_its_matches(fake_http, tmp_path):
    account = Account.from_key("0x" + PM_KEY)
    venue = new_venue("limitless", fake_http(), tmp_path, ioc_fill="mark", marks={"1001": 0.5},
                      profile={"id": 4242, "account": account.address, "rank": {"feeRateBps": 300}})

    async def fak_buy(price):
        http = HttpClient(base_url=venue.url, api_key="lmts-key")
        try:
            client = OrderClient(http_client=http, wallet=account, market_fetcher=MarketFetcher(http))
            return await client.create_order(token_id="1001", side=Side.BUY, order_type=OrderType.FAK,
                                             market_slug="btc-above-100k", price=price, size=10.0)
        finally:
            await http.close()

    matched = asyncio.run(fak_buy(0.55))
    (match,) = matched.maker_matches
    assert (matched.order.status, match.matched_size, match.order_id is not None) == ("MATCHED", "10000000", True)
    totals = matched.execution.totals_raw
    assert (matched.execution.matched, totals.contracts_gross, totals.usd_gross) == (True, "10000000", "5000000")
    (fill,) = venue.fills
    assert (fill["qty"], fill["price"]) == (10.0, 0.5)


def robinhood_get(venue, path):
    """A GET of the fake's API signed as the venue's documentation says."""
    now = str(int(time.time()))
    full = robinhood.PREFIX + path
    req = urllib.request.Request(venue.host.url + full, headers={
        "x-api-key": robinhood.API_KEY, "x-timestamp": now,
        "x-signature": robinhood.sign(robinhood.PRIVATE_KEY, robinhood.API_KEY, now, full, "GET")})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_robinhood_gives_one_order_with_its_filled_asset_quantity(fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path)
    o = venue.account.place("BTC-USD", "buy", 0.01, 60000.0, client_id="rh-1")
    venue.lag_listing()
    venue.fill(o["id"], 0.004)
    status, got = robinhood_get(venue, f"/crypto/trading/orders/{o['id']}/")
    assert status == 200
    assert (got["id"], got["state"], got["filled_asset_quantity"]) == (o["id"], "partially_filled", "0.004")
    assert [e["quantity"] for e in got["executions"]] == ["0.004"]
    # The order listing lags behind: it shows no execution yet.
    status, listed = robinhood_get(venue, "/crypto/trading/orders/?symbol=BTC-USD")
    (row,) = listed["results"]
    assert (row["state"], row["filled_asset_quantity"], row["executions"]) == ("open", "0", [])
    status, missing = robinhood_get(venue, "/crypto/trading/orders/00000000-0000-0000-0000-000000000000/")
    assert status == 404 and missing["errors"]


def test_kalshi_gives_an_orders_costs_and_fees_as_the_sums_of_its_fills(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path, maker_fee=0.0175)
    taker = venue.account.place("KXBTC-24", "buy", 5.0, 0.5, outcome="yes", client_id="t")
    both = venue.account.place("KXBTC-24", "buy", 10.0, 0.4, outcome="yes", client_id="b")
    sold = venue.account.place("KXETH-24", "sell", 4.0, 0.7, outcome="yes", client_id="s")
    resting = venue.account.place("KXETH-24", "buy", 3.0, 0.2, outcome="yes", client_id="r")
    venue.fill(taker["id"], 5.0)
    venue.fill(both["id"], 3.0, liquidity="maker")
    venue.fill(both["id"], 2.0)
    venue.fill(sold["id"], 4.0)
    # Worked by hand: a fill's fee is rate x contracts x P x (1 - P), up to the cent (takers 0.07,
    # makers 0.0175 here); its cost is contracts x the price of the side it adds to (an ask adds NO).
    expected = {
        taker["id"]: ("2.5000", "0.0900", "0.0000", "0.0000"),  # 0.07 x 5 x 0.25 = 0.0875
        both["id"]: ("0.8000", "0.0400", "1.2000", "0.0200"),  # 0.07 x 2 x 0.24 = 0.0336; 0.0175 x 3 x 0.24 = 0.0126
        sold["id"]: ("1.2000", "0.0600", "0.0000", "0.0000"),  # 4 NO at 0.30; 0.07 x 4 x 0.21 = 0.0588
        resting["id"]: ("0.0000", "0.0000", "0.0000", "0.0000"),
    }
    client = official_client(venue.url)

    def costs(o):
        return (o.taker_fill_cost_dollars, o.taker_fees_dollars, o.maker_fill_cost_dollars, o.maker_fees_dollars)

    assert {oid: costs(client.get_order(oid).order) for oid in expected} == expected
    assert {o.order_id: costs(o) for o in client.get_orders().orders} == expected


def test_coinbase_usd_balance_moves_with_the_accounts_fills(fake_http, tmp_path, monkeypatch):
    venue = new_venue("coinbase", fake_http(), tmp_path, marks={"BTC-USD": 60000.0}, usd=10000.0)
    client = coinbase_client(venue, monkeypatch)

    def usd():
        (wallet,) = [a for a in client.get_accounts().accounts if a.currency == "USD"]
        return wallet.available_balance["value"]

    assert usd() == "10000"
    client.market_order_buy(client_order_id="b", product_id="BTC-USD", base_size="0.01")  # 600 + 1.2 % taker fee
    assert usd() == "9392.8"
    resting = client.limit_order_gtc_sell(client_order_id="s", product_id="BTC-USD", base_size="0.005",
                                          limit_price="62000")
    assert usd() == "9392.8"  # a resting sale moves nothing until it fills
    venue.fill(resting.success_response["order_id"], 0.005, liquidity="maker")  # 310 in, 0.6 % maker fee out
    assert float(usd()) == pytest.approx(9392.8 + 310 - 1.86, abs=1e-9)
