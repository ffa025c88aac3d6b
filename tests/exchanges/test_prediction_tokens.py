"""Polymarket and Limitless hold a market's YES and NO as two tokens, against their
stateful fakes (whose option `outcomes` names a market's NO token): NO inventory bought,
filled and synced stays NO; a position listing row that cannot be read whole (its size or
outcome missing, null or under another name) refuses the whole listing and changes
nothing; and a size that is nothing at the venue's precision is refused before anything is
sent."""
import pytest

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, new_venue, order

VENUE_NAMES = ["limitless", "polymarket"]


def no_market(name):
    """The venues' second market, bought on its NO token."""
    return dict(VENUES[name].markets[1], side="No")


def token_of(market):
    return market.get("token") or market["id"]


@pytest.fixture
def trading(request, fake_http, tmp_path):
    """(name, venue, engine) of a venue whose second market's token is its NO token."""
    def make(name):
        venue = new_venue(name, fake_http(), tmp_path, outcomes={token_of(no_market(name)): "No"})
        if name == "polymarket":  # its positions are on the data API, on the default host
            venue.serve_data_api(request.getfixturevalue("fake_https")("data-api.polymarket.com"))
        return venue, engine(name, venue, tmp_path / f"{name}.db")
    return make


def book(e):
    return {(p.market_id, p.side): p.size for p in e.positions() if p.size}


@pytest.mark.parametrize("name", VENUE_NAMES)
def test_no_inventory_stays_no_through_fills_and_syncs(name, trading):
    venue, e = trading(name)
    m = no_market(name)
    e.submit_order(order(name, m, 3))
    venue.match()
    assert e.poll_fills() == 1
    assert book(e) == {(m["id"], vt.Side.No): 3.0}
    # The venue holds it as NO too, and a sync keeps it so.
    assert [q for (_, outcome), q in venue.positions().items() if outcome.lower() == "no"] == [3.0]
    assert e.sync_positions() == 1
    assert book(e) == {(m["id"], vt.Side.No): 3.0}


# A listing row of the held market written so that it cannot be read whole, and the part
# of the refusal that names what it lacks.
ROWS = {
    "polymarket": [({"size": None}, "no size (size)"), ({"qty": 3, "size": None}, "no size (size)"),
                   ({"outcome": None}, "no outcome (outcome)")],
    "limitless": [({"tokensBalance": {"no": "3000000"}}, "no size (tokensBalance.yes)"),
                  ({"tokensBalance": {"yes": "0", "no": None}}, "no size (tokensBalance.no)")],
}


@pytest.mark.parametrize("name, members, what", [(n, m, w) for n in VENUE_NAMES for m, w in ROWS[n]])
def test_a_row_read_in_part_refuses_the_listing_and_changes_nothing(name, members, what, trading):
    venue, e = trading(name)
    m = no_market(name)
    e.submit_order(order(name, m, 3))
    venue.match()
    e.poll_fills()
    assert e.sync_positions() == 1
    venue.misreport_position(m["id"] if name == "limitless" else token_of(m), **members)
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name}: position fetch failed: row 1: "
                                           rf"{what.replace('(', '[(]').replace(')', '[)]')}: "):
        e.sync_positions()
    assert book(e) == {(m["id"], vt.Side.No): 3.0}


@pytest.mark.parametrize("name, size, step", [("limitless", 0.0004, "0.001"), ("limitless", 0.0009, "0.001"),
                                              ("polymarket", 0.004, "0.01")])
def test_a_size_of_nothing_at_the_venues_precision_is_refused_before_sending(name, size, step, trading):
    venue, e = trading(name)
    m = VENUES[name].markets[0]
    with pytest.raises(RuntimeError, match=rf"^order error: {name}: size {size} rounds to 0 shares "
                                           rf"\(the venue takes sizes in steps of {step}\)$"):
        e.submit_order(order(name, m, size))
    assert venue.orders == [] and e.open_orders() == []
    e.submit_order(order(name, m, float(step)))
    (placed,) = venue.orders
    assert placed["qty"] == float(step)
