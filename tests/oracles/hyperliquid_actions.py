"""Independent oracle for Hyperliquid signed actions: the venue's own public client
(hyperliquid-python-sdk) hashes an action with its nonce and vault and signs the EIP-712
"Agent" message; eth-account gives the digest.

Run as a script to print the vectors that tests/cpp/exchanges/hyperliquid/test_signing.cpp
holds:  python tests/oracles/hyperliquid_actions.py
"""

from eth_account import Account
from eth_account.messages import _hash_eip191_message, encode_typed_data
from hyperliquid.utils.signing import action_hash, construct_phantom_agent, l1_payload, sign_l1_action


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
    for name, (key, action, nonce, vault, mainnet) in CASES.items():
        out = sign(key, action, nonce, vault, mainnet)
        print(name)
        for k, v in out.items():
            print(f"  {k}: {v:064x}" if isinstance(v, int) and k in "rs" else f"  {k}: {v}")
