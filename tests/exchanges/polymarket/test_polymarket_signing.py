"""Polymarket request authentication and order signing, held against independent oracles:
Python's hmac for the level-2 headers, the venue's own clients for the order they build
and sign from the same key, salt and fields (py-clob-client the first exchange's order,
py-clob-client-v2 the V2 exchange's), and eth-account to recover the signer of each
order."""

import base64
import functools
import hashlib
import hmac
import json
from types import SimpleNamespace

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
from py_clob_client_v2.clob_types import CreateOrderOptions as CreateOrderOptionsV2, OrderArgsV2  # noqa: E402
from py_clob_client_v2.order_builder.builder import OrderBuilder as ClobOrderBuilderV2  # noqa: E402
from py_clob_client_v2.order_utils import ExchangeOrderBuilderV2  # noqa: E402
from py_clob_client_v2.order_utils.model.order_data_v2 import order_to_json_v2  # noqa: E402
from py_clob_client_v2.signer import Signer as ClobSignerV2  # noqa: E402
import py_clob_client_v2.order_builder.builder as clob_v2_builder  # noqa: E402

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
CHECKSUMMED = Account.from_key(KEY).address
FUNDER = "0x1234567890abcdef1234567890abcdef12345678"
FUNDER_CHECKSUMMED = "0x1234567890AbcdEF1234567890aBcdef12345678"  # eth_utils.to_checksum_address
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
    # Spelt as the venue's documentation and both its clients spell them.
    assert [n for n, _ in headers] == [
        "POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP", "POLY_PASSPHRASE", "POLY_ADDRESS"]
    h = dict(headers)
    expected = python_l2_signature(SECRET_BYTES, ts, method, path, body)
    assert hmac.compare_digest(h["POLY_SIGNATURE"], expected)
    # The venue's client signs the same message the same way.
    assert h["POLY_SIGNATURE"] == build_hmac_signature(
        SECRETS[1], str(ts), method, path.split("?", 1)[0], body or None)
    assert h["POLY_TIMESTAMP"] == str(ts)
    assert (h["POLY_API_KEY"], h["POLY_PASSPHRASE"]) == ("api-key", "pass")
    assert h["POLY_ADDRESS"] == CHECKSUMMED  # the key's account, as the clients write it


def test_l2_headers_without_key_and_with_a_bad_secret():
    headers = vth.polymarket_l2_headers("k", SECRETS[0], "p", None, "GET", "/x", "", 0)
    assert [n for n, _ in headers] == ["POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP", "POLY_PASSPHRASE"]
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


def v1_client_body(side, price, size, neg_risk, funder, sig_type, salt):
    """py-clob-client's body of the same order on the first exchange."""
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
    # The signature recovers to the key's own address (what POLY_ADDRESS names).
    digest = clob_orders.keccak(signed.order.signable_bytes(domain=b.domain_separator))
    return theirs, lambda sig: Account._recover_hash(digest, signature=bytes.fromhex(sig[2:])).lower()


def v2_client_body(monkeypatch, side, price, size, neg_risk, funder, sig_type, salt, ms):
    """py-clob-client-v2's body of the same order on the V2 exchange, its salt and clock
    frozen at ours."""
    monkeypatch.setattr(clob_v2_builder, "ExchangeOrderBuilderV2",
                        functools.partial(ExchangeOrderBuilderV2, generate_salt=lambda: str(salt)))
    monkeypatch.setattr(clob_v2_builder, "time", SimpleNamespace(time_ns=lambda: ms * 1_000_000))
    clob = ClobOrderBuilderV2(ClobSignerV2("0x" + KEY, 137), signature_type=sig_type,
                              funder=FUNDER_CHECKSUMMED if funder else None)
    signed = clob.build_order(OrderArgsV2(TOKEN, price, size, "BUY" if side == v.OrderSide.Buy else "SELL"),
                              CreateOrderOptionsV2(tick_size="0.01", neg_risk=neg_risk))
    theirs = order_to_json_v2(signed, "owner-key", "GTC", True)
    return theirs, lambda sig: clob_orders.recover_v2(dict(theirs["order"], signature=sig), neg_risk)


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("side,price,size,neg_risk,funder,sig_type", ORDERS)
def test_order_matches_the_venue_client(monkeypatch, version, side, price, size, neg_risk, funder, sig_type):
    salt, ms = 987654321012345, 1777000000123
    text = vth.polymarket_order_body(request(side, price, size, neg_risk=neg_risk), KEY, salt, funder, sig_type,
                                     "owner-key", version=version, timestamp_ms=ms)
    ours = json.loads(text)
    if version == 1:
        theirs, recover = v1_client_body(side, price, size, neg_risk, funder, sig_type, salt)
        for field in ("salt", "tokenId", "makerAmount", "takerAmount", "expiration", "nonce", "feeRateBps",
                      "side", "signatureType", "signature"):
            assert ours["order"][field] == theirs["order"][field], field
        for field in ("maker", "signer", "taker"):  # the first exchange's body keeps lower-case addresses
            assert ours["order"][field] == theirs["order"][field].lower(), field
        assert {k: ours[k] for k in ("owner", "orderType", "postOnly")} == {
            k: theirs[k] for k in ("owner", "orderType", "postOnly")}
    else:
        theirs, recover = v2_client_body(monkeypatch, side, price, size, neg_risk, funder, sig_type, salt, ms)
        # Byte for byte, as the client serialises its body.
        assert text == json.dumps(theirs, separators=(",", ":"), ensure_ascii=False)
    assert recover(ours["order"]["signature"]) == ADDRESS


def test_body_key_order_and_text():
    body = vth.polymarket_order_body(request(v.OrderSide.Sell, 0.5, 10.0), KEY, 42, None, 0, "owner", version=1)
    assert body.startswith('{"order":{"salt":42,"maker":"%s","signer":"%s",' % (ADDRESS, ADDRESS))
    doc = json.loads(body)
    assert list(doc) == ["order", "owner", "orderType", "postOnly"]
    assert list(doc["order"]) == ["salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount",
                                  "expiration", "nonce", "feeRateBps", "side", "signatureType", "signature"]
    # A sell swaps the amounts: shares first.
    assert (doc["order"]["makerAmount"], doc["order"]["takerAmount"]) == ("10000000", "5000000")
    assert " " not in body

    body = vth.polymarket_order_body(request(v.OrderSide.Sell, 0.5, 10.0), KEY, 42, None, 0, "owner", version=2,
                                     timestamp_ms=1777000000123)
    assert body.startswith('{"order":{"salt":42,"maker":"%s","signer":"%s",' % (CHECKSUMMED, CHECKSUMMED))
    doc = json.loads(body)
    assert list(doc) == ["order", "owner", "orderType", "deferExec", "postOnly"]
    assert list(doc["order"]) == ["salt", "maker", "signer", "tokenId", "makerAmount", "takerAmount", "side",
                                  "expiration", "signatureType", "timestamp", "metadata", "builder", "signature"]
    assert (doc["order"]["makerAmount"], doc["order"]["takerAmount"]) == ("10000000", "5000000")
    assert (doc["order"]["expiration"], doc["order"]["timestamp"]) == ("0", "1777000000123")
    assert doc["order"]["metadata"] == doc["order"]["builder"] == "0x" + "0" * 64
    assert " " not in body
    with pytest.raises(ValueError, match="^version must be 1 or 2$"):
        vth.polymarket_order_body(request(v.OrderSide.Sell, 0.5, 10.0), KEY, 42, version=3)


@pytest.mark.parametrize("order_type,tif,expected,post_only", [
    (v.OrderType.Limit, v.TimeInForce.GTC, "GTC", True),
    (v.OrderType.Limit, v.TimeInForce.Day, "GTC", True),
    (v.OrderType.Limit, v.TimeInForce.GTD, "GTD", True),
    # Orders that take at once never rest: the venue's client refuses postOnly for them.
    (v.OrderType.Limit, v.TimeInForce.FOK, "FOK", False),
    (v.OrderType.Limit, v.TimeInForce.FAK, "FAK", False),
    (v.OrderType.Market, v.TimeInForce.GTC, "FOK", False),
    (v.OrderType.Market, v.TimeInForce.Day, "FOK", False),
])
@pytest.mark.parametrize("version", [1, 2])
def test_order_type_text(version, order_type, tif, expected, post_only):
    doc = json.loads(vth.polymarket_order_body(request(v.OrderSide.Buy, 0.5, 1.0, order_type=order_type, tif=tif),
                                              KEY, 1, version=version))
    assert (doc["orderType"], doc["postOnly"]) == (expected, post_only)
    assert doc["order"]["expiration"] == "0"
