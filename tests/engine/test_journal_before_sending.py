"""With a store, every order is journalled before its request leaves: a row of status
new under its provisional id, with its venue, market, sides, size and price; the row
that records the venue's answer names that provisional id, so the journal lists the
order once, under the venue's id. Order rows commit without a disk flush; a commit that
holds a fill flushes, as every commit did.

The venue is a probe venue registered as "kalshi" (test-only hook) on a fake whose order
route reads the store from the fakes' process at the moment the request arrives, and
answers only when the journal already holds the order's provisional row."""
import sqlite3

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine, OrderSide, OrderStatus, Quote, Side
from engine_helpers import buy
from fakes import resp

RISK = vt.RiskConfig(dedup_window_ms=1)
UNANSWERED = ("SELECT order_id FROM order_events WHERE status = 'new' AND provisional_id = order_id "
              "AND order_id NOT IN (SELECT provisional_id FROM order_events "
              "WHERE provisional_id IS NOT NULL AND provisional_id != order_id)")


def journalled_first(path):
    """An order route that places the order only when the store already holds its
    provisional row (venue, market, side, price and size as sent), and names it by that
    row's id ("v-" + provisional id); else it refuses the order, saying what it found."""
    def answer(request):
        import json

        b = json.loads(request.body)
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            rows = con.execute(UNANSWERED + " AND exchange = 'kalshi' AND market_id = ? AND order_side = ? "
                               "AND price = ? AND size = ?",
                               (b["market"], b["side"], b["price"], b["size"])).fetchall()
        finally:
            con.close()
        if len(rows) != 1:
            return resp(400, json={"error": f"{len(rows)} provisional rows for {b}"})
        return resp(200, json={"id": "v-" + rows[0][0]})
    return answer


@pytest.fixture
def probe(fake_http, tmp_path):
    """paper (primary) and the probe venue "kalshi", journalled to a store."""
    path = str(tmp_path / "sent.db")
    venue = fake_http()
    venue.route("POST", "/orders", journalled_first(path))
    venue.route("DELETE", "/orders/", resp(200, json={}), prefix=True)
    venue.route("GET", "/fills", resp(200, json=[]))
    e = Engine(db_path=path, risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key")
    return e, path, venue


def rows(path, sql, *args):
    with sqlite3.connect(path) as c:
        return c.execute(sql, args).fetchall()


def stop_loss_fired(e):
    e.process_fill(vt.Fill("f-held", "ext", "m1", Side.Yes, OrderSide.Buy, 0.5, 3.0, exchange="kalshi"))
    e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 3.0, 0.40, exchange="kalshi")
    assert e.check_contingent_triggers("m1", 0.35) == 1
    return [o.id for o in e.open_orders()]


def amended(e):
    old = e.submit_order(buy("m1", 4.0, 0.45), exchange="kalshi")
    return [e.amend_order(old, new_price=0.44, new_size=5.0)]


# Every road that sends an order: what it returns (or a call that gives the ids placed).
ROADS = {
    "submit_order": lambda e: [e.submit_order(buy("m1", 2.0, 0.45), exchange="kalshi")],
    "submit_market_order": lambda e: [e.submit_market_order("m1", Side.No, OrderSide.Buy, 2.0, exchange="kalshi")],
    "submit_quotes": lambda e: e.submit_quotes("m1", [Quote(0.40, 0.50, 3.0), Quote(0.41, 0.49, 1.0)], Side.Yes,
                                               exchange="kalshi"),
    "submit_bracket": lambda e: [e.submit_bracket(buy("m1", 2.0, 0.45), 0.30, 0.60, exchange="kalshi")[0]],
    "stop_loss": stop_loss_fired,
    "submit_order_smart": lambda e: [e.submit_order_smart(buy("m1", 2.0, 0.45), fallback_exchange="kalshi")],
    "execute_parity_arb": lambda e: list(e.execute_parity_arb("m1", "kalshi", 0.45, 0.48, 2.0)),
    "amend_order": amended,
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_every_road_journals_its_order_before_the_request(probe, road):
    e, path, venue = probe
    ids = ROADS[road](e)
    assert ids and all(i.startswith("v-") for i in ids), ids  # the venue found each order's row first
    # Each venue id's row names the provisional row it replaces; no order is listed twice.
    for venue_id in ids:
        assert rows(path, "SELECT status, provisional_id FROM order_events WHERE order_id = ? ORDER BY id LIMIT 1",
                    venue_id) == [("submitted", venue_id[2:])]
    assert rows(path, UNANSWERED) == []
    assert set(ids) <= set(e.db_open_order_ids())
    assert len(e.db_open_order_ids()) == len(set(e.db_open_order_ids()))


def test_an_amendment_journals_its_old_orders_end_with_the_new_order(probe):
    e, path, venue = probe
    old = e.submit_order(buy("m1", 4.0, 0.45), exchange="kalshi")
    new = e.amend_order(old, new_price=0.44)
    # Before the new order's request: the old order canceled ("amended": its cancel went
    # through), then the new order's provisional row; then the new order's answer.
    history = rows(path, "SELECT order_id, status, status_reason, price, size FROM order_events ORDER BY id")
    uuid = new[2:]
    assert history[-4:-1] == [(old, "canceled", "amended", 0.45, 4.0), (uuid, "new", None, 0.44, 4.0),
                              (new, "submitted", None, 0.44, 4.0)]
    assert e.db_open_order_ids() == [new]


def test_a_refused_order_ends_its_provisional_row(probe):
    e, path, venue = probe
    venue.route("POST", "/orders", resp(400, json={"error": "market halted"}))
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(buy("m1", 2.0, 0.45), exchange="kalshi")
    (uuid, status), = rows(path, "SELECT order_id, status FROM order_events WHERE id = (SELECT MIN(id) "
                                 "FROM order_events)")
    assert status == "new"
    assert rows(path, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id", uuid) == [("new",),
                                                                                                   ("rejected",)]
    assert e.db_open_order_ids() == []


def test_an_amendment_whose_new_order_is_refused_lists_neither(probe):
    e, path, venue = probe
    old = e.submit_order(buy("m1", 4.0, 0.45), exchange="kalshi")
    venue.route("POST", "/orders", resp(400, json={"error": "market halted"}))
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.amend_order(old, new_price=0.44)
    assert vth.engine_order(e, old).status == OrderStatus.Canceled
    assert e.db_open_order_ids() == []


def test_order_rows_commit_without_a_flush_and_fill_commits_flush(tmp_path):
    e = Engine(db_path=str(tmp_path / "flush.db"))
    disk, system = vth.store_commits(e)
    e.submit_order(buy("m1", 5.0, 0.40))
    e.submit_order(buy("m2", 5.0, 0.40))
    oid = e.submit_order(buy("m3", 5.0, 0.40))
    # Two order commits per order (before its request, its answer), none flushed.
    assert vth.store_commits(e) == (disk, system + 6)
    e.cancel(oid)
    assert vth.store_commits(e) == (disk, system + 7)
    assert e.tick("m1", 0.40) == 1  # the fill and its order's row: one flushed commit
    assert vth.store_commits(e) == (disk + 1, system + 7)
    e.submit_order(buy("m4", 5.0, 0.40))
    assert vth.store_commits(e) == (disk + 1, system + 9)
    e.snapshot_positions()  # every other write waits for the disk as before
    assert vth.store_commits(e)[0] == disk + 2
    assert vth.store_commits(Engine()) is None


def test_without_a_store_nothing_is_journalled(fake_http):
    venue = fake_http()
    venue.route("POST", "/orders", resp(200, json={"id": "v1"}))
    e = Engine(risk_config=RISK)
    vth.attach_probe_venue(e, "kalshi", venue.url, "key")
    assert e.submit_order(buy("m1", 2.0, 0.45), exchange="kalshi") == "v1"
    assert e.db_open_order_ids() == [] and e.db_open_orders() == []


def test_db_open_orders_gives_an_unanswered_order_with_its_venue_and_market(tmp_path):
    """A store whose last order never got its answer (the process ended during the
    request; written here as the engine writes it) lists that order under its
    provisional id, status New, with its venue, market, sides, price and size."""
    path = str(tmp_path / "crashed.db")
    e = Engine(db_path=path)
    placed = e.submit_order(buy("m1", 3.0, 0.42))
    del e
    with sqlite3.connect(path) as c:
        c.execute("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, "
                  "remaining_size, order_type, time_in_force, status, exchange, created_at, recorded_at, "
                  "provisional_id) VALUES ('u-1', 'm2', 'no', 'sell', 0.61, 7.0, 0.0, 7.0, 'limit', 'gtc', 'new', "
                  "'kalshi', 1.0, 1.0, 'u-1')")
    e = Engine(db_path=path)
    assert sorted(e.db_open_order_ids()) == ["u-1"]  # the paper order was canceled at the release
    (o,) = e.db_open_orders()
    assert (o.id, o.exchange, o.market_id, o.side, o.order_side, o.price, o.size, o.status) == \
        ("u-1", "kalshi", "m2", Side.No, OrderSide.Sell, 0.61, 7.0, OrderStatus.New)
    assert placed not in e.db_open_order_ids()
