"""The IBKR feed end to end against a fake of its default host in the test namespace:
per-instrument and feed entries, the bearer token, the conid check, and a stop while a
request is out. (The Robinhood feed: test_robinhood_feed.py.)"""
import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import fresh_host, held, host_fixture, settle, start

IBKR = "api.ibkr.com"
SNAPSHOT = "/v1/api/iserver/marketdata/snapshot"


ib = host_fixture(IBKR)


# ---------------------------------------------------------------------------
# IBKR


def test_ibkr_snapshot_at_once(engine, ib, wait_scale):
    ib.route("GET", SNAPSHOT, resp(200, json=[
        {"conid": 4391, "31": "C101.25", "84": "101.2", "86": "101.3", "88": 5},
        {"conid": "8314", "31": 187.5, "84": 187.4, "85": "187.6"},
    ]))
    wait_scale(1e6)  # the interval never passes: the one request is the one made at once
    start(engine, "ib", "ibkr", {"conids": ["4391", "8314"], "access_token": "tok-9"})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 1)
    a = engine.feed_snapshot("ib:4391")
    assert (a.price, a.bid, a.ask, a.volume_24h, a.source) == (101.25, 101.2, 0.0, 0.0, "ibkr:4391")
    b = engine.feed_snapshot("ib:8314")
    assert (b.price, b.bid, b.ask, b.source) == (187.5, 187.4, 187.6, "ibkr:8314")
    # The feed's entry shows the last contract; its source stays the manager's default.
    s = engine.feed_snapshot("ib")
    assert (s.price, s.bid, s.ask, s.source) == (187.5, 187.4, 187.6, "")
    assert s.timestamp == a.timestamp == engine.feed_metrics("ib").last_update_time
    (req,) = ib.requests_to("GET", SNAPSHOT)
    assert req.query == "conids=4391,8314&fields=31,84,85,86,88"
    assert req.headers["authorization"] == "Bearer tok-9"


def test_ibkr_zero_sides_keep_the_entry_values(engine, ib, fast_waits):
    ib.route("GET", SNAPSHOT, [
        resp(200, json=[{"conid": 4391, "31": "101", "84": "100.5", "85": "101.3"}]),
        resp(200, json=[{"conid": "4391", "31": "C101.25", "84": "101.2", "85": -3}]),
    ])
    start(engine, "ib", "ibkr", {"conids": ["4391"]})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 2)
    s = engine.feed_snapshot("ib:4391")
    assert (s.price, s.bid, s.ask) == (101.25, 101.2, 101.3)  # the ask of -3 is taken as none


@pytest.mark.parametrize("elements", [
    [{"conid": 4391, "84": 1}],  # no last price
    [{"conid": 4391, "31": "x"}],
    [{"conid": 4391.0, "31": 5}],  # a float conid
    [{"conid": -4391, "31": 5}],
    [{"conid": "", "31": 5}],
    [{"31": 5}],
    [],
])
def test_ibkr_unusable_elements_still_count_the_answer(engine, ib, fast_waits, elements):
    ib.route("GET", SNAPSHOT, resp(200, json=elements))
    start(engine, "ib", "ibkr", {"conids": ["4391"]})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 1)
    assert set(engine.all_feed_snapshots()) == {"ib"}
    assert engine.feed_snapshot("ib").price == 0.0
    assert engine.feed_metrics("ib").error_count == 0


def test_ibkr_object_answer_changes_nothing(engine, ib, wait_scale):
    ib.route("GET", SNAPSHOT, [resp(200, json={"error": "no session"}),
                               held(resp(200, json=[{"conid": 1, "31": 2}]))])
    wait_scale(0.001)
    start(engine, "ib", "ibkr", {"conids": ["1"]})
    settle(ib, 2, wait_scale)
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 1)
    m = engine.feed_metrics("ib")
    assert (m.update_count, m.error_count) == (1, 0)  # only the second answer counted


@pytest.mark.parametrize("answer, last_error", [
    (resp(401), "HTTP 401 Unauthorized"),
    (resp(503), "HTTP 503 Service Unavailable"),
    (resp(200, body="oops"), "[json.exception.parse_error"),
])
def test_ibkr_failure_keeps_the_last_snapshot(engine, ib, fast_waits, answer, last_error):
    ib.route("GET", SNAPSHOT, [resp(200, json=[{"conid": 7, "31": 3.5}]), answer])
    start(engine, "ib", "ibkr", {"conids": ["7"]})
    assert wait_for(lambda: engine.feed_metrics("ib").error_count >= 1)
    m = engine.feed_metrics("ib")
    assert m.update_count == 1 and m.last_error.startswith(last_error)
    assert engine.feed_snapshot("ib:7").price == 3.5


@pytest.mark.parametrize("conids", [["4391", "AAPL"], ["43 91"], ["+4391"], [""], ["-1"]])
def test_ibkr_invalid_conid_ends_the_task(engine, ib, conids):
    start(engine, "ib", "ibkr", {"conids": conids})
    assert wait_for(lambda: not engine.is_feed_running("ib"))
    assert engine.feed_metrics("ib").is_connected is False
    assert ib.requests == []


def test_ibkr_token_never_travels_in_clear(engine, fake_https, fast_waits):
    host = fresh_host(fake_https, "api.example.com")
    start(engine, "ib", "ibkr", {"conids": ["1"], "access_token": "tok-secret",
                                 "api_url": "http://api.example.com/v1/api"})
    assert wait_for(lambda: engine.feed_metrics("ib").error_count >= 1)
    assert host.requests == []


def test_ibkr_stop_during_a_request_is_logged(ib, run_logged):
    ib.route("GET", SNAPSHOT, resp(200, json=[], delay=30))
    r = run_logged("""
        import time, _vantrel as vt
        e = vt.Engine()
        e.start_feed("ib", "ibkr", config_json='{"conids": ["4391", "8314"], "interval": 0.5}')
        time.sleep(0.3)
        e.stop_feed("ib")
        while e.is_feed_running("ib"):
            time.sleep(0.005)
    """, log="_vantrel::feeds::ibkr=debug")
    assert r.returncode == 0, r.stderr
    assert 'INFO _vantrel::feeds::ibkr: ibkr feed: starting feed="ib" conids="4391,8314" interval_secs=1.0' \
        in r.stdout, r.stdout
    assert 'DEBUG _vantrel::feeds::ibkr: ibkr feed: feed shutdown feed="ib"' in r.stdout
