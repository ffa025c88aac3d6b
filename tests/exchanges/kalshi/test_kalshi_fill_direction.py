"""How the engine books Kalshi fills, whose direction the venue now states only as the
position a fill adds to ("outcome_side" yes/no, "book_side" bid/ask), against the
stateful fake venue that lists fills that way: a fill of an order the engine placed
keeps the order's side and direction (also after a restart on the store), a fill of
any other order is booked by what the venue states, and a fill stating no direction is
refused, never booked as a guessed yes buy."""
import gc
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, engine_positions, kalshi_pem
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

YES, NO = vt.Side.Yes, vt.Side.No
BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue)


def kalshi(venue, db=None):
    kw = {"db_path": str(db)} if db else {}
    return vt.Engine(exchange_type="kalshi", exchange_key="key-id", password=kalshi_pem(), api_url=venue.url,
                     risk_config=vt.RiskConfig(**RISK), **kw)


def net_held(venue):
    """The venue's one position per market: YES contracts up, NO down."""
    return {t: b["position"] for t, b in kalshi_venue.market_books(venue.fills).items()}


def booked(engine):
    """The fills booked, in the order of their direction (the venue lists the newest first)."""
    return sorted(((f.side, f.order_side, f.price, f.size) for f in engine.recent_fills()),
                  key=lambda b: int(b[1]))


@pytest.mark.parametrize("side", [YES, NO])
def test_a_position_sold_leaves_the_book(venue, side):
    e = kalshi(venue)
    for order_side, price in ((BUY, 0.5), (SELL, 0.55)):
        e.submit_order(vt.OrderRequest("KX", side, order_side, 5.0, price))
        venue.match()
        assert e.poll_fills() == 1
    assert booked(e) == [(side, BUY, 0.5, 5.0), (side, SELL, 0.55, 5.0)]
    assert engine_positions(e) == {}
    assert net_held(venue) == {"KX": 0.0}


# A fill of an order the engine did not place: booked as the position the venue says it
# adds to, a long yes as a yes buy at the yes price, a long no as a no buy at the no price.
@pytest.mark.parametrize("side, outcome, expected", [
    ("buy", "yes", (YES, BUY, 0.4)),
    ("sell", "no", (YES, BUY, 0.4)),  # the no contract at 0.6 sold: long yes at 0.4
    ("buy", "no", (NO, BUY, 0.6)),
    ("sell", "yes", (NO, BUY, 0.6)),  # the yes contract at 0.4 sold: long no at 0.6
])
def test_fills_of_other_orders_follow_the_venues_direction(venue, side, outcome, expected):
    venue.add_history("KX", side, 2, 0.4 if outcome == "yes" else 0.6, at=time.time() - 5, outcome=outcome)
    e = kalshi(venue)
    assert e.poll_fills() == 1
    ((s, os, price, size),) = booked(e)
    assert (s, os, size) == (expected[0], expected[1], 2.0)
    assert price == pytest.approx(expected[2])


def test_a_fill_without_a_direction_is_refused(fake_http, run_logged):
    api = fake_http()
    api.route("GET", "/trade-api/v2/portfolio/fills", resp(json={"fills": [
        {"fill_id": "f-blind", "order_id": "elsewhere", "ticker": "KX", "count": 3, "yes_price_dollars": "0.4000",
         "no_price_dollars": "0.6000", "created_time": "2024-01-01T00:00:00Z"},
        {"fill_id": "f-yes", "order_id": "elsewhere", "ticker": "KX", "count": 1, "outcome_side": "yes",
         "book_side": "bid", "yes_price_dollars": "0.4000", "created_time": "2024-01-01T00:00:01Z"}]}))
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type="kalshi", exchange_key="k", password={kalshi_pem()!r},
                      api_url={api.url + "/trade-api/v2"!r})
        print("BOOKED", e.poll_fills(), [(f.fill_id, int(f.side)) for f in e.recent_fills()])
        print("HELD", [(p.market_id, int(p.side), p.size) for p in e.positions()])
    """, log="warn")
    assert r.returncode == 0, r.stderr
    assert "BOOKED 1 [('f-yes', 0)]" in r.stdout
    assert "HELD [('KX', 0, 1.0)]" in r.stdout
    (refusal,) = [ln for ln in r.stdout.splitlines() if "fill refused" in ln]
    assert 'fill_id="f-blind"' in refusal and 'reason="the venue states no outcome and direction"' in refusal


# How much of the sale filled while the engine did not look. Whole: the release's cancel is
# answered 404, so the release reads the venue's fills and books it. A part: the release
# cancels the rest, and only the restarted engine reads the fill, whose connector has no
# record of the order: the venue lists the fill as the position it adds to (the other
# outcome's buy), and the store's record of the order makes it the sale it was, at its own
# outcome's price.
@pytest.mark.parametrize("part, polled, sold", [(1.0, 0, 5.0), (0.4, 1, 2.0)], ids=["whole", "part"])
@pytest.mark.parametrize("side", [YES, NO], ids=["yes", "no"])
def test_a_restarted_engine_books_its_earlier_orders_as_placed(venue, tmp_path, side, part, polled, sold):
    db = tmp_path / "k.db"
    e = kalshi(venue, db)
    e.submit_order(vt.OrderRequest("KX", side, BUY, 5.0, 0.5))
    venue.match()
    assert e.poll_fills() == 1
    sell = e.submit_order(vt.OrderRequest("KX", side, SELL, 5.0, 0.55))
    venue.match(part=part)
    del e
    gc.collect()
    assert venue.open_orders == []
    e = kalshi(venue, db)
    e.recover_state()
    assert e.poll_fills() == polled  # each fill booked once
    ((fill),) = [f for f in e.recent_fills() if f.order_id == sell]
    assert (fill.side, fill.order_side, fill.size) == (side, SELL, sold)
    assert fill.price == pytest.approx(0.55)
    name = "Yes" if side == YES else "No"
    assert engine_positions(e) == ({("KX", name): 5.0 - sold} if sold < 5.0 else {})
    assert net_held(venue) == {"KX": (5.0 - sold) * (1 if side == YES else -1)}
