"""The Kalshi book feed end to end against a fake of the trade API's default host in
the test namespace: the snapshot and the book of an answer, the answers that
publish nothing, failures with their back-off, and the ticker check."""
import re

import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import held, host_fixture, settle

HOST = "api.elections.kalshi.com"
TICKER = "KXBTC-24DEC-T100"
PATH = f"/trade-api/v2/markets/{TICKER}/orderbook"
# yes 45c x 100, 44c x 200; no 50c x 20, 52c x 10
BOOK = {"orderbook": {"yes": [[45, 100], [44, 200]], "no": [[50, 20], [52, 10]]}}
MARKER = {"orderbook": {"yes": [[10, 1]], "no": []}}  # a good answer that shows a case is done (price 0.1)


kalshi = host_fixture(HOST)


def test_book_and_snapshot(engine, kalshi, wait_scale):
    kalshi.route("GET", PATH, held(resp(200, json=BOOK)))
    wait_scale(0.001)
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    settle(kalshi, 1, wait_scale)  # one poll only: the records below belong together
    assert wait_for(lambda: engine.feed_metrics("kb").update_count >= 1)
    s = engine.feed_snapshot("kb")
    # best bid 0.45; best ask 1 - 0.52 = 0.48; price (0.45 + 0.48) * 0.5 in doubles
    assert (s.price, s.bid, s.ask) == (0.46499999999999997, 0.45, 0.48)
    assert (s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, False)
    assert s.source == "kalshi:" + TICKER
    b = engine.orderbook_snapshot("kb")
    assert b.bids() == [(0.45, 100.0), (0.44, 200.0)]
    assert b.asks() == [(0.48, 10.0), (0.5, 20.0)]
    assert b.source == s.source and b.timestamp == s.timestamp
    m = engine.feed_metrics("kb")
    assert m.last_update_time == s.timestamp and m.error_count == 0 and m.is_connected
    req = kalshi.requests_to("GET", PATH)[0]
    assert req.query == "" and req.body == b"" and "authorization" not in req.headers


# (answer body, (price, bid, ask), book (bids, asks)) of answers that publish
PUBLISHED = [
    # Without "orderbook", the sides are read at the top level.
    ({"yes": [[45, 100]], "no": [[52, 10]]}, (0.46499999999999997, 0.45, 0.48), ([(0.45, 100)], [(0.48, 10)])),
    # Only yes levels: the best bid alone; only no levels (best 40c): its ask.
    ({"orderbook": {"yes": [[45, 1]]}}, (0.45, 0.45, 0.0), ([(0.45, 1)], [])),
    ({"orderbook": {"no": [[40, 3], [30, 2]]}}, (0.6, 0.0, 0.6), ([], [(0.6, 3), (0.7, 2)])),
    # A crossed book is stored as it is: bid 0.60, ask 1 - 0.45 = 0.55.
    ({"orderbook": {"yes": [[60, 1]], "no": [[45, 2]]}}, (0.575, 0.6, 0.55), ([(0.6, 1)], [(0.55, 2)])),
    # "no" levels at 100 cents or more are dropped (they would be asks at 0 or
    # below); the next "no" level gives the ask.
    ({"orderbook": {"yes": [[45, 1]], "no": [[100, 5], [150, 4], [52, 1]]}}, (0.46499999999999997, 0.45, 0.48),
     ([(0.45, 1)], [(0.48, 1)])),
    ({"orderbook": {"yes": [[45, 1]], "no": [[100, 5]]}}, (0.45, 0.45, 0.0), ([(0.45, 1)], [])),
    # Levels given as strings or objects are dropped; one element means quantity 0.
    ({"orderbook": {"yes": [["46", "100"], {"price": 47}, [45]], "no": []}}, (0.45, 0.45, 0.0), ([(0.45, 0)], [])),
]


@pytest.mark.parametrize("body, values, book", PUBLISHED)
def test_published(engine, kalshi, fast_waits, body, values, book):
    kalshi.route("GET", PATH, resp(200, json=body))
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    assert wait_for(lambda: engine.feed_metrics("kb").update_count >= 1)
    s = engine.feed_snapshot("kb")
    assert (s.price, s.bid, s.ask) == values
    b = engine.orderbook_snapshot("kb")
    assert (b.bids(), b.asks()) == book


# answers after which nothing is written: no usable price
NOTHING = [
    {"orderbook": None},
    {"orderbook": {"yes": [], "no": []}},
    {"orderbook": {"yes": [[0, 5]], "no": [[150, 1]]}},
    {"orderbook": {"yes": "45"}},
    [[45, 100]],
]


@pytest.mark.parametrize("body", NOTHING)
def test_answers_without_a_price(engine, kalshi, wait_scale, body):
    kalshi.route("GET", PATH, [resp(200, json=body), held(resp(200, json=MARKER))])
    wait_scale(0.001)
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    settle(kalshi, 2, wait_scale)
    assert wait_for(lambda: engine.feed_snapshot("kb").price == 0.1)
    m = engine.feed_metrics("kb")
    assert (m.update_count, m.error_count) == (1, 0)  # only the marker counted


@pytest.mark.parametrize("answer, last_error", [
    (resp(503, body="down"), "HTTP 503 Service Unavailable"),
    (resp(429), "rate limited (429)"),
    (resp(599), "HTTP 599 <unknown status code>"),
    (resp(200, disconnect=True), None),  # no answer: the client's text
])
def test_a_failure_keeps_the_last_book(engine, kalshi, fast_waits, answer, last_error):
    kalshi.route("GET", PATH, [resp(200, json=BOOK), answer])
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    assert wait_for(lambda: engine.feed_metrics("kb").error_count >= 1)
    m = engine.feed_metrics("kb")
    assert m.update_count == 1 and m.is_connected
    if last_error:
        assert m.last_error == last_error
    else:
        assert m.last_error
    assert engine.feed_snapshot("kb").price == 0.46499999999999997
    assert engine.orderbook_snapshot("kb").asks() == [(0.48, 10.0), (0.5, 20.0)]


def test_body_that_is_no_json_counts_nothing(engine, kalshi, wait_scale):
    kalshi.route("GET", PATH, [resp(200, body="<html>"), held(resp(200, json=MARKER))])
    wait_scale(0.001)
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    settle(kalshi, 2, wait_scale)
    assert wait_for(lambda: engine.feed_snapshot("kb").price == 0.1)
    m = engine.feed_metrics("kb")
    assert (m.update_count, m.error_count) == (1, 0)


def test_back_off_doubles_to_30_s_and_resets(kalshi, run_logged):
    # Five 429 answers, a good one, then 429 again: each WARN names the next wait.
    kalshi.route("GET", PATH, [resp(429)] * 5 + [resp(200, json=BOOK), resp(429)])
    r = run_logged(f"""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("kb", "kalshi_book", symbol="{TICKER}")
        deadline = time.monotonic() + 20
        while e.feed_metrics("kb").error_count < 6 and time.monotonic() < deadline:
            time.sleep(0.005)
        e.stop_feeds()
        while e.is_feed_running("kb"):
            time.sleep(0.005)
        m = e.feed_metrics("kb")
        print(f"errors {{m.error_count}} {{m.update_count}}", flush=True)  # after the last log line
    """, log="_vantrel::feeds::kalshi_book=warn")
    assert r.returncode == 0, r.stderr
    waits = [int(x) for x in re.findall(r"rate limited \(429\), backing off.*next_interval_ms=(\d+)", r.stdout)]
    assert waits[:6] == [4000, 8000, 16000, 30000, 30000, 4000], r.stdout
    assert f'ticker="{TICKER}"' in r.stdout
    errors, updates = map(int, re.search(r"^errors (\d+) (\d+)$", r.stdout, re.M).groups())
    assert updates == 1 and errors == len(waits) >= 6  # each 429 counted once


@pytest.mark.parametrize("ticker", ["ABC.DEF", "ABC DEF", "ABC/DEF", "ABCÉ", "../x"])
def test_a_ticker_outside_the_allowed_characters_ends_the_task(engine, kalshi, ticker):
    engine.start_feed("kb", "kalshi_book", symbol=ticker)
    assert wait_for(lambda: not engine.is_feed_running("kb"))
    assert engine.feed_metrics("kb").is_connected is False
    assert kalshi.requests == []


def test_every_allowed_character_passes(engine, kalshi, fast_waits):
    path = "/trade-api/v2/markets/ABC-24DEC-T100_a/orderbook"
    kalshi.route("GET", path, resp(200, json=BOOK))
    engine.start_feed("kb", "kalshi_book", symbol="ABC-24DEC-T100_a")
    assert kalshi.wait_for(lambda: len(kalshi.requests_to("GET", path)) >= 1)
    assert engine.is_feed_running("kb")


def test_invalid_ticker_is_logged(run_logged):
    r = run_logged("""
        import time, _vantrel as vt
        e = vt.Engine()
        e.start_feed("kb", "kalshi_book", symbol="A.B")
        while e.is_feed_running("kb"):
            time.sleep(0.005)
    """, log="_vantrel::feeds::kalshi_book=warn")
    assert r.returncode == 0, r.stderr
    assert 'WARN _vantrel::feeds::kalshi_book: kalshi feed: invalid ticker characters, aborting ticker="A.B"' \
        in r.stdout, r.stdout
