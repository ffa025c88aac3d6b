"""Hyperliquid's fill sweep against the stateful fake, which answers `userFillsByTime` as the
venue does: the account's fills from `startTime` on, oldest first, 2,000 at most. The
sweep asks again from the newest time a full answer holds; a fill whose listed time is
missing, is no number, or lies outside what the request asked for (before its start, or
past the local clock) must neither hold the sweep in place nor carry it past the fills
still to come."""
import time

import pytest

from exchanges.restart_kit import VENUES, assert_books_agree, engine, journal, new_venue

BACKLOG = 2_500
PER_ANSWER = 2_000


def fill_requests(venue):
    return [r for r in venue.requests_to("POST", "/info") if r.json().get("type") == "userFillsByTime"]


# What the venue lists as the time of the 2,000th fill, the last of the first answer.
ODD_TIMES = {
    "null": None,
    "text": "soon",
    "ahead of the clock by far": "1e19",
    "beyond 64 bits": "1e30",
    "before the request's start": 5,
}


@pytest.mark.parametrize("odd", ODD_TIMES.values(), ids=ODD_TIMES.keys())
def test_an_odd_fill_time_neither_stalls_nor_skips_the_sweep(fake_http, tmp_path, odd):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    db = tmp_path / "sweep.db"
    e = engine("hyperliquid", venue, db)
    market = VENUES["hyperliquid"].markets[0]
    # A backlog a millisecond apart, all after the engine's start (its history mark lies
    # a few seconds before it).
    t0 = round(time.time() - 3.0, 3)
    listed = venue.add_histories(market["id"], "buy", 1, market["price"],
                                 [round(t0 + i * 0.001, 3) for i in range(BACKLOG)])
    odd_id = listed[PER_ANSWER - 1]["id"]
    venue.account.change(lambda s: next(f for f in s["fills"] if f["id"] == odd_id).update(raw={"time": odd}))

    assert e.poll_fills() == BACKLOG
    # Two answers: the first 2,000, then from the newest time the first held that reads
    # (the 1,999th's: it and the odd one come again, and are not booked twice).
    _, second = fill_requests(venue)
    assert second.json()["startTime"] == round(listed[PER_ANSWER - 2]["time"] * 1000)
    assert e.poll_fills() == 0
    assert len(journal(db)) == BACKLOG
    assert_books_agree("hyperliquid", venue, e, db)

