"""One fill poll takes at most 5,000 new fills (and asks for at most 50 pages, looks at
at most 100,000 listed entries); what a bound leaves is read by the next polls, so a
venue that pages honestly loses nothing and books nothing twice. Entries that cannot
be read are told of once per page, with their count. The engine logs the first 20
refusals of a batch one by one and the rest as one line."""
import time

import pytest

from exchanges.broker_kit import log_lines
from exchanges.restart_kit import PM_KEY, VENUES, assert_books_agree, child_session, engine, journal, new_venue
from fakes import resp

FILLS_PER_POLL = 5_000
LISTED = 5_600  # more than one poll takes


def outcome_of(name):
    return {"kalshi": "yes", "polymarket": "Yes"}.get(name)


# venue: the venue's options. Polymarket and Kalshi page newest first behind cursors
# (a page of 300: the bound falls inside a page); Alpaca pages oldest first after a
# time mark (100 a page, 50 pages: the bound falls between pages); Hyperliquid answers
# 2,000 fills from a start time; Interactive Brokers lists seven days in one answer;
# Robinhood lists filled orders newest first behind cursors (300 a page), each with its
# executions.
HONEST = {"polymarket": {"page_size": 300}, "kalshi": {"page_size": 300}, "alpaca": {}, "hyperliquid": {},
          "ibkr": {}, "robinhood": {"page_size": 300}}


@pytest.mark.parametrize("name", HONEST)
def test_a_listing_larger_than_one_poll_comes_over_the_next_polls(name, fake_http, tmp_path):
    venue = new_venue(name, fake_http(), tmp_path, **HONEST[name])
    db = tmp_path / "paging.db"
    e = engine(name, venue, db)
    market = VENUES[name].markets[0]
    t0 = time.time()
    listed = venue.add_histories(market["id"], "buy", 1, market["price"], [t0 + i * 0.001 for i in range(LISTED)],
                                 outcome=outcome_of(name))
    assert e.poll_fills() == FILLS_PER_POLL
    assert e.poll_fills() == LISTED - FILLS_PER_POLL
    assert e.poll_fills() == 0
    assert len(journal(db)) == len(listed)
    assert_books_agree(name, venue, e, db)  # each fill once, the positions the venue's


def ms_times(start):
    """Times a millisecond apart from `start`, each a whole millisecond (the venue writes
    milliseconds: no two executions of an order read alike)."""
    ms = int(start * 1000)
    return ((ms + i) / 1000 for i in range(10_000))


def robinhood_order(i):
    """(executions, canceled) of the i-th of 1,000 orders of seven: 5 partly filled (five
    executions; open, so few: the engine's release cancels them one by one), 250
    canceled after four, 745 filled."""
    if i % 200 == 0:
        return 5, False
    if i % 4 == 1:
        return 4, True
    return 7, False


@pytest.mark.parametrize("page_size", [300, 711])
def test_robinhood_orders_of_many_executions_come_over_the_next_polls(page_size, fake_http, tmp_path):
    # The partly filled orders' 25 executions fit the first poll; the bound falls inside
    # the 711th filled order, after five of its seven executions (inside a page of 300,
    # or in the last order of a page of 711): the next poll reads that order again and
    # takes its two others, the rest of the filled orders and the canceled ones.
    venue = new_venue("robinhood", fake_http(), tmp_path, page_size=page_size)
    db = tmp_path / "paging.db"
    e = engine("robinhood", venue, db)
    times = ms_times(time.time())
    orders = [(7, [next(times) for _ in range(n)], canceled) for n, canceled in map(robinhood_order, range(1000))]
    made = venue.add_orders("BTC-USD", "buy", 65000.0, orders)
    assert len(made) == 6240
    assert e.poll_fills() == FILLS_PER_POLL
    assert e.poll_fills() == len(made) - FILLS_PER_POLL
    assert e.poll_fills() == 0
    assert_books_agree("robinhood", venue, e, db)  # each execution once, the positions the venue's
    states = [q.params["state"][0] for q in venue.requests_to("GET", "/crypto/trading/orders/")]
    assert {"partially_filled", "filled", "canceled"} <= set(states)


def logged_poll(run_logged, name, url):
    """One poll of an engine on `name` at `url`, in a process of its own whose log (warn
    and up) is read: the number booked and the log's lines."""
    r = run_logged(f"""
import _vantrel as vt
e = vt.Engine(**{VENUES[name].engine(url)!r})
print("BOOKED", e.poll_fills())
""", log="warn")
    assert r.returncode == 0, r.stderr
    (booked,) = [int(ln.split()[1]) for ln in r.stdout.splitlines() if ln.startswith("BOOKED ")]
    return booked, r.stdout


NOW = time.time()


def pm_trade(i):
    """The account's order as the taker of a trade, against another account's resting order."""
    return {"id": f"t{i}", "taker_order_id": f"o{i}", "asset_id": "123", "side": "BUY", "price": "0.5", "size": "1",
            "match_time": str(int(NOW)), "outcome": "Yes", "status": "MATCHED", "trader_side": "TAKER",
            "maker_orders": [{"order_id": f"m{i}", "owner": "another-key", "matched_amount": "1", "price": "0.5",
                              "asset_id": "123", "side": "SELL", "outcome": "Yes"}]}


def kalshi_fill(i):
    return {"fill_id": f"f{i}", "order_id": f"o{i}", "ticker": "KX", "outcome_side": "yes", "book_side": "bid",
            "count": 1, "yes_price_dollars": "0.5000", "created_time": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                   time.gmtime(NOW))}


def alpaca_fill(i):
    return {"id": f"a{i}", "activity_type": "FILL", "symbol": "AAPL", "side": "buy", "price": "10", "qty": "1",
            "order_id": f"o{i}", "transaction_time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(NOW + 60))}


# venue: (fills path, page builder (entries, whether a page follows), good entry,
#         unreadable entries, the reason given for the first)
PAGES = {
    "polymarket": ("/data/trades",
                   lambda entries, more: {"data": entries, "next_cursor": "Mg==" if more else "LTE="}, pm_trade,
                   [{"id": "z", "asset_id": "123", "price": "0", "size": "1"}, 7, "x", [1], None,
                    {"id": "y", "price": "0.5", "size": "1"}], "price or size is not above 0"),
    "kalshi": ("/portfolio/fills", lambda entries, more: {"fills": entries, "cursor": "c2" if more else ""},
               kalshi_fill, [3, "x", None, [], True], "entry is not an object"),
    "alpaca": ("/v2/account/activities/FILL", lambda entries, more: entries + (
        [alpaca_fill(1000 + i) for i in range(100 - len(entries))] if more else []), alpaca_fill,
               [{"id": "b", "activity_type": "FILL", "qty": "0", "price": "1"}, 1, "x",
                {"id": "c", "activity_type": "FILL", "qty": "NaN", "price": "1"}], "size is not a finite number above 0"),
}


@pytest.mark.parametrize("name", PAGES)
def test_unreadable_entries_are_told_of_once_per_page_with_their_count(name, fake_http, run_logged):
    path, page, good, bad, first = PAGES[name]
    api = fake_http()
    # Two pages, each with good fills and every kind of unreadable entry between them.
    one = [good(0), *bad, good(1)]
    two = [*bad, good(2), *bad]
    api.route("GET", path, [resp(200, json=page(one, True)), resp(200, json=page(two, False)),
                            resp(200, json=page([], False))])
    booked, out = logged_poll(run_logged, name, api.url)
    assert booked == (3 if name != "alpaca" else 3 + 100 - len(one))
    lines = [ln for ln in log_lines(out, f"_vantrel::exchanges::{name}") if "unreadable" in ln]
    assert lines == [f'{name}: unreadable fill entries skipped page=1 count={len(bad)} first="{first}"',
                     f'{name}: unreadable fill entries skipped page=2 count={2 * len(bad)} first="{first}"']


QTY_NAN = {"quantity": "NaN"}
PRICE_0 = {"effective_price": "0"}
# No time that reads: the venue's text goes into the fill's id, longer than 256 bytes. (A
# quantity written "1." and 300 zeros is 1: its id is that of any other execution of 1.)
TIME_LONG = {"timestamp": "x" * 300}
NO_FILL = "price or quantity is not a finite number above 0"
LONG_TEXT = "a text of the fill is longer than 256 bytes"


def test_robinhood_unreadable_executions_are_told_of_once_per_page_with_their_count(fake_http, tmp_path,
                                                                                    run_logged):
    venue = new_venue("robinhood", fake_http(), tmp_path, page_size=3)
    times = ms_times(time.time() + 60)
    bad = set()

    def order(qty, listed, cancel=False):
        """An order with a fill of 1 per element of `listed`: None, or the members its
        execution is listed with in place of the venue's own."""
        o = venue.account.place("BTC-USD", "buy", qty, 65000.0)
        for raw in listed:
            f = venue.fill(o["id"], 1, at=next(times), raw=raw)
            if raw:
                bad.add(f["id"])
        if cancel:
            venue.account.cancel(o["id"])

    # Filled orders, listed newest first three a page: poll pages 2 and 3, after the
    # partly filled order's page; the canceled order's is the fourth.
    for listed in ([None, None], [PRICE_0, None], [TIME_LONG, QTY_NAN], [None, None], [None, TIME_LONG],
                   [QTY_NAN, None]):
        order(2, listed)
    order(5, [None, QTY_NAN])
    order(5, [PRICE_0, None, QTY_NAN], cancel=True)
    db = tmp_path / "unreadable.db"
    r = run_logged(child_session("robinhood", venue, db, 'print("BOOKED", e.poll_fills())'), log="warn")
    assert r.returncode == 0, r.stderr
    assert "BOOKED 9" in r.stdout.splitlines()
    assert sorted(row[0] for row in journal(db)) == sorted(f["id"] for f in venue.fills if f["id"] not in bad)
    lines = [ln for ln in log_lines(r.stdout, "_vantrel::exchanges::robinhood") if "unreadable" in ln]
    assert lines == [f'robinhood: unreadable fill entries skipped page={page} count={count} first="{first}"'
                     for page, count, first in [(1, 1, NO_FILL), (2, 2, NO_FILL), (3, 3, LONG_TEXT), (4, 2, NO_FILL)]]


def test_the_engine_logs_the_first_refusals_of_a_batch_and_counts_the_rest(fake_http, run_logged):
    # Kalshi fills that state no direction are refused by the engine, each one.
    api = fake_http()
    fills = [{"fill_id": f"f{i}", "order_id": f"o{i}", "ticker": "KX", "count": 1, "yes_price_dollars": "0.5"}
             for i in range(35)]
    api.route("GET", "/portfolio/fills", resp(200, json={"fills": fills, "cursor": ""}))
    booked, out = logged_poll(run_logged, "kalshi", api.url)
    assert booked == 0
    lines = log_lines(out, "_vantrel::engine")
    refused = [ln for ln in lines if ln.startswith("fill refused ")]
    # Kalshi lists its newest fills first: the engine gets them oldest first, the last listed first.
    assert [ln.split()[2] for ln in refused] == [f'fill_id="f{i}"' for i in range(34, 14, -1)]
    (more,) = [ln for ln in lines if ln.startswith("more fills refused ")]
    assert more == 'more fills refused exchange="kalshi" count=15 refused=35'
