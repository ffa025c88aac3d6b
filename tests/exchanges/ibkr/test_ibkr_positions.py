"""Interactive Brokers' portfolio listing through the engine, against the stateful fake
(100 positions a page, as the gateway pages them, cached until invalidated, served once
/portfolio/accounts was asked in the session): sync_positions takes the listing whole and
fresh or not at all, so a page that fails, does not read, or holds a row that does not say
what it holds, raises and leaves the book as it was, and so does a sync that cannot make
the gateway read its pages afresh."""
import json
import time

import pytest

import _vantrel as vt
from exchanges.broker_kit import order
from exchanges.ibkr.ibkr_kit import ACCT, ibind_client, portfolio
from exchanges.restart_kit import RISK, VENUES, new_venue
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import ibkr

PAGE = f"/portfolio/{ACCT}/positions/"
PAGE_1 = "/v1/api" + PAGE + "1"


@pytest.mark.parametrize("answer, error", [
    (resp(500, body="down"), r"ibkr: position fetch failed on page 1 \(500 Internal Server Error\): down$"),
    (resp(200, body="<html>busy</html>"), r"ibkr: position parse error on page 1: "),
    (resp(200, json={"error": "busy"}), r'ibkr: position fetch failed on page 1: no list: \{"error": "busy"\}$'),
    (resp(disconnect=True), r"ibkr: position fetch failed on page 1: "),
    # Rows are counted across the pages.
    (resp(200, json=[{"conid": 8314, "qty": 2}]),
     r'ibkr: position fetch failed: row 101: no size \(position\): \{"conid":8314,"qty":2\}$'),
])
def test_a_page_that_fails_after_others_listed_changes_nothing(fake_http, tmp_path, answer, error):
    host = fake_http()
    venue = new_venue("ibkr", host, tmp_path)
    then = time.time() - 3600
    for k in range(100):
        venue.add_history(str(1000 + k), "buy", 1, 10.0 + k, at=then)
    venue.add_history("8314", "buy", 2, 3.25, at=then)  # the 101st: alone on page 1
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["ibkr"].engine(venue.url))
    assert e.sync_positions() == 101
    held = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert len(held) == 101 and ("8314", 2.0, 3.25) in held
    host.route("GET", PAGE_1, answer)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^exchange error: " + error):
            e.sync_positions()
        assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == held


# ---------------------------------------------------------------------------
# Pages read afresh: the gateway caches them, and serves the /portfolio endpoints once
# /portfolio/accounts was asked in its session


@pytest.fixture
def gateway(fake_http, tmp_path):
    venue = FakeVenue(fake_http(), tmp_path / "ibkr.json", ibkr, account=ACCT)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["ibkr"].engine(venue.url))
    return venue, e


def held(e):
    return {p.market_id: p.size for p in e.positions()}


def test_a_sync_after_a_fill_reads_the_pages_afresh(gateway):
    venue, e = gateway
    assert e.sync_positions() == 0  # the gateway keeps that page: nothing held
    e.submit_order(order("265598", 10, 150.0))
    venue.match()
    assert e.poll_fills() == 1 and held(e) == {"265598": 10.0}
    # A reader that asks for the page as it is gets the gateway's copy from before the fill.
    client = ibind_client(venue)
    try:
        assert client.positions(page=0).data == []
    finally:
        client.close()
    assert e.sync_positions() == 1
    assert held(e) == {"265598": 10.0}
    # The accounts once in the session; the cache invalidated before each sync's pages.
    assert [q.method + " " + q.path.split("/v1/api")[1] for q in venue.host.requests if "/portfolio" in q.path] == [
        "GET /portfolio/accounts", f"POST /portfolio/{ACCT}/positions/invalidate", f"GET {PAGE}0",
        f"GET {PAGE}0",  # ibind's
        f"POST /portfolio/{ACCT}/positions/invalidate", f"GET {PAGE}0", f"GET {PAGE}1"]


@pytest.mark.parametrize("how", ["the session refreshed after a 401", "a /portfolio page answered 401"])
def test_a_new_session_asks_for_the_portfolio_accounts_again(gateway, fast_waits, how):
    venue, e = gateway
    e.submit_order(order("265598", 10, 150.0))
    venue.match()
    assert e.poll_fills() == 1 and e.sync_positions() == 1
    if how == "the session refreshed after a 401":
        # The connector re-initialises the brokerage session (POST /iserver/auth/ssodh/init),
        # whose /portfolio endpoints list nothing until the accounts are asked again.
        venue.fault("submit", "401")
        e.submit_order(order("8314", 2, 12.0))
        assert len(venue.requests_to("POST", "/iserver/auth/ssodh/init")) == 1
    else:
        venue.fault("positions", "401")
        with pytest.raises(RuntimeError, match=r"^exchange error: ibkr: position fetch failed on page 0 \(401 "):
            e.sync_positions()
        ibkr.new_session(venue)
    assert e.sync_positions() == 1
    assert held(e) == {"265598": 10.0}
    assert len(venue.requests_to("GET", "/portfolio/accounts")) == 2


@pytest.mark.parametrize("route, fault, error", [
    ("accounts", "503", r"portfolio accounts \(503 Service Unavailable\): fault 503$"),
    ("accounts", "garbage", r"portfolio accounts: no account list: <html>"),
    ("accounts", 'json:{"error": "not authenticated"}', r'portfolio accounts: no account list: \{"error"'),
    ("accounts", "drop", r"portfolio accounts: "),
    ("invalidate", "503", r"cache invalidation \(503 Service Unavailable\): fault 503$"),
    ("invalidate", 'json:{"error": "no positions"}', r'cache invalidation \(200 OK\): \{"error": "no positions"\}$'),
    ("invalidate", "drop", r"cache invalidation: "),
])
def test_a_sync_that_cannot_read_the_pages_afresh_changes_nothing(gateway, route, fault, error):
    venue, e = gateway
    if route == "invalidate":
        assert e.sync_positions() == 0  # the gateway's copy: nothing held
    e.submit_order(order("265598", 10, 150.0))
    venue.match()
    assert e.poll_fills() == 1
    pages = len(venue.requests_to("GET", PAGE + "0"))
    venue.fault(route, *[fault] * 3)  # a GET whose connection drops is tried again once
    with pytest.raises(RuntimeError, match="^exchange error: ibkr: position fetch failed: " + error):
        e.sync_positions()
    # No page was read: the gateway's copy would say nothing is held.
    assert len(venue.requests_to("GET", PAGE + "0")) == pages
    assert held(e) == {"265598": 10.0}
    venue.account.change(lambda s: s["faults"].clear())
    assert e.sync_positions() == 1 and held(e) == {"265598": 10.0}


# ---------------------------------------------------------------------------
# A row that does not say what it holds refuses the listing

GOOD = [{"conid": 265598, "position": 10, "avgPrice": 150.0}, {"conid": 8314, "position": -2, "avgPrice": 12.0}]


@pytest.mark.parametrize("row, what", [
    ({"conid": 265598, "qty": 10, "avgPrice": 150.0}, "no size (position)"),
    ({"conid": 265598, "size": 10, "avgPrice": 150.0}, "no size (position)"),
    ({"conid": 265598, "position": None, "avgPrice": 150.0}, "no size (position)"),
    ({"position": 10, "avgPrice": 150.0}, "no contract id (conid)"),
    ({"conid": None, "position": 10, "avgPrice": 150.0}, "no contract id (conid)"),
    ({"contractId": 265598, "position": 10, "avgPrice": 150.0}, "no contract id (conid)"),
    ({"conid": -265598, "position": 10, "avgPrice": 150.0}, "no contract id (conid)"),
])
@pytest.mark.parametrize("at", [0, 1])
def test_a_row_without_its_size_or_contract_refuses_the_listing(fake_http, row, what, at):
    gw = fake_http()
    portfolio(gw, GOOD)
    gw.route("GET", "/v1/api/iserver/account/trades", resp(200, json=[]))
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="ibkr", exchange_key="token",
                  exchange_secret=ACCT, api_url=gw.url + "/v1/api")
    assert e.sync_positions() == 2
    before = held(e)
    page = list(GOOD)
    page[at] = row
    portfolio(gw, page)
    text = json.dumps(row, separators=(",", ":"))
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == f"exchange error: ibkr: position fetch failed: row {at + 1}: {what}: {text}"
    assert held(e) == before == {"265598": 10.0, "8314": -2.0}
