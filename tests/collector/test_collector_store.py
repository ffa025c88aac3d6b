"""The collector without a network: configuration and status records, the caller's
own writes, the JSON queries, purge and the run bookkeeping.

Collectors that are started here poll only after an hour, so they never send a
request: their tests are about what start and stop write.
"""
import gc
import json
import math
import sqlite3

import pytest

import _vantrel as vt
from collector_support import rows

QUIET = dict(orderbook_interval_secs=3600.0, trade_poll_interval_secs=3600.0, metadata_interval_secs=3600.0)


@pytest.fixture
def col():
    return vt.Collector(vt.CollectorConfig(["m1"], db_path=":memory:"))


# ---- configuration and status records ----

def test_config_defaults_repr_and_signature():
    c = vt.CollectorConfig(["a"])
    assert (c.market_ids, c.exchange, c.orderbook_interval_secs, c.trade_poll_interval_secs,
            c.metadata_interval_secs, c.max_book_levels, c.db_path) == (["a"], "polymarket", 5.0, 10.0, 300.0, 0,
                                                                        "collector.db")
    assert repr(c) == "CollectorConfig(markets=1, exchange='polymarket', ob_interval=5.0s)"
    assert vt.CollectorConfig.__text_signature__ == (
        "(market_ids, exchange=..., orderbook_interval_secs=5.0, trade_poll_interval_secs=10.0, "
        "metadata_interval_secs=300.0, max_book_levels=0, db_path=...)")
    assert vt.CollectorConfig.__doc__ == ("Configuration for the market data collector.\n\n"
                                          'Defaults shown as ... in the signature: exchange "polymarket", '
                                          'db_path "collector.db".')
    assert vt.Collector.__text_signature__ == "(config)"
    assert vt.Collector.start.__doc__.endswith("Start the collector daemon (spawns async loops for each market).")
    assert vt.Collector.query_trades.__text_signature__ == "($self, market_id, start_ts=0.0, end_ts=..., limit=1000)"
    assert vt.Collector.purge.__text_signature__ == "($self, max_age_secs=86400.0)"


@pytest.mark.parametrize("interval, stored, shown", [
    (0, 0.0, "0.0"), (-3, -3.0, "-3.0"), (2, 2.0, "2.0"), (0.25, 0.25, "0.2"), (float("inf"), math.inf, "inf"),
])
def test_config_stores_intervals_unchanged(interval, stored, shown):
    c = vt.CollectorConfig(["a", "b"], "kalshi", interval)
    assert c.orderbook_interval_secs == stored and type(c.orderbook_interval_secs) is float
    assert repr(c) == f"CollectorConfig(markets=2, exchange='kalshi', ob_interval={shown}s)"
    assert math.isnan(vt.CollectorConfig(["a"], orderbook_interval_secs=float("nan")).orderbook_interval_secs)


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(market_ids="abc"), TypeError, "argument 'market_ids'"),
    (dict(market_ids=["a", 1]), TypeError, "argument 'market_ids'"),
    (dict(market_ids=["a"], exchange=None), TypeError, "argument 'exchange'"),
    (dict(market_ids=["a"], orderbook_interval_secs="5"), TypeError, "argument 'orderbook_interval_secs'"),
    (dict(market_ids=["a"], max_book_levels=1.5), TypeError, "argument 'max_book_levels'"),
    (dict(market_ids=["a"], max_book_levels=-1), OverflowError, "negative"),
    (dict(market_ids=["a"], db_path=3), TypeError, "argument 'db_path'"),
])
def test_config_refuses_wrong_kinds(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        vt.CollectorConfig(**kwargs)


def test_config_fields_are_writable_with_the_same_conversions():
    c = vt.CollectorConfig([])
    assert c.market_ids == []
    c.market_ids = ("x", "y")
    c.max_book_levels = 3
    c.db_path = ":memory:"
    assert (c.market_ids, c.max_book_levels, c.db_path) == (["x", "y"], 3, ":memory:")
    ids = c.market_ids
    ids.append("z")
    assert c.market_ids == ["x", "y"]  # a read is a copy
    with pytest.raises(TypeError, match="argument 'market_ids'"):
        c.market_ids = "xyz"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.exchange


def test_status_before_start_and_records_without_constructor(col):
    s = col.status()
    assert (s.is_running, s.uptime_secs, s.ob_snapshots_total, s.trades_total, s.metadata_updates_total,
            s.errors_total, s.last_error, s.markets_active, s.db_size_bytes) == (False, 0.0, 0, 0, 0, 0, "", 1, 0)
    assert repr(s) == "CollectorStatus(running=false, uptime=0s, obs=0, trades=0, errors=0)"
    for cls in (vt.CollectorStatus, vt.HistoricalTrade, vt.OHLCBar, vt.RewardConfig, vt.RewardMarket):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls(1, x=2)
        assert cls.__text_signature__ is None
    assert vt.RewardConfig.max_spread.__doc__ == "Maximum allowed spread to qualify for rewards."
    assert vt.RewardConfig.__doc__ == "Reward rate configuration for a single market."
    assert vt.HistoricalTrade.__doc__ == "A historical trade record."
    with pytest.raises(AttributeError):
        s.is_running = True


def test_collector_takes_a_copy_of_its_config(db_file):
    c = vt.CollectorConfig(["a", "b"], db_path=db_file)
    col = vt.Collector(c)
    c.market_ids = []
    c.db_path = ":memory:"
    assert col.status().markets_active == 2
    assert col.status().db_size_bytes > 0  # the file given at construction


def test_collector_refuses_other_objects_and_bad_paths(tmp_path):
    with pytest.raises(TypeError, match="argument 'config'"):
        vt.Collector(["a"])
    (tmp_path / "plain").write_text("x")  # a regular file where a directory is needed
    with pytest.raises(RuntimeError, match="^failed to open database: "):
        vt.Collector(vt.CollectorConfig(["a"], db_path=str(tmp_path / "plain" / "c.db")))


def test_db_size_of_a_removed_file_is_zero(db_file):
    import os
    col = vt.Collector(vt.CollectorConfig(["a"], db_path=db_file))
    assert col.status().db_size_bytes == os.path.getsize(db_file)
    os.remove(db_file)
    assert col.status().db_size_bytes == 0


# ---- the caller's writes and the queries ----

def test_record_orderbook_then_query_returns_exact_json(col):
    # Stored book texts come back parsed and re-written: 0.50 -> 0.5, the integer 100
    # stays an integer, blanks go; the real columns always carry a fraction.
    col.record_orderbook("m1", "polymarket", "[[0.50, 100], [0.49, 250.0]]", "[]", 0.5, 0.0, 0.0, 0.0,
                         1700000000.0)
    col.record_orderbook("m1", "polymarket", "[[0.51,1.5]]", "[[0.53,2.0]]", 0.51, 0.53, 0.52, 0.02, 1700000001)
    col.record_orderbook("other", "polymarket", "[]", "[]", 0, 0, 0, 0, 1700000000.5)
    assert col.query_orderbooks("m1") == (
        '[{"market_id":"m1","bids":[[0.5,100],[0.49,250.0]],"asks":[],"best_bid":0.5,"best_ask":0.0,'
        '"mid_price":0.0,"spread":0.0,"timestamp":1700000000.0},'
        '{"market_id":"m1","bids":[[0.51,1.5]],"asks":[[0.53,2.0]],"best_bid":0.51,"best_ask":0.53,'
        '"mid_price":0.52,"spread":0.02,"timestamp":1700000001.0}]')
    assert col.status().ob_snapshots_total == 3


def test_record_orderbook_odd_values(db_file):
    col = vt.Collector(vt.CollectorConfig(["m"], db_path=db_file))
    col.record_orderbook("m", "x", "not json", "", math.inf, 0.0, 0.0, 0.0, 5.0)
    assert rows(db_file, "SELECT bid_count, ask_count FROM orderbook_snapshots") == [(0, 0)]
    got = json.loads(col.query_orderbooks("m"))
    assert got == [{"market_id": "m", "bids": None, "asks": None, "best_bid": None, "best_ask": 0.0,
                    "mid_price": 0.0, "spread": 0.0, "timestamp": 5.0}]
    with pytest.raises(RuntimeError, match="^insert failed: "):
        col.record_orderbook("m", "x", "[]", "[]", math.nan, 0.0, 0.0, 0.0, 6.0)
    assert col.status().ob_snapshots_total == 1
    with pytest.raises(TypeError, match="argument 'best_ask'"):
        col.record_orderbook("m", "x", "[]", "[]", 0.0, "0.5", 0.0, 0.0, 6.0)


TRADES = json.dumps([
    {"trade_id": "t1", "price": 0.55, "size": 10, "side": "BUY", "timestamp": 1700000000},
    {"trade_id": "t2", "price": 0.56, "size": 5.5, "side": "SELL", "timestamp": 1700000001.5},
])


def test_record_trades_stores_each_trade_once_and_counts_new_rows(col):
    assert col.record_trades(TRADES, "m1", "polymarket") == 2
    # The same batch again: the store already holds both, nothing new is counted.
    assert col.record_trades(TRADES, "m1", "polymarket") == 0
    assert col.status().trades_total == 2
    assert col.query_trades("m1") == (
        '[{"trade_id":"t1","market_id":"m1","price":0.55,"size":10.0,"side":"BUY","timestamp":1700000000.0},'
        '{"trade_id":"t2","market_id":"m1","price":0.56,"size":5.5,"side":"SELL","timestamp":1700000001.5}]')
    # The same ids under another market are other trades.
    assert col.record_trades(TRADES, "m2", "polymarket") == 2


def test_record_trades_fallbacks(col):
    batch = json.dumps([{"price": "0.5", "size": 1, "timestamp": 3}, {"trade_id": 7, "size": 2, "timestamp": 4},
                        5, None, ["x"]])
    # Without a string id a trade is never a duplicate: each call stores them again.
    assert col.record_trades(batch, "m1", "x") == 5
    assert col.record_trades(batch, "m1", "x") == 5
    got = json.loads(col.query_trades("m1"))
    assert len(got) == 10
    assert {(t["trade_id"], t["price"], t["side"]) for t in got} == {("", 0.0, "")}
    assert sorted(t["timestamp"] for t in got) == [0.0] * 6 + [3.0, 3.0, 4.0, 4.0]
    assert col.record_trades("[]", "m1", "x") == 0
    assert col.status().trades_total == 10


@pytest.mark.parametrize("text", ["{}", '{"trade_id": "t"}', "not json", "[1,", "3"])
def test_record_trades_refuses_what_is_not_an_array(col, text):
    with pytest.raises(ValueError, match="^invalid JSON: "):
        col.record_trades(text, "m1", "x")
    assert col.query_trades("m1") == "[]"


def test_query_ranges_and_limits(col):
    batch = [{"trade_id": f"t{i}", "price": 0.5, "size": 1, "timestamp": ts} for i, ts in enumerate([30, 10, 20, 40])]
    col.record_trades(json.dumps(batch), "m1", "x")

    def stamps(**kw):
        return [t["timestamp"] for t in json.loads(col.query_trades("m1", **kw))]

    assert stamps() == [10.0, 20.0, 30.0, 40.0]
    assert stamps(start_ts=20, end_ts=30) == [20.0, 30.0]  # inclusive bounds
    assert stamps(limit=2) == [10.0, 20.0]  # the oldest rows
    assert stamps(start_ts=math.nan) == []
    assert stamps(start_ts=40, end_ts=10) == []
    assert stamps(limit=0) == []
    assert col.query_trades("nobody") == "[]"
    assert col.query_orderbooks("m1", 0.0, 1e300, 5) == "[]"


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(end_ts=None), TypeError, "argument 'end_ts'"),
    (dict(limit=-1), OverflowError, "out of range integral type conversion attempted"),
    (dict(limit=2 ** 32), OverflowError, "out of range integral type conversion attempted"),
    (dict(limit=1.5), TypeError, "argument 'limit'"),
    (dict(start_ts="0"), TypeError, "argument 'start_ts'"),
])
@pytest.mark.parametrize("method", ["query_trades", "query_orderbooks"])
def test_query_argument_errors(col, method, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        getattr(col, method)("m1", **kwargs)


def test_query_metadata_reads_the_stored_row(db_file):
    col = vt.Collector(vt.CollectorConfig(["m"], db_path=db_file))
    assert col.query_metadata("m") is None
    con = sqlite3.connect(db_file)
    con.execute("INSERT INTO market_metadata (market_id, exchange, name, question, neg_risk, status, volume, "
                "liquidity, rewards_json, updated_at) VALUES ('m', 'polymarket', 'N', 'Q \u00e9?', 1, 'open', 12, "
                "0.5, '{\"rate\": 1}', 1700000000.25)")
    con.commit()
    con.close()
    assert col.query_metadata("m") == (
        '{"market_id":"m","exchange":"polymarket","name":"N","question":"Q \u00e9?","description":"","slug":"",'
        '"yes_token_id":"","no_token_id":"","condition_id":"","neg_risk":true,"status":"open","volume":12.0,'
        '"liquidity":0.5,"expiry":"","rewards_json":"{\\"rate\\": 1}","created_at":"","updated_at":1700000000.25}')


def test_query_of_an_unreadable_column_fails_whole(db_file):
    col = vt.Collector(vt.CollectorConfig(["m"], db_path=db_file))
    con = sqlite3.connect(db_file)
    con.execute("INSERT INTO market_trades (trade_id, market_id, exchange, price, size, side, timestamp, recorded_at)"
                " VALUES ('a', 'm', 'x', 'cheap', 1, '', 1, 1)")
    con.commit()
    con.close()
    with pytest.raises(RuntimeError, match="^query failed: "):
        col.query_trades("m")


def test_purge_counts_rows_of_both_tables(col):
    col.record_trades(TRADES, "m1", "x")
    col.record_orderbook("m1", "x", "[]", "[]", 0, 0, 0, 0, 1.0)
    # Rows are judged by the time they were written, not by their own time stamps.
    assert col.purge() == 0
    assert col.purge(0.0) == 3
    assert col.query_trades("m1") == "[]" and col.query_orderbooks("m1") == "[]"
    assert col.purge(-1e9) == 0


# ---- run bookkeeping ----

def test_start_refusals(db_file):
    empty = vt.Collector(vt.CollectorConfig([], db_path=db_file))
    with pytest.raises(ValueError, match="^market_ids must not be empty$"):
        empty.start()
    assert not empty.status().is_running
    assert rows(db_file, "SELECT COUNT(*) FROM collector_runs") == [(0,)]

    col = vt.Collector(vt.CollectorConfig(["a"], db_path=db_file, **QUIET))
    col.stop()  # nothing to stop
    assert col.status().uptime_secs == 0.0
    col.start()
    try:
        with pytest.raises(RuntimeError, match="^collector is already running$"):
            col.start()
        assert col.status().is_running
    finally:
        col.stop()
    assert not col.status().is_running


def test_start_stop_twice_keeps_one_run_row(db_file):
    cfg = vt.CollectorConfig(["m1", "m2"], db_path=db_file, **QUIET)
    cfg.trade_poll_interval_secs = math.inf
    col = vt.Collector(cfg)
    col.start()
    col.record_orderbook("m1", "polymarket", "[]", "[]", 0, 0, 0, 0, 1.0)
    col.stop()
    first = rows(db_file, "SELECT run_id, started_at, ended_at FROM collector_runs")
    col.start()
    col.record_trades(TRADES, "m1", "polymarket")
    col.stop()
    got = rows(db_file, "SELECT run_id, started_at, ended_at, config_json, market_count, ob_snapshot_count, "
                        "trade_count FROM collector_runs")
    assert len(got) == 1
    run_id, started, ended, config_json, markets, obs, trades = got[0]
    assert len(run_id) == 36 and run_id == first[0][0]
    assert started == first[0][1]  # the first start's time stays
    assert ended >= first[0][2]  # the last stop's time
    assert config_json == ('{"market_ids":["m1","m2"],"exchange":"polymarket","ob_interval":3600.0,'
                           '"trade_interval":null,"metadata_interval":3600.0}')
    assert (markets, obs, trades) == (2, 1, 2)  # totals over both runs
    s = col.status()
    assert s.uptime_secs > 0 and not s.is_running


def test_released_while_running_finalises_its_run_row(db_file):
    col = vt.Collector(vt.CollectorConfig(["a"], db_path=db_file, **QUIET))
    col.start()
    col.record_trades(TRADES, "a", "polymarket")
    del col
    gc.collect()
    assert rows(db_file, "SELECT ended_at IS NOT NULL, market_count, trade_count FROM collector_runs") == [(1, 1, 2)]


def test_default_config_json(db_file):
    col = vt.Collector(vt.CollectorConfig(["a", "b"], db_path=db_file))
    col.start()
    col.stop()
    assert rows(db_file, "SELECT config_json FROM collector_runs") == [
        ('{"market_ids":["a","b"],"exchange":"polymarket","ob_interval":5.0,"trade_interval":10.0,'
         '"metadata_interval":300.0}',)]


def test_start_and_stop_are_logged(run_logged, tmp_path):
    r = run_logged(f"""
        import _vantrel as vt
        col = vt.Collector(vt.CollectorConfig(["a", "b"], db_path={str(tmp_path / "c.db")!r},
                                              orderbook_interval_secs=3600.0, trade_poll_interval_secs=3600.0,
                                              metadata_interval_secs=3600.0))
        col.start()
        col.stop()
        col.stop()
        print("run", col.status().is_running)
    """, log="_vantrel::collector=info")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    started = [l for l in lines if "collector started" in l]
    stopped = [l for l in lines if "collector stopped" in l]
    assert len(started) == 1 and len(stopped) == 1  # a second stop does nothing
    assert "_vantrel::collector" in started[0] and "markets=2" in started[0] and "run_id=" in started[0]
    assert "INFO" in started[0] and "run_id=" in stopped[0]
