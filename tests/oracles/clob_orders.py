"""Independent oracle for the CTF exchange "Order" messages: the venue's own public
clients build, hash and sign an order from the same key, salt and fields (py-clob-client's
order utilities the first exchange's order, py-clob-client-v2 the V2 exchange's, through
eth-account's typed-data encoding); eth-account recovers signers.

Run as a script to print the vectors that tests/cpp/exchanges/polymarket/test_order.cpp
holds:  python tests/oracles/clob_orders.py
"""

from eth_account import Account
from eth_account.messages import encode_typed_data
from eth_utils import keccak
from py_order_utils.builders import OrderBuilder
from py_order_utils.model.order import Order, OrderData
from py_order_utils.signer import Signer

CHAIN_ID = 137
CTF_EXCHANGE = "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"
NEG_RISK_CTF_EXCHANGE = "0xC5d563A36AE78145C45a50134d48A1215220f80a"
CTF_EXCHANGE_V2 = "0xE111180000d2663C0091e4f400237545B87B996B"
NEG_RISK_CTF_EXCHANGE_V2 = "0xe2222d279d744050d28e00520010520000310F59"
BYTES32_ZERO = "0x" + "00" * 32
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


def v2_builder(key_hex, exchange=CTF_EXCHANGE_V2, salt=0, chain_id=CHAIN_ID):
    from py_clob_client_v2.order_utils import ExchangeOrderBuilderV2
    from py_clob_client_v2.signer import Signer as SignerV2
    return ExchangeOrderBuilderV2(exchange, chain_id, SignerV2("0x" + key_hex.removeprefix("0x"), chain_id),
                                  generate_salt=lambda: str(salt))


def sign_v2(key_hex, *, salt, token_id, maker_amount, taker_amount, side, timestamp, maker=None,
            signature_type=0, metadata=BYTES32_ZERO, builder=BYTES32_ZERO, exchange=CTF_EXCHANGE_V2,
            chain_id=CHAIN_ID):
    """Builds and signs one V2 order with py-clob-client-v2; returns the domain separator,
    struct hash, digest and 65-byte signature as lower-case hex."""
    from py_clob_client_v2.order_utils.model.order_data_v2 import OrderDataV2
    b = v2_builder(key_hex, exchange, salt, chain_id)
    signer = b.signer.address()
    data = OrderDataV2(maker=maker or signer, tokenId=str(token_id), makerAmount=str(maker_amount),
                       takerAmount=str(taker_amount), side=side, signer=signer, signatureType=signature_type,
                       timestamp=str(timestamp), metadata=metadata, builder=builder)
    signed = b.build_signed_order(data)
    typed = b.build_order_typed_data(signed)
    message = encode_typed_data(full_message=typed)
    digest = keccak(b"\x19" + message.version + message.header + message.body)
    return {
        "domain_separator": message.header.hex(),
        "struct_hash": message.body.hex(),
        "digest": digest.hex(),
        "signature": signed.signature.removeprefix("0x").lower(),
        "signer": signer.lower(),
        "recovered": Account._recover_hash(digest, signature=bytes.fromhex(signed.signature[2:])).lower(),
    }


def recover_v2(order, neg_risk=False):
    """The signer eth-account recovers from a V2 order as sent in JSON (the venue client's
    typed data for its fields)."""
    from py_clob_client_v2.order_utils.model.order_data_v2 import OrderV2
    b = v2_builder(KEY1, NEG_RISK_CTF_EXCHANGE_V2 if neg_risk else CTF_EXCHANGE_V2)
    o = OrderV2(salt=str(order["salt"]), maker=order["maker"], signer=order["signer"], tokenId=order["tokenId"],
                makerAmount=order["makerAmount"], takerAmount=order["takerAmount"],
                side=0 if order["side"] == "BUY" else 1, signatureType=order["signatureType"],
                timestamp=order["timestamp"], metadata=order["metadata"], builder=order["builder"])
    return Account.recover_message(encode_typed_data(full_message=b.build_order_typed_data(o)),
                                   signature=bytes.fromhex(order["signature"][2:])).lower()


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


# (name, key, exchange, fields) of V2 orders
VECTORS_V2 = [
    ("buy_v2", KEY1, CTF_EXCHANGE_V2,
     dict(salt=123456789, token_id=BIG_TOKEN, maker_amount=5000000, taker_amount=10000000, side=0,
          timestamp=1777000000123)),
    ("sell_negrisk_v2", KEY1, NEG_RISK_CTF_EXCHANGE_V2,
     dict(salt=123456789, token_id=BIG_TOKEN, maker_amount=10000000, taker_amount=5000000, side=1,
          timestamp=1777000000123)),
    ("funder_safe_v2", KEY2, CTF_EXCHANGE_V2,
     dict(salt=(1 << 53) - 1, token_id="42", maker_amount=999000, taker_amount=3000000, side=0,
          maker=FUNDER, signature_type=2, timestamp=1)),
    ("all_fields_v2", KEY2, NEG_RISK_CTF_EXCHANGE_V2,
     dict(salt=1, token_id=str((1 << 128) + 7), maker_amount=(1 << 128) - 1, taker_amount=3, side=1,
          maker=FUNDER, signature_type=1, timestamp=1700000000000, metadata="0x" + "01" * 32,
          builder="0x" + "ab" * 31 + "cd")),
]


if __name__ == "__main__":
    for name, key, exchange, fields in VECTORS:
        r = sign(key, exchange=exchange, **fields)
        print(name, {k: v for k, v in r.items()})
    for name, key, exchange, fields in VECTORS_V2:
        r = sign_v2(key, exchange=exchange, **fields)
        print(name, {k: v for k, v in r.items()})
