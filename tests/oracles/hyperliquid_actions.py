"""Independent oracle for Hyperliquid signed actions: the venue's own public client
(hyperliquid-python-sdk) hashes an action with its nonce and vault and signs the EIP-712
"Agent" message; eth-account gives the digest. The client also prices market orders
(the mid moved by its default slippage, rounded as the venue takes prices) and writes
the wire text of prices and sizes.

Run as a script to print the vectors that tests/cpp/exchanges/hyperliquid/test_signing.cpp
and test_orders.cpp hold:  python tests/oracles/hyperliquid_actions.py
"""

from types import SimpleNamespace

from eth_account import Account
from eth_account.messages import _hash_eip191_message, encode_typed_data
from hyperliquid.exchange import Exchange
from hyperliquid.utils.signing import action_hash, construct_phantom_agent, float_to_wire, l1_payload, sign_l1_action


def sign(key_hex, action, nonce, vault=None, mainnet=True):
    """The connection id, digest and signature the venue's client makes for an action."""
    wallet = Account.from_key(key_hex)
    conn = action_hash(action, vault, nonce, None)
    digest = _hash_eip191_message(encode_typed_data(full_message=l1_payload(construct_phantom_agent(conn, mainnet))))
    sig = sign_l1_action(wallet, action, vault, nonce, None, mainnet)
    return {
        "connection_id": conn.hex(),
        "digest": digest.hex(),
        "r": int(sig["r"], 16),
        "s": int(sig["s"], 16),
        "v": sig["v"],
    }


def market_price_wire(mid, is_buy, spot, sz_decimals):
    """The price text of the client's market_open for a coin of that kind and mid."""
    asset = 10000 if spot else 0
    info = SimpleNamespace(name_to_coin={"X": "X"}, coin_to_asset={"X": asset}, asset_to_sz_decimals={asset: sz_decimals},
                           all_mids=lambda dex: {"X": repr(mid)})
    px = Exchange._slippage_price(SimpleNamespace(info=info), "X", is_buy, Exchange.DEFAULT_SLIPPAGE)
    return float_to_wire(px)


def wire_or_refusal(value):
    """The client's wire text of a price or size, or None where it refuses the value."""
    try:
        return float_to_wire(value)
    except ValueError:
        return None


# (mid, is_buy, spot, szDecimals): five significant figures, then the decimal cap.
MARKET_PRICES = [(61234.5, True, False, 5), (100.0, False, False, 0), (0.123, True, False, 0), (0.123, True, False, 2),
                 (0.0000123456, True, True, 0), (123456.7, False, False, 3), (99999.9, True, False, 5),
                 (3000.123, True, False, 4), (1.23456789, False, True, 2), (0.0123449, True, False, 1),
                 (7.77775, False, True, 0)]
WIRE_VALUES = [0.1 + 0.2, 0.123456789, 0.0000123456, 65000.5, 1e-13, 1e-12, 100.123456785, 0.00000001]

KEY_A = "0x0123456789012345678901234567890123456789012345678901234567890123"
KEY_B = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
VAULT = "0x1719884eb866cb12b2287399b15f7db5e7d775ea"
CLOID = "0x1234567890abcdef1234567890abcdef"

CASES = {
    "dummy_mainnet": (KEY_A, {"type": "dummy", "num": 100000000000}, 0, None, True),
    "dummy_testnet": (KEY_A, {"type": "dummy", "num": 100000000000}, 0, None, False),
    "cancel_worked": (KEY_B, {"type": "cancel", "cancels": [{"a": 3, "o": 123456}]}, 1700000000000, None, True),
    "order_vault": (
        KEY_B,
        {
            "type": "order",
            "orders": [{"a": 10005, "b": False, "p": "65000.5", "s": "0.01", "r": False,
                        "t": {"limit": {"tif": "Gtc"}}, "c": CLOID}],
            "grouping": "na",
        },
        1712345678901,
        VAULT,
        True,
    ),
    "cancel_cloid_testnet": (KEY_B, {"type": "cancelByCloid", "cancels": [{"asset": 200, "cloid": CLOID}]},
                             1712345678902, None, False),
}

if __name__ == "__main__":
    for mid, is_buy, spot, sz_decimals in MARKET_PRICES:
        print(f"market {mid!r} {'buy' if is_buy else 'sell'} {'spot' if spot else 'perp'} szDecimals={sz_decimals}: "
              f"{market_price_wire(mid, is_buy, spot, sz_decimals)}")
    for value in WIRE_VALUES:
        print(f"wire {value!r}: {wire_or_refusal(value)}")
    for name, (key, action, nonce, vault, mainnet) in CASES.items():
        out = sign(key, action, nonce, vault, mainnet)
        print(name)
        for k, v in out.items():
            print(f"  {k}: {v:064x}" if isinstance(v, int) and k in "rs" else f"  {k}: {v}")
