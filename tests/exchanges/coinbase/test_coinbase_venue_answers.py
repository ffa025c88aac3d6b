"""Coinbase answers that name nothing, or name what no spot account can hold, through the
engine against the venue stand-ins: a batch cancel whose answer confirms no order's cancel
ends none (each order is asked again alone, and counts as that answer says), a holding
below 0 refuses the account listing whole, an account listed twice is one, and an account,
which lists no cost, leaves the engine's entry price as it was. A cancel's failure reasons
are read as the venue documents them: filled and no such open order end the order once its
fills are read; any other, a cancel already under way included, leaves it open. An order
answer whose "success" is false is a refusal, whatever else it names, as the venue's client
reads it."""
import gc
import json

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from cb_venue import CoinbaseVenue
from coinbase_jwt import p256_key, pkcs8_pem, public_pem
from exchanges.restart_kit import RISK, VENUES, new_venue

KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
KEY = p256_key()
WIDE = dict(dedup_window_ms=0, max_position_per_market=100.0, max_portfolio_notional=1e12, max_order_size=1e6,
            price_min=1e-9, price_max=1e12)


@pytest.fixture
def venue(fake_http, tmp_path):
    return CoinbaseVenue(fake_http(), public_pem(KEY), KEY_NAME, tmp_path)


def engine_for(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="coinbase", exchange_key=KEY_NAME,
                     exchange_secret=pkcs8_pem(KEY), api_url=venue.host.url + venue.prefix)


def buy(size, product="BTC-USD", price=100.0):
    return vt.OrderRequest(product, vt.Side.Long, vt.OrderSide.Buy, size, price)


# Batch answers that name no order's cancel: a 200 holding an empty "results", an HTML
# page, a "results" of other orders only.
SILENT = [[200, {"results": []}], [200, "<html>busy</html>"],
          [200, {"results": [{"success": True, "order_id": "somebody-else"}]}]]


@pytest.mark.parametrize("silent", SILENT, ids=["empty results", "html", "other orders"])
@pytest.mark.parametrize("op", ["cancel_all", "activate_kill_switch"])
def test_a_batch_answer_that_names_no_order_ends_none(venue, silent, op):
    e = engine_for(venue)
    ids = [e.submit_order(buy(0.001 * (i + 1))) for i in range(2)]
    # The batch names nothing, and so does each order's own cancel: nothing is canceled.
    venue.update(cancel_answers=[silent] * 3)
    if op == "cancel_all":
        assert e.cancel_all() == 0
    else:
        e.activate_kill_switch("halt")
    assert set(venue.open) == set(ids)
    assert sorted(o.id for o in e.open_orders()) == sorted(ids)
    assert {vth.engine_order(e, i).status for i in ids} == {vt.OrderStatus.Submitted}
    sent = [r.json()["order_ids"] for r in venue.requests_to("POST", "/orders/batch_cancel")]
    assert sorted(sent[0]) == sorted(ids) and sorted(sent[1:]) == sorted([i] for i in ids)
    e.deactivate_kill_switch()
    # The venue answers again: the orders are canceled, each named by its own result.
    assert e.cancel_all() == 2
    assert venue.open == {} and e.open_orders() == []
    assert {vth.engine_order(e, i).status for i in ids} == {vt.OrderStatus.Canceled}


def test_each_order_a_silent_batch_left_is_canceled_alone(venue):
    e = engine_for(venue)
    ids = [e.submit_order(buy(0.001 * (i + 1))) for i in range(3)]
    venue.update(cancel_answers=[[200, {"results": []}]])  # the batch alone; each order's own answer is the venue's
    assert e.cancel_all() == 3
    assert venue.open == {} and e.open_orders() == []
    assert len(venue.requests_to("POST", "/orders/batch_cancel")) == 4


def account(currency, available, uuid=None):
    a = {"currency": currency, "available_balance": {"value": available, "currency": currency},
         "hold": {"value": "0", "currency": currency}}
    if uuid:
        a["uuid"] = uuid
    return a


@pytest.mark.parametrize("available", ["-1e15", "-0.000001"])
def test_a_holding_below_zero_refuses_the_listing(venue, available):
    e = engine_for(venue)
    venue.update(accounts=[account("BTC", "99", "u-btc"), account("USD", "1000", "u-usd")])
    assert e.sync_positions() == 1
    venue.update(accounts=[account("BTC", available, "u-btc"), account("ETH", "2", "u-eth")])
    with pytest.raises(RuntimeError, match=r"^exchange error: coinbase listed an implausible position for market "
                                           r"BTC-USD: size is below 0 where the account cannot be short$"):
        e.sync_positions()
    # Nothing changed: the 99 held still count against the limit of 100 a market.
    assert [(p.market_id, p.size) for p in e.positions()] == [("BTC-USD", 99.0)]
    with pytest.raises(ValueError, match=r"^risk violation: position limit exceeded: market BTC-USD "):
        e.submit_order(buy(1.5))
    e.submit_order(buy(1.0))


def test_an_account_listed_on_two_pages_is_one(venue):
    e = engine_for(venue)
    # 250 accounts a page: the BTC account (one uuid) on the first page and again on the
    # second, as a listing that shifts between its pages gives it.
    filler = [account(f"C{i}", "0", f"u-{i}") for i in range(248)]
    btc = account("BTC", "1.5", "u-btc")
    venue.update(accounts=[btc, account("USD", "10", "u-usd")] + filler + [btc, account("ETH", "2", "u-eth")])
    assert e.sync_positions() == 2
    assert sorted((p.market_id, p.size) for p in e.positions()) == [("BTC-USD", 1.5), ("ETH-USD", 2.0)]
    assert [r.params.get("cursor") for r in venue.requests_to("GET", "/accounts")] == [None, ["250"]]
    del e
    gc.collect()


def test_a_sync_keeps_the_entry_price_an_account_does_not_list(fake_http, tmp_path):
    """Buy 0.01 ETH at 3,000, sync (the account lists the 0.01, not what it cost), sell at
    3,010: realized (3,010 - 3,000) x 0.01 = +0.10, less the venue's taker fee of 1.2 % on
    each fill (0.01 x 3,000 x 0.012 = 0.36 and 0.01 x 3,010 x 0.012 = 0.3612): -0.6212, by hand."""
    stateful = new_venue("coinbase", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["coinbase"].engine(stateful.url))
    e.submit_order(buy(0.01, "ETH-USD", 3000.0))
    stateful.match()
    assert e.poll_fills() == 1
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size, p.avg_entry_price) for p in e.positions()] == [("ETH-USD", 0.01, 3000.0)]
    e.submit_order(vt.OrderRequest("ETH-USD", vt.Side.Long, vt.OrderSide.Sell, 0.01, 3010.0))
    stateful.match()
    assert e.poll_fills() == 1
    assert e.positions() == []
    assert [f.fee for f in e.recent_fills()] == pytest.approx([0.36, 0.3612], abs=1e-12)
    assert e.status().total_realized_pnl == pytest.approx(0.10 - 0.36 - 0.3612, abs=1e-9)
    # The venue sells only what the account holds: nothing is left to sell.
    refused = r"^exchange error: coinbase: order refused: INSUFFICIENT_FUND \(Insufficient balance in source account\): "
    with pytest.raises(RuntimeError, match=refused):
        e.submit_order(vt.OrderRequest("ETH-USD", vt.Side.Long, vt.OrderSide.Sell, 0.01, 3010.0))
    del e
    gc.collect()


# ---------------------------------------------------------------------------
# Order answers, read by their "success" flag as the venue's client reads them

FUND = {"error": "INSUFFICIENT_FUND", "message": "Insufficient balance in source account",
        "error_details": "", "preview_failure_reason": "PREVIEW_INSUFFICIENT_FUND"}
NAMED = "7f1c0c5e-aaaa-4bbb-8ccc-0000000000aa"


@pytest.mark.parametrize("answer, error", [
    # Refused, naming an order id all the same: no order was placed under it.
    # The venue's reason leads: its error_response's error and message, else its failure
    # reasons (a size below the product's quote_min_size among them).
    ({"success": False, "order_id": NAMED, "failure_reason": "UNKNOWN_FAILURE_REASON", "error_response": FUND},
     "coinbase: order refused: INSUFFICIENT_FUND (Insufficient balance in source account): "),
    ({"success": False, "success_response": {"order_id": NAMED}, "error_response": FUND},
     "coinbase: order refused: INSUFFICIENT_FUND (Insufficient balance in source account): "),
    ({"success": False, "order_id": "", "failure_reason": "UNKNOWN_FAILURE_REASON", "error_response": FUND},
     "coinbase: order refused: INSUFFICIENT_FUND (Insufficient balance in source account): "),
    ({"success": False, "order_id": "", "failure_reason": "UNKNOWN_FAILURE_REASON",
      "error_response": {"error": "UNKNOWN_FAILURE_REASON", "message": "", "error_details": "",
                         "preview_failure_reason": "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL"}},
     "coinbase: order refused: PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL: "),
    ({"success": False, "failure_reason": "INSUFFICIENT_FUND"}, "coinbase: order refused: INSUFFICIENT_FUND: "),
    ({"success": False}, "coinbase: order refused: no reason given: "),
    # Placed: its id is the order's.
    ({"success": True, "success_response": {"order_id": NAMED, "product_id": "BTC-USD"}}, None),
    ({"success": True, "order_id": NAMED}, None),
], ids=["refused with an id", "refused with a success_response", "refused without an id", "refused below the size",
        "refused, failure_reason alone", "refused without a reason", "placed", "placed, id on top"])
def test_an_order_answer_is_read_by_its_success_flag(venue, answer, error):
    from coinbase.rest.types.orders_types import CreateOrderResponse  # noqa: PLC0415

    # The venue's client models the answer with "success" as the flag.
    assert CreateOrderResponse(json.loads(json.dumps(answer))).success is (error is None)
    e = engine_for(venue)
    venue.update(order_answers=[[200, answer]])
    if error is None:
        assert e.submit_order(buy(0.5)) == NAMED
        assert [(o.id, o.status) for o in e.open_orders()] == [(NAMED, vt.OrderStatus.Submitted)]
        return
    with pytest.raises(RuntimeError) as err:
        e.submit_order(buy(0.5))
    assert str(err.value) == "exchange error: " + error + json.dumps(answer, separators=(",", ":"))
    # A refusal: nothing listed, nothing of unknown outcome, and the same order may go out again.
    assert e.open_orders() == []
    assert len(e.submit_order(buy(0.5))) == 36  # the venue's own id of it
    assert len(venue.requests_to("POST", "/orders")) == 2


# ---------------------------------------------------------------------------
# Cancel refusals, read as the venue documents them


def refusal(oid, reason):
    return {"success": False, "failure_reason": reason, "order_id": oid}


@pytest.mark.parametrize("reason, status, why", [
    # Filled: the fills read by the cancel complete it.
    ("ORDER_IS_FULLY_FILLED", vt.OrderStatus.Filled, None),
    ("UNKNOWN_CANCEL_ORDER", vt.OrderStatus.Canceled, "not open at the venue"),
])
def test_a_cancel_the_venue_answers_not_open_ends_the_order_once_its_fills_are_read(venue, reason, status, why):
    e = engine_for(venue)
    oid = e.submit_order(buy(0.5))
    if status == vt.OrderStatus.Filled:
        venue.fill(oid, 100.0, 0.5)
    venue.update(cancel_answers=[[200, {"results": [refusal(oid, reason)]}]])
    assert e.cancel(oid) is None
    ended = vth.engine_order(e, oid)
    assert (ended.status, ended.status_reason if why else None, ended.filled_size) == \
        (status, why, 0.5 if status == vt.OrderStatus.Filled else 0.0)
    assert e.open_orders() == []
    assert len(venue.requests_to("GET", "/orders/historical/fills")) == 1  # its fills read before it ended


@pytest.mark.parametrize("then, ended", [
    # The cancel under way goes through: the next cancel finds no open order of it.
    ("canceled", (vt.OrderStatus.Canceled, "not open at the venue", 0.0)),
    # A trade overtakes it: the order filled.
    ("filled", (vt.OrderStatus.Filled, None, 0.5)),
])
def test_a_cancel_under_way_already_keeps_the_order_open_until_the_venue_ends_it(venue, then, ended):
    """DUPLICATE_CANCEL_REQUEST: an earlier cancel of the order (whose answer was lost, or
    another program's) is under way. The venue may yet refuse it, or a trade may come
    first: the order stays open, its fills unread, until the venue says how it ended."""
    e = engine_for(venue)
    oid = e.submit_order(buy(0.5))
    venue.update(cancel_answers=[[200, {"results": [refusal(oid, "DUPLICATE_CANCEL_REQUEST")]}]])
    with pytest.raises(RuntimeError, match=rf"^exchange error: coinbase: cancel rejected for order {oid}: "
                                           r"DUPLICATE_CANCEL_REQUEST \(a cancel of it is under way: it stays open "
                                           r"until the venue ends it\)$"):
        e.cancel(oid)
    assert [(o.id, o.status) for o in e.open_orders()] == [(oid, vt.OrderStatus.Submitted)]
    assert venue.requests_to("GET", "/orders/historical/fills") == []
    # The venue ends it, and says so to the next cancel.
    if then == "filled":
        venue.fill(oid, 100.0, 0.5)
    else:
        venue.update(open={})
    assert e.cancel(oid) is None
    mine = vth.engine_order(e, oid)
    assert (mine.status, mine.status_reason if then == "canceled" else None, mine.filled_size) == ended
    assert e.open_orders() == []


def test_a_cancel_the_venue_refuses_keeps_the_order(venue):
    e = engine_for(venue)
    oid = e.submit_order(buy(0.5))
    venue.update(cancel_answers=[[200, {"results": [refusal(oid, "ORDER_IS_BEING_REPLACED")]}]])
    with pytest.raises(RuntimeError, match=rf"^exchange error: coinbase: cancel rejected for order {oid}: "
                                           "ORDER_IS_BEING_REPLACED$"):
        e.cancel(oid)
    assert [(o.id, o.status) for o in e.open_orders()] == [(oid, vt.OrderStatus.Submitted)]


def test_the_release_names_left_open_only_the_orders_whose_cancel_failed(venue, own_log):
    # Four orders at the release: one the venue filled (not yet polled), one whose cancel is
    # under way already, one it cancels, one whose cancel it refuses. The last two may still
    # rest there (a cancel under way may yet be refused), and only they are logged at error.
    e = engine_for(venue)
    filled, duplicate, canceled, refused = (e.submit_order(buy(0.5, price=100.0 + k)) for k in range(4))
    venue.fill(filled, 100.0, 0.5)
    venue.update(cancel_answers=[[200, {"results": [
        refusal(filled, "ORDER_IS_FULLY_FILLED"), refusal(duplicate, "DUPLICATE_CANCEL_REQUEST"),
        {"success": True, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON", "order_id": canceled},
        refusal(refused, "COMMANDER_REJECTED_CANCEL_ORDER")]}]])
    own_log.before_release()
    del e
    errors = own_log.release_errors()
    (left,) = [ln for ln in errors if "orders left open at the venue on engine drop" in ln]
    assert refused in left and duplicate in left and not any(x in left for x in (filled, canceled)), left
    assert [ln for ln in errors if filled in ln or canceled in ln] == []
    (batch,) = venue.requests_to("POST", "/orders/batch_cancel")
    assert sorted(batch.json()["order_ids"]) == sorted([filled, duplicate, canceled, refused])


@pytest.mark.parametrize("answer, error", [
    # No open order of the id: nothing was there to cancel.
    ([200, {"results": [refusal("7f1c0c5e-aaaa-4bbb-8ccc-000000000001", "UNKNOWN_CANCEL_ORDER")]}], None),
    ([404, "not found"], None),
    # An order the venue holds, filled or refusing the cancel: said as it is.
    ([200, {"results": [refusal("7f1c0c5e-aaaa-4bbb-8ccc-000000000001", "ORDER_IS_FULLY_FILLED")]}],
     "coinbase: cancel rejected for order 7f1c0c5e-aaaa-4bbb-8ccc-000000000001: ORDER_IS_FULLY_FILLED"),
    ([200, {"results": [refusal("7f1c0c5e-aaaa-4bbb-8ccc-000000000001", "COMMANDER_REJECTED_CANCEL_ORDER")]}],
     "coinbase: cancel rejected for order 7f1c0c5e-aaaa-4bbb-8ccc-000000000001: COMMANDER_REJECTED_CANCEL_ORDER"),
], ids=["unknown order", "404", "filled", "refused"])
def test_a_cancel_of_an_id_the_engine_does_not_hold(venue, answer, error):
    e = engine_for(venue)
    venue.update(cancel_answers=[answer])
    if error is None:
        assert e.cancel("7f1c0c5e-aaaa-4bbb-8ccc-000000000001") is None
    else:
        with pytest.raises(RuntimeError, match=f"^exchange error: {error}$"):
            e.cancel("7f1c0c5e-aaaa-4bbb-8ccc-000000000001")
    (sent,) = venue.requests_to("POST", "/orders/batch_cancel")
    assert sent.json() == {"order_ids": ["7f1c0c5e-aaaa-4bbb-8ccc-000000000001"]}
    assert e.open_orders() == []


@pytest.mark.parametrize("row, what", [
    ({"currency": "ETH", "hold": {"value": "0"}}, "no size (available_balance.value)"),
    ({"currency": "ETH", "available_balance": None, "hold": {"value": "0"}}, "no size (available_balance.value)"),
    ({"currency": "ETH", "available_balance": {"amount": "2"}, "hold": {"value": "0"}},
     "no size (available_balance.value)"),
    ({"currency": "ETH", "balance": {"value": "2"}, "hold": {"value": "0"}}, "no size (available_balance.value)"),
    # Coins offered for sale are held: a listing without the hold would not say how many.
    ({"currency": "ETH", "available_balance": {"value": "0"}}, "no size (hold.value)"),
    ({"currency": "ETH", "available_balance": {"value": "0"}, "hold": {"value": None}}, "no size (hold.value)"),
    ({"available_balance": {"value": "2"}, "hold": {"value": "0"}}, "no currency (currency)"),
    ({"currency": None, "available_balance": {"value": "2"}, "hold": {"value": "0"}}, "no currency (currency)"),
])
def test_an_account_that_cannot_be_read_whole_refuses_the_listing(venue, row, what):
    e = engine_for(venue)
    venue.update(accounts=[account("BTC", "1.5", "u-btc"), account("ETH", "2", "u-eth")])
    assert e.sync_positions() == 2
    held = sorted((p.market_id, p.size) for p in e.positions())
    venue.update(accounts=[account("BTC", "1.5", "u-btc"), row])
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    listed = json.dumps(row, separators=(",", ":"))
    assert str(err.value) == f"exchange error: coinbase: position fetch failed: row 2: {what}: {listed}"
    assert sorted((p.market_id, p.size) for p in e.positions()) == held == [("BTC-USD", 1.5), ("ETH-USD", 2.0)]
