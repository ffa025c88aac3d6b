"""The PredictIt and Manifold feeds end to end against fakes of their default hosts in
the test namespace."""
import re

import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import host_fixture, start

PREDICTIT = "www.predictit.org"
MARKET_PATH = "/api/marketdata/markets/7456"
CONTRACTS = {"id": 7456, "contracts": [
    {"id": 28561, "lastTradePrice": 0.52, "bestBuyYesCost": 0.53, "bestSellYesCost": 0.51},
    {"id": 28562, "lastTradePrice": 0.31, "bestBuyYesCost": 0.32, "bestSellYesCost": 0.3},
]}
MANIFOLD = "api.manifold.markets"
SLUG = "will-it-rain-2025"
SLUG_PATH = f"/v0/slug/{SLUG}"


predictit = host_fixture(PREDICTIT)
manifold = host_fixture(MANIFOLD)


# ---------------------------------------------------------------------------
# PredictIt


# "bestBuyYesCost" is what a buyer of Yes pays (the ask), "bestSellYesCost" what a
# seller of Yes gets (the bid): bid 0.51 under ask 0.53, never a crossed quote.
@pytest.mark.parametrize("contract_id, values, source", [
    (None, (0.52, 0.51, 0.53), "predictit:7456/0"),
    (28562, (0.31, 0.3, 0.32), "predictit:7456/28562"),  # found wherever it stands
])
def test_predictit_contract(engine, predictit, fast_waits, contract_id, values, source):
    predictit.route("GET", MARKET_PATH, resp(200, json=CONTRACTS))
    config = {"market_id": 7456, "interval": 30}
    if contract_id is not None:
        config["contract_id"] = contract_id
    start(engine, "pi", "predictit", config)
    assert wait_for(lambda: engine.feed_metrics("pi").update_count >= 1)
    s = engine.feed_snapshot("pi")
    assert (s.price, s.bid, s.ask) == values
    assert (s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, False)
    assert s.source == source
    m = engine.feed_metrics("pi")
    assert (m.error_count, m.is_connected) == (0, True)
    req = predictit.requests_to("GET", MARKET_PATH)[0]
    assert req.query == "" and "authorization" not in req.headers


def contract(**fields):
    c = {"id": 28562, "lastTradePrice": 0.5, "bestBuyYesCost": 0.6, "bestSellYesCost": 0.4}
    c.update(fields)
    return {"contracts": [c]}


# (answer body, contract_id) that count "parse failed" and write nothing
PARSE_FAILED = [
    ({"contracts": []}, None),
    ({"markets": []}, None),
    ("not json", None),
    ({"contracts": [{"id": 1, "lastTradePrice": 0.5}]}, 28562),  # no such contract
    ({"contracts": [{"id": "28562", "lastTradePrice": 0.5}]}, 28562),  # the id is a string
    ({"contracts": [{"id": 28562.0, "lastTradePrice": 0.5}]}, 28562),  # the id is a float
    (contract(lastTradePrice=0), None),
    (contract(lastTradePrice=None), None),
    (contract(lastTradePrice="0.5"), None),
    (contract(bestSellYesCost=-0.01), None),
]


@pytest.mark.parametrize("body, contract_id", PARSE_FAILED)
def test_predictit_parse_failed(engine, predictit, fast_waits, body, contract_id):
    answer = resp(200, body=body) if isinstance(body, str) else resp(200, json=body)
    predictit.route("GET", MARKET_PATH, answer)
    config = {"market_id": 7456}
    if contract_id is not None:
        config["contract_id"] = contract_id
    start(engine, "pi", "predictit", config)
    assert wait_for(lambda: engine.feed_metrics("pi").error_count >= 2)
    m = engine.feed_metrics("pi")
    assert (m.update_count, m.last_error) == (0, "parse failed")
    assert engine.feed_snapshot("pi").source == ""


@pytest.mark.parametrize("sides, values", [
    (dict(bestBuyYesCost=None, bestSellYesCost="x"), (0.5, 0.0, 0.0)),
    # One side missing: that side alone reads 0 (buying Yes at 0.6 is the ask).
    (dict(bestBuyYesCost=0.6, bestSellYesCost=None), (0.5, 0.0, 0.6)),
    (dict(bestBuyYesCost=None, bestSellYesCost=0.4), (0.5, 0.4, 0.0)),
])
def test_predictit_missing_side_prices_read_as_zero(engine, predictit, fast_waits, sides, values):
    predictit.route("GET", MARKET_PATH, resp(200, json=contract(**sides)))
    start(engine, "pi", "predictit", {"market_id": 7456})
    assert wait_for(lambda: engine.feed_metrics("pi").update_count >= 1)
    s = engine.feed_snapshot("pi")
    assert (s.price, s.bid, s.ask) == values


def test_predictit_failure_keeps_the_last_snapshot(engine, predictit, fast_waits):
    predictit.route("GET", MARKET_PATH, [resp(200, json=CONTRACTS), resp(503)])
    start(engine, "pi", "predictit", {"market_id": 7456})
    assert wait_for(lambda: engine.feed_metrics("pi").error_count >= 1)
    m = engine.feed_metrics("pi")
    assert (m.update_count, m.last_error, m.is_connected) == (1, "HTTP 503 Service Unavailable", True)
    assert engine.feed_snapshot("pi").price == 0.52


def test_predictit_429_back_off(predictit, run_logged):
    # 429, 429, 429 (extra pauses 1, 3, 7 s), then 500 (back to none), then 429 (1 s again).
    predictit.route("GET", MARKET_PATH, [resp(429)] * 3 + [resp(500), resp(429), resp(200, json=CONTRACTS)])
    r = run_logged("""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("pi", "predictit", config_json='{"market_id": 7456}')
        deadline = time.monotonic() + 20
        while e.feed_metrics("pi").update_count < 1 and time.monotonic() < deadline:
            time.sleep(0.005)
        e.stop_feeds()
        while e.is_feed_running("pi"):
            time.sleep(0.005)
        m = e.feed_metrics("pi")
        print(f"metrics {m.error_count} {m.last_error!r}", flush=True)  # after the last log line
    """, log="_vantrel::feeds::predictit=warn")
    assert r.returncode == 0, r.stderr
    backoffs = re.findall(r'PredictIt 429, backing off feed="pi" backoff=([0-9.]+)', r.stdout)
    assert backoffs == ["1.0", "3.0", "7.0", "1.0"], r.stdout
    assert 'PredictIt HTTP error feed="pi" status=500 Internal Server Error' in r.stdout
    assert "metrics 5 '429 Too Many Requests'" in r.stdout


# ---------------------------------------------------------------------------
# Manifold


@pytest.mark.parametrize("body, values", [
    ({"probability": 0.62, "volume": 1234.5, "question": "?"}, (0.62, 1234.5)),
    ({"probability": 1}, (1.0, 0.0)),  # an integer probability; no volume
    ({"probability": 0, "volume": "12"}, (0.0, 0.0)),
])
def test_manifold_market(engine, manifold, fast_waits, body, values):
    manifold.route("GET", SLUG_PATH, resp(200, json=body))
    start(engine, "mf", "manifold", {"slug": SLUG})
    assert wait_for(lambda: engine.feed_metrics("mf").update_count >= 1)
    s = engine.feed_snapshot("mf")
    assert (s.price, s.volume_24h) == values
    assert (s.bid, s.ask, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, 0.0, False)
    assert s.source == "manifold:" + SLUG
    assert engine.feed_metrics("mf").error_count == 0


@pytest.mark.parametrize("answer, last_error", [
    (resp(200, json={"probability": 1.01}), "parse failed"),
    (resp(200, json={"probability": -0.1}), "parse failed"),
    (resp(200, json={"probability": "0.5"}), "parse failed"),
    (resp(200, json={"volume": 3}), "parse failed"),
    (resp(200, body="<html>"), "parse failed"),
    (resp(404, body="missing"), "HTTP 404"),
    (resp(503), "HTTP 503"),
])
def test_manifold_failure_keeps_the_last_snapshot(engine, manifold, fast_waits, answer, last_error):
    manifold.route("GET", SLUG_PATH, [resp(200, json={"probability": 0.4, "volume": 7}), answer])
    start(engine, "mf", "manifold", {"slug": SLUG})
    assert wait_for(lambda: engine.feed_metrics("mf").error_count >= 2)
    m = engine.feed_metrics("mf")
    assert (m.update_count, m.last_error) == (1, last_error)
    assert (engine.feed_snapshot("mf").price, engine.feed_snapshot("mf").volume_24h) == (0.4, 7.0)


@pytest.mark.parametrize("slug", ["Will-It", "a_b", "a b", "", "x/y", "é"])
def test_manifold_invalid_slug_ends_the_task(engine, manifold, slug):
    start(engine, "mf", "manifold", {"slug": slug})
    assert wait_for(lambda: not engine.is_feed_running("mf"))
    assert engine.feed_metrics("mf").is_connected is False
    assert manifold.requests == []


def test_manifold_logs(manifold, run_logged):
    manifold.route("GET", SLUG_PATH, resp(404))
    r = run_logged(f"""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("bad", "manifold", config_json='{{"slug": "Bad"}}')
        e.start_feed("mf", "manifold", config_json='{{"slug": "{SLUG}"}}')
        while e.feed_metrics("mf").error_count < 1:
            time.sleep(0.005)
        e.stop_feeds()
    """, log="_vantrel::feeds::manifold=warn")
    assert r.returncode == 0, r.stderr
    assert 'Manifold feed: invalid slug, must match [a-z0-9-] feed="bad" slug="Bad"' in r.stdout, r.stdout
    assert 'Manifold HTTP error feed="mf" status=404' in r.stdout
