"""The engine's parity check, event scan, event execution and record_tick over a
running feed: a Kalshi book feed polling a fake of the trade API's default host in
the test network namespace (these tests skip outside it; scripts/test.sh runs them
inside). The feed is named "kb", which says nothing of its market: it belongs to
the market its configuration follows (the ticker)."""
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp

HOST = "api.elections.kalshi.com"
TICKER = "KXRAIN-25DEC-T1"
PATH = f"/trade-api/v2/markets/{TICKER}/orderbook"
# yes 45c x 100; no 52c x 10: best bid 0.45, best ask 1 - 0.52 = 0.48
BOOK = {"orderbook": {"yes": [[45, 100]], "no": [[52, 10]]}}


def wait_for(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


@pytest.fixture
def kalshi(fake_https):
    host = fake_https(HOST)
    host.route("GET", PATH, resp(200, json=BOOK))
    return host


@pytest.fixture
def running(kalshi, fast_waits, tmp_path):
    """An engine with the book feed "kb" of TICKER running and published once."""
    e = vt.Engine(db_path=str(tmp_path / "live.db"))
    e.start_feed("kb", "kalshi_book", symbol=TICKER)
    assert wait_for(lambda: e.feed_metrics("kb").update_count >= 1)
    yield e
    e.stop_feeds()
    assert wait_for(lambda: not e.is_feed_running("kb"))


def test_parity_reads_the_feed_that_follows_the_market(running):
    e = running
    vth.put_feed_snapshot(e, "btc_spot", vt.FeedSnapshot(0.5, time.time(), "x", 0.10, 0.20))
    r = e.parity_check(TICKER)
    # mid = (0.45 + 0.48) * 0.5, as the feed computes its price.
    assert (r.market_id, r.exchange) == (TICKER, "paper")
    assert r.yes_price == e.feed_snapshot("kb").price == 0.46499999999999997
    assert r.yes_price + r.no_price == 1.0
    # Neither the book feed nor the unrelated quote belongs to another market.
    assert e.parity_check("KXSNOW-25DEC-T1") is None


def test_event_scan_and_execution_price_from_the_feed(running):
    e = running
    e.register_event("weather", [TICKER, "KXSNOW-25DEC-T1"])
    vth.put_feed_snapshot(e, "KXSNOW-25DEC-T1", vt.FeedSnapshot(0.5, time.time(), "x", 0.40, 0.42))
    # 0.465 + 0.41 = 0.875: buy_all, edge 0.125 - 2 * 0.002 = 0.121.
    o = e.scan_event_arb("weather")
    assert o.direction == "buy_all"
    assert o.net_edge == pytest.approx(0.121, abs=1e-15)
    ids = e.execute_event_arb("weather", "buy_all", 10.0)
    legs = {o.id: o for o in e.open_orders()}
    # Weights 1/0.465 and 1/0.41: sizes 10 * w / (w1 + w2).
    w1, w2 = 1 / 0.46499999999999997, 1 / 0.41000000000000003
    assert [legs[i].price for i in ids] == [0.46499999999999997, pytest.approx(0.41, abs=1e-15)]
    assert [legs[i].size for i in ids] == [pytest.approx(10 * w1 / (w1 + w2), rel=1e-14),
                                          pytest.approx(10 * w2 / (w1 + w2), rel=1e-14)]


def test_record_tick_reads_the_running_feed(running):
    e = running
    before = e.feed_snapshot("kb").timestamp
    assert e.record_tick("kb", TICKER) is True
    after = e.feed_snapshot("kb").timestamp
    (row,) = e.query_ticks("kb", 0.0, time.time() + 60)
    assert row[:6] == ("kb", 0.46499999999999997, 0.45, 0.48, 0.0, "kalshi:" + TICKER)
    # The feed keeps polling: the row carries the time of the value it read, not of the write.
    assert before <= row[6] <= after
