"""Sizes as the venue counts them, against the stateful fakes: fills whose sizes do not add up
in binary floating point (5.86 + 2.9 - 2.9 is 5.859999999999999, 0.1 + 0.2 is
0.30000000000000004) leave the position on the multiple of the venue's increment it holds, to
the bit (Polymarket's token units, Coinbase's base_increment, Hyperliquid's szDecimals,
Robinhood's asset_increment), and an exit sized from such a position sends all of it: the
venue's sizes of the sale are the position's, and both the venue and the book end flat.
The flatten recipe on these sizes: tests/exchanges/test_doc_recipes.py."""
import pytest

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, new_venue

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell

# venue -> (the market traded, its fills in order: signed sizes, a buy above 0; what is held
# after them, exactly)
CASES = {
    "polymarket": (VENUES["polymarket"].markets[0], [5.86, 2.9, -2.9], 5.86),
    "coinbase": (VENUES["coinbase"].markets[0], [0.1, 0.2], 0.3),
    "hyperliquid": (VENUES["hyperliquid"].markets[1], [0.1, 0.2, 0.031, -0.03], 0.301),
    "robinhood": (VENUES["robinhood"].markets[0], [0.7, -0.4], 0.3),
}


def request(m, order_side, size, **kw):
    return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), order_side, size, m["price"],
                           token_id=m.get("token"), post_only=False, **kw)


def trade(e, venue, m, sizes):
    for q in sizes:
        e.submit_order(request(m, BUY if q > 0 else SELL, abs(q)))
        venue.match()
        assert e.poll_fills() == 1


def venue_held(venue, m):
    return sum(q for (symbol, _), q in venue.positions().items() if symbol == m["id"])


@pytest.mark.parametrize("name", sorted(CASES))
def test_fills_that_do_not_add_up_in_binary_leave_the_venues_size_and_its_exit_sells_all_of_it(
        name, fake_http, tmp_path):
    m, sizes, held = CASES[name]
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "run.db")
    trade(e, venue, m, sizes)
    (p,) = e.positions()
    assert p.size == held  # exactly: not 5.859999999999999, not 0.30000000000000004
    assert venue_held(venue, m) == pytest.approx(held, abs=1e-12)
    # A stop of all of it: its order carries the position's size as the venue reads it.
    e.add_stop_loss(m["id"], p.side, SELL, p.size, m["price"] * 0.9, exchange=name)
    assert e.check_contingent_triggers(m["id"], m["price"] * 0.8) == 1
    exit_order = venue.orders[-1]
    assert (exit_order["side"], exit_order["qty"]) == ("sell", held)
    venue.match()
    e.poll_fills()
    assert e.positions() == [] and e.status().active_positions == 0
    assert venue_held(venue, m) == pytest.approx(0.0, abs=1e-12)


def test_an_exit_sized_beside_an_order_still_closing_sends_the_rest_the_binary_difference_misses(
        fake_http, tmp_path):
    # Polymarket: 8.76 held, an immediate sale of 2.9 still open at the venue (it counts as
    # closing whatever it becomes). The stop of all of it sends 8.76 - 2.9, 5.859999999999999
    # in binary: 5.86 shares, not 5.85 (the 0.01 left no order could sell).
    m = VENUES["polymarket"].markets[0]
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = engine("polymarket", venue, tmp_path / "run.db")
    trade(e, venue, m, [8.76])
    e.add_stop_loss(m["id"], vt.Side.Yes, SELL, 8.76, 0.45, exchange="polymarket")
    e.submit_order(request(m, SELL, 2.9, order_type=vt.OrderType.Market))  # rests on the fake until matched
    assert e.check_contingent_triggers(m["id"], 0.4) == 1
    assert [o["qty"] for o in venue.open_orders] == [2.9, 5.86]
    venue.match()
    e.poll_fills()
    assert e.positions() == []
    assert venue_held(venue, m) == pytest.approx(0.0, abs=1e-12)
