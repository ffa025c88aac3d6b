"""submit_quotes on the prediction venues' stateful fakes when a later quote's order is
refused or its answer never comes: the call raises that order's error and sends nothing
after it, and the orders placed before it stay open at the venue and in the engine, which
lists them for the market (the order of unknown outcome under its provisional id), so
that a cancel of the market reaches them."""
import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, engine, new_venue

NAMES = ["kalshi", "limitless", "polymarket"]
SUBMIT = {"kalshi": "/portfolio/events/orders", "limitless": "/orders", "polymarket": "/order"}
# How the second quote's bid fails: the engine's own check, or the venue on its request
# (the first quote's two orders pass).
WAYS = {
    "a risk violation": (None, ValueError, r"^risk violation: invalid size: 6 \(must be > 0 and <= 5\)$"),
    "the venue's refusal": ("400", RuntimeError, r"^exchange error: \w+ order rejected \(400 Bad Request\)"),
    "placed, its answer lost": ("done_drop", RuntimeError, r"^exchange error: \w+ .*not sent a second time$"),
    "not placed, its answer lost": ("drop", RuntimeError, r"^exchange error: \w+ .*not sent a second time$"),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", NAMES)
def test_the_quotes_placed_before_a_refused_one_stay_open_and_listed(fake_http, tmp_path, name, way):
    fault, error, text = WAYS[way]
    market = VENUES[name].markets[0]
    # Polymarket sells only shares held: the account holds those its asks offer.
    held = {"holdings": {market["token"]: 10.0}} if name == "polymarket" else {}
    venue = new_venue(name, fake_http(), tmp_path, **held)
    e = engine(name, venue, tmp_path / "quotes.db", risk=dict(RISK, max_order_size=5.0))
    second = 6.0 if fault is None else 3.0
    if fault:
        venue.fault("submit", "pass", "pass", fault)
    with pytest.raises(error, match=text):
        e.submit_quotes(market["id"], [vt.Quote(0.40, 0.60, 2.0), vt.Quote(0.38, 0.62, second)], vt.Side.Yes,
                        token_id=market.get("token"))
    # Nothing sent after the failed order: the second quote's ask never went out.
    assert len(venue.requests_to("POST", SUBMIT[name])) == (2 if fault is None else 3)
    placed = [(o["side"], o["price"], o["qty"]) for o in venue.open_orders]
    first = [("buy", 0.40, 2.0), ("sell", 0.60, 2.0)]
    assert placed == first + ([("buy", 0.38, 3.0)] if fault == "done_drop" else [])
    listed = {o.id: o for o in e.open_orders_for_market(market["id"])}
    venue_ids = [o["id"] for o in venue.orders[:2]]
    assert [(listed[i].order_side, listed[i].price, listed[i].status) for i in venue_ids] == [
        (vt.OrderSide.Buy, 0.40, vt.OrderStatus.Submitted), (vt.OrderSide.Sell, 0.60, vt.OrderStatus.Submitted)]
    unknown = [o for i, o in listed.items() if i not in venue_ids]
    if fault in ("done_drop", "drop"):
        # Listed New under the provisional id it went out with, its outcome unknown.
        (o,) = unknown
        assert (o.order_side, o.price, o.size, o.status) == (vt.OrderSide.Buy, 0.38, 3.0, vt.OrderStatus.New)
    else:
        assert unknown == []
    # The two placed orders are the engine's to cancel.
    for i in venue_ids:
        assert e.cancel(i) is None
    assert [o["status"] for o in venue.orders[:2]] == ["canceled", "canceled"]
