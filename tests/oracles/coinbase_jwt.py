"""Independent oracle for Coinbase ES256 request tokens: `cryptography` makes the test
keys, signs deterministically (RFC 6979) and verifies tokens; PyJWT verifies and
decodes tokens too.

Run as a script to print the keys and the token that
tests/cpp/exchanges/coinbase/test_auth.cpp and test_key_memory.cpp hold:
python tests/oracles/coinbase_jwt.py
"""

import base64
import json

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

API_HOST = "api.coinbase.com"

# A fixed test scalar, so the printed vectors stay the same run after run.
TEST_SCALAR = 0x6C3A3B2D1E0F4A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3
# The key of the C++ test that looks for the key's bytes in the process's memory: no
# other test reads it, so any copy found there is that test's own.
MEMORY_SCALAR = 0x1F2E3D4C5B6A79880123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A6978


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


def b64url_decode(segment: str) -> bytes:
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


def verify_es256(token_text, public_key):
    """`cryptography`'s own check of an ES256 token (ECDSA P-256 with SHA-256 over
    header.claims, the signature as r || s); returns (header, claims) as sent, members in
    order. Raises cryptography's InvalidSignature on a bad signature."""
    header, claims, signature = token_text.split(".")
    raw = b64url_decode(signature)
    assert len(raw) == 64, "an ES256 signature is r || s, 32 bytes each"
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    public_key.verify(der, f"{header}.{claims}".encode(), ec.ECDSA(hashes.SHA256()))
    return json.loads(b64url_decode(header)), json.loads(b64url_decode(claims))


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
    print(sec1_pem(ec.derive_private_key(TEST_SCALAR, ec.SECP384R1())))
    print(pkcs8_pem(p256_key(MEMORY_SCALAR)))
    print(sec1_pem(p256_key(MEMORY_SCALAR)))
    t = token(key, "organizations/org-1/apiKeys/key-1", "GET", "/api/v3/brokerage/accounts", 1700000000,
              "00112233445566778899aabbccddeeff")
    print(t)
    print(verify(t, public_pem(key)))
