"""Independent oracle for Coinbase ES256 request tokens: `cryptography` makes the test
keys and signs deterministically (RFC 6979); PyJWT verifies and decodes tokens.

Run as a script to print the keys and the token that
tests/cpp/exchanges/coinbase/test_auth.cpp holds:  python tests/oracles/coinbase_jwt.py
"""

import base64
import json

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

API_HOST = "api.coinbase.com"

# A fixed test scalar, so the printed vectors stay the same run after run.
TEST_SCALAR = 0x6C3A3B2D1E0F4A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def p256_key(scalar=TEST_SCALAR):
    return ec.derive_private_key(scalar, ec.SECP256R1())


def pkcs8_pem(key) -> str:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def sec1_pem(key) -> str:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()


def public_pem(key) -> str:
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def token(key, kid, method, path, nbf, nonce_hex):
    """The token, member order and compact JSON as the venue expects, signed with
    deterministic ECDSA."""
    header = {"typ": "JWT", "alg": "ES256", "kid": kid, "nonce": nonce_hex}
    claims = {"sub": kid, "iss": "cdp", "nbf": nbf, "exp": nbf + 120, "uri": f"{method} {API_HOST}{path}"}
    signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64url(json.dumps(claims, separators=(",", ":")).encode()))
    der = key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256(), deterministic_signing=True))
    r, s = decode_dss_signature(der)
    return signing_input + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def verify(token_text, public_key_pem):
    """PyJWT's check of an ES256 token against the public key; returns (header, claims)."""
    claims = jwt.decode(token_text, public_key_pem, algorithms=["ES256"],
                        options={"verify_aud": False, "verify_exp": False, "verify_nbf": False})
    return jwt.get_unverified_header(token_text), claims


if __name__ == "__main__":
    key = p256_key()
    print(pkcs8_pem(key))
    print(sec1_pem(key))
    print(pkcs8_pem(ec.derive_private_key(TEST_SCALAR, ec.SECP384R1())))
    t = token(key, "organizations/org-1/apiKeys/key-1", "GET", "/api/v3/brokerage/accounts", 1700000000,
              "00112233445566778899aabbccddeeff")
    print(t)
    print(verify(t, public_pem(key)))
