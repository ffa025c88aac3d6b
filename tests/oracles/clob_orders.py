"""Independent oracle for the CTF exchange "Order" message: the venue's own public client
(py-clob-client's order utilities) builds, hashes and signs an order from the same key,
salt and fields; eth-account recovers signers.

Run as a script to print the vectors that tests/cpp/exchanges/polymarket/test_order.cpp
holds:  python tests/oracles/clob_orders.py
"""

from eth_account import Account
from eth_utils import keccak
from py_order_utils.builders import OrderBuilder
from py_order_utils.model.order import Order, OrderData
from py_order_utils.signer import Signer

CHAIN_ID = 137
CTF_EXCHANGE = "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"
NEG_RISK_CTF_EXCHANGE = "0xC5d563A36AE78145C45a50134d48A1215220f80a"
ZERO_ADDRESS = "0x0000000000000000000000000000000000000000"


def builder(key_hex, exchange=CTF_EXCHANGE, salt=0, chain_id=CHAIN_ID):
    return OrderBuilder(exchange, chain_id, Signer("0x" + key_hex.removeprefix("0x")), lambda: salt)


def sign(key_hex, *, salt, token_id, maker_amount, taker_amount, side, maker=None,
         signature_type=0, taker=ZERO_ADDRESS, expiration=0, nonce=0, fee_rate_bps=0,
         exchange=CTF_EXCHANGE, chain_id=CHAIN_ID):
    """Builds and signs one order with the venue's client; returns its hashes and the
    65-byte signature as lower-case hex."""
    b = builder(key_hex, exchange, salt, chain_id)
    signer = b.signer.address()
    data = OrderData(
        maker=maker or signer, signer=signer, taker=taker, tokenId=str(token_id),
        makerAmount=str(maker_amount), takerAmount=str(taker_amount), side=side,
        feeRateBps=str(fee_rate_bps), nonce=str(nonce), expiration=str(expiration),
        signatureType=signature_type)
    signed = b.build_signed_order(data)
    order = signed.order
    digest = keccak(order.signable_bytes(domain=b.domain_separator))
    return {
        "type_hash": Order.type_hash().hex(),
        "struct_hash": order.hash_struct().hex(),
        "domain_separator": b.domain_separator.hash_struct().hex(),
        "digest": digest.hex(),
        "signature": signed.signature.removeprefix("0x").lower(),
        "signer": signer.lower(),
        "recovered": Account._recover_hash(digest, signature=bytes.fromhex(signed.signature.removeprefix("0x"))).lower(),
    }


KEY1 = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
KEY2 = "0000000000000000000000000000000000000000000000000000000000000001"
FUNDER = "0x1234567890abcdef1234567890abcdef12345678"
BIG_TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"

# (name, key, exchange, fields)
VECTORS = [
    ("buy_ctf", KEY1, CTF_EXCHANGE,
     dict(salt=123456789, token_id=BIG_TOKEN, maker_amount=5000000, taker_amount=10000000, side=0)),
    ("sell_negrisk", KEY1, NEG_RISK_CTF_EXCHANGE,
     dict(salt=123456789, token_id=BIG_TOKEN, maker_amount=10000000, taker_amount=5000000, side=1)),
    ("funder_safe", KEY2, CTF_EXCHANGE,
     dict(salt=(1 << 63) - 1, token_id="42", maker_amount=999000, taker_amount=3000000, side=0,
          maker=FUNDER, signature_type=2)),
    ("all_fields", KEY2, NEG_RISK_CTF_EXCHANGE,
     dict(salt=1, token_id=str((1 << 128) + 7), maker_amount=(1 << 128) - 1, taker_amount=3, side=1,
          maker=FUNDER, signature_type=1, taker=FUNDER, expiration=1700000000, nonce=9, fee_rate_bps=100)),
]


if __name__ == "__main__":
    for name, key, exchange, fields in VECTORS:
        r = sign(key, exchange=exchange, **fields)
        print(name, {k: v for k, v in r.items()})
