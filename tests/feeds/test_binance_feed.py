"""The Binance feed end to end, against a fake combined stream on
stream.binance.com:9443 inside the test namespace (verified TLS, nothing leaves
loopback). These tests skip outside the namespace; scripts/test.sh runs them inside it."""
import itertools
import json
import time

import pytest

from feed_support import wait_for
from ws_support import LoggedFeed, delays, field, start_connected

HOST = "stream.binance.com"
QUERY = "streams=btcusdt@trade/btcusdt@bookTicker/btcusdt@ticker"
_names = itertools.count()


@pytest.fixture
def ws(fake_https):
    return fake_https(HOST).websocket("/stream")


def msg(stream, data):
    return {"stream": stream, "data": data}


def trade(**data):
    return msg("btcusdt@trade", data)


def book(b, a):
    return msg("btcusdt@bookTicker", {"u": 400900217, "s": "BTCUSDT", "b": b, "B": "31.2", "a": a, "A": "40.6"})


def ticker(v):
    return msg("btcusdt@ticker", {"e": "24hrTicker", "s": "BTCUSDT", "v": v, "q": "18"})


def connected(engine, ws, symbol="BTCUSDT"):
    """Starts a feed of a new name and waits for its connection; returns the name."""
    name = f"bn{next(_names)}"
    before = ws.connections
    engine.start_feed(name, "binance_ws", symbol=symbol)
    assert ws.wait_for(lambda: ws.connections == before + 1 and ws.open_count() == 1)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    return name


def fields(s):
    return (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy)


def test_stream_updates_disconnects_and_stop(engine, ws):
    name = connected(engine, ws)
    (hs,) = ws.handshakes
    assert (hs.path, hs.query, hs.headers["host"]) == ("/stream", QUERY, "stream.binance.com:9443")
    assert engine.orderbook_snapshot(name) is None  # this kind keeps no book

    # A sell (the buyer was the maker) at 65000.5; the first trade also fills bid and ask.
    ws.push(trade(e="trade", s="BTCUSDT", t=12345, p="65000.50", q="0.25", T=1700000000123, m=True, M=True))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    assert fields(s) == (65000.5, 65000.5, 65000.5, 0.0, 0.25, False)
    assert (s.source, s.timestamp) == ("binance:btcusdt", 1700000000.123)
    assert engine.feed_metrics(name).last_update_time == 1700000000.123

    ws.push(book("64999.9", "65000.1"))
    ws.push(ticker("12345.678"))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    s = engine.feed_snapshot(name)
    # The book ticker sets bid and ask but not the traded price; the ticker the volume.
    assert fields(s) == (65000.5, 64999.9, 65000.1, 12345.678, 0.25, False)
    assert s.source == "binance:btcusdt"
    # Each write is stamped on arrival, so the age is small and never negative.
    assert 0.0 <= engine.feed_age(name) < 60.0
    assert ws.received == []  # the streams are named in the URL; nothing is sent

    # A lost connection is a read error: counted, then a reconnect, and the stream resumes.
    ws.drop()
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    m = engine.feed_metrics(name)
    assert m.error_count == 1 and m.last_error
    assert ws.wait_for(lambda: ws.connections == 2 and ws.open_count() == 1)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    ws.push(trade(p="65100", q="1", T=1700000001000, m=False))
    assert wait_for(lambda: engine.feed_snapshot(name).price == 65100.0)
    assert engine.feed_snapshot(name).last_trade_is_buy is True
    assert engine.feed_snapshot(name).bid == 64999.9  # later trades leave bid and ask alone

    # A close frame ends the connection without an error.
    ws.close(1000)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 2)
    assert engine.feed_metrics(name).error_count == 1
    assert ws.wait_for(lambda: ws.connections == 3 and ws.open_count() == 1)

    engine.stop_feed(name)
    assert engine.feed_metrics(name).is_connected is False
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert ws.wait_for(lambda: ws.open_count() == 0)
    assert engine.feed_snapshot(name).price == 65100.0  # the last values stay readable


def test_symbol_is_lower_cased_in_the_url_and_the_label(engine, ws):
    name = connected(engine, ws, symbol="EthBtc")
    assert ws.handshakes[-1].query == "streams=ethbtc@trade/ethbtc@bookTicker/ethbtc@ticker"
    ws.push(msg("ETHBTC@trade", {"p": "0.05", "q": "2"}))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_snapshot(name).source == "binance:ethbtc"


def settle(engine, ws, name, messages, marker, done):
    """Pushes `messages`, then `marker`; returns once `done(snapshot)` shows the
    marker and the metrics have counted it (the snapshot is written just before the
    count), so every message before it has been handled and counted."""
    for m in messages:
        ws.push(m)
    ws.push(marker)
    assert wait_for(lambda: done(engine.feed_snapshot(name)))
    stamp = engine.feed_snapshot(name).timestamp
    assert wait_for(lambda: engine.feed_metrics(name).last_update_time >= stamp)


# (trade payload, (price, bid, ask, last_trade_size, last_trade_is_buy, timestamp)) of applied trades
TRADES = [
    ({"p": "101.5", "q": "2", "T": 250, "m": False}, (101.5, 101.5, 101.5, 2.0, True, 0.25)),
    ({"p": "101.5", "q": "2", "T": 250, "m": True}, (101.5, 101.5, 101.5, 2.0, False, 0.25)),
    # "m" null counts as absent: a buy.
    ({"p": "1e2", "q": "-3", "m": None}, (100.0, 100.0, 100.0, -3.0, True, None)),
    ({"p": "7", "q": "abc", "T": 1.5}, (7.0, 7.0, 7.0, 0.0, True, 0.0015)),
    ({"p": "7", "q": "inf"}, (7.0, 7.0, 7.0, 0.0, True, None)),
    ({"p": "+7", "q": "NaN"}, (7.0, 7.0, 7.0, 0.0, True, None)),
    # Other keys are skipped; the array form holds the four fields by position.
    ({"e": "trade", "p": "3", "q": "1", "x": [1, 2]}, (3.0, 3.0, 3.0, 1.0, True, None)),
    (["9", "4", 5000, True], (9.0, 9.0, 9.0, 4.0, False, 5.0)),
    (["9", "4", None, None], (9.0, 9.0, 9.0, 4.0, True, None)),
]


@pytest.mark.parametrize("data, expected", TRADES)
def test_trade_applied(engine, ws, data, expected):
    name = connected(engine, ws)
    before = time.time()
    ws.push(msg("btcusdt@trade", data))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    *values, stamp = expected
    assert (s.price, s.bid, s.ask, s.last_trade_size, s.last_trade_is_buy) == tuple(values)
    if stamp is None:
        # A trade without its own time is stamped when it arrives.
        assert before <= s.timestamp <= time.time()
    else:
        assert s.timestamp == stamp
    assert engine.feed_metrics(name).last_update_time == s.timestamp


# Trade payloads that change nothing.
IGNORED_TRADES = [
    {"p": "0", "q": "1"},
    {"p": "-1", "q": "1"},
    {"p": "nan", "q": "1"},
    {"p": "inf", "q": "1"},
    {"p": "abc", "q": "1"},
    {"p": " 5", "q": "1"},  # no blanks around the number
    {"q": "1"},  # "p" is required
    {"p": "5"},  # and so is "q"
    {"p": 5, "q": "1"},  # numbers come as text
    {"p": "5", "q": "1", "T": "250"},  # the time as a number
    {"p": "5", "q": "1", "m": "true"},
    ["5", "1", 250],  # the array form needs all four positions
    ["5", "1", 250, True, 0],
    "5",
    None,
]


@pytest.mark.parametrize("data", IGNORED_TRADES)
def test_trade_ignored(engine, ws, data):
    name = connected(engine, ws)
    settle(engine, ws, name, [msg("btcusdt@trade", data)], ticker("777"), lambda s: s.volume_24h == 777.0)
    assert engine.feed_metrics(name).update_count == 1  # the marker only
    assert engine.feed_snapshot(name).price == 0.0


# (book-ticker payload, (bid, ask, price)) after a trade at 10 has set the price
BOOKS = [
    ({"b": "9.5", "a": "10.5"}, (9.5, 10.5, 10.0)),
    ({"b": "0", "a": "-0"}, (0.0, -0.0, 10.0)),
    (["9", "11"], (9.0, 11.0, 10.0)),
]


@pytest.mark.parametrize("data, expected", BOOKS)
def test_book_ticker_after_a_trade(engine, ws, data, expected):
    name = connected(engine, ws)
    ws.push(trade(p="10", q="1", T=1000))
    ws.push(msg("btcusdt@bookTicker", data))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    s = engine.feed_snapshot(name)
    assert (s.bid, s.ask, s.price) == expected
    assert s.source == "binance:btcusdt"  # only trades set the label


def test_book_ticker_sets_the_price_only_while_there_is_none(engine, ws):
    name = connected(engine, ws)
    ws.push(book("0.4", "0.6"))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    assert (s.price, s.bid, s.ask, s.source) == (0.5, 0.4, 0.6, "")
    ws.push(book("0.8", "1.0"))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    s = engine.feed_snapshot(name)
    assert (s.price, s.bid, s.ask) == (0.5, 0.8, 1.0)  # the stored mid stays


@pytest.mark.parametrize("data", [
    {"b": "-0.1", "a": "1"}, {"b": "1", "a": "inf"}, {"b": "nan", "a": "1"}, {"b": "1"}, {"b": 1, "a": "2"},
    ["1", "2", "3"],
])
def test_book_ticker_ignored(engine, ws, data):
    name = connected(engine, ws)
    settle(engine, ws, name, [msg("btcusdt@bookTicker", data)], ticker("777"), lambda s: s.volume_24h == 777.0)
    assert engine.feed_metrics(name).update_count == 1
    s = engine.feed_snapshot(name)
    assert (s.bid, s.ask, s.price) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("v, volume", [("0", 0.0), ("12.5", 12.5), ("1E3", 1000.0)])
def test_ticker_applied(engine, ws, v, volume):
    name = connected(engine, ws)
    ws.push(ticker("5"))
    ws.push(ticker(v))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    s = engine.feed_snapshot(name)
    assert s.volume_24h == volume and s.price == 0.0


@pytest.mark.parametrize("data", [{"v": "-5"}, {"v": "inf"}, {"v": "x"}, {"q": "1"}, {"v": 5}, []])
def test_ticker_ignored(engine, ws, data):
    name = connected(engine, ws)
    settle(engine, ws, name, [msg("btcusdt@ticker", data)], book("1", "3"), lambda s: s.bid == 1.0)
    assert engine.feed_metrics(name).update_count == 1
    assert engine.feed_snapshot(name).volume_24h == 0.0


# Frames that are dropped whole: not a combined message, or another stream.
DROPPED_FRAMES = [
    "not json",
    json.dumps(trade(p="5", q="1")) + " x",  # only blanks may follow the value
    '{"stream": "btcusdt@trade", "stream": "btcusdt@trade", "data": {"p": "5", "q": "1"}}',  # "stream" twice
    '{"stream": "btcusdt@trade", "data": {"p": "5", "q": "1"}, "data": {"p": "6", "q": "1"}}',
    json.dumps({"data": {"p": "5", "q": "1"}}),
    json.dumps({"stream": "btcusdt@trade"}),
    json.dumps({"stream": "btcusdt@trade", "data": None}),
    json.dumps(["btcusdt@trade"]),
    json.dumps({"stream": 5, "data": {"p": "5", "q": "1"}}),
    json.dumps(msg("btcusdt@depth", {"p": "5", "q": "1"})),
    json.dumps(msg("ethusdt@trade", {"p": "5", "q": "1"})),
    json.dumps(msg("btcusdt@trade ", {"p": "5", "q": "1"})),
    json.dumps(msg("btcusdt@aggTrade", {"p": "5", "q": "1"})),
    b'{"stream": "btcusdt@trade", "data": {"p": "5", "q": "1"}}',  # a binary frame
]


@pytest.mark.parametrize("frame", DROPPED_FRAMES)
def test_frame_dropped(engine, ws, frame):
    name = connected(engine, ws)
    settle(engine, ws, name, [frame], ticker("777"), lambda s: s.volume_24h == 777.0)
    assert engine.feed_metrics(name).update_count == 1
    assert engine.feed_snapshot(name).price == 0.0
    assert engine.feed_metrics(name).error_count == 0  # nothing is counted


# Frames that are read: the stream name compared after lower-casing, the array
# form, trailing blanks, a repeated key inside "data" (the last one counts).
@pytest.mark.parametrize("frame, price", [
    (json.dumps(msg("BTCUSDT@TRADE", {"p": "5", "q": "1"})), 5.0),
    (json.dumps(["btcusdt@trade", {"p": "5", "q": "1"}]), 5.0),
    (json.dumps(trade(p="5", q="1")) + " \t\r\n", 5.0),
    ('{"stream": "btcusdt@trade", "data": {"p": "5", "q": "1", "p": "6"}}', 6.0),
    # Unicode lower-casing: the Kelvin sign becomes "k" (the book ticker's mid is the price).
    (json.dumps(msg("BTCUSDT@BOO\u212aTICKER", {"b": "4", "a": "6"}), ensure_ascii=False), 5.0),
])
def test_frame_read(engine, ws, frame, price):
    name = connected(engine, ws)
    ws.push(frame)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_snapshot(name).price == price


def test_a_burst_is_applied_whole_and_in_order(engine, ws):
    # Thousands of messages sent back to back as the connection opens, so that many
    # arrive in one network read and are handed over one after another: the three
    # streams in turn, dropped frames between them, and one large message.
    frames, applied = [], 0
    last = {}
    for i in range(3000):
        if i % 7 == 6:
            frames.append("not json" if i % 2 else json.dumps(msg("btcusdt@depth", {"p": "1", "q": "1"})))
            continue
        kind = i % 3
        if kind == 0:
            data = {"p": f"{100 + i}.5", "q": f"{i % 13}", "T": 1_700_000_000_000 + i, "m": i % 2 == 0}
            if i == 1500:
                data["pad"] = "x" * 100_000
            frames.append(json.dumps(trade(**data)))
            last["trade"] = (100 + i + 0.5, float(i % 13), i % 2 != 0)
        elif kind == 1:
            frames.append(json.dumps(book(f"{i}.25", f"{i}.75")))
            last["book"] = (i + 0.25, i + 0.75)
        else:
            frames.append(json.dumps(ticker(f"{i}.125")))
            last["volume"] = i + 0.125
        applied += 1
    ws.on_connect = frames
    name = connected(engine, ws)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == applied)
    s = engine.feed_snapshot(name)
    assert (s.price, s.last_trade_size, s.last_trade_is_buy) == last["trade"]
    assert (s.bid, s.ask, s.volume_24h) == (*last["book"], last["volume"])
    m = engine.feed_metrics(name)
    assert (m.update_count, m.error_count, m.reconnect_count) == (applied, 0, 0)


def test_reconnect_delays_double_to_the_cap(fake_https):
    # No stream at the path: every attempt fails its handshake.
    fake_https(HOST)
    feed = LoggedFeed("bn", "binance_ws", symbol="BTCUSDT")
    try:
        lines = feed.wait_lines("binance feed: reconnecting", 9)
        assert delays(feed)[:9] == [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]
        assert {field(l, "symbol") for l in lines} == {"btcusdt"}
        failed = feed.matching("binance feed: connection failed")
        assert "WARN _vantrel::feeds::binance:" in failed[0] and field(failed[0], "symbol") == "btcusdt"
        assert "404" in failed[0]  # the client's error names the declined upgrade
        metrics = feed.stop()
    finally:
        feed.close()
    # Each failed attempt counts one error and one reconnect.
    assert metrics["errors"] == metrics["reconnects"] >= 9
    assert metrics["running"] is False


def test_text_resets_the_delay_and_silence_ends_a_connection(fake_https):
    host = fake_https(HOST)
    feed = LoggedFeed("bn", "binance_ws", symbol="BTCUSDT")
    try:
        # Attempts fail until the stream exists; then the first connection carries
        # one unreadable text, the second nothing, the third a book ticker. Each
        # ends after 30 s (scaled) of silence.
        feed.wait_lines("delay_ms=4000", 1)
        per_connection = {1: ["not json"], 2: [], 3: [book("1", "2")]}
        host.websocket("/stream", on_connect=lambda n: per_connection.get(n, []))

        def split():
            lines = feed.matching("binance feed")
            idle = [i for i, l in enumerate(lines) if "idle timeout" in l]
            first = idle[0] if idle else len(lines)
            waits = [(i, int(field(l, "delay_ms"))) for i, l in enumerate(lines) if "reconnecting" in l
                     and "idle" not in l]
            return [d for i, d in waits if i < first], [d for i, d in waits if i > first], lines[first:]

        assert wait_for(lambda: len(split()[1]) >= 3, 30), "\n".join(feed.lines[-40:])
        before, after, rest = split()
        assert before[-1] >= 4000
        # Each connection ended in silence, then waited: text (even unreadable)
        # resets the delay, a silent connection leaves it doubled.
        assert after[:3] == [1000, 2000, 1000]
        assert "WARN _vantrel::feeds::binance: binance feed 'bn': idle timeout, reconnecting" in rest[0]
        metrics = feed.stop()
    finally:
        feed.close()
    # Only the failed attempts count errors: silence does not.
    assert metrics["errors"] == len(before)
    assert metrics["updates"] >= 1


def test_pings_keep_a_quiet_connection(engine, ws, wait_scale):
    wait_scale(0.05)  # the 30 s of silence become 1.5 s
    name = connected(engine, ws)
    for _ in range(30):  # 3 s of pings, one every 0.1 s, and no data
        ws.ping(b"hb")
        time.sleep(0.1)
    m = engine.feed_metrics(name)
    assert (m.reconnect_count, ws.connections, m.is_connected) == (0, 1, True)
    # Silence then ends the connection: a reconnect, not an error.
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count >= 1)
    assert engine.feed_metrics(name).error_count == 0


def test_stop_during_the_back_off_wait(engine, fake_https, wait_scale):
    fake_https(HOST)  # no stream: the attempt fails and the feed waits
    wait_scale(1e6)  # the 1 s wait would last eleven days
    engine.start_feed("bn", "binance_ws", symbol="BTCUSDT")
    assert wait_for(lambda: engine.feed_metrics("bn").reconnect_count == 1)
    engine.stop_feed("bn")
    assert wait_for(lambda: not engine.is_feed_running("bn"))
    assert engine.feed_metrics("bn").is_connected is False



def nested_frame(levels, inner="[]"):
    """A trade whose "data" holds, besides "p" and "q", arrays nested so that the whole
    frame is `levels` deep (the frame's own object and "data" being two of them)."""
    depth = levels - 2
    return ('{"stream": "btcusdt@trade", "data": {"x": ' + "[" * (depth - 1) + inner + "]" * (depth - 1) +
            ', "p": "5", "q": "1"}}')


@pytest.mark.parametrize("levels, read", [(512, True), (513, False), (8_000_000, False)])
def test_nesting_limit(engine, ws, levels, read):
    import resource
    name = connected(engine, ws)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    settle(engine, ws, name, [nested_frame(levels)], ticker("777"), lambda s: s.volume_24h == 777.0)
    m = engine.feed_metrics(name)
    if read:
        assert (m.update_count, m.error_count, engine.feed_snapshot(name).price) == (2, 0, 5.0)
    else:
        # Refused as soon as the limit is passed, and counted; the connection stays.
        assert (m.update_count, m.error_count, engine.feed_snapshot(name).price) == (1, 1, 0.0)
        # The 513th opening bracket is the first one refused.
        frame = nested_frame(levels)
        at = [i for i, c in enumerate(frame[:2000]) if c in "[{"][512]
        assert m.last_error == f"JSON nesting deeper than 512 levels at byte {at}"
        assert (ws.connections, m.reconnect_count, m.is_connected) == (1, 0, True)
    # A 16 MB message nested all the way down is refused without building it.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 200 * 1024


def repeating(levels):
    """Objects nested `levels` deep, each giving its key twice."""
    return '{"k": 1, "k": ' * levels + "1" + "}" * levels


def test_large_message_of_repeated_keys_in_deep_objects(engine, ws):
    # About 3.6 MB of objects nested 200 deep that repeat their keys, sent to two
    # feeds at once: each reads it in one pass (the last of a repeated key counts
    # inside "data"), and both go on with the next message well within the wait
    # (a reader that spelled out the path of every repeat took minutes).
    first = start_connected(engine, ws, "bnr", "binance_ws", symbol="BTCUSDT")
    second = start_connected(engine, ws, "bnr", "binance_ws", symbol="BTCUSDT")
    body = "[" + ", ".join([repeating(200)] * 1200) + "]"
    frame = '{"stream": "btcusdt@trade", "data": {"x": ' + body + ', "p": "5", "q": "1", "p": "6"}}'
    assert len(frame) > 3_500_000
    ws.push(frame)
    ws.push(ticker("777"))
    for name in (first, second):
        assert wait_for(lambda: engine.feed_snapshot(name).volume_24h == 777.0)
        m = engine.feed_metrics(name)
        assert (m.update_count, m.error_count, engine.feed_snapshot(name).price) == (2, 0, 6.0)
