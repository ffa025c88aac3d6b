"""The engine's Kalshi orders and cancels side by side with the venue's official client
(kalshi-python-sync): the same orders placed and canceled through both against one
stateful fake venue, which records every request. Method, path, the body's members
with their JSON types and values, and the signed message must be the same; each
RSA-PSS signature (salted afresh every time) verifies with the account's key."""
import base64
import uuid

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from kalshi_python_sync import Configuration, KalshiClient

import _vantrel as vt
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

KEY_ID = "a1b2c3d4-key-id"
YES, NO = vt.Side.Yes, vt.Side.No
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
LIMIT, MARKET = vt.OrderType.Limit, vt.OrderType.Market
# The engine's request, and the same order in the venue's own terms (what a user of the
# official client writes): outcome, action, contracts, time in force, limit in dollars.
ORDERS = [
    ((YES, BUY, 3.0, 0.56, LIMIT, vt.TimeInForce.GTC), ("yes", "buy", 3, "good_till_canceled", "0.5600")),
    ((NO, SELL, 2.0, 0.41, LIMIT, vt.TimeInForce.FAK), ("no", "sell", 2, "immediate_or_cancel", "0.4100")),
    ((YES, SELL, 1.0, 0.99, LIMIT, vt.TimeInForce.FOK), ("yes", "sell", 1, "fill_or_kill", "0.9900")),
    ((vt.Side.Long, BUY, 5.0, 0.123456, LIMIT, vt.TimeInForce.GTC), ("yes", "buy", 5, "good_till_canceled", "0.1235")),
    ((NO, BUY, 4.0, 0.5, MARKET, vt.TimeInForce.GTC), ("no", "buy", 4, "fill_or_kill", None)),
]


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def signed_message(req, key):
    """The message a request's signature verifies over (timestamp, method, path)."""
    message = (req.headers["kalshi-access-timestamp"] + req.method + req.path).encode()
    key.public_key().verify(base64.b64decode(req.headers["kalshi-access-signature"], validate=True), message,
                            padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    return req.method + req.path


def typed(body):
    return {k: (type(v).__name__, v) for k, v in body.items()}


# The venue's own base, and one behind a gateway that adds a path of its own: each
# request is signed over the path it is sent to, as the client signs it.
@pytest.mark.parametrize("base", ["/trade-api/v2", "/gw/kalshi/trade-api/v2"])
def test_orders_and_cancels_match_the_official_client(fake_http, tmp_path, rsa_key, base):
    host = fake_http()
    venue = FakeVenue(host, tmp_path / "kalshi.json", kalshi_venue, prefix=base)
    engine = vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=pem(rsa_key), api_url=venue.url)
    config = Configuration(host=venue.url)
    config.api_key_id = KEY_ID
    config.private_key_pem = pem(rsa_key)
    client = KalshiClient(config)

    for (side, order_side, size, price, kind, tif), (outcome, action, count, tif_text, dollars) in ORDERS:
        ours_id = engine.submit_order(vt.OrderRequest("KXBTC-24", side, order_side, size, price, order_type=kind,
                                                      time_in_force=tif))
        ours = host.requests[-1]
        # Ours carries its provisional id as its client id (a UUID); the official client is
        # given one of its own (the venue refuses a client id used twice).
        terms = dict(ticker="KXBTC-24", client_order_id=str(uuid.uuid4()), side=outcome, action=action,
                     count=count, time_in_force=tif_text)
        if dollars is not None:
            terms[f"{outcome}_price_dollars"] = dollars
        theirs_id = client.create_order(**terms).order.order_id
        theirs = host.requests[-1]
        assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"POST{base}/portfolio/orders"
        assert ours.headers["kalshi-access-key"] == theirs.headers["kalshi-access-key"] == KEY_ID
        assert ours.headers["content-type"] == theirs.headers["content-type"] == "application/json"
        uuid.UUID(ours.json()["client_order_id"])  # a UUID, as the venue's client makes them
        same_id = dict(theirs.json(), client_order_id=ours.json()["client_order_id"])
        assert typed(ours.json()) == typed(same_id)

        engine.cancel_order(ours_id)
        ours = host.requests[-1]
        client.cancel_order(order_id=theirs_id)
        theirs = host.requests[-1]
        assert signed_message(ours, rsa_key).replace(ours_id, "{id}") == \
            signed_message(theirs, rsa_key).replace(theirs_id, "{id}") == f"DELETE{base}/portfolio/orders/{{id}}"
        assert ours.body == theirs.body == b""
    assert [o["status"] for o in venue.orders] == ["canceled"] * (2 * len(ORDERS))
    # A request with a query: the fills, signed without it.
    engine.poll_fills()
    ours = next(q for q in reversed(host.requests) if q.path.endswith("/portfolio/fills"))
    client.get_fills(limit=100)
    theirs = host.requests[-1]
    assert theirs.query == "limit=100"
    assert signed_message(ours, rsa_key) == signed_message(theirs, rsa_key) == f"GET{base}/portfolio/fills"
