"""Hyperliquid's answers through the engine, against the venue stand-ins: a cancel whose
answer names no status for its order ends nothing; cancel_all, the kill switch and the
release reach every order the venue lists open for the account, those no journal row
names too, and cancel(id) of such an order finds its market in that listing; answers that
may follow a placed order (a 5xx) leave it listed open, and what reaches it at the venue
leaves nothing open there, while a 429 (the venue's rate limit, which takes nothing)
refuses the order; positions and fills are listed as the venue lists them
(a short's negative `szi` and its `entryPx`, a fill's `dir` and `closedPnl`), which the
venue's own client reads alike; a spot balance below 0 refuses the listing."""
import gc
import re

import pytest
from hyperliquid.info import Info

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, child_session, engine, new_venue, order
from hl_venue import ADDRESS, KEY, HyperliquidVenue

WIDE = dict(dedup_window_ms=0, max_position_per_market=100.0, max_portfolio_notional=1e12, max_order_size=1e6,
            price_min=1e-9, price_max=1e12)
NAME = "hyperliquid"
ETH = VENUES[NAME].markets[1]


@pytest.fixture
def scripted(fake_http, tmp_path):
    """The stand-in whose answers a test scripts (tests/exchanges/hyperliquid/hl_venue.py)."""
    host = fake_http()
    venue = HyperliquidVenue(host, ADDRESS, tmp_path)
    venue.url = host.url
    return venue


@pytest.fixture
def venue(fake_http, tmp_path):
    """The stateful venue (fakes/venues/hyperliquid.py)."""
    return new_venue(NAME, fake_http(), tmp_path)


def scripted_engine(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type=NAME, private_key=KEY, api_url=venue.url)


def eth(side, size, price):
    return vt.OrderRequest("ETH", vt.Side.Long, side, float(size), float(price))


# Cancel answers that take the action but name no status for the order.
SILENT = [{"status": "ok"}, {"status": "ok", "response": {"data": {"statuses": []}}},
          {"status": "ok", "response": {"type": "cancel", "data": {"statuses": []}}}]


@pytest.mark.parametrize("silent", SILENT, ids=["bare ok", "no statuses", "empty statuses"])
def test_a_cancel_answer_naming_no_status_ends_nothing(scripted, silent):
    e = scripted_engine(scripted)
    kept = e.submit_order(eth(vt.OrderSide.Buy, 1, 2900))
    other = e.submit_order(eth(vt.OrderSide.Buy, 1, 2800))
    scripted.update(cancel_answers=[silent] * 3)
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: cancel unconfirmed: the answer holds no "
                                           r"status for the order: "):
        e.cancel(kept)
    # cancel_all: the venue lists both open; neither cancel is confirmed.
    assert e.cancel_all() == 0
    assert sorted(scripted.open) == sorted([kept, other])
    assert sorted(o.id for o in e.open_orders()) == sorted([kept, other])
    assert {vth.engine_order(e, i).status for i in (kept, other)} == {vt.OrderStatus.Submitted}
    assert e.cancel_all() == 2  # answered again as the venue answers: both canceled
    assert scripted.open == {} and e.open_orders() == []
    del e
    gc.collect()


@pytest.mark.parametrize("op", ["cancel_all", "kill_switch", "release", "cancel"])
def test_orders_no_row_names_are_reached(venue, tmp_path, op):
    # Orders of the account no journal row names: placed by another process on another
    # store, or whose rows a power cut took. One engine's own order beside them.
    strangers = [venue.account.place("ETH", "buy", 1.0, 2900.0, client_id="0x" + f"{i:032x}") for i in range(2)]
    strangers.append(venue.account.place("BTC", "sell", 0.01, 70000.0))
    e = engine(NAME, venue, tmp_path / "own.db", RISK)
    own = e.submit_order(order(NAME, ETH, 1))
    assert {o["id"] for o in venue.open_orders} == {o["id"] for o in strangers} | {own}
    if op == "cancel_all":
        assert e.cancel_all() == 4
    elif op == "kill_switch":
        e.activate_kill_switch("halt")
    elif op == "release":
        del e
        gc.collect()
    else:
        # By the id the venue gave it: its market comes from the venue's listing.
        for o in strangers:
            assert e.cancel(o["id"]) is None
        e.cancel(own)
    assert venue.open_orders == []
    cancels = [r.json()["action"] for r in venue.requests_to("POST", "/exchange")][1:]
    assert sorted((c["cancels"][0]["a"], c["cancels"][0]["o"]) for c in cancels if c["type"] == "cancel") == \
        sorted([(1, int(strangers[0]["id"])), (1, int(strangers[1]["id"])), (0, int(strangers[2]["id"])), (1, int(own))])
    if op != "release":
        assert e.open_orders() == []
        with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: order \d+ is not open at the venue: its "
                                               r"open-order listing does not name it$"):
            e.cancel(strangers[0]["id"])


# The venue placed the order, then its answer was a 5xx: whether it holds the order is
# unknown. It stays listed open under its provisional id; once the process is gone
# without a release, a new engine on the store reaches it with the recovery recipe.
@pytest.mark.parametrize("status", ["500", "502", "503", "504"])
def test_an_order_answered_with_an_error_after_it_was_placed_stays_reachable(venue, tmp_path, run_logged, status):
    db = tmp_path / "unknown.db"
    venue.fault("exchange", "done_" + status)
    r = run_logged(child_session(NAME, venue, db, """
import os
try:
    e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, vt.OrderSide.Buy, 2.0, 3000.5))
except RuntimeError as exc:
    print("ERROR", exc)
(o,) = e.open_orders()
print("LISTED", o.status == vt.OrderStatus.New, o.status_reason.startswith("outcome unknown: "))
os._exit(0)  # gone without a release
"""), log="off")
    assert r.returncode == 0, r.stderr
    assert f"ERROR exchange error: hyperliquid order outcome unknown ({status} " in r.stdout, r.stdout
    assert "LISTED True True" in r.stdout, r.stdout
    (placed,) = venue.open_orders
    e = engine(NAME, venue, db, RISK)
    (row,) = e.db_open_orders()
    assert row.status == vt.OrderStatus.New and placed["client_id"] == "0x" + row.id.replace("-", "")
    e.poll_fills()
    e.cancel_all()
    assert venue.open_orders == []
    assert e.db_open_order_ids() == []


def test_the_venue_listings_read_as_its_own_client_reads_them(venue):
    """The stateful venue's fills and positions, read by the venue's client
    (hyperliquid-python-sdk's Info), are what the connector books: an Open Short of 1 ETH
    at 3,000 and its Close Short at 2,900 close +100 (fees apart), and leave the venue flat;
    a short still open is listed with its negative size and its entry price."""
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[NAME].engine(venue.url))
    client = Info(venue.url, skip_ws=True)
    opened = e.submit_order(eth(vt.OrderSide.Sell, 1, 3000))
    venue.match()
    e.submit_order(eth(vt.OrderSide.Buy, 1, 2900))
    venue.match()
    e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Sell, 0.5, 60000.0))
    e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Sell, 0.5, 62000.0))
    venue.match()
    listed = client.user_fills_by_time(ADDRESS, 0)
    assert [(f["coin"], f["side"], f["dir"], f["startPosition"], f["closedPnl"]) for f in listed] == [
        ("ETH", "A", "Open Short", "0", "0"), ("ETH", "B", "Close Short", "-1", "100"),
        ("BTC", "A", "Open Short", "0", "0"), ("BTC", "A", "Open Short", "-0.5", "0")]
    assert e.poll_fills() == 4
    booked = [(f.order_id, f.order_side, f.size, f.price, f.fee) for f in e.recent_fills()]
    # Each fill pays the venue's taker rate, 0.045 % of its value: 1 x 3000 x 0.00045 = 1.35.
    assert booked[0] == (opened, vt.OrderSide.Sell, 1.0, 3000.0, 1.35)
    assert [(f["oid"], f["px"], float(f["fee"])) for f in listed] == [(int(b[0]), str(int(b[3])), b[4]) for b in booked]
    # The venue's own figures of what the book must show: ETH flat with +100 closed less
    # the two fees; BTC short 1 at the average of 60,000 and 62,000.
    (held,) = client.user_state(ADDRESS)["assetPositions"]
    assert (held["position"]["coin"], held["position"]["szi"], held["position"]["entryPx"]) == ("BTC", "-1", "61000")
    assert e.sync_positions() == 1
    assert client.frontend_open_orders(ADDRESS) == []
    del e
    gc.collect()


def test_a_spot_balance_below_zero_refuses_the_listing(scripted):
    e = scripted_engine(scripted)
    scripted.update(positions=[{"type": "oneWay", "position": {"coin": "ETH", "szi": "-2", "entryPx": "3000"}}],
                    spot_balances=[{"coin": "HYPE", "token": 2, "total": "3", "entryNtl": "75"}])
    assert e.sync_positions() == 2  # a perpetual may be short
    before = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert before == [("@107", 3.0, 25.0), ("ETH", -2.0, 3000.0)]
    for total in ("-1e15", "-0.5"):
        scripted.update(spot_balances=[{"coin": "HYPE", "token": 2, "total": total, "entryNtl": "0.0"},
                                       {"coin": "PURR", "token": 1, "total": "50", "entryNtl": "5"}])
        with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid listed an implausible position for "
                                               r"market @107: size is below 0 where the account cannot be short$"):
            e.sync_positions()
        assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == before
    del e
    gc.collect()


def test_a_429_to_an_order_refuses_it(venue):
    # The venue's rate limit turns the request away before it takes it: nothing is placed,
    # the order ends refused and its duplicate fingerprint is free for the same order again.
    e = vt.Engine(risk_config=vt.RiskConfig(**WIDE), **VENUES[NAME].engine(venue.url))
    venue.fault("exchange", "429")
    req = eth(vt.OrderSide.Buy, 2, 3000.5)
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid exchange request failed "
                                           r"\(429 Too Many Requests\): fault 429$"):
        e.submit_order(req)
    assert venue.open_orders == [] and e.open_orders() == []
    oid = e.submit_order(req)
    assert [o["id"] for o in venue.open_orders] == [oid]
    assert [o.id for o in e.open_orders()] == [oid]
    del e
    gc.collect()


# A row of a position listing whose size or coin is missing, null or under another name
# cannot be read whole: the sync is refused, naming the row, and the book stays as it was
# (skipped, the row would wipe the position it holds).
@pytest.mark.parametrize("positions, balances, what", [
    ([{"type": "oneWay", "position": {"coin": "ETH", "size": "-2", "entryPx": "3000"}}], None, "row 1: no size (szi)"),
    ([{"type": "oneWay", "position": {"coin": "ETH", "szi": None, "entryPx": "3000"}}], None, "row 1: no size (szi)"),
    ([{"type": "oneWay", "position": {"coin": "ETH", "szi": -2, "entryPx": "3000"}}], None, "row 1: no size (szi)"),
    ([{"type": "oneWay", "position": {"coin": "BTC", "szi": "0.0"}}, {"type": "oneWay", "position": {"szi": "-2"}}],
     None, "row 2: no coin (coin)"),
    (None, [{"coin": "HYPE", "token": 2, "entryNtl": "75"}], "row 1: no size (total)"),
    (None, [{"coin": "HYPE", "token": 2, "total": None, "entryNtl": "75"}], "row 1: no size (total)"),
    (None, [{"token": 2, "total": "3", "entryNtl": "75"}], "row 1: no coin (coin)"),
], ids=["szi renamed", "szi null", "szi a number", "coin missing", "total missing", "total null", "spot coin missing"])
def test_a_row_read_in_part_refuses_the_sync(scripted, positions, balances, what):
    e = scripted_engine(scripted)
    held = dict(positions=[{"type": "oneWay", "position": {"coin": "ETH", "szi": "-2", "entryPx": "3000"}}],
                spot_balances=[{"coin": "HYPE", "token": 2, "total": "3", "entryNtl": "75"}])
    scripted.update(**held)
    assert e.sync_positions() == 2
    before = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert before == [("@107", 3.0, 25.0), ("ETH", -2.0, 3000.0)]
    scripted.update(positions=positions or held["positions"], spot_balances=balances or held["spot_balances"])
    with pytest.raises(RuntimeError, match=rf"^exchange error: hyperliquid: position fetch failed: {re.escape(what)}: "):
        e.sync_positions()
    assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == before
    del e
    gc.collect()
