"""A venue's fill cursor goes back to it as the venue reads it. Kalshi's cursor and
Polymarket's queries are form-encoded (application/x-www-form-urlencoded: letters,
digits and "*-._" stay, a space is "+", every other byte %XX); Coinbase's cursor is
percent-encoded byte by byte (the RFC 3986 unreserved set stays, a space is %20).
Each case: the cursor a first fill poll receives, and the query of the next request."""
import base64
import urllib.parse

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import _vantrel as vt
from coinbase_jwt import p256_key, pkcs8_pem
from fakes import resp


def kalshi(url):
    pem = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    return vt.Engine(exchange_type="kalshi", api_url=url, exchange_key="kid", password=pem)


def coinbase(url):
    return vt.Engine(exchange_type="coinbase", api_url=url, exchange_key="organizations/o/apiKeys/k",
                     exchange_secret=pkcs8_pem(p256_key()))


def polymarket(url):
    return vt.Engine(exchange_type="polymarket", clob_url=url, exchange_key="pm-key",
                     exchange_secret=base64.urlsafe_b64encode(b"secret").decode(), exchange_passphrase="pass",
                     private_key="4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")


# A fill of Coinbase's listing: a page without one is its last, whatever cursor it names.
COINBASE_FILL = {"entry_id": "e1", "order_id": "o", "product_id": "BTC-USD", "side": "BUY", "price": "1", "size": "1",
                 "trade_time": "2024-05-17T14:03:09Z"}

# venue: (engine, fills path, answer carrying the cursor, the cursor's query key, what comes before it)
VENUES = {
    "kalshi": (kalshi, "/portfolio/fills", lambda c: {"cursor": c, "fills": []}, "cursor", "limit=1000&",
               "&subaccount=0"),
    "coinbase": (coinbase, "/orders/historical/fills", lambda c: {"fills": [COINBASE_FILL], "cursor": c}, "cursor",
                 "limit=100&", ""),
    "polymarket": (polymarket, "/data/trades", lambda c: {"data": [], "next_cursor": c}, "next_cursor", "", ""),
}

CURSOR_CASES = [
    ("kalshi", "a b&c", "a+b%26c"),
    ("kalshi", "abc", "abc"),
    ("kalshi", "x*y~z/=+", "x*y%7Ez%2F%3D%2B"),
    ("kalshi", "\u00e9-._", "%C3%A9-._"),
    ("polymarket", "a b&c", "a+b%26c"),
    ("polymarket", "Mg==", "Mg%3D%3D"),
    ("coinbase", "a b&c", "a%20b%26c"),
    ("coinbase", "x*y~z/=+", "x%2Ay~z%2F%3D%2B"),
]


@pytest.mark.parametrize("venue, cursor, sent", CURSOR_CASES)
def test_the_cursor_goes_back_encoded_as_the_venue_reads_it(fake_http, venue, cursor, sent):
    make, path, page, key, before, after = VENUES[venue]
    api = fake_http()
    api.route("GET", path, [resp(200, json=page(cursor)), resp(200, json=page("LTE="))])
    e = make(api.url)
    e.poll_fills()
    if venue == "kalshi":  # Polymarket and Coinbase follow their pages within one poll
        e.poll_fills()
    query = api.requests_to("GET", path)[1].query
    assert query == f"{before}{key}={sent}{after}"
    assert urllib.parse.parse_qs(query)[key] == [cursor]
