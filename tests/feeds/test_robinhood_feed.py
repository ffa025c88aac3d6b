"""The Robinhood quote feed end to end against a fake of its default host in the test
namespace. The fake answers the venue's documented best bid/ask endpoint and checks each
request's Ed25519 signature as the venue does (fakes/venues/robinhood.py, with
`cryptography`), refusing unsigned and stale ones: per-pair and feed entries from the
documented quote members, rate limits, the missing key, and a stop while a request is
out."""
import base64

import pytest

from fakes import resp
from fakes.venues.robinhood import API_KEY, PRIVATE_KEY, public_key_of, signature_refusal
from feed_support import wait_for
from polled_support import held, host_fixture, run_until_errors, settle, start

ROBINHOOD = "trading.robinhood.com"
QUOTES = "/api/v1/crypto/marketdata/best_bid_ask/"
KEYS = {"api_key": API_KEY, "api_secret": PRIVATE_KEY}
PUBLIC_KEY = public_key_of(PRIVATE_KEY)

rh = host_fixture(ROBINHOOD)


def quote(symbol, price, bid=None, ask=None, **more):
    """The venue's answer for one pair, in its documented shape."""
    q = {"symbol": symbol, "price": price, "bid_inclusive_of_sell_spread": bid, "sell_spread": "0.0011",
         "ask_inclusive_of_buy_spread": ask, "buy_spread": "0.0011", "timestamp": "2024-05-17T14:03:09.250000Z"}
    q.update(more)
    return resp(200, json={"results": [q]})


def venue(answers):
    """The route's answer: a request whose signature the venue would refuse gets the
    venue's 401 or 403; otherwise the n-th request for a symbol gets answers[symbol][n]
    (the last one repeats)."""
    asked = {}

    def answer(req):
        refused = signature_refusal(PUBLIC_KEY, API_KEY, req)
        if refused is not None:
            return resp(refused[0], json={"errors": [{"detail": refused[1]}]})
        symbol = req.params.get("symbol", [""])[0]
        script = answers[symbol]
        n = asked[symbol] = asked.get(symbol, -1) + 1
        return script[min(n, len(script) - 1)]

    return answer


def serve(host, answers):
    host.route("GET", QUOTES, venue({s: a if isinstance(a, list) else [a] for s, a in answers.items()}))


def test_pairs_signed_and_read_from_the_documented_members(engine, rh, fast_waits):
    serve(rh, {"BTC-USD": quote("BTC-USD", "64000.5", "63999", ask="64001.5"),
               "ETH-USD": quote("ETH-USD", 3100.25, 3100, 3100.5)})
    start(engine, "rh", "robinhood", {"symbols": ["btc-usd", "ETH-USD"], **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 2)
    btc = engine.feed_snapshot("rh:BTC-USD")
    assert (btc.price, btc.bid, btc.ask, btc.volume_24h) == (64000.5, 63999.0, 64001.5, 0.0)
    assert btc.source == "robinhood:BTC-USD"
    eth = engine.feed_snapshot("rh:ETH-USD")
    assert (eth.price, eth.bid, eth.ask) == (3100.25, 3100.0, 3100.5)
    # The feed's own entry is the first configured pair's, whole, however the others tick.
    feed = engine.feed_snapshot("rh")
    assert (feed.price, feed.bid, feed.ask, feed.source) == (btc.price, btc.bid, btc.ask, "robinhood:BTC-USD")
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 4)  # a second cycle
    assert engine.feed_snapshot("rh").source == "robinhood:BTC-USD"
    assert engine.feed_metrics("rh").error_count == 0  # every request passed the venue's check
    req = rh.requests[0]
    assert (req.path, req.query) == (QUOTES, "symbol=BTC-USD")
    assert req.headers["x-api-key"] == API_KEY and "authorization" not in req.headers
    assert signature_refusal(PUBLIC_KEY, API_KEY, req) is None
    assert "rh:btc-usd" not in engine.all_feed_snapshots()


# (the pair's quote members, published (price, bid, ask) or None when the pair is skipped)
QUOTE_VALUES = [
    (dict(price="0"), None),
    (dict(price=65000), (65000.0, 0.0, 0.0)),
    (dict(price=64000.5, bid_inclusive_of_sell_spread=-1, ask_inclusive_of_buy_spread="n/a"), (64000.5, 0.0, 0.0)),
    (dict(price="inf"), None),
    (dict(price=None), None),
    (dict(price="1e3", bid_inclusive_of_sell_spread="nan", ask_inclusive_of_buy_spread=True), (1000.0, 0.0, 0.0)),
    # The venue's raw price members are not the quote's bid and ask.
    (dict(price="5", bid_price="4", ask_price="6"), (5.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("members, values", QUOTE_VALUES)
def test_quote_values(engine, rh, wait_scale, members, values):
    q = {"symbol": "BTC-USD", "bid_inclusive_of_sell_spread": None, "ask_inclusive_of_buy_spread": None, **members}
    serve(rh, {"BTC-USD": [resp(200, json={"results": [q]}), held(quote("BTC-USD", 7))]})
    wait_scale(0.001)
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], **KEYS})
    settle(rh, 2, wait_scale)
    assert wait_for(lambda: engine.feed_snapshot("rh:BTC-USD") is not None and
                    engine.feed_snapshot("rh:BTC-USD").price == 7.0)
    m = engine.feed_metrics("rh")
    assert m.error_count == 0  # an answer without a usable price counts nothing
    assert m.update_count == (1 if values is None else 2)


@pytest.mark.parametrize("results", [[], [{"symbol": "ETH-USD", "price": "5"}], {"symbol": "BTC-USD"}])
def test_an_answer_without_the_pairs_quote_publishes_nothing(engine, rh, fast_waits, results):
    serve(rh, {"BTC-USD": [resp(200, json={"results": results}), quote("BTC-USD", 9)]})
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    assert engine.feed_snapshot("rh:BTC-USD").price == 9.0 and engine.feed_metrics("rh").error_count == 0
    assert "rh:ETH-USD" not in engine.all_feed_snapshots()


@pytest.mark.parametrize("answer, last_error", [
    (resp(200, body="<html>"), "[json.exception.parse_error"),
    (resp(503), "HTTP 503"),
    (resp(429), "rate limited (429)"),
])
def test_a_failure_keeps_the_last_quote(engine, rh, fast_waits, answer, last_error):
    serve(rh, {"BTC-USD": [quote("BTC-USD", 5), answer]})
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    m = engine.feed_metrics("rh")
    assert m.update_count == 1 and m.last_error.startswith(last_error)
    assert engine.feed_snapshot("rh:BTC-USD").price == 5.0
    assert engine.feed_snapshot("rh").price == 5.0


def test_429_skips_the_rest_of_the_cycle(engine, rh, fast_waits):
    serve(rh, {"A-USD": quote("A-USD", 1), "B-USD": [resp(429), quote("B-USD", 2)], "C-USD": quote("C-USD", 3)})
    start(engine, "rh", "robinhood", {"symbols": ["A-USD", "B-USD", "C-USD"], **KEYS})
    assert wait_for(lambda: engine.feed_snapshot("rh:C-USD").timestamp > 0)
    asked = [r.query for r in rh.requests]
    # A, B (429), and then the next cycle from A again before C is asked at all.
    assert asked[:5] == ["symbol=A-USD", "symbol=B-USD", "symbol=A-USD", "symbol=B-USD", "symbol=C-USD"]
    assert engine.feed_metrics("rh").error_count == 1


def test_a_pair_is_one_escaped_query_value(engine, rh, fast_waits):
    serve(rh, {"BTC/USD&X=1": quote("BTC/USD&X=1", 9), "": quote("", 1)})
    start(engine, "rh", "robinhood", {"symbols": ["btc/usd&x=1", ""], **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    assert engine.feed_snapshot("rh:BTC/USD&X=1").source == "robinhood:BTC/USD&X=1"
    assert {r.query for r in rh.requests} == {"symbol=BTC%2FUSD%26X%3D1"}  # an empty pair is never asked for
    assert wait_for(lambda: engine.feed_metrics("rh").last_error == "pair is empty")


def test_configured_base(engine, rh, fast_waits):
    rh.route("GET", "/v2/crypto/marketdata/best_bid_ask/", venue({"BTC-USD": [quote("BTC-USD", 4)]}))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_url": f"https://{ROBINHOOD}/v2", **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").update_count >= 1)
    assert engine.feed_snapshot("rh").price == 4.0  # signed for the path it was sent to


def b64(raw):
    return base64.b64encode(raw).decode()


@pytest.mark.parametrize("keys, problem", [
    ({}, "api_key (the API key) is missing; api_secret (the account's Ed25519 private key, base64) is missing"),
    ({"api_key": API_KEY}, "api_secret (the account's Ed25519 private key, base64) is missing"),
    ({"api_secret": PRIVATE_KEY}, "api_key (the API key) is missing"),
    ({"api_key": API_KEY, "api_secret": "NOT base64"},
     "api_secret is not a usable Ed25519 private key: not base64 text"),
    ({"api_key": API_KEY, "api_secret": b64(b"\x01" * 16)},
     "api_secret is not a usable Ed25519 private key: decodes to 16 bytes: an Ed25519 private key is the "
     "32-byte seed, or 64 bytes of seed and public key"),
])
def test_without_a_usable_key_nothing_goes_out(engine, rh, fast_waits, run_logged, keys, problem):
    serve(rh, {"BTC-USD": quote("BTC-USD", 4)})
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], **keys})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 2)
    m = engine.feed_metrics("rh")
    assert m.last_error == "cannot sign requests: " + problem and m.update_count == 0 and m.is_connected
    assert rh.requests == []
    # Said once, at the start.
    r = run_until_errors(run_logged, "rh", "robinhood", {"symbols": ["BTC-USD"], **keys}, 3,
                         "_vantrel::feeds::robinhood=warn")
    assert r.returncode == 0, r.stderr
    warnings = [l for l in r.stdout.splitlines() if "robinhood feed:" in l]
    assert len(warnings) == 1 and f'robinhood feed: no quote can be requested feed="rh" error=cannot sign requests: ' \
        f"{problem}" in warnings[0], r.stdout
    assert PRIVATE_KEY not in r.stdout + r.stderr


def test_the_venue_refuses_a_stale_or_foreign_signature(engine, rh, fast_waits):
    # Signed with another account's key: the venue (and so the feed's counters) says no.
    other = b64(bytes(range(1, 33)))
    serve(rh, {"BTC-USD": quote("BTC-USD", 4)})
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_key": API_KEY, "api_secret": other})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    assert engine.feed_metrics("rh").last_error == "HTTP 403" and engine.feed_metrics("rh").update_count == 0


@pytest.mark.parametrize("api_url", ["http://api.example.com/api/v1", "ftp://api.example.com/x"])
def test_the_key_never_travels_in_clear(engine, fake_https, fast_waits, api_url):
    host = fake_https("api.example.com")
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_url": api_url, **KEYS})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    assert host.requests == []
    assert API_KEY not in engine.feed_metrics("rh").last_error


def test_a_key_with_a_line_break_is_refused(engine, rh, fast_waits):
    serve(rh, {"BTC-USD": quote("BTC-USD", 4)})
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], "api_key": "rh\r\nX-Injected: 1",
                                      "api_secret": PRIVATE_KEY})
    assert wait_for(lambda: engine.feed_metrics("rh").error_count >= 1)
    assert rh.requests == []
    assert engine.feed_metrics("rh").update_count == 0


def test_stop_during_a_request(engine, rh):
    rh.route("GET", QUOTES, resp(200, json={"results": []}, delay=30))
    start(engine, "rh", "robinhood", {"symbols": ["BTC-USD"], **KEYS})
    assert rh.wait_for(lambda: len(rh.requests) == 1)
    engine.stop_feed("rh")
    # The answer is 30 s away; the task ends without it.
    assert wait_for(lambda: not engine.is_feed_running("rh"), timeout=10.0)
    assert engine.feed_metrics("rh").is_connected is False
    assert engine.feed_metrics("rh").update_count == 0


def test_start_log(rh, run_logged):
    r = run_logged("""
        import time, _vantrel as vt
        e = vt.Engine()
        e.start_feed("rh", "robinhood", config_json='{"symbols": ["btc-usd", "ETH-USD"], "interval": 0.2, '
                                                    '"api_key": "rh-api-1", "api_secret": "c2VjcmV0"}')
        while not e.feed_metrics("rh").is_connected:
            time.sleep(0.005)
        e.stop_feeds()
    """, log="_vantrel::feeds=debug")
    assert r.returncode == 0, r.stderr
    assert 'INFO _vantrel::feeds::robinhood: robinhood feed: starting REST poll symbols=["btc-usd", "ETH-USD"] ' \
        'interval_secs=1.0' in r.stdout, r.stdout
    # The configuration's log line hides both credentials.
    assert 'api_key: "[redacted]", api_secret: "[redacted]"' in r.stdout, r.stdout
    assert "c2VjcmV0" not in r.stdout and "rh-api-1" not in r.stdout
