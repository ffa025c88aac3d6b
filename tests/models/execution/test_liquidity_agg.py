import math

import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def book():
    bids = [("A", 0.45, 3.0), ("B", 0.48, 2.0), ("C", 0.45, 1.0), ("D", 0.0, 5.0), ("E", 0.47, 0.0)]
    asks = [("B", 0.75, 10.0), ("A", 0.5, 4.0), ("X", NAN, 1.0), ("Y", 0.6, INF), ("Z", -0.1, 1.0)]
    return vt.aggregate_books(bids, asks)


def test_aggregate_filters_sorts_and_totals(book):
    assert [(l.venue, l.price, l.size) for l in book.bids] == [("B", 0.48, 2.0), ("A", 0.45, 3.0), ("C", 0.45, 1.0)]
    assert [(l.venue, l.price) for l in book.asks] == [("A", 0.5), ("B", 0.75)]
    assert (book.best_bid, book.best_ask) == (0.48, 0.5)
    assert book.mid_price == (0.48 + 0.5) * 0.5
    assert (book.total_bid_size, book.total_ask_size) == (6.0, 14.0)
    assert book.spread() == pytest.approx(0.02)
    assert repr(book) == "AggregatedBook(bid=0.4800, ask=0.5000, mid=0.4900, bid_depth=6.00, ask_depth=14.00)"
    assert repr(book.bids[0]) == "AggregatedLevel(price=0.4800, size=2.00, venue='B')"
    assert book.bids is not book.bids and book.bids[0] is not book.bids[0]


def test_empty_and_one_sided_books():
    e = vt.aggregate_books([], [])
    assert (e.bids, e.asks, e.best_bid, e.best_ask, e.mid_price) == ([], [], 0.0, 0.0, 0.0)
    assert math.copysign(1, e.total_bid_size) == -1 and math.copysign(1, e.total_ask_size) == -1
    assert repr(e) == "AggregatedBook(bid=0.0000, ask=0.0000, mid=0.0000, bid_depth=-0.00, ask_depth=-0.00)"
    only_bids = [("A", 0.4, 1.0)]
    b = vt.aggregate_books(only_bids, [])
    assert b.mid_price == 0.0 and b.spread() == -0.4
    assert vt.merged_mid_price(only_bids, []) == 0.0
    assert vt.aggregate_books([], [("A", 0.6, 1.0)]).spread() == 0.6
    assert vt.merged_mid_price([("A", 0.4, 1.0)], [("B", 0.6, 2.0)]) == 0.5


def test_smart_route_walks_book():
    b = vt.aggregate_books([], [("A", 0.5, 4.0), ("B", 0.75, 10.0)])
    d = vt.smart_route(b, "buy", 10.0)
    assert (d.venue, d.size, d.expected_cost, d.price) == ("A", 10.0, 6.5, 0.65)
    assert d.fills_across_venues == [("A", 0.5, 4.0), ("B", 0.75, 6.0)]
    assert repr(d) == "SmartRouteDecision(venue='A', price=0.6500, cost=6.5000)"
    big = vt.smart_route(b, "buy", 20.0)
    assert (big.size, big.expected_cost, big.price) == (14.0, 9.5, 9.5 / 14)
    n = vt.smart_route(b, "buy", NAN)
    assert math.isnan(n.size) and n.price == 0.0 and n.expected_cost == 9.5


@pytest.mark.parametrize("side", ["sell", "BUY", "Buy", ""])
def test_non_buy_sides_walk_bids(book, side):
    d = vt.smart_route(book, side, 4.0)
    assert d.fills_across_venues == [("B", 0.48, 2.0), ("A", 0.45, 2.0)]
    assert vt.best_venue(book, side) == ("B", 0.48)


@pytest.mark.parametrize("size", [0.0, -3.0])
def test_smart_route_empty_decision(book, size):
    d = vt.smart_route(book, "buy", size)
    assert (d.venue, d.price, d.size, d.expected_cost, d.fills_across_venues) == ("", 0.0, 0.0, 0.0, [])


def test_empty_side():
    e = vt.aggregate_books([("A", 0.4, 1.0)], [])
    d = vt.smart_route(e, "buy", 5.0)
    assert (d.venue, d.price, d.size, d.expected_cost, d.fills_across_venues) == ("", 0.0, 0.0, 0.0, [])
    assert vt.best_venue(e, "buy") == ("", 0.0)
    assert vt.best_venue(e, "sell") == ("A", 0.4)


def test_level_and_mapping_classes():
    l = vt.AggregatedLevel(0.5, 2, "X")
    assert (l.price, l.size, l.venue) == (0.5, 2.0, "X")
    assert vt.AggregatedLevel.__text_signature__ == "(price, size, venue)"
    m = vt.VenueMapping("btc-100k", [("poly", "0xabc"), ("kalshi", "KX")])
    assert m.venue_market_ids == [("poly", "0xabc"), ("kalshi", "KX")]
    assert repr(m) == "VenueMapping(id='btc-100k', venues=2)"
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        vt.VenueMapping("x", [["poly", "a"]])
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        vt.VenueMapping("x", [("poly", 1)])
    with pytest.raises(TypeError, match=r"^argument 'venue_market_ids': expected tuple of length 2, but got tuple of length 3$"):
        vt.VenueMapping("x", [("poly", "a", "b")])
    with pytest.raises(AttributeError):
        m.canonical_id = "y"
    for cls in (vt.AggregatedBook, vt.SmartRouteDecision):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


def test_conversion_errors():
    with pytest.raises(TypeError, match="argument 'venue_bids'"):
        vt.aggregate_books("abc", [])
    with pytest.raises(TypeError, match="argument 'venue_asks'"):
        vt.aggregate_books([], [(1, 0.5, 1.0)])
    with pytest.raises(TypeError, match="argument 'venue_bids'"):
        vt.merged_mid_price([["A", 0.5, 1.0]], [])
    # a level tuple of the wrong length is a kind error of the argument, not a ValueError
    with pytest.raises(TypeError, match=r"^argument 'venue_bids': expected tuple of length 3, but got tuple of length 2$"):
        vt.aggregate_books([("A", 0.5)], [])
    with pytest.raises(TypeError, match=r"^argument 'venue_asks': expected tuple of length 3, but got tuple of length 4$"):
        vt.merged_mid_price([], [("A", 0.5, 1.0, 2.0)])
    with pytest.raises(TypeError, match="argument 'book'"):
        vt.smart_route(vt.AggregatedLevel(1, 1, "a"), "buy", 1.0)
    with pytest.raises(TypeError, match="argument 'side'"):
        vt.best_venue(vt.aggregate_books([], []), 1)


def test_registration_order():
    order = ['AggregatedLevel', 'AggregatedBook', 'SmartRouteDecision', 'VenueMapping', 'aggregate_books', 'smart_route', 'best_venue', 'merged_mid_price']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
