"""What the engine books from the venue's trade listing, against the stateful Polymarket
fake (fakes/venues/polymarket.py), which lists trades as the venue does: the taker's
order on top, the resting orders it met in `maker_orders`, statuses, newest first. The
expected fills are worked out by hand from the venue's documented fee rule (takers only:
shares x rate x p x (1 - p), rate = fee_rate_bps / 10,000) and the makers' prices."""
import random
import re

import pytest

import _vantrel as vt
from exchanges.restart_kit import PM_TOKENS, RISK, VENUES
from fakes.venue import FakeVenue
from fakes.venues import polymarket

YES, NO = PM_TOKENS  # the two outcomes of one market


@pytest.fixture
def venue(fake_http, tmp_path):
    # Maker fills on the No token are mint and merge matches: the taker's order is on Yes.
    return FakeVenue(fake_http(), tmp_path / "polymarket.json", polymarket, outcomes={NO: "No"},
                     complements={NO: YES})


def engine_on(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["polymarket"].engine(venue.url))


def bid(e, token, side, size, price, order_side=vt.OrderSide.Buy):
    return e.submit_order(vt.OrderRequest(token, side, order_side, float(size), price, token_id=token))


def held(e):
    return {(p.market_id, "Yes" if p.side == vt.Side.Yes else "No"): p.size for p in e.positions() if p.size}


def venue_held(venue):
    return {k: q for k, q in venue.positions().items() if abs(q) > 1e-9}


def booked_as(v):
    """The id a venue fill `v` books under: its trade's id and the account's order."""
    return f'{v["id"]}:{v["order_id"]}'


def test_a_market_maker_whose_fills_are_all_maker_fills_holds_what_the_venue_holds(venue):
    e = engine_on(venue)
    rng = random.Random(5)
    for _ in range(12):
        bid(e, YES, vt.Side.Yes, rng.randint(2, 6), 0.45)
        bid(e, NO, vt.Side.No, rng.randint(2, 6), 0.52)
        h = held(e)
        if h.get((YES, "Yes"), 0) >= 2:
            bid(e, YES, vt.Side.Yes, 2, 0.55, vt.OrderSide.Sell)
        if h.get((NO, "No"), 0) >= 1:
            bid(e, NO, vt.Side.No, 1, 0.50, vt.OrderSide.Sell)  # a merge match
        venue.match(part=rng.choice([0.5, 1.0]), liquidity="maker")
        e.poll_fills()
    e.poll_fills()
    fills = e.recent_fills()
    assert sorted(f.fill_id for f in fills) == sorted(booked_as(f) for f in venue.fills)  # each once
    by_id = {booked_as(f): f for f in venue.fills}
    for f in fills:
        v = by_id[f.fill_id]
        assert f.is_maker and f.fee == 0.0
        assert (f.market_id, f.size, f.price) == (v["symbol"], v["qty"], v["price"])
        assert f.order_side == (vt.OrderSide.Buy if v["side"] == "buy" else vt.OrderSide.Sell)
    assert held(e).keys() == venue_held(venue).keys() and held(e)
    for k, q in venue_held(venue).items():
        assert held(e)[k] == pytest.approx(q, abs=1e-9), k
    # Every order the venue filled is done in the engine too.
    filled = {o["id"] for o in venue.orders if o["status"] == "filled"}
    assert filled and filled.isdisjoint(o.id for o in e.open_orders())


# (order side, limit, the makers the taker's order met: (shares, price, token), fee rate
# in basis points, the fill's price and fee worked out by hand)
TAKER_FILLS = [
    # 4 @ 0.54 and 6 @ 0.55 under a 0.56 limit: (2.16 + 3.3) / 10 = 0.546; the fee
    # 10 x 0.01 x 0.546 x 0.454 = 0.0247884, to 5 decimals.
    ("buy", 0.56, [(4, 0.54, YES), (6, 0.55, YES)], 100, 0.546, 0.02479),
    # Mint: makers buying No at 0.30 sell Yes at 0.70.
    ("buy", 0.72, [(10, 0.30, NO)], 0, 0.70, 0.0),
    # A sale: 10 x 0.01 x 0.55 x 0.45 = 0.02475 (a price x size x rate reading gives 0.055).
    ("sell", 0.50, [(10, 0.55, YES)], 100, 0.55, 0.02475),
]


@pytest.mark.parametrize("side, limit, makers, bps, price, fee", TAKER_FILLS)
def test_a_taker_fill_is_booked_at_the_makers_prices_with_the_venues_fee(venue, side, limit, makers, bps, price, fee):
    e = engine_on(venue)
    if side == "sell":  # the shares it sells, held from before (the venue sells only what is held)
        venue.adjust(YES, 10.0, price=0.5, outcome="Yes")
    oid = bid(e, YES, vt.Side.Yes, 10, limit, vt.OrderSide.Buy if side == "buy" else vt.OrderSide.Sell)
    maker_side = ("SELL" if side == "buy" else "BUY")
    listed = [{"order_id": f"0xm{i}", "owner": "another-key", "matched_amount": str(q), "price": str(p),
               "asset_id": token, "side": maker_side if token == YES else side.upper()}
              for i, (q, p, token) in enumerate(makers)]
    venue.fill(oid, 10, price=price, raw={"maker_orders": listed, "fee_rate_bps": str(bps)})
    assert e.poll_fills() == 1
    (f,) = e.recent_fills()
    assert (f.order_id, f.market_id, f.size, f.is_maker) == (oid, YES, 10.0, False)
    assert f.price == pytest.approx(price, abs=1e-12)
    assert f.fee == pytest.approx(fee, abs=1e-12)
    assert e.status().total_realized_pnl == pytest.approx(-fee, abs=1e-12)


def test_failed_trades_are_not_booked_and_one_booked_before_is_told(venue, own_log):
    e = engine_on(venue)
    oid = bid(e, YES, vt.Side.Yes, 10, 0.5)
    # A trade the venue gave up before the engine saw it: never booked.
    early = venue.fill(oid, 3)
    polymarket.fail_trade(venue, early["id"])
    assert e.poll_fills() == 0
    # One booked, then given up: the position stays (the user reconciles), told once.
    booked = venue.fill(oid, 4)
    assert e.poll_fills() == 1
    polymarket.fail_trade(venue, booked["id"])
    own_log.read()
    assert e.poll_fills() == 0
    assert e.poll_fills() == 0
    out = re.sub(r"\x1b\[[0-9;]*m", "", own_log.read())  # the tests' own log is coloured
    lines = [ln for ln in out.splitlines() if "trade failed at the venue" in ln]
    assert len(lines) == 1 and " ERROR " in lines[0]
    assert lines[0].endswith(f'trade_id="{booked["id"]}" fill_id="{booked["id"]}:{oid}" order_id="{oid}" size=4.0')
    assert held(e) == {(YES, "Yes"): 4.0}
    assert venue_held(venue) == {}
    assert [f.fill_id for f in e.recent_fills()] == [booked_as(booked)]


def test_two_orders_of_ours_in_one_trade_book_two_fills_once_each_across_a_restart(venue, tmp_path):
    db = tmp_path / "pm.db"
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(db), **VENUES["polymarket"].engine(venue.url))
    a, b = bid(e, YES, vt.Side.Yes, 3, 0.41), bid(e, YES, vt.Side.Yes, 2, 0.42)
    # Another account's sale of 6 met both bids and a third account's: one trade.
    ours = lambda oid, q, p: {"order_id": oid, "owner": "pm-key", "matched_amount": str(q), "price": str(p),
                              "asset_id": YES, "side": "BUY", "outcome": "Yes"}
    raw = {"maker_orders": [{"order_id": "0xother", "owner": "another-key", "matched_amount": "1", "price": "0.43",
                             "asset_id": YES, "side": "BUY", "outcome": "Yes"}, ours(a, 3, 0.41), ours(b, 2, 0.42)],
           "size": "6", "price": "0.41"}
    t = venue.fill(a, 3, liquidity="maker", raw=raw)
    assert e.poll_fills() == 2
    fills = {f.fill_id: f for f in e.recent_fills()}
    assert fills.keys() == {f'{t["id"]}:{a}', f'{t["id"]}:{b}'}
    assert (fills[f'{t["id"]}:{a}'].order_id, fills[f'{t["id"]}:{a}'].size, fills[f'{t["id"]}:{a}'].price) == \
        (a, 3.0, 0.41)
    assert (fills[f'{t["id"]}:{b}'].order_id, fills[f'{t["id"]}:{b}'].size) == (b, 2.0)
    assert held(e) == {(YES, "Yes"): 5.0}
    # A restart on the store lists the trade again: nothing is booked twice.
    del e
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(db), **VENUES["polymarket"].engine(venue.url))
    e.recover_state()
    assert e.poll_fills() == 0
    assert held(e) == {(YES, "Yes"): 5.0}
