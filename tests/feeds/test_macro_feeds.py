"""The Treasury and calendar feeds end to end: FRED on its default host and a
calendar API on a neutral test host, in the test namespace."""
import json
import time

import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import held, host_fixture, settle, start

FRED = "api.stlouisfed.org"
OBSERVATIONS = "/fred/series/observations"
SERIES = ["DGS1MO", "DGS3MO", "DGS6MO", "DGS1", "DGS2", "DGS5", "DGS10", "DGS20", "DGS30"]
YIELDS = {"DGS1MO": "5.30", "DGS3MO": "5.25", "DGS6MO": "5.10", "DGS1": "4.80", "DGS2": "4.50",
          "DGS5": "4.20", "DGS10": "4.25", "DGS20": "4.55", "DGS30": "4.60"}
CALENDAR = "calendar.example.com"
DAY = 86400.0


fred = host_fixture(FRED)
cal = host_fixture(CALENDAR)


def observations(values, hold=None):
    """An answer per series id, from `values` (a missing id answers 400); the answer
    for the id `hold` is held back for a moment (see settle)."""
    def answer(req):
        sid = req.params["series_id"][0]
        if sid not in values:
            return resp(400, json={"error_message": "Bad Request"})
        a = resp(200, json={"observations": [{"date": "2024-01-02", "value": values[sid]}]})
        return held(a) if sid == hold else a
    return answer


# ---------------------------------------------------------------------------
# Treasury


def test_treasury_curve(engine, fred, wait_scale):
    fred.route("GET", OBSERVATIONS, observations(YIELDS, hold="DGS30"))
    wait_scale(0.001)
    start(engine, "ust", "treasury", {"api_key": "k&y=1 2"})
    settle(fred, 9, wait_scale)
    assert wait_for(lambda: engine.feed_metrics("ust").update_count >= 1)
    s = engine.feed_snapshot("ust")
    # 4.25 % -> 0.0425; first 5.30 -> 0.053; last 4.60 -> 0.046; (4.60 - 5.30) x 100 in doubles
    assert (s.price, s.bid, s.ask, s.volume_24h) == (0.0425, 0.053, 0.046, -70.00000000000001)
    assert (s.last_trade_size, s.last_trade_is_buy, s.source) == (0.0, False, "treasury:DGS10")
    assert [r.params["series_id"][0] for r in fred.requests] == SERIES
    # The key is form-encoded as the last pair of the query.
    query = fred.requests[0].query
    assert query.startswith("series_id=DGS1MO&file_type=json&sort_order=desc&limit=1&api_key=")
    assert fred.requests[0].params["api_key"] == ["k&y=1 2"] and len(fred.requests[0].params) == 5
    assert engine.feed_metrics("ust").error_count == 0


@pytest.mark.parametrize("values, primary, expected", [
    # DGS10 unusable: the price comes from the first result; the source still names DGS10.
    (dict(YIELDS, DGS10="."), "DGS10", (0.053, 0.053, 0.046, "treasury:DGS10")),
    # Only one series: first and last are the same, no spread.
    ({"DGS5": "4.20"}, "DGS10", (0.042, 0.042, 0.042, "treasury:DGS10")),
    # An upward curve: the last yields more than the first.
    ({"DGS1MO": "4.00", "DGS30": "4.50"}, "DGS30", (0.045, 0.04, 0.045, "treasury:DGS30")),
    # Negative and zero yields are taken.
    ({"DGS1MO": "-0.10", "DGS10": "0"}, "DGS10", (0.0, -0.001, 0.0, "treasury:DGS10")),
])
def test_treasury_values(engine, fred, fast_waits, values, primary, expected):
    fred.route("GET", OBSERVATIONS, observations(values))
    start(engine, "ust", "treasury", {"primary_series": primary})
    assert wait_for(lambda: engine.feed_metrics("ust").update_count >= 1)
    s = engine.feed_snapshot("ust")
    assert (s.price, s.bid, s.ask, s.source) == expected
    first = float(next(values[k] for k in SERIES if k in values and values[k] != "."))
    last = float(next(values[k] for k in reversed(SERIES) if k in values and values[k] != "."))
    assert s.volume_24h == (last - first) * 100
    assert s.last_trade_is_buy is ((last - first) * 100 > 0)


@pytest.mark.parametrize("value", [".", "", "abc", "1,5", "inf", "nan", None, 4.25])
def test_treasury_unusable_values_are_dropped(engine, fred, fast_waits, value):
    fred.route("GET", OBSERVATIONS, lambda req: resp(200, json={"observations": [
        {"value": value if req.params["series_id"][0] == "DGS10" else "5.00"}]}))
    start(engine, "ust", "treasury", {"series_ids": ["DGS1MO", "DGS10"]})
    assert wait_for(lambda: engine.feed_metrics("ust").update_count >= 1)
    s = engine.feed_snapshot("ust")
    assert (s.price, s.bid, s.ask) == (0.05, 0.05, 0.05)  # only DGS1MO gave a value


def test_treasury_no_data_keeps_the_last_snapshot(engine, fred, fast_waits):
    good = observations(YIELDS)
    calls = []  # the answer runs in the fakes' process, on its own copy of this list

    def answer(req):
        calls.append(req)
        return good(req) if len(calls) <= 9 else resp(400)
    fred.route("GET", OBSERVATIONS, answer)
    start(engine, "ust", "treasury", {})
    assert wait_for(lambda: engine.feed_metrics("ust").error_count >= 2)
    m = engine.feed_metrics("ust")
    assert (m.update_count, m.last_error) == (1, "no yield data retrieved")
    assert engine.feed_snapshot("ust").price == 0.0425
    assert len(fred.requests_to("GET", OBSERVATIONS)) >= 18  # every series is asked each time


def test_treasury_series_id_is_escaped(engine, fred, fast_waits):
    fred.route("GET", OBSERVATIONS, observations({"DGS10&api_key=x": "4.00"}))
    start(engine, "ust", "treasury", {"series_ids": ["DGS10&api_key=x"], "primary_series": "DGS10&api_key=x"})
    assert wait_for(lambda: engine.feed_metrics("ust").update_count >= 1)
    params = fred.requests[0].params
    assert params["series_id"] == ["DGS10&api_key=x"] and params["api_key"] == [""]


def test_treasury_empty_list(engine, fred, fast_waits):
    start(engine, "ust", "treasury", {"series_ids": []})
    assert wait_for(lambda: engine.feed_metrics("ust").error_count >= 2)
    assert fred.requests == []
    assert engine.feed_metrics("ust").last_error == "no yield data retrieved"


def test_treasury_logs_keep_the_key_out(fred, run_logged):
    fred.route("GET", OBSERVATIONS, [resp(400), resp(200, disconnect=True)])
    r = run_logged("""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("ust", "treasury", config_json='{"api_key": "SECRETKEY123", "series_ids": ["DGS10"]}')
        while e.feed_metrics("ust").error_count < 2:
            time.sleep(0.005)
        e.stop_feeds()
    """, log="debug")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "SECRETKEY123" not in out
    assert 'WARN _vantrel::feeds::treasury: Treasury FRED request failed (api_key redacted) series="DGS10" ' \
        'status=400 Bad Request' in out, out
    assert 'WARN _vantrel::feeds::treasury: Treasury FRED request error series="DGS10" error=' in out
    assert 'Treasury feed poll failed feed="ust" error=no yield data retrieved' in out


# ---------------------------------------------------------------------------
# Calendar


def events_json(*events):
    return json.dumps([{"name": n, "type": t, "timestamp": ts} for n, t, ts in events])


def test_calendar_next_event(engine, fast_waits):
    now = time.time()
    day_ahead = now + DAY
    start(engine, "cal", "calendar", {"events_json": events_json(
        ("Past", "cpi", now - 100), ("FOMC decision", "FOMC", day_ahead), ("Jobs", "nfp", now + 3 * DAY),
        ("Same time", "gdp", day_ahead))})
    assert wait_for(lambda: engine.feed_metrics("cal").update_count >= 1)
    s = engine.feed_snapshot("cal")
    assert s.source == "calendar:FOMC decision"
    assert s.ask == 1.0  # FOMC
    # s = event time - now; d = s / 86400; price = 1 - d / 30
    assert s.bid == day_ahead - s.timestamp
    assert s.volume_24h == s.bid / DAY
    assert s.price == 1 - min(s.volume_24h / 30, 1)
    assert 0.99 < s.volume_24h <= 1.0
    assert (s.last_trade_size, s.last_trade_is_buy) == (0.0, False)
    assert engine.feed_metrics("cal").last_update_time >= s.timestamp  # (a later turn may have come)


@pytest.mark.parametrize("kind, code", [("Jobs", 3.0), ("earnings", 5.0), (" cpi", 99.0), ("rate decision", 99.0),
                                        (None, 99.0), ("PCE", 7.0)])
def test_calendar_kind_code(engine, fast_waits, kind, code):
    event = {"name": "e", "timestamp": time.time() + 45 * DAY}
    if kind is not None:
        event["type"] = kind
    start(engine, "cal", "calendar", {"events_json": json.dumps([event])})
    assert wait_for(lambda: engine.feed_metrics("cal").update_count >= 1)
    s = engine.feed_snapshot("cal")
    assert s.ask == code
    assert s.price == 0.0  # 45 days ahead: beyond the 30-day horizon


def test_calendar_nothing_ahead_writes_nothing(engine, fast_waits):
    start(engine, "cal", "calendar", {"events_json": events_json(("Past", "cpi", time.time() - 10)),
                                      "interval": 60})
    assert wait_for(lambda: engine.feed_metrics("cal").is_connected)
    time.sleep(0.3)  # several intervals of 60 ms
    assert engine.feed_metrics("cal").update_count == 0
    assert engine.feed_snapshot("cal").source == ""


def test_calendar_refresh_from_the_api(engine, cal, wait_scale):
    now = time.time()
    fetched = json.dumps([{"name": "CPI release", "type": "cpi", "timestamp": now + 2 * DAY}])
    # Failed and empty refreshes keep the configured list; the good one replaces it.
    cal.route("GET", "/events", [resp(500), resp(200, body="[]"), resp(200, body="not json"),
                                 held(resp(200, body=fetched))])
    wait_scale(0.001)
    start(engine, "cal", "calendar", {"events_json": events_json(("NFP", "nfp", now + 5 * DAY)),
                                      "api_url": f"https://{CALENDAR}/events"})
    assert wait_for(lambda: engine.feed_metrics("cal").update_count >= 3)
    assert engine.feed_snapshot("cal").source == "calendar:NFP"
    settle(cal, 4, wait_scale)
    assert wait_for(lambda: engine.feed_snapshot("cal").source == "calendar:CPI release")
    m = engine.feed_metrics("cal")
    assert (m.update_count, m.error_count, m.last_error) == (4, 0, "")
    assert engine.feed_snapshot("cal").ask == 2.0


def test_calendar_without_events_only_waits(engine, fast_waits):
    start(engine, "cal", "calendar", {})
    assert wait_for(lambda: engine.feed_metrics("cal").is_connected)
    time.sleep(0.3)
    assert engine.feed_metrics("cal").update_count == 0
    assert engine.is_feed_running("cal")
