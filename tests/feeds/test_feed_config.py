"""Feed configuration as Engine.start_feed reads it: the refusals of bad feed types and
bad config_json, each with its exact message, and a refusal registers nothing.

The fields each kind builds (defaults included) are checked in tests/cpp/feeds."""
import pytest

import _vantrel as vt

# (feed_type, config_json, message)
REFUSALS = [
    ("REST", "", "unknown feed type: REST"),
    ("Binance_WS", "", "unknown feed type: Binance_WS"),
    ("rest ", "", "unknown feed type: rest "),
    ("", "", "unknown feed type: "),
    ("websocket", "{}", "unknown feed type: websocket"),
    # Empty config_json for each of the thirteen kinds that read it.
    *[(k, "", f"{k} feed requires config_json parameter") for k in (
        "predictit", "manifold", "espn", "nws", "rest_json_path", "chainlink", "mempool", "alpaca", "coinbase",
        "robinhood", "ibkr", "calendar", "treasury")],
    # Required keys: absent, of another JSON type, or (lists) without a string element.
    ("predictit", "{}", "predictit feed requires 'market_id' (integer) in config_json"),
    ("predictit", '{"market_id": 12.0}', "predictit feed requires 'market_id' (integer) in config_json"),
    ("predictit", '{"market_id": -12}', "predictit feed requires 'market_id' (integer) in config_json"),
    ("predictit", '{"market_id": "12"}', "predictit feed requires 'market_id' (integer) in config_json"),
    ("predictit", '{"market_id": 1e1}', "predictit feed requires 'market_id' (integer) in config_json"),
    ("predictit", '{"market_id": 18446744073709551616}', "predictit feed requires 'market_id' (integer) in config_json"),
    ("manifold", '{"slug": 5}', "manifold feed requires 'slug' (string) in config_json"),
    ("espn", '{"league": "nfl"}', "espn feed requires 'sport' (string) in config_json"),
    ("espn", "[1, 2]", "espn feed requires 'sport' (string) in config_json"),
    ("espn", '{"sport": "football"}', "espn feed requires 'league' (string) in config_json"),
    ("espn", '{"sport": "football", "league": null}', "espn feed requires 'league' (string) in config_json"),
    ("rest_json_path", '{"price_path": "a"}', "rest_json_path feed requires 'url' (string) in config_json"),
    ("chainlink", "{}", "chainlink feed requires 'contract_address' (string) in config_json"),
    ("chainlink", '{"contract_address": "0xabc"}', "chainlink feed requires 'rpc_url' (string) in config_json"),
    ("mempool", '{"ctf_addresses": []}', "mempool feed requires 'rpc_url' (string) in config_json"),
    ("alpaca", '{"symbols": [1, 2]}', "alpaca feed requires 'symbols' (array of strings) in config_json"),
    ("alpaca", '{"symbols": []}', "alpaca feed requires 'symbols' (array of strings) in config_json"),
    ("alpaca", '{"symbols": "AAPL"}', "alpaca feed requires 'symbols' (array of strings) in config_json"),
    ("coinbase", '{"product_ids": [null]}', "coinbase feed requires 'product_ids' (array of strings) in config_json"),
    ("robinhood", "{}", "robinhood feed requires 'symbols' (array of strings) in config_json"),
    ("ibkr", '{"conids": [265598]}', "ibkr feed requires 'conids' (array of strings) in config_json"),
]


@pytest.mark.parametrize("feed_type, config_json, message", REFUSALS)
def test_refusals(engine, feed_type, config_json, message):
    with pytest.raises(ValueError) as e:
        engine.start_feed("f", feed_type, config_json=config_json)
    assert str(e.value) == message
    # Nothing registered: no snapshot, no metrics, no task.
    assert engine.feed_snapshot("f") is None
    assert engine.all_feed_metrics() == {}
    assert engine.is_feed_running("f") is False


@pytest.mark.parametrize("feed_type", ["nws", "calendar", "treasury", "espn", "alpaca"])
@pytest.mark.parametrize("config_json", ["   ", "{", "{'a': 1}", "nul", '{"a": 1} x'])
def test_unreadable_config_json(engine, feed_type, config_json):
    # Blanks are unreadable JSON, not an empty configuration.
    with pytest.raises(ValueError) as e:
        engine.start_feed("f", feed_type, config_json=config_json)
    prefix = f"invalid config_json for {feed_type} feed: "
    assert str(e.value).startswith(prefix)
    assert len(str(e.value)) > len(prefix)  # the JSON reader says what is wrong
    assert engine.all_feed_snapshots() == {}
