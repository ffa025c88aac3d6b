"""The Polymarket book feed end to end, against a fake market channel on
ws-subscriptions-clob.polymarket.com inside the test namespace. These tests skip
outside it."""
import time

import pytest

from fakes import ws_close
from feed_support import wait_for
from ws_support import LoggedFeed, delays, field, start_connected

HOST = "ws-subscriptions-clob.polymarket.com"
ASSET = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
# The book of the worked example: levels as strings, in no particular order.
BOOK = {"event_type": "book", "asset_id": ASSET, "market": "0xabc", "timestamp": "1700000000000", "hash": "0x1",
        "bids": [{"price": "0.40", "size": "100"}, {"price": "0.45", "size": "50"}],
        "asks": [{"price": "0.55", "size": "20"}, {"price": "0.52", "size": "30"}]}


SUBSCRIBE = '{"assets_ids":["%s"],"type":"market"}' % ASSET


def data_sent(ws):
    """What the feed sent on the stream but its heartbeats."""
    return [m for m in ws.received if m != "PING"]


@pytest.fixture
def ws(fake_https):
    return fake_https(HOST).websocket("/ws/market")


def subscribed(engine, ws, asset=ASSET):
    return start_connected(engine, ws, "pm", "polymarket_book", symbol=asset)


def test_book_updates_disconnect_and_stop(engine, ws):
    name = subscribed(engine, ws)
    assert ws.handshakes[0].path == "/ws/market" and ws.handshakes[0].query == ""
    assert data_sent(ws) == [SUBSCRIBE]
    assert engine.orderbook_snapshot(name) is None  # no book before the first one arrives

    before = time.time()
    ws.push([BOOK])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    # Price: the midpoint (0.45 + 0.52) / 2, computed as the feed does it.
    assert (s.price, s.bid, s.ask) == ((0.45 + 0.52) * 0.5, 0.45, 0.52)
    assert s.price == pytest.approx(0.485)
    assert (s.source, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (f"polymarket:{ASSET}", 0.0, 0.0,
                                                                               False)
    assert before <= s.timestamp <= time.time()
    assert engine.feed_metrics(name).last_update_time == s.timestamp
    b = engine.orderbook_snapshot(name)
    assert b.bids() == [(0.45, 50.0), (0.40, 100.0)]
    assert b.asks() == [(0.52, 30.0), (0.55, 20.0)]
    assert (b.source, b.timestamp) == (f"polymarket:{ASSET}", s.timestamp)
    assert engine.all_orderbook_snapshots().keys() == {name}

    # A price change moves the prices and leaves the book as it was.
    ws.push({"market": "0xabc", "price_changes": [{"asset_id": ASSET, "price": "0.5", "size": "10", "side": "BUY",
                                                   "best_bid": "0.47", "best_ask": "0.49"}]})
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    s = engine.feed_snapshot(name)
    assert (s.price, s.bid, s.ask) == ((0.47 + 0.49) * 0.5, 0.47, 0.49)
    assert engine.orderbook_snapshot(name).bids() == [(0.45, 50.0), (0.40, 100.0)]

    ws.drop()
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    assert engine.feed_metrics(name).error_count == 1
    assert ws.wait_for(lambda: ws.connections == 2 and data_sent(ws) == [SUBSCRIBE] * 2)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    ws.push({"last_trade_price": 0.3})
    assert wait_for(lambda: engine.feed_snapshot(name).price == 0.3)

    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_metrics(name).is_connected is False
    assert engine.orderbook_snapshot(name).asks() == [(0.52, 30.0), (0.55, 20.0)]  # the last book stays


# (message, (price, bid, ask), book as (bids, asks) or None for no book written)
APPLIED = [
    (BOOK, (0.485, 0.45, 0.52), ([(0.45, 50.0), (0.40, 100.0)], [(0.52, 30.0), (0.55, 20.0)])),
    # The midpoint wins over a direct price whenever both sides are positive.
    ({**BOOK, "price": 0.50}, (0.485, 0.45, 0.52), ([(0.45, 50.0), (0.40, 100.0)], [(0.52, 30.0), (0.55, 20.0)])),
    ({"price": "0.61"}, (0.61, 0.61, 0.61), None),
    ({"last_trade_price": 0.3}, (0.3, 0.3, 0.3), None),
    ({"event_type": "last_trade_price", "asset_id": ASSET, "price": "0.52", "size": "10", "side": "BUY"},
     (0.52, 0.52, 0.52), None),
    # Bids only: the best bid is the price; the ask list of the book is empty.
    ({"bids": [{"price": "0.40", "size": "5"}]}, (0.40, 0.40, 0.0), ([(0.40, 5.0)], [])),
    # A crossed book is taken as it comes.
    ({"bids": [["0.55", "1"]], "asks": [["0.50", "2"]]}, (0.525, 0.55, 0.50), ([(0.55, 1.0)], [(0.50, 2.0)])),
    # Levels as arrays, numbers or strings; a missing size is 0; prices of 0 or less dropped.
    ({"bids": [[0.3, 7], {"price": 0.2}, {"price": "0"}, {"price": "-0.1", "size": "1"}, ["0.25"]], "asks": []},
     (0.3, 0.3, 0.0), ([(0.3, 7.0), (0.25, 0.0), (0.2, 0.0)], [])),
    # Equal prices keep the message's order.
    ({"asks": [{"price": "0.6", "size": "1"}, {"price": "0.6", "size": "2"}, {"price": "0.5", "size": "3"}]},
     (0.5, 0.0, 0.5), ([], [(0.5, 3.0), (0.6, 1.0), (0.6, 2.0)])),
    # An array of books: the first of this asset (or of none named) with levels wins.
    ([{**BOOK, "asset_id": "other"}, {"bids": [{"price": "0.3", "size": "1"}], "asks": [{"price": "0.4", "size": "1"}]}],
     (0.35, 0.3, 0.4), ([(0.3, 1.0)], [(0.4, 1.0)])),
    ([{"asset_id": ASSET, "bids": []}, {**BOOK, "asset_id": 5}], (0.485, 0.45, 0.52),
     ([(0.45, 50.0), (0.40, 100.0)], [(0.52, 30.0), (0.55, 20.0)])),
    # Price changes: the first element of this asset with a positive best price wins.
    ({"price_changes": [{"asset_id": ASSET, "best_bid": "0", "best_ask": "0"},
                        {"asset_id": "other", "best_bid": "0.1", "best_ask": "0.2"},
                        {"asset_id": ASSET, "best_bid": "0.47", "best_ask": "0.49"}]}, (0.48, 0.47, 0.49), None),
    ({"price_changes": [{"asset_id": ASSET, "best_bid": "0.47", "best_ask": "inf"}]}, (0.47, 0.47, 0.0), None),
    ({"price_changes": [{"asset_id": "other", "best_bid": "0.1"}], "last_trade_price": "0.2"}, (0.2, 0.2, 0.2), None),
    ({"price_changes": [{"asset_id": ASSET, "best_ask": 0.7}], "price": "0.65"}, (0.65, 0.65, 0.7), None),
]


@pytest.mark.parametrize("message, snapshot, book", APPLIED)
def test_applied(engine, ws, message, snapshot, book):
    name = subscribed(engine, ws)
    ws.push(message)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    assert (s.price, s.bid, s.ask) == pytest.approx(snapshot, rel=1e-15)
    assert s.source == f"polymarket:{ASSET}"
    b = engine.orderbook_snapshot(name)
    if book is None:
        assert b is None
    else:
        assert (b.bids(), b.asks()) == book


# Messages that write nothing.
IGNORED = [
    {"price": None, "last_trade_price": 0.3},  # a present "price" wins, and is unusable
    {"price_changes": [{"asset_id": "other", "best_bid": "0.4", "best_ask": "0.5"}]},
    [{"asset_id": ASSET, "bids": []}, {"asks": [{"price": "0"}]}],
    {"bids": [{"price": "inf", "size": "1"}]},  # an infinite best price is refused, with a warning
    {"price": "NaN"},
    {"bids": [], "asks": []},
    {"bids": [{"price": "x", "size": "9"}]},  # a level object without a usable price
    {"price": "abc"},
    {"last_trade_price": [0.5]},
    "not json",
    "PONG",  # the venue's answer to the heartbeat
    b'{"price": "0.5"}',  # a binary frame
    5,
]


@pytest.mark.parametrize("message", IGNORED)
def test_ignored(engine, ws, message):
    name = subscribed(engine, ws)
    ws.push(message)
    ws.push({"price": "0.77"})  # the marker
    assert wait_for(lambda: engine.feed_snapshot(name).price == 0.77)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)  # counted just after the write
    assert engine.orderbook_snapshot(name) is None
    assert engine.feed_metrics(name).error_count == 0


def test_non_finite_values_are_logged(fake_https):
    ws = fake_https(HOST).websocket("/ws/market")
    ws.on_connect = [{"bids": [{"price": "inf", "size": "1"}]}, {"price": "NaN"}]
    feed = LoggedFeed("pm", "polymarket_book", symbol=ASSET, scale=1.0)
    try:
        (bad_side,) = feed.wait_lines("polymarket feed: skipping update with NaN/Inf bid/ask", 1)
        (bad_price,) = feed.wait_lines("polymarket feed: skipping update with NaN/Inf direct price", 1)
        assert "WARN _vantrel::feeds::polymarket_book:" in bad_side and field(bad_side, "feed") == "pm"
        assert field(bad_price, "feed") == "pm"
        (sub,) = feed.wait_lines("DEBUG _vantrel::feeds::polymarket_book: polymarket feed: subscribed", 1)
        assert field(sub, "market") == ASSET
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["updates"] == 0


def test_reconnect_delays_double_to_the_cap_and_reset_by_data(fake_https):
    host = fake_https(HOST)
    feed = LoggedFeed("pm", "polymarket_book", symbol="tok")
    try:
        lines = feed.wait_lines("polymarket feed: reconnecting", 8)
        assert delays(feed)[:8] == [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]
        assert {field(l, "market") for l in lines} == {"tok"}
        # Then the stream exists: the first connection carries a book, the second
        # nothing, the third an unreadable text, the fourth a price. Each ends after
        # 30 s (scaled) of silence. Only data resets the delay.
        per_connection = {1: [BOOK], 2: [], 3: ["not json"], 4: [{"price": "0.5"}]}
        host.websocket("/ws/market", on_connect=lambda n: per_connection.get(n, []))
        idle = feed.wait_lines("polymarket feed 'pm': idle timeout, reconnecting", 4)
        assert "WARN _vantrel::feeds::polymarket_book:" in idle[0]
        lines = feed.matching("polymarket feed")
        first_idle = lines.index(idle[0])
        assert wait_for(lambda: len([l for l in feed.matching("polymarket feed")[first_idle:]
                                     if "feed: reconnecting" in l]) >= 4)
        after = [int(field(l, "delay_ms")) for l in feed.matching("polymarket feed")[first_idle:]
                 if "feed: reconnecting" in l]
        assert after[:4] == [1000, 2000, 4000, 1000]
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["reconnects"] > metrics["errors"] >= 8


def test_a_server_that_accepts_and_closes_at_once_is_retried_ever_more_slowly(fake_https):
    # Every handshake succeeds and the server closes the connection straight away:
    # each wait is twice the last, up to the cap, instead of starting afresh.
    # (Waits a hundred times shorter: the idle limit, 0.3 s, stays well above a close.)
    ws = fake_https(HOST).websocket("/ws/market", on_connect=[ws_close(1011)])
    feed = LoggedFeed("pm", "polymarket_book", symbol="tok", scale=0.01)
    try:
        lines = feed.wait_lines("polymarket feed: reconnecting", 7)
        assert [int(field(l, "delay_ms")) for l in lines[:7]] == [1000, 2000, 4000, 8000, 16000, 30000, 30000]
        # Each of those waits followed an accepted connection.
        assert ws.connections >= 7
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["updates"] == 0 and metrics["reconnects"] >= 7


def test_close_frame_and_stop_during_the_wait(engine, ws, wait_scale):
    name = subscribed(engine, ws)
    ws.push({"price": "0.5"})
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    wait_scale(1e6)  # the wait after the close would last eleven days
    ws.close(1000)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    m = engine.feed_metrics(name)
    assert (m.error_count, m.is_connected) == (0, False)
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_snapshot(name).price == 0.5


def test_heartbeat_every_ten_seconds_answered_pong(engine, ws, wait_scale):
    """The feed sends the text PING every 10 s while connected (here 0.5 s: waits scaled by
    0.05, the idle limit 1.5 s); the venue's PONG keeps a quiet stream open and is neither
    a quote nor an error; a lost connection still counts one error."""
    ws.answer("PING", "PONG")
    wait_scale(0.05)
    started = time.monotonic()
    name = subscribed(engine, ws)
    assert ws.wait_for(lambda: ws.received.count("PING") >= 6, timeout=30)
    pings = ws.received.count("PING")
    assert time.monotonic() - started >= (pings - 1) * 0.5  # never more often than every (scaled) 10 s
    assert ws.received[0] == SUBSCRIBE and set(ws.received[1:]) == {"PING"}
    m = engine.feed_metrics(name)
    assert (m.update_count, m.error_count, m.reconnect_count, m.is_connected) == (0, 0, 0, True)
    assert ws.connections == 1
    s = engine.feed_snapshot(name)
    assert (s.source, s.price) == ("", 0.0) and engine.orderbook_snapshot(name) is None  # nothing written

    ws.push({"price": "0.5"})
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    ws.drop()
    assert ws.wait_for(lambda: ws.connections == 2 and data_sent(ws) == [SUBSCRIBE] * 2)
    seen = ws.received.count("PING")
    assert ws.wait_for(lambda: ws.received.count("PING") >= seen + 2, timeout=30)  # the new connection's
    m = engine.feed_metrics(name)
    assert (m.error_count, m.reconnect_count, m.update_count) == (1, 1, 1)
