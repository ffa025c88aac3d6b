"""Releasing an engine stops its feeds and closes their connections: after engines
with running feeds are dropped, this process holds no socket to the fakes any more
(read from /proc/self/fd and /proc/net/tcp*). Inside the test namespace only."""
import gc
import json

import pytest

import _vantrel as vt
from fakes import resp
from fakes.hosts import PORTS
from fakes.venues import robinhood
from feed_support import wait_for

ENGINES = 10


def sockets_to(ports):
    """The TCP sockets of this process whose peer listens on one of `ports`."""
    import os

    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            mine.add(int(target[len("socket:["):-1]))
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            remote_port = int(cols[2].rsplit(":", 1)[1], 16)
            if remote_port in ports and int(cols[9]) in mine:
                count += 1
    return count


def polled(host, path, answer, feed_type, **start):
    def setup(fake_https):
        fake = fake_https(host)
        fake.route("GET", path, answer, prefix=True)
        return lambda: len(fake.requests)
    return feed_type, start, setup


def streamed(host, path, feed_type, **start):
    def setup(fake_https):
        ws = fake_https(host).websocket(path)
        return lambda: ws.connections
    return feed_type, start, setup


# (feed type, start_feed arguments, setup(fake_https) -> a callable counting the
#  requests or connections the fake has had)
KINDS = {
    "robinhood": polled("trading.robinhood.com", "/api/v1/crypto/marketdata/best_bid_ask/",
                        resp(200, json={"results": [{"symbol": "BTC-USD", "price": "1.5"}]}), "robinhood",
                        config_json=json.dumps({"symbols": ["BTC-USD", "ETH-USD"], "api_key": robinhood.API_KEY,
                                                "api_secret": robinhood.PRIVATE_KEY})),
    "ibkr": polled("api.ibkr.com", "/v1/api/iserver/marketdata/snapshot", resp(200, json=[]), "ibkr",
                   config_json=json.dumps({"conids": ["1"], "access_token": "t"})),
    "rest": polled("api.example.com", "/p", resp(200, json={"price": 1.0}), "rest", url="https://api.example.com/p",
                   interval=0.05),
    "rest_json_path": polled("data.example.com", "/j", resp(200, json={"a": 1.0}), "rest_json_path",
                             config_json=json.dumps({"url": "https://data.example.com/j", "price_path": "a",
                                                     "interval": 0.05})),
    "binance_ws": streamed("stream.binance.com", "/stream", "binance_ws", symbol="BTCUSDT"),
    "polymarket_book": streamed("ws-subscriptions-clob.polymarket.com", "/ws/market", "polymarket_book",
                                symbol="tok"),
}


@pytest.mark.parametrize("kind", KINDS)
def test_dropped_engines_leave_no_connection_behind(fake_https, kind):
    feed_type, start, setup = KINDS[kind]
    reached = setup(fake_https)
    gc.collect()
    before = sockets_to(PORTS)
    for i in range(ENGINES):
        e = vt.Engine()
        e.start_feed("f", feed_type, **start)
        # Connected: a request answered (polled kinds), or a stream open.
        assert wait_for(lambda: reached() > i), kind
        if feed_type in ("binance_ws", "polymarket_book"):
            assert wait_for(lambda: e.feed_metrics("f").is_connected)
        else:
            assert wait_for(lambda: e.feed_metrics("f").update_count + e.feed_metrics("f").error_count >= 1)
        assert sockets_to(PORTS) > before  # the connection is there while the feed runs
        del e
        gc.collect()
    assert wait_for(lambda: sockets_to(PORTS) <= before, 5.0), (kind, sockets_to(PORTS), before)
