"""Kalshi books in the history fetcher and the collector, in each form the trade API
answers (checked against the official client's model, kalshi-python-sync), read as
the Kalshi book feed reads them; an answer holding no book is an error, never an
empty book. Against fakes of the default host inside the test namespace (skipped
outside it). Expected books are worked out by hand from the answers."""
import json

import pytest
from kalshi_python_sync.models.get_market_orderbook_response import GetMarketOrderbookResponse

import _vantrel as vt
from collector_support import collect_until, rows
from fakes import resp

KALSHI = "api.elections.kalshi.com"
PATH = "/trade-api/v2/markets/KX-1/orderbook"
FAST = dict(orderbook_interval_secs=1.0, trade_poll_interval_secs=1.0, metadata_interval_secs=1.0)

# The venue's current answer: yes 0.4550 x 12.50 and 0.4400 x 200; no 0.5150 x 3.25
# (a YES ask at 1 - 0.5150) and 0.5000 x 20 (at 1 - 0.5000).
CURRENT = {"orderbook_fp": {"yes_dollars": [["0.4400", "200.00"], ["0.4550", "12.50"]],
                            "no_dollars": [["0.5000", "20.00"], ["0.5150", "3.25"]]}}
CURRENT_BOOK = ([(0.455, 12.5), (0.44, 200.0)], [(1 - 0.515, 3.25), (0.5, 20.0)])


def yes_book(yes, no):
    """The YES book of the venue's bids: YES bids best first; NO bids at p as asks at 1 - p."""
    return (sorted(((float(p), float(c)) for p, c in yes), key=lambda l: -l[0]),
            sorted(((1 - float(p), float(c)) for p, c in no), key=lambda l: l[0]))


# (answer, (bids, asks)) of answers holding a book
BOOKS = [
    (CURRENT, CURRENT_BOOK),
    # The dollar lists inside "orderbook", with no cent lists (read, not an empty book).
    ({"orderbook": {"yes_dollars": [["0.3300", "40.00"]], "no_dollars": [["0.6150", "1.25"]]}},
     ([(0.33, 40.0)], [(1 - 0.615, 1.25)])),
    # Cents where they are the only form: 47c x 20 and 45c x 100; no 52c x 5 and 40c x 10.
    ({"orderbook": {"yes": [[45, 100], [47, 20]], "no": [[40, 10], [52, 5]]}},
     ([(0.47, 20.0), (0.45, 100.0)], [(0.48, 5.0), (0.6, 10.0)])),
    # Empty sides are an empty book.
    ({"orderbook_fp": {"yes_dollars": [], "no_dollars": []}}, ([], [])),
]


@pytest.mark.parametrize("answer, book", BOOKS)
def test_fetch_kalshi_book(fake_https, answer, book):
    fake_https(KALSHI).route("GET", PATH, resp(200, json=answer))
    b = vt.fetch_kalshi_book("KX-1")
    assert (b.bids(), b.asks()) == book
    assert b.source == "kalshi"


def test_the_official_clients_model_reads_the_same_book(fake_https):
    # kalshi-python-sync 3.34.0 requires the dollar lists of "orderbook_fp"; the fetched
    # book is the one worked out from the values the model holds.
    answer = {"orderbook_fp": {"yes_dollars": [["0.1210", "7.50"], ["0.1300", "1.00"]],
                               "no_dollars": [["0.8600", "2.00"]]}}
    model = GetMarketOrderbookResponse.from_dict(answer).orderbook_fp
    fake_https(KALSHI).route("GET", PATH, resp(200, json=answer))
    b = vt.fetch_kalshi_book("KX-1")
    assert (b.bids(), b.asks()) == yes_book(model.yes_dollars, model.no_dollars)


@pytest.mark.parametrize("answer, text", [
    ({"orderbook": None}, "missing 'orderbook' in response"),
    ({"orderbook": {}}, "missing 'orderbook' in response"),
    ({"orderbook_fp": {}}, "missing 'orderbook' in response"),
    ({"market": {"ticker": "KX-1"}}, "missing 'orderbook' in response"),
    ({"orderbook_fp": {"yes_dollars": "0.45"}}, "'yes_dollars' of the orderbook is not a list"),
])
def test_an_answer_without_a_book_fails_the_fetch(fake_https, answer, text):
    fake_https(KALSHI).route("GET", PATH, resp(200, json=answer))
    with pytest.raises(RuntimeError) as e:
        vt.fetch_kalshi_book("KX-1")
    assert str(e.value) == text


def test_the_collector_stores_the_current_form(fake_https, quick, db_file):
    api = fake_https(KALSHI)
    api.route("GET", PATH, resp(200, json=CURRENT))
    api.route("GET", "/trade-api/v2/markets/KX-1", resp(200, json={"market": {"ticker": "KX-1"}}))
    col = vt.Collector(vt.CollectorConfig(["KX-1"], exchange="kalshi", db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().ob_snapshots_total >= 1)
    (row,) = rows(db_file, "SELECT bids_json, asks_json, bid_count, ask_count, best_bid, best_ask, mid_price, spread "
                           "FROM orderbook_snapshots LIMIT 1")
    bids, asks = CURRENT_BOOK
    assert (json.loads(row[0]), json.loads(row[1])) == ([list(l) for l in bids], [list(l) for l in asks])
    assert row[2:6] == (2, 2, 0.455, 1 - 0.515)
    assert row[6:] == ((0.455 + (1 - 0.515)) * 0.5, (1 - 0.515) - 0.455)
    assert col.status().errors_total == 0


def test_the_collector_counts_an_answer_without_a_book(fake_https, quick, db_file):
    api = fake_https(KALSHI)
    api.route("GET", PATH, resp(200, json={"orderbook": {}}))
    api.route("GET", "/trade-api/v2/markets/KX-1", resp(200, json={"market": {"ticker": "KX-1"}}))
    col = vt.Collector(vt.CollectorConfig(["KX-1"], exchange="kalshi", db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().errors_total >= 1)
    assert col.status().last_error == "ob fetch KX-1: missing 'orderbook' in response"
    assert col.status().ob_snapshots_total == 0
    assert rows(db_file, "SELECT COUNT(*) FROM orderbook_snapshots") == [(0,)]
