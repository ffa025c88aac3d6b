"""Exits go reduce-only where the venue's order form has it, as each venue's own client
sends a close: Hyperliquid's "r": true (hyperliquid-python-sdk's market_close), Kalshi's
`reduce_only` with `immediate_or_cancel` (kalshi-python-sync's CreateOrderV2Request). The
venue caps such an order at the position it lowers when it arrives and refuses it when
there is none, so an exit whose position was closed or shrunk meanwhile by another client
never opens the other side; and a Hyperliquid position worth less than the venue's $10
smallest order is closed by one. Against the stateful fakes, which cap and refuse as the
venues do."""
import json

import pytest
from eth_account import Account
from hyperliquid.exchange import Exchange

import _vantrel as vt
from exchanges.restart_kit import PM_KEY, VENUES, engine, new_venue

BUY, SELL = vt.OrderSide.Buy, vt.OrderSide.Sell
# The market each venue's exits trade here, and the position held (in its units).
MARKET = {"hyperliquid": VENUES["hyperliquid"].markets[1], "kalshi": VENUES["kalshi"].markets[0]}
SIZE = {"hyperliquid": 1.0, "kalshi": 10.0}
ORDER_ROUTE = {"hyperliquid": "/exchange", "kalshi": "/portfolio/events/orders"}


def side(name):
    return getattr(vt.Side, MARKET[name]["side"])


def venue_held(venue, name):
    return sum(q for (symbol, _), q in venue.positions().items() if symbol == MARKET[name]["id"])


def sent_orders(venue, name):
    """The order entries (Hyperliquid) or bodies (Kalshi) the venue was sent, in order."""
    bodies = [json.loads(r.body) for r in venue.requests_to("POST", ORDER_ROUTE[name])]
    if name == "hyperliquid":
        return [b["action"]["orders"][0] for b in bodies if b["action"]["type"] == "order"]
    return bodies


def holding(name, fake_http, tmp_path, size=None):
    """A venue and an engine holding `size` (SIZE[name]) of the venue's market, bought
    through the engine and booked, with a stop-loss of all of it."""
    m = MARKET[name]
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / f"{name}.db")
    e.submit_order(vt.OrderRequest(m["id"], side(name), BUY, size or SIZE[name], m["price"], post_only=False))
    venue.match()
    e.poll_fills()
    e.add_stop_loss(m["id"], side(name), SELL, size or SIZE[name], m["price"] * 0.9, exchange=name)
    return venue, e


def trigger(e, name):
    return e.check_contingent_triggers(MARKET[name]["id"], MARKET[name]["price"] * 0.8)


def sold_by_another_client(venue, name, qty):
    """Another client of the account sells `qty` of the position at the venue, unseen by
    the engine (its fill not polled)."""
    m = MARKET[name]
    outcome = {"outcome": "yes"} if name == "kalshi" else {}
    o = venue.account.place(m["id"], "sell", qty, m["price"], **outcome)
    venue.fill(o["id"], qty)


def test_the_exit_is_sent_reduce_only_as_each_venues_client_sends_a_close(fake_http, tmp_path):
    from kalshi_python_sync.models.create_order_v2_request import CreateOrderV2Request  # noqa: PLC0415

    venue, e = holding("kalshi", fake_http, tmp_path)
    assert trigger(e, "kalshi") == 1
    entry, exit_body = sent_orders(venue, "kalshi")
    assert "reduce_only" not in entry  # the entry buys: not reduce-only
    # The venue's client models the body as sent, member for member, with reduce_only set
    # and the only time in force the venue takes with it.
    assert CreateOrderV2Request.from_dict(exit_body).to_dict() == exit_body
    assert (exit_body["side"], exit_body["reduce_only"], exit_body["time_in_force"]) == \
        ("ask", True, "immediate_or_cancel")


@pytest.mark.parametrize("name", ["hyperliquid", "kalshi"])
@pytest.mark.parametrize("sold", [1.0, 0.6], ids=["closed meanwhile", "shrunk meanwhile"])
def test_an_exit_whose_position_went_meanwhile_never_opens_the_other_side(fake_http, tmp_path, name, sold):
    venue, e = holding(name, fake_http, tmp_path)
    size = SIZE[name]
    sold_by_another_client(venue, name, sold * size)
    fired = trigger(e, name)  # the engine still sees the whole position
    venue.match()
    # The venue capped the exit at what was left, or refused it with nothing left: the
    # account ends flat, not short what the other client sold.
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-9)
    exit_order = sent_orders(venue, name)[-1]
    assert exit_order["r" if name == "hyperliquid" else "reduce_only"] is True
    if sold == 1.0:
        assert fired == 0  # refused: nothing to reduce
        assert [o["qty"] for o in venue.orders if o["side"] == "sell"] == [pytest.approx(size)]
    else:
        assert fired == 1
        assert [o["qty"] for o in venue.orders if o["side"] == "sell"][-1] == pytest.approx((1.0 - sold) * size)


def test_a_hyperliquid_position_below_the_smallest_order_is_closed_by_its_exit(fake_http, tmp_path):
    # 0.0013 ETH held (about $3.90, under the venue's $10 smallest order): a buy of 0.01 filled
    # that much before its rest was canceled. The stop's sale goes reduce-only, which the
    # venue takes below its smallest order, and sends the very order the venue's own client
    # sends to close the position (market_close), but for its client order id.
    name = "hyperliquid"
    m = MARKET[name]
    venue = new_venue(name, fake_http(), tmp_path, ioc_fill="mark", marks={"ETH": 3000.0})
    e = engine(name, venue, tmp_path / "small.db")
    oid = e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, BUY, 0.01, 2900.0))
    venue.fill(oid, 0.0013)
    e.poll_fills()
    e.cancel(oid)
    assert [p.size for p in e.positions()] == [pytest.approx(0.0013)]
    e.add_stop_loss("ETH", vt.Side.Long, SELL, 0.0013, 2950.0, exchange=name)
    assert e.check_contingent_triggers("ETH", 2900.0) == 1
    ours = sent_orders(venue, name)[-1]
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-12)
    e.poll_fills()
    assert e.positions() == []
    # The same position again, closed by the venue's client.
    o = venue.account.place("ETH", "buy", 0.0013, 3000.0)
    venue.fill(o["id"], 0.0013)
    theirs = Exchange(Account.from_key(PM_KEY), venue.url).market_close("ETH")
    assert theirs["status"] == "ok" and "filled" in theirs["response"]["data"]["statuses"][0], theirs
    client = sent_orders(venue, name)[-1]
    assert {k: v for k, v in ours.items() if k != "c"} == {k: v for k, v in client.items() if k != "c"}
    assert ours["r"] is True and float(ours["s"]) * float(ours["p"]) < 10.0
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-12)
    # Not reduce-only, the venue refuses an order that small.
    assert Exchange(Account.from_key(PM_KEY), venue.url).order("ETH", False, 0.0013, 2850.0, {"limit": {"tif": "Ioc"}})[
        "response"]["data"]["statuses"] == [{"error": "Order must have minimum value of $10. asset=1"}]


def test_a_reduce_only_order_of_ones_own(fake_http, tmp_path):
    # A user's own reduce-only order (the flatten recipe's closing orders): a Kalshi limit
    # order of another time in force than FAK is refused unsent (the venue takes reduce-only
    # immediate-or-cancel only); a market order goes immediate-or-cancel, reduce-only.
    name = "kalshi"
    m = MARKET[name]
    venue, e = holding(name, fake_http, tmp_path)
    sent = len(sent_orders(venue, name))
    with pytest.raises(RuntimeError, match="kalshi takes a reduce-only order immediate-or-cancel only: .* not GTC"):
        e.submit_order(vt.OrderRequest(m["id"], side(name), SELL, 4.0, 0.5, post_only=False, reduce_only=True))
    assert len(sent_orders(venue, name)) == sent
    e.submit_order(vt.OrderRequest(m["id"], side(name), SELL, 4.0, 0.5, order_type=vt.OrderType.Market,
                                   post_only=False, reduce_only=True))
    body = sent_orders(venue, name)[-1]
    assert (body["reduce_only"], body["time_in_force"]) == (True, "immediate_or_cancel")
    request = vt.OrderRequest(m["id"], side(name), SELL, 4.0, 0.5)
    assert request.reduce_only is False


def refusal_answer(asset):
    """Hyperliquid's refusal of a reduce-only order that would add to the position, in its
    answer's shape, as the venue sends it for an order larger than the position it lowers
    (the fake caps such an order instead: the refusal is scripted)."""
    from fakes.venues import hyperliquid as fake  # noqa: PLC0415

    return json.dumps({"status": "ok", "response": {"type": "order", "data": {
        "statuses": [{"error": fake.REDUCE_ONLY_REFUSED % asset}]}}})


@pytest.mark.parametrize("left, refusals, sent, fired", [
    (0.6, 1, [1.0, 0.6], 1),  # refused: sent once more at the 0.6 the venue lists
    (0.6, 2, [1.0, 0.6], 0),  # refused again: it waits for the next check, no loop of sends
    (0.0, 0, [1.0], 0),       # closed at the venue (refused by the venue itself): the exit is done
], ids=["shrunk", "refused twice", "closed"])
def test_a_hyperliquid_exit_refused_as_larger_than_its_position_goes_at_the_venues_size(
        fake_http, tmp_path, left, refusals, sent, fired):
    # The engine books 1 ETH; a liquidation the fill listing never lists leaves `left` at the
    # venue. The stop's reduce-only sale of 1 is refused ("Reduce only order would increase
    # position"): the venue's position listing is read, and the sale goes again at what it
    # lists, once per refusal; with nothing listed, nothing more is sent and the stop is gone.
    name = "hyperliquid"
    venue, e = holding(name, fake_http, tmp_path)
    venue.adjust(MARKET[name]["id"], -(1.0 - left))
    venue.fault("exchange", *["json:" + refusal_answer(1)] * refusals)
    before = len(sent_orders(venue, name))
    assert trigger(e, name) == fired
    exits = sent_orders(venue, name)[before:]
    assert [float(o["s"]) for o in exits] == [pytest.approx(s) for s in sent]
    assert all(o["r"] is True for o in exits)
    if refusals == 2:
        # Still guarding the position: the next check sends again (the venue caps it now).
        assert [c.size for c in e.pending_contingent_orders()] == [1.0]
        assert trigger(e, name) == 1
        assert len(sent_orders(venue, name)) == before + len(sent) + 1
    venue.match()
    e.poll_fills()
    assert venue_held(venue, name) == pytest.approx(0.0, abs=1e-12)
    assert e.pending_contingent_orders() == []
    assert trigger(e, name) == 0
