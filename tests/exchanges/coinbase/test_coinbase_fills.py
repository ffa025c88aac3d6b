"""Coinbase fills and accounts as the venue lists them, on the stateful fake venue
(fakes/venues/coinbase.py): fills newest first across pages behind cursors, each entry with
its own entry id and trade type, sizes in the quote currency, maker and taker fills;
accounts over several pages. The engine's book ends as the venue's: over listings longer
than a page while fills arrive between polls, with a store and without, across a restart,
with threads trading, polling and canceling at once, and through amendments."""
import functools
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest
from coinbase.rest import RESTClient

import _vantrel as vt
import _vantrel_testing as vth
from coinbase_jwt import p256_key, sec1_pem
from exchanges.broker_kit import log_lines
from exchanges.restart_kit import (COINBASE_KEY_NAME, COINBASE_USD, RISK, VENUES, Matcher, assert_books_agree,
                                   engine, engine_positions, new_venue, order, venue_positions)
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import coinbase, param

BTC, ETH = VENUES["coinbase"].markets
TARGET = "_vantrel::exchanges::coinbase"
# The test namespace's own certificate authority, for the official client's HTTPS.
NAMESPACE_CA = "/etc/ssl/certs/ca-certificates.crt"


def sell(market, size):
    return vt.OrderRequest(market["id"], vt.Side.Long, vt.OrderSide.Sell, float(size), market["price"])


def storeless(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["coinbase"].engine(venue.url))


def join_all(threads, timeout=120.0):
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread did not end (deadlock?)"


def history(venue, count, at=None):
    """`count` fills of the account placed by no engine, a millisecond apart, buys and
    sales of both markets."""
    start = time.time() if at is None else at
    return [venue.add_history(m["id"], "sell" if i % 4 == 3 else "buy", 1 + i % 3, m["price"], at=start + i / 1000)
            for i, m in ((i, (BTC, ETH)[i % 2]) for i in range(count))]


# ---------------------------------------------------------------------------
# What each entry books, against the official client's reading of the same listing


@pytest.fixture
def client():
    c = RESTClient(api_key=COINBASE_KEY_NAME, api_secret=sec1_pem(p256_key()))
    c.session.verify = NAMESPACE_CA
    return c


def listed_by_client(client):
    """Every entry of the fill listing, read by the official client page after page."""
    out, cursor = [], None
    while True:
        page = client.get_fills(limit=100, cursor=cursor)
        out += page.fills
        cursor = getattr(page, "cursor", "")
        if not cursor:
            return out


def booked_as(entry):
    """What an entry of the client's model (orders_types.Fill) books, by hand: its size
    in the base currency (a size in dollars divided by the price), its side (a reversal's
    the other), its maker flag; a correction or a synthetic entry books nothing."""
    if entry.trade_type in ("CORRECTION", "SYNTHETIC"):
        return None
    size = float(entry.size) / float(entry.price) if str(entry.size_in_quote).lower() == "true" else float(entry.size)
    side = {"BUY": "Buy", "SELL": "Sell"}[entry.side]
    if entry.trade_type == "REVERSAL":
        side = {"Buy": "Sell", "Sell": "Buy"}[side]
    order_id = "" if entry.trade_type == "REVERSAL" else entry.order_id
    return (side, size, float(entry.price), entry.liquidity_indicator == "MAKER", order_id, entry.product_id)


def booked_id(entry):
    """The id an entry is booked under: its entry id; a reversal's, the trade and order it
    takes back (so that a trade taken back twice is taken back once)."""
    if entry.trade_type == "REVERSAL" and entry.trade_id:
        return f"reversal:{entry.trade_id}:{entry.order_id}"
    return entry.entry_id


def test_each_entry_books_what_the_official_client_reads_in_it(fake_https, tmp_path, client):
    # Buys listed with their size in dollars, every third fill the maker's, pages of 7.
    venue = FakeVenue(fake_https("api.coinbase.com"), tmp_path / "cb.json", coinbase, quote_sized=("buy",),
                      maker_every=3, page_size=7, usd=COINBASE_USD)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME,
                  exchange_secret=sec1_pem(p256_key()))
    history(venue, 10)
    for m, size in ((BTC, 2), (ETH, 5), (ETH, 1)):
        e.submit_order(order("coinbase", m, size))
    e.submit_order(sell(BTC, 1))
    venue.match(part=0.5)
    e.poll_fills()
    fills = venue.fills
    # The venue takes back a buy (its entry repeating the trade's id), and a sale (an id
    # of its own); corrects one fill and lists a synthetic one, which move its holdings.
    reversed_buy = next(f for f in fills if f["side"] == "buy" and f["symbol"] == ETH["id"])
    reversed_sale = next(f for f in fills if f["side"] == "sell")
    coinbase.adjust(venue, reversed_buy, "REVERSAL")
    coinbase.adjust(venue, reversed_sale, "REVERSAL", own_trade_id=True)
    correction = coinbase.adjust(venue, fills[0], "CORRECTION", qty=-0.5)
    synthetic = coinbase.adjust(venue, fills[1], "SYNTHETIC", qty=0.25)
    venue.match()
    e.poll_fills()
    e.poll_fills()

    expected = {booked_id(x): booked_as(x) for x in listed_by_client(client)}
    got = {f.fill_id: (str(f.order_side).split(".")[-1], f.size, f.price, f.is_maker, f.order_id, f.market_id)
           for f in e.recent_fills()}
    assert got == {k: v for k, v in expected.items() if v is not None}
    assert sum(v is None for v in expected.values()) == 2
    assert {v[3] for v in got.values()} == {True, False}  # makers and takers both
    # The reversals took back what they reversed; the two adjustments are the venue's
    # alone until sync_positions takes its holdings.
    held = venue_positions("coinbase", venue, without={correction["id"], synthetic["id"]})
    assert engine_positions(e) == pytest.approx(held)
    # The adjustments moved BTC by what its newest fills moved: a listing that apart from the
    # fills booked a moment ago reads as behind them, and is taken once they are older than
    # the engine allows listings to be apart (no allowance here).
    vth.set_listing_window(e, 0.0)
    assert e.sync_positions() == 2
    assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue))


ADJUSTED = {"fills": [
    # The same reversal listed again under an entry id of its own, its size written negative.
    {"entry_id": "r2", "trade_id": "t1", "order_id": "o1", "trade_type": "REVERSAL", "product_id": "SOL-USD",
     "side": "BUY", "price": "150", "size": "-2", "sequence_timestamp": "2024-05-17T14:03:13Z",
     "trade_time": "2024-05-17T14:03:09Z"},
    {"entry_id": "c1", "trade_id": "t1", "order_id": "o1", "trade_type": "CORRECTION", "product_id": "SOL-USD",
     "side": "BUY", "price": "150", "size": "0.5", "sequence_timestamp": "2024-05-17T14:03:12Z",
     "trade_time": "2024-05-17T14:03:09Z"},
    {"entry_id": "r1", "trade_id": "t1", "order_id": "o1", "trade_type": "REVERSAL", "product_id": "SOL-USD",
     "side": "BUY", "price": "150", "size": "2", "sequence_timestamp": "2024-05-17T14:03:11Z",
     "trade_time": "2024-05-17T14:03:09Z"},
    {"entry_id": "f1", "trade_id": "t1", "order_id": "o1", "trade_type": "FILL", "product_id": "SOL-USD",
     "side": "BUY", "price": "150", "size": "2", "sequence_timestamp": "2024-05-17T14:03:09Z",
     "trade_time": "2024-05-17T14:03:09Z"}], "cursor": ""}


def test_adjusted_entries_are_told_of_once(fake_http, run_logged):
    # A buy of 2 SOL, its reversal (repeating its trade id; listed twice, under two entry
    # ids, once with its size negative) and a correction, listed at every poll: the buy and
    # its reversal are booked once each, the correction never, and each adjustment is
    # logged once, at warn.
    venue = fake_http()
    venue.route("GET", "/v3/orders/historical/fills", resp(200, json=ADJUSTED))
    venue.route("GET", "/v3/orders/historical/batch", resp(200, json={"orders": [], "has_next": False}))
    r = run_logged(f"""
import _vantrel as vt
e = vt.Engine(**{VENUES["coinbase"].engine(venue.url + "/v3")!r})
print("BOOKED", [e.poll_fills() for _ in range(3)])
print("FILLS", [(f.fill_id, f.order_side == vt.OrderSide.Buy, f.size, f.order_id) for f in e.recent_fills()])
print("HELD", [p.size for p in e.positions() if p.size])
""", log="warn")
    assert r.returncode == 0, r.stderr
    assert "BOOKED [2, 0, 0]" in r.stdout, r.stdout
    # The buy, then its reversal: a sale of its size, under no order; the 2 SOL are gone.
    assert "FILLS [('f1', True, 2.0, 'o1'), ('reversal:t1:o1', False, 2.0, '')]" in r.stdout, r.stdout
    assert "HELD []" in r.stdout, r.stdout
    # The listing's newest entry first: the reversal as it was listed last, then the correction.
    lines = log_lines(r.stdout, TARGET)
    assert [ln.split(" entry_id=")[0] for ln in lines] == [
        "coinbase: fill reversed by the venue, booked back on the other side",
        "coinbase: adjusted fill entry not booked, sync_positions sets the position right"]
    assert 'entry_id="r2" trade_id="t1"' in lines[0] and 'trade_type="CORRECTION"' in lines[1]


# ---------------------------------------------------------------------------
# Listings longer than a page


# (page size, fills listed before the engine's first poll): the 12 fills in pages of
# 5, and more than the venue's page of 100.
LONG = [(5, 12), (100, 250)]


@pytest.mark.parametrize("page_size, listed", LONG)
@pytest.mark.parametrize("store", ["none", "store", "restart"])
def test_a_listing_longer_than_a_page_is_booked_whole_while_fills_arrive(fake_http, tmp_path, page_size, listed,
                                                                         store):
    venue = new_venue("coinbase", fake_http(), tmp_path, page_size=page_size)
    db = tmp_path / "long.db"
    history(venue, listed)
    e = storeless(venue) if store == "none" else engine("coinbase", venue, db)
    e.poll_fills()
    assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue))
    rng = random.Random(page_size)
    for poll in range(5):
        # The engine's own orders fill, and the account trades on its own, between polls.
        for _ in range(3):
            e.submit_order(order("coinbase", rng.choice([BTC, ETH]), rng.randint(1, 4)))
        venue.match(part=rng.choice([0.5, 1.0]))
        history(venue, 3)
        if store == "restart" and poll == 2:
            del e  # released: the venue cancels what rests, and goes on listing
            history(venue, page_size + 3)
            e = engine("coinbase", venue, db)
            e.recover_state()
        e.poll_fills()
        assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue)), poll
    if store != "none":
        assert_books_agree("coinbase", venue, e, db)  # each fill once
    assert len(venue.fills) > listed + 15
    # Caught up, a poll reads the newest page only.
    before = len(venue.requests_to("GET", "/orders/historical/fills"))
    history(venue, 2)
    assert e.poll_fills() == 2
    assert len(venue.requests_to("GET", "/orders/historical/fills")) == before + 1


def test_fills_over_many_polls_come_newest_first_and_none_is_skipped(fake_http, tmp_path):
    # 5,600 fills listed: one poll takes 5,000 (its bound), and fills made meanwhile are
    # booked by the next poll before the rest of the older ones.
    venue = new_venue("coinbase", fake_http(), tmp_path)
    db = tmp_path / "many.db"
    e = engine("coinbase", venue, db)
    start = time.time()
    venue.add_histories(BTC["id"], "buy", 1, BTC["price"], [start + i / 1000 for i in range(5600)])
    assert e.poll_fills() == 5000
    newer = history(venue, 4)
    assert e.poll_fills() == 604
    assert {f.order_id for f in e.recent_fills()} >= {f["order_id"] for f in newer}
    assert e.poll_fills() == 0
    assert_books_agree("coinbase", venue, e, db)


def _looping_fills(account, request):
    """The venue's fill listing, except that a page asked for by its cursor names that same
    cursor again (A -> A)."""
    answer = coinbase.fills(account, request)
    cursor = param(request, "cursor")
    body = json.loads(answer.body)
    if not cursor or not body["cursor"]:
        return answer
    return resp(200, json={**body, "cursor": cursor})


def test_a_looping_cursor_ends_the_walk_and_the_next_poll_books_the_rest(fake_http, tmp_path):
    # Buys only: a walk the loop cut books its newer part first.
    venue = new_venue("coinbase", fake_http(), tmp_path, page_size=5)
    e = storeless(venue)
    start = time.time()
    venue.add_histories(BTC["id"], "buy", 1, BTC["price"], [start + i / 1000 for i in range(12)])
    assert e.poll_fills() == 12
    path = venue.prefix + "/orders/historical/fills"
    venue.host.route("GET", path, functools.partial(_looping_fills, venue.account))
    made = venue.add_histories(ETH["id"], "buy", 2, ETH["price"], [time.time() + i / 1000 for i in range(13)])
    asked = len(venue.requests_to("GET", "/orders/historical/fills"))
    assert e.poll_fills() == 10  # two pages: the second names its own cursor again
    assert len(venue.requests_to("GET", "/orders/historical/fills")) == asked + 2
    venue.host.route("GET", path, functools.partial(coinbase.fills, venue.account))
    assert e.poll_fills() == 3  # from the first page; the rest below what was read
    assert {f["order_id"] for f in made} <= {f.order_id for f in e.recent_fills()}
    assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue))


@pytest.mark.parametrize("page_size", [1, 100])
def test_a_buy_and_its_sale_stamped_alike_leave_the_book_flat_with_their_profit(fake_http, tmp_path, page_size):
    # Listed newest first, the sale comes before the buy: booked in the order the venue
    # made them (a page apart, or on one page), the buy opens and the sale closes.
    venue = new_venue("coinbase", fake_http(), tmp_path, page_size=page_size)
    e = storeless(venue)
    at = time.time()
    venue.add_history(BTC["id"], "buy", 2, 100.0, at=at)
    venue.add_history(BTC["id"], "sell", 2, 110.0, at=at)
    assert e.poll_fills() == 2
    assert [f.order_side for f in e.recent_fills()] == [vt.OrderSide.Buy, vt.OrderSide.Sell]
    assert engine_positions(e) == {}
    # Less the venue's taker fee of 1.2 % on each fill: 2 x 100 x 0.012 and 2 x 110 x 0.012.
    assert e.status().total_realized_pnl == pytest.approx((110.0 - 100.0) * 2 - 2.4 - 2.64, abs=1e-9)


# ---------------------------------------------------------------------------
# Threads and amendments


def test_threads_trading_and_polling_end_with_the_venues_book(fake_http, tmp_path):
    # An account of 150 fills, a thread trading and two polling while the venue fills.
    venue = new_venue("coinbase", fake_http(), tmp_path)
    history(venue, 150)
    e = storeless(venue)
    done = threading.Event()
    errors = []

    def guarded(body):
        try:
            body()
        except Exception as x:  # noqa: BLE001 - reported below
            errors.append(repr(x))

    def trade():
        rng = random.Random(5)
        for _ in range(40):
            try:
                e.submit_order(order("coinbase", rng.choice([BTC, ETH]), rng.randint(1, 5)))
            except ValueError as x:
                assert "duplicate order" in str(x), str(x)
            time.sleep(0.005)

    def poll():
        while not done.is_set():
            e.poll_fills()

    traders = [threading.Thread(target=guarded, args=(trade,), daemon=True)]
    others = [threading.Thread(target=guarded, args=(poll,), daemon=True) for _ in range(2)]
    with Matcher(venue, every=0.005):
        for t in traders + others:
            t.start()
        join_all(traders)
    done.set()
    join_all(others)
    assert errors == []
    venue.match()  # the rest of every order
    for _ in range(2):
        e.poll_fills()
    assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue))
    assert e.open_orders() == [] and venue.open_orders == []


@pytest.mark.parametrize("filled, new_size, placed", [
    (6, None, 4.0),    # price only: what the venue left
    (6, 8.0, 2.0),     # a new size counts what filled
    (10, None, None),  # filled whole before the cancel: nothing is placed
])
def test_an_amendment_sizes_its_order_from_fills_past_the_first_page(fake_http, tmp_path, filled, new_size, placed):
    venue = new_venue("coinbase", fake_http(), tmp_path)
    e = storeless(venue)
    history(venue, 150)
    e.poll_fills()
    oid = e.submit_order(order("coinbase", ETH, 10))
    venue.fill(oid, filled)  # not polled yet
    try:
        new_id = e.amend_order(oid, new_price=3000.25, new_size=new_size)
    except RuntimeError as x:  # filled whole at the venue before the cancel reached it
        assert placed is None and "cancel rejected" in str(x), str(x)
        new_id = oid
        e.poll_fills()
    assert vth.engine_order(e, oid).filled_size == filled
    if placed is None:
        assert [o["id"] for o in venue.open_orders] == [] and new_id == oid
    else:
        (rest,) = venue.open_orders
        assert (rest["id"], rest["qty"]) == (new_id, placed)
    assert engine_positions(e) == pytest.approx(venue_positions("coinbase", venue))


def _slow_fills(account, marker, delay, request):
    """The venue's fill listing, each page answered after `delay` seconds; `marker` is
    made as a request arrives."""
    open(marker, "a").close()
    time.sleep(delay)
    return coinbase.fills(account, request)


def test_an_amendment_waits_for_a_walk_of_the_main_thread_without_holding_it_up(fake_http, tmp_path):
    # The main thread walks a slow listing of two pages; meanwhile another thread amends,
    # holding the interpreter lock on its venue calls. Its poll waits for the walk in
    # progress, and gives the lock up meanwhile: the walk's thread takes it to check for
    # signals between its waits, so both end (else the child runs into its time-out), and
    # the amendment sizes its order from the fill the walk found.
    venue = new_venue("coinbase", fake_http(), tmp_path, page_size=100)
    history(venue, 150)
    marker = tmp_path / "fills-asked"
    venue.host.route("GET", venue.prefix + "/orders/historical/fills",
                     functools.partial(_slow_fills, venue.account, str(marker), 0.3))
    code = f"""
import os, threading
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), **{VENUES["coinbase"].engine(venue.url)!r})
oid = e.submit_order(vt.OrderRequest("ETH-USD", vt.Side.Long, vt.OrderSide.Buy, 10.0, 3000.5))
print("PLACED", oid, flush=True)
input()
amended = []
def amend():
    while not os.path.exists({str(marker)!r}):
        pass
    amended.append(e.amend_order(oid, new_price=3000.25))
t = threading.Thread(target=amend)
t.start()
e.poll_fills()
t.join()
print("AMENDED", amended[0], flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env={**os.environ, "VANTREL_LOG": "error",
                                                                     "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        placed = child.stdout.readline().split()
        assert placed and placed[0] == "PLACED", child.stderr.read()
        venue.fill(placed[1], 4)  # before the amendment, on the listing's first page
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    new_id = out.split()[1]
    placed = {o["id"]: o["qty"] for o in venue.orders}  # the child's release canceled what rested
    assert placed[new_id] == 6.0


# ---------------------------------------------------------------------------
# Accounts


def test_accounts_are_read_over_every_page_under_the_products_fills_use(fake_http, tmp_path):
    # At most two accounts a page: BTC, ETH, SOL, ADA and USD over three pages.
    venue = new_venue("coinbase", fake_http(), tmp_path, accounts_page=2)
    e = storeless(venue)
    for symbol, qty in (("BTC-USD", 1), ("ETH-USD", 2), ("SOL-USD", 3), ("ADA-USD", 4)):
        venue.add_history(symbol, "buy", qty, 10.0, at=time.time())
    e.poll_fills()
    held = engine_positions(e)
    assert held == {("BTC-USD", "Long"): 1.0, ("ETH-USD", "Long"): 2.0, ("SOL-USD", "Long"): 3.0,
                    ("ADA-USD", "Long"): 4.0}
    venue.misreport_position("ADA", available_balance={"value": "2.5"})  # on the last page
    assert e.sync_positions() == 4
    # One asset, one market: the ADA the fills built is the ADA the listing holds.
    assert engine_positions(e) == {**held, ("ADA-USD", "Long"): 2.5}
    queries = [r.query for r in venue.requests_to("GET", "/accounts")]
    assert queries == ["limit=250", "limit=250&cursor=2", "limit=250&cursor=4"]


@pytest.mark.parametrize("faults", [["503"], ["garbage"], ["drop", "drop"]])
def test_an_account_listing_cut_after_its_first_page_changes_no_position(fake_http, tmp_path, faults):
    venue = new_venue("coinbase", fake_http(), tmp_path, accounts_page=2)
    e = storeless(venue)
    for symbol in ("BTC-USD", "ETH-USD", "SOL-USD"):
        venue.add_history(symbol, "buy", 1, 10.0, at=time.time())
    e.poll_fills()
    held = engine_positions(e)
    venue.misreport_position("SOL", available_balance={"value": "7"})
    venue.fault("positions_more", *faults)  # a dropped request is sent again once
    with pytest.raises(RuntimeError, match="^exchange error: coinbase: (account|position) "):
        e.sync_positions()
    assert engine_positions(e) == held
    assert e.sync_positions() == 3  # whole again: taken
    assert engine_positions(e)[("SOL-USD", "Long")] == 7.0
