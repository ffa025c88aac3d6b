"""The runnable strategies of examples/ against the fake venues (plain loopback HTTP)."""
import pathlib
import sys

import pytest

from coinbase_jwt import p256_key, pkcs8_pem, public_pem
from exchanges.example_kit import run_example

ROOT = pathlib.Path(__file__).resolve().parents[2]
HL_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
HL_ADDRESS = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"


# Settings of these examples that the tests leave out must not come from the caller's shell.
UNSET = ("HYPERLIQUID_", "COINBASE_")


def test_hyperliquid_quoter(fake_http, tmp_path):
    sys.path.insert(0, str(ROOT / "tests" / "exchanges" / "hyperliquid"))
    from hl_venue import HyperliquidVenue

    host = fake_http()
    venue = HyperliquidVenue(host, HL_ADDRESS, tmp_path)
    r = run_example("hyperliquid_quoter.py", {
        "HYPERLIQUID_PRIVATE_KEY": HL_KEY, "HYPERLIQUID_API_URL": host.url, "HYPERLIQUID_COIN": "ETH",
        "HYPERLIQUID_REF_PRICE": "3123.456", "HYPERLIQUID_ROUNDS": "2", "HYPERLIQUID_INTERVAL": "0"}, unset=UNSET)
    assert r.returncode == 0, r.stderr
    assert "quoted ETH 3107.8 / 3139.1 -> 1000, 1001" in r.stdout
    assert "canceled 2 orders at the end" in r.stdout
    assert venue.open == {}
    assert HL_KEY[2:] not in r.stdout + r.stderr


@pytest.mark.parametrize("keep, said", [
    ({}, "canceled 1 orders of BTC-USD"),
    # Kept by the script, the order is still canceled by the engine's release.
    ({"COINBASE_KEEP_ORDER": "1"}, "leaving the order to the engine's release"),
])
def test_coinbase_dip_buyer(fake_http, tmp_path, keep, said):
    sys.path.insert(0, str(ROOT / "tests" / "exchanges" / "coinbase"))
    from cb_venue import CoinbaseVenue

    key = p256_key()
    host = fake_http()
    venue = CoinbaseVenue(host, public_pem(key), "organizations/x/apiKeys/y", tmp_path)
    venue.update(accounts=[{"currency": "BTC", "available_balance": {"value": "0.01"}, "hold": {"value": "0"}}])
    r = run_example("coinbase_dip_buyer.py", {
        "COINBASE_API_KEY_NAME": "organizations/x/apiKeys/y", "COINBASE_PRIVATE_KEY": pkcs8_pem(key),
        "COINBASE_API_URL": host.url + "/api/v3/brokerage", "COINBASE_REF_PRICE": "60000",
        "COINBASE_ROUNDS": "1", "COINBASE_INTERVAL": "0", **keep}, unset=UNSET)
    assert r.returncode == 0, r.stderr
    assert "resting buy 0.0001 BTC-USD @ 58200.00" in r.stdout
    assert said in r.stdout
    assert venue.open == {}
