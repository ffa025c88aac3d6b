"""Where each live connector's fill history starts for a fresh engine, without a store and
on a new one (the README's table, Live venues): the account's whole listing on Kalshi,
Polymarket, Limitless and Coinbase, the last hour on Hyperliquid, nothing from before the
engine's start on Interactive Brokers, Alpaca and Robinhood. Whatever is booked enters the
engine's positions as its own fills do."""
import time

import _vantrel as vt
import pytest

from coinbase_jwt import p256_key, pkcs8_pem
from exchanges.restart_kit import PM_KEY, RISK, VENUES
from fakes.venue import FakeVenue
from fakes.venues import coinbase, limitless

TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
HOUR = 3600.0

# venue -> (the market and outcome of the account's fills, their price, which of the fills
# two hours old, half an hour old and made after the engine's start its first polls book)
CASES = {
    "kalshi": ("KX-DEMO", "yes", 0.4, {"2h", "30m", "new"}),
    "polymarket": (TOKEN, "Yes", 0.4, {"2h", "30m", "new"}),
    "limitless": ("demo-slug", "Yes", 0.4, {"2h", "30m", "new"}),
    "coinbase": ("BTC-USD", None, 100.0, {"2h", "30m", "new"}),
    "hyperliquid": ("ETH", None, 100.0, {"30m", "new"}),
    "ibkr": ("265598", None, 100.0, {"new"}),
    "alpaca": ("AAPL", None, 100.0, {"new"}),
    "robinhood": ("BTC-USD", None, 100.0, {"new"}),
}


def venue_and_engine_args(name, host, tmp_path):
    state = tmp_path / f"{name}.json"
    if name == "limitless":
        venue = FakeVenue(host, state, limitless, any_market=True)
        return venue, dict(exchange_type="limitless", exchange_key="api-key", private_key=PM_KEY, api_url=venue.url)
    if name == "coinbase":
        venue = FakeVenue(host, state, coinbase)
        return venue, dict(exchange_type="coinbase", exchange_key="organizations/x/apiKeys/y",
                           exchange_secret=pkcs8_pem(p256_key()), api_url=venue.url)
    family = VENUES[name]
    venue = FakeVenue(host, state, family.adapter, **family.options)
    return venue, family.engine(venue.url)


@pytest.mark.parametrize("store", [None, "new"])
@pytest.mark.parametrize("name", CASES)
def test_a_fresh_engine_books_the_history_its_connector_starts_from(fake_http, tmp_path, name, store):
    market, outcome, price, expected = CASES[name]
    venue, args = venue_and_engine_args(name, fake_http(), tmp_path)
    now = time.time()
    made = {"2h": venue.add_history(market, "buy", 2, price, at=now - 2 * HOUR, outcome=outcome),
            "30m": venue.add_history(market, "buy", 2, price, at=now - HOUR / 2, outcome=outcome)}
    db = {} if store is None else {"db_path": str(tmp_path / "new.db")}
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **db, **args)
    made["new"] = venue.add_history(market, "buy", 2, price, at=time.time(), outcome=outcome)
    e.poll_fills()
    e.poll_fills()
    booked = {f.order_id for f in e.recent_fills()}
    assert {k for k, f in made.items() if f["order_id"] in booked} == expected
    assert len(booked) == len(e.recent_fills()) == len(expected)  # each once
    assert sum(p.size for p in e.positions()) == pytest.approx(2.0 * len(expected))
    del e
