"""The Coinbase Advanced Trade connector through the engine, against a fake venue: on the
default host inside the test namespace (verified TLS) and through api_url on plain
loopback HTTP. Every request's ES256 token is verified with PyJWT on the public key."""
import gc
import json

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

import _vantrel as vt
from cb_venue import CoinbaseVenue, b64url_json
from coinbase_jwt import p256_key, pkcs8_pem, public_pem, sec1_pem, verify_es256

KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
KEY = p256_key()
PEM = pkcs8_pem(KEY)
WIDE = dict(dedup_window_ms=0, max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, price_min=1e-9,
            price_max=1e12)


def engine_for(pem=PEM, **kw):
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="coinbase", exchange_key=KEY_NAME,
                     exchange_secret=pem, **kw)


def buy(product, size, price, **kw):
    return vt.OrderRequest(product, vt.Side.Long, vt.OrderSide.Buy, size, price, **kw)


@pytest.fixture
def venue(fake_https, tmp_path):
    return CoinbaseVenue(fake_https("api.coinbase.com"), public_pem(KEY), KEY_NAME, tmp_path)


def test_session_on_the_default_host(venue):
    venue.update(accounts=[
        {"currency": "BTC", "available_balance": {"value": "0.5", "currency": "BTC"}, "hold": {"value": "0.25"}},
        {"currency": "USD", "available_balance": {"value": "1000", "currency": "USD"}, "hold": {"value": "0"}},
    ])
    e = engine_for()
    oid = e.submit_order(buy("BTC-USD", 0.001, 0.13))
    (sub,) = venue.requests_to("POST", "/orders")
    body = json.loads(sub.body)
    assert list(body) == ["client_order_id", "product_id", "side", "order_configuration"]
    assert body["order_configuration"] == {"limit_limit_gtc": {"base_size": "0.001", "limit_price": "0.13"}}
    assert sub.headers["content-type"] == "application/json"
    # The product's increments were read first, once, under a token of their own.
    (product,) = venue.requests_to("GET", "/products/BTC-USD")
    assert venue.tokens[0][1]["uri"] == "GET api.coinbase.com/api/v3/brokerage/products/BTC-USD"
    header, claims, token = venue.tokens[1]
    # Members in order, as the token's own segments carry them.
    raw_header, raw_claims = (b64url_json(s) for s in token.split(".")[:2])
    assert list(raw_header) == ["typ", "alg", "kid", "nonce"] and raw_header == header
    assert list(raw_claims) == ["sub", "iss", "nbf", "exp", "uri"]
    assert header["kid"] == KEY_NAME and len(header["nonce"]) == 32
    assert claims["iss"] == "cdp" and claims["exp"] - claims["nbf"] == 120
    assert claims["uri"] == "POST api.coinbase.com/api/v3/brokerage/orders"

    listed = venue.fill(oid, 0.12, 0.001, trade_id="t-1", commission="0.0001")
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert (fill.fill_id, fill.order_id, fill.market_id, fill.exchange) == (listed["entry_id"], oid, "BTC-USD", "coinbase")
    assert fill.timestamp == pytest.approx(1715954589.25)
    assert fill.is_maker
    assert e.poll_fills() == 0
    # From the first page, down to a minute before the newest fill read.
    assert venue.requests_to("GET", "/orders/historical/fills")[-1].query == \
        "limit=100&start_sequence_timestamp=2024-05-17T14%3A02%3A09.250Z"
    e.sync_positions()
    # The holding under the product the fills use: one asset, one market.
    assert [(p.market_id, p.size) for p in e.positions()] == [("BTC-USD", 0.75)]

    second = e.submit_order(buy("ETH-USD", 0.1, 1500.0))
    assert list(venue.open) == [second]
    del e
    gc.collect()
    # Released: the open orders were listed and canceled in one batch.
    assert venue.open == {}
    (batch,) = venue.requests_to("POST", "/orders/batch_cancel")
    assert json.loads(batch.body) == {"order_ids": [second]}


# The limit price on the product's quote_increment (BTC-USD 0.01, SHIB-USD 0.00000001), a
# buy's rounded down and a sell's up, as exact decimal text.
@pytest.mark.parametrize("product, side, price, text", [
    ("BTC-USD", vt.OrderSide.Buy, 0.125, "0.12"),
    ("BTC-USD", vt.OrderSide.Sell, 0.125, "0.13"),
    ("BTC-USD", vt.OrderSide.Buy, 0.5, "0.5"),
    ("BTC-USD", vt.OrderSide.Buy, 19.999, "19.99"),
    ("BTC-USD", vt.OrderSide.Buy, 65000.0, "65000"),
    ("SHIB-USD", vt.OrderSide.Buy, 0.00001234, "0.00001234"),
])
def test_limit_price_text(fake_http, tmp_path, product, side, price, text):
    host = fake_http()
    venue = CoinbaseVenue(host, public_pem(KEY), KEY_NAME, tmp_path)
    e = engine_for(api_url=host.url + "/api/v3/brokerage")
    e.submit_order(vt.OrderRequest(product, vt.Side.Long, side, 1.0, price))
    (sub,) = venue.requests_to("POST", "/orders")
    assert json.loads(sub.body)["order_configuration"]["limit_limit_gtc"]["limit_price"] == text
    assert len(venue.open) == 1  # the venue took it
    # Another base URL: the token names the host, port and path the request is sent to.
    assert [t[1]["uri"] for t in venue.tokens] == [f"GET 127.0.0.1:{host.port}/api/v3/brokerage/products/{product}",
                                                   f"POST 127.0.0.1:{host.port}/api/v3/brokerage/orders"]
    del e
    gc.collect()


def test_market_and_fok_orders(fake_http, tmp_path):
    host = fake_http()
    venue = CoinbaseVenue(host, public_pem(KEY), KEY_NAME, tmp_path, prefix="/v3")
    e = engine_for(api_url=host.url + "/v3")
    e.submit_order(buy("BTC-USD", 0.05, 0.0, order_type=vt.OrderType.Market))
    e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Sell, 1e-7, 50000.0,
                                   time_in_force=vt.TimeInForce.FOK))
    market, fok = (json.loads(r.body) for r in venue.requests_to("POST", "/orders"))
    assert market["order_configuration"] == {"market_market_ioc": {"base_size": "0.05"}}
    assert fok["side"] == "SELL"
    assert fok["order_configuration"] == {"limit_limit_fok": {"base_size": "0.0000001", "limit_price": "50000"}}
    del e
    gc.collect()


@pytest.mark.parametrize("form", [pkcs8_pem, sec1_pem])
def test_both_key_forms_sign_requests(venue, form):
    e = engine_for(pem=form(KEY))
    oid = e.submit_order(buy("BTC-USD", 1.0, 10.0))
    assert list(venue.open) == [oid]
    assert len(venue.tokens) == 2  # the product's increments, then the order
    for _, _, token in venue.tokens:
        header, claims = verify_es256(token, KEY.public_key())
        assert header["kid"] == claims["sub"] == KEY_NAME
    del e
    gc.collect()


P384 = ec.derive_private_key(12345, ec.SECP384R1())
KEY_ERROR = ("exchange error: coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade requires an "
             "ES256 P-256 key from https://portal.cdp.coinbase.com/access/api, NOT a legacy HMAC secret: ")


@pytest.mark.parametrize("pem, why", [
    (sec1_pem(P384), "curve secp384r1 is not P-256 (prime256v1)"),
    (pkcs8_pem(P384), "curve secp384r1 is not P-256 (prime256v1)"),
    ("garbage", "not a PEM private key (no BEGIN line)"),
    ("-----BEGIN EC PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END EC PRIVATE KEY-----\n", "not a SEC1 elliptic-curve private key: "),
])
def test_a_refused_key_fails_at_the_first_request(venue, pem, why):
    e = engine_for(pem=pem)  # the engine is built all the same
    with pytest.raises(RuntimeError) as info:
        e.submit_order(buy("BTC-USD", 1.0, 10.0))
    assert str(info.value).startswith(KEY_ERROR + why)
    with pytest.raises(RuntimeError, match="failed to parse EC P-256 PEM private key"):
        e.sync_positions()
    assert venue.host.requests == []
    del e
    gc.collect()


def test_a_refused_cancel_keeps_the_order_tracked(venue):
    e = engine_for()
    oid = e.submit_order(buy("BTC-USD", 1.0, 10.0))
    venue.update(refuse_cancels=True)
    with pytest.raises(RuntimeError, match=rf"^exchange error: coinbase: cancel rejected for order {oid}: "
                                           "COMMANDER_REJECTED_CANCEL_ORDER$"):
        e.cancel(oid)
    assert e.cancel_market("BTC-USD") == 0
    venue.update(refuse_cancels=False)
    assert e.cancel_market("BTC-USD") == 1
    assert len(venue.requests_to("POST", "/orders/batch_cancel")) == 3
    del e
    gc.collect()


def test_submit_retries_after_429_with_fresh_tokens(venue, fast_waits):
    venue.update(order_answers=[[429, "slow down"]] * 4)
    e = engine_for()
    oid = e.submit_order(buy("BTC-USD", 1.0, 10.0))
    subs = venue.requests_to("POST", "/orders")
    assert len(subs) == 5
    assert len({json.loads(r.body)["client_order_id"] for r in subs}) == 1
    assert len({r.headers["authorization"] for r in subs}) == 5
    assert list(venue.open) == [oid]
    venue.update(order_answers=[[429, "still slow"]] * 5)
    with pytest.raises(RuntimeError, match=r"^exchange error: coinbase order outcome unknown \(429 Too Many Requests\): "
                                           r"still slow$"):
        e.submit_order(buy("BTC-USD", 1.0, 10.0))
    del e
    gc.collect()


def test_fills_without_ids_are_reported_once(venue):
    e = engine_for()
    oid = e.submit_order(buy("BTC-USD", 2.0, 10.0))
    venue.fill(oid, 10.0, 1.0, entry_id=False)
    venue.fill(oid, 10.0, 1.0, when="2024-05-17T14:03:10Z", entry_id=False)
    assert e.poll_fills() == 2
    venue.update(fills=venue.fills * 2)  # the venue lists both again on the next page
    assert e.poll_fills() == 0
    assert all(f.fill_id.startswith("coinbase_fill_") for f in e.recent_fills())
    del e
    gc.collect()


def test_logs_of_a_session_hold_no_secret(venue, run_logged):
    r = run_logged(f"""
        import gc, _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{WIDE!r}), exchange_type="coinbase",
                      exchange_key={KEY_NAME!r}, exchange_secret={PEM!r})
        oid = e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 10.0))
        e.poll_fills()
        e.sync_positions()
        e.cancel(oid)
        del e
        gc.collect()
    """, log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    assert "coinbase: order accepted" in out and "coinbase: canceled all orders count=0" in out
    for line in PEM.splitlines()[1:-1]:
        assert line not in out
    assert KEY_NAME not in out
    for _, _, token in venue.tokens:
        assert token not in out
