"""The engine's feed control and feed readers without any network traffic: signatures,
the answers before any feed exists, the records of a freshly started feed, the feed
limit, stops and restarts.

Feeds started here are REST feeds on a host under .invalid (never resolvable) with a
poll interval of an hour, so that none of them ever sends a request."""
import os
import sqlite3
import threading
import time

import pytest

import _vantrel as vt
from feed_support import wait_for

IDLE_URL = "http://prices.invalid/p"
HOUR = 3600.0

# (signature line, docstring text after it; DESCRIBED where the text is the method's own
# description, not a fixed one: then it only has to be there)
DESCRIBED = object()
SURFACE = [
    ('start_feed($self, name, feed_type, symbol="", url="", interval=5.0, config_json="")',
     "Start a feed by name and type.\n\n"
     "For new feed types (predictit, manifold, espn, nws, rest_json_path),\n"
     "pass structured config as JSON via `config_json`. Existing feeds ignore it."),
    ("stop_feed($self, name)", "Stop a single feed by name."),
    ("stop_feeds($self)", DESCRIBED),
    ("restart_feed($self, name)", "Restart a feed by name. Uses stored config if no new config provided."),
    ("is_feed_running($self, name)", "Check if a feed is still running."),
    ("feed_snapshot($self, name)", DESCRIBED),
    ("all_feed_snapshots($self)", DESCRIBED),
    ("feed_metrics($self, name)", "Get metrics for a specific feed."),
    ("all_feed_metrics($self)", "Get metrics for all feeds."),
    ("feed_age($self, name)", DESCRIBED),
    ("orderbook_snapshot($self, name)", "Get the L2 orderbook snapshot for a feed."),
    ("all_orderbook_snapshots($self)", "Get all L2 orderbook snapshots."),
]


@pytest.mark.parametrize("signature, text", SURFACE)
def test_surface(signature, text):
    name, params = signature.split("(", 1)
    method = getattr(vt.Engine, name)
    assert method.__text_signature__ == "(" + params
    if text is DESCRIBED:
        assert method.__doc__.strip() and not method.__doc__.startswith(name + "(")
    else:
        assert method.__doc__ == text


def test_start_feed_needs_the_engine_alone(tmp_path):
    # A thread inside submit_order has released the interpreter lock (its store write
    # is held up by another connection): start_feed refuses with the borrow error and
    # builds nothing, while the shared feed methods still answer.
    path = tmp_path / "busy.db"
    e = vt.Engine(db_path=str(path))
    blocker = sqlite3.connect(path, timeout=0)
    blocker.execute("BEGIN EXCLUSIVE")
    order = vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.3)
    t = threading.Thread(target=lambda: e.submit_order(order))
    threads = feed_threads()
    t.start()
    try:
        time.sleep(0.3)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            e.start_feed("f", "rest", url=IDLE_URL, interval=HOUR)
        assert e.feed_snapshot("f") is None and e.is_feed_running("f") is False and e.all_feed_metrics() == {}
        e.stop_feed("f")
        e.stop_feeds()
        e.restart_feed("f")
    finally:
        blocker.rollback()
        t.join()
    assert started_since(threads) == 0
    e.start_feed("f", "rest", url=IDLE_URL, interval=HOUR)
    assert e.is_feed_running("f")
    e.stop_feeds()


@pytest.mark.parametrize("call", [
    lambda e: e.start_feed(None, "rest"),
    lambda e: e.start_feed("f", "rest", url=None),
    lambda e: e.start_feed("f", "rest", interval=None),
    lambda e: e.start_feed("f", "rest", interval="5"),
    lambda e: e.start_feed("f", "rest", config_json=None),
    lambda e: e.stop_feed(1),
    lambda e: e.feed_snapshot(None),
    lambda e: e.feed_age(b"f"),
])
def test_argument_types(engine, call):
    with pytest.raises(TypeError, match=r"^argument '"):
        call(engine)


def feed_threads():
    # The process's thread ids: tests compare the threads started since a reading, so that
    # a thread an earlier test left ending meanwhile does not count.
    return set(os.listdir("/proc/self/task"))


def started_since(threads):
    return len(feed_threads() - threads)


def test_readers_before_any_feed():
    e = vt.Engine()
    threads = feed_threads()
    for name in ("f", ""):
        assert e.feed_snapshot(name) is None
        assert e.feed_metrics(name) is None
        assert e.feed_age(name) is None
        assert e.orderbook_snapshot(name) is None
        assert e.is_feed_running(name) is False
        assert e.stop_feed(name) is None
        assert e.restart_feed(name) is None
    assert e.stop_feeds() is None
    assert e.all_feed_snapshots() == {}
    assert e.all_feed_metrics() == {}
    assert e.all_orderbook_snapshots() == {}
    assert e.record_tick("f", "m") is False
    # None of them built the feed manager and its two worker threads.
    assert started_since(threads) == 0
    e.start_feed("f", "rest", url=IDLE_URL, interval=HOUR)
    assert started_since(threads) == 2
    e.stop_feeds()


def test_refused_first_start_keeps_the_manager():
    # The manager is built before the arguments are read.
    e = vt.Engine()
    threads = feed_threads()
    with pytest.raises(ValueError, match="unknown feed type: Rest"):
        e.start_feed("f", "Rest")
    assert started_since(threads) == 2
    assert e.all_feed_snapshots() == {}
    del e


def test_fresh_feed_records(engine):
    engine.start_feed("f", "rest", url=IDLE_URL, interval=HOUR)
    assert engine.is_feed_running("f") is True

    s = engine.feed_snapshot("f")
    assert isinstance(s, vt.FeedSnapshot)
    assert (s.price, s.timestamp, s.source, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == \
        (0.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False)
    assert engine.feed_snapshot("f") is not s  # every read is a new object
    assert engine.feed_age("f") is None        # no update yet
    assert engine.orderbook_snapshot("f") is None
    assert engine.all_orderbook_snapshots() == {}

    m = engine.feed_metrics("f")
    assert isinstance(m, vt.FeedMetrics)
    assert (m.update_count, m.error_count, m.last_update_time, m.last_error, m.reconnect_count) == (0, 0, 0.0, "", 0)
    assert set(engine.all_feed_snapshots()) == {"f"}
    assert set(engine.all_feed_metrics()) == {"f"}
    assert engine.feed_snapshot("F") is None  # names are compared byte for byte


def test_stop_keeps_the_records(engine):
    engine.start_feed("f", "rest", url=IDLE_URL, interval=HOUR)
    assert wait_for(lambda: engine.feed_metrics("f").is_connected)
    engine.stop_feed("f")
    assert engine.feed_metrics("f").is_connected is False
    assert wait_for(lambda: not engine.is_feed_running("f"))
    assert engine.feed_snapshot("f") is not None
    assert "f" in engine.all_feed_metrics()
    # A stopped feed restarts from its stored configuration.
    engine.restart_feed("f")
    assert engine.is_feed_running("f")
    assert wait_for(lambda: engine.feed_metrics("f").is_connected)


def test_stop_feeds_ends_every_task_and_later_feeds_run(engine):
    for n in ("a", "b", ""):
        engine.start_feed(n, "rest", url=IDLE_URL, interval=HOUR)
    engine.stop_feeds()
    assert wait_for(lambda: not any(engine.is_feed_running(n) for n in ("a", "b", "")))
    # The tasks that end clear their connected flag.
    assert wait_for(lambda: not any(m.is_connected for m in engine.all_feed_metrics().values()))
    engine.start_feed("c", "rest", url=IDLE_URL, interval=HOUR)
    assert engine.is_feed_running("c")
    assert wait_for(lambda: engine.feed_metrics("c").is_connected)


def test_feed_limit(engine):
    for i in range(50):
        engine.start_feed(f"f{i}", "rest", url=IDLE_URL, interval=HOUR)
    with pytest.raises(ValueError) as e:
        engine.start_feed("f50", "rest", url=IDLE_URL, interval=HOUR)
    assert str(e.value) == "validation error: Maximum feed count (50) reached"
    assert engine.feed_snapshot("f50") is None
    assert len(engine.all_feed_snapshots()) == 50
    # The feeds that exist can still be restarted and started again at the limit.
    engine.stop_feed("f3")
    engine.restart_feed("f3")
    assert engine.is_feed_running("f3")
    engine.start_feed("f7", "rest", url=IDLE_URL, interval=HOUR)
    assert engine.is_feed_running("f7")
    assert len(engine.all_feed_snapshots()) == 50


def test_log_lines_of_start_and_restart(run_logged):
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine()
        e.start_feed("quotes", "rest", url="http://reader:s3cr3t-pw@prices.invalid/p?apikey=k3y-77&x=1", interval={HOUR})
        e.restart_feed("never")
        e.start_feed("zero", "rest", url="http://prices.invalid/p", interval=0)
        e.start_feed("nan", "rest", url="http://prices.invalid/p", interval=float("nan"))
        e.stop_feeds()
        import time
        deadline = time.monotonic() + 10
        while any(e.is_feed_running(n) for n in ("quotes", "zero", "nan")) and time.monotonic() < deadline:
            time.sleep(0.01)
    """, log="_vantrel::feeds=debug")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    lines = [l for l in out.splitlines() if "_vantrel::feeds" in l]
    start = [l for l in lines if "starting feed" in l and 'feed="quotes"' in l]
    assert len(start) == 1, out
    assert "DEBUG _vantrel::feeds: starting feed" in start[0]
    assert 'config=REST { url: "http://prices.invalid", interval_secs: 3600.0 }' in start[0]
    # Neither the URL's user-info, its path nor its query reaches the log.
    assert "reader" not in out and "s3cr3t-pw" not in out and "k3y-77" not in out
    warn = [l for l in lines if "cannot restart: no config available" in l]
    assert len(warn) == 1 and " WARN " in warn[0] and 'feed="never"' in warn[0], out
    # A bad interval is reported once by the task, which then polls every 5 s.
    bad = [l for l in lines if "invalid REST feed interval, defaulting to 5s" in l]
    assert len(bad) == 2, out
    assert all(" WARN " in l for l in bad)
    assert any('feed="zero"' in l and "interval=0" in l for l in bad), out
    assert any('feed="nan"' in l and "interval=NaN" in l for l in bad), out
