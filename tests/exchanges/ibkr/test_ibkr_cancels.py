"""Interactive Brokers cancels against the stateful fake gateway, whatever call sends them
(cancel, cancel_all, cancel_market, the release): an answer carrying an error, or one the
gateway does not document, is a failed cancel and the order stays open, here and there;
only the gateway's "OrderID ... doesn't exist" says it is not open."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import order
from exchanges.ibkr.ibkr_kit import ACCT
from exchanges.restart_kit import RISK, VENUES
from fakes.venue import FakeVenue
from fakes.venues import ibkr

MARKET = "265598"
OPEN = vt.OrderStatus.Submitted
REFUSALS = [
    'json:{"error": "Order 203 cannot be cancelled. Order is already in the process of being cancelled."}',
    'json:{"error": "Order 203 cannot be cancelled", "order_id": 203}',
    "404",       # a 404 without the gateway's text: the order may rest
    "garbage",   # a 200 that is no JSON (a proxy's page)
    "empty",     # a 200 with an empty body: no answer the gateway's clients read
    "500",
]


@pytest.fixture
def gateway(fake_http, tmp_path):
    venue = FakeVenue(fake_http(), tmp_path / "ibkr.json", ibkr, account=ACCT)
    return venue, vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["ibkr"].engine(venue.url))


def state(venue, e, ids):
    """Each order's status at the venue and in the engine."""
    at_venue = {o["id"]: o["status"] for o in venue.orders}
    return [(at_venue[i], vth.engine_order(e, i).status) for i in ids]


@pytest.mark.parametrize("refusal", REFUSALS)
@pytest.mark.parametrize("call", ["cancel", "cancel_all", "cancel_market", "amend_order"])
def test_a_refused_cancel_leaves_the_order_open(gateway, call, refusal):
    venue, e = gateway
    ids = [e.submit_order(order(MARKET, 2 + k, 150.0)) for k in range(2)]
    venue.fault("cancel", refusal)  # the first cancel that reaches the gateway
    if call == "cancel":
        refused = r"^exchange error: ibkr cancel failed \((200 OK|404 Not Found|500 Internal Server Error)\): "
        with pytest.raises(RuntimeError, match=refused):
            e.cancel(ids[0])
    elif call == "amend_order":
        with pytest.raises(RuntimeError, match=r"^exchange error: ibkr cancel failed \("):
            e.amend_order(ids[0], new_price=149.0)
        assert len(venue.orders) == 2  # nothing placed beside it
    elif call == "cancel_all":
        assert e.cancel_all() == 1
    else:
        assert e.cancel_market(MARKET) == 1
    # The order the gateway refused to cancel rests there, and the engine lists it open;
    # the other one of a cancel of every order (or of the market) is canceled in both.
    expected = [("open", OPEN)] * 2
    if call in ("cancel_all", "cancel_market"):
        expected = [("canceled", vt.OrderStatus.Canceled), ("open", OPEN)]
    assert sorted(state(venue, e, ids)) == expected
    resting = [o["id"] for o in venue.open_orders]
    assert sorted(o.id for o in e.open_orders()) == resting
    # A later cancel that goes through ends it.
    assert e.cancel_all() == len(resting)
    assert venue.open_orders == [] and e.open_orders() == []


@pytest.mark.parametrize("call", ["cancel", "cancel_all"])
def test_an_order_the_gateway_says_does_not_exist_ends_by_its_fills(gateway, call):
    venue, e = gateway
    oid = e.submit_order(order(MARKET, 3, 150.0))
    venue.match()  # filled at the gateway, not yet polled: its cancel is answered "doesn't exist"
    if call == "cancel":
        e.cancel(oid)
    else:
        assert e.cancel_all() == 0
    assert len(venue.requests_to("DELETE", f"/iserver/account/{ACCT}/order/{oid}")) == 1
    mine = vth.engine_order(e, oid)
    assert (mine.status, mine.filled_size) == (vt.OrderStatus.Filled, 3.0)
    assert e.open_orders() == []
