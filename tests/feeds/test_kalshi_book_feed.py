"""The Kalshi book feed end to end against a fake of the trade API's default host in
the test namespace: the book in each form the venue answers (checked against the
official client's model, kalshi-python-sync), the snapshot and the book after every
answer of a changing market, the answers it cannot read, failures with their
back-off, and the ticker check."""
import re

import pytest
from kalshi_python_sync.models.get_market_orderbook_response import GetMarketOrderbookResponse

from fakes import resp
from feed_support import wait_for
from polled_support import Stepped, held, host_fixture, settle

HOST = "api.elections.kalshi.com"
TICKER = "KXBTC-24DEC-T100"
PATH = f"/trade-api/v2/markets/{TICKER}/orderbook"
# yes 45c x 100, 44c x 200; no 50c x 20, 52c x 10 (the venue lists each side lowest first)
BOOK = {"orderbook_fp": {"yes_dollars": [["0.4400", "200.00"], ["0.4500", "100.00"]],
                         "no_dollars": [["0.5000", "20.00"], ["0.5200", "10.00"]]}}
MARKER = {"orderbook_fp": {"yes_dollars": [["0.1000", "1.00"]], "no_dollars": []}}  # shows a case is done (price 0.1)


kalshi = host_fixture(HOST)


def fp(yes=(), no=()):
    """An answer in the venue's current form: [dollars, count] as decimal strings."""
    return {"orderbook_fp": {"yes_dollars": [list(l) for l in yes], "no_dollars": [list(l) for l in no]}}


def hand_applied(yes, no):
    """The YES book and the feed's (price, bid, ask) of the venue's bids, worked out by the
    rules the venue states: YES bids best (highest) first; a NO bid at p is a YES ask at
    1 - p, best (lowest) first; the price is the midpoint of a two-sided book, else its one
    side, else 0."""
    bids = sorted(((float(p), float(c)) for p, c in yes), key=lambda l: -l[0])
    asks = sorted(((1 - float(p), float(c)) for p, c in no), key=lambda l: l[0])
    bid = bids[0][0] if bids else 0.0
    ask = asks[0][0] if asks else 0.0
    price = (bid + ask) * 0.5 if bid and ask else bid or ask
    return (price, bid, ask), (bids, asks)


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
    # Sub-penny prices and fractional counts, as the current form carries them:
    # bid 0.455, ask 1 - 0.515 = 0.485.
    (fp(yes=[("0.4550", "12.50")], no=[("0.5150", "3.25")]), ((0.455 + (1 - 0.515)) * 0.5, 0.455, 1 - 0.515),
     ([(0.455, 12.5)], [(1 - 0.515, 3.25)])),
    # The older answer: cents, with the dollar lists beside them (the dollars are read) ...
    ({"orderbook": {"yes": [[45, 100]], "no": [[52, 10]], "yes_dollars": [["0.4510", "100"]],
                    "no_dollars": [["0.5210", "10"]]}}, ((0.451 + (1 - 0.521)) * 0.5, 0.451, 1 - 0.521),
     ([(0.451, 100.0)], [(1 - 0.521, 10.0)])),
    # ... or cents alone, read where they are the only form; at the top level too.
    ({"orderbook": {"yes": [[45, 100], [44, 200]], "no": [[50, 20], [52, 10]]}}, (0.46499999999999997, 0.45, 0.48),
     ([(0.45, 100), (0.44, 200)], [(0.48, 10), (0.5, 20)])),
    ({"yes": [[45, 100]], "no": [[52, 10]]}, (0.46499999999999997, 0.45, 0.48), ([(0.45, 100)], [(0.48, 10)])),
    # Only yes levels: the best bid alone; only no levels (best 40c): its ask.
    (fp(yes=[("0.45", "1")]), (0.45, 0.45, 0.0), ([(0.45, 1)], [])),
    ({"orderbook": {"no": [[40, 3], [30, 2]]}}, (0.6, 0.0, 0.6), ([], [(0.6, 3), (0.7, 2)])),
    # A crossed book is stored as it is: bid 0.60, ask 1 - 0.45 = 0.55.
    (fp(yes=[("0.60", "1")], no=[("0.45", "2")]), (0.575, 0.6, 0.55), ([(0.6, 1)], [(0.55, 2)])),
    # Levels outside the book are dropped: a "no" bid of a dollar or more (an ask at 0 or
    # below), a count of 0, a level without a count; the next "no" level gives the ask.
    (fp(yes=[("0.45", "1"), ("0.46", "0"), ("0.47",)], no=[("1.00", "5"), ("1.50", "4"), ("0.52", "1")]),
     (0.46499999999999997, 0.45, 0.48), ([(0.45, 1)], [(0.48, 1)])),
    # A book with nothing on it (or nothing usable) empties the feed's: no quote, no price.
    (fp(), (0.0, 0.0, 0.0), ([], [])),
    ({"orderbook": {"yes": None, "no": None}}, (0.0, 0.0, 0.0), ([], [])),
    ({"orderbook": {"yes": [[0, 5], ["46", "100"]], "no": [[150, 1]]}}, (0.0, 0.0, 0.0), ([], [])),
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
    assert engine.feed_metrics("kb").error_count == 0


def test_the_official_clients_model_reads_the_same_book(engine, kalshi, fast_waits):
    """The answer as kalshi-python-sync 3.34.0 models it (the dollar lists of
    "orderbook_fp" are the required members); the book the feed keeps is the one worked
    out from the model's values."""
    body = {"orderbook_fp": {"yes_dollars": [["0.3210", "5.50"], ["0.3300", "40.00"]],
                             "no_dollars": [["0.6000", "7.00"], ["0.6150", "1.25"]]}}
    model = GetMarketOrderbookResponse.from_dict(body).orderbook_fp
    values, (bids, asks) = hand_applied(model.yes_dollars, model.no_dollars)
    kalshi.route("GET", PATH, resp(200, json=body))
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    assert wait_for(lambda: engine.feed_metrics("kb").update_count >= 1)
    s, b = engine.feed_snapshot("kb"), engine.orderbook_snapshot("kb")
    assert (s.price, s.bid, s.ask) == values
    assert (b.bids(), b.asks()) == (bids, asks)
    assert bids[0] == (0.33, 40.0) and asks[0] == (1 - 0.615, 1.25)


def test_a_changing_book_after_every_answer(engine, kalshi, fast_waits, tmp_path):
    """The market moves between polls: a level grows and a better one comes, a level
    goes, the yes side empties, then the whole book. After each answer the snapshot
    and the book are those worked out from the venue's levels."""
    yes = {"0.4400": "200.00", "0.4500": "100.00"}
    no = {"0.5000": "20.00", "0.5200": "10.00"}
    answers, expected = [], []

    def record():
        answers.append(resp(200, json=fp(yes=sorted(yes.items()), no=sorted(no.items()))))
        expected.append(hand_applied(yes.items(), no.items()))

    record()
    yes["0.4500"] = "60.00"
    yes["0.4620"] = "5.50"
    record()
    del no["0.5200"]
    record()
    yes.clear()
    record()
    no.clear()
    record()

    def one_poll():
        """The snapshot and the book as one poll published them. The feed goes on
        polling the step's answer, so a pair read across two polls is read again; a
        feed that stamped the two apart would never give one."""
        pair = []

        def read():
            pair[:] = engine.feed_snapshot("kb"), engine.orderbook_snapshot("kb")
            return pair[0].timestamp == pair[1].timestamp

        assert wait_for(read)
        return pair

    steps = Stepped(kalshi, "GET", PATH, answers, tmp_path)
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    for n, (values, book) in enumerate(expected):
        steps.step(n)
        s, b = one_poll()
        assert (s.price, s.bid, s.ask) == values, n
        assert (b.bids(), b.asks()) == book, n
    # The last two: bid 0 with ask 1 - 0.50, then nothing at all.
    assert expected[3][0] == (0.5, 0.0, 0.5) and expected[4] == ((0.0, 0.0, 0.0), ([], []))
    assert engine.feed_metrics("kb").error_count == 0


# (answer, last error) of answers that say nothing of the book: each is an error
UNREADABLE = [
    (resp(200, json={}), "missing 'orderbook' in response"),
    (resp(200, json={"orderbook": None}), "missing 'orderbook' in response"),
    (resp(200, json={"orderbook_fp": {}}), "missing 'orderbook' in response"),
    (resp(200, json=[[45, 100]]), "missing 'orderbook' in response"),
    (resp(200, json={"orderbook": {"yes": "45"}}), "'yes' of the orderbook is not a list"),
    (resp(200, json={"orderbook_fp": {"yes_dollars": [], "no_dollars": {"0.5": "1"}}}),
     "'no_dollars' of the orderbook is not a list"),
    (resp(200, body="<html>"), "[json.exception.parse_error"),
]


@pytest.mark.parametrize("answer, last_error", UNREADABLE)
def test_an_unreadable_answer_is_an_error_and_refreshes_nothing(engine, kalshi, fast_waits, answer, last_error):
    kalshi.route("GET", PATH, [resp(200, json=BOOK), answer])
    engine.start_feed("kb", "kalshi_book", symbol=TICKER)
    assert wait_for(lambda: engine.feed_metrics("kb").error_count >= 2)
    m = engine.feed_metrics("kb")
    assert m.update_count == 1 and m.last_error.startswith(last_error)
    # The values of the good answer stay, with their own time: they grow old.
    s = engine.feed_snapshot("kb")
    assert (s.price, s.bid, s.ask) == (0.46499999999999997, 0.45, 0.48)
    assert s.timestamp == m.last_update_time == engine.orderbook_snapshot("kb").timestamp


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
