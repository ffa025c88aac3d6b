"""The engine's Limitless orders side by side with the venue's official client
(limitless-sdk): the same orders placed through both against one stateful fake venue,
which records every request. Each order's requests (method and path), its body (members,
their order and JSON types, values) and its EIP-712 signature must be the same, the
client's salt frozen to the one the engine drew."""
import asyncio

import pytest
from eth_account import Account
from limitless_sdk.api import HttpClient
from limitless_sdk.markets import MarketFetcher
from limitless_sdk.orders import OrderClient
from limitless_sdk.orders.builder import OrderBuilder
from limitless_sdk.types import OrderType, Side

import _vantrel as vt
from fakes.venue import FakeVenue
from fakes.venues import limitless as limitless_venue
from limitless_orders import recover

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ACCOUNT = Account.from_key(KEY)
API_KEY = "lmts-api-key-0001"
TOKEN = "19045189272319329424023217822141741659150265216200539353252147725932663608488"
LEGACY = {"exchange": "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"}
COLLATERAL = {"exchange": "0x05c748E2f4DcDe0ec9Fa8DDc40DE6b867f923fa5",
              "feeModule": "0x00000000000000000000000000000000000000fe", "feeModuleType": "COLLATERAL"}
PROFILE = {"id": 4242, "account": ACCOUNT.address, "rank": {"feeRateBps": 300}}

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
ORDERS = [  # slug, side, size, price, time in force, post_only
    ("btc-above-100k", BUY, 10.0, 0.5, vt.TimeInForce.GTC, False),
    ("btc-above-100k", SELL, 12.3456, 0.61, vt.TimeInForce.GTC, True),  # shares cut to 12.345
    ("eth-flip", BUY, 7.5, 0.1234, vt.TimeInForce.GTC, False),  # priced on the tick: 0.123; fee in collateral
    ("eth-flip", SELL, 3.0, 0.55, vt.TimeInForce.FAK, False),
]


def json_types(value):
    """The shape of a JSON value: objects by member (in order), lists by element, and the
    kind of each scalar."""
    if isinstance(value, dict):
        return [(k, json_types(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [json_types(v) for v in value]
    return type(value).__name__


def comparable(body):
    """The body with the order's addresses in one letter case (the client writes them
    checksummed, the engine in lower case: the same addresses, signed as bytes)."""
    order = dict(body["order"], maker=body["order"]["maker"].lower(), signer=body["order"]["signer"].lower())
    return dict(body, order=order)


def place_with_client(url, slug, order_side, size, price, tif, post_only, salt, monkeypatch):
    monkeypatch.setattr(OrderBuilder, "_generate_salt", lambda self: salt)

    async def go():
        http = HttpClient(base_url=url, api_key=API_KEY)
        try:
            client = OrderClient(http_client=http, wallet=ACCOUNT, market_fetcher=MarketFetcher(http))
            kind = OrderType.GTC if tif == vt.TimeInForce.GTC else OrderType.FAK
            return await client.create_order(token_id=TOKEN, side=Side.BUY if order_side == BUY else Side.SELL,
                                              order_type=kind, market_slug=slug, price=price, size=size,
                                              post_only=post_only if kind == OrderType.GTC else None)
        finally:
            await http.close()

    return asyncio.run(go())


@pytest.mark.parametrize("owner_id", ["", "4242"])
def test_orders_match_the_official_client(fake_http, tmp_path, monkeypatch, owner_id):
    host = fake_http()
    venue = FakeVenue(host, tmp_path / "limitless.json", limitless_venue, profile=PROFILE,
                      markets={"btc-above-100k": LEGACY, "eth-flip": COLLATERAL})
    engine = vt.Engine(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=owner_id,
                       private_key=KEY, api_url=venue.url)
    for slug, market in (("btc-above-100k", LEGACY), ("eth-flip", COLLATERAL)):
        engine.register_limitless_exchange_address(slug, market["exchange"])

    for slug, order_side, size, price, tif, post_only in ORDERS:
        seen = len(host.requests)
        order_id = engine.submit_order(vt.OrderRequest(slug, vt.Side.Yes, order_side, size, price, time_in_force=tif,
                                                       post_only=post_only, token_id=TOKEN))
        ours = host.requests[seen:]
        body = ours[-1].json()
        assert order_id == venue.orders[-1]["id"]  # read from the venue's nested answer

        seen = len(host.requests)
        answer = place_with_client(venue.url, slug, order_side, size, price, tif, post_only,
                                   body["order"]["salt"], monkeypatch)
        theirs = host.requests[seen:]
        assert answer.order.id == venue.orders[-1]["id"]

        # The engine reads its profile once and each market once, as the client does on
        # its first order; after that each order is one POST.
        assert [(r.method, r.path) for r in ours] == [(r.method, r.path) for r in theirs[-len(ours):]]
        assert ours[-1].headers["x-api-key"] == theirs[-1].headers["x-api-key"] == API_KEY
        assert ours[-1].headers["content-type"] == theirs[-1].headers["content-type"] == "application/json"
        client_body = theirs[-1].json()
        assert json_types(body) == json_types(client_body)
        assert comparable(body) == comparable(client_body)
        assert body["order"]["signature"] == client_body["order"]["signature"]
        assert recover(market_of(slug)["exchange"].lower(), body["order"]) == ACCOUNT.address.lower()


def market_of(slug):
    return LEGACY if slug == "btc-above-100k" else COLLATERAL
