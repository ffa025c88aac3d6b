"""Kalshi's paged listings as the venue pages them. The position listing is read to its
end by its cursor and taken whole (a listing cut short by a failure, a looping cursor or
the page bound changes no position and raises), each position's entry price its cost
(`market_exposure`) over its size, as the venue's official client reads the same
listing. A fill listing whose cursor loops ends that poll's walk, and the next poll reads
it again from its first page, so fills listed there later are still booked."""
import time

import pytest

import _vantrel as vt
from exchanges.kalshi.client_kit import official_client
from exchanges.restart_kit import kalshi_pem
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import iso_ms, kalshi as kalshi_venue

KEY_ID = "key-id"
FILLS = "/trade-api/v2/portfolio/fills"
POSITIONS = "/trade-api/v2/portfolio/positions"


def kalshi(url):
    return vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=kalshi_pem(), api_url=url)


def held(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions() if p.size}


# The account's trades (ticker, outcome, buy or sell, contracts, price of the outcome),
# and what it holds after them, worked out by hand at average cost: (contracts, cost / contracts).
TRADES = [
    ("KX-A", "yes", "buy", 5, 0.40), ("KX-A", "yes", "sell", 2, 0.60),  # 3 left of 2.00: cost 1.20
    ("KX-B", "yes", "buy", 10, 0.65),
    ("KX-C", "yes", "buy", 2, 0.50), ("KX-C", "yes", "sell", 2, 0.55),  # flat: not listed
    ("KX-D", "no", "buy", 4, 0.30),
    # 3 yes at 0.20, then 5 no at 0.70: 3 close the yes, 2 no remain at 0.70.
    ("KX-E", "yes", "buy", 3, 0.20), ("KX-E", "no", "buy", 5, 0.70),
]
HELD = {("KX-A", vt.Side.Yes): (3.0, 0.40), ("KX-B", vt.Side.Yes): (10.0, 0.65), ("KX-D", vt.Side.No): (4.0, 0.30),
        ("KX-E", vt.Side.No): (2.0, 0.70)}


def test_positions_are_read_over_every_page_as_the_official_client_reads_them(fake_http, tmp_path):
    # Two positions a page: the NO 4 of KX-D and KX-E's are on the second.
    venue = FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue, page_size=2)
    t = time.time() - 3600
    for i, (ticker, outcome, side, qty, price) in enumerate(TRADES):
        venue.add_history(ticker, side, qty, price, at=t + i, outcome=outcome)
    engine = kalshi(venue.url)
    assert engine.sync_positions() == len(HELD)
    ours = held(engine)
    assert ours.keys() == HELD.keys()
    for key, (size, entry) in HELD.items():
        assert ours[key] == (size, pytest.approx(entry, rel=1e-12)), key
    assert [r.query for r in venue.requests_to("GET", "/portfolio/positions")] == [
        "count_filter=position&limit=1000&subaccount=0",
        "count_filter=position&limit=1000&cursor=Mg%3D%3D&subaccount=0"]

    # The venue's client, page after page: the same positions, each at its cost over its size.
    client = official_client(venue.url)
    theirs, cursor = {}, None
    while True:
        page = client.get_positions(cursor=cursor, count_filter="position")
        for p in page.market_positions:
            net = float(p.position_fp)
            side = vt.Side.Yes if net > 0 else vt.Side.No
            theirs[(p.ticker, side)] = (abs(net), float(p.market_exposure_dollars) / abs(net))
        if not page.cursor:
            break
        cursor = page.cursor
    assert theirs == ours


def page(ticker, position, cursor):
    return resp(json={"market_positions": [{"ticker": ticker, "position": position, "market_exposure": 40 * abs(position)}],
                      "event_positions": [], "cursor": cursor})


CUT = {
    "a later page refused": ([page("KX-A", 2, "c2"), resp(503, json={"error": "busy"})],
                             'on page 2 (503 Service Unavailable): {"error": "busy"}'),
    "a later page without its list": ([page("KX-A", 2, "c2"), resp(200, json={"error": "busy"})],
                                      'on page 2: no position list: {"error":"busy"}'),
    "the first page refused": ([resp(503, json={"error": "busy"})], ' (503 Service Unavailable): {"error": "busy"}'),
    "a later page lost": ([page("KX-A", 2, "c2"), resp(200, disconnect=True)], "kalshi: position fetch failed: "),
    "A -> A": ([page("KX-A", 2, "A"), page("KX-B", 1, "A")], "on page 2: the listing names a page it gave already"),
    "A -> B -> A": ([page("KX-A", 2, "A"), page("KX-B", 1, "B"), page("KX-C", 1, "A")],
                    "on page 3: the listing names a page it gave already"),
    "past the bound": ([page(f"KX-{i}", 1, f"c{i}") for i in range(100)], "the listing goes on past 100 pages"),
}


@pytest.mark.parametrize("case", CUT)
def test_a_position_listing_cut_short_changes_no_position(case, fake_http):
    api = fake_http()
    answers, error = CUT[case]
    api.route("GET", POSITIONS, [page("KX-Z", -5, "")] + answers)
    api.route("GET", FILLS, resp(json={"fills": [], "cursor": ""}))  # no fill on its way
    engine = kalshi(api.url + "/trade-api/v2")
    assert engine.sync_positions() == 1
    assert held(engine) == {("KX-Z", vt.Side.No): (5.0, 0.40)}
    with pytest.raises(RuntimeError) as refused:
        engine.sync_positions()
    assert str(refused.value).startswith("exchange error: kalshi: position fetch failed")
    assert error in str(refused.value)
    assert held(engine) == {("KX-Z", vt.Side.No): (5.0, 0.40)}


def fill(fill_id, at):
    """A buy of one yes contract at 0.50, as the venue lists fills now."""
    return {"fill_id": fill_id, "order_id": "o-" + fill_id, "ticker": "KX-A", "outcome_side": "yes",
            "book_side": "bid", "count_fp": "1.00", "yes_price_dollars": "0.5000", "is_taker": True,
            "created_time": iso_ms(at)}


def cursor_of(request):
    return request.params.get("cursor", [None])[0]


def looping_listing(newest, old, loop):
    """A fill listing whose first page lists `newest` and names page A; A lists the fill
    `old` and names A again, or B, which names A."""

    def answer(request):
        cursor = cursor_of(request)
        if not cursor:
            return resp(json={"fills": newest, "cursor": "A"})
        if cursor == "A":
            return resp(json={"fills": [old], "cursor": "A" if loop == "A -> A" else "B"})
        return resp(json={"fills": [], "cursor": "A"})

    return answer


@pytest.mark.parametrize("loop", ["A -> A", "A -> B -> A"])
def test_a_looping_fill_cursor_ends_the_walk_and_the_next_poll_starts_again(loop, fake_http):
    api = fake_http()
    engine = kalshi(api.url + "/trade-api/v2")
    old = fill("old", time.time())
    listed, walks = [], []
    for n in range(4):
        # Each poll, a new fill heads the first page (the newest first).
        listed.insert(0, fill(f"f{n}", time.time()))
        api.route("GET", FILLS, looping_listing(listed, old, loop))
        before = len(api.requests_to("GET", FILLS))
        assert engine.poll_fills() == (2 if n == 0 else 1)  # the old fill of page A once
        walks.append([cursor_of(r) for r in api.requests_to("GET", FILLS)[before:]])
    assert {f.fill_id for f in engine.recent_fills()} == {"old", "f0", "f1", "f2", "f3"}
    pages = [None, "A"] if loop == "A -> A" else [None, "A", "B"]
    assert walks == [pages] * 4  # every walk from the first page, ended at the repeat
    assert held(engine) == {("KX-A", vt.Side.Yes): (5.0, 0.5)}


def test_fills_are_read_in_pages_of_the_largest_size_the_venue_lists(fake_http, tmp_path):
    # Each page is one signed request: 2,500 new fills take three pages of 1,000, where the
    # venue's default page of 100 took 25.
    venue = FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue)
    engine = kalshi(venue.url)
    t = time.time()
    venue.add_histories("KX-A", "buy", 1, 0.40, [t + i * 0.001 for i in range(2_500)], outcome="yes")
    assert engine.poll_fills() == 2_500
    pages = venue.requests_to("GET", "/portfolio/fills")
    assert [(r.params["limit"], r.params.get("cursor") is None) for r in pages] == \
        [(["1000"], True), (["1000"], False), (["1000"], False)]
    assert held(engine) == {("KX-A", vt.Side.Yes): (2_500.0, pytest.approx(0.40, rel=1e-12))}
    assert engine.poll_fills() == 0
