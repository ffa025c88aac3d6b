"""The Coinbase connector sends what the venue's official client (coinbase-advanced-py,
pinned in the test extra) sends for the same orders and cancels. Both trade against one
recording fake of the venue's default host (test namespace, verified TLS); their requests
are compared by method, path, query, body members with their JSON types and member
order, and bearer tokens, which `cryptography` verifies on both sides. Client order ids
and token nonces are random on both sides: everything else must match."""
import gc
import json
import re
import uuid

import pytest
from coinbase.rest import RESTClient

import _vantrel as vt
from cb_venue import CoinbaseVenue
from coinbase_jwt import p256_key, public_pem, sec1_pem, verify_es256

KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
KEY = p256_key()
# The form the venue issues, which its client reads as it is.
PEM = sec1_pem(KEY)
# The test namespace's own certificate authority, for the client's HTTPS.
NAMESPACE_CA = "/etc/ssl/certs/ca-certificates.crt"
WIDE = dict(dedup_window_ms=0, max_position_per_market=1e7, max_portfolio_notional=1e12, max_order_size=1e7,
            price_min=1e-9, price_max=1e12)


@pytest.fixture
def venue(fake_https, tmp_path):
    return CoinbaseVenue(fake_https("api.coinbase.com"), public_pem(KEY), KEY_NAME, tmp_path)


@pytest.fixture
def client():
    c = RESTClient(api_key=KEY_NAME, api_secret=PEM)
    c.session.verify = NAMESPACE_CA
    return c


def engine_for():
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="coinbase", exchange_key=KEY_NAME,
                     exchange_secret=PEM)


def typed(value):
    """A JSON value with the type of every scalar and the member order of every object."""
    if isinstance(value, dict):
        return ("object", [(k, typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("array", [typed(v) for v in value])
    return (type(value).__name__, value)


def token_of(request):
    scheme, token = request.headers["authorization"].split(" ")
    assert scheme == "Bearer"
    return verify_es256(token, KEY.public_key())


def assert_same_request(ours, theirs):
    assert (ours.method, ours.path, ours.query) == (theirs.method, theirs.path, theirs.query)
    assert ours.headers["content-type"] == theirs.headers["content-type"] == "application/json"
    (our_header, our_claims), (their_header, their_claims) = token_of(ours), token_of(theirs)
    for header in (our_header, their_header):
        assert re.fullmatch(r"[0-9a-f]{32,}", header.pop("nonce"))
    # The client's token library writes the header's members sorted; the venue reads JSON.
    assert typed(dict(sorted(our_header.items()))) == typed(dict(sorted(their_header.items())))
    for claims in (our_claims, their_claims):
        assert type(claims["nbf"]) is int and claims.pop("exp") - claims["nbf"] == 120
    assert abs(our_claims.pop("nbf") - their_claims.pop("nbf")) <= 5
    assert typed(our_claims) == typed(their_claims)


def with_random_id(body):
    """The body with its client order id checked to be a UUID and then blanked."""
    uuid.UUID(body["client_order_id"])
    return {**body, "client_order_id": "random"}


SIDES = {"BUY": vt.OrderSide.Buy, "SELL": vt.OrderSide.Sell}
# How each kind is asked of the engine and of the client.
KINDS = {
    "gtc": ((vt.OrderType.Limit, vt.TimeInForce.GTC),
            lambda c, product, side, size, price: c.limit_order_gtc("", product, side, base_size=size, limit_price=price)),
    "fak": ((vt.OrderType.Limit, vt.TimeInForce.FAK),
            lambda c, product, side, size, price: c.limit_order_ioc("", product, side, base_size=size, limit_price=price)),
    "fok": ((vt.OrderType.Limit, vt.TimeInForce.FOK),
            lambda c, product, side, size, price: c.limit_order_fok("", product, side, base_size=size, limit_price=price)),
    "market": ((vt.OrderType.Market, vt.TimeInForce.GTC),
               lambda c, product, side, size, price: c.market_order("", product, side, base_size=size)),
}


# (size, price) as the engine is asked them, where they are not what the client is given:
# float noise (0.1 + 0.2, 0.7 - 0.4), a size finer than the product's base_increment, a
# price off its quote_increment; the connector sends what the client sends for the
# amounts on the product's steps (a buy's price rounded down, a sell's up).
@pytest.mark.parametrize("kind, product, side, size, price, asked", [
    ("gtc", "BTC-USD", "BUY", "0.001", "65000.25", None),
    ("gtc", "DOGE-USD", "SELL", "150", "0.12345", None),
    ("gtc", "SHIB-USD", "BUY", "1000000", "0.00001234", None),
    ("gtc", "ETH-BTC", "BUY", "0.5", "0.05123", None),
    ("fak", "DOGE-USD", "BUY", "100", "0.12345", None),
    ("fok", "ETH-BTC", "SELL", "0.5", "0.05123", None),
    ("market", "BTC-USD", "BUY", "0.0005", None, None),
    ("market", "ETH-USD", "SELL", "1.25", None, None),
    ("gtc", "BTC-USD", "SELL", "0.3", "65000.3", (0.1 + 0.2, 65000.1 + 0.2)),
    ("gtc", "ETH-USD", "BUY", "0.3", "3000.1", (0.7 - 0.4, 3000.109)),
    ("fak", "DOGE-USD", "SELL", "150.2", "0.12346", (150.29, 0.123451)),
    ("market", "ETH-USD", "SELL", "0.12345678", None, (0.123456789, None)),
])
def test_orders_match_the_official_client(venue, client, kind, product, side, size, price, asked):
    (order_type, tif), client_call = KINDS[kind]
    our_size, our_price = asked or (float(size), float(price or 0))
    engine = engine_for()
    engine.submit_order(vt.OrderRequest(product, vt.Side.Long, SIDES[side], our_size, our_price or 0.0,
                                        order_type=order_type, time_in_force=tif))
    client_call(client, product, side, size, price)
    ours, theirs = venue.requests_to("POST", "/orders")
    assert_same_request(ours, theirs)
    our_body, their_body = with_random_id(json.loads(ours.body)), with_random_id(json.loads(theirs.body))
    gtc = their_body["order_configuration"].get("limit_limit_gtc")
    if gtc is not None:
        # The client writes out the default; the venue reads a missing "post_only" as false.
        assert gtc.pop("post_only") is False
    assert typed(our_body) == typed(their_body)
    assert len(venue.open) == 2
    del engine
    gc.collect()


def test_the_product_look_up_matches_the_official_client(venue, client):
    engine = engine_for()
    engine.submit_order(vt.OrderRequest("DOGE-USD", vt.Side.Long, vt.OrderSide.Buy, 100.0, 0.12345))
    engine.submit_order(vt.OrderRequest("DOGE-USD", vt.Side.Long, vt.OrderSide.Sell, 100.0, 0.2))
    product = client.get_product("DOGE-USD")
    assert (product.base_increment, product.quote_increment) == ("0.1", "0.00001")
    ours, theirs = venue.requests_to("GET", "/products/DOGE-USD")  # once for both orders
    assert (ours.method, ours.path) == (theirs.method, theirs.path)
    # The client asks without the tradability status, which the connector leaves out.
    assert (ours.query, theirs.query) == ("", "get_tradability_status=False")
    assert token_of(ours)[1]["uri"] == token_of(theirs)[1]["uri"] == \
        "GET api.coinbase.com/api/v3/brokerage/products/DOGE-USD"
    del engine
    gc.collect()


def test_cancel_matches_the_official_client(venue, client):
    engine = engine_for()
    order_id = engine.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.001, 65000.25))
    engine.cancel(order_id)
    client.cancel_orders(order_ids=[order_id])
    ours, theirs = venue.requests_to("POST", "/orders/batch_cancel")
    assert_same_request(ours, theirs)
    assert typed(json.loads(ours.body)) == typed(json.loads(theirs.body)) == typed({"order_ids": [order_id]})
    del engine
    gc.collect()


def test_a_request_with_a_query_is_signed_as_the_official_client_signs_it(venue, client):
    # The token names the path alone: the fill page's query is in the request, not the token.
    engine = engine_for()
    engine.poll_fills()
    client.get_fills(limit=100)
    ours, theirs = venue.requests_to("GET", "/orders/historical/fills")
    assert ours.query and theirs.query
    uri = "GET api.coinbase.com/api/v3/brokerage/orders/historical/fills"
    assert token_of(ours)[1]["uri"] == token_of(theirs)[1]["uri"] == uri
    del engine
    gc.collect()


# A gateway in front of the venue, with a path of its own, on the default port and on
# another: the token names the host and path the request is sent to, as the client's.
@pytest.mark.parametrize("authority", ["api.coinbase.com", "api.coinbase.com:9443"])
def test_behind_a_base_url_with_a_prefix_tokens_match_the_official_client(fake_https, tmp_path, authority):
    prefix = "/gw/cb"
    venue = CoinbaseVenue(fake_https("api.coinbase.com"), public_pem(KEY), KEY_NAME, tmp_path,
                          prefix=prefix + "/api/v3/brokerage")
    client = RESTClient(api_key=KEY_NAME, api_secret=PEM, base_url=authority + prefix)
    client.session.verify = NAMESPACE_CA
    engine = vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="coinbase", exchange_key=KEY_NAME,
                       exchange_secret=PEM, api_url=f"https://{authority}{prefix}/api/v3/brokerage")
    order_id = engine.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.001, 65000.25))
    client.limit_order_gtc("", "BTC-USD", "BUY", base_size="0.001", limit_price="65000.25")
    engine.cancel(order_id)
    client.cancel_orders(order_ids=[order_id])
    for suffix in ("/orders", "/orders/batch_cancel"):
        ours, theirs = venue.requests_to("POST", suffix)
        assert_same_request(ours, theirs)
        assert token_of(ours)[1]["uri"] == f"POST {authority}{prefix}/api/v3/brokerage{suffix}"
    del engine
    gc.collect()
