"""A fill is named by its trade and the order of the account it fills, however the
venue's trade listing shows the trade: its maker orders in another order, the trade in its
makers' view or in its taker's view. Against the stateful Polymarket fake, which lists a
trade of several of the account's orders once (fakes/venues/polymarket.py one_trade), as
the venue does; each fill is booked once, the engine holding what the venue holds, in the
running engine as after a restart on a store journalled under the names the connector
gave before (the trade's id for the first fill of the account's in the listing's order,
"<trade>:<order>" for the others)."""
import sqlite3

import pytest

import _vantrel as vt
from exchanges.restart_kit import PM_TOKENS, RISK, VENUES, journal
from fakes.venue import FakeVenue
from fakes.venues import polymarket

YES, NO = PM_TOKENS


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "polymarket.json", polymarket, outcomes={NO: "No"})


def engine_on(venue, db=None):
    kw = {"db_path": str(db)} if db else {}
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **kw, **VENUES["polymarket"].engine(venue.url))


def held(e):
    return {(p.market_id, "Yes" if p.side == vt.Side.Yes else "No"): p.size for p in e.positions() if p.size}


def venue_held(venue):
    return {k: q for k, q in venue.positions().items() if abs(q) > 1e-9}


def place(venue, token, side, qty, price, outcome):
    """An order of the account the engine did not place (a resting order of another
    session, or its taker's order)."""
    return venue.account.place(token, side, qty, price, outcome=outcome)["id"]


def two_resting_sells(venue):
    """The account's resting sales of 8 and 4 No (placed elsewhere), both met by one buy of
    another account: one trade of two maker fills."""
    orders = [place(venue, NO, "sell", qty, price, "No") for qty, price in ((8, 0.40), (4, 0.41))]
    fills = [venue.fill(oid, qty, liquidity="maker") for oid, qty in zip(orders, (8, 4))]
    return orders, polymarket.one_trade(venue, fills)


def self_cross(venue, e):
    """The account's buy of 30 Yes (placed elsewhere) met its own resting sales of 20 and
    10 (placed by the engine): one trade of a taker fill and two maker fills."""
    a = e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Sell, 20.0, 0.5, token_id=YES))
    b = e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Sell, 10.0, 0.5, token_id=YES))
    t = place(venue, YES, "buy", 30, 0.5, "Yes")
    fills = [venue.fill(t, 30), venue.fill(a, 20, liquidity="maker"), venue.fill(b, 10, liquidity="maker")]
    return t, a, b, polymarket.one_trade(venue, fills, view="maker")


def test_a_trade_relisted_with_its_maker_orders_swapped_books_each_once(venue):
    e = engine_on(venue)
    (a, b), trade = two_resting_sells(venue)
    assert e.poll_fills() == 2
    polymarket.set_trade_view(venue, trade, makers=[b, a])
    assert e.poll_fills() == 0
    # The account sold 12 No it did not hold before: on a prediction venue that opens no
    # position, so the engine holds what the venue's books say of these fills: each once.
    assert sorted((f.order_id, f.size) for f in e.recent_fills()) == sorted([(a, 8.0), (b, 4.0)])
    assert {f.fill_id for f in e.recent_fills()} == {f"{trade}:{a}", f"{trade}:{b}"}


def test_two_buys_relisted_swapped_hold_what_the_venue_holds(venue):
    e = engine_on(venue)
    # Bids of 20 each, partly filled (8 and 4) by one sale: a fill booked twice would fit
    # within what its order has left.
    a, b = (e.submit_order(vt.OrderRequest(NO, vt.Side.No, vt.OrderSide.Buy, 20.0, 0.4, token_id=NO))
            for _ in range(2))
    trade = polymarket.one_trade(venue, [venue.fill(a, 8, liquidity="maker"), venue.fill(b, 4, liquidity="maker")])
    assert e.poll_fills() == 2
    for order in ([b, a], [a, b], [b, a]):
        polymarket.set_trade_view(venue, trade, makers=order)
        assert e.poll_fills() == 0
    assert held(e) == venue_held(venue) == {(NO, "No"): 12.0}


@pytest.mark.parametrize("views", [("maker", "taker"), ("taker", "maker")])
def test_a_trade_in_its_makers_view_and_its_takers_view_books_each_part_once(venue, views):
    e = engine_on(venue)
    e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Buy, 30.0, 0.5, token_id=YES))
    venue.match(part=1.0)  # the engine holds 30 Yes to sell
    assert e.poll_fills() == 1
    t, a, b, trade = self_cross(venue, e)
    polymarket.set_trade_view(venue, trade, view=views[0])
    e.poll_fills()
    polymarket.set_trade_view(venue, trade, view=views[1])
    e.poll_fills()
    assert e.poll_fills() == 0
    booked = sorted((f.order_id, f.size, f.is_maker) for f in e.recent_fills()[1:])
    assert booked == sorted([(t, 30.0, False), (a, 20.0, True), (b, 10.0, True)])
    assert held(e) == venue_held(venue) == {(YES, "Yes"): 30.0}


def rename_as_before(db, renames):
    """Rewrites journalled fill ids as the connector named them before: `renames` maps
    each id this version journalled to the one the earlier naming gave that fill."""
    con = sqlite3.connect(str(db))
    try:
        with con:
            for now, before in renames.items():
                assert con.execute("UPDATE fills SET fill_id = ? WHERE fill_id = ?",
                                   ("before:" + before, now)).rowcount == 1
            con.execute("UPDATE fills SET fill_id = substr(fill_id, 8) WHERE fill_id LIKE 'before:%'")
    finally:
        con.close()


def restart(venue, db):
    e = engine_on(venue, db)
    e.recover_state()
    return e


@pytest.mark.parametrize("relisted", [["a", "b"], ["b", "a"]])
def test_maker_fills_journalled_under_the_earlier_names_are_not_booked_again(venue, tmp_path, relisted):
    db = tmp_path / "pm.db"
    e = engine_on(venue, db)
    a, b = (e.submit_order(vt.OrderRequest(NO, vt.Side.No, vt.OrderSide.Buy, float(q), 0.4, token_id=NO))
            for q in (8, 4))
    trade = polymarket.one_trade(venue, [venue.fill(a, 8, liquidity="maker"), venue.fill(b, 4, liquidity="maker")])
    assert e.poll_fills() == 2
    del e
    # Listed [a, b] then, the earlier naming gave a the trade's id.
    rename_as_before(db, {f"{trade}:{a}": trade})
    polymarket.set_trade_view(venue, trade, makers=[{"a": a, "b": b}[x] for x in relisted])
    e = restart(venue, db)
    assert e.poll_fills() == 0
    assert held(e) == venue_held(venue) == {(NO, "No"): 12.0}
    assert sorted(row[0] for row in journal(db)) == sorted([trade, f"{trade}:{b}"])


def test_a_taker_fill_journalled_under_the_trades_id_relisted_in_the_makers_view(venue, tmp_path):
    db = tmp_path / "pm.db"
    e = engine_on(venue, db)
    e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Buy, 30.0, 0.5, token_id=YES))
    venue.match(part=1.0)
    assert e.poll_fills() == 1
    t, a, b, trade = self_cross(venue, e)
    polymarket.set_trade_view(venue, trade, view="taker")
    assert e.poll_fills() == 3
    del e
    # In the taker's view the earlier naming gave the taker's fill the trade's id.
    rename_as_before(db, {f"{trade}:{t}": trade})
    polymarket.set_trade_view(venue, trade, view="maker")
    e = restart(venue, db)
    assert e.poll_fills() == 0
    polymarket.set_trade_view(venue, trade, view="taker")
    assert e.poll_fills() == 0
    assert len(journal(db)) == 4
    assert held(e) == venue_held(venue) == {(YES, "Yes"): 30.0}


def test_maker_fills_journalled_from_the_makers_view_then_listed_in_the_takers_view(venue, tmp_path):
    db = tmp_path / "pm.db"
    e = engine_on(venue, db)
    e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Buy, 30.0, 0.5, token_id=YES))
    venue.match(part=1.0)
    assert e.poll_fills() == 1
    t, a, b, trade = self_cross(venue, e)
    # The makers' view names the account's two resting orders; its taker's order, placed
    # elsewhere, the connector does not know: two fills, the first under the trade's id
    # as the earlier naming gave it.
    assert e.poll_fills() == 2
    del e
    rename_as_before(db, {f"{trade}:{a}": trade})
    polymarket.set_trade_view(venue, trade, view="taker")
    e = restart(venue, db)
    # The taker's fill of 30 is new; neither maker fill is booked again.
    assert e.poll_fills() == 1
    (taker,) = e.recent_fills()[-1:]
    assert (taker.fill_id, taker.order_id, taker.size, taker.is_maker) == (f"{trade}:{t}", t, 30.0, False)
    assert e.poll_fills() == 0
    assert held(e) == venue_held(venue) == {(YES, "Yes"): 30.0}


@pytest.mark.parametrize("makers", [650, 900, 5000])
def test_a_taker_trade_of_thousands_of_maker_orders_is_booked(venue, makers):
    e = engine_on(venue)
    oid = e.submit_order(vt.OrderRequest(YES, vt.Side.Yes, vt.OrderSide.Buy, float(makers), 0.5, token_id=YES))
    # Each resting sale of one share, at 0.40 ... 0.49 in turn (about 405 bytes each, as
    # the venue lists them): the size-weighted mean, 0.445 (makers is a multiple of 10).
    listed = [{"order_id": "0x" + f"{i + 1:064x}", "owner": polymarket.OTHER_KEY,
               "maker_address": polymarket.OTHER_ADDRESS, "matched_amount": "1.000000",
               "price": f"0.{40 + i % 10}0000", "fee_rate_bps": "0", "asset_id": YES, "side": "SELL",
               "outcome": "Yes", "outcome_index": 0, "status": "MATCHED"} for i in range(makers)]
    venue.fill(oid, makers, price=0.445, raw={"maker_orders": listed})
    assert e.poll_fills() == 1
    (f,) = e.recent_fills()
    assert (f.order_id, f.size, f.is_maker) == (oid, float(makers), False)
    assert f.price == pytest.approx(0.445, abs=1e-12)
    assert held(e) == venue_held(venue) == {(YES, "Yes"): float(makers)}
