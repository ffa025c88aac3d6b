"""The engine's Kalshi orders and cancels side by side with the venue's official client
(kalshi-python-sync 3.34.0): the same orders placed and canceled through both against one
stateful fake venue, which records every request. Method, path, query, the body's members
with their JSON types and values, and the signed message must be the same; each RSA-PSS
signature (salted afresh every time) verifies with the account's key."""
import base64
import inspect
import json
import typing
import urllib.error
import urllib.request
import uuid

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from kalshi_python_sync import Configuration, KalshiClient
from kalshi_python_sync.api.historical_api import HistoricalApi
from kalshi_python_sync.api.orders_api import OrdersApi
from kalshi_python_sync.api.portfolio_api import PortfolioApi

import _vantrel as vt
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

KEY_ID = "a1b2c3d4-key-id"
TICKER = "KXBTC-24"
YES, NO, LONG = vt.Side.Yes, vt.Side.No, vt.Side.Long
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
LIMIT, MARKET = vt.OrderType.Limit, vt.OrderType.Market
GTC, FOK, FAK = vt.TimeInForce.GTC, vt.TimeInForce.FOK, vt.TimeInForce.FAK
# The engine's request, and the same order in the venue's own terms (what a user of the
# official client writes): the YES book's side, contracts, YES price in dollars, time in
# force. A NO order is the YES order on the book's other side at one less its price; a
# market order fills whole at once or not at all, at the worst price of its side.
ORDERS = [
    ((YES, BUY, 3.0, 0.56, LIMIT, GTC), ("bid", "3.00", "0.5600", "good_till_canceled")),
    ((YES, SELL, 1.0, 0.99, LIMIT, FOK), ("ask", "1.00", "0.9900", "fill_or_kill")),
    ((NO, BUY, 4.0, 0.41, LIMIT, GTC), ("ask", "4.00", "0.5900", "good_till_canceled")),
    ((NO, SELL, 2.0, 0.41, LIMIT, FAK), ("bid", "2.00", "0.5900", "immediate_or_cancel")),
    ((LONG, BUY, 5.0, 0.123456, LIMIT, GTC), ("bid", "5.00", "0.1235", "good_till_canceled")),
    ((YES, BUY, 2.0, 0.0, MARKET, GTC), ("bid", "2.00", "0.9900", "fill_or_kill")),
    ((YES, SELL, 2.0, 0.0, MARKET, GTC), ("ask", "2.00", "0.0100", "fill_or_kill")),
    ((NO, BUY, 3.0, 0.0, MARKET, FAK), ("ask", "3.00", "0.0100", "fill_or_kill")),
    ((NO, SELL, 3.0, 0.0, MARKET, FOK), ("bid", "3.00", "0.9900", "fill_or_kill")),
]


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def signed_message(req, key):
    """The message a request's signature verifies over (method and path; the timestamp
    checked with it)."""
    message = (req.headers["kalshi-access-timestamp"] + req.method + req.path).encode()
    key.public_key().verify(base64.b64decode(req.headers["kalshi-access-signature"], validate=True), message,
                            padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    return req.method + req.path


def typed(body):
    return {k: (type(v).__name__, v) for k, v in body.items()}


def documented_most(method):
    """The largest `limit` the venue's client documents for one of its listings (the bound
    its pydantic signature gives the parameter)."""
    bounds = []

    def walk(annotation):
        for arg in typing.get_args(annotation):
            bounds.extend(m.le for m in getattr(arg, "metadata", None) or [] if type(m).__name__ == "Le")
            walk(arg)

    walk(inspect.signature(method).parameters["limit"].annotation)
    (most,) = set(bounds)
    return most


def client_for(url, key):
    config = Configuration(host=url)
    config.api_key_id = KEY_ID
    config.private_key_pem = pem(key)
    return KalshiClient(config)


# The venue's own base, and one behind a gateway that adds a path of its own: each
# request is signed over the path it is sent to, as the client signs it.
@pytest.mark.parametrize("base", ["/trade-api/v2", "/gw/kalshi/trade-api/v2"])
def test_orders_and_cancels_match_the_official_client(fake_http, tmp_path, rsa_key, base):
    host = fake_http()
    # It takes every price the body's form allows (0.1235, off any market's levels, among
    # them): what is sent is compared here.
    venue = FakeVenue(host, tmp_path / "kalshi.json", kalshi_venue, prefix=base, price_levels=None)
    engine = vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=pem(rsa_key), api_url=venue.url)
    client = client_for(venue.url, rsa_key)

    for (side, order_side, size, price, kind, tif), (book_side, count, dollars, tif_text) in ORDERS:
        ours_id = engine.submit_order(vt.OrderRequest(TICKER, side, order_side, size, price, order_type=kind,
                                                      time_in_force=tif))
        ours = host.requests[-1]
        # Ours carries its provisional id as its client id (a UUID); the official client is
        # given one of its own (the venue refuses a client id used twice).
        theirs_id = client.create_order_v2(ticker=TICKER, client_order_id=str(uuid.uuid4()), side=book_side,
                                           count=count, price=dollars, time_in_force=tif_text,
                                           self_trade_prevention_type="taker_at_cross", subaccount=0).order_id
        theirs = host.requests[-1]
        assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"POST{base}/portfolio/events/orders"
        assert ours.query == theirs.query == ""
        assert ours.headers["kalshi-access-key"] == theirs.headers["kalshi-access-key"] == KEY_ID
        assert ours.headers["content-type"] == theirs.headers["content-type"] == "application/json"
        uuid.UUID(ours.json()["client_order_id"])  # a UUID, as the venue's client makes them
        same_id = dict(theirs.json(), client_order_id=ours.json()["client_order_id"])
        assert typed(ours.json()) == typed(same_id)
        assert list(ours.json()) == list(theirs.json())  # the members in the client's order

        # Each cancel routed by the order's market, as the client routes it.
        engine.cancel_order(ours_id)
        ours = host.requests[-1]
        client.cancel_order_v2(order_id=theirs_id, subaccount=0, market_ticker=TICKER)
        theirs = host.requests[-1]
        assert signed_message(ours, rsa_key).replace(ours_id, "{id}") == \
            signed_message(theirs, rsa_key).replace(theirs_id, "{id}") == f"DELETE{base}/portfolio/events/orders/{{id}}"
        assert ours.query == theirs.query == f"subaccount=0&market_ticker={TICKER}"
        assert ours.body == theirs.body == b""
    assert [o["status"] for o in venue.orders] == ["canceled"] * (2 * len(ORDERS))
    assert engine.open_orders() == []

    # The listings, each of the primary subaccount and signed without its query: the
    # market's resting orders (what its cancel reads), the fills and the positions.
    engine.cancel_market(TICKER)
    ours = next(q for q in reversed(host.requests) if q.method == "GET")
    # Each listing asks for the largest page the client documents.
    most = documented_most(OrdersApi.get_orders_with_http_info)
    client.get_orders(ticker=TICKER, status="resting", limit=most, subaccount=0)
    theirs = host.requests[-1]
    assert ours.query == theirs.query == f"ticker={TICKER}&status=resting&limit={most}&subaccount=0"
    # The archive of ended orders is read with the same page (a look-up's second listing).
    assert documented_most(HistoricalApi.get_historical_orders_with_http_info) == most
    assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"GET{base}/portfolio/orders"
    engine.poll_fills()
    ours = next(q for q in reversed(host.requests) if q.path.endswith("/portfolio/fills"))
    most = documented_most(PortfolioApi.get_fills_with_http_info)
    client.get_fills(limit=most, subaccount=0)
    theirs = host.requests[-1]
    assert ours.query == theirs.query == f"limit={most}&subaccount=0"
    assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"GET{base}/portfolio/fills"
    engine.sync_positions()
    ours = next(q for q in reversed(host.requests) if q.path.endswith("/portfolio/positions"))
    most = documented_most(PortfolioApi.get_positions_with_http_info)
    client.get_positions(limit=most, count_filter="position", subaccount=0)
    theirs = host.requests[-1]
    assert ours.params == theirs.params == {"count_filter": ["position"], "limit": [str(most)], "subaccount": ["0"]}
    assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"GET{base}/portfolio/positions"


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


# What the connector sent before: a market order with neither price nor type (every exit),
# to the older endpoint or the current one. The fake refuses both as the venue does, so the
# tests above would catch the connector sending them again.
@pytest.mark.parametrize("path", ["/portfolio/orders", "/portfolio/events/orders"])
def test_the_venue_refuses_the_market_order_form_sent_before(fake_http, tmp_path, path):
    venue = FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue)
    old = {"ticker": TICKER, "client_order_id": str(uuid.uuid4()), "action": "sell", "side": "yes", "count": 2,
           "time_in_force": "fill_or_kill"}
    assert post(venue.url + path, old) == 400
    assert venue.orders == []
