"""A fill page that breaks off (its JSON ends inside an entry) is read up to the break in
the same single pass as any page: the fills before the break are booked, the connector
stays on that page, and the next poll, given the whole page, books the rest; no fill is
lost and none is booked twice. Against the stateful fakes, with the venue's own answer cut
short once."""
import functools
import json
import os
import time

import pytest

from exchanges.restart_kit import VENUES, assert_books_agree, engine, journal, new_venue
from fakes.server import Resp


def listed(body):
    """The entries of a fill page (the answer itself, or its list member)."""
    doc = json.loads(body)
    if isinstance(doc, list):
        return doc
    return next((v for v in doc.values() if isinstance(v, list)), [])


def broken_once(account, handler, marker, request):
    """The venue's answer, the first time it lists two entries or more, cut off inside its
    last entry (at the last object that opens in it)."""
    answer = handler(account, request)
    if os.path.exists(marker) or answer.status != 200 or len(listed(answer.body)) < 2:
        return answer
    with open(marker, "w"):
        pass
    return Resp(answer.status, answer.body[:answer.body.rfind(b'{"') + 5], answer.headers, 0.0)


def outcome_of(name):
    return {"kalshi": "yes", "polymarket": "Yes"}.get(name)


@pytest.mark.parametrize("name", ["alpaca", "ibkr", "kalshi", "polymarket", "robinhood"])
def test_a_page_broken_off_books_what_it_held_and_the_rest_comes_next_poll(name, fake_http, tmp_path):
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "broken.db"
    e = engine(name, venue, db)
    market = VENUES[name].markets[0]
    t0 = time.time()
    made = venue.add_histories(market["id"], "buy", 1, market["price"], [t0 + i * 0.002 for i in range(5)],
                               outcome=outcome_of(name))
    marker = str(tmp_path / "broken")
    for method, path, route, handler, _ in venue.adapter.routes(venue.options):
        if method == "GET" and route == "fills":
            venue.host.route("GET", venue.prefix + path, functools.partial(broken_once, venue.account, handler, marker))
    first = e.poll_fills()
    assert os.path.exists(marker)
    assert 0 < first < len(made)
    assert first + e.poll_fills() == len(made)
    assert e.poll_fills() == 0
    assert len(journal(db)) == len(made)
    assert_books_agree(name, venue, e, db)  # each fill once, the positions the venue's
