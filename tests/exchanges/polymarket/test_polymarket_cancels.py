"""What the Polymarket connector's cancels end, against the stateful fake answering as the
venue does (fakes/venues/polymarket.py): an order leaves only when the venue's answer
names it canceled, or says it is no longer open ("order can't be found - already canceled
or matched"); a cancel-all or market cancel whose answer names nothing is followed by one
cancel per order; a market named by a label is canceled through the tokens its orders went
out on, in the running engine and after a restart; and an order the venue says exists
already, after the connector posted it again, is one whose outcome is unknown."""
import functools
import json
import os
import subprocess
import sys

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import PM_TOKENS, RISK, VENUES, child_session, engine
from fakes.server import resp
from fakes.venue import FakeVenue, serve
from fakes.venues import polymarket

YES, NO = PM_TOKENS
CONDITION = "0x" + "cd" * 32  # the market of both tokens
LABEL = "us-election-2028"  # a market id of the user's that names neither a condition nor a token
ELSEWHERE = "1234567890"  # a token of another market
OPEN, CANCELED, FILLED = vt.OrderStatus.Submitted, vt.OrderStatus.Canceled, vt.OrderStatus.Filled


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "polymarket.json", polymarket, outcomes={NO: "No"},
                     conditions={CONDITION: [YES, NO]})


def live(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["polymarket"].engine(venue.url))


def bid(e, size, market=YES, token=YES, side=vt.Side.Yes, price=0.5):
    return e.submit_order(vt.OrderRequest(market, side, vt.OrderSide.Buy, float(size), price, token_id=token))


def statuses(e, ids):
    return [vth.engine_order(e, i).status for i in ids]


def the_venues(venue, route, handler):
    """The fake's own answer of `route` (its name) with `handler`, for a scripted list."""
    return functools.partial(serve, venue.account, route, handler)


# ---------------------------------------------------------------------------
# Cancel-all


@pytest.mark.parametrize("answer", [
    resp(200, json={"not_canceled": {}}),
    resp(200, json={"canceled": 1}),  # a count, not the ids
    resp(200, json={"canceled": 2, "not_canceled": {}}),
    resp(200, body="<html>busy</html>"),
], ids=["not_canceled-only", "count-1", "count-2", "html"])
def test_a_cancel_all_answer_naming_nothing_cancels_order_by_order(venue, answer):
    e = live(venue)
    ids = [bid(e, 2), bid(e, 3, market=NO, token=NO, side=vt.Side.No)]
    # The venue's answer says nothing of what it canceled (and it canceled nothing).
    venue.host.route("DELETE", "/cancel-all", answer)
    assert e.cancel_all() == 2
    assert sorted(r.json()["orderID"] for r in venue.requests_to("DELETE", "/order")) == sorted(ids)
    assert venue.open_orders == []
    assert statuses(e, ids) == [CANCELED, CANCELED]


def test_orders_a_cancel_all_could_not_confirm_stay_open(venue):
    e = live(venue)
    ids = [bid(e, 2), bid(e, 3)]
    venue.host.route("DELETE", "/cancel-all", resp(200, json={"canceled": 1}))
    venue.fault("cancel", "503")  # one order's own cancel fails (they go out side by side); the other's goes through
    assert e.cancel_all() == 1
    (left,) = [o["id"] for o in venue.open_orders]
    (gone,) = set(ids) - {left}
    assert statuses(e, [left, gone]) == [OPEN, CANCELED]
    assert [o.id for o in e.open_orders()] == [left]
    # The next cancel-all, answered as the venue answers, names it.
    venue.host.route("DELETE", "/cancel-all", the_venues(venue, "cancel_all", polymarket.cancel_all))
    assert e.cancel_all() == 1
    assert venue.open_orders == [] and e.open_orders() == []


def test_an_order_the_cancel_all_does_not_name_is_asked_of_on_its_own(venue):
    e = live(venue)
    resting, filled = bid(e, 2), bid(e, 3)
    venue.fill(filled, 3)  # the venue filled it; the engine has not polled yet
    assert e.cancel_all() == 1  # the venue's answer names the resting order only
    # The filled one was asked of on its own: the venue holds no open order of it.
    assert [r.json()["orderID"] for r in venue.requests_to("DELETE", "/order")] == [filled]
    # Not open at the venue: the cancel-all read the venue's fills before it ended it, so it
    # ends Filled, not Canceled, its fill booked once.
    assert statuses(e, [resting, filled]) == [CANCELED, FILLED]
    assert [(f.order_id, f.size) for f in e.recent_fills()] == [(filled, 3.0)]
    assert e.poll_fills() == 0
    assert e.open_orders() == []


# ---------------------------------------------------------------------------
# One order the venue no longer holds open, after a restart


def run_child(venue, db, body):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="error", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", child_session("polymarket", venue, db, body)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def printed_ids(out):
    """The order ids a child printed (its log lines aside)."""
    return [ln for ln in out.split() if ln.startswith("0x")]


def orders_of_a_killed_engine(venue, db, requests):
    """An engine on `db` places `requests` (market, token, size) and ends without its
    release (as kill -9 ends it): the venue and the journal hold them open."""
    body = "\n".join(
        f"print(e.submit_order(vt.OrderRequest({m!r}, vt.Side.Yes, vt.OrderSide.Buy, {float(q)}, 0.5, "
        f"token_id={t!r})))" for m, t, q in requests) + "\nimport sys; sys.stdout.flush(); os._exit(0)"
    return printed_ids(run_child(venue, db, body))


@pytest.mark.parametrize("ended", ["filled", "canceled"])
def test_an_earlier_runs_order_the_venue_no_longer_holds_ends_its_row(venue, tmp_path, ended):
    db = tmp_path / "pm.db"
    (oid,) = orders_of_a_killed_engine(venue, db, [(YES, YES, 4)])
    if ended == "filled":
        venue.fill(oid, 4)
    else:
        venue.account.cancel(oid)  # on the venue's site, say
    e = engine("polymarket", venue, db)
    assert e.db_open_order_ids() == [oid]
    assert e.cancel(oid) is None
    (answer,) = [r.json() for r in venue.requests_to("DELETE", "/order")]
    assert answer == {"orderID": oid}
    assert e.db_open_order_ids() == []


# ---------------------------------------------------------------------------
# A market's orders


def cancel_market_bodies(venue):
    return [r.json() for r in venue.requests_to("DELETE", "/cancel-market-orders")]


def test_a_labelled_market_is_canceled_through_its_orders_tokens(venue):
    e = live(venue)
    ids = [bid(e, 2, market=LABEL, token=YES), bid(e, 3, market=LABEL, token=NO, side=vt.Side.No),
           bid(e, 4, market=LABEL, token=YES)]
    other = bid(e, 5)  # an order on YES filed under the token's own market id
    assert e.cancel_market(LABEL) == 4
    assert sorted(json.dumps(b) for b in cancel_market_bodies(venue)) == \
        sorted(json.dumps({"asset_id": t}) for t in (YES, NO))
    assert statuses(e, ids) == [CANCELED] * 3
    # The venue canceled every order of the account on those tokens: the other market's
    # order on YES went too, and its answer named it.
    assert venue.open_orders == []
    assert statuses(e, [other]) == [CANCELED]


def test_a_condition_is_named_as_the_market(venue):
    e = live(venue)
    ids = [bid(e, 2, market=CONDITION, token=YES), bid(e, 3, market=CONDITION, token=NO, side=vt.Side.No)]
    assert e.cancel_market(CONDITION) == 2
    assert cancel_market_bodies(venue) == [{"market": CONDITION}]
    assert venue.open_orders == [] and statuses(e, ids) == [CANCELED, CANCELED]


def test_orders_the_market_cancel_does_not_name_are_canceled_one_by_one(venue):
    e = live(venue)
    ids = [bid(e, 2, market=LABEL, token=YES), bid(e, 3, market=LABEL, token=NO, side=vt.Side.No)]
    # The venue's answer names nothing: each order is asked of on its own.
    venue.host.route("DELETE", "/cancel-market-orders", resp(200, json={"not_canceled": {}}))
    assert e.cancel_market(LABEL) == 2
    assert sorted(r.json()["orderID"] for r in venue.requests_to("DELETE", "/order")) == sorted(ids)
    assert venue.open_orders == [] and statuses(e, ids) == [CANCELED, CANCELED]


def test_an_unanswered_order_of_a_labelled_market_is_reached_by_its_market_cancel(venue, tmp_path):
    e = engine("polymarket", venue, tmp_path / "pm.db")
    venue.fault("submit", "done_drop")  # the venue places it; its answer never comes
    with pytest.raises(RuntimeError, match="^exchange error: "):
        bid(e, 2, market=LABEL, token=NO, side=vt.Side.No)
    (o,) = e.open_orders()
    assert len(venue.open_orders) == 1
    vth.set_unanswered_window(e, 0)  # the fake placed it at once: no request of it can still land
    assert e.cancel_market(LABEL) == 1
    assert cancel_market_bodies(venue) == [{"asset_id": NO}]
    assert venue.open_orders == []
    assert e.open_orders() == [] and e.db_open_order_ids() == []


def test_a_labelled_markets_orders_of_an_earlier_run_are_canceled_through_their_tokens(venue, tmp_path):
    db = tmp_path / "pm.db"
    # The earlier run's first order in the labelled market never got its answer (the venue
    # placed it); two more were placed there, and one on a token of another market.
    venue.fault("submit", "done_drop")
    body = "\n".join([
        "try:",
        f"    e.submit_order(vt.OrderRequest({LABEL!r}, vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5, token_id={YES!r}))",
        "except RuntimeError:",
        "    pass",
        *(f"print(e.submit_order(vt.OrderRequest({m!r}, vt.Side.Yes, vt.OrderSide.Buy, {q}, 0.5, token_id={t!r})))"
          for m, t, q in [(LABEL, YES, 2.0), (LABEL, NO, 3.0), (ELSEWHERE, ELSEWHERE, 4.0)]),
        "import sys; sys.stdout.flush(); os._exit(0)"])
    ids = printed_ids(run_child(venue, db, body))
    assert len(venue.open_orders) == 4
    e = engine("polymarket", venue, db)
    vth.set_unanswered_window(e, 0)  # the child is gone: no request of it can still land
    (unanswered,) = set(e.db_open_order_ids()) - set(ids)
    # The journal's rows name the tokens: the venue is asked to cancel the market by them,
    # which reaches the order whose answer never came too.
    assert e.cancel_market(LABEL) == 3
    assert sorted(json.dumps(b) for b in cancel_market_bodies(venue)) == \
        sorted(json.dumps({"asset_id": t}) for t in (YES, NO))
    assert [o["id"] for o in venue.open_orders] == ids[2:]
    assert e.db_open_order_ids() == ids[2:]  # the unanswered row ended too


# ---------------------------------------------------------------------------
# An order the venue says it holds already


@pytest.mark.parametrize("first", [429, 502, 503, 504])
def test_order_already_exists_after_a_repost_leaves_the_outcome_unknown(clob_venue, fast_waits, first):
    venue = clob_venue
    venue.route("POST", "/order", [resp(first), resp(400, json={"error": "order already exists"})])
    e = live_on(venue.url)
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket order outcome unknown \(400 Bad Request\): "
                                           r".*order already exists"):
        bid(e, 2)
    sent = venue.requests_to("POST", "/order")
    assert len(sent) == 2 and sent[0].text == sent[1].text  # the same signed order, posted again
    (o,) = e.open_orders()
    assert o.status == vt.OrderStatus.New and o.status_reason.startswith("outcome unknown: ")


def test_order_already_exists_on_the_first_post_is_a_refusal(clob_venue):
    venue = clob_venue
    venue.route("POST", "/order", resp(400, json={"error": "order already exists"}))
    e = live_on(venue.url)
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket order rejected \(400 Bad Request\): "):
        bid(e, 2)
    assert e.open_orders() == []


def live_on(url):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["polymarket"].engine(url))
