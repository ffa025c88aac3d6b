"""The Interactive Brokers connector beside ibind (a published Python client of the
Client Portal Web API, pinned in the test extra), both against one recording stateful
fake of the gateway: the same orders and cancels must reach the gateway as the same
requests, and the trades and positions it lists must be read as they name their orders
and contracts.

Where the two differ on purpose, the gateway takes both forms: the connector sends its
access token as a bearer header (ibind relies on the gateway's session), and asks for
the trades at "trades" (ibind at "trades/"), with the same query naming the account."""
import os

import uuid

import pytest

os.environ.setdefault("IBIND_LOG_TO_FILE", "False")
from ibind.client.ibkr_utils import OrderRequest  # noqa: E402

import _vantrel as vt  # noqa: E402
import _vantrel_testing as vth  # noqa: E402
from exchanges.broker_kit import RISK, order, released_engines  # noqa: E402
from exchanges.ibkr.ibkr_kit import ibind_client  # noqa: E402
from fakes.venue import FakeVenue  # noqa: E402
from fakes.venues import ibkr  # noqa: E402

ACCOUNT = "DU1234567"
TOKEN = "ibkr-token-NEVER-LOG"
SIDES = {"BUY": vt.OrderSide.Buy, "SELL": vt.OrderSide.Sell}
TIFS = {"GTC": vt.TimeInForce.GTC, "DAY": vt.TimeInForce.Day, "IOC": vt.TimeInForce.FAK}


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "ibkr.json", ibkr, account=ACCOUNT)


@pytest.fixture
def client(venue):
    c = ibind_client(venue)
    yield c
    c.close()


@pytest.fixture
def engine_for(venue):
    yield from released_engines(exchange_type="ibkr", exchange_key=TOKEN, exchange_secret=ACCOUNT, api_url=venue.url)


def typed(value):
    """A JSON object's members with their values and JSON types, in no order."""
    return sorted((k, type(v).__name__, v) for k, v in value.items())


# (conid, side, quantity, limit price or None for a market order, time in force)
ORDERS = [
    (265598, "BUY", 10.0, 150.25, "GTC"),
    (8314, "SELL", 2.5, None, "DAY"),
    (756733, "BUY", 1.0, 0.5, "IOC"),
    (265598, "SELL", 100.0, 149.0, "DAY"),
]


@pytest.mark.parametrize("conid, side, qty, price, tif", ORDERS)
def test_orders_match_ibind(venue, client, engine_for, conid, side, qty, price, tif):
    e = engine_for()
    kind = vt.OrderType.Market if price is None else vt.OrderType.Limit
    oid = e.submit_order(order(str(conid), qty, price or 0.0, side=SIDES[side], order_type=kind, tif=TIFS[tif]))
    # Ours carries its provisional id (a UUID) as its client order id; ibind is given one of
    # its own (the gateway refuses a client order id used twice).
    result = client.place_order(OrderRequest(conid=conid, side=side, quantity=qty, order_type="MKT" if price is None
                                             else "LMT", acct_id=ACCOUNT, price=price, tif=tif,
                                             coid=str(uuid.uuid4())), answers={})
    ours, theirs = venue.requests_to("POST", f"/iserver/account/{ACCOUNT}/orders")
    assert (ours.method, ours.path, ours.query) == (theirs.method, theirs.path, theirs.query)
    (our_order,), (their_order,) = ours.json()["orders"], theirs.json()["orders"]
    assert list(ours.json()) == list(theirs.json()) == ["orders"]
    uuid.UUID(our_order["cOID"])
    assert typed(our_order) == typed(dict(their_order, cOID=our_order["cOID"]))
    # Both read the order id of the answer alike.
    assert oid != result.data["order_id"] and {oid, result.data["order_id"]} == {o["id"] for o in venue.orders}


def test_cancels_match_ibind(venue, client, engine_for):
    e = engine_for()
    ours_id, theirs_id = (e.submit_order(order("265598", 1.0 + i, 10.0)) for i in range(2))
    e.cancel(ours_id)
    client.cancel_order(theirs_id)
    (ours,) = venue.requests_to("DELETE", f"/iserver/account/{ACCOUNT}/order/{ours_id}")
    (theirs,) = venue.requests_to("DELETE", f"/iserver/account/{ACCOUNT}/order/{theirs_id}")
    assert (ours.query, ours.body) == (theirs.query, theirs.body) == ("", b"")
    assert venue.open_orders == []


@pytest.mark.parametrize("fault, then", [
    # The gateway canceled it and its answer came empty: the cancel that follows is answered
    # "doesn't exist", and the order ends as the venue's fills leave it.
    ("done_empty", ("canceled", vt.OrderStatus.Canceled, "not open at the venue")),
    # Nothing was done: the order rests, and the cancel that follows goes through.
    ("empty", ("canceled", vt.OrderStatus.Canceled, "user requested")),
])
def test_an_empty_answer_to_a_cancel_is_a_failed_cancel_as_ibind_reads_it(venue, client, engine_for, fault, then):
    from ibind.support.errors import ExternalBrokerError  # noqa: PLC0415

    e = engine_for()
    oid = e.submit_order(order("265598", 2.0, 10.0))
    venue.fault("cancel", fault, fault)
    with pytest.raises(RuntimeError, match=r"^exchange error: ibkr cancel failed \(200 OK\): $"):
        e.cancel(oid)
    mine = vth.engine_order(e, oid)
    assert (mine.status, [o.id for o in e.open_orders()]) == (vt.OrderStatus.Submitted, [oid])
    # ibind meets the same answer and reads no cancel in it either.
    with pytest.raises(ExternalBrokerError, match="API returned invalid JSON"):
        client.cancel_order(oid)
    # Asked again, the gateway says what became of it.
    assert e.cancel(oid) is None
    (at_venue,) = [o["status"] for o in venue.orders if o["id"] == oid]
    mine = vth.engine_order(e, oid)
    assert (at_venue, mine.status, mine.status_reason) == then
    assert e.open_orders() == []


def test_trades_name_their_orders_as_listed(venue, client, engine_for):
    e = engine_for()
    ours = e.submit_order(order("265598", 4.0, 150.0))
    # ibind's order carries a tag of the user's, which the gateway lists as the trade's
    # order reference.
    tagged = client.place_order(OrderRequest(conid=8314, side="SELL", quantity=2.0, order_type="LMT",
                                             acct_id=ACCOUNT, price=99.5, coid="my-strategy-7"), answers={})
    tagged = tagged.data["order_id"]
    venue.match(part=0.5)
    # A trade whose reference is an order the connector placed, listed without an order id.
    late = venue.fill(ours, 1.0, raw={"order_ref": ours, "order_id": None})
    assert e.poll_fills() == 3
    listed = {t["execution_id"]: t for t in client.trades(days="7").data}
    (sent, _) = venue.requests_to("POST", f"/iserver/account/{ACCOUNT}/orders")
    assert [t["order_ref"] for t in listed.values()] == [sent.json()["orders"][0]["cOID"], "my-strategy-7", ours]
    booked = {f.fill_id: f for f in e.recent_fills()}
    assert sorted(booked) == sorted(listed)
    for fill_id, t in listed.items():
        named = t["order_ref"] if t["order_ref"] == ours else str(t["order_id"])
        f = booked[fill_id]
        assert (f.order_id, f.market_id, f.size, f.price) == (named, str(t["conid"]), float(t["size"]),
                                                              float(t["price"]))
    assert booked[late["id"]].order_id == ours
    assert [f.order_id for f in booked.values() if f.market_id == "8314"] == [tagged]  # not under the user's tag
    # The connector's order took both of its fills: 3 of 4 done, still open.
    (open_order,) = e.open_orders()
    assert (open_order.id, open_order.filled_size) == (ours, 3.0)


@pytest.fixture
def other_selected(fake_http, tmp_path):
    """The gateway's session has another account of the login selected: a trade listing
    that names no account lists that one's trades, none of which are ours."""
    venue = FakeVenue(fake_http(), tmp_path / "ibkr.json", ibkr, account=ACCOUNT, selected="DU7654321")
    client = ibind_client(venue)
    yield venue, client
    client.close()


def test_the_trade_listing_names_the_account_as_ibind_does(other_selected, fake_http):
    venue, client = other_selected
    e = vt.Engine(risk_config=RISK, exchange_type="ibkr", exchange_key=TOKEN, exchange_secret=ACCOUNT,
                  api_url=venue.url)
    oid = e.submit_order(order("265598", 2.0, 150.0))
    venue.match()
    assert e.poll_fills() == 1
    assert [f.order_id for f in e.recent_fills()] == [oid]
    assert len(client.trades(days="7").data) == 1
    ours = venue.requests_to("GET", "/iserver/account/trades")
    theirs = venue.requests_to("GET", "/iserver/account/trades/")
    assert [q.query for q in ours] == [q.query for q in theirs] == [f"days=7&accountId={ACCOUNT}"]


def test_the_order_list_names_the_account_as_ibind_does(other_selected):
    venue, client = other_selected
    e = vt.Engine(risk_config=RISK, exchange_type="ibkr", exchange_key=TOKEN, exchange_secret=ACCOUNT,
                  api_url=venue.url)
    # An order of the engine's that the venue cancels on its own pages: the fill poll reads
    # its end in the account's order list.
    ended = e.submit_order(order("265598", 2.0, 150.0))
    assert venue.end(ended)
    e.poll_fills()
    assert e.open_orders() == []
    mine = vth.engine_order(e, ended)
    assert (mine.status, mine.status_reason) == (vt.OrderStatus.Canceled, "canceled at the venue")
    # An open order of the account that the engine did not place: the cancel of every
    # order reaches it through the same list.
    theirs = client.place_order(OrderRequest(conid=8314, side="BUY", quantity=1.0, order_type="LMT", acct_id=ACCOUNT,
                                             price=10.0, coid="by-hand-1"), answers={}).data["order_id"]
    assert e.cancel_all() == 1
    assert venue.requests_to("DELETE", f"/iserver/account/{ACCOUNT}/order/{theirs}") != []
    assert venue.open_orders == []
    client.live_orders(account_id=ACCOUNT)
    *ours, theirs = venue.requests_to("GET", "/iserver/account/orders")
    assert {q.query for q in ours} == {theirs.query} == {f"accountId={ACCOUNT}"}


def test_positions_read_as_listed(venue, client, engine_for):
    e = engine_for()
    for conid, size in (("265598", 4.0), ("8314", 2.0)):
        e.submit_order(order(conid, size, 100.0))
    venue.match()
    assert e.sync_positions() == 2
    ours = sorted((p.market_id, p.size, p.avg_entry_price, p.multiplier) for p in e.positions())
    theirs = sorted((str(p["conid"]), float(p["position"]), float(p["avgPrice"]), 1.0)
                    for p in client.positions(page=0).data)
    assert ours == theirs


def test_the_portfolio_is_read_afresh_as_ibind_asks_for_it(venue, client, engine_for):
    # The session's portfolio accounts first, then the cache's invalidation, then the pages
    # until an empty one: the same requests as ibind's calls of the same names.
    e = engine_for()
    e.submit_order(order("265598", 4.0, 100.0))
    venue.match()
    assert e.sync_positions() == 1
    sent = len(venue.host.requests)
    assert client.portfolio_accounts().data[0]["id"] == ACCOUNT
    client.invalidate_backend_portfolio_cache()
    assert [p["conid"] for p in client.positions(page=0).data] == [265598]
    assert client.positions(page=1).data == []

    def portfolio(requests):
        return [(q.method, q.path, q.query, q.body) for q in requests if "/portfolio" in q.path]

    assert portfolio(venue.host.requests[:sent]) == portfolio(venue.host.requests[sent:])
    assert len(portfolio(venue.host.requests[:sent])) == 4


# conid, limit price, whether the gateway takes it: whole cents from $1 up, hundredths of a cent below
SUB_PENNY = [
    (265598, 189.005, False),
    (265598, 189.01, True),
    (756733, 1.0001, False),
    (756733, 0.5005, True),
    (756733, 0.50005, False),
]


@pytest.mark.parametrize("conid, price, taken", SUB_PENNY)
def test_a_price_off_the_minimum_variation_is_refused_as_the_gateway_refuses_it(venue, client, engine_for, conid,
                                                                                 price, taken):
    from ibind.support.errors import ExternalBrokerError  # noqa: PLC0415

    e = engine_for()
    request = OrderRequest(conid=conid, side="BUY", quantity=3.0, order_type="LMT", acct_id=ACCOUNT, price=price,
                           tif="GTC", coid=str(uuid.uuid4()))
    if taken:
        client.place_order(request, answers={})
        e.submit_order(order(str(conid), 3.0, price))
        assert [o["price"] for o in venue.open_orders] == [price, price]
        return
    with pytest.raises(ExternalBrokerError, match="minimum price variation"):
        client.place_order(request, answers={})
    with pytest.raises(RuntimeError, match="The price does not conform to the minimum price variation for this "
                                           "contract"):
        e.submit_order(order(str(conid), 3.0, price))
    assert len(venue.requests_to("POST", f"/iserver/account/{ACCOUNT}/orders")) == 2 and venue.orders == []
