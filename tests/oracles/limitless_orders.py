"""Independent oracle for Limitless order signatures: eth-account signs the CTF exchange
"Order" message as EIP-712 typed data under the domain "Limitless CTF Exchange",
version "1", chain 8453, with the market's exchange contract as verifying contract.

Run as a script to print the vectors that
tests/cpp/exchanges/limitless/test_limitless_signing.cpp holds:
    python tests/oracles/limitless_orders.py
"""

from eth_account import Account
from eth_account.messages import encode_typed_data

ORDER_TYPES = {
    "Order": [
        {"name": "salt", "type": "uint256"},
        {"name": "maker", "type": "address"},
        {"name": "signer", "type": "address"},
        {"name": "taker", "type": "address"},
        {"name": "tokenId", "type": "uint256"},
        {"name": "makerAmount", "type": "uint256"},
        {"name": "takerAmount", "type": "uint256"},
        {"name": "expiration", "type": "uint256"},
        {"name": "nonce", "type": "uint256"},
        {"name": "feeRateBps", "type": "uint256"},
        {"name": "side", "type": "uint8"},
        {"name": "signatureType", "type": "uint8"},
    ]
}
ZERO = "0x0000000000000000000000000000000000000000"


def domain(contract):
    return {"name": "Limitless CTF Exchange", "version": "1", "chainId": 8453, "verifyingContract": contract}


def message(signer, *, salt, token_id, maker_amount, taker_amount, side, fee_rate_bps=0):
    return {
        "salt": int(salt), "maker": signer, "signer": signer, "taker": ZERO, "tokenId": int(token_id),
        "makerAmount": int(maker_amount), "takerAmount": int(taker_amount), "expiration": 0, "nonce": 0,
        "feeRateBps": int(fee_rate_bps), "side": int(side), "signatureType": 0,
    }


def signable(contract, msg):
    return encode_typed_data(domain_data=domain(contract), message_types=ORDER_TYPES, message_data=msg)


def sign(key_hex, contract, **fields):
    acct = Account.from_key(key_hex)
    msg = message(acct.address, **fields)
    signed = Account.sign_message(signable(contract, msg), key_hex)
    return {"address": acct.address.lower(), "signature": signed.signature.hex().removeprefix("0x")}


def recover(contract, order):
    """The address that signed a body's "order" object (the venue's JSON field names)."""
    side = order["side"] if isinstance(order["side"], int) else (0 if order["side"] == "BUY" else 1)
    msg = message(order["signer"], salt=order["salt"], token_id=order["tokenId"],
                  maker_amount=order["makerAmount"], taker_amount=order["takerAmount"], side=side,
                  fee_rate_bps=order["feeRateBps"])
    msg["maker"] = order["maker"]
    msg["taker"] = order["taker"]
    return Account.recover_message(signable(contract, msg), signature=order["signature"]).lower()


if __name__ == "__main__":
    key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
    for contract, kw in [
        ("0xa4409d988ca2218d956beefd3874100f444f0dc3",
         dict(salt=123456789, token_id=("1234567890123456789012345678901234567890123456789012345678901234567890"),
              maker_amount=5000000, taker_amount=10000000, side=0)),
        ("0x05c748e2f4dcde0ec9fa8ddc40de6b867f923fa5",
         dict(salt=9223372036854775807, token_id=42, maker_amount=10000000, taker_amount=5000000, side=1)),
    ]:
        print(contract, kw, sign(key, contract, **kw))
