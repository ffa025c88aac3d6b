"""The REST and JSON-path feeds end to end, against fake HTTPS servers on the neutral
test host names of the network namespace (verified TLS, nothing leaves loopback).
These tests skip outside the namespace; scripts/test.sh runs them inside it."""
import time

import pytest

from fakes import resp
from feed_support import wait_for

HOST = "api.example.com"
MARKER = {"price": 7.0}  # a good answer that tells a test its case has been handled


@pytest.fixture
def fake(fake_https):
    return fake_https(HOST)


def gets(fake, path):
    return len(fake.requests_to("GET", path))


def test_one_poll_updates_the_snapshot(engine, fake, wait_scale):
    # The first answer is held back for a moment; meanwhile the waits are stretched so
    # that the feed polls exactly once.
    fake.route("GET", "/price", resp(200, json={"price": 101.5}, delay=1.0))
    engine.start_feed("btc", "rest", url=f"https://{HOST}/price", interval=0.05)
    assert fake.wait_for(lambda: gets(fake, "/price") == 1)
    wait_scale(1e6)
    before = time.time()
    assert wait_for(lambda: engine.feed_metrics("btc").update_count == 1)
    after = time.time()

    s = engine.feed_snapshot("btc")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == \
        (101.5, 0.0, 0.0, 0.0, 0.0, False)
    assert s.source == "btc"
    assert before - 1.0 <= s.timestamp <= after
    m = engine.feed_metrics("btc")
    assert (m.update_count, m.error_count, m.last_error, m.is_connected) == (1, 0, "", True)
    assert m.last_update_time == s.timestamp
    # The age is the wall clock minus the snapshot's time.
    t0 = time.time()
    age = engine.feed_age("btc")
    t1 = time.time()
    assert t0 - s.timestamp <= age <= t1 - s.timestamp
    assert engine.all_feed_snapshots()["btc"].price == 101.5

    # The request: a plain GET of the URL with no headers of the feed's own.
    req = fake.requests_to("GET", "/price")[0]
    assert req.query == "" and req.body == b""
    assert "authorization" not in req.headers

    engine.stop_feed("btc")
    assert engine.feed_metrics("btc").is_connected is False
    assert wait_for(lambda: not engine.is_feed_running("btc"))
    assert gets(fake, "/price") == 1
    assert engine.feed_snapshot("btc").price == 101.5  # the last values stay readable


# (answer, snapshot (price, bid, ask, volume_24h)) of answers that the REST feed publishes
PUBLISHED = [
    (resp(200, json={"price": 0.62, "bid": 0.61, "ask": 0.63, "volume": 12345}), (0.62, 0.61, 0.63, 12345.0)),
    # Anything but a number is no value: strings, null, arrays.
    (resp(200, json={"price": 1, "bid": "0.5", "ask": None, "volume": [1]}), (1.0, 0.0, 0.0, 0.0)),
    # Negative side values stay as they are; other members are ignored.
    (resp(200, json={"price": 3, "bid": -1, "last": 9}), (3.0, -1.0, 0.0, 0.0)),
    # The status is not examined.
    (resp(500, json={"price": 2.5}), (2.5, 0.0, 0.0, 0.0)),
    # Integers beyond 2**53 go to the nearest float.
    (resp(200, body='{"price": 9007199254740993}'), (9007199254740992.0, 0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("answer, values", PUBLISHED)
def test_rest_published(engine, fake, answer, values):
    fake.route("GET", "/q", answer)
    engine.start_feed("f", "rest", url=f"https://{HOST}/q", interval=0.02)
    assert wait_for(lambda: engine.feed_metrics("f").update_count >= 1)
    s = engine.feed_snapshot("f")
    assert (s.price, s.bid, s.ask, s.volume_24h) == values
    m = engine.feed_metrics("f")
    assert (m.error_count, m.last_error) == (0, "")


# (answer, errors counted, text that last_error starts with) of answers that publish nothing
SKIPPED = [
    (resp(200, json={"price": "101.5"}), 0, ""),  # a price in a string is a missing price
    (resp(200, json={"price": 0}), 0, ""),
    (resp(200, json={"price": -3.5}), 0, ""),
    (resp(200, json={"bid": 1.0}), 0, ""),
    (resp(200, body="5"), 0, ""),  # a document that is not an object has no price
    (resp(200, body="[1, 2]"), 0, ""),
    # The status is not examined: an error page that is not JSON fails as a parse failure.
    (resp(502, body="<html>bad gateway</html>"), 1, "[json.exception.parse_error"),
    (resp(503, body="down for maintenance"), 1, "[json.exception.parse_error"),
    (resp(200, body="<html>fine</html>"), 1, "[json.exception.parse_error"),
    (resp(200, body=""), 1, "[json.exception.parse_error"),
    # Nesting is refused past 512 levels, before anything is built.
    (resp(200, body="[" * 200_000 + "]" * 200_000), 1, "JSON nesting deeper than 512 levels at byte 512"),
    (resp(200, body=b"[" * 5_000_000 + b"]" * 5_000_000), 1, "JSON nesting deeper than 512 levels at byte 512"),
    (resp(200, body='{"a": ' * 600 + '{"price": 1}' + "}" * 600), 1, "JSON nesting deeper than 512 levels"),
    (resp(200, disconnect=True), 1, ""),  # the poll fails
    (resp(200, body=b" " * 10_000_001), 0, ""),  # over the 10 MB limit: skipped, not counted
]


@pytest.mark.parametrize("answer, errors, last_error", SKIPPED)
def test_rest_skipped(engine, fake, answer, errors, last_error):
    # The case answers first; a good answer follows, and once it shows the case is done.
    fake.route("GET", "/q", [answer, resp(200, json=MARKER)])
    engine.start_feed("f", "rest", url=f"https://{HOST}/q", interval=0.02)
    assert wait_for(lambda: engine.feed_snapshot("f").price == 7.0)
    m = engine.feed_metrics("f")
    assert m.error_count == errors
    assert m.last_error.startswith(last_error)
    if errors:
        assert m.last_error  # the failure's text is kept after the good update
    assert m.is_connected is True  # a failing source does not disconnect the feed


def test_rest_parse_failure_text(engine, fake):
    fake.route("GET", "/q", resp(200, body="<html>oops</html>"))
    engine.start_feed("f", "rest", url=f"https://{HOST}/q", interval=0.02)
    assert wait_for(lambda: engine.feed_metrics("f").error_count >= 2)
    m = engine.feed_metrics("f")
    assert "line 1, column 1" in m.last_error, m.last_error  # the parser says where
    assert m.update_count == 0
    assert engine.feed_snapshot("f").timestamp == 0.0


def test_rest_body_at_the_limit_is_read(engine, fake):
    body = b'{"price": 4.5}' + b" " * (10_000_000 - 14)
    assert len(body) == 10_000_000
    fake.route("GET", "/q", resp(200, body=body))
    engine.start_feed("f", "rest", url=f"https://{HOST}/q", interval=0.05)
    assert wait_for(lambda: engine.feed_metrics("f").update_count >= 1)
    assert engine.feed_snapshot("f").price == 4.5


def test_rest_redirect_is_not_followed(engine, fake):
    # A guarded feed never follows a redirect (it could lead anywhere, a private address included).
    fake.route("GET", "/moved", resp(302, headers={"Location": f"https://{HOST}/q"}, body=""))
    fake.route("GET", "/q", resp(200, json={"price": 9.0}))
    engine.start_feed("f", "rest", url=f"https://{HOST}/moved", interval=0.02)
    assert fake.wait_for(lambda: gets(fake, "/moved") >= 3)
    assert gets(fake, "/q") == 0
    assert engine.feed_snapshot("f").price == 0.0
    assert engine.feed_metrics("f").error_count >= 1  # the empty 302 body is no JSON


def test_start_over_a_running_feed_stops_the_old_task(engine, fake):
    fake.route("GET", "/one", resp(200, json={"price": 1.0}))
    fake.route("GET", "/two", resp(200, json={"price": 2.0}))
    engine.start_feed("a", "rest", url=f"https://{HOST}/one", interval=0.02)
    assert fake.wait_for(lambda: gets(fake, "/one") >= 2)
    engine.start_feed("a", "rest", url=f"https://{HOST}/two", interval=0.02)
    assert fake.wait_for(lambda: gets(fake, "/two") >= 3)
    old = gets(fake, "/one")
    assert fake.wait_for(lambda: gets(fake, "/two") >= 8)
    assert gets(fake, "/one") == old  # the earlier task polls no more
    assert engine.feed_snapshot("a").price == 2.0
    assert engine.feed_metrics("a").is_connected is True
    engine.stop_feed("a")
    assert wait_for(lambda: not engine.is_feed_running("a"))


def test_restart_resets_and_polls_again(engine, fake):
    fake.route("GET", "/q", resp(200, json={"price": 3.0}))
    engine.start_feed("r", "rest", url=f"https://{HOST}/q", interval=0.02)
    assert wait_for(lambda: engine.feed_metrics("r").update_count >= 3)
    engine.restart_feed("r")
    # The feed starts again from fresh records and updates them.
    assert wait_for(lambda: engine.feed_metrics("r").update_count >= 1 and engine.feed_snapshot("r").price == 3.0)
    assert engine.is_feed_running("r")


def test_record_tick_reads_the_running_feed(db_engine, fake):
    e = db_engine
    fake.route("GET", "/q", resp(200, json={"price": 0.55, "bid": 0.54, "ask": 0.56, "volume": 10}))
    e.start_feed("idle", "rest", url=f"https://{HOST}/q", interval=3600.0)
    assert e.record_tick("idle", "m1") is False  # a feed with no value yet writes nothing
    e.start_feed("pm", "rest", url=f"https://{HOST}/q", interval=0.02)
    assert wait_for(lambda: e.feed_snapshot("pm").price == 0.55)
    assert e.record_tick("pm", "m1") is True
    rows = e.query_ticks("pm", 0.0, time.time() + 10)
    assert [r[:6] for r in rows] == [("pm", 0.55, 0.54, 0.56, 10.0, "pm")]
    assert e.tick_count("idle") == 0


# --- the JSON-path feed ---------------------------------------------------------

def start_path_feed(engine, name, path, interval=0.02, **paths):
    import json
    engine.start_feed(name, "rest_json_path", config_json=json.dumps({"url": f"https://{HOST}{path}",
                                                                      "interval": interval, **paths}))


def test_json_path_feed(engine, fake, fast_waits):
    # The minimum period (1 s) is shortened by the test's wait scale.
    fake.route("GET", "/m", resp(200, json={"data": [{"p": "0.65", "b": 0.6}], "v": {"24h": 1200}, "ask": 0.7}))
    start_path_feed(engine, "j", "/m", price_path="data.0.p", bid_path="..data..0..b.", volume_path="v.24h")
    assert wait_for(lambda: engine.feed_metrics("j").update_count >= 1)
    s = engine.feed_snapshot("j")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.source) == (0.65, 0.6, 0.7, 1200.0, "j")
    assert engine.feed_metrics("j").error_count == 0


def test_json_path_publishes_a_zero_price(engine, fake, fast_waits):
    fake.route("GET", "/m", resp(200, json={"price": 1.5}))
    start_path_feed(engine, "j", "/m", price_path="wrong.path")
    assert wait_for(lambda: engine.feed_metrics("j").update_count >= 1)
    s = engine.feed_snapshot("j")
    assert s.price == 0.0 and s.timestamp > 0.0


@pytest.mark.parametrize("answer, last_error", [
    (resp(404, body="nope"), "HTTP 404 Not Found"),
    (resp(503, json={"price": 1.0}), "HTTP 503 Service Unavailable"),
    (resp(200, body="not json"), "[json.exception.parse_error"),
    (resp(200, body="[" * 200_000 + "]" * 200_000), "JSON nesting deeper than 512 levels at byte 512"),
    (resp(200, disconnect=True), ""),
])
def test_json_path_failures(engine, fake, fast_waits, answer, last_error):
    fake.route("GET", "/m", [answer, resp(200, json=MARKER)])
    start_path_feed(engine, "j", "/m")
    assert wait_for(lambda: engine.feed_snapshot("j").price == 7.0)
    m = engine.feed_metrics("j")
    assert m.error_count == 1
    assert m.last_error.startswith(last_error) and m.last_error


@pytest.mark.parametrize("kind", ["rest", "rest_json_path"])
def test_text_that_is_not_utf8_reaches_the_metrics_readable(engine, fake, fast_waits, kind):
    # The parser quotes the bytes it stopped at: half a character here.
    fake.route("GET", "/m", [resp(200, body=b'{"price": \xe9}'), resp(200, json=MARKER)])
    if kind == "rest":
        engine.start_feed("j", "rest", url=f"https://{HOST}/m", interval=0.02)
    else:
        start_path_feed(engine, "j", "/m")
    assert wait_for(lambda: engine.feed_snapshot("j").price == 7.0)
    m = engine.feed_metrics("j")
    assert m.error_count == 1
    assert m.last_error.startswith("[json.exception.parse_error") and "\ufffd" in m.last_error
    assert engine.all_feed_metrics()["j"].last_error == m.last_error


def test_json_path_oversized_body_is_skipped(engine, fake, fast_waits):
    fake.route("GET", "/m", [resp(200, body=b" " * 10_000_001), resp(200, json=MARKER)])
    start_path_feed(engine, "j", "/m")
    assert wait_for(lambda: engine.feed_snapshot("j").price == 7.0)
    assert engine.feed_metrics("j").error_count == 0


def test_refused_start_leaves_the_running_feed_alone(engine, fake):
    fake.route("GET", "/one", resp(200, json={"price": 1.0}))
    engine.start_feed("g", "rest", url=f"https://{HOST}/one", interval=0.02)
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 1)
    with pytest.raises(ValueError, match="private network"):
        engine.start_feed("g", "rest", url="http://10.0.0.1/one", interval=0.02)
    with pytest.raises(ValueError, match="unknown feed type"):
        engine.start_feed("g", "Rest", url=f"https://{HOST}/one")
    # The feed keeps its task, its records and its stored configuration.
    seen = engine.feed_metrics("g").update_count
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= seen + 3)
    assert engine.feed_metrics("g").is_connected is True
    engine.restart_feed("g")
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 1 and engine.feed_snapshot("g").price == 1.0)
