"""Kalshi's subaccounts: the connector trades, reads and cancels the account's primary
subaccount (0) only. Its fill and order listings name it (without it the venue lists every
subaccount's), and so do its positions, cancels and orders; a fill or an order of another
subaccount is never booked or canceled, also where a listing holds one all the same. Against
the venue's fake (fakes/venues/kalshi.py, which keeps each order's subaccount) or answers
scripted route by route."""
import pytest

import _vantrel as vt
from exchanges.kalshi.client_kit import official_client
from exchanges.restart_kit import RISK, VENUES, new_venue, order
from fakes import resp

KALSHI = VENUES["kalshi"]
YES = KALSHI.markets[0]
OTHER = KALSHI.markets[2]


def live(url):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **KALSHI.engine(url))


def held(e):
    return {(p.market_id, p.side): p.size for p in e.positions() if p.size}


def names_the_primary_subaccount(request):
    if request.method == "POST":
        return request.json().get("subaccount") == 0
    return request.params.get("subaccount") == ["0"]


def test_another_subaccounts_fills_are_neither_booked_nor_wiped_by_a_sync(fake_http, tmp_path):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    mine = e.submit_order(order("kalshi", YES, 2))
    # Subaccount 3 of the same account buys 7 of the market and 4 of another.
    theirs = [venue.account.place(m["id"], "buy", n, 0.40, outcome="yes", subaccount=3)["id"]
              for m, n in ((YES, 7), (OTHER, 4))]
    for oid, n in zip(theirs, (7, 4)):
        venue.fill(oid, n)
    venue.fill(mine, 2)
    assert e.poll_fills() == 1
    assert held(e) == {(YES["id"], vt.Side.Yes): 2.0}
    # The venue's positions of subaccount 0 say the same: the sync changes nothing.
    e.sync_positions()
    assert held(e) == {(YES["id"], vt.Side.Yes): 2.0}
    assert e.poll_fills() == 0
    assert venue.host.requests and all(names_the_primary_subaccount(r) for r in venue.host.requests)
    # The official client, asked for subaccount 0, reads the same fills and positions; asked
    # for none, every subaccount's fills.
    theirs = official_client(venue.url)
    assert [(f.fill_id, f.subaccount_number) for f in theirs.get_fills(subaccount=0).fills] == [
        (f.fill_id, 0) for f in e.recent_fills()]
    assert len(theirs.get_fills().fills) == 3
    assert [(p.ticker, float(p.position_fp)) for p in theirs.get_positions(subaccount=0).market_positions] == [
        (YES["id"], 2.0)]


@pytest.mark.parametrize("how", ["cancel_all", "cancel_market", "kill switch"])
def test_another_subaccounts_resting_orders_are_never_canceled(fake_http, tmp_path, how):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = live(venue.url)
    mine = e.submit_order(order("kalshi", YES, 2))
    stray = venue.account.place(YES["id"], "buy", 1, 0.35, outcome="yes")["id"]  # another program's, subaccount 0
    foreign = venue.account.place(YES["id"], "buy", 3, 0.30, outcome="yes", subaccount=2)["id"]
    if how == "cancel_all":
        assert e.cancel_all() == 2
    elif how == "cancel_market":
        assert e.cancel_market(YES["id"]) == 2
    else:
        e.activate_kill_switch("halt")
    assert [o["id"] for o in venue.open_orders] == [foreign]
    assert sorted(o["id"] for o in venue.orders if o["status"] == "canceled") == sorted([mine, stray])
    deletes = [r for r in venue.host.requests if r.method == "DELETE"]
    assert not any(r.path.endswith(foreign) for r in deletes)
    assert all(names_the_primary_subaccount(r) for r in venue.host.requests)


def fill(number, fill_id):
    row = {"fill_id": fill_id, "order_id": "ord-" + fill_id, "ticker": "KX-A", "outcome_side": "yes",
           "book_side": "bid", "count_fp": "2.00", "yes_price_dollars": "0.4000", "no_price_dollars": "0.6000",
           "created_time": "2024-01-01T00:00:00Z"}
    if number != "absent":
        row["subaccount_number"] = number
    return row


# A listing the venue did not filter (or an answer that states the subaccount of its own
# accord): only the primary subaccount's fills are booked; one whose subaccount cannot be
# read is not booked either (it is logged as an unreadable entry).
@pytest.mark.parametrize("number, booked", [
    ("absent", True), (None, True), (0, True), ("0", True), (0.0, True),
    (3, False), ("3", False), (63, False),
    ("x", False), (1.5, False), (-1, False), (True, False), ({"n": 0}, False),
])
def test_a_listed_fill_is_booked_only_as_the_primary_subaccounts(fake_http, number, booked):
    api = fake_http()
    api.route("GET", "/portfolio/fills", resp(json={"fills": [fill(0, "f-own"), fill(number, "f-x")], "cursor": ""}))
    e = live(api.url)
    assert e.poll_fills() == (2 if booked else 1)
    assert held(e) == {("KX-A", vt.Side.Yes): 4.0 if booked else 2.0}
    assert sorted(f.fill_id for f in e.recent_fills()) == (["f-own", "f-x"] if booked else ["f-own"])


def test_a_resting_listing_that_names_another_subaccounts_order_cancels_only_the_primarys(fake_http):
    api = fake_http()
    rows = [{"order_id": "k-own", "ticker": "KX-A", "status": "resting", "subaccount_number": 0},
            {"order_id": "k-two", "ticker": "KX-A", "status": "resting", "subaccount_number": 2},
            {"order_id": "k-none", "ticker": "KX-A", "status": "resting"}]
    api.route("GET", "/portfolio/orders", resp(json={"orders": rows, "cursor": ""}))
    for oid in ("k-own", "k-none", "k-two"):
        api.route("DELETE", f"/portfolio/events/orders/{oid}",
                  resp(json={"order_id": oid, "client_order_id": "", "reduced_by": "1.00", "ts_ms": 1}))
    e = live(api.url)
    assert e.cancel_all() == 2
    canceled = sorted(r.path.rsplit("/", 1)[1] for r in api.requests if r.method == "DELETE")
    assert canceled == ["k-none", "k-own"]
