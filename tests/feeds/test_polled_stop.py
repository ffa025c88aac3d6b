"""Every polled feed kind ends on stop_feed while it waits, long before its wait would
be over, and leaves its feed disconnected. The waits run a thousand times longer
here, so that only the stop can end them."""
import json

import pytest

from fakes import resp
from fakes.venues import robinhood
from feed_support import wait_for


RPC_URL = "https://rpc.example.com/eth"

# (feed_type, start_feed arguments)
KINDS = [
    ("kalshi_book", {"symbol": "KXBTC-24DEC-T100"}),
    ("predictit", {"config_json": {"market_id": 7456}}),
    ("manifold", {"config_json": {"slug": "will-it-rain"}}),
    ("espn", {"config_json": {"sport": "football", "league": "nfl"}}),
    ("nws", {"config_json": {"office": "OKX", "grid_x": 1, "grid_y": 2}}),
    ("nws", {"config_json": {"mode": "alerts", "state": "CA"}}),
    ("chainlink", {"config_json": {"contract_address": "0xab", "rpc_url": RPC_URL}}),
    ("mempool", {"config_json": {"rpc_url": RPC_URL}}),
    ("robinhood", {"config_json": {"symbols": ["BTC-USD"], "api_key": robinhood.API_KEY,
                                   "api_secret": robinhood.PRIVATE_KEY}}),
    ("ibkr", {"config_json": {"conids": ["4391"]}}),
    ("calendar", {"config_json": {"events_json": "[]"}}),
    ("calendar", {"config_json": {"api_url": "https://calendar.example.com/events"}}),
    ("treasury", {"config_json": {}}),
]


@pytest.mark.parametrize("feed_type, args", KINDS, ids=[f"{k}-{i}" for i, (k, _) in enumerate(KINDS)])
def test_stop_ends_the_wait(engine, fake_https, wait_scale, feed_type, args):
    # The two kinds that ask at once get a quick answer; the others never reach a request.
    fake_https("trading.robinhood.com").route(
        "GET", "/api/v1/crypto/marketdata/best_bid_ask/", resp(200, json={"results": [{"symbol": "BTC-USD",
                                                                                       "price": 2.5}]}))
    fake_https("api.ibkr.com").route(
        "GET", "/v1/api/iserver/marketdata/snapshot", resp(200, json=[{"conid": 4391, "31": 2.5}]))
    hosts = [fake_https(h) for h in ("www.predictit.org", "api.manifold.markets", "site.api.espn.com",
                                     "api.weather.gov", "rpc.example.com", "calendar.example.com",
                                     "api.stlouisfed.org", "api.elections.kalshi.com")]
    wait_scale(1000.0)
    kwargs = dict(args)
    if "config_json" in kwargs:
        kwargs["config_json"] = json.dumps(kwargs["config_json"])
    engine.start_feed("f", feed_type, **kwargs)
    assert wait_for(lambda: engine.feed_metrics("f").is_connected)
    if feed_type in ("robinhood", "ibkr"):
        assert wait_for(lambda: engine.feed_metrics("f").update_count == 1)
    engine.stop_feed("f")
    assert wait_for(lambda: not engine.is_feed_running("f"), timeout=10.0)
    assert engine.feed_metrics("f").is_connected is False
    assert all(h.requests == [] for h in hosts)  # the stop came during the first wait


# Kinds whose request goes out after one short interval, to a host that never answers.
HANGING = [
    ("rest", {"url": "https://api.example.com/hang"}),
    ("rest_json_path", {"config_json": {"url": "https://api.example.com/hang", "price_path": "p"}}),
]


@pytest.mark.parametrize("feed_type, args", HANGING, ids=[k for k, _ in HANGING])
def test_stop_aborts_a_request_in_flight(engine, fake_https, feed_type, args):
    host = fake_https("api.example.com")
    host.route("GET", "/hang", resp(200, json={"p": 1.0}, delay=60))
    kwargs = dict(args)
    if "config_json" in kwargs:
        kwargs["config_json"] = json.dumps(kwargs["config_json"])
    engine.start_feed("h", feed_type, interval=0.05, **kwargs)
    assert host.wait_for(lambda: len(host.requests_to("GET", "/hang")) == 1)
    engine.stop_feed("h")
    # The request's own time-out is 10 s; the stop ends it (and the task) long before.
    assert wait_for(lambda: not engine.is_feed_running("h"), timeout=5.0)
    assert len(host.requests_to("GET", "/hang")) == 1
    assert engine.feed_snapshot("h").price == 0.0
    assert engine.feed_metrics("h").error_count == 0  # the cut-short request is no failure of the source
