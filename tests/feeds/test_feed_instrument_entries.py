"""The feeds of several instruments keep one snapshot per instrument under "<feed>:<instrument>"
beside the feed's own, each there with zeros from start_feed until its first value, as
the feed's own entry is (README, feeds)."""
import json

import pytest

from fakes import resp
from feed_support import wait_for
from ws_support import start_on

ZEROS = (0.0, 0.0, 0.0, 0.0, "")


def values(s):
    return (s.price, s.bid, s.ask, s.timestamp, s.source)


@pytest.mark.parametrize("kind, config, keys", [
    # Robinhood pairs are named upper-cased; an empty pair names none.
    ("robinhood", {"symbols": ["btc-usd", "ETH-USD", ""]}, ["BTC-USD", "ETH-USD"]),
    ("ibkr", {"conids": ["4391", "8314"], "access_token": "tok"}, ["4391", "8314"]),
])
def test_each_instrument_is_listed_with_zeros_from_the_start(engine, fake_http, kind, config, keys):
    host = fake_http()
    # A source that never gives a value within the test: nothing is signed (Robinhood
    # without keys), or the answer is held back (IBKR).
    host.route("GET", "/v1/api/iserver/marketdata/snapshot", resp(200, json=[], delay=30))
    engine.start_feed("f", kind, config_json=json.dumps({**config, "api_url": host.url}))
    snapshots = engine.all_feed_snapshots()
    assert sorted(snapshots) == sorted(["f"] + [f"f:{k}" for k in keys])
    for name in snapshots:
        assert values(snapshots[name]) == ZEROS, name
        assert values(engine.feed_snapshot(name)) == ZEROS, name
    assert engine.feed_age(f"f:{keys[0]}") is None


def test_coinbase_products_are_listed_with_zeros_until_their_first_tick(engine, fake_https):
    ws = fake_https("advanced-trade-ws.coinbase.com").websocket("/")
    ws.answer({"type": "subscribe"}, {"channel": "subscriptions",
                                      "events": [{"subscriptions": {"ticker": ["BTC-USD", "ETH-USD"]}}]})
    name = start_on(engine, ws, "cb", "coinbase", config_json=json.dumps({"product_ids": ["BTC-USD", "ETH-USD"]}))
    btc, eth = f"{name}:BTC-USD", f"{name}:ETH-USD"
    assert {k: values(s) for k, s in engine.all_feed_snapshots().items()} == {name: ZEROS, btc: ZEROS, eth: ZEROS}
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    ws.push({"channel": "ticker", "client_id": "", "timestamp": "2024-01-01T00:00:00Z", "sequence_num": 1,
             "events": [{"type": "update", "tickers": [{"product_id": "ETH-USD", "price": "3000.5",
                                                        "best_bid": "3000", "best_ask": "3001"}]}]})
    assert wait_for(lambda: engine.feed_snapshot(eth).timestamp > 0)
    got = engine.feed_snapshot(eth)
    assert (got.price, got.bid, got.ask, got.source) == (3000.5, 3000.0, 3001.0, "coinbase:ETH-USD")
    # The first configured product's entry and the feed's own keep their zeros.
    assert values(engine.feed_snapshot(btc)) == ZEROS
    assert values(engine.feed_snapshot(name)) == ZEROS
