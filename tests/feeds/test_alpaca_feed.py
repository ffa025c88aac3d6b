"""The Alpaca feed end to end, against a fake market-data stream on
stream.data.alpaca.markets inside the test namespace. These tests skip outside it."""
import json
import time

import pytest

from feed_support import wait_for
from ws_support import LoggedFeed, delays, field, start_connected, start_on

HOST = "stream.data.alpaca.markets"
AUTHENTICATED = [{"T": "success", "msg": "authenticated"}]
@pytest.fixture
def ws(fake_https):
    w = fake_https(HOST).websocket("/v2/iex")
    w.answer({"action": "auth"}, AUTHENTICATED)
    return w



def config(symbols=("AAPL",), **kw):
    return json.dumps({"symbols": list(symbols), "api_key": "AKID", "api_secret": "SECRET", **kw})


def start(engine, w, **kw):
    return start_on(engine, w, "al", "alpaca", config_json=config(**kw))


def streaming(engine, w, **kw):
    return start_connected(engine, w, "al", "alpaca", config_json=config(**kw))


def trade(symbol="AAPL", p=190.5, s=100, **more):
    return {"T": "t", "S": symbol, "i": 52983525029461, "x": "V", "p": p, "s": s, "c": ["@"],
            "t": "2024-01-02T15:30:00.123Z", "z": "C", **more}


def quote(symbol="AAPL", bp=190.4, ap=190.6, **more):
    return {"T": "q", "S": symbol, "bx": "V", "bp": bp, "bs": 3, "ax": "V", "ap": ap, "as": 4,
            "t": "2024-01-02T15:30:00.124Z", **more}


def test_auth_subscribe_trades_quotes_and_stop(engine, ws):
    name = streaming(engine, ws)
    assert ws.handshakes[0].path == "/v2/iex"
    # Authentication, then the subscription: compact JSON with the members in order. The
    # feed may report itself connected before the fake has recorded the subscription.
    assert ws.wait_for(lambda: len(ws.received) >= 2)
    assert ws.received == ['{"action":"auth","key":"AKID","secret":"SECRET"}',
                           '{"action":"subscribe","trades":["AAPL"],"quotes":["AAPL"]}']

    # One frame: a trade, then a quote of the same symbol.
    ws.push([trade(), quote()])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    sym, feed = engine.feed_snapshot(f"{name}:AAPL"), engine.feed_snapshot(name)
    assert (sym.price, sym.bid, sym.ask, sym.source, sym.last_trade_size, sym.last_trade_is_buy) == \
        (190.5, 190.4, 190.6, "alpaca:AAPL", 100.0, False)
    # The feed's own entry is the (first) symbol's, whole.
    assert (feed.price, feed.bid, feed.ask, feed.source, feed.last_trade_size) == \
        (190.5, 190.4, 190.6, "alpaca:AAPL", 100.0)
    # Stamped on arrival, so the feed's age tells how fresh it is.
    assert feed.timestamp > 0.0 and sym.timestamp > 0.0
    assert 0.0 <= engine.feed_age(name) < 60.0
    assert engine.feed_metrics(name).last_update_time == feed.timestamp

    # A trade carries no side: none is claimed, for a new entry or an old one.
    ws.push([trade(p=191.0, s=5)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    sym = engine.feed_snapshot(f"{name}:AAPL")
    assert (sym.price, sym.bid, sym.ask, sym.last_trade_size, sym.last_trade_is_buy) == \
        (191.0, 190.4, 190.6, 5.0, False)

    # A symbol that was not subscribed gets no entry and changes nothing.
    ws.push([trade("MSFT", p=400.0), quote("MSFT", 399, 401), trade(p=192.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 4)
    assert f"{name}:MSFT" not in engine.all_feed_snapshots()
    assert engine.feed_snapshot(name).price == 192.0

    ws.drop()
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    assert engine.feed_metrics(name).error_count == 1
    assert ws.wait_for(lambda: ws.connections == 2 and len(ws.received) == 4)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    ws.push([quote(bp=1.0, ap=3.0)])
    assert wait_for(lambda: engine.feed_snapshot(name).bid == 1.0)
    assert engine.feed_snapshot(name).price == 192.0  # a quote does not replace a traded price

    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_metrics(name).is_connected is False


def test_every_symbol_when_subscribed_to_all(engine, fake_https):
    w = fake_https(HOST).websocket("/v2/sip")
    w.answer({"action": "auth"}, AUTHENTICATED)
    name = streaming(engine, w, symbols=["*"], data_source="sip")
    assert w.wait_for(lambda: len(w.received) >= 2)  # connected may be reported before the fake records it
    assert w.received[1] == '{"action":"subscribe","trades":["*"],"quotes":["*"]}'
    w.push([trade("TSLA", p=250.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_snapshot(f"{name}:TSLA").price == 250.0


def test_feed_entry_is_the_first_symbols_alone(engine, fake_https):
    # Two symbols: MSFT's trades move MSFT's entry only; the feed's own entry stays
    # AAPL's, never MSFT's price beside AAPL's quote.
    w = fake_https(HOST).websocket("/v2/iex")
    w.answer({"action": "auth"}, AUTHENTICATED)
    name = streaming(engine, w, symbols=["AAPL", "MSFT"])
    w.push([quote("MSFT", 234.1, 234.2), quote("AAPL", 126.6, 126.7), trade("AAPL", p=126.65, s=3),
            trade("MSFT", p=234.15, s=9)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 4)
    aapl, msft, feed = (engine.feed_snapshot(k) for k in (f"{name}:AAPL", f"{name}:MSFT", name))
    assert (msft.price, msft.bid, msft.ask, msft.last_trade_size) == (234.15, 234.1, 234.2, 9.0)
    assert (aapl.price, aapl.bid, aapl.ask, aapl.last_trade_size) == (126.65, 126.6, 126.7, 3.0)
    assert (feed.price, feed.bid, feed.ask, feed.last_trade_size, feed.source, feed.timestamp) == \
        (aapl.price, aapl.bid, aapl.ask, aapl.last_trade_size, aapl.source, aapl.timestamp)


def test_with_every_symbol_the_first_delivered_is_the_feeds(engine, fake_https):
    w = fake_https(HOST).websocket("/v2/sip")
    w.answer({"action": "auth"}, AUTHENTICATED)
    name = streaming(engine, w, symbols=["*"], data_source="sip")
    w.push([trade("TSLA", p=250.0), trade("NVDA", p=900.0), trade("TSLA", p=251.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    assert (engine.feed_snapshot(name).price, engine.feed_snapshot(name).source) == (251.0, "alpaca:TSLA")


def test_trades_make_no_quote(engine, ws):
    # A trade sets the price, not the bid or ask; a quote's zero side stays 0 (no quote).
    name = streaming(engine, ws)
    ws.push([trade(p=190.5)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(f"{name}:AAPL")
    assert (s.price, s.bid, s.ask) == (190.5, 0.0, 0.0)
    ws.push([quote(bp=190.4, ap=0), trade(p=190.6)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    s = engine.feed_snapshot(f"{name}:AAPL")
    assert (s.price, s.bid, s.ask) == (190.6, 190.4, 0.0)


def test_a_quote_first_sets_the_price_until_a_trade(engine, ws):
    name = streaming(engine, ws)
    ws.push([quote(bp=10.0, ap=12.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(f"{name}:AAPL")
    assert (s.price, s.bid, s.ask, s.source) == (11.0, 10.0, 12.0, "")
    ws.push([quote(bp=20.0, ap=22.0)])  # the mid is kept: the price is above zero
    ws.push([trade(p=15.0)])
    ws.push([quote(bp=30.0, ap=32.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 4)
    s = engine.feed_snapshot(f"{name}:AAPL")
    assert (s.price, s.bid, s.ask, s.source) == (15.0, 30.0, 32.0, "alpaca:AAPL")


def test_zero_quotes_leave_the_price_open(engine, ws):
    name = streaming(engine, ws)
    ws.push([quote(bp=0, ap=-0.0)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_snapshot(f"{name}:AAPL").price == 0.0
    ws.push([quote(bp=1, ap=3)])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    assert engine.feed_snapshot(f"{name}:AAPL").price == 2.0


# Elements (or frames) that change nothing.
SKIPPED = [
    [trade(p=0)],
    [trade(p=-1)],
    [quote(bp=-0.01)],
    [quote(ap=-1)],
    [{k: v for k, v in trade().items() if k != "s"}],  # "s" is required
    [trade(p="190.5")],  # a price in a string
    [trade(t=5)],  # "t" as a number
    [quote(bs="3")],
    [{**trade(), "T": "T"}],
    [{**trade(), "T": "trade"}],
    [{k: v for k, v in trade().items() if k != "T"}],
    [["t", "AAPL", 190.5, 100]],  # not an object
    trade(),  # a frame that is no array
    [],
    "not json",
    b'[{"T": "t", "S": "AAPL", "p": 1, "s": 1}]',  # a binary frame
]


@pytest.mark.parametrize("frame", SKIPPED)
def test_skipped(engine, ws, frame):
    name = streaming(engine, ws)
    ws.push(frame)
    ws.push([trade("AAPL", p=77.0)])  # the marker
    assert wait_for(lambda: engine.feed_snapshot(name).price == 77.0)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)  # counted just after the write
    assert engine.feed_metrics(name).error_count == 0


@pytest.mark.parametrize("frame, price", [
    ('[{"T": "t", "S": "AAPL", "p": 1.5, "p": 2.5, "s": 1}]', 2.5),  # the later value of a repeated key
    ([trade(p=3, s=-2, t=None)], 3.0),  # a negative size passes; "t" null is absent
    ([{"T": "x"}, 7, None, trade(p=4)], 4.0),  # the other elements of a frame are still read
])
def test_read(engine, ws, frame, price):
    name = streaming(engine, ws)
    ws.push(frame)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_snapshot(f"{name}:AAPL").price == price


@pytest.mark.parametrize("data_source", ["IEX", "sip2", "a-b", "d\u00e9lai", "../v1"])
def test_invalid_data_source_ends_the_feed(engine, fake_https, data_source):
    fake_https(HOST)
    engine.start_feed("al", "alpaca", config_json=config(data_source=data_source))
    assert wait_for(lambda: not engine.is_feed_running("al"))
    m = engine.feed_metrics("al")
    assert (m.is_connected, m.error_count, m.reconnect_count) == (False, 0, 0)
    # Nothing written: the feed's entry and its symbol's hold the start's zeros.
    snapshots = engine.all_feed_snapshots()
    assert snapshots.keys() == {"al", "al:AAPL"}
    assert all((s.price, s.timestamp, s.source) == (0.0, 0.0, "") for s in snapshots.values())


@pytest.mark.parametrize("answer, ends", [
    ([{"T": "error", "code": 402, "msg": "auth failed"}], True),
    ('{"reason": "unauthorized"}', True),
    ('[{"T": "success", "msg": "no error here"}]', False),  # the bare word does not count
    ('"Error"', False),
    (b"\x01", False),
])
def test_auth_answer(engine, fake_https, answer, ends):
    w = fake_https(HOST).websocket("/v2/iex")
    w.answer({"action": "auth"}, answer)
    name = start(engine, w)
    if ends:
        assert wait_for(lambda: not engine.is_feed_running(name))
        assert w.received == ['{"action":"auth","key":"AKID","secret":"SECRET"}']  # no subscription
        m = engine.feed_metrics(name)
        assert (m.reconnect_count, m.error_count, m.is_connected) == (0, 0, False)
    else:
        assert wait_for(lambda: engine.feed_metrics(name).is_connected)
        assert w.wait_for(lambda: len(w.received) == 2)  # the fake records the subscription in its own time


@pytest.mark.parametrize("answer, ends", [
    ([{"T": "error", "code": 402, "msg": "auth failed"}], True),
    (AUTHENTICATED, False),
])
def test_a_ping_before_the_answer_decides_nothing(engine, fake_https, answer, ends):
    # A ping is no answer to the authentication: the message after it still decides.
    w = fake_https(HOST).websocket("/v2/iex")
    name = start(engine, w)
    assert w.wait_for(lambda: len(w.received) == 1)
    w.ping(b"hb")
    assert w.wait_for(lambda: w.pongs == [b"hb"])
    time.sleep(0.2)
    assert len(w.received) == 1  # no subscription yet
    w.push(answer)
    if ends:
        assert wait_for(lambda: not engine.is_feed_running(name))
        assert len(w.received) == 1
    else:
        assert w.wait_for(lambda: len(w.received) == 2)
        w.push([trade(p=5.0)])
        assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)


def test_a_stream_that_closes_before_answering_is_retried_after_the_wait(engine, fake_https, wait_scale):
    # Each connection is closed once the authentication has come in; every retry
    # waits its turn rather than following at once.
    w = fake_https(HOST).websocket("/v2/iex")
    name = start(engine, w)
    assert w.wait_for(lambda: len(w.received) == 1)
    w.close(1008)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    wait_scale(1e6)  # the next wait (2 s) would last weeks
    assert w.wait_for(lambda: len(w.received) == 2)
    w.close(1008)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 2)
    time.sleep(0.3)
    assert w.connections == 2
    m = engine.feed_metrics(name)
    assert (m.error_count, m.is_connected) == (0, False)
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))


def test_reconnect_delays_and_data_resets_them(fake_https):
    host = fake_https(HOST)
    feed = LoggedFeed("al", "alpaca", config=json.loads(config()))
    try:
        feed.wait_lines("delay_ms=4000", 1)
        failed = feed.matching("alpaca feed: connection failed")
        assert "WARN _vantrel::feeds::alpaca: alpaca feed: connection failed error=" in failed[0]
        # Connections: 1 a trade that is skipped for its zero price, 2 a status
        # message only, 3 a quote; each then ends in silence.
        per_connection = {1: [trade(p=0)], 2: [{"T": "subscription", "trades": ["AAPL"]}], 3: [quote()]}
        # Sent as each connection opens (set as the route is made, so that no connection
        # arrives without it): the first message read after the authentication is its
        # answer, the next one comes after the subscription.
        host.websocket("/v2/iex", on_connect=lambda n: [AUTHENTICATED, per_connection.get(n, [])])
        info = feed.wait_lines("INFO _vantrel::feeds::alpaca: alpaca feed: connected and subscribed", 1)
        assert 'symbols=["AAPL"]' in info[0] and field(info[0], "source") == "iex"
        assert feed.matching("DEBUG _vantrel::feeds::alpaca: alpaca feed: auth successful")
        feed.wait_lines("alpaca feed 'al': idle timeout (60s), reconnecting", 3)
        lines = feed.matching("alpaca feed")
        first_idle = next(i for i, l in enumerate(lines) if "idle timeout" in l)
        before = [int(field(l, "delay_ms")) for l in lines[:first_idle] if "feed: reconnecting" in l]
        assert before[:3] == [1000, 2000, 4000]
        assert wait_for(lambda: len([l for l in feed.matching("alpaca feed")[first_idle:]
                                     if "feed: reconnecting" in l]) >= 3)
        after = [int(field(l, "delay_ms")) for l in feed.matching("alpaca feed")[first_idle:]
                 if "feed: reconnecting" in l]
        assert after[:3] == [1000, 2000, 1000]
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["errors"] == len(before)


def test_invalid_data_source_is_logged(run_logged):
    r = run_logged("""
        import time, _vantrel as vt
        e = vt.Engine()
        e.start_feed("al", "alpaca", config_json='{"symbols": ["AAPL"], "data_source": "Sip"}')
        deadline = time.monotonic() + 10
        while e.is_feed_running("al") and time.monotonic() < deadline:
            time.sleep(0.01)
    """, log="_vantrel::feeds::alpaca=warn")
    assert r.returncode == 0, r.stderr
    (line,) = [l for l in r.stdout.splitlines() if "Alpaca feed" in l]
    assert 'WARN _vantrel::feeds::alpaca: Alpaca feed: invalid data_source, must match [a-z]+ feed="al" ' \
           'data_source="Sip"' in line
    assert "SECRET" not in r.stdout
