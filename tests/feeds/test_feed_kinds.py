"""Every feed kind has a task: each of the seventeen starts, runs and ends on its
stop. Inside the test namespace only, since the streaming kinds connect at once
and some polled kinds ask at once (their default hosts reach the namespace's fakes,
which answer 404)."""
import json

import pytest

from feed_support import wait_for

HOUR = 3600.0
URL = "https://api.example.com/p"

# (feed_type, keyword arguments of start_feed)
KINDS = [
    ("binance_ws", dict(symbol="BTCUSDT")),
    ("polymarket_book", dict(symbol="tok")),
    ("kalshi_book", dict(symbol="KXBTC-1")),
    ("rest", dict(url=URL, interval=HOUR)),
    ("predictit", dict(config_json=json.dumps({"market_id": 7, "interval": HOUR}))),
    ("manifold", dict(config_json=json.dumps({"slug": "s", "interval": HOUR}))),
    ("espn", dict(config_json=json.dumps({"sport": "football", "league": "nfl", "interval": HOUR}))),
    ("nws", dict(config_json=json.dumps({"office": "LWX", "grid_x": 1, "grid_y": 2, "interval": HOUR}))),
    ("rest_json_path", dict(config_json=json.dumps({"url": URL, "interval": HOUR}))),
    ("chainlink", dict(config_json=json.dumps({"contract_address": "0x1", "rpc_url": URL, "interval": HOUR}))),
    ("mempool", dict(config_json=json.dumps({"rpc_url": URL, "interval": HOUR}))),
    ("alpaca", dict(config_json=json.dumps({"symbols": ["AAPL"]}))),
    ("coinbase", dict(config_json=json.dumps({"product_ids": ["BTC-USD"]}))),
    ("robinhood", dict(config_json=json.dumps({"symbols": ["BTC-USD"], "interval": HOUR}))),
    ("ibkr", dict(config_json=json.dumps({"conids": ["265598"], "interval": HOUR}))),
    ("calendar", dict(config_json=json.dumps({"interval": HOUR}))),
    ("treasury", dict(config_json=json.dumps({"interval": HOUR}))),
]


def test_the_table_holds_every_kind():
    assert len({k for k, _ in KINDS}) == 17


@pytest.mark.parametrize("kind, args", KINDS)
def test_every_kind_runs_until_stopped(engine, fake_https, kind, args):
    fake_https("api.example.com")  # the fakes of the namespace answer every host
    engine.start_feed("k", kind, **args)
    assert engine.is_feed_running("k")
    engine.stop_feed("k")
    assert wait_for(lambda: not engine.is_feed_running("k"))
    assert engine.feed_metrics("k").is_connected is False
