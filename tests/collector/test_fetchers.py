"""The history fetchers and reward-market discovery against fakes of the default
hosts, over verified TLS inside the test namespace (skipped outside it).

Expected records are worked out by hand from the scripted answers.
"""
import json
import threading
import time

import pytest

import _vantrel as vt
from fakes import gzip_bomb, resp

KALSHI = "api.elections.kalshi.com"
CLOB = "clob.polymarket.com"
USDC = "0x2791Bca1f2de4661ED88A170C49bB01c66A5C5e4"  # the asset Polymarket pays rewards in


def trade(i, **extra):
    return {"id": f"t{i}", "match_time": str(1700000000 + i), "price": "0.5", "size": "1", "side": "BUY", **extra}


# ---- order books ----

def test_kalshi_book(fake_https):
    api = fake_https(KALSHI)
    api.route("GET", "/trade-api/v2/markets/KX-25.B_1/orderbook",
              resp(200, json={"orderbook": {"yes": [[45, 100], [47, 20]], "no": [[40, 10], [52, 5]]}}))
    book = vt.fetch_kalshi_book("KX-25.B_1")
    # YES bids best first; NO bids at p are YES asks at 1 - p: 1-0.52 = 0.48, 1-0.40 = 0.6.
    assert book.bids() == [(0.47, 20.0), (0.45, 100.0)]
    assert book.asks() == [(0.48, 5.0), (0.6, 10.0)]
    assert book.source == "kalshi" and book.timestamp > 1.6e9
    (req,) = api.requests
    assert (req.method, req.query, req.body) == ("GET", "", b"")
    assert req.headers["accept"] == "application/json"
    assert "authorization" not in req.headers


def test_polymarket_book(fake_https):
    api = fake_https(CLOB)
    api.route("GET", "/book", resp(200, json={
        "bids": [{"price": "0.40", "size": "5"}, {"price": "0.44", "size": "1"}, {"price": "abc", "size": "1"}],
        "asks": [{"price": "0.60", "size": "2"}, {"price": 0.52, "size": 3}]}))
    book = vt.fetch_polymarket_book(token_id="12345")
    assert book.bids() == [(0.44, 1.0), (0.40, 5.0)]
    assert book.asks() == [(0.52, 3.0), (0.60, 2.0)]
    assert book.source == "polymarket"
    assert api.requests[0].query == "token_id=12345"


@pytest.mark.parametrize("status, text", [(404, "404 Not Found"), (429, "429 Too Many Requests"),
                                          (599, "599 <unknown status code>")])
@pytest.mark.parametrize("call, host, path, suffix", [
    (lambda: vt.fetch_kalshi_book("KX"), KALSHI, "/trade-api/v2/markets/KX/orderbook", " for orderbook"),
    (lambda: vt.fetch_kalshi_market("KX"), KALSHI, "/trade-api/v2/markets/KX", " for kalshi market"),
    (lambda: vt.fetch_polymarket_book("1"), CLOB, "/book", " for polymarket book"),
    (lambda: vt.fetch_polymarket_prices("1", 0, 1), CLOB, "/prices-history", " for prices-history"),
    (lambda: vt.fetch_polymarket_trades("1", 10), CLOB, "/trades", ""),
    (lambda: vt.fetch_reward_markets(), CLOB, "/sampling-simplified-markets", " for sampling-simplified-markets"),
])
def test_status_failures_name_the_request(fake_https, call, host, path, suffix, status, text):
    fake_https(host).route("GET", path, resp(status, json={"error": "no"}))
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == f"HTTP {text}{suffix}"
    assert len(fake_https(host).requests) == 1  # never retried


@pytest.mark.parametrize("call, text", [
    (lambda: vt.fetch_kalshi_book(""), "ticker must not be empty"),
    (lambda: vt.fetch_kalshi_book("AB C"), "ticker contains invalid characters (only alphanumeric, -, _, . allowed)"),
    (lambda: vt.fetch_kalshi_market("AB/C"), "ticker contains invalid characters (only alphanumeric, -, _, . allowed)"),
    (lambda: vt.fetch_polymarket_book("\u00c4B"),
     "token_id contains invalid characters (only alphanumeric, -, _, . allowed)"),
    (lambda: vt.fetch_polymarket_prices("1&x=2", 0, 1), "token_id contains invalid characters "
                                                        "(only alphanumeric, -, _, . allowed)"),
    (lambda: vt.fetch_polymarket_trades("", 0), "token_id must not be empty"),
    # Written into the path, dot segments would be folded away: GET /trade-api/v2/orderbook.
    (lambda: vt.fetch_kalshi_book(".."), 'ticker must not be "." or ".."'),
    (lambda: vt.fetch_kalshi_book("."), 'ticker must not be "." or ".."'),
    (lambda: vt.fetch_kalshi_market(".."), 'ticker must not be "." or ".."'),
])
def test_invalid_identifiers_are_refused_before_any_request(fake_https, call, text):
    hosts = [fake_https(KALSHI), fake_https(CLOB)]
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == text
    assert all(h.requests == [] for h in hosts)


@pytest.mark.parametrize("answer, text", [
    (resp(200, body="<html>"), "JSON parse failed: "),
    (resp(200, json={}), "missing 'orderbook' in response"),
    (resp(200, json=[]), "missing 'orderbook' in response"),
    (resp(200, disconnect=True), "request failed: "),
])
def test_kalshi_book_bad_answers(fake_https, answer, text):
    fake_https(KALSHI).route("GET", "/trade-api/v2/markets/KX/orderbook", answer)
    with pytest.raises(RuntimeError, match="^" + text.replace("(", r"\(")):
        vt.fetch_kalshi_book("KX")


# Hostile answers fail the fetch with its own texts, as RuntimeError; nothing crashes
# or holds more than the client's 10 MB cap.
@pytest.mark.parametrize("answer, text", [
    (gzip_bomb(512 << 20), "request failed: response body exceeds 10000000 bytes"),
    (resp(200, body="[" * 200_000 + "]" * 200_000), "JSON parse failed: JSON nesting deeper than 512 levels at byte 512"),
    (resp(200, body=b"[" * 5_000_000 + b"]" * 5_000_000),
     "JSON parse failed: JSON nesting deeper than 512 levels at byte 512"),
    (resp(200, body=b'{"bids": \xe9}'), "JSON parse failed: [json.exception.parse_error.101] parse error at line 1, "
                                         "column 10: syntax error while parsing value - invalid literal; "
                                         "last read: '\"bids\": \ufffd'"),
])
@pytest.mark.parametrize("call, host, path", [
    (lambda: vt.fetch_polymarket_book("1"), CLOB, "/book"),
    (lambda: vt.fetch_kalshi_market("KX"), KALSHI, "/trade-api/v2/markets/KX"),
])
def test_hostile_answers(fake_https, answer, text, call, host, path):
    fake_https(host).route("GET", path, answer)
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == text


def test_kalshi_market_json(fake_https):
    api = fake_https(KALSHI)
    api.route("GET", "/trade-api/v2/markets/X", resp(200, body='{"market": {"ticker": "X", "yes_bid": 45}}'))
    assert vt.fetch_kalshi_market("X") == '{"ticker":"X","yes_bid":45}'
    api.route("GET", "/trade-api/v2/markets/Y", resp(200, body='{"z": 0.50, "a": [1, 2.5e3, "\u00e9"]}'))
    assert vt.fetch_kalshi_market("Y") == '{"z":0.5,"a":[1,2500.0,"\u00e9"]}'


# ---- price and trade history ----

def test_price_history(fake_https):
    api = fake_https(CLOB)
    api.route("GET", "/prices-history", resp(200, json={"history": [{"t": 1700000000, "p": "0.55"}, {}]}))
    bars = vt.fetch_polymarket_prices("tok", -5.0, 1700000000.9)
    assert api.requests[0].query == "market=tok&startTs=0&endTs=1700000000&fidelity=60"
    assert [(b.timestamp, b.open, b.high, b.low, b.close, b.volume) for b in bars] == [
        (1700000000.0, 0.55, 0.55, 0.55, 0.55, 0.0), (0.0, 0.0, 0.0, 0.0, 0.0, 0.0)]
    assert repr(bars[0]) == "OHLCBar(ts=1700000000, o=0.5500, h=0.5500, l=0.5500, c=0.5500, v=0)"
    vt.fetch_polymarket_prices("tok", 0, 1700000000, fidelity=1)
    assert api.requests[1].query == "market=tok&startTs=0&endTs=1700000000&fidelity=1"
    api.route("GET", "/prices-history", resp(200, json={"history": {}}))
    with pytest.raises(RuntimeError, match="^missing 'history' array in response$"):
        vt.fetch_polymarket_prices("tok", 0, 1)


@pytest.mark.parametrize("kwargs, exc, name", [
    (dict(start_ts="0", end_ts=1), TypeError, "argument 'start_ts'"),
    (dict(start_ts=0, end_ts=1, fidelity=-1), OverflowError, ""),
    (dict(start_ts=0, end_ts=1, fidelity=1.0), TypeError, "argument 'fidelity'"),
])
def test_price_history_argument_errors(fake_https, kwargs, exc, name):
    api = fake_https(CLOB)
    with pytest.raises(exc, match=name or None):
        vt.fetch_polymarket_prices("tok", **kwargs)
    assert api.requests == []


def test_trade_pages_follow_the_cursor(fake_https):
    api = fake_https(CLOB)
    pages = {"": {"data": [trade(i) for i in range(500)], "next_cursor": "ab c+d/e="},
             "abcde=": {"data": [trade(500 + i) for i in range(500)], "next_cursor": "p3"},
             "p3": {"data": [trade(1000 + i) for i in range(500)], "next_cursor": "p4"}}
    api.route("GET", "/trades", lambda req: resp(200, json=pages[req.params.get("cursor", [""])[0]]))
    trades = vt.fetch_polymarket_trades("tok", 1200)
    # Three pages of 500 at most; the first 1200 trades are kept.
    assert [r.query for r in api.requests] == [
        "asset_id=tok&limit=500", "asset_id=tok&limit=500&cursor=abcde=", "asset_id=tok&limit=500&cursor=p3"]
    assert len(trades) == 1200
    assert trades[0].timestamp == 1700000000.0 and trades[-1].timestamp == 1700001199.0
    t = trades[0]
    assert (t.price, t.size, t.side, t.market_id) == (0.5, 1.0, "BUY", "tok")
    assert repr(t) == "HistoricalTrade(ts=1700000000, price=0.5000, size=1.0, side='BUY')"
    for record, name in ((t, "price"), (t, "market_id")):
        with pytest.raises(AttributeError):
            setattr(record, name, 1)
    assert not hasattr(t, "venue_trade_id")


@pytest.mark.parametrize("first_page, limit, want_requests, want_trades", [
    ({"data": [trade(i) for i in range(499)], "next_cursor": "p2"}, 1000, 1, 499),  # short page ends paging
    ({"data": [trade(i) for i in range(500)]}, 1000, 1, 500),  # no cursor ends paging
    ([trade(i) for i in range(500)], 1000, 1, 500),  # a bare array carries no cursor
    ({"data": [trade(i) for i in range(500)], "next_cursor": "p2"}, 500, 1, 500),  # limit reached
    ({"data": [trade(i) for i in range(100)], "next_cursor": "p2"}, 100, 1, 100),
    ({"trades": []}, 1000, 1, 0),  # no trade array: nothing, paging ends
])
def test_trade_paging_ends(fake_https, first_page, limit, want_requests, want_trades):
    api = fake_https(CLOB)
    api.route("GET", "/trades", lambda req: resp(200, json=first_page if "cursor" not in req.params else
                                                 {"data": [trade(9000)]}))
    assert len(vt.fetch_polymarket_trades("tok", limit)) == want_trades
    assert len(api.requests) == want_requests
    assert api.requests[0].params["limit"] == [str(min(limit, 500))]


def test_trade_history_defaults_and_edges(fake_https):
    api = fake_https(CLOB)
    api.route("GET", "/trades", resp(200, json={"data": [
        trade(0, price="0.55", size=10), {"match_time": 1700000000, "side": "SELL"}, "x"], "next_cursor": "n"}))
    trades = vt.fetch_polymarket_trades("tok")
    assert api.requests[0].query == "asset_id=tok&limit=500"  # default limit 1000: pages of 500
    assert [(t.timestamp, t.price, t.size, t.side) for t in trades] == [
        (1700000000.0, 0.55, 10.0, "BUY"), (0.0, 0.0, 0.0, "SELL"), (0.0, 0.0, 0.0, "buy")]
    assert vt.fetch_polymarket_trades("tok", 0) == []
    assert len(api.requests) == 1  # limit 0 sends nothing
    with pytest.raises(OverflowError):
        vt.fetch_polymarket_trades("tok", -1)
    with pytest.raises(TypeError, match="argument 'limit'"):
        vt.fetch_polymarket_trades("tok", 1.5)
    with pytest.raises(TypeError, match="argument 'token_id'"):
        vt.fetch_polymarket_trades(123)


# ---- cursor paging, the same for the trade history and the reward listing ----

def reward_market(i):
    """One market of /sampling-simplified-markets as the venue lists it (no question)."""
    return {"condition_id": f"0x{i:064x}",
            "rewards": {"rates": [{"asset_address": USDC, "rewards_daily_rate": i}], "min_size": 50, "max_spread": 3.5},
            "tokens": [{"token_id": str(2 * i), "outcome": "Yes", "price": 0.5, "winner": False},
                       {"token_id": str(2 * i + 1), "outcome": "No", "price": 0.5, "winner": False}],
            "active": True, "closed": False, "archived": False, "accepting_orders": True}


# Per paged fetch: the call, its path, its cursor's query key, and page number n of
# the venue's answer (full pages: the trade history ends at a short one).
PAGED = {
    "trades": (lambda: vt.fetch_polymarket_trades("tok", 5000), "/trades", "cursor",
               lambda n, cursor: {"data": [trade(500 * n + i) for i in range(500)], "next_cursor": cursor}),
    "rewards": (vt.fetch_reward_markets, "/sampling-simplified-markets", "next_cursor",
                lambda n, cursor: {"limit": 2, "count": 2, "data": [reward_market(2 * n), reward_market(2 * n + 1)],
                                   "next_cursor": cursor}),
}


def script_pages(api, path, key, page, cursors):
    """Page n of the listing names cursors[n] as the next (None: no next_cursor member);
    the page asked for by a cursor is the one after the first page that named it, and
    the first page is the one asked for without a cursor (a cursor never named gets an
    empty last page)."""
    def answer(req):
        asked = req.params.get(key, [None])[0]
        n = 0 if asked is None else next((i + 1 for i, c in enumerate(cursors) if c == asked), None)
        if n is None or n >= len(cursors):
            return resp(200, json={"data": [], "next_cursor": "LTE="})
        body = page(n, cursors[n])
        if cursors[n] is None:
            del body["next_cursor"]
        return resp(200, json=body)
    api.route("GET", path, answer)


@pytest.mark.parametrize("fetch", PAGED)
@pytest.mark.parametrize("cursors, pages", [
    (["LTE="], 1),  # the end cursor: a token with exactly 500 trades asks once
    (["p2", "p3", "LTE="], 3),
    ([None], 1),
    ([""], 1),
    (["p2", "p3", "p2"], 3),  # pointing back to a page already read
    (["p2", "p2"], 2),
    (["MA=="], 1),  # the venue's cursor of the first page
])
def test_cursor_paging_ends(fake_https, fetch, cursors, pages):
    call, path, key, page = PAGED[fetch]
    api = fake_https(CLOB)
    script_pages(api, path, key, page, cursors)
    got = call()
    sent = [r.params.get(key, [None])[0] for r in api.requests]
    # Each cursor followed once, in order, until paging ends.
    assert sent == [None] + cursors[:pages - 1]
    assert len(got) == pages * len(page(0, "")["data"])


def test_reward_listing_is_bounded(fake_https, run_logged):
    # A venue whose cursors never end: 200 pages are read, then the listing is cut.
    fake_https(CLOB).route("GET", "/sampling-simplified-markets", lambda req: resp(200, json={
        "data": [reward_market(0)], "next_cursor": "c" + req.params.get("next_cursor", ["0"])[0]}))
    r = run_logged("""
        import _vantrel as vt
        print("markets", len(vt.fetch_reward_markets()))
    """, log="warn")
    assert r.returncode == 0, r.stderr
    assert "markets 200" in r.stdout
    (line,) = [l for l in r.stdout.splitlines() if "reward market listing cut at its page bound" in l]
    assert "WARN" in line and "pages=200" in line and "markets=200" in line
    assert len(fake_https(CLOB).requests) == 200


@pytest.mark.parametrize("fetch", PAGED)
@pytest.mark.parametrize("failure, error", [
    (resp(500), "HTTP 500 Internal Server Error"),
    (resp(200, body="<html>"), "JSON parse failed: "),
    (resp(200, disconnect=True), "request failed: "),
])
def test_a_failed_later_page_keeps_the_pages_read(fake_https, run_logged, fetch, failure, error):
    call, path, key, page = PAGED[fetch]
    api = fake_https(CLOB)
    api.route("GET", path, lambda req: failure if req.params.get(key, [""])[0] == "p3" else
              resp(200, json=page(0 if key not in req.params else 1, "p2" if key not in req.params else "p3")))
    per_page = len(page(0, "")["data"])
    # Two pages read, the third fails: the two stand, with a warning that says so.
    got = call()
    assert len(got) == 2 * per_page
    sent = [r.params.get(key, [None])[0] for r in api.requests]
    # (the HTTP client may send a request again once on a new connection when the
    # connection it reused was closed under it)
    assert sent[:2] == [None, "p2"] and set(sent[2:]) == {"p3"}
    if fetch == "trades":
        assert [t.timestamp for t in got] == [1700000000.0 + i for i in range(1000)]
    else:
        assert [m.condition_id for m in got] == [f"0x{i:064x}" for i in range(4)]
    r = run_logged(f"""
        import _vantrel as vt
        print("got", len(vt.{"fetch_polymarket_trades('tok', 5000)" if fetch == "trades" else "fetch_reward_markets()"}))
    """, log="warn")
    assert r.returncode == 0, r.stderr
    assert f"got {2 * per_page}" in r.stdout
    (line,) = [l for l in r.stdout.splitlines() if "returning the pages read" in l]
    assert "WARN" in line and "pages=2" in line and error in line


def test_fetch_waits_without_the_interpreter_lock(fake_https, tmp_path):
    # The fake answers only once another Python thread of this process has run while
    # the fetch waits (that thread leaves a file, which the fakes' own process sees); a
    # fetch holding the interpreter lock would starve that thread and time out.
    flag = str(tmp_path / "other-ran")

    def answer(req):
        import os
        import time
        end = time.monotonic() + 10
        while not os.path.exists(flag) and time.monotonic() < end:
            time.sleep(0.01)
        assert os.path.exists(flag)
        return resp(200, json={"orderbook": {"yes": [[50, 1]]}})

    api = fake_https(KALSHI)
    api.route("GET", "/trade-api/v2/markets/KX/orderbook", answer)

    def other():
        api.wait_for(lambda: len(api.requests) == 1, 10)
        open(flag, "w").close()

    t = threading.Thread(target=other)
    t.start()
    try:
        assert vt.fetch_kalshi_book("KX").bids() == [(0.5, 1.0)]
    finally:
        t.join()


# ---- reward markets ----


def test_reward_markets_as_the_official_client_walks_them(fake_https, fake_http):
    # /sampling-simplified-markets answers a page object {limit, next_cursor, count, data}
    # of simplified markets (no question); the official client asks page after page by
    # next_cursor until the end cursor. The same pages serve it (on a plain fake, where
    # it asks the first page as next_cursor=MA==) and the fetch (on the default host).
    pages = {"MA==": {"limit": 2, "count": 2, "next_cursor": "Mg==", "data": [
                 {"condition_id": "0xc1", "rewards": {"rates": [{"asset_address": USDC, "rewards_daily_rate": 100}],
                                                      "min_size": 50, "max_spread": 3.5}, "active": True},
                 {"condition_id": "0xc2", "rewards": {"rates": [{"asset_address": USDC, "rewards_daily_rate": 20},
                                                                {"asset_address": "0x69", "rewards_daily_rate": "2.5"}],
                                                      "min_size": 20, "max_spread": "4.5"}}]},
             "Mg==": {"limit": 2, "count": 1, "next_cursor": "LTE=", "data": [
                 {"condition_id": "0xc3", "rewards": {"rates": None, "min_size": 0, "max_spread": 0}}]}}

    def answer(req):
        return resp(200, json=pages[req.params.get("next_cursor", ["MA=="])[0]])

    clob = fake_https(CLOB)
    clob.route("GET", "/sampling-simplified-markets", answer)
    oracle = fake_http()
    oracle.route("GET", "/sampling-simplified-markets", answer)

    from py_clob_client_v2.client import ClobClient
    from py_clob_client_v2.constants import END_CURSOR, INITIAL_CURSOR
    client, cursor, listed = ClobClient(oracle.url, 137), INITIAL_CURSOR, []
    while cursor != END_CURSOR:
        page = client.get_sampling_simplified_markets(next_cursor=cursor)
        listed += page["data"]
        cursor = page["next_cursor"]

    markets = vt.fetch_reward_markets()
    assert [m.condition_id for m in markets] == [m["condition_id"] for m in listed] == ["0xc1", "0xc2", "0xc3"]
    assert [m.market_id for m in markets] == ["0xc1", "0xc2", "0xc3"]
    assert [m.question for m in markets] == ["", "", ""]  # the listing has none
    assert [(m.rewards.max_spread, m.rewards.min_size, m.rewards.rewards_daily_rate) for m in markets] == [
        (3.5, 50.0, 100.0), (4.5, 20.0, 20 + 2.5), (0.0, 0.0, 0.0)]
    assert [json.loads(m.rewards.rates) for m in markets] == [m["rewards"]["rates"] for m in listed]
    # After the first page, each request is the official client's (which escapes the
    # cursor's "=").
    assert [r.query for r in clob.requests] == ["", "next_cursor=Mg=="]
    assert [r.params for r in oracle.requests][1:] == [r.params for r in clob.requests][1:]
    assert all(r.headers["accept"] == "application/json" for r in clob.requests)


def test_reward_markets_of_a_bare_array(fake_https):
    # A bare array is read as the whole listing.
    api = fake_https(CLOB)
    question = "Will the spread stay under three cents through the end of the quarter??"  # 72 bytes
    api.route("GET", "/sampling-simplified-markets", resp(200, json=[
        {"condition_id": "0xabc", "question": question,
         "rewards": {"max_spread": "3.5", "min_size": 100, "rates": [{"asset_address": "0x1", "rate": 2}]}},
        {"condition_id": 5, "question": "Short?", "rewards": None},
        {"rewards": {}},
    ]))
    markets = vt.fetch_reward_markets()
    (req,) = api.requests
    assert req.query == "" and req.headers["accept"] == "application/json"
    a, b, c = markets
    assert (a.market_id, a.condition_id, a.question) == ("0xabc", "0xabc", question)
    assert (a.rewards.max_spread, a.rewards.min_size, a.rewards.rates, a.rewards.rewards_daily_rate) == (
        3.5, 100.0, '[{"asset_address":"0x1","rate":2}]', 0.0)
    assert repr(a) == f"RewardMarket(market_id='0xabc', question='{question[:57]}...')"
    assert repr(a.rewards) == "RewardConfig(max_spread=3.5000, min_size=100.0)"
    assert a.rewards is not a.rewards  # each read is a new copy
    assert (b.market_id, b.rewards) == ("", None)
    assert repr(b) == "RewardMarket(market_id='', question='Short?')"
    assert (c.rewards.max_spread, c.rewards.min_size, c.rewards.rates) == (0.0, 0.0, "")
    for name in ("question", "rewards"):
        with pytest.raises(AttributeError):
            setattr(a, name, "x")
    with pytest.raises(AttributeError):
        a.rewards.rewards_daily_rate = 1.0


@pytest.mark.parametrize("answer, text", [
    (resp(200, json={"markets": []}), "missing 'data' array in response"),
    (resp(200, json={"data": None, "next_cursor": "LTE="}), "missing 'data' array in response"),
    (resp(200, json="LTE="), "expected array response"),
    (resp(200, body="nope"), "JSON parse failed: "),
    (resp(503), "HTTP 503 Service Unavailable for sampling-simplified-markets"),
])
def test_reward_market_failures(fake_https, answer, text):
    fake_https(CLOB).route("GET", "/sampling-simplified-markets", answer)
    with pytest.raises(RuntimeError, match="^" + text):
        vt.fetch_reward_markets()


@pytest.mark.parametrize("fn, signature, doc", [
    (vt.fetch_reward_markets, "()", "Fetch Polymarket reward-eligible markets.\n\n"
                                    "GET https://clob.polymarket.com/sampling-simplified-markets (unauthenticated)"),
    (vt.fetch_polymarket_prices, "(token_id, start_ts, end_ts, fidelity=60)",
     "Fetch Polymarket OHLC price history.\n\nGET https://clob.polymarket.com/prices-history?market={token_id}"
     "&startTs={start}&endTs={end}&fidelity={fidelity}"),
    (vt.fetch_polymarket_trades, "(token_id, limit=1000)",
     "Fetch Polymarket trade history.\n\nGET https://clob.polymarket.com/trades?asset_id={token_id}"),
    (vt.fetch_kalshi_book, "(ticker)", "Fetch a single Kalshi orderbook snapshot.\n\n"
                                       "GET https://api.elections.kalshi.com/trade-api/v2/markets/{ticker}/orderbook"),
    (vt.fetch_polymarket_book, "(token_id)",
     "Fetch Polymarket orderbook snapshot.\n\nGET https://clob.polymarket.com/book?token_id={token_id}"),
    (vt.fetch_kalshi_market, "(ticker)", "Fetch a single Kalshi market metadata.\n\n"
                                         "GET https://api.elections.kalshi.com/trade-api/v2/markets/{ticker}\n\n"
                                         "Returns raw JSON as a string (parse with json.loads in Python)."),
])
def test_function_signatures_and_docs(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
