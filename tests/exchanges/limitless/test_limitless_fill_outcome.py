"""The outcome a Limitless fill is booked on. The venue's trade listing names no outcome
(unless it carries "outcomeIndex"), so a fill of an order the engine placed takes that
order's, whatever ended the order before its fill was listed: a cancel of its own, of its
market or of the account, the kill switch, the engine's release and a restart on its store.
Tested against the stateful fake venue, which fills a No order before the cancel reaches it
and lists the fill only when the engine polls after the cancel."""
import gc

import pytest

import _vantrel as vt
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import limitless as limitless_venue
from test_limitless import API_KEY, CONTRACT, KEY, OWNER, limitless, lookups, order

SLUG = "btc-above-100k"
NO_TOKEN = "2002"


def venue_of(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "limitless.json", limitless_venue, markets={SLUG: {"exchange": CONTRACT}},
                     outcomes={NO_TOKEN: "No"})


def engine_on(venue, db_path=None):
    e = vt.Engine(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER, private_key=KEY,
                  api_url=venue.url, **({} if db_path is None else {"db_path": str(db_path)}))
    e.register_limitless_exchange_address(SLUG, CONTRACT)
    return e


def no_buy(e):
    """A No buy of 10 at 0.30."""
    return e.submit_order(order(SLUG, size=10.0, price=0.30, side=vt.Side.No, token_id=NO_TOKEN))


def booked(e):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in e.positions()}


CANCELS = {
    "cancel": lambda e, oid: e.cancel(oid),
    "cancel_market": lambda e, oid: e.cancel_market(SLUG),
    "cancel_all": lambda e, oid: e.cancel_all(),
    "kill switch": lambda e, oid: e.activate_kill_switch("halt"),
}


# `part`: how much of the order filled before the cancel reached it (whole: the cancel
# finds nothing open; a part: it cancels the rest).
@pytest.mark.parametrize("part", [1.0, 0.4], ids=["whole", "part"])
@pytest.mark.parametrize("path", CANCELS)
def test_a_no_fill_listed_after_a_cancel_is_booked_no(path, part, fake_http, tmp_path):
    venue = venue_of(fake_http, tmp_path)
    e = engine_on(venue)
    oid = no_buy(e)
    (made,) = venue.match(part=part)
    try:
        CANCELS[path](e, oid)
    except RuntimeError:
        pass  # a cancel of an order filled whole: the venue no longer holds it open
    assert venue.open_orders == []
    e.poll_fills()  # (a cancel the venue answered "not open" has read the fills already)
    assert [(f.order_id, f.side, f.order_side) for f in e.recent_fills()] == [(oid, vt.Side.No, vt.OrderSide.Buy)]
    assert booked(e) == {(SLUG, vt.Side.No): (made["qty"], 0.30)}
    assert venue.positions() == {(SLUG, "No"): made["qty"]}


# Whether the release's cancel reaches the venue: it does (the order's last row says
# canceled), or the venue fails it (the order stays open in the store).
@pytest.mark.parametrize("release_cancel", ["reaches", "fails"])
def test_a_no_fill_listed_after_the_release_is_booked_no_by_the_restarted_engine(release_cancel, fake_http, tmp_path):
    venue = venue_of(fake_http, tmp_path)
    db = tmp_path / "engine.db"
    e = engine_on(venue, db)
    oid = no_buy(e)
    venue.match(part=0.4)
    if release_cancel == "fails":
        venue.fault("cancel_all", "503")
        venue.fault("cancel", "503")
    del e
    gc.collect()
    assert [o["status"] for o in venue.orders] == ["canceled" if release_cancel == "reaches" else "open"]

    again = engine_on(venue, db)
    assert again.poll_fills() == 1
    assert [(f.order_id, f.side, f.order_side, f.size) for f in again.recent_fills()] == [
        (oid, vt.Side.No, vt.OrderSide.Buy, 4.0)]
    assert booked(again) == {(SLUG, vt.Side.No): (4.0, 0.30)}


# A trade that names its outcome ("outcomeIndex", as the venue's client models its history
# entries: 0 Yes, 1 No) is booked on it, over the engine's record of the order.
@pytest.mark.parametrize("index, side", [(0, vt.Side.Yes), (1, vt.Side.No)])
def test_a_trade_naming_its_outcome_is_booked_on_it(index, side, fake_http, tmp_path):
    venue = venue_of(fake_http, tmp_path)
    e = engine_on(venue)
    oid = no_buy(e)
    e.cancel_market(SLUG)
    venue.fill(oid, 10.0, raw={"outcomeIndex": index})
    assert e.poll_fills() == 1
    assert [f.side for f in e.recent_fills()] == [side]
    assert booked(e) == {(SLUG, side): (10.0, 0.30)}


@pytest.mark.parametrize("index, side", [(0, vt.Side.Yes), (1, vt.Side.No), (None, vt.Side.Yes)])
def test_a_trade_of_an_order_the_engine_never_placed(index, side, fake_http):
    """Placed elsewhere: its outcome is the trade's, else Yes."""
    api = fake_http()
    lookups(api)
    trade = {"tradeId": "t-1", "orderId": "elsewhere", "slug": SLUG, "price": "0.3", "size": "10", "side": "BUY",
             "matchTime": 1700000000000}
    if index is not None:
        trade["outcomeIndex"] = index
    api.route("GET", "/portfolio/trades", resp(json={"trades": [trade]}))
    e = limitless(api.url)
    assert e.poll_fills() == 1
    assert booked(e) == {(SLUG, side): (10.0, 0.30)}
