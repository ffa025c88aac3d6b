"""A running collector against fakes of the default hosts inside the test namespace
(skipped outside it): what its polling tasks write, count and record as errors.

Most tests shorten the tasks' pauses through the runtime's test-only wait scale (the
pause rule itself is unchanged); the acceptance run uses real one-second pauses.
Expected rows are worked out by hand from the scripted answers.
"""
import json
import os
import subprocess
import sys
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from collector_support import collect_until, rows, wait_until
from fakes import resp

CLOB = "clob.polymarket.com"
GAMMA = "gamma-api.polymarket.com"
KALSHI = "api.elections.kalshi.com"
FAST = dict(orderbook_interval_secs=1.0, trade_poll_interval_secs=1.0, metadata_interval_secs=1.0)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def param(req, key):
    return req.params.get(key, [""])[0]


BOOKS = {
    "101": {"bids": [{"price": "0.48", "size": "30"}, {"price": "0.5", "size": "10"}, {"price": "0.49", "size": "20"},
                     {"price": "0.47", "size": "40"}, {"price": "0.46", "size": "50"}],
            "asks": [{"price": "0.55", "size": "5"}]},
    "202": {"bids": [], "asks": []},
}
TRADES = {"data": [{"id": "a1", "match_time": "1700000000", "price": "0.5", "size": "10", "side": "BUY"},
                   # Same time, price and size as a1: only the venue's ids tell them apart.
                   {"id": "a2", "match_time": "1700000000", "price": "0.5", "size": "10", "side": "SELL"}]}
# Markets as the gamma API lists them: camelCase members, list members as JSON text.
GAMMA_MARKETS = [
    {"id": "501", "question": "Will it?", "conditionId": "0x" + "ab" * 32, "slug": "will-it", "description": "d",
     "endDate": "2030-01-01T00:00:00Z", "endDateIso": "2030-01-01", "liquidity": "10", "volume": "1234.5",
     "active": True, "closed": False, "outcomes": '["Yes", "No"]', "outcomePrices": '["0.5", "0.5"]',
     "clobTokenIds": '["101", "102"]', "negRisk": True, "createdAt": "2024-01-02T03:04:05.678Z",
     "volumeNum": 1234.5, "liquidityNum": 10, "enableOrderBook": True},
    {"id": "502", "question": "Will it not?", "conditionId": "0x" + "cd" * 32, "slug": "will-it-not",
     "endDateIso": "2031-06-30", "liquidity": "0", "volume": "7", "active": True, "closed": False,
     "outcomes": '["No", "Yes"]', "clobTokenIds": '["202", "203"]', "negRisk": False,
     "createdAt": "2024-02-03T00:00:00Z"},
]
GAMMA_MARKET = GAMMA_MARKETS[0]


def gamma_listing(req):
    """GET /markets as the gamma API answers it: the markets of the token ids in
    `clob_token_ids` and the condition ids in `condition_ids`; other filters are not
    the venue's, and without one of these it lists every market."""
    tokens, conditions = req.params.get("clob_token_ids"), req.params.get("condition_ids")
    return resp(200, json=[m for m in GAMMA_MARKETS
                           if (tokens is None or set(tokens) & set(json.loads(m["clobTokenIds"])))
                           and (conditions is None or m["conditionId"] in conditions)])


def script_polymarket(fake_https):
    clob, gamma = fake_https(CLOB), fake_https(GAMMA)
    clob.route("GET", "/book", lambda req: resp(200, json=BOOKS[param(req, "token_id")]))
    clob.route("GET", "/trades", resp(200, json=TRADES))
    gamma.route("GET", "/markets", gamma_listing)
    return clob, gamma


def test_polymarket_collector_writes_books_trades_and_metadata(fake_https, quick, db_file):
    clob, gamma = script_polymarket(fake_https)
    col = vt.Collector(vt.CollectorConfig(["101", "202"], max_book_levels=2, db_path=db_file, **FAST))
    # Several passes of every task.
    assert collect_until(col, lambda: len(clob.requests_to("GET", "/trades")) >= 6
                             and col.status().metadata_updates_total >= 4 and col.status().ob_snapshots_total >= 6)
    s = col.status()
    assert not s.is_running and s.errors_total == 0 and s.last_error == ""

    # The first two levels of each side, best first; best prices, mid and spread from them.
    (row,) = rows(db_file, "SELECT exchange, bids_json, asks_json, bid_count, ask_count, best_bid, best_ask, "
                           "mid_price, spread FROM orderbook_snapshots WHERE market_id = '101' LIMIT 1")
    assert row == ("polymarket", "[[0.5,10.0],[0.49,20.0]]", "[[0.55,5.0]]", 2, 1, 0.5, 0.55, (0.5 + 0.55) * 0.5,
                   0.55 - 0.5)
    (row,) = rows(db_file, "SELECT bids_json, asks_json, best_bid, best_ask, mid_price, spread "
                           "FROM orderbook_snapshots WHERE market_id = '202' LIMIT 1")
    assert row == ("[]", "[]", 0.0, 0.0, 0.0, 0.0)

    # Every pass fetched the same two trades: each is stored once, under the venue's id,
    # and only the rows actually written are counted.
    assert rows(db_file, "SELECT market_id, trade_id, price, size, side, timestamp FROM market_trades "
                         "ORDER BY market_id, trade_id") == [
        ("101", "a1", 0.5, 10.0, "BUY", 1700000000.0), ("101", "a2", 0.5, 10.0, "SELL", 1700000000.0),
        ("202", "a1", 0.5, 10.0, "BUY", 1700000000.0), ("202", "a2", 0.5, 10.0, "SELL", 1700000000.0)]
    assert s.trades_total == 4
    assert {r.query for r in clob.requests_to("GET", "/trades")} == {"asset_id=101&limit=100",
                                                                     "asset_id=202&limit=100"}

    # The gamma API's members, asked by token id: each market under its own id.
    meta = {m: json.loads(col.query_metadata(m)) for m in ("101", "202")}
    assert {k: meta["101"][k] for k in ("market_id", "exchange", "name", "question", "description", "slug",
                                        "yes_token_id", "no_token_id", "condition_id", "neg_risk", "status",
                                        "volume", "liquidity", "expiry", "rewards_json", "created_at")} == {
        "market_id": "101", "exchange": "polymarket", "name": "Will it?", "question": "Will it?",
        "description": "d", "slug": "will-it", "yes_token_id": "101", "no_token_id": "102",
        "condition_id": "0x" + "ab" * 32, "neg_risk": True, "status": "", "volume": 1234.5, "liquidity": 10.0,
        "expiry": "2030-01-01", "rewards_json": "", "created_at": "2024-01-02T03:04:05.678Z"}
    # Outcomes No, Yes: the second token is the YES one.
    assert [meta["202"][k] for k in ("name", "yes_token_id", "no_token_id", "condition_id", "neg_risk", "volume",
                                     "expiry", "created_at")] == [
        "Will it not?", "203", "202", "0x" + "cd" * 32, False, 7.0, "2031-06-30", "2024-02-03T00:00:00Z"]
    assert meta["101"]["updated_at"] > 1.6e9
    assert {r.query for r in gamma.requests} == {"clob_token_ids=101", "clob_token_ids=202"}
    assert all(r.headers["accept"] == "application/json" for r in gamma.requests + clob.requests)

    # The run row carries the totals; the queries see what the tasks wrote.
    (run,) = rows(db_file, "SELECT market_count, ob_snapshot_count, trade_count, ended_at IS NOT NULL "
                           "FROM collector_runs")
    assert run == (2, s.ob_snapshots_total, 4, 1)
    assert len(json.loads(col.query_orderbooks("101"))) + len(json.loads(col.query_orderbooks("202"))) == \
        s.ob_snapshots_total
    assert [t["trade_id"] for t in json.loads(col.query_trades("202"))] in (["a1", "a2"], ["a2", "a1"])

    # After stop nothing more is fetched (a request sent just before stop may still
    # be landing at the fake, so count from a moment later).
    time.sleep(0.2)
    seen = len(clob.requests) + len(gamma.requests)
    time.sleep(0.3)  # about fifteen scaled pauses
    assert len(clob.requests) + len(gamma.requests) == seen


def test_kalshi_collector(fake_https, quick, db_file):
    api = fake_https(KALSHI)
    api.route("GET", "/trade-api/v2/markets/KX-1/orderbook",
              resp(200, json={"orderbook": {"yes": [[45, 100], [47, 20]], "no": [[40, 10], [52, 5]]}}))
    # The market as Kalshi writes it today: the contract count as fixed-point text in
    # "volume_fp" (the integer "volume" beside it is the older, whole-contract figure).
    api.route("GET", "/trade-api/v2/markets/KX-1", resp(200, json={"market": {
        "ticker": "KX-1", "title": "Kalshi title", "status": "active", "expiration_time": "2031-01-01",
        "created_time": "2024-05-06T07:08:09Z", "volume": 99, "volume_fp": "99.50"}}))
    clob = fake_https(CLOB)
    col = vt.Collector(vt.CollectorConfig(["KX-1"], exchange="kalshi", db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().metadata_updates_total >= 2 and col.status().ob_snapshots_total >= 2)
    (row,) = rows(db_file, "SELECT exchange, bids_json, asks_json, best_bid, best_ask FROM orderbook_snapshots "
                           "LIMIT 1")
    # NO bids at 0.52 and 0.40 are YES asks at 1-0.52 and 1-0.40.
    assert row == ("kalshi", "[[0.47,20.0],[0.45,100.0]]", f"[[{1 - 0.52!r},5.0],[{1 - 0.40!r},10.0]]", 0.47,
                   1 - 0.52)
    meta = json.loads(col.query_metadata("KX-1"))
    assert (meta["exchange"], meta["name"], meta["question"], meta["status"], meta["expiry"], meta["volume"],
            meta["created_at"]) == ("kalshi", "Kalshi title", "", "active", "2031-01-01", 99.5, "2024-05-06T07:08:09Z")
    # Trades are not collected on Kalshi: no request, no row, nothing counted.
    assert clob.requests == [] and col.status().trades_total == 0
    assert rows(db_file, "SELECT COUNT(*) FROM market_trades") == [(0,)]
    assert col.status().errors_total == 0


def test_exchange_name_is_case_sensitive(fake_https, quick, db_file):
    clob, _ = script_polymarket(fake_https)
    kalshi = fake_https(KALSHI)
    col = vt.Collector(vt.CollectorConfig(["101"], exchange="Kalshi", db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().ob_snapshots_total >= 1 and col.status().trades_total >= 1)
    assert kalshi.requests == []
    assert rows(db_file, "SELECT DISTINCT exchange FROM orderbook_snapshots") == [("Kalshi",)]


@pytest.mark.parametrize("failure, last_error", [
    (resp(500), "ob fetch 101: HTTP 500 Internal Server Error for polymarket book"),
    # Half a character in the parser's quote of the body: recorded with U+FFFD in its place.
    (resp(200, body=b'{"bids": \xe9}'), "ob fetch 101: JSON parse failed: [json.exception.parse_error.101] parse "
                                         "error at line 1, column 10: syntax error while parsing value - invalid "
                                         "literal; last read: '\"bids\": \ufffd'"),
])
def test_fetch_errors_are_counted_and_the_tasks_go_on(fake_https, quick, db_file, failure, last_error):
    clob, gamma = fake_https(CLOB), fake_https(GAMMA)
    clob.route("GET", "/book", [failure, resp(200, json=BOOKS["101"])])
    clob.route("GET", "/trades", resp(200, json={"data": []}))
    gamma.route("GET", "/markets", resp(200, json=[GAMMA_MARKET]))
    col = vt.Collector(vt.CollectorConfig(["101"], db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().ob_snapshots_total >= 2)
    s = col.status()
    assert s.errors_total == 1
    assert s.last_error == last_error
    assert s.trades_total == 0


def test_metadata_by_condition_id_and_of_unlisted_markets(fake_https, quick, db_file):
    clob, gamma = fake_https(CLOB), fake_https(GAMMA)
    clob.route("GET", "/book", resp(200, json=BOOKS["202"]))
    clob.route("GET", "/trades", resp(200, json=[]))
    gamma.route("GET", "/markets", gamma_listing)
    condition = "0x" + "cd" * 32
    cfg = vt.CollectorConfig(["bad id", condition, "999"], db_path=db_file, **FAST)
    cfg.orderbook_interval_secs = cfg.trade_poll_interval_secs = 3600.0
    col = vt.Collector(cfg)
    assert collect_until(col, lambda: col.status().metadata_updates_total >= 2)
    # A condition id is asked for by "condition_ids".
    meta = json.loads(col.query_metadata(condition))
    assert (meta["name"], meta["condition_id"], meta["yes_token_id"], meta["no_token_id"]) == (
        "Will it not?", condition, "203", "202")
    # A token the venue does not list: the row of the id, every other column empty.
    empty = json.loads(col.query_metadata("999"))
    assert {k: v for k, v in empty.items() if k != "updated_at"} == {
        "market_id": "999", "exchange": "polymarket", "name": "", "question": "", "description": "", "slug": "",
        "yes_token_id": "", "no_token_id": "", "condition_id": "", "neg_risk": False, "status": "", "volume": 0.0,
        "liquidity": 0.0, "expiry": "", "rewards_json": "", "created_at": ""}
    assert empty["updated_at"] > 1.6e9
    assert col.query_metadata("bad id") is None
    # The refused id never reached the venue, and is the only error.
    assert {r.query for r in gamma.requests} == {f"condition_ids={condition}", "clob_token_ids=999"}
    s = col.status()
    # (each pass: one error, then two rows; a stop may land between them)
    assert 1 <= s.errors_total <= s.metadata_updates_total // 2 + 1
    assert s.last_error.startswith("metadata bad id: ")


def test_metadata_id_errors_are_recorded_with_their_text(fake_https, quick, db_file):
    fake_https(GAMMA).route("GET", "/markets", resp(200, json=[GAMMA_MARKET]))
    cfg = vt.CollectorConfig(["bad id"], db_path=db_file, **FAST)
    cfg.orderbook_interval_secs = cfg.trade_poll_interval_secs = 3600.0
    col = vt.Collector(cfg)
    assert collect_until(col, lambda: col.status().errors_total >= 1)
    assert col.status().last_error == (
        "metadata bad id: condition_id contains invalid characters (only alphanumeric, -, _, . allowed)")


def test_stop_aborts_a_request_in_flight_without_an_error(fake_https, quick, db_file):
    clob = fake_https(CLOB)
    clob.route("GET", "/book", resp(200, json=BOOKS["101"], delay=20.0))
    clob.route("GET", "/trades", resp(200, json=[], delay=20.0))
    fake_https(GAMMA).route("GET", "/markets", resp(200, json=[], delay=20.0))
    col = vt.Collector(vt.CollectorConfig(["101"], db_path=db_file, **FAST))
    col.start()
    assert wait_until(lambda: len(clob.requests) >= 2)
    col.stop()
    s = col.status()
    assert (s.is_running, s.errors_total, s.ob_snapshots_total) == (False, 0, 0)
    # A new run on the same object works and keeps the one run row.
    clob.route("GET", "/book", resp(200, json=BOOKS["101"]))
    assert collect_until(col, lambda: col.status().ob_snapshots_total >= 1)
    assert rows(db_file, "SELECT COUNT(*) FROM collector_runs") == [(1,)]


def test_a_collector_records_for_a_few_seconds(fake_https, db_file):
    # Real one-second pauses; the rows are in the file afterwards, readable by sqlite3.
    script_polymarket(fake_https)
    col = vt.Collector(vt.CollectorConfig(["101"], db_path=db_file, **FAST))
    assert collect_until(col, lambda: col.status().ob_snapshots_total >= 3 and col.status().metadata_updates_total >= 1)
    del col
    counts = rows(db_file, "SELECT (SELECT COUNT(*) FROM orderbook_snapshots), (SELECT COUNT(*) FROM market_trades), "
                           "(SELECT COUNT(*) FROM market_metadata), (SELECT COUNT(*) FROM collector_runs)")
    assert counts[0][0] >= 3 and counts[0][1:] == (2, 1, 1)


def test_example_collects_and_prints(fake_https, tmp_path):
    script_polymarket(fake_https)
    db = str(tmp_path / "example.db")
    env = dict(os.environ, VANTREL_LOG="error")
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "collect.py"), "--db", db, "--seconds", "3",
                        "101", "202"], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "101: " in r.stdout and "book snapshots" in r.stdout
    assert "trade a1 BUY 10.0 @ 0.5" in r.stdout
    assert rows(db, "SELECT COUNT(*) FROM collector_runs") == [(1,)]
    assert rows(db, "SELECT COUNT(*) FROM market_trades") == [(4,)]


def test_fetch_failures_are_logged(fake_https, run_logged, tmp_path):
    fake_https(CLOB).route("GET", "/book", resp(404))
    fake_https(CLOB).route("GET", "/trades", resp(200, json=[{"id": "x", "price": 0.5, "size": 1}]))
    r = run_logged(f"""
        import time
        import _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.02)
        col = vt.Collector(vt.CollectorConfig(["101"], db_path={str(tmp_path / "c.db")!r},
                                              metadata_interval_secs=3600.0))
        col.start()
        deadline = time.monotonic() + 20
        while (col.status().errors_total < 1 or col.status().trades_total < 1) and time.monotonic() < deadline:
            time.sleep(0.02)
        col.stop()
    """, log="_vantrel::collector=debug")
    assert r.returncode == 0, r.stderr
    warn = [l for l in r.stdout.splitlines() if "orderbook fetch failed" in l]
    assert warn and "WARN" in warn[0] and 'market="101"' in warn[0]
    assert "HTTP 404 Not Found for polymarket book" in warn[0]
    assert any("trades recorded" in l and "count=1" in l for l in r.stdout.splitlines())


def test_quick_start_stop_cycles(fake_https, quick, db_file):
    # Stops landing at every stage of a pass (waiting, fetching, writing) end the run
    # cleanly: no error is recorded and the one run row keeps the totals.
    clob, _ = script_polymarket(fake_https)
    clob.route("GET", "/book", lambda req: resp(200, json=BOOKS[param(req, "token_id")], delay=0.01))
    col = vt.Collector(vt.CollectorConfig(["101", "202"], db_path=db_file, **FAST))
    for i in range(25):
        col.start()
        time.sleep(0.005 * (i % 7))
        col.stop()
    s = col.status()
    assert (s.is_running, s.errors_total) == (False, 0)
    assert rows(db_file, "SELECT COUNT(*), MAX(ob_snapshot_count), MAX(trade_count) FROM collector_runs") == [
        (1, s.ob_snapshots_total, s.trades_total)]
    assert rows(db_file, "SELECT COUNT(*) FROM orderbook_snapshots") == [(s.ob_snapshots_total,)]
