"""One fill poll takes at most 5,000 new fills (and asks for at most 50 pages, looks at
at most 100,000 listed entries); what a bound leaves is read by the next polls, so a
venue that pages honestly loses nothing and books nothing twice. Entries that cannot
be read are told of once per page, with their count. The engine logs the first 20
refusals of a batch one by one and the rest as one line."""
import time

import pytest

from exchanges.broker_kit import log_lines
from exchanges.restart_kit import PM_KEY, VENUES, assert_books_agree, engine, journal, new_venue
from fakes import resp

FILLS_PER_POLL = 5_000
LISTED = 5_600  # more than one poll takes


def outcome_of(name):
    return {"kalshi": "yes", "polymarket": "Yes"}.get(name)


# venue: the venue's options. Polymarket and Kalshi page newest first behind cursors
# (a page of 300: the bound falls inside a page); Alpaca pages oldest first after a
# time mark (100 a page, 50 pages: the bound falls between pages); Hyperliquid answers
# 2,000 fills from a start time; Interactive Brokers lists seven days in one answer.
HONEST = {"polymarket": {"page_size": 300}, "kalshi": {"page_size": 300}, "alpaca": {}, "hyperliquid": {},
          "ibkr": {}}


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
    return {"id": f"t{i}", "taker_order_id": f"o{i}", "asset_id": "123", "price": "0.5", "size": "1",
            "match_time": str(int(NOW)), "outcome": "Yes"}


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
    assert [ln.split()[2] for ln in refused] == [f'fill_id="f{i}"' for i in range(20)]
    (more,) = [ln for ln in lines if ln.startswith("more fills refused ")]
    assert more == 'more fills refused exchange="kalshi" count=15 refused=35'
