"""Every answer a live venue gives to an order reads one of three ways: placed (it names
the order's id), refused (it says the venue refused the order), or of unknown outcome
(anything else: a 5xx, and every 2xx the connector cannot read as one of the first two).
An order of unknown outcome stays listed New under its provisional id with its duplicate
fingerprint held, so the identical order is not placed a second time, until what reaches
it at its venue ends it. The fakes are stateful (fakes/venue.py): "done_garbage" places
the order and answers a 200 HTML page, "done_json:TEXT" places it and answers TEXT, a
"done_503" places it behind a gateway's 503."""
import json
import re

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, engine, new_venue, order
from exchanges.settle_kit import LOOKS_UP
from fakes import resp

# The route each venue's orders go out on (the fakes' route names).
SUBMIT = {"kalshi": "submit", "limitless": "submit", "polymarket": "submit", "hyperliquid": "exchange",
          "coinbase": "submit", "ibkr": "submit", "alpaca": "submit", "robinhood": "submit"}
# What reaches an order whose answer said nothing certain: cancel_all everywhere but on
# Limitless, which finds no order by a client id and cancels a market whole.
REACH = {"limitless": "cancel_market"}

# Answers of the venue's own shape that name no order.
NO_ID = {
    "limitless": {"order": {"status": "LIVE"}, "makerMatches": []},
    "hyperliquid": {"status": "ok", "response": {"type": "order", "data": {"statuses": ["waitingForFill"]}}},
    "kalshi": {"order": {"status": "resting"}},
    "ibkr": [{"order_status": "Submitted", "encrypt_message": "1"}],
    "polymarket": {"success": True, "errorMsg": "", "orderID": ""},
}

CASES = [(name, fault) for name in sorted(VENUES) for fault in ("done_garbage", "done_json:{}")]
CASES += [(name, "done_json:" + json.dumps(body)) for name, body in sorted(NO_ID.items())]
CASES += [(name, None) for name in sorted(VENUES)]  # the venue's own answer, naming the order


def reach(name, e, market):
    # The fakes placed the order at once: no request for it can still land.
    vth.set_unanswered_window(e, 0)
    if REACH.get(name) == "cancel_market":
        e.cancel_market(market)
    else:
        e.cancel_all()


@pytest.mark.parametrize("name, fault", CASES, ids=lambda v: v if v is None or len(v) < 40 else v[:40])
def test_a_2xx_answer_places_the_order_only_when_it_names_it(fake_http, tmp_path, name, fault):
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "p.db")
    market = VENUES[name].markets[0]
    req = order(name, market, 2)
    if fault is None:
        order_id = e.submit_order(req)
        (held,) = venue.open_orders
        assert held["id"] == order_id
        assert [o.id for o in e.open_orders()] == [order_id]
    else:
        venue.fault(SUBMIT[name], fault)
        with pytest.raises(RuntimeError, match=rf"^exchange error: {name} order outcome unknown \(20[01] [A-Za-z]+\): "):
            e.submit_order(req)
        assert len(venue.open_orders) == 1  # the venue took it
        (o,) = e.open_orders()
        assert o.status == vt.OrderStatus.New and o.status_reason.startswith("outcome unknown: ")
        assert e.db_open_order_ids() == [o.id]
        # The identical order is not sent a second time, however short the duplicate window.
        sent = len(venue.host.requests)
        with pytest.raises(ValueError, match="duplicate order detected"):
            e.submit_order(req)
        assert len(venue.host.requests) == sent and len(venue.open_orders) == 1
    reach(name, e, market["id"])
    assert venue.open_orders == []
    assert e.open_orders() == [] and e.db_open_order_ids() == []


# Polymarket posts the same signed order again after a 502, 503 or 504. The venue may
# have placed the first post (a gateway timed out on it): whatever the later post meets (a
# refusal, in a 4xx or inside a 200, or no answer at all), the order's outcome is unknown.
REFUSED = json.dumps({"success": False, "errorMsg": "not enough balance / allowance"})


@pytest.mark.parametrize("faults, answered", [
    (["done_503", "400"], r"400 Bad Request\): fault 400"),
    (["done_502", "422"], r"422 Unprocessable Entity\): fault 422"),
    (["done_504", "json:" + REFUSED], r"200 OK\): " + re.escape(REFUSED)),
    (["done_503", "503", "400"], r"400 Bad Request\): fault 400"),
], ids=["503-400", "502-422", "504-refused-in-200", "503-503-400"])
def test_polymarket_an_order_answered_5xx_is_not_refused_by_a_later_post(fake_http, tmp_path, fast_waits, faults,
                                                                         answered):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = engine("polymarket", venue, tmp_path / "p.db")
    market = VENUES["polymarket"].markets[0]
    req = order("polymarket", market, 2)
    venue.fault("submit", *faults)
    with pytest.raises(RuntimeError, match=rf"^exchange error: polymarket order outcome unknown \({answered}$"):
        e.submit_order(req)
    assert len(venue.requests_to("POST", "/order")) == len(faults)
    (held,) = venue.open_orders
    (o,) = e.open_orders()
    assert o.status == vt.OrderStatus.New and e.db_open_order_ids() == [o.id]
    with pytest.raises(ValueError, match="duplicate order detected"):
        e.submit_order(req)
    assert len(venue.requests_to("POST", "/order")) == len(faults) and venue.open_orders == [held]
    vth.set_unanswered_window(e, 0)  # the fake placed it at once: no request of it can still land
    e.cancel_all()
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []


def test_polymarket_a_connection_lost_after_a_5xx_leaves_the_order_unknown(fake_http, tmp_path, fast_waits):
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = engine("polymarket", venue, tmp_path / "p.db")
    venue.fault("submit", "done_503", "drop")
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket request failed for market ") as err:
        e.submit_order(order("polymarket", VENUES["polymarket"].markets[0], 2))
    assert len(venue.open_orders) == 1
    assert [o.status for o in e.open_orders()] == [vt.OrderStatus.New]
    assert e.open_orders()[0].status_reason == "outcome unknown: " + str(err.value)
    vth.set_unanswered_window(e, 0)
    e.cancel_all()
    assert venue.open_orders == [] and e.open_orders() == []


def test_polymarket_a_refusal_without_a_5xx_before_it_is_one(fake_http, tmp_path, fast_waits):
    # A 429 says the venue did not take that post: the later refusal refuses the order.
    venue = new_venue("polymarket", fake_http(), tmp_path)
    e = engine("polymarket", venue, tmp_path / "p.db")
    venue.fault("submit", "429", "400")
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket order rejected \(400 Bad Request\): fault 400$"):
        e.submit_order(order("polymarket", VENUES["polymarket"].markets[0], 2))
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []


def test_alpaca_a_403_refusing_the_order_reads_as_a_refusal(fake_http, tmp_path):
    # The venue refuses a crypto sale past the holding with a 403 (code 40310000): the
    # order is refused, not a key's permissions, and nothing is held.
    venue = new_venue("alpaca", fake_http(), tmp_path)
    e = engine("alpaca", venue, tmp_path / "a.db")
    req = vt.OrderRequest("BTC/USD", vt.Side.Long, vt.OrderSide.Sell, 0.25, 61000.0)
    for _ in range(2):  # its duplicate fingerprint is freed: the identical order goes out again
        with pytest.raises(RuntimeError) as err:
            e.submit_order(req)
        assert str(err.value) == ('exchange error: alpaca order rejected (403 Forbidden): {"code": 40310000, '
                                  '"message": "insufficient balance for BTC (requested: 0.25, available: 0)"}')
        assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert len(venue.requests_to("POST", "/v2/orders")) == 2


# An order id the engine's own requests could not name (its cancel refuses such characters,
# or the venue refuses a path that long): the 2xx answer naming it is no placement. The
# order's outcome is unknown; the venue placed it under its own id, which a look-up by client
# id then gives (settle_kit.LOOKS_UP), or what reaches an unknown order at its venue reaches.
# Hyperliquid names its orders by number only (a non-number reads as no id at all).
ODD_IDS = {"path": "../positions?x=1", "blank and NUL": "a b\u0000c", "a megabyte": "x" * 1_000_000}
NAMING = {
    "alpaca": lambda i: {"id": i, "status": "new"},
    "robinhood": lambda i: {"id": i, "state": "confirmed"},
    "kalshi": lambda i: {"order": {"order_id": i, "status": "resting"}},
    "limitless": lambda i: {"order": {"id": i, "status": "LIVE"}, "makerMatches": []},
    "polymarket": lambda i: {"success": True, "errorMsg": "", "orderID": i},
    "coinbase": lambda i: {"success": True, "success_response": {"order_id": i}},
    "ibkr": lambda i: [{"order_id": i, "order_status": "Submitted"}],
}


@pytest.mark.parametrize("odd", sorted(ODD_IDS))
@pytest.mark.parametrize("name", sorted(NAMING))
def test_an_order_id_the_engine_cannot_use_is_no_placement(fake_http, tmp_path, name, odd):
    venue = new_venue(name, fake_http(), tmp_path)
    e = engine(name, venue, tmp_path / "o.db")
    market = VENUES[name].markets[0]
    venue.fault(SUBMIT[name], "done_json:" + json.dumps(NAMING[name](ODD_IDS[odd])))
    with pytest.raises(RuntimeError, match=rf"^exchange error: {name} order outcome unknown \(20[01] [A-Za-z]+\): ") as err:
        e.submit_order(order(name, market, 2))
    assert len(str(err.value)) < 1000
    (held,) = venue.open_orders
    (o,) = e.open_orders()
    assert o.status == vt.OrderStatus.New and e.db_open_order_ids() == [o.id]
    vth.set_unanswered_window(e, 0)  # the fake placed it at once
    if name in LOOKS_UP:
        e.poll_fills()  # found by its client id, under the venue's own id
        assert [(x.id, x.status) for x in e.open_orders()] == [(held["id"], vt.OrderStatus.Submitted)]
        assert e.db_open_order_ids() == [held["id"]]
        e.cancel_all()
    else:
        reach(name, e, market["id"])
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
