"""A stateful fake venue: one account's orders and fills, kept in a state file
(fakes/state.py) and served on a fake host through a venue adapter (fakes/venues/)
that speaks one venue's routes and shapes, with faults on demand.

    from fakes.venue import FakeVenue
    from fakes.venues import alpaca

    venue = FakeVenue(fake_http(), tmp_path / "venue.json", alpaca)
    engine = vt.Engine(exchange_type="alpaca", ..., api_url=venue.url)
    engine.submit_order(...)            # the venue books the order (venue.open_orders)
    venue.match(part=0.5)               # every open order gets a fill of half its rest
    venue.fault("fills", "garbage", "drop")   # the next two fill requests fail that way
    venue.fills, venue.positions()      # the venue's own records

The handlers run in the fakes' process and read and write the same state file as the
test, so the venue keeps its account while engines come and go (and are killed).
"""
from __future__ import annotations

import functools
import importlib
import math
import multiprocessing
import random
import threading
import time

from fakes.server import Resp, resp
from fakes.state import FileState, MemoryState
from fakes.venues import AT_MARK, all_marks, average_cost, mark_in, mark_name, net_positions, reaches  # noqa: F401 (AT_MARK: the adapters')

HANG_SECS = 3600.0  # a hang without a length: the hub's stop (end of the test) ends it
GARBAGE = "<html><body><h1>502 Bad Gateway</h1></body></html>"
FAULTS = ("drop", "hang[:secs]", "done_drop", "done_hang[:secs]", "done_<status>", "late:secs", "<status>[:bytes]",
          "garbage[:bytes]", "json:<text>", "empty", "match_first", "match_after", "pass")


def huge_json(size: int) -> str:
    """A JSON object of about `size` bytes, a line break first: one error text that long."""
    return '\n{"error":"' + "x" * size + '"}'


def huge_garbage(size: int) -> str:
    """About `size` bytes that are no JSON: a string that never ends, which a parser's
    error quotes whole."""
    return '{"id":"' + "x" * size


def now_ms_time() -> float:
    """The venue's clock, in whole milliseconds (as the venues write their times)."""
    return math.floor(time.time() * 1000.0) / 1000.0


# ---------------------------------------------------------------------------
# The account (plain functions over the state dict, run under the state's lock)


def _new_order(s, symbol, side, qty, price, outcome, client_id, adapter, t, order_id=None):
    s["seq"] += 1
    n = s["seq"]
    order = {"id": order_id or adapter.order_id(n), "n": n, "symbol": symbol, "side": side, "outcome": outcome,
             "qty": qty, "price": price, "filled": 0.0, "status": "open", "time": t, "client_id": client_id}
    s["orders"][order["id"]] = order
    return order


def _add_fill(s, order, qty, price, t, adapter, liquidity="taker", raw=None):
    s["seq"] += 1
    n = s["seq"]
    order["filled"] = min(order["qty"], order["filled"] + qty)
    if order["filled"] >= order["qty"] - 1e-9:
        order["filled"] = order["qty"]
        order["status"] = "filled"
    fill = {"n": n, "order_id": order["id"], "symbol": order["symbol"], "side": order["side"],
            "outcome": order["outcome"], "qty": qty, "price": price, "time": t, "liquidity": liquidity,
            "cum": order["filled"], "leaves": order["qty"] - order["filled"], "order_status": order["status"]}
    fill["id"] = adapter.fill_id(n, fill)
    if raw:
        fill["raw"] = raw
    if s.get("listing_lags"):
        fill["unlisted"] = True
    if s.get("positions_lag"):
        fill["uncounted"] = True
    s["fills"].append(fill)
    _moved(s, adapter, fill)
    return fill


def _moved(s, adapter, record):
    """What the venue does once a fill or an adjustment moved a position: the adapter's
    `position_moved(state, record)` (Hyperliquid cancels the reduce-only orders it leaves with
    nothing to reduce)."""
    hook = getattr(adapter, "position_moved", None)
    if hook is not None:
        hook(s, record)


def execute_at_once(s, order, qty, adapter, t=None, price=None):
    """An order that may not rest, as the venues execute one: `qty` of it (none when 0) is
    filled at once at `price` (its own when None), and the venue cancels the rest (its fill
    then says so, as Alpaca's activity does: the one event). Returns the fill, or None."""
    t = now_ms_time() if t is None else t
    qty = min(qty, order["qty"] - order["filled"])  # a match between its booking and now took the rest
    fill = _add_fill(s, order, qty, order["price"] if price is None else price, t, adapter) if qty > 0 else None
    if order["status"] == "open":
        order.update(status="canceled", ended=t)
        if fill is not None:
            fill["order_status"] = "canceled"
    return fill


def book_depth(s, options, key) -> float:
    """What the book of the market `key` holds at its mark for one order to take: the `depth`
    option's ({symbol: quantity}; one set while the venue runs, FakeVenue.set_option, over the
    one it started with), each order meeting it whole; without one, all it asks for."""
    changed = s.get("options") or {}
    depth = ((changed["depth"] if "depth" in changed else options.get("depth")) or {}).get(str(key))
    return math.inf if depth is None else float(depth)


def take_at_mark(s, order, adapter, options, key=None, whole=False):
    """An order whose limit reaches its market's mark (a buy's at or above it, a sale's at or
    below it) trades at once against the book there, as the taker, at the mark: as much of its
    rest as the book holds (`book_depth`), none when `whole` and the book holds less (a
    fill-or-kill order). What is left stays open: the caller rests it, or the venue cancels
    it. `key`: the name the market's mark is kept under (the order's symbol when None).
    Returns the fill, or None."""
    key = order["symbol"] if key is None else key
    mark = mark_in(s, options, key)
    if mark is None or not reaches(order["side"], order["price"], mark):
        return None
    rest = order["qty"] - order["filled"]
    qty = min(rest, book_depth(s, options, key))
    if qty <= 0 or (whole and qty < rest - 1e-12):
        return None
    return _add_fill(s, order, qty, mark, now_ms_time(), adapter)


def execute_at_mark(s, order, adapter, options, key=None, whole=False):
    """An order that may not rest (immediate-or-cancel, fill-or-kill with `whole`, a market
    order), on a venue that trades it against its market's mark: it takes what it reaches
    there (take_at_mark), nothing when its limit falls short or the market has no mark, and
    the venue cancels what is left. Returns the fill, or None."""
    fill = take_at_mark(s, order, adapter, options, key, whole)
    if order["status"] == "open":
        order.update(status="canceled", ended=now_ms_time())
        if fill is not None:
            fill["order_status"] = "canceled"
    return fill


def _step_down(x, quantum):
    """`x` cut down to whole steps of `quantum`, written as the decimal it is (no binary noise
    below the step: a step of 1e-8 gives 0.35, not 0.35000000000000003)."""
    if not quantum:
        return x
    steps = math.floor(x / quantum + 1e-9)
    return round(steps * quantum, max(0, -math.floor(math.log10(quantum))) + 2)


class Refused(Exception):
    """Raised by an order's `guard` (Account.place) when the venue refuses the order: `answer`
    is the venue's answer, and nothing is booked."""

    def __init__(self, answer: Resp):
        super().__init__(answer.status)
        self.answer = answer


class Account:
    """The venue's state file and its adapter: what the handlers capture (picklable: the
    adapter travels as its module name)."""

    def __init__(self, path, adapter_name: str, options: dict, memory: MemoryState | None = None):
        self.path = str(path)
        self.adapter_name = adapter_name
        self.options = dict(options)
        self._memory = memory

    def __getstate__(self):
        if self._memory is not None:
            raise TypeError("an account kept in memory is served from its own process only")
        return self.__dict__

    @property
    def adapter(self):
        return importlib.import_module(self.adapter_name)

    @property
    def state(self) -> FileState | MemoryState:
        return self._memory if self._memory is not None else FileState(self.path)

    def read(self):
        return self.state.read()

    def change(self, fn):
        return self.state.change(fn)

    def option(self, name):
        """The option `name` as the venue stands now: one changed while it runs
        (FakeVenue.set_option) over the one it started with."""
        changed = self.state.peek(lambda s: s.get("options") or {})
        return changed[name] if name in changed else self.options.get(name)

    def place(self, symbol, side, qty, price, outcome=None, client_id=None, order_id=None, guard=None, **members):
        """Books a new open order; returns it, or None when `client_id` was used before.
        `order_id`: the venue's id of it when the order names it itself (a signed order's
        hash), else the adapter's next; `members` are kept on the order (what the venue
        lists of it: a signed order's salt and signature). `guard(state)`, run under the
        same lock before anything is booked, raises Refused with the venue's answer for an
        order the account cannot make (a sale of what it does not hold, a buy beyond its
        funds), so that two orders sent at once are both checked against what the other took."""
        adapter = self.adapter

        def go(s):
            if client_id is not None and client_id in s["client_ids"]:
                return None
            if order_id is not None and order_id in s["orders"]:
                return None
            if guard is not None:
                guard(s)
            if client_id is not None:
                s["client_ids"].append(client_id)
            order = _new_order(s, symbol, side, float(qty), float(price), outcome, client_id, adapter, now_ms_time(),
                               order_id)
            order.update(members)
            return order

        return self.change(go)

    def cancel(self, order_id):
        """'canceled' for an open order (it is canceled), 'closed' for a filled or canceled
        one, 'unknown' for an id the venue never gave."""

        def go(s):
            o = s["orders"].get(order_id)
            if o is None:
                return "unknown"
            if o["status"] != "open":
                return "closed"
            o["status"] = "canceled"
            return "canceled"

        return self.change(go)

    def cancel_all(self):
        """Cancels every open order; returns their ids."""

        def go(s):
            ids = [o["id"] for o in s["orders"].values() if o["status"] == "open"]
            for oid in ids:
                s["orders"][oid]["status"] = "canceled"
            return ids

        return self.change(go)

    def take_fault(self, route):
        """The next fault queued for `route`, taken off its queue, or None (the state is
        rewritten only when there is one to take)."""
        if not self.state.peek(lambda s: bool(s["faults"].get(route))):
            return None

        def go(s):
            queue = s["faults"].get(route) or []
            return queue.pop(0) if queue else None

        return self.change(go)


def _parse_fault(fault: str):
    """(kind, done, arg) of a fault's text: "done_hang:2" is ("hang", True, "2")."""
    kind, _, arg = fault.partition(":")
    done = kind.startswith("done_")
    kind = kind.removeprefix("done_")
    if kind == "late" and (done or not arg):
        raise ValueError(f"fault {fault!r}: late takes its seconds (late:SECS)")
    if kind not in ("drop", "hang", "garbage", "late", "json", "empty", "match_first", "match_after", "pass") and \
            not kind.isdigit():
        raise ValueError(f"unknown fault {fault!r}; known: {FAULTS}")
    if kind == "json" and not arg:
        raise ValueError(f"fault {fault!r}: json takes the answer's text (json:TEXT)")
    return kind, done, arg


def _act_later(secs: float, act):
    """Runs `act` `secs` seconds from now on a thread of its own (a failure is dropped: the
    test that asked for it may have ended)."""
    def go():
        try:
            act()
        except Exception:  # noqa: BLE001 - nobody waits for it
            pass

    timer = threading.Timer(secs, go)
    timer.daemon = True
    timer.start()


def _fault_answer(fault: str, act) -> Resp:
    kind, done, arg = _parse_fault(fault)
    if kind == "late":
        # The venue does what was asked only after the client has given up on it: the
        # connection closes at once, with no answer.
        _act_later(float(arg), act)
        return Resp(disconnect=True)
    answer = act() if done else None
    if kind == "drop":
        return Resp(disconnect=True)
    if kind == "hang":
        delay = float(arg) if arg else HANG_SECS
        if answer is None:
            return resp(504, body="gateway timeout", delay=delay)
        return Resp(answer.status, answer.body, answer.headers, delay)
    if kind == "json":
        return resp(200, body=arg, headers={"Content-Type": "application/json"})
    if kind == "empty":
        return resp(200, body="")
    if kind == "garbage":
        if arg:
            return resp(200, body=huge_garbage(int(arg)), headers={"Content-Type": "application/json"})
        return resp(200, body=GARBAGE, headers={"Content-Type": "text/html"})
    if arg:
        return resp(int(kind), body=huge_json(int(arg)), headers={"Content-Type": "application/json"})
    return resp(int(kind), body=f"fault {kind}")


def serve(account: Account, route, handler, request) -> Resp:
    """A route's answer: the next fault queued for the route, else the handler's. `route`
    is the route's name, or a function naming it from the request (one path serving
    several kinds of request)."""
    fault = account.take_fault(route(request) if callable(route) else route)
    if fault is None or fault == "pass":
        return handler(account, request)
    if fault == "match_first":  # the venue fills its open orders, then answers
        _venue_of(account).match()
        return handler(account, request)
    if fault == "match_after":  # it answers, and fills its open orders before the answer goes out
        answer = handler(account, request)
        _venue_of(account).match()
        return answer
    return _fault_answer(fault, lambda: handler(account, request))


def _venue_of(account: Account) -> "FakeVenue":
    """The test's side of `account` without serving it (in the fakes' process, or in a
    VenueProcess): what a fault or a script does to the venue's records."""
    venue = FakeVenue.__new__(FakeVenue)
    venue.adapter = account.adapter
    venue.account = account
    return venue


# ---------------------------------------------------------------------------
# The test's side


class FakeVenue:
    """A stateful venue on `host` (a fake_http() or fake_https(...) host) at `prefix`,
    speaking the protocol of `adapter` (a module of fakes/venues). `options` go to the
    adapter (an account id, page sizes, ...)."""

    def __init__(self, host, state_path, adapter, prefix: str | None = None, in_memory: bool = False, **options):
        """With `in_memory` the account lives in this process (the host must be served from
        it too, as serve_venue.py's is) and reaches `state_path` only at save()."""
        self.host = host
        self.adapter = adapter
        self.prefix = adapter.PREFIX if prefix is None else prefix
        opts = dict(getattr(adapter, "OPTIONS", {}))
        opts.update(options)
        self.options = opts
        initial = {"venue": adapter.NAME, "seq": 0, "orders": {}, "fills": [], "faults": {}, "client_ids": []}
        memory = MemoryState(state_path, initial) if in_memory else None
        if memory is None:
            FileState(state_path, initial)
        self.account = Account(state_path, adapter.__name__, opts, memory)
        self._serve(host, self.prefix, adapter.routes(self.options))

    def _serve(self, host, prefix, routes):
        for method, path, route, handler, is_prefix in routes:
            host.route(method, prefix + path, functools.partial(serve, self.account, route, handler),
                       prefix=is_prefix)

    def serve_data_api(self, host):
        """Serves the account on the venue's data API as well, on `host`, at its root
        (adapter.data_routes: Polymarket lists positions there, on a host of its own)."""
        self._serve(host, "", self.adapter.data_routes(self.options))

    @property
    def url(self) -> str:
        """The base URL to give the connector (plain-HTTP hosts)."""
        return self.host.url + self.prefix

    def save(self):
        """Writes an account kept in memory to its state file (a file-kept one is always
        there)."""
        if self.account._memory is not None:
            self.account._memory.save()

    # -- scripting -----------------------------------------------------------
    def fault(self, route: str, *faults: str):
        """Queues faults for the next requests to `route` (the adapter's route names), one
        per request, in order: "drop" (the connection closes once the request is read,
        nothing is done), "hang" or "hang:SECS" (no answer for that long, nothing done),
        "done_drop" / "done_hang[:SECS]" (the venue does what was asked, then drops or
        holds back the answer), "done_503" (or another status: the venue does what was
        asked, then answers that status: an order placed behind a 5xx), "late:SECS" (the
        connection closes at once, and the venue does what was asked SECS later: an order
        placed after the client gave up), a status such as "503" (that status, nothing done),
        "garbage" (200 with a body that is not JSON), "json:TEXT" (200 with the JSON text
        TEXT, such as "json:{}": an answer that names no order; "done_json:{}" after the
        venue placed it), "empty" (200 with an empty body; "done_empty" after the venue did
        what was asked). "503:BYTES" answers that status with a JSON error text of that many
        bytes (huge_json), "garbage:BYTES" 200 with that many bytes of a JSON string that
        never ends (huge_garbage). "match_first" (the venue fills its open orders whole, as
        match() does, then answers: the answer counts those fills) and "match_after" (it
        answers as it stood, then fills them before the answer goes out): trades the venue
        makes while a request is on its way. "pass" answers as without a fault: the requests
        before the one a fault is meant for ("pass", "pass", "drop": the third is dropped)."""
        for f in faults:
            _parse_fault(f)
        self.account.change(lambda s: s["faults"].setdefault(route, []).extend(faults))

    def set_option(self, name: str, value):
        """Changes the option `name` for the requests from now on, where the adapter reads it
        with `account.option` (`ioc_fill`: how the venue executes an order that may not rest)."""
        self.account.change(lambda s: s.setdefault("options", {}).update({name: value}))

    def set_mark(self, symbol, price: float):
        """Moves the mark of `symbol` (as the venue names the market: a coin, a product id, a
        conid, a token id) to `price` for the requests from now on: the market orders and the
        orders that may not rest trade against it, and the venues that quote prices quote it."""
        self.set_marks({symbol: price})

    def set_marks(self, marks: dict):
        """set_mark for each {symbol: price} of `marks`, in one change."""
        moved = {str(k): float(v) for k, v in marks.items()}
        for symbol, price in moved.items():
            if not 0.0 < price < math.inf:
                raise ValueError(f"the mark of {symbol} must be a price above 0, not {price}")
        self.account.change(lambda s: s.setdefault("marks", {}).update(moved))

    @property
    def marks(self) -> dict:
        """{symbol: price}: the marks in force (the `marks` option's, moved by set_mark)."""
        return all_marks(self.account.read(), self.options)

    def match(self, part: float = 1.0, limit: int | None = None, symbols=None, liquidity: str = "taker",
              where=None) -> list[dict]:
        """Fills open orders, oldest first (at most `limit` of them, only `symbols` when
        given, only those `where(state, order)` picks when given): each gets one fill of
        `part` of its rest at its own price, rounded down to the venue's quantity step but
        at least one step, as the taker's order or, with `liquidity` "maker", as a resting
        order another account's order met. Returns the new fills."""
        adapter = self.adapter
        quantum = getattr(adapter, "QUANTUM", None)
        whole = getattr(adapter, "WHOLE_ORDERS", False)

        def go(s):
            t = now_ms_time()
            made = []
            for o in sorted(s["orders"].values(), key=lambda o: o["n"]):
                if limit is not None and len(made) >= limit:
                    break
                if o["status"] != "open" or (symbols is not None and o["symbol"] not in symbols):
                    continue
                if where is not None and not where(s, o):
                    continue
                rest = o["qty"] - o["filled"]
                qty = rest if whole else min(rest, max(quantum or 0.0, _step_down(rest * part, quantum)))
                if qty <= 0:
                    continue
                made.append(_add_fill(s, o, qty, o["price"], t, adapter, liquidity=liquidity))
            return made

        return self.account.change(go)

    def match_reached(self, names, liquidity: str = "maker") -> list[dict]:
        """Fills, whole and at their own price, the open orders of the markets `names` (as the
        venue names their marks: mark_name) that their market's mark reaches now (a buy's price
        at or above it, a sale's at or below it): the market moved through them, and another
        account's order met them there. Returns the new fills."""
        names = {str(n) for n in names}
        adapter, options = self.adapter, self.options

        def reached(s, o):
            name = mark_name(adapter, o)
            mark = mark_in(s, options, name) if name in names else None
            return mark is not None and reaches(o["side"], o["price"], mark)

        return self.match(liquidity=liquidity, where=reached)

    def fill(self, order_id, qty, price=None, at=None, raw=None, liquidity: str = "taker") -> dict:
        """One fill of the order `order_id` of `qty` at `price` (the order's own when None),
        stamped `at` (the venue's clock when None), whatever the order's rest: a venue's
        mistake (an absurd quantity or price, a clock running ahead, a late listing) is
        scripted this way. `raw`: members of the fill's JSON that the listing shows in
        place of (or beside) the venue's own, such as {"created_time": "NaN"}; the
        venue's records keep the true values. `liquidity`: "taker" (the order took) or
        "maker" (it rested). Returns the fill."""
        adapter = self.adapter

        def go(s):
            o = s["orders"][order_id]
            return _add_fill(s, o, float(qty), o["price"] if price is None else float(price),
                             now_ms_time() if at is None else at, adapter, liquidity=liquidity, raw=raw)

        return self.account.change(go)

    def lag_listing(self):
        """The venue's fill listing lags behind its book from now on: the fills it makes are
        not listed until list_fills(), while its answers to orders and cancels, its order
        look-ups and listings, and its position listing count them (as a venue whose fill
        listing is a few seconds behind)."""
        self.account.change(lambda s: s.update(listing_lags=True))

    def list_fills(self) -> list[dict]:
        """The fill listing catches up: the fills held back are listed, and those made from now
        on are listed at once. Returns the fills it held back."""

        def go(s):
            s["listing_lags"] = False
            held = [f for f in s["fills"] if f.pop("unlisted", False)]
            return held

        return self.account.change(go)

    def lag_positions(self):
        """The venue's position listing lags behind its book from now on: the fills it makes
        are listed at once (its fill listing, answers and look-ups count them), while its
        position listing counts them only from count_positions() on (as a venue whose
        positions are a few seconds behind its fills)."""
        self.account.change(lambda s: s.update(positions_lag=True))

    def count_positions(self) -> list[dict]:
        """The position listing catches up: it counts the fills it held back, and those made
        from now on at once. Returns the fills it held back."""

        def go(s):
            s["positions_lag"] = False
            return [f for f in s["fills"] if f.pop("uncounted", False)]

        return self.account.change(go)

    def adjust(self, symbol, qty, price=None, outcome=None) -> dict:
        """The venue moves the account's position in `symbol` by `qty` (signed: below 0 takes
        off) outside its fill listing: a liquidation, an assignment, a settlement, a transfer,
        or a holding from before any engine. Its position listing counts it (as it counts a
        fill, lag_positions aside); its fill listing never lists it. `price`: the entry it
        adds at (what it costs, a unit), by default the last fill's price in `symbol` or 1.
        Returns the adjustment's record (among the venue's `fills`, with "adjusted")."""

        def go(s):
            s["seq"] += 1
            last = [f["price"] for f in s["fills"] if f["symbol"] == symbol]
            record = {"n": s["seq"], "id": f"adj-{s['seq']}", "order_id": None, "symbol": symbol,
                      "side": "buy" if qty > 0 else "sell", "outcome": outcome, "qty": abs(float(qty)),
                      "price": float(price if price is not None else (last[-1] if last else 1.0)),
                      "time": now_ms_time(), "adjusted": True}
            if s.get("positions_lag"):
                record["uncounted"] = True
            s["fills"].append(record)
            _moved(s, self.adapter, record)
            return record

        return self.account.change(go)

    def settle(self, symbol, *args, **kwargs):
        """The market `symbol` settles, as the venue settles one (a prediction market's
        adapter's settle(account, symbol, ...): Kalshi's pays out what the account holds,
        its position goes flat and the settlement is listed). TypeError on a venue whose
        adapter settles no market."""
        settle = getattr(self.adapter, "settle", None)
        if settle is None:
            raise TypeError(f"the {self.adapter.NAME} fake settles no market")
        return settle(self.account, symbol, *args, **kwargs)

    def realized_pnl(self) -> float:
        """What the account's fills realized, by average cost as the venue books it (before
        fees; adjustments realize nothing)."""
        fills = self.fills
        own = getattr(self.adapter, "realized", None)
        if own is not None:
            return own(fills)
        return sum(r for _, _, r in average_cost(fills, key=lambda f: (f["symbol"], f["outcome"])).values())

    def end(self, order_id) -> bool:
        """The venue ends an open order on its own (an expiry, a market closing, a cancel
        from outside the engine): it is canceled there, and its cancel is answered as the
        venue answers a cancel of a closed order. Returns whether it was open."""
        return self.account.cancel(order_id) == "canceled"

    def end_day(self) -> list[str]:
        """The trading day ends: every open order good for the day only (time in force one of
        the adapter's DAY_TIFS) ends as the venue ends it (status DAY_END: "expired" on
        Alpaca, canceled elsewhere), its fills kept. Returns their ids; none on a venue
        without day orders."""
        tifs = getattr(self.adapter, "DAY_TIFS", ())
        status = getattr(self.adapter, "DAY_END", "canceled")

        def go(s):
            t = now_ms_time()
            ids = [o["id"] for o in sorted(s["orders"].values(), key=lambda o: o["n"])
                   if o["status"] == "open" and o.get("tif") in tifs]
            for oid in ids:
                s["orders"][oid].update(status=status, ended=t)
            return ids

        return self.account.change(go)

    def add_history(self, symbol, side, qty, price, at, outcome=None) -> dict:
        """A filled order of the account from time `at` (not placed by an engine); returns
        its fill."""
        adapter = self.adapter

        def go(s):
            o = _new_order(s, symbol, side, float(qty), float(price), outcome, None, adapter, at)
            return _add_fill(s, o, float(qty), float(price), at, adapter)

        return self.account.change(go)

    def add_histories(self, symbol, side, qty, price, times, outcome=None) -> list[dict]:
        """add_history at each of `times`, in one change of the state (many at once);
        returns their fills."""
        adapter = self.adapter

        def go(s):
            made = []
            for at in times:
                o = _new_order(s, symbol, side, float(qty), float(price), outcome, None, adapter, at)
                made.append(_add_fill(s, o, float(qty), float(price), at, adapter))
            return made

        return self.account.change(go)

    def add_orders(self, symbol, side, price, orders, outcome=None) -> list[dict]:
        """Orders of the account placed by no engine, in one change of the state: for each
        (qty, times, canceled) of `orders`, an order of `qty` at `price` that gets a fill of
        1 at each of its `times` (it is created at the first), then is canceled when
        `canceled`; returns their fills."""
        adapter = self.adapter

        def go(s):
            made = []
            for qty, times, canceled in orders:
                o = _new_order(s, symbol, side, float(qty), float(price), outcome, None, adapter, times[0])
                made.extend(_add_fill(s, o, 1.0, float(price), at, adapter) for at in times)
                if canceled:
                    o["status"] = "canceled"
            return made

        return self.account.change(go)

    def rest_orders(self, symbol, side, qty, price, count, outcome=None) -> list[str]:
        """`count` open orders of the account placed by no engine (another program's), each
        of `qty` at `price`, in one change of the state; returns their ids, oldest first."""
        adapter = self.adapter

        def go(s):
            t = now_ms_time()
            return [_new_order(s, symbol, side, float(qty), float(price), outcome, None, adapter, t)["id"]
                    for _ in range(count)]

        return self.account.change(go)

    def misreport_position(self, symbol, **members):
        """The position listing shows `members` in place of (or beside) the venue's own
        for `symbol` (listed even when the account holds none of it), such as
        qty="-Infinity"; the venue's records keep the true values."""
        self.account.change(lambda s: s.setdefault("position_raw", {}).__setitem__(str(symbol), members))

    # -- the venue's records ---------------------------------------------------
    @property
    def orders(self) -> list[dict]:
        return sorted(self.account.read()["orders"].values(), key=lambda o: o["n"])

    @property
    def open_orders(self) -> list[dict]:
        return [o for o in self.orders if o["status"] == "open"]

    @property
    def fills(self) -> list[dict]:
        return self.account.read()["fills"]

    def positions(self) -> dict:
        """{(symbol, outcome): net quantity} from the venue's fills (buys add, sells take)."""
        return net_positions(self.fills, key=lambda f: (f["symbol"], f["outcome"]))

    def requests_to(self, method: str, path: str):
        return self.host.requests_to(method, self.prefix + path)


# ---------------------------------------------------------------------------
# Scripting venues from a process of its own


def matching(venues, rng, parts=(0.0, 0.34, 0.5, 1.0), most=4, ends=0.0):
    """A VenueProcess step: each venue fills some of its open orders (match(): a part of
    each one's rest drawn from `parts`, at most 1 to `most` orders of them, all with `most`
    None), then, with the chance `ends`, ends one of its open orders on its own."""
    for venue in venues:
        venue.match(part=rng.choice(parts), limit=rng.randint(1, most) if most else None)
        if ends and rng.random() < ends:
            resting = venue.open_orders
            if resting:
                venue.end(rng.choice(resting)["id"])


def faulting(venues, rng, route, fault):
    """A VenueProcess step: one venue drawn at random gets `fault` queued for its next
    request to `route` (FakeVenue.fault)."""
    rng.choice(venues).fault(route, fault)


def _run_steps(accounts, step, seed, every, started, stop):
    venues = [_venue_of(account) for account in accounts]
    rng = random.Random(seed)
    started.set()
    while not stop.is_set():
        step(venues, rng)
        stop.wait(every)


class VenueProcess:
    """Scripts `venues` (file-kept FakeVenues) from a process of its own while the test's
    threads call an engine: `step(venues, rng)` (a function of a module that process can
    import, such as `matching`, or a functools.partial of one) again and again, `every`
    seconds apart, with a random.Random(`seed`), from start() (once it returns the first
    step has begun) to stop() (once it returns no step runs; it fails when a step raised).

    No engine call holds the interpreter lock while it waits on a venue, so a thread of the
    test's process may script a venue too; a process of its own keeps the venue's pace
    apart from the test process's threads (a busy interpreter, a call's Python steps)."""

    def __init__(self, venues, step, seed=0, every=0.01):
        spawn = multiprocessing.get_context("spawn")  # a fork would copy the engine's threads' locks
        self._started, self._stop = spawn.Event(), spawn.Event()
        self._proc = spawn.Process(target=_run_steps, daemon=True,
                                   args=([v.account for v in venues], step, seed, every, self._started, self._stop))

    def start(self) -> "VenueProcess":
        self._proc.start()
        while not self._started.wait(0.1):
            if not self._proc.is_alive():
                raise AssertionError(f"the venue script ended before its first step (exit code "
                                     f"{self._proc.exitcode}): its error is on stderr")
        return self

    def stop(self):
        if self._proc.pid is None:
            return  # never started
        self._stop.set()
        self._proc.join(60)
        if self._proc.is_alive():
            self._proc.kill()
            self._proc.join()
            raise AssertionError("the venue script did not stop within 60 s")
        assert self._proc.exitcode == 0, \
            f"the venue script failed (exit code {self._proc.exitcode}): its error is on stderr"

    def __enter__(self) -> "VenueProcess":
        return self.start()

    def __exit__(self, *exc):
        self.stop()
