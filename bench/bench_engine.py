"""Engine round trips: submit an order, tick its market, process the fill.

Our side is `_vantrel.Engine` with the default `RiskConfig` except the position,
notional and rate limits (raised so that a long run is not refused; the
duplicate-order window keeps its default of 1000 ms, so every order carries a
fingerprint of its own). The peer is the paper engine a careful Python
programmer would write for the same work per order:

- the same pre-trade checks in the same order, with the duplicate window kept as
  a dict of fingerprints and a deque of passes in time order (expired passes are
  popped from the front) and the same token-bucket rate limit;
- a random UUID (uuid4) per order as its provisional id, re-keyed under the
  venue's id once the venue accepts it, every order kept in one dict by id;
- a venue holding a dict of open orders per market, so that a tick visits the
  open orders of its market only and drops the finished ones;
- fills de-duplicated by id through a set bounded at 50,000 ids (a deque gives
  the oldest), positions per (market, side) with the average entry price,
  realized P&L and the portfolio notional, and the newest 1,000 fills kept.

Runs:
- building an order request from five positional arguments, against a Python
  class with __slots__ doing the same three checks;
- paper round trips at 10k, 100k and 1M, each order filled by the next tick;
- the order-book simulator with 1k and 100k orders resting in the ticked market
  (each tick walks them all; one new order per round trip crosses and fills);
- order entry alone (submit, the order rests), without a store at 10k and 100k and
  with one at 1k and 10k, against the same peer without and with its journal: with a
  store each order is journalled before its request leaves and again with the
  venue's answer (its provisional row, then its venue id), two commits that do not
  wait for the disk (synchronous = NORMAL);
- round trips with a store file against Python's sqlite3 doing the same inserts
  per round trip (the submit's two order events; the tick's fill and its order event
  in one transaction, which waits for the disk: synchronous = FULL) on a copy of the
  same schema with the same pragmas, at 300 and 3,000.

Before timing, both sides run the same short sequence and must end with the same
positions, fills and open orders.

Times are the best of k runs of the whole loop on fresh state, per round trip.

    python bench/bench_engine.py [--quick]
"""
import argparse
import collections
import math
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (sets the log level and BLAS threads before the module loads)

import _vantrel as vt  # noqa: E402

EPS = 2.220446049250313e-16
MARKETS = [f"m{i}" for i in range(50)]
RAISED = dict(max_position_per_market=1e12, max_portfolio_notional=1e12,
              rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1)


def risk_config():
    return vt.RiskConfig(**RAISED)


# ---------------------------------------------------------------------------
# the plain-Python peer


class PyOrder:
    __slots__ = ("id", "market_id", "side", "order_side", "price", "size", "filled", "remaining", "status",
                 "tif", "is_market", "created_at")

    def __init__(self, oid, market, side, order_side, price, size, status, now):
        self.id, self.market_id, self.side, self.order_side = oid, market, side, order_side
        self.price, self.size, self.filled, self.remaining = price, size, 0.0, size
        self.status, self.tif, self.is_market, self.created_at = status, "gtc", False, now


class PyEngine:
    """Risk checks, order store, fill processing and positions; the venue is pluggable."""

    def __init__(self, venue, journal=None, max_pos=1e12, max_notional=1e12, max_size=50.0, pmin=0.01,
                 pmax=0.99, max_dd=5.0, window=1.0, sustained=2**32 - 1, burst=2**32 - 1):
        self.venue, self.journal = venue, journal
        self.max_pos, self.max_notional, self.max_size = max_pos, max_notional, max_size
        self.pmin, self.pmax, self.max_dd, self.window = pmin, pmax, max_dd, window
        self.sustained, self.burst = sustained, burst
        self.tokens, self.last_refill = float(burst), time.monotonic()
        self.kill = False
        self.daily_pnl = self.baseline = 0.0
        self.fp_time = {}
        self.fp_queue = collections.deque()
        self.orders = {}
        self.open_count = 0
        self.positions = {}  # (market, side) -> [size, avg_entry, realized]
        self.notional = 0.0
        self.seen = set()
        self.seen_queue = collections.deque()
        self.recent = collections.deque(maxlen=1000)

    def market_size(self, m):
        p = self.positions
        return sum(p[k][0] for k in ((m, "yes"), (m, "no"), (m, "long")) if k in p)

    def check(self, m, side, order_side, size, price):
        if self.kill:
            raise ValueError("kill switch active")
        if not (self.pmin <= price <= self.pmax):
            raise ValueError("invalid price")
        if not (0 < size <= self.max_size):
            raise ValueError("invalid size")
        pos = self.market_size(m)
        projected = pos + size if order_side == "buy" else max(pos - size, 0.0)
        if projected > self.max_pos:
            raise ValueError("position limit")
        notional = self.notional + size * price if order_side == "buy" else max(self.notional - size * price, 0.0)
        if notional > self.max_notional:
            raise ValueError("notional limit")
        b, p = self.baseline, self.daily_pnl
        dd = (b - p) / abs(b) * 100 if abs(b) > EPS else (100.0 if p < -EPS else 0.0)
        if dd > self.max_dd:
            raise ValueError("drawdown")
        now = time.monotonic()
        q, seen_at = self.fp_queue, self.fp_time
        while q and now - q[0][0] >= self.window:
            then, old = q.popleft()
            if seen_at.get(old) == then:
                del seen_at[old]
        fp = (m, side, order_side, size, price)
        last = seen_at.get(fp)
        if last is not None and now - last < self.window:
            raise ValueError("duplicate order")
        seen_at[fp] = now
        q.append((now, fp))
        self.tokens = min(self.tokens + (now - self.last_refill) * self.sustained / 60.0, self.burst)
        self.last_refill = now
        if self.tokens < 1.0:
            raise ValueError("rate limit")
        self.tokens -= 1.0

    def submit(self, m, side, order_side, size, price):
        self.check(m, side, order_side, size, price)
        o = PyOrder(str(uuid.uuid4()), m, side, order_side, price, size, "new", time.time())
        self.orders[o.id] = o
        self.open_count += 1
        provisional = o.id
        if self.journal:
            self.journal.order_event(o, provisional)  # before the request leaves
        vid = self.venue.submit(m, side, order_side, size, price)
        del self.orders[o.id]
        o.id, o.status = vid, "submitted"
        self.orders[vid] = o
        if self.journal:
            self.journal.order_event(o, provisional)
        return vid

    def tick(self, m, mid):
        return self.process(self.venue.tick(m, mid))

    def process(self, fills):
        new = []
        for f in fills:
            if f[0] in self.seen:
                continue
            self.seen.add(f[0])
            self.seen_queue.append(f[0])
            new.append(f)
        if len(self.seen) > 50_000:
            for _ in range(min(10_000, len(self.seen_queue))):
                self.seen.discard(self.seen_queue.popleft())
        for f in new:
            _, oid, m, side, order_side, price, q, fee, _ = f
            key = (m, side)
            pos = self.positions.get(key)
            if order_side == "buy":
                if pos is None:
                    self.positions[key] = [q, price, -fee]
                    self.notional += q * price
                else:
                    total, before = pos[0] + q, pos[0] * pos[1]
                    pos[1] = (price * q + before) / total if total > 1e-10 else 0.0
                    pos[0] = total if total > 1e-10 else 0.0
                    pos[2] -= fee
                    self.notional += pos[0] * pos[1] - before
            o = self.orders.get(oid)
            if o is not None:
                o.filled += q
                o.remaining = max(o.size - o.filled, 0.0)
                if o.status not in ("canceled", "rejected"):
                    if o.remaining <= EPS:
                        o.status = "filled"
                        self.open_count -= 1
                    else:
                        o.status = "partially_filled"
            self.recent.append(f)
        if self.journal and new:
            self.journal.fills(new, self.orders)
        return len(new)


class PyPaperVenue:
    """Open orders in a dict per market; a tick fills what the mid reaches at the order's price."""

    def __init__(self, fee=0.001):
        self.open = collections.defaultdict(dict)
        self.n = self.fill_n = 0
        self.fee = fee

    def submit(self, m, side, order_side, size, price):
        self.n += 1
        vid = f"p{self.n}"
        self.open[m][vid] = PyOrder(vid, m, side, order_side, price, size, "accepted", time.time())
        return vid

    def tick(self, m, mid):
        book = self.open.get(m)
        if not book:
            return []
        now, fills = time.time(), []
        for vid, o in list(book.items()):
            if o.is_market or (o.order_side == "buy" and o.price >= mid) or (o.order_side == "sell" and o.price <= mid):
                q, price = o.remaining, (mid if o.is_market else o.price)
                self.fill_n += 1
                fills.append((f"paper_fill_{self.fill_n}", vid, m, o.side, o.order_side, price, q,
                              self.fee * q * price, now))
                o.filled += q
                o.remaining = max(o.size - o.filled, 0.0)
                o.status = "filled" if o.remaining <= EPS else "partially_filled"
            if o.status == "filled" or o.is_market or o.tif in ("fok", "fak"):
                del book[vid]
        return fills


class PyBookVenue(PyPaperVenue):
    """Open orders in a dict per market, each walking the market's ask or bid levels at a tick."""

    def __init__(self, fee=0.001):
        super().__init__(fee)
        self.books = {}  # market -> (bids, asks, offset)

    def update_book(self, m, bids, asks):
        offset = self.books[m][2] if m in self.books else 0.0
        self.books[m] = (list(bids), list(asks), offset)

    def submit(self, m, side, order_side, size, price):
        self.n += 1
        vid = f"bs{self.n}"
        self.open[m][vid] = PyOrder(vid, m, side, order_side, price, size, "accepted", time.time())
        return vid

    def tick(self, m, mid=None):
        book, entry = self.open.get(m), self.books.get(m)
        if not book or entry is None:
            return []
        bids, asks, offset = entry
        now, fills = time.time(), []
        for vid, o in list(book.items()):
            buy = o.order_side == "buy"
            levels = asks if buy else bids
            if levels and o.remaining > EPS:
                left, taken, cost = o.remaining, 0.0, 0.0
                for p, s in levels:
                    a = p + offset if buy else p - offset
                    if not o.is_market and (a > o.price if buy else a < o.price):
                        break
                    q = min(left, s)
                    if q <= EPS:
                        continue
                    taken += q
                    cost += a * q
                    left -= q
                    if left <= EPS:
                        break
                if taken > EPS and not (o.tif == "fok" and o.remaining - taken > EPS):
                    price = cost / taken
                    self.fill_n += 1
                    fills.append((f"bs_fill_{self.fill_n}", vid, m, o.side, o.order_side, price, taken,
                                  self.fee * taken * price, now))
                    o.filled += taken
                    o.remaining = max(o.size - o.filled, 0.0)
                    o.status = "filled" if o.remaining <= EPS else "partially_filled"
            if o.status == "filled" or o.is_market or o.tif in ("fok", "fak"):
                del book[vid]
        return fills


class PyJournal:
    """The same inserts as the engine's store, through Python's sqlite3, one commit per
    write: order events without waiting for the disk, fills waiting for it (the
    setting, and the checkpoint bound with it, changed only when it differs)."""

    ORDER_EVENT = ("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, "
                   "remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, "
                   "recorded_at, provisional_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
    FILL = ("INSERT OR IGNORE INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
            "timestamp, token_id, exchange, inserted_at, multiplier, is_maker) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
    PRAGMAS = ["PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA cache_size = -8000",
               "PRAGMA busy_timeout = 5000", "PRAGMA temp_store = MEMORY", "PRAGMA mmap_size = 0"]

    def __init__(self, path):
        self.con = sqlite3.connect(path, isolation_level=None)
        for p in self.PRAGMAS:
            self.con.execute(p)
        self.flush = True

    def _flush(self, flush):
        if flush != self.flush:
            self.con.execute("PRAGMA synchronous = FULL" if flush else "PRAGMA synchronous = NORMAL")
            self.con.execute("PRAGMA wal_autocheckpoint = 1000" if flush else "PRAGMA wal_autocheckpoint = 16384")
            self.flush = flush

    def _event(self, o, provisional=None):
        return (o.id, o.market_id, o.side, o.order_side, o.price, o.size, o.filled, o.remaining, "limit",
                o.tif, o.status, None, "paper", o.created_at, time.time(), provisional)

    def order_event(self, o, provisional=None):
        self._flush(False)
        self.con.execute(self.ORDER_EVENT, self._event(o, provisional))  # autocommit: one transaction

    def fills(self, fills, orders):
        c = self.con
        self._flush(True)
        c.execute("BEGIN IMMEDIATE")
        for fid, oid, m, side, order_side, price, q, fee, ts in fills:
            c.execute(self.FILL, (fid, oid, m, side, order_side, price, q, fee, ts, None, "paper", time.time(),
                                  1.0, 0))
            o = orders.get(oid)
            if o is not None:
                c.execute(self.ORDER_EVENT, self._event(o))
        c.execute("COMMIT")

    def close(self):
        self.con.close()


class PyRequest:
    """The order request as a Python class: the same fields, defaults and checks."""

    __slots__ = ("market_id", "side", "order_side", "size", "price", "order_type", "time_in_force", "post_only",
                 "token_id", "neg_risk")

    def __init__(self, market_id, side, order_side, size, price, order_type="limit", time_in_force="gtc",
                 post_only=True, token_id=None, neg_risk=False):
        if not market_id:
            raise ValueError("market_id must not be empty")
        if not (0.0 <= price < math.inf):
            raise ValueError(f"invalid price: {price} (must be finite and >= 0)")
        if not (0.0 < size < math.inf):
            raise ValueError(f"invalid size: {size} (must be finite and > 0)")
        self.market_id, self.side, self.order_side, self.size, self.price = market_id, side, order_side, size, price
        self.order_type, self.time_in_force, self.post_only = order_type, time_in_force, post_only
        self.token_id, self.neg_risk = token_id, neg_risk


# ---------------------------------------------------------------------------
# the loops


def store_copies(d):
    """A function giving, at every call, a new store file in `d` holding the store's schema
    (made once), for both sides' runs."""
    schema = os.path.join(d, "schema.db")
    vt.Engine(db_path=schema)
    runs = [0]

    def fresh_path():
        runs[0] += 1
        path = os.path.join(d, f"run{runs[0]}.db")
        shutil.copyfile(schema, path)
        return path

    return fresh_path


def ours_paper(e, n):
    req, submit, tick = vt.OrderRequest, e.submit_order, e.tick
    yes, buy = vt.Side.Yes, vt.OrderSide.Buy
    for i in range(n):
        m = MARKETS[i % 50]
        submit(req(m, yes, buy, 1.0 + i * 1e-6, 0.50 + (i % 7) * 0.001))
        tick(m, 0.50)


def peer_paper(p, n):
    submit, tick = p.submit, p.tick
    for i in range(n):
        m = MARKETS[i % 50]
        submit(m, "yes", "buy", 1.0 + i * 1e-6, 0.50 + (i % 7) * 0.001)
        tick(m, 0.50)


# Order entry alone: buys below the mid of every tick, so they rest (no tick runs).
def ours_entry(e, n):
    req, submit = vt.OrderRequest, e.submit_order
    yes, buy = vt.Side.Yes, vt.OrderSide.Buy
    for i in range(n):
        submit(req(MARKETS[i % 50], yes, buy, 1.0 + i * 1e-6, 0.30 + (i % 7) * 0.001))


def peer_entry(p, n):
    submit = p.submit
    for i in range(n):
        submit(MARKETS[i % 50], "yes", "buy", 1.0 + i * 1e-6, 0.30 + (i % 7) * 0.001)


BIDS = [(0.49 - 0.01 * k, 10.0) for k in range(20)]
ASKS = [(0.50 + 0.01 * k, 10.0) for k in range(20)]


def resting_prices(r):
    # Buy limits below the best ask: they rest and are walked at every tick.
    return [(0.30 + 0.15 * (k % 100) / 100, 1.0 + k * 1e-5) for k in range(r)]


def ours_book_setup(r):
    e = vt.Engine(risk_config=risk_config(), exchange_type="book_sim")
    e.update_book("m", BIDS, ASKS)
    for price, size in resting_prices(r):
        e.submit_order(vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, size, price))
    return e


def peer_book_setup(r):
    venue = PyBookVenue()
    venue.update_book("m", BIDS, ASKS)
    p = PyEngine(venue)
    for price, size in resting_prices(r):
        p.submit("m", "yes", "buy", size, price)
    return p


def ours_book(e, n):
    req, submit, tick = vt.OrderRequest, e.submit_order, e.tick
    yes, buy = vt.Side.Yes, vt.OrderSide.Buy
    for i in range(n):
        submit(req("m", yes, buy, 1.0 + i * 1e-6, 0.50))
        tick("m", 0.0)


def peer_book(p, n):
    submit, tick = p.submit, p.tick
    for i in range(n):
        submit("m", "yes", "buy", 1.0 + i * 1e-6, 0.50)
        tick("m", 0.0)


def cross_check():
    """Both sides do the same work: same fills, positions and open orders after the same orders."""
    for m, size, price in [("m1", 1.0, 0.5), ("", 1.0, 0.5), ("m", 0.0, 0.5), ("m", 1.0, -0.01), ("m", math.nan, 0.5)]:
        outcomes = []
        for make, sides in ((vt.OrderRequest, (vt.Side.Yes, vt.OrderSide.Buy)), (PyRequest, ("yes", "buy"))):
            try:
                r = make(m, *sides, size, price)
                outcomes.append((r.market_id, r.size, r.price, r.post_only, r.token_id, r.neg_risk))
            except ValueError as e:
                outcomes.append(str(e).split(":")[0])
        assert outcomes[0] == outcomes[1], f"request checks differ: {outcomes}"
    n = 2_000
    e = vt.Engine(risk_config=risk_config())
    p = PyEngine(PyPaperVenue())
    ours_paper(e, n)
    peer_paper(p, n)
    ours_pos = sorted((x.market_id, round(x.size, 9), round(x.avg_entry_price, 12)) for x in e.positions())
    peer_pos = sorted((m, round(v[0], 9), round(v[1], 12)) for (m, _), v in p.positions.items())
    assert ours_pos == peer_pos, "paper: positions differ"
    assert e.status().open_orders == p.open_count == 0
    assert [f.fill_id for f in e.recent_fills()] == [f[0] for f in p.recent]
    r = 300
    e, p = ours_book_setup(r), peer_book_setup(r)
    ours_book(e, 200)
    peer_book(p, 200)
    assert e.status().open_orders == p.open_count == r, "book_sim: resting orders differ"
    assert [(f.fill_id, f.price, f.size) for f in e.recent_fills()] == [(f[0], f[5], f[6]) for f in p.recent]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    args = ap.parse_args()
    cross_check()

    harness.header("engine: building an order request (five positional arguments)")
    names = {"req": vt.OrderRequest, "py_req": PyRequest, "yes": vt.Side.Yes, "buy": vt.OrderSide.Buy}
    harness.compare_stmt("OrderRequest(m, side, order_side, size, price)", 1, "req('m1', yes, buy, 1.0, 0.5)",
                         "py_req('m1', 'yes', 'buy', 1.0, 0.5)", "Python __slots__", names,
                         number=200_000 if not args.quick else 50_000)

    harness.header("engine: paper submit + tick round trips (default RiskConfig, limits raised)")
    sizes = [(10_000, 5), (100_000, 3), (1_000_000, 3)] if not args.quick else [(10_000, 3), (100_000, 1)]
    for n, k in sizes:
        ours = harness.best_of(lambda e: ours_paper(e, n), k, setup=lambda: vt.Engine(risk_config=risk_config()))
        peer = harness.best_of(lambda p: peer_paper(p, n), k, setup=lambda: PyEngine(PyPaperVenue()))
        harness.report("paper round trip", n, ours / n, peer / n, "plain Python", "per round trip")
        print(f"    {n / ours:>12,.0f} round trips/s   plain Python {n / peer:>10,.0f}/s")

    harness.header("engine: order-book simulator round trips with resting orders in the ticked market")
    for r, n, k in ([(1_000, 2_000, 3), (100_000, 100, 3)] if not args.quick else [(1_000, 500, 1)]):
        ours = harness.best_of(lambda e: ours_book(e, n), k, setup=lambda: ours_book_setup(r))
        peer = harness.best_of(lambda p: peer_book(p, n), k, setup=lambda: peer_book_setup(r))
        harness.report(f"book_sim round trip, {r:,} resting", n, ours / n, peer / n, "plain Python",
                       "per round trip")

    with tempfile.TemporaryDirectory() as d:
        fresh_path = store_copies(d)

        def ours_store_setup():
            return vt.Engine(risk_config=risk_config(), db_path=fresh_path())

        class PeerWithJournal:
            def __init__(self):
                self.journal = PyJournal(fresh_path())
                self.engine = PyEngine(PyPaperVenue(), journal=self.journal)

            def __del__(self):
                self.journal.close()

        harness.header("engine: order entry (paper submit, the order rests), without a store and with one")
        for n, k in ([(10_000, 5), (100_000, 3)] if not args.quick else [(10_000, 2)]):
            ours = harness.best_of(lambda e: ours_entry(e, n), k, setup=lambda: vt.Engine(risk_config=risk_config()))
            peer = harness.best_of(lambda p: peer_entry(p, n), k, setup=lambda: PyEngine(PyPaperVenue()))
            harness.report("order entry, no store", n, ours / n, peer / n, "plain Python", "per order")
            print(f"    {n / ours:>12,.0f} orders/s   plain Python {n / peer:>10,.0f}/s")
        for n, k in ([(1_000, 3), (10_000, 2)] if not args.quick else [(500, 1)]):
            ours = harness.best_of(lambda e: ours_entry(e, n), k, setup=ours_store_setup)
            peer = harness.best_of(lambda p: peer_entry(p.engine, n), k, setup=PeerWithJournal)
            harness.report("order entry + store (no flush)", n, ours / n, peer / n, "Python sqlite3", "per order")
            print(f"    {n / ours:>12,.0f} orders/s   Python sqlite3 {n / peer:>8,.0f}/s")

        harness.header("engine: paper round trips with a store file (fills flushed) vs Python sqlite3")
        for n, k in ([(300, 2), (3_000, 2)] if not args.quick else [(100, 1)]):
            ours = harness.best_of(lambda e: ours_paper(e, n), k, setup=ours_store_setup)
            peer = harness.best_of(lambda p: peer_paper(p.engine, n), k, setup=PeerWithJournal)
            harness.report("paper round trip + store", n, ours / n, peer / n, "Python sqlite3", "per round trip")
            print(f"    {n / ours:>12,.0f} round trips/s   Python sqlite3 {n / peer:>8,.0f}/s")


if __name__ == "__main__":
    main()
