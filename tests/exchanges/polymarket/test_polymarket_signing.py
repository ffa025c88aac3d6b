"""Polymarket request authentication and order signing, held against independent oracles:
Python's hmac for the level-2 headers, the venue's own client (py-clob-client) for the
order it builds and signs from the same key, salt and fields, and eth-account to recover
the signer of each order."""

import base64
import hashlib
import hmac
import json

import pytest

import _vantrel as v
import _vantrel_testing as vth

clob_orders = pytest.importorskip("clob_orders")
from eth_account import Account  # noqa: E402
from py_clob_client.clob_types import CreateOrderOptions, OrderArgs  # noqa: E402
from py_clob_client.order_builder.builder import ROUNDING_CONFIG, OrderBuilder as ClobOrderBuilder  # noqa: E402
from py_clob_client.signer import Signer as ClobSigner  # noqa: E402
from py_clob_client.signing.hmac import build_hmac_signature  # noqa: E402
from py_clob_client.utilities import order_to_json  # noqa: E402

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
FUNDER = "0x1234567890abcdef1234567890abcdef12345678"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
SECRET_BYTES = bytes(range(200, 232))


def python_l2_signature(secret_bytes, ts, method, path, body):
    msg = str(ts) + method + path.split("?", 1)[0] + body
    return base64.urlsafe_b64encode(hmac.new(secret_bytes, msg.encode(), hashlib.sha256).digest()).decode()


SECRETS = [
    base64.b64encode(SECRET_BYTES).decode(),
    base64.urlsafe_b64encode(SECRET_BYTES).decode(),
    base64.urlsafe_b64encode(SECRET_BYTES).decode().rstrip("="),
]


@pytest.mark.parametrize("secret", SECRETS, ids=["standard", "urlsafe", "urlsafe-unpadded"])
@pytest.mark.parametrize(
    "method,path,body",
    [
        ("GET", "/balance-allowance?asset_type=CONDITIONAL&signature_type=0&token_id=7", ""),
        ("GET", "/data/trades", ""),
        ("DELETE", "/cancel-all", ""),
        ("DELETE", "/order", '{"orderID":"0xab"}'),
        ("POST", "/order", '{"order":{"salt":1,"tokenId":"é"},"owner":"k"}'),
    ],
)
def test_l2_headers_verify_with_python_hmac(secret, method, path, body):
    ts = 1712345678
    headers = vth.polymarket_l2_headers("api-key", secret, "pass", KEY, method, path, body, ts)
    assert [n for n, _ in headers] == [
        "POLY-API-KEY", "POLY-SIGNATURE", "POLY-TIMESTAMP", "POLY-PASSPHRASE", "POLY-ADDRESS"]
    h = dict(headers)
    expected = python_l2_signature(SECRET_BYTES, ts, method, path, body)
    assert hmac.compare_digest(h["POLY-SIGNATURE"], expected)
    # The venue's client signs the same message the same way.
    assert h["POLY-SIGNATURE"] == build_hmac_signature(
        SECRETS[1], str(ts), method, path.split("?", 1)[0], body or None)
    assert h["POLY-TIMESTAMP"] == str(ts)
    assert (h["POLY-API-KEY"], h["POLY-PASSPHRASE"]) == ("api-key", "pass")
    assert h["POLY-ADDRESS"] == ADDRESS


def test_l2_headers_without_key_and_with_a_bad_secret():
    headers = vth.polymarket_l2_headers("k", SECRETS[0], "p", None, "GET", "/x", "", 0)
    assert [n for n, _ in headers] == ["POLY-API-KEY", "POLY-SIGNATURE", "POLY-TIMESTAMP", "POLY-PASSPHRASE"]
    bad = "c2VjcmV0+/Q"  # standard alphabet, padding missing
    with pytest.raises(RuntimeError) as e:
        vth.polymarket_l2_headers("k", bad, "p", None, "GET", "/x", "", 0)
    assert str(e.value) == "exchange error: polymarket: invalid api_secret (not valid base64 or URL-safe base64)"
    assert bad not in str(e.value)


def request(side, price, size, token=TOKEN, neg_risk=False, order_type=None, tif=None, post_only=True):
    kw = {}
    if order_type is not None:
        kw["order_type"] = order_type
    if tif is not None:
        kw["time_in_force"] = tif
    return v.OrderRequest(token, v.Side.Yes, side, size, price, post_only=post_only, token_id=token,
                          neg_risk=neg_risk, **kw)


ORDERS = [
    # side, price, size, neg_risk, funder, signature type
    (v.OrderSide.Buy, 0.5, 10.0, False, None, 0),
    (v.OrderSide.Sell, 0.5, 10.0, False, None, 0),
    (v.OrderSide.Buy, 0.37, 125.5, True, None, 0),
    (v.OrderSide.Sell, 0.99, 3.25, True, FUNDER, 2),
    (v.OrderSide.Buy, 0.01, 1000.0, False, FUNDER, 1),
    (v.OrderSide.Sell, 0.63, 7.0, False, FUNDER, 0),
]


@pytest.mark.parametrize("side,price,size,neg_risk,funder,sig_type", ORDERS)
def test_order_matches_the_venue_client(side, price, size, neg_risk, funder, sig_type):
    salt = 987654321012345
    ours = json.loads(vth.polymarket_order_body(
        request(side, price, size, neg_risk=neg_risk), KEY, salt, funder, sig_type, "owner-key"))

    # The venue client's own amounts for the same price and size (tick 0.01).
    clob = ClobOrderBuilder(ClobSigner("0x" + KEY, 137), sig_type=sig_type, funder=funder)
    side_text = "BUY" if side == v.OrderSide.Buy else "SELL"
    side_num, maker_amt, taker_amt = clob.get_order_amounts(side_text, size, price, ROUNDING_CONFIG["0.01"])
    # Its order utilities build and sign the same order with the same salt.
    exchange = clob_orders.NEG_RISK_CTF_EXCHANGE if neg_risk else clob_orders.CTF_EXCHANGE
    b = clob_orders.builder(KEY, exchange, salt)
    signed = b.build_signed_order(clob_orders.OrderData(
        maker=funder or b.signer.address(), signer=b.signer.address(), tokenId=TOKEN,
        makerAmount=str(maker_amt), takerAmount=str(taker_amt), side=side_num, feeRateBps="0",
        nonce="0", expiration="0", signatureType=sig_type))
    theirs = order_to_json(signed, "owner-key", "GTC", True)

    for field in ("salt", "tokenId", "makerAmount", "takerAmount", "expiration", "nonce", "feeRateBps",
                  "side", "signatureType"):
        assert ours["order"][field] == theirs["order"][field], field
    for field in ("maker", "signer", "taker"):  # the client writes checksummed addresses
        assert ours["order"][field] == theirs["order"][field].lower(), field
    assert ours["order"]["signature"] == theirs["order"]["signature"]
    assert {k: ours[k] for k in ("owner", "orderType", "postOnly")} == {
        k: theirs[k] for k in ("owner", "orderType", "postOnly")}

    # The signature recovers to the key's own address (what POLY-ADDRESS carries).
    digest = clob_orders.keccak(signed.order.signable_bytes(domain=b.domain_separator))
    recovered = Account._recover_hash(digest, signature=bytes.fromhex(ours["order"]["signature"][2:]))
    assert recovered.lower() == ADDRESS


def test_body_key_order_and_text():
    body = vth.polymarket_order_body(request(v.OrderSide.Sell, 0.5, 10.0), KEY, 42, None, 0, "owner")
    assert body.startswith('{"order":{"salt":42,"maker":"%s","signer":"%s",' % (ADDRESS, ADDRESS))
    doc = json.loads(body)
    assert list(doc) == ["order", "owner", "orderType", "postOnly"]
    assert list(doc["order"]) == ["salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount",
                                  "expiration", "nonce", "feeRateBps", "side", "signatureType", "signature"]
    # A sell swaps the amounts: shares first.
    assert (doc["order"]["makerAmount"], doc["order"]["takerAmount"]) == ("10000000", "5000000")
    assert " " not in body


@pytest.mark.parametrize("order_type,tif,expected", [
    (v.OrderType.Limit, v.TimeInForce.Day, "GTC"),
    (v.OrderType.Limit, v.TimeInForce.GTD, "GTD"),
    (v.OrderType.Limit, v.TimeInForce.FAK, "FAK"),
    (v.OrderType.Market, v.TimeInForce.GTC, "FOK"),
    (v.OrderType.Market, v.TimeInForce.Day, "FOK"),
])
def test_order_type_text(order_type, tif, expected):
    doc = json.loads(vth.polymarket_order_body(request(v.OrderSide.Buy, 0.5, 1.0, order_type=order_type, tif=tif),
                                              KEY, 1))
    assert doc["orderType"] == expected
    assert doc["order"]["expiration"] == "0"
