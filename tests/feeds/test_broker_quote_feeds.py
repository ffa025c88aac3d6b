"""The Robinhood and IBKR feeds end to end against fakes of their default hosts in the
test namespace: per-instrument and feed entries, the bearer token, rate limits,
the conid check, and a stop while a request is out."""
import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import fresh_host, held, host_fixture, settle, start

ROBINHOOD = "trading.robinhood.com"
IBKR = "api.ibkr.com"
SNAPSHOT = "/v1/api/iserver/marketdata/snapshot"


def quote_path(sym):
    return f"/api/v1/crypto/trading/pairs/{sym}/quote/"


rh = host_fixture(ROBINHOOD)
ib = host_fixture(IBKR)


# ---------------------------------------------------------------------------
# Robinhood


def test_robinhood_pairs(engine, rh, fast_waits):
    rh.route("GET", quote_path("BTC-USD"), resp(200, json={"mark_price": "64000.5", "bid_price": 63999.0,
                                                             "ask_price": "64001.5", "volume": "12.5"}))
    rh.route("GET", quote_path("ETH-USD"), resp(200, json={"mark_price": 3100.25, "bid_price": "3100",
                                                             "ask_price": 3100.5, "volume": 99}))
    start(engine, "rh", "robinhood", {"symbols": ["btc-usd", "ETH-USD"], "api_key": "tok-123"})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 2)
    btc = engine.feed_snapshot("rh:BTC-USD")
    assert (btc.price, btc.bid, btc.ask, btc.volume_24h) == (64000.5, 63999.0, 64001.5, 12.5)
    assert btc.source == "robinhood:BTC-USD"
    eth = engine.feed_snapshot("rh:ETH-USD")
    assert (eth.price, eth.bid, eth.ask, eth.volume_24h) == (3100.25, 3100.0, 3100.5, 99.0)
    # The feed's own entry shows a pair's quote but keeps its own volume (the
    # manager's 0.0); after a full cycle the last pair is ETH-USD.
    assert wait_for(lambda: engine.feed_snapshot("rh").source == "robinhood:ETH-USD")
    s = engine.feed_snapshot("rh")
    assert (s.price, s.bid, s.ask, s.volume_24h) == (3100.25, 3100.0, 3100.5, 0.0)
    req = rh.requests_to("GET", quote_path("BTC-USD"))[0]
    assert req.headers["authorization"] == "Bearer tok-123"
    assert req.query == ""
    assert "rh:btc-usd" not in engine.all_feed_snapshots()


# (answer body, published (price, bid, ask, volume) or None when the pair is skipped)
QUOTES = [
    ({"mark_price": "0", "last_trade_price": "65000.1"}, None),  # a present mark price wins
    ({"last_trade_price": 65000}, (65000.0, 0.0, 0.0, 0.0)),
    ({"mark_price": 64000.5, "bid_price": -1, "ask_price": "n/a", "volume": "12.5"}, (64000.5, 0.0, 0.0, 12.5)),
    ({"mark_price": "inf"}, None),
    ({"mark_price": None, "last_trade_price": 5}, None),
    ({"bid_price": 1}, None),
    ({"mark_price": "1e3", "bid_price": "nan", "ask_price": True}, (1000.0, 0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("body, values", QUOTES)
def test_robinhood_quote_values(engine, rh, wait_scale, body, values):
    rh.route("GET", quote_path("BTC-USD"), [resp(200, json=body), held(resp(200, json={"mark_price": 7}))])
    wait_scale(0.001)
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"]})
    settle(rh, 2, wait_scale)
    assert wait_for(lambda: engine.feed_snapshot("rh:BTC-USD") is not None and
                    engine.feed_snapshot("rh:BTC-USD").price == 7.0)
    m = engine.feed_metrics("rh")
    assert m.error_count == 0  # an answer without a usable price counts nothing
    if values is None:
        assert m.update_count == 1
    else:
        assert m.update_count == 2


def test_robinhood_first_quote_values(engine, rh, fast_waits):
    rh.route("GET", quote_path("BTC-USD"),
             resp(200, json={"mark_price": 64000.5, "bid_price": -1, "ask_price": "n/a", "volume": "12.5"}))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"]})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    s = engine.feed_snapshot("rh:BTC-USD")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == \
        (64000.5, 0.0, 0.0, 12.5, 0.0, False)


@pytest.mark.parametrize("answer, last_error", [
    (resp(200, body="<html>"), "[json.exception.parse_error"),
    (resp(503), "HTTP 503"),
    (resp(401, json={"detail": "no"}), "HTTP 401"),
    (resp(429), "rate limited (429)"),
])
def test_robinhood_failure_keeps_the_last_quote(engine, rh, fast_waits, answer, last_error):
    rh.route("GET", quote_path("BTC-USD"), [resp(200, json={"mark_price": 5}), answer])
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"]})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    m = engine.feed_metrics("rh")
    assert m.update_count == 1 and m.last_error.startswith(last_error)
    assert engine.feed_snapshot("rh:BTC-USD").price == 5.0
    assert engine.feed_snapshot("rh").price == 5.0


def test_robinhood_429_skips_the_rest_of_the_cycle(engine, rh, fast_waits):
    rh.route("GET", quote_path("A-USD"), resp(200, json={"mark_price": 1}))
    rh.route("GET", quote_path("B-USD"), [resp(429), resp(200, json={"mark_price": 2})])
    rh.route("GET", quote_path("C-USD"), resp(200, json={"mark_price": 3}))
    start(engine, "rh", "robinhood", {"symbols": ["A-USD", "B-USD", "C-USD"]})
    assert wait_for(lambda: engine.feed_snapshot("rh:C-USD") is not None)
    paths = [r.path for r in rh.requests]
    # A, B (429), and then the next cycle from A again before C is asked at all.
    assert paths[:4] == [quote_path("A-USD"), quote_path("B-USD"), quote_path("A-USD"), quote_path("B-USD")]
    assert paths[4] == quote_path("C-USD")
    assert engine.feed_metrics("rh").error_count == 1


def test_robinhood_pair_is_one_escaped_path_segment(engine, rh, fast_waits):
    rh.route("GET", "/api/v1/crypto/trading/pairs/BTC%2FUSD%3FX%3D1/quote/", resp(200, json={"mark_price": 9}))
    start(engine, "rh", "robinhood", {"symbols": ["btc/usd?x=1"]})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    assert engine.feed_snapshot("rh:BTC/USD?X=1").source == "robinhood:BTC/USD?X=1"


@pytest.mark.parametrize("pair", [".", "..", ""])
def test_robinhood_pair_that_would_fold_a_path_segment_is_never_sent(engine, rh, fast_waits, pair):
    # "/pairs/../quote/" would reach "/crypto/trading/quote/" with the bearer token.
    rh.route("GET", quote_path("BTC-USD"), resp(200, json={"mark_price": 5}))
    start(engine, "rh", "robinhood", {"symbols": [pair, "BTC-USD"], "api_key": "tok-1"})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 2)  # the other pair goes on
    assert {r.path for r in rh.requests} == {quote_path("BTC-USD")}
    m = engine.feed_metrics("rh")
    assert m.error_count >= 2 and m.last_error == 'pair is not a usable path segment (empty, "." or "..")'
    assert f"rh:{pair}" not in engine.all_feed_snapshots()


def test_robinhood_configured_base(engine, rh, fast_waits):
    rh.route("GET", "/v2/crypto/trading/pairs/BTC-USD/quote/", resp(200, json={"mark_price": 4}))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_url": f"https://{ROBINHOOD}/v2"})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    assert engine.feed_snapshot("rh").price == 4.0


@pytest.mark.parametrize("api_url", ["http://api.example.com/api/v1", "ftp://api.example.com/x"])
def test_robinhood_token_never_travels_in_clear(engine, fake_https, fast_waits, api_url):
    host = fresh_host(fake_https, "api.example.com")
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_key": "tok-secret", "api_url": api_url})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    assert host.requests == []
    assert "tok-secret" not in engine.feed_metrics("rh").last_error


def test_robinhood_token_with_a_line_break_is_refused(engine, rh, fast_waits):
    rh.route("GET", quote_path("BTC-USD"), resp(200, json={"mark_price": 4}))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_key": "tok\r\nX-Injected: 1"})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    assert rh.requests == []
    assert engine.feed_metrics("rh").update_count == 0


def test_robinhood_stop_during_a_request(engine, rh):
    rh.route("GET", quote_path("BTC-USD"), resp(200, json={"mark_price": 1}, delay=30))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"]})
    assert rh.wait_for(lambda: len(rh.requests) == 1)
    engine.stop_feed("rh")
    # The answer is 30 s away; the task ends without it.
    assert wait_for(lambda: not engine.is_feed_running("rh"), timeout=10.0)
    assert engine.feed_metrics("rh").is_connected is False
    assert engine.feed_metrics("rh").update_count == 0


def test_robinhood_start_log(rh, run_logged):
    r = run_logged("""
        import time, _vantrel as vt
        e = vt.Engine()
        e.start_feed("rh", "robinhood", config_json='{"symbols": ["btc-usd", "ETH-USD"], "interval": 0.2}')
        while not e.feed_metrics("rh").is_connected:
            time.sleep(0.005)
        e.stop_feeds()
    """, log="_vantrel::feeds::robinhood=info")
    assert r.returncode == 0, r.stderr
    assert 'INFO _vantrel::feeds::robinhood: robinhood feed: starting REST poll symbols=["btc-usd", "ETH-USD"] ' \
        'interval_secs=1.0' in r.stdout, r.stdout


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
