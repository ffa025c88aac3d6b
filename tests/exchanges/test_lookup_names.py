"""One venue id names one order. The look-up of an order whose answer never came (listed New
under its provisional id) may name an id the engine holds another order under, open or
filled: the venue has not said which order it placed, so the unknown order stays unknown,
the other order stays as it was (in memory and in the journal), and no cancel of the unknown
order reaches the other one. A venue that names its orders by their client id finds the
order under its own provisional id: that is the order itself. A venue that names the order
it found by an id no request can carry (a path, a control character, a megabyte) still says
how it ended, and the order ends so.

Against the stateful fakes (fakes/venue.py): a test makes the venue's look-up name the other
order by giving that order the unknown one's client id (Polymarket, whose look-up is by the
signed order's hash, is answered with the other order's record, which its connector reads
as no answer)."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import client_id_at_venue
from exchanges.settle_kit import ROWS, held_size, lose
from fakes import resp
from fakes.venues import body_json, polymarket

NEW, FILLED, CANCELED = vt.OrderStatus.New, vt.OrderStatus.Filled, vt.OrderStatus.Canceled


def name_as(row, venue, lost, other_id):
    """The venue's look-up of `lost` (by what named it when it was sent) answers with the
    order `other_id`."""
    if row.name == "polymarket":
        sent = [r for r in venue.host.requests if r.method == "POST" and r.path.endswith("/order")][-1]
        digest = polymarket.order_hash(body_json(sent)["order"], polymarket.venue_version(venue.account), False)
        held = venue.account.read()["orders"][other_id]
        venue.host.route("GET", venue.prefix + "/data/order/" + digest,
                         resp(200, json={"id": other_id, "status": "LIVE", "asset_id": held["symbol"],
                                         "side": held["side"].upper(), "original_size": str(held["qty"]),
                                         "size_matched": str(held["filled"]), "price": str(held["price"])}))
        return
    cid = client_id_at_venue(row.name, lost.id)
    venue.account.change(lambda s: s["orders"][other_id].update(client_id=cid))


def cancels_of(row, venue, order_id):
    """The requests that asked the venue to cancel the order `order_id`."""
    out = []
    for r in venue.host.requests:
        if r.method == "GET":
            continue
        if row.name == "hyperliquid" and not row.probe:
            action = (body_json(r) or {}).get("action") or {}
            if action.get("type") == "cancel" and any(str(c.get("o")) == order_id for c in action.get("cancels", [])):
                out.append(r)
        elif r.path.endswith("/" + order_id) or (r.method == "DELETE" and order_id in r.text):
            out.append(r)
    return out


def as_held(o):
    return (o.id, o.market_id, o.size, o.price, o.filled_size, o.status)


@pytest.mark.parametrize("other", ["open", "filled"])
@pytest.mark.parametrize("key", ["alpaca", "kalshi", "hyperliquid", "polymarket", "probe"])
def test_a_look_up_naming_another_orders_id_leaves_both_as_they_were(fake_http, tmp_path, key, other):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    db = tmp_path / "names.db"
    e = row.engine(venue, db)
    other_id = e.submit_order(row.order(5.0), exchange=row.name)
    if other == "filled":
        venue.match()
        e.poll_fills()
    before = as_held(vth.engine_order(e, other_id))
    assert before[-1] == (FILLED if other == "filled" else vt.OrderStatus.Submitted)
    journal_before = [as_held(o) for o in e.db_open_orders()]
    # An order whose answer is lost (never placed), looked up as the other order.
    lost = [lose(row, venue, e, "drop", size=3.0, price=row.market["price"] * 0.9)]
    name_as(row, venue, lost[0], other_id)
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 0)
    for _ in range(3):
        e.poll_fills()
    for o in lost:
        with pytest.raises(RuntimeError, match="^exchange error: "):
            e.cancel(o.id)
    assert cancels_of(row, venue, other_id) == []
    assert as_held(vth.engine_order(e, other_id)) == before
    assert {x.id: x.status for x in e.open_orders() if x.id != other_id} == {o.id: NEW for o in lost}
    listed = {o.id: o for o in e.db_open_orders()}
    assert [as_held(listed[i]) for i in listed if i == other_id] == journal_before
    assert {i: o.status for i, o in listed.items() if i != other_id} == {o.id: NEW for o in lost}
    if other == "filled":  # and after a restart, the filled order is not listed open
        del e
        e = row.engine(venue, db)
        assert sorted(e.db_open_order_ids()) == sorted(o.id for o in lost)


def test_an_order_found_under_its_own_client_id_is_itself(fake_http, tmp_path):
    # The venue names the order by the client id it went out with (its provisional id).
    row = ROWS["probe"]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "own.db")
    o = lose(row, venue, e, "drop", size=2.0)
    venue.account.place(row.market["id"], "buy", o.size, o.price, client_id=o.id, order_id=o.id)
    vth.set_unanswered_window(e, 0)
    e.poll_fills()
    found = vth.engine_order(e, o.id)
    assert (found.status, found.size) == (vt.OrderStatus.Submitted, 2.0)
    assert e.db_open_order_ids() == [o.id]
    venue.match()
    e.poll_fills()
    assert vth.engine_order(e, o.id).status == FILLED
    assert held_size(e, row.market["id"]) == 2.0
    assert e.db_open_order_ids() == [] and e.open_orders() == []
    assert row.lookups(venue) == 1


UNUSABLE = ["../positions?x=1", "ord\x00er", "x" * 1_000_000]


@pytest.mark.parametrize("key, bad, fate", [
    (k, b, f) for k in ("alpaca", "kalshi", "probe") for b in UNUSABLE[:2] for f in ("ended", "filled")
] + [("alpaca", UNUSABLE[2], "ended"), ("alpaca", UNUSABLE[0], "canceled by cancel_all")],
    ids=lambda v: v[:20].replace("\x00", "NUL") if isinstance(v, str) else v)
def test_an_order_found_under_an_unusable_id_ends_as_its_venue_says(fake_http, tmp_path, key, bad, fate):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "unusable.db")
    o = lose(row, venue, e, "drop", size=2.0)
    side = "buy" if o.order_side == vt.OrderSide.Buy else "sell"
    venue.account.place(row.market["id"], side, o.size, o.price,
                        client_id=client_id_at_venue(row.name, o.id), order_id=bad)
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 0)
    e.poll_fills()  # found open: no request can name it, so it stays listed
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)]
    with pytest.raises(RuntimeError, match="holds it open under an id the engine cannot use"):
        e.cancel(o.id)
    if fate == "ended":
        assert venue.end(bad)
    elif fate == "filled":
        venue.match()
    else:
        e.cancel_all()  # the venue's cancel of every order of the account reaches it
        assert venue.open_orders == []
    e.poll_fills()
    ended = vth.engine_order(e, o.id)
    if fate == "filled":
        assert (ended.status, ended.filled_size) == (FILLED, 2.0)
    else:
        assert (ended.status, ended.status_reason, ended.filled_size) == (CANCELED, "canceled at the venue", 0.0)
    assert e.open_orders() == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("key", ["alpaca", "kalshi", "hyperliquid", "polymarket", "probe"])
def test_a_cancel_all_whose_look_up_names_another_order_cancels_each_order_once(fake_http, tmp_path, key):
    # A cancel-all while an unknown order's look-up names an order the engine holds open.
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "names.db")
    other_id = e.submit_order(row.order(5.0), exchange=row.name)
    lost = lose(row, venue, e, "drop", size=3.0, price=row.market["price"] * 0.9)
    name_as(row, venue, lost, other_id)
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 0)
    # The account-wide cancel ends the order the engine holds under that id, once; the
    # unknown order's look-up still names it, so the unknown order stays listed New.
    assert e.cancel_all() == 1
    assert len(cancels_of(row, venue, other_id)) <= 1
    assert vth.engine_order(e, other_id).status == CANCELED
    assert not venue.open_orders
    assert [(o.id, o.status) for o in e.open_orders()] == [(lost.id, NEW)]
    assert [(o.id, o.status, o.filled_size) for o in e.db_open_orders()] == [(lost.id, NEW, 0.0)]
