"""The stateful fake venue: its account, its paging and its faults, seen through plain
HTTP requests (urllib), so the harness is checked apart from the connectors."""
import http.client
import json
import pickle
import time
import urllib.error
import urllib.request

import pytest

from fakes.venue import FakeVenue
from fakes.venues import alpaca, kalshi


def call(method, url, body=None, timeout=5.0):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            raw = r.read()
            return r.status, (json.loads(raw) if raw else None)
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, raw.decode()


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "alpaca.json", alpaca)


def place(venue, symbol="AAPL", qty="10", price="5", coid=None):
    body = {"symbol": symbol, "qty": qty, "side": "buy", "type": "limit", "time_in_force": "gtc",
            "limit_price": price}
    if coid:
        body["client_order_id"] = coid
    return call("POST", venue.url + "/v2/orders", body)


def test_orders_fills_and_positions_follow_the_account(venue):
    status, first = place(venue, coid="c1")
    assert status == 200 and first["status"] == "new"
    assert place(venue, coid="c1")[0] == 422  # a client order id is used once
    place(venue, "MSFT", "4", "2")
    (f1,) = venue.match(part=0.5, limit=1)
    assert (f1["order_id"], f1["qty"], f1["leaves"]) == (first["id"], 5.0, 5.0)
    venue.match()  # the rest of both orders
    assert venue.open_orders == [] and venue.positions() == {("AAPL", None): 10.0, ("MSFT", None): 4.0}
    assert call("DELETE", venue.url + "/v2/orders/" + first["id"])[0] == 422  # filled: not cancelable
    old = venue.add_history("TSLA", "sell", 3, 7.5, at=time.time() - 3600)
    assert venue.positions()[("TSLA", None)] == -3.0
    _, listed = call("GET", venue.url + "/v2/account/activities/FILL?direction=asc&page_size=100")
    assert [a["id"] for a in listed][0] == old["id"] and len(listed) == 4
    assert {a["type"] for a in listed} == {"fill", "partial_fill"}


def test_activity_paging_in_time_order(venue):
    place(venue, qty="300")
    for _ in range(250):
        venue.match(part=0.0)  # one share each time
    ids = [f["id"] for f in venue.fills]
    url = venue.url + "/v2/account/activities/FILL?direction=asc&page_size=100"
    _, p1 = call("GET", url)
    _, p2 = call("GET", url + "&page_token=" + p1[-1]["id"])
    _, p3 = call("GET", url + "&page_token=" + p2[-1]["id"])
    assert [a["id"] for a in p1 + p2 + p3] == ids and len(p3) == 50
    _, newest_first = call("GET", venue.url + "/v2/account/activities/FILL?page_size=5")
    assert [a["id"] for a in newest_first] == ids[::-1][:5]


def test_kalshi_pages_newest_first_behind_a_cursor(fake_http, tmp_path):
    v = FakeVenue(fake_http(), tmp_path / "k.json", kalshi, page_size=3)
    # A NO bought at 0.40: the YES book's ask at 0.60.
    status, placed = call("POST", v.url + "/portfolio/events/orders", {
        "ticker": "KX", "side": "ask", "count": "7.00", "price": "0.6000", "time_in_force": "good_till_canceled",
        "self_trade_prevention_type": "taker_at_cross"})
    assert status == 201
    for _ in range(7):
        v.match(part=0.0)
    seen, cursor = [], ""
    while True:
        _, page = call("GET", v.url + "/portfolio/fills" + (f"?cursor={cursor}" if cursor else ""))
        seen += [f["fill_id"] for f in page["fills"]]
        cursor = page["cursor"]
        if not cursor:
            break
    assert seen == [f["id"] for f in v.fills][::-1]
    oldest = page["fills"][-1]
    assert (oldest["no_price_dollars"], oldest["yes_price_dollars"], oldest["outcome_side"]) == ("0.4000", "0.6000", "no")
    _, none = call("GET", v.url + f"/portfolio/fills?min_ts={int(time.time()) + 5}")
    assert none == {"fills": [], "cursor": ""}


# Each Kalshi listing answers the page it is asked for (100 without a `limit`) and refuses
# a limit past the largest its client documents (1,000), as the venue does.
@pytest.mark.parametrize("path, key", [("/portfolio/fills", "fills"), ("/portfolio/orders", "orders"),
                                       ("/historical/orders", "orders"), ("/portfolio/positions", "market_positions")])
def test_kalshi_listings_answer_the_page_asked_up_to_the_largest(path, key, fake_http, tmp_path):
    # The archive lists the orders that ended before its cutoff: here every one.
    archive = {"historical_cutoff": time.time() - 60} if path.startswith("/historical") else {}
    v = FakeVenue(fake_http(), tmp_path / "k.json", kalshi, **archive)
    start = time.time() - 3600
    v.add_histories("KX", "buy", 1, 0.5, [start + i for i in range(1_200)])
    v.add_histories("KY", "buy", 1, 0.5, [start])
    listed = 2 if key == "market_positions" else 1_201
    for query, size in (("", min(100, listed)), ("?limit=7", min(7, listed)), ("?limit=1000", min(1_000, listed))):
        status, page = call("GET", v.url + path + query)
        assert (status, len(page[key]), bool(page["cursor"])) == (200, size, size < listed), query
    for limit in ("1001", "0", "x"):
        status, refused = call("GET", v.url + path + "?limit=" + limit)
        assert (status, refused["error"]["code"]) == (400, "invalid_parameters"), limit


def test_faults_come_in_order_then_the_venue_answers(venue):
    venue.fault("fills", "503", "garbage", "drop", "hang:2")
    url = venue.url + "/v2/account/activities/FILL"
    assert call("GET", url) == (503, "fault 503")
    with urllib.request.urlopen(url, timeout=5) as r:
        assert r.status == 200 and r.read().startswith(b"<html>")
    with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
        urllib.request.urlopen(url, timeout=5).read()
    with pytest.raises((TimeoutError, urllib.error.URLError)):
        urllib.request.urlopen(url, timeout=0.2).read()
    assert call("GET", url) == (200, [])


def test_done_drop_books_the_order_but_loses_the_answer(venue):
    venue.fault("submit", "done_drop", "drop")
    for _ in range(2):
        with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
            place(venue)
    assert len(venue.open_orders) == 1  # the first was booked, the second never reached the book
    with pytest.raises(ValueError, match="unknown fault"):
        venue.fault("fills", "explode")


@pytest.mark.parametrize("done, plain, answer", [("done_503", "503", (503, "fault 503")),
                                                 ("done_empty", "empty", (200, None))])
def test_done_status_books_the_order_and_answers_that_status(venue, done, plain, answer):
    venue.fault("submit", done, plain)
    assert place(venue) == answer
    assert place(venue) == answer
    assert len(venue.open_orders) == 1  # the first was booked behind its answer, the second not


def test_late_books_the_order_after_the_connection_closed(venue):
    venue.fault("submit", "late:0.5")
    with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
        place(venue)
    assert venue.open_orders == []  # nothing yet when the client gives up
    assert venue.host.wait_for(lambda: len(venue.open_orders) == 1, 10.0)
    with pytest.raises(ValueError, match="late takes its seconds"):
        venue.fault("submit", "late")


@pytest.mark.parametrize("fault, counted", [("match_first", 10.0), ("match_after", None)])
def test_a_trade_made_while_a_request_is_on_its_way(venue, fault, counted):
    place(venue)
    venue.fault("positions", fault)
    _, listed = call("GET", venue.url + "/v2/positions")
    assert [float(p["qty"]) for p in listed] == ([counted] if counted else [])
    assert venue.open_orders == [] and venue.positions() == {("AAPL", None): 10.0}  # filled either way


def test_a_lagging_listing_holds_its_fills_back_while_the_account_counts_them(venue):
    _, first = place(venue, coid="c1")
    venue.lag_listing()
    (fill,) = venue.match(part=0.4)
    listing = venue.url + "/v2/account/activities/FILL?direction=asc&page_size=100"
    assert call("GET", listing)[1] == []
    # The order, its look-up and the position count the fill already.
    _, looked_up = call("GET", venue.url + "/v2/orders/" + first["id"])
    assert looked_up["filled_qty"] == "4" and venue.positions() == {("AAPL", None): 4.0}
    _, positions = call("GET", venue.url + "/v2/positions")
    assert [p["qty"] for p in positions] == ["4"]
    assert [f["id"] for f in venue.list_fills()] == [fill["id"]]
    assert [a["id"] for a in call("GET", listing)[1]] == [fill["id"]]
    # Listed at once again from then on.
    (later,) = venue.match()
    assert [a["id"] for a in call("GET", listing)[1]] == [fill["id"], later["id"]]


def test_a_lagging_position_listing_leaves_out_the_fills_it_has_not_counted(venue):
    _, first = place(venue, coid="c1")
    (counted,) = venue.match(part=0.4)
    venue.lag_positions()
    (later,) = venue.match()
    fills = venue.url + "/v2/account/activities/FILL?direction=asc&page_size=100"
    assert [a["id"] for a in call("GET", fills)[1]] == [counted["id"], later["id"]]  # listed at once
    assert [p["qty"] for p in call("GET", venue.url + "/v2/positions")[1]] == ["4"]
    assert venue.positions() == {("AAPL", None): 10.0}  # the venue's own records count both
    assert [f["id"] for f in venue.count_positions()] == [later["id"]]
    assert [p["qty"] for p in call("GET", venue.url + "/v2/positions")[1]] == ["10"]


def test_end_cancels_an_open_order_at_the_venue(venue):
    _, placed = place(venue)
    assert venue.end(placed["id"]) is True
    assert venue.end(placed["id"]) is False
    assert venue.open_orders == [] and venue.orders[0]["status"] == "canceled"


@pytest.mark.parametrize("resting", [10, 2000])
def test_a_venue_served_from_its_own_process_keeps_its_account_in_memory(tmp_path, resting):
    """serve_venue.py's account: a requote cycle (4 cancels, 4 orders) never rewrites the
    account's file, whether 10 or 2,000 orders rest, so it costs the same; the file holds
    the whole account once the fake stops."""
    from fakes.serve_venue import LocalHost

    host = LocalHost(0)
    state = tmp_path / "alpaca.json"
    try:
        venue = FakeVenue(host, state, alpaca, in_memory=True)
        for _ in range(resting):
            venue.account.place("SPY", "buy", 1.0, 1.0)
        quotes = [place(venue, "AAPL", "1", str(100 + i))[1]["id"] for i in range(4)]
        for cycle in range(3):
            for oid in quotes:
                assert call("DELETE", venue.url + "/v2/orders/" + oid)[0] == 204
            quotes = [place(venue, "AAPL", "1", str(100 + cycle + i))[1]["id"] for i in range(4)]
        assert not state.exists()
        assert len(venue.open_orders) == resting + 4
    finally:
        host.hub.stop()
    venue.save()
    saved = json.loads(state.read_text())
    assert len(saved["orders"]) == resting + 16
    assert sorted(o["id"] for o in saved["orders"].values() if o["status"] == "open" and o["symbol"] == "AAPL") \
        == sorted(quotes)
    with pytest.raises(TypeError, match="served from its own process"):
        pickle.dumps(venue.account)


def test_hyperliquid_lists_by_its_time_exactly_the_fills_its_state_counts(fake_http, tmp_path, monkeypatch):
    # The state is read in the same millisecond as a fill made before the read and one made
    # after it: whatever its time says it counted is what it counted, the later fill included.
    from types import SimpleNamespace

    from fakes.venue import now_ms_time
    from fakes.venues import hyperliquid, signed_qty

    venue = FakeVenue(fake_http(), tmp_path / "hl.json", hyperliquid)
    taken = now_ms_time() + 0.0004  # read at 0.4 ms into a millisecond
    moment = taken - 0.0004
    venue.add_history("BTC", "buy", 0.03, 60000.0, at=moment - 0.001)
    venue.add_history("BTC", "sell", 0.01, 60000.0, at=moment)
    monkeypatch.setattr(hyperliquid, "venue_now", lambda: taken)
    answer = hyperliquid.info(venue.account, SimpleNamespace(body=json.dumps({"type": "clearinghouseState"}).encode()))
    venue.add_history("BTC", "sell", 0.01, 60000.0, at=moment)  # made once the state was read
    state = json.loads(answer.body)
    listed = sum(float(p["position"]["szi"]) for p in state["assetPositions"] if p["position"]["coin"] == "BTC")
    stamped = sum(signed_qty(f) for f in venue.fills if round(f["time"] * 1000) <= state["time"])
    assert listed == pytest.approx(stamped, abs=1e-12)
