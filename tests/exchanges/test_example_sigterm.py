"""SIGTERM (`docker stop`, systemd) on a live-venue example that trades on a stateful fake
venue: the example ends through the interpreter's exit with status 0, and nothing it
placed is left open at the venue, a partly filled order included. (Alpaca's example has
its own test in alpaca/test_alpaca_example.py.)"""
from dataclasses import dataclass, field

import pytest

from coinbase_jwt import p256_key, pkcs8_pem
from exchanges.example_kit import running_example
from exchanges.restart_kit import PM_KEY, kalshi_pem
from fakes.venue import FakeVenue
from fakes.venues import coinbase, hyperliquid, ibkr, kalshi, limitless, polymarket, robinhood

TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
CONTRACT = "0xa4409d988ca2218d956beefd3874100f444f0dc3"


@dataclass
class Case:
    example: str
    adapter: object
    settings: callable  # the venue's base URL -> the example's environment
    placed: callable  # the example's output lines so far -> whether every order it places is placed
    prefix: str  # the example's variables, none of which may come from the caller's shell
    options: dict = field(default_factory=dict)


def lines_starting(word, count=1):
    return lambda lines: sum(line.startswith(word) for line in lines) >= count


# Each example with rounds (or a wait) long enough that SIGTERM finds it resting orders.
CASES = {
    "kalshi": Case("kalshi_quoting.py", kalshi, lambda url: dict(
        KALSHI_KEY_ID="key-id", KALSHI_PRIVATE_KEY=kalshi_pem(), KALSHI_API_URL=url, KALSHI_TICKER="KX-DEMO",
        KALSHI_ROUNDS="1000", KALSHI_INTERVAL="600"), lines_starting("round 0: sell 2 @ "), "KALSHI_"),
    "polymarket": Case("polymarket_quotes.py", polymarket, lambda url: dict(
        POLYMARKET_API_KEY="pm-key", POLYMARKET_API_SECRET="c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==",
        POLYMARKET_PASSPHRASE="pp", POLYMARKET_PRIVATE_KEY=PM_KEY, POLYMARKET_CLOB_URL=url,
        POLYMARKET_TOKEN_ID=TOKEN, QUOTE_CYCLES="1000", QUOTE_INTERVAL="600"),
        lines_starting("  0x", 2), "POLYMARKET_",  # both quotes placed, their scoring read
        dict(holdings={TOKEN: 20.0})),  # the shares its ask offers (the venue sells only what is held)
    "ibkr": Case("ibkr_limit_ladder.py", ibkr, lambda url: dict(
        IBKR_ACCESS_TOKEN="token", IBKR_ACCOUNT_ID="DU1234567", IBKR_API_URL=url, IBKR_REF_PRICE="150",
        IBKR_SIZE="4", IBKR_ROUNDS="1000", IBKR_INTERVAL="600"), lines_starting("level 3: "), "IBKR_"),
    "hyperliquid": Case("hyperliquid_quoter.py", hyperliquid, lambda url: dict(
        HYPERLIQUID_PRIVATE_KEY=PM_KEY, HYPERLIQUID_API_URL=url, HYPERLIQUID_COIN="ETH",
        HYPERLIQUID_REF_PRICE="3000", HYPERLIQUID_ROUNDS="1000", HYPERLIQUID_INTERVAL="600"),
        lines_starting("quoted ETH "), "HYPERLIQUID_"),
    "robinhood": Case("robinhood_crypto_grid.py", robinhood, lambda url: dict(
        ROBINHOOD_API_KEY=robinhood.API_KEY, ROBINHOOD_PRIVATE_KEY=robinhood.PRIVATE_KEY, ROBINHOOD_API_URL=url,
        ROBINHOOD_REF_PRICE="65000", ROBINHOOD_QTY="0.002", ROBINHOOD_ROUNDS="1000", ROBINHOOD_INTERVAL="600"),
        lines_starting("grid ", 4), "ROBINHOOD_",
        dict(public_key=robinhood.public_key_of(robinhood.PRIVATE_KEY), api_key=robinhood.API_KEY)),
    "limitless": Case("limitless_quoting.py", limitless, lambda url: dict(
        LIMITLESS_API_KEY="api-key", LIMITLESS_PRIVATE_KEY=PM_KEY, LIMITLESS_SLUG="demo-slug",
        LIMITLESS_EXCHANGE=CONTRACT, LIMITLESS_TOKEN_ID="12345", LIMITLESS_API_URL=url, LIMITLESS_WAIT="3600"),
        lines_starting("placed "), "LIMITLESS_", dict(markets={"demo-slug": {"exchange": CONTRACT}})),
    "coinbase": Case("coinbase_dip_buyer.py", coinbase, lambda url: dict(
        COINBASE_API_KEY_NAME="organizations/x/apiKeys/y", COINBASE_PRIVATE_KEY=pkcs8_pem(p256_key()), COINBASE_API_URL=url,
        COINBASE_REF_PRICE="60000", COINBASE_SIZE="0.002", COINBASE_ROUNDS="1000", COINBASE_INTERVAL="600"),
        lines_starting("resting buy "), "COINBASE_"),
}


@pytest.mark.parametrize("name", CASES)
def test_sigterm_ends_the_example_through_the_exit_and_leaves_nothing_open(fake_http, tmp_path, name):
    case = CASES[name]
    venue = FakeVenue(fake_http(), tmp_path / f"{name}.json", case.adapter, **case.options)
    settings = dict(case.settings(venue.url), VANTREL_LOG="error", NO_COLOR="1", PYTHONUNBUFFERED="1")
    with running_example(case.example, settings, unset=(case.prefix, "QUOTE_")) as example:
        example.read_until(case.placed)
        proc = example.proc
        placed = venue.open_orders
        assert placed, "".join(example.out) + (proc.stderr.read() if proc.poll() is not None else "")
        # One of them fills in part and rests on: the exit must cancel it too (Robinhood's
        # fake fills an order whole, so it has one order fewer to cancel).
        venue.match(part=0.5, limit=1)
        out, err = example.sigterm()
    assert proc.returncode == 0, out + err
    assert "Traceback" not in err, err
    assert venue.open_orders == [], out + err
