"""The IBKR feed end to end against a fake of its default host in the test namespace:
per-instrument and feed entries, the bearer token, the conid check, and a stop while a
request is out. The answers' field codes come from the snapshot field table of ibind
(the venue's fields as its client names them). (The Robinhood feed:
test_robinhood_feed.py.)"""
import pytest
from ibind.client.ibkr_definitions import snapshot_by_key

from fakes import resp
from feed_support import wait_for
from polled_support import held, host_fixture, settle, start

IBKR = "api.ibkr.com"
SNAPSHOT = "/v1/api/iserver/marketdata/snapshot"
LAST, BID, ASK = snapshot_by_key["last_price"], snapshot_by_key["bid_price"], snapshot_by_key["ask_price"]
BID_SIZE, ASK_SIZE = snapshot_by_key["bid_size"], snapshot_by_key["ask_size"]


ib = host_fixture(IBKR)


# ---------------------------------------------------------------------------
# IBKR


def test_ibkr_snapshot_at_once(engine, ib, wait_scale):
    ib.route("GET", SNAPSHOT, resp(200, json=[
        # The ask price is field 86, not the ask size (85).
        {"conid": 4391, LAST: "C101.25", BID: "101.2", ASK_SIZE: "600", BID_SIZE: 5},
        {"conid": "8314", LAST: 187.5, BID: 187.4, ASK: "187.6", ASK_SIZE: "3"},
    ]))
    wait_scale(1e6)  # the interval never passes: the one request is the one made at once
    start(engine, "ib", "ibkr", {"conids": ["4391", "8314"], "access_token": "tok-9"})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 1)
    a = engine.feed_snapshot("ib:4391")
    assert (a.price, a.bid, a.ask, a.volume_24h, a.source) == (101.25, 101.2, 0.0, 0.0, "ibkr:4391")
    b = engine.feed_snapshot("ib:8314")
    assert (b.price, b.bid, b.ask, b.source) == (187.5, 187.4, 187.6, "ibkr:8314")
    # The feed's own entry is the first configured contract's, whole.
    s = engine.feed_snapshot("ib")
    assert (s.price, s.bid, s.ask, s.source, s.timestamp) == (a.price, a.bid, a.ask, a.source, a.timestamp)
    assert s.timestamp == engine.feed_metrics("ib").last_update_time
    (req,) = ib.requests_to("GET", SNAPSHOT)
    assert req.query == "conids=4391,8314&fields=31,84,85,86,88"
    assert {LAST, BID, ASK, BID_SIZE, ASK_SIZE} == set(req.params["fields"][0].split(","))
    assert req.headers["authorization"] == "Bearer tok-9"


def test_ibkr_quote_from_the_price_fields(engine, ib, fast_waits):
    # Bid 168.41 (84) and ask 168.42 (86); 600 (85) and 300 (88) are sizes.
    ib.route("GET", SNAPSHOT, resp(200, json=[{"conid": 4391, LAST: "168.40", BID: "168.41", ASK_SIZE: "600",
                                               ASK: "168.42", BID_SIZE: "300"}]))
    start(engine, "ib", "ibkr", {"conids": ["4391"]})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 1)
    s = engine.feed_snapshot("ib:4391")
    assert (s.price, s.bid, s.ask) == (168.40, 168.41, 168.42)


@pytest.mark.parametrize("second, values", [
    # A side the answer leaves out keeps its value.
    ({"conid": "4391", LAST: "C101.25", BID: "101.2"}, (101.25, 101.2, 101.3)),
    # A side that reads 0 or below (or not at all) is no quote: 0.
    ({"conid": "4391", LAST: "101.25", BID: "101.2", ASK: -3}, (101.25, 101.2, 0.0)),
    ({"conid": "4391", LAST: "101.25", BID: "0", ASK: "x"}, (101.25, 0.0, 0.0)),
])
def test_ibkr_sides_of_a_later_answer(engine, ib, fast_waits, second, values):
    ib.route("GET", SNAPSHOT, [
        resp(200, json=[{"conid": 4391, LAST: "101", BID: "100.5", ASK: "101.3"}]),
        resp(200, json=[second]),
    ])
    start(engine, "ib", "ibkr", {"conids": ["4391"]})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 2)
    s = engine.feed_snapshot("ib:4391")
    assert (s.price, s.bid, s.ask) == values
    f = engine.feed_snapshot("ib")
    assert (f.price, f.bid, f.ask) == values


def test_ibkr_feed_entry_follows_the_first_contract_only(engine, ib, fast_waits):
    # The second contract ticks on; the feed's entry shows the first one alone.
    ib.route("GET", SNAPSHOT, [
        resp(200, json=[{"conid": 1, LAST: 10, BID: 9, ASK: 11}, {"conid": 2, LAST: 20, BID: 19, ASK: 21}]),
        resp(200, json=[{"conid": 2, LAST: 22, BID: 21.5}]),
    ])
    start(engine, "ib", "ibkr", {"conids": ["1", "2"]})
    assert wait_for(lambda: engine.feed_metrics("ib").update_count >= 2)
    s = engine.feed_snapshot("ib")
    assert (s.price, s.bid, s.ask, s.source) == (10.0, 9.0, 11.0, "ibkr:1")
    s = engine.feed_snapshot("ib:2")
    assert (s.price, s.bid, s.ask) == (22.0, 21.5, 21.0)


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
    # Nothing written: the feed's entry and its contract's hold the start's zeros.
    snapshots = engine.all_feed_snapshots()
    assert set(snapshots) == {"ib", "ib:4391"}
    assert all((s.price, s.timestamp, s.source) == (0.0, 0.0, "") for s in snapshots.values())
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
    host = fake_https("api.example.com")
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
