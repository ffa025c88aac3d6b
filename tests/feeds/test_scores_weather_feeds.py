"""The ESPN and NWS feeds end to end against fakes of their default hosts in the test
namespace: scoreboards, forecasts and alerts, the poll cycle's retries, and the
parameter checks."""
import re

import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import host_fixture, log_lines, start

ESPN = "site.api.espn.com"
BOARD = "/apis/site/v2/sports/football/nfl/scoreboard"
NWS = "api.weather.gov"
FORECAST = "/gridpoints/OKX/33,37/forecast"
ALERTS = "/alerts/active"


def event(eid, status_name, home, away, period=None):
    status = {"type": {"name": status_name}}
    if period is not None:
        status["period"] = period
    return {"id": eid, "status": status, "competitions": [{"competitors": [
        {"homeAway": "away", "score": away}, {"homeAway": "home", "score": home}]}]}


espn = host_fixture(ESPN)
nws = host_fixture(NWS)


# ---------------------------------------------------------------------------
# ESPN

# (events, event_id, (price, bid, volume_24h), source)
GAMES = [
    # The game in progress ("STATUS_IN" reads "in") is preferred to the first one.
    ([event("401", "STATUS_FINAL", "30", "27", 4), event("402", "STATUS_IN", "21", "14", 3)], None,
     (21.0, 14.0, 3.0), "espn:football:nfl:402:in"),
    # STATUS_IN_PROGRESS is not "in": the first event is taken.
    ([event("401", "STATUS_FINAL", "30", "27", 4), event("402", "STATUS_IN_PROGRESS", "21", "14", 2)], None,
     (30.0, 27.0, 4.0), "espn:football:nfl:401:final"),
    ([event("401", "STATUS_FINAL", "30", "27", 4), event("402", "STATUS_IN", "21", "14", 3)], "401",
     (30.0, 27.0, 4.0), "espn:football:nfl:401:final"),
    # A numeric score reads as 0, the string "inf" as 0, a float period as it is.
    ([event("9", "STATUS_SCHEDULED", 21, "inf", 1.5)], None, (0.0, 0.0, 1.5), "espn:football:nfl:9:scheduled"),
    # No status: "unknown" and period 0; an id that is no string: "unknown".
    ([{"id": 5, "competitions": [{"competitors": [{"homeAway": "home", "score": "7"}]}]}], None,
     (7.0, 0.0, 0.0), "espn:football:nfl:unknown:unknown"),
    # No competitors: both scores 0.
    ([{"id": "1", "competitions": [{"competitors": []}]}], None, (0.0, 0.0, 0.0), "espn:football:nfl:1:unknown"),
]


@pytest.mark.parametrize("events, event_id, values, source", GAMES)
def test_espn_game(engine, espn, fast_waits, events, event_id, values, source):
    espn.route("GET", BOARD, resp(200, json={"events": events}))
    config = {"sport": "football", "league": "nfl"}
    if event_id:
        config["event_id"] = event_id
    start(engine, "g", "espn", config)
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 1)
    s = engine.feed_snapshot("g")
    assert (s.price, s.bid, s.volume_24h) == values
    assert (s.ask, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, False)
    assert s.source == source
    assert engine.feed_metrics("g").error_count == 0


@pytest.mark.parametrize("body", [
    {"events": []},
    {"events": [event("1", "STATUS_IN", "1", "2")]},  # with event_id "77": no such event
    {"events": [{"id": "77", "competitions": []}]},
    {"events": [{"id": "77", "competitions": [{"competitors": {}}]}]},
    "<html>",
])
def test_espn_parse_failed_keeps_the_last_snapshot(engine, espn, fast_waits, body):
    bad = resp(200, body=body) if isinstance(body, str) else resp(200, json=body)
    espn.route("GET", BOARD, [resp(200, json={"events": [event("77", "STATUS_IN", "3", "1", 2)]}), bad])
    start(engine, "g", "espn", {"sport": "football", "league": "nfl", "event_id": "77"})
    assert wait_for(lambda: engine.feed_metrics("g").error_count >= 1)
    m = engine.feed_metrics("g")
    assert (m.update_count, m.last_error) == (1, "parse failed")
    assert engine.feed_snapshot("g").price == 3.0


def test_espn_transient_then_good(engine, espn, fast_waits):
    espn.route("GET", BOARD, [resp(429), resp(200, json={"events": [event("1", "STATUS_IN", "2", "1")]})])
    start(engine, "g", "espn", {"sport": "football", "league": "nfl"})
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 1)
    assert engine.feed_metrics("g").error_count == 0  # the retry succeeded within the cycle
    assert len(espn.requests_to("GET", BOARD)) >= 2


def test_espn_404_is_not_retried(engine, espn, wait_scale):
    # The answer is held back while the waits are stretched, so that only one cycle runs.
    espn.route("GET", BOARD, resp(404, delay=0.5))
    wait_scale(0.001)
    start(engine, "g", "espn", {"sport": "football", "league": "nfl"})
    assert espn.wait_for(lambda: len(espn.requests_to("GET", BOARD)) == 1)
    wait_scale(1e6)
    assert wait_for(lambda: engine.feed_metrics("g").error_count >= 1)
    m = engine.feed_metrics("g")
    assert (m.error_count, m.last_error) == (1, "HTTP 404")
    assert len(espn.requests_to("GET", BOARD)) == 1


KIND_LOGS = {
    "espn": ("_vantrel::feeds::espn", "ESPN", '{"sport": "football", "league": "nfl"}', ESPN, BOARD),
    "nws": ("_vantrel::feeds::nws", "NWS", '{"office": "OKX", "grid_x": 33, "grid_y": 37}', NWS, FORECAST),
}


@pytest.mark.parametrize("kind", ["espn", "nws"])
def test_transient_failures_are_retried_three_times(kind, fake_https, run_logged):
    target, prefix, config, host, path = KIND_LOGS[kind]
    fake_https(host).route("GET", path, resp(503))
    r = run_logged(f"""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("f", "{kind}", config_json='{config}')
        while e.feed_metrics("f").error_count < 1:
            time.sleep(0.002)
        vth.set_wait_scale(1e6)
        e.stop_feeds()
        while e.is_feed_running("f"):
            time.sleep(0.005)
        m = e.feed_metrics("f")
        print(f"metrics {{m.error_count}} {{m.last_error!r}}", flush=True)  # after the last log line
    """, log=f"{target}=info")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    transient = log_lines(out, f"{prefix} transient HTTP error")
    assert [re.search(r"attempt=(\d)", l).group(1) for l in transient[:4]] == ["0", "1", "2", "3"], out
    assert all("status=503" in l for l in transient)
    retries = log_lines(out, f"{prefix} retrying after transient error")
    assert [re.search(r"backoff_ms=(\d+)", l).group(1) for l in retries[:3]] == ["1000", "2000", "4000"], out
    assert all(" INFO " in l for l in retries)
    exhausted = log_lines(out, f'WARN {target}: {prefix} request failed after 3 retries feed="f"')
    # One failure recorded per cycle of four attempts, however many attempts failed.
    assert len(exhausted) >= 1, out
    assert f"metrics {len(exhausted)} 'HTTP 503'" in out


@pytest.mark.parametrize("config, field", [
    ({"sport": "foot_ball", "league": "nfl"}, "sport"),
    ({"sport": "football", "league": "n fl"}, "league"),
    ({"sport": "football", "league": "../x"}, "league"),
])
def test_espn_invalid_parameters_end_the_task(engine, espn, config, field):
    start(engine, "g", "espn", config)
    assert wait_for(lambda: not engine.is_feed_running("g"))
    assert engine.feed_metrics("g").is_connected is False
    assert espn.requests == []


def test_espn_empty_sport_leaves_an_empty_segment(engine, espn, fast_waits):
    path = "/apis/site/v2/sports//nfl/scoreboard"
    espn.route("GET", path, resp(200, json={"events": [event("1", "STATUS_IN", "1", "0")]}))
    start(engine, "g", "espn", {"sport": "", "league": "nfl"})
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 1)
    assert engine.feed_snapshot("g").source == "espn::nfl:1:in"


# ---------------------------------------------------------------------------
# NWS


def forecast(temperature=72, wind="10 to 20 mph", pop=40):
    return {"properties": {"periods": [
        {"temperature": temperature, "windSpeed": wind, "probabilityOfPrecipitation": {"value": pop}},
        {"temperature": 60, "windSpeed": "5 mph", "probabilityOfPrecipitation": {"value": 10}}]}}


@pytest.mark.parametrize("body, values", [
    (forecast(), (72.0, 10.0, 40.0)),
    (forecast(temperature=-3.5, wind="calm", pop=None), (-3.5, 0.0, 0.0)),
    (forecast(temperature="72", wind=15, pop="40"), (0.0, 0.0, 0.0)),
])
def test_nws_forecast(engine, nws, fast_waits, body, values):
    nws.route("GET", FORECAST, resp(200, json=body))
    start(engine, "w", "nws", {"office": "OKX", "grid_x": 33, "grid_y": 37})
    assert wait_for(lambda: engine.feed_metrics("w").update_count >= 1)
    s = engine.feed_snapshot("w")
    assert (s.price, s.bid, s.ask) == values
    assert (s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, False)
    assert s.source == "nws:forecast:OKX/33,37"
    req = nws.requests_to("GET", FORECAST)[0]
    assert req.headers["user-agent"] == "Vantrel-SDK/0.5.0"


def severities(*names):
    return {"features": [{"properties": {"severity": n}} for n in names]}


@pytest.mark.parametrize("body, values, ending", [
    ({"features": []}, (0.0, 0.0), "None"),
    (severities("Moderate", "extreme", "Unknown"), (1.0, 3.0), "Extreme"),
    (severities("minor"), (1.0, 1.0), "Minor"),
    (severities("SEVERE", "Minor"), (1.0, 2.0), "Severe"),
    ({"features": [{"properties": {}}, {"id": 1}]}, (1.0, 2.0), "Unknown"),
    (severities("Unknown", " severe"), (1.0, 2.0), "Unknown"),
])
def test_nws_alerts(engine, nws, fast_waits, body, values, ending):
    nws.route("GET", ALERTS, resp(200, json=body))
    start(engine, "w", "nws", {"mode": "alerts", "state": "CA", "user_agent": "me/1.0 (me@example.com)"})
    assert wait_for(lambda: engine.feed_metrics("w").update_count >= 1)
    s = engine.feed_snapshot("w")
    assert (s.price, s.bid, s.ask) == values + (0.0,)
    assert s.source == "nws:alerts:CA:" + ending
    req = nws.requests_to("GET", ALERTS)[0]
    assert req.query == "area=CA"
    assert req.headers["user-agent"] == "me/1.0 (me@example.com)"


@pytest.mark.parametrize("body", [
    {"properties": {"periods": []}},
    {"properties": {}},
    {"periods": [{"temperature": 1}]},
    "<html>",
])
def test_nws_parse_failed_keeps_the_last_snapshot(engine, nws, fast_waits, body):
    bad = resp(200, body=body) if isinstance(body, str) else resp(200, json=body)
    nws.route("GET", FORECAST, [resp(200, json=forecast()), bad])
    start(engine, "w", "nws", {"office": "OKX", "grid_x": 33, "grid_y": 37})
    assert wait_for(lambda: engine.feed_metrics("w").error_count >= 1)
    m = engine.feed_metrics("w")
    assert (m.update_count, m.last_error) == (1, "parse failed")
    assert engine.feed_snapshot("w").price == 72.0


def test_nws_alerts_without_features_fail(engine, nws, fast_waits):
    nws.route("GET", ALERTS, resp(200, json={"features": {}}))
    start(engine, "w", "nws", {"mode": "alerts", "state": "NY"})
    assert wait_for(lambda: engine.feed_metrics("w").error_count >= 1)
    assert engine.feed_metrics("w").last_error == "parse failed"


@pytest.mark.parametrize("config", [
    {"mode": "alerts", "state": "ca"},
    {"mode": "alerts", "state": "CAL"},
    {"mode": "alerts", "state": ""},
    {"office": "okx"},
    {"office": "OK"},
    {},
    # "Alerts" is not the alerts mode: the office is checked, and there is none.
    {"mode": "Alerts", "state": "CA"},
])
def test_nws_invalid_parameters_end_the_task(engine, nws, config):
    start(engine, "w", "nws", config)
    assert wait_for(lambda: not engine.is_feed_running("w"))
    assert engine.feed_metrics("w").is_connected is False
    assert nws.requests == []


def test_nws_user_agent_with_a_line_break_is_not_sent(engine, nws, fast_waits):
    nws.route("GET", FORECAST, resp(200, json=forecast()))
    start(engine, "w", "nws", {"office": "OKX", "grid_x": 33, "grid_y": 37,
                               "user_agent": "me/1.0\r\nX-Injected: yes"})
    assert wait_for(lambda: engine.feed_metrics("w").update_count >= 1)
    req = nws.requests_to("GET", FORECAST)[0]
    assert "x-injected" not in req.headers
    assert "me/1.0" not in req.headers.get("user-agent", "")
