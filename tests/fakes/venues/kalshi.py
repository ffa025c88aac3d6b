"""Kalshi's trade API (v2) as its official client (kalshi-python-sync 3.34.0) speaks it:
orders placed and canceled at /portfolio/events/orders, each quoted on the market's YES
book (`side` "bid" buys YES, "ask" sells YES; `count` and `price` fixed-point texts; a
time in force and a self-trade prevention type required), the answers without an `order`
wrapper; a cancel routed to the exchange shard of its `market_ticker` (without one, to
shard 0: an order of a market held on another shard is not found there). The older
/portfolio/orders takes limit orders only (the venue no longer offers its market orders
there) and lists the account's orders (by `ticker`, `status`, `limit` a page, an opaque
`cursor`). The portfolio's fills (newest first, `limit` per page, an opaque `cursor` to the
older pages, `min_ts` and `max_ts` in whole seconds) state each fill as the position it adds
to (`outcome_side`, `book_side`). Positions are kept as the venue keeps them: one per market,
YES contracts counted up and NO down (`position_fp` below 0: NO), so that a NO bought while
YES is held closes YES; each with what it cost (`market_exposure_dollars`, at average cost),
what was traded, the P&L closing trades locked in and the fees paid; by ticker, `limit` per
page, an opaque `cursor`, `count_filter`. Every listing answers a page of the `limit` it is
asked (100 without one; one past the largest its client documents, 1,000 for orders, fills
and positions alike, is refused with 400), or of at most the option `page_size` when that is
set (a venue that answers shorter pages than it was asked for). Signatures are not checked
here (the connector tests do).

The option `shards` is how many exchange shards the markets are spread over (by a hash of
the ticker). Fills pay the venue's fee schedule (fee_of): a taker's fill `taker_fee` (0.07)
x contracts x P x (1 - P) at its price P, rounded up to the next cent, a maker's `maker_fee`
(0: the venue charges makers on a few markets only, 0.0175 there); `fee_per_contract` (in
dollars) in place of the schedule when given. Prices must lie on the market's price levels
(option `price_levels`, {ticker: "linear_cent" | "deci_cent" | "tapered_deci_cent"}, whole
cents when not given; None takes every price, for tests of what is sent), or the order is
refused (400).

With the option `ioc_fill` set, an immediate-or-cancel order executes at once against what
it finds at its price (`ioc_fill` is the part of it that does, in steps of 0.01) and the
venue cancels its rest: the order's answer says what filled and that nothing rests; a
fill-or-kill order fills whole when `ioc_fill` is 1 and is canceled whole otherwise. With
`ioc_fill` "mark" the venue trades at its markets' marks (the `marks` option's YES price,
{ticker: price}, or one set by FakeVenue.set_mark): an order whose price reaches its
market's mark takes from the book there at once, as much as it holds (option `depth`,
{ticker: contracts}; all an order asks without it), a fill-or-kill order all of it or
nothing; an order that may not rest has its rest canceled, a good-till-canceled one rests
it. Without it (None, the default) such orders rest as any other, for tests of what is sent.

A `reduce_only` order (immediate-or-cancel only: any other time in force is refused, 400)
has its count capped at the position of its subaccount it lowers (an ask the YES contracts
held, a bid the NO contracts), as the venue caps it, and is refused (400) when there is
none: it never opens the other side.

Subaccounts: each order is one subaccount's (its body's `subaccount`, 0 when it names none;
`account.place(..., subaccount=3)` books another's), and so are its fills. The order and fill
listings list every subaccount's unless their `subaccount` names one; the position listing and
a cancel act on subaccount 0 unless theirs names another (a cancel of another subaccount's
order is not found). Listed orders and fills carry their `subaccount_number`.

With the option `historical_cutoff` (a Unix time) the venue has archived the orders that ended
(filled or canceled) before it: its order listing no longer names them, and
GET /historical/orders lists them (by `ticker`, `min_ts`, `max_ts`, `limit` a page up to
1000, an opaque `cursor`, `subaccount`). GET /portfolio/orders/{order_id} (route `order`) gives
one order, archived or not. An order's listing and look-up give what its taker and maker fills cost
(`taker_fill_cost_dollars`, `maker_fill_cost_dollars`: contracts times the price of the side it adds
to) and paid (`taker_fees_dollars`, `maker_fees_dollars`), each the sum over its fills.

A `post_only` order whose price reaches its market's mark (a bid's at or above the YES mark, an
ask's at or below it; `ioc_fill` "mark") would take from the book: the venue refuses it (400,
code "post_only_cross") and books nothing.

A market settles by settle() (FakeVenue.settle: "yes", "no", or "scalar" at a value in cents):
its resting orders end, each subaccount holding contracts there is paid for them and its
position goes flat, and GET /portfolio/settlements lists the settlement as the venue's
Settlement (newest first, `limit` a page up to 1000, an opaque `cursor`, `ticker`,
`event_ticker`, `min_ts`, `max_ts`, `subaccount`): the counts held (`yes_count_fp`,
`no_count_fp`) and what they cost, the payout in cents (`revenue`), a YES contract's payout
in cents (`value`) and `settled_time`."""
import math
import re
import time
import uuid
import zlib
from decimal import Decimal

from fakes.server import resp
from fakes.venues import (as_listed, body_json, counted_fills, cursor_of, cursor_value, iso_ms, listed_fills,
                          listed_positions, param, signed_qty, trades_at_marks, crossing)

NAME = "kalshi"
PREFIX = "/trade-api/v2"
OPTIONS = {"page_size": None, "client_id_echo": None, "ioc_fill": None, "shards": 4, "fee_per_contract": None,
           "taker_fee": 0.07, "maker_fee": 0.0, "price_levels": {}, "historical_cutoff": None}
# How the venue may write back a client id an order was placed with (the option
# `client_id_echo`): as sent (None), in upper case, or within braces.
ECHOES = {None: lambda c: c, "upper": str.upper, "braces": lambda c: "{" + c + "}"}
QUANTUM = 1.0
TIME_IN_FORCE = ("fill_or_kill", "good_till_canceled", "immediate_or_cancel")
# A market's price levels, as the venue names its structures: the (start, end, step) ranges
# of its prices in dollars (its Market's `price_ranges`).
PRICE_LEVELS = {"linear_cent": [("0.01", "0.99", "0.01")],
                "deci_cent": [("0.001", "0.999", "0.001")],
                "tapered_deci_cent": [("0.001", "0.10", "0.001"), ("0.10", "0.90", "0.01"), ("0.90", "0.999", "0.001")]}
SELF_TRADE_PREVENTION = ("taker_at_cross", "maker")


def order_id(n):
    return str(uuid.UUID(int=0x4B41 << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0xF111 << 96 | n))


def shard_of(ticker: str, shards: int) -> int:
    """The exchange shard that holds a market."""
    return zlib.crc32(ticker.encode()) % max(1, int(shards))


def price_levels(options, ticker) -> str | None:
    """The name of a market's price level structure (option `price_levels`, {ticker: name};
    linear_cent, whole cents, when not given); None with the option None (every price the
    body's form takes, for tests of what is sent)."""
    levels = options.get("price_levels", {})
    return None if levels is None else levels.get(ticker, "linear_cent")


def on_levels(structure, text) -> bool:
    """Whether a price (dollars, as text) is one of the structure's levels (any with None)."""
    if structure is None:
        return True
    price = Decimal(text)
    return any(Decimal(lo) <= price <= Decimal(hi) and (price - Decimal(lo)) % Decimal(step) == 0
               for lo, hi, step in PRICE_LEVELS[structure])


def fee_of(f, options) -> float:
    """What the venue charges for a fill, in dollars, by its fee schedule: the taker's (or,
    for a resting order's fill, the maker's) rate times the contracts times P x (1 - P) at the
    fill's price P, rounded up to the next cent; the option `fee_per_contract` (dollars a
    contract) in place of the schedule when given. Makers pay nothing but on the markets
    that charge them (option `maker_fee`, 0.0175 there)."""
    flat = options.get("fee_per_contract")
    if flat is not None:
        return f["qty"] * flat
    rate = options.get("maker_fee" if f["liquidity"] == "maker" else "taker_fee") or 0.0
    p = f["price"]
    return math.ceil(round(rate * f["qty"] * p * (1.0 - p) * 100.0, 6)) / 100.0


def count_text(x: float) -> str:
    return f"{x:.2f}"


def dollars(x: float) -> str:
    return f"{x:.4f}"


def yes_price(o) -> float:
    return o["price"] if o["outcome"] == "yes" else 1.0 - o["price"]


def long_yes(o) -> bool:
    """Whether an order or fill adds YES contracts (a buy of yes, a sale of no)."""
    return (o["outcome"] == "yes") == (o["side"] == "buy")


def order_json(o, order_type="limit", echo=None, fills=(), options=OPTIONS):
    """An order as the venue lists it (the members of its client's Order model), its client
    id written as `echo` (ECHOES) writes it; what its taker and maker fills among `fills` cost
    (contracts times the price of the side the order adds to) and paid in fees (fee_of, by the
    venue's `options`), each the sum over those fills."""
    yes = yes_price(o)
    spent = fill_costs(o, fills, options)
    filled, initial = o["filled"], o["qty"]
    client_id = ECHOES[echo](o["client_id"]) if o["client_id"] else ""
    return {"order_id": o["id"], "user_id": "fake-user", "client_order_id": client_id, "ticker": o["symbol"],
            "outcome_side": "yes" if long_yes(o) else "no", "book_side": "bid" if long_yes(o) else "ask",
            "type": order_type, "status": {"open": "resting", "filled": "executed", "canceled": "canceled"}[o["status"]],
            "yes_price_dollars": dollars(yes), "no_price_dollars": dollars(1.0 - yes),
            "fill_count_fp": count_text(filled),
            "remaining_count_fp": count_text(initial - filled if o["status"] == "open" else 0.0),
            "initial_count_fp": count_text(initial), "taker_fill_cost_dollars": dollars(spent["taker"][0]),
            "maker_fill_cost_dollars": dollars(spent["maker"][0]), "taker_fees_dollars": dollars(spent["taker"][1]),
            "maker_fees_dollars": dollars(spent["maker"][1]),
            "created_time": iso_ms(o["time"]), "last_update_time": iso_ms(o.get("ended", o["time"])),
            "self_trade_prevention_type": o.get("stp", "taker_at_cross"),
            "subaccount_number": subaccount(o), "exchange_index": shard_of(o["symbol"], 4)}


def fill_costs(o, fills, options=OPTIONS) -> dict:
    """{"taker": (cost, fees), "maker": (cost, fees)} of the order `o`'s fills among `fills`:
    contracts times the price of the side the order adds to (YES for a bid, NO for an ask), and
    the venue's fee of each (fee_of)."""
    costs = {"taker": [0.0, 0.0], "maker": [0.0, 0.0]}
    for f in fills:
        if f["order_id"] == o["id"] and not f.get("adjusted"):
            side = costs["maker" if f["liquidity"] == "maker" else "taker"]
            side[0] += f["qty"] * (yes_price(f) if long_yes(f) else 1.0 - yes_price(f))
            side[1] += fee_of(f, options)
    return {k: tuple(v) for k, v in costs.items()}


def subaccount(o) -> int:
    """The subaccount an order is of."""
    return o.get("subaccount", 0)


def subaccount_asked(request, default=None):
    """The subaccount a request names (None: every one), or `default`; raises ValueError
    for a value that is no subaccount number."""
    text = param(request, "subaccount")
    if text is None:
        return default
    if not text.isdigit() or int(text) > 63:
        raise ValueError(text)
    return int(text)


def _fixed(text, pattern, low, high):
    """The value of a fixed-point text the venue takes (`pattern`, within [low, high]), or None."""
    if not isinstance(text, str) or not re.fullmatch(pattern, text):
        return None
    value = float(text)
    return value if low <= value <= high else None


# The members of an order request (CreateOrderV2Request) and their kinds: the venue refuses
# any other member (the older form's "action", "yes_price_dollars", "type", ...).
OPTIONAL = {"client_order_id": str, "expiration_time": int, "post_only": bool, "cancel_order_on_pause": bool,
            "reduce_only": bool, "subaccount": int, "order_group_id": str, "exchange_index": int}
REQUIRED = ("ticker", "side", "count", "price", "time_in_force", "self_trade_prevention_type")


def order_problem(b, options):
    """Why the venue refuses an order body, or None."""
    if not isinstance(b, dict):
        return "the body is no JSON object"
    unknown = sorted(set(b) - set(REQUIRED) - set(OPTIONAL))
    if unknown:
        return f"unknown members {unknown}"
    missing = [k for k in REQUIRED if k not in b]
    if missing:
        return f"missing members {missing}"
    if not isinstance(b["ticker"], str) or not b["ticker"]:
        return "ticker"
    if b["side"] not in ("bid", "ask"):
        return "side must be bid or ask"
    if _fixed(b["count"], r"\d+(\.\d{1,2})?", 0.01, 1e12) is None:
        return "count must be a fixed-point count text"
    if _fixed(b["price"], r"0\.\d{1,4}", 0.0001, 0.9999) is None:
        return "price must be a fixed-point dollar text from 0.0001 to 0.9999"
    structure = price_levels(options, b["ticker"])
    if not on_levels(structure, b["price"]):
        return f"price {b['price']} is not one of the market's price levels ({structure})"
    if b["time_in_force"] not in TIME_IN_FORCE:
        return "time_in_force"
    if b["self_trade_prevention_type"] not in SELF_TRADE_PREVENTION:
        return "self_trade_prevention_type"
    for key, kind in OPTIONAL.items():
        if key in b and (not isinstance(b[key], kind) or (kind is int and isinstance(b[key], bool))):
            return key
    return None


def invalid(message):
    return resp(400, json={"error": {"code": "invalid_parameters", "message": message}})


# The largest page of every listing, as the venue's client documents it.
MOST_PER_PAGE = 1000


def page_size(account, request):
    """The number of entries the listing's page holds: its `limit` (100 when it names none),
    at most the option `page_size`; None when `limit` is not a number from 1 to the most
    a page holds."""
    limit = param(request, "limit", "100")
    if not limit.isdigit() or not 1 <= int(limit) <= MOST_PER_PAGE:
        return None
    cap = account.option("page_size")
    return int(limit) if cap is None else min(int(limit), cap)


def bad_limit():
    return invalid(f"limit must be from 1 to {MOST_PER_PAGE}")


def submit(account, request):
    """POST /portfolio/events/orders: an order on the YES book."""
    b = body_json(request)
    problem = order_problem(b, account.options)
    if problem:
        return invalid(problem)
    if b.get("post_only") is True and crossing(account, b["ticker"], "buy" if b["side"] == "bid" else "sell",
                                               float(b["price"])):
        return resp(400, json={"error": POST_ONLY_CROSS})
    count = float(b["count"])
    if b.get("reduce_only"):
        if b["time_in_force"] != "immediate_or_cancel":
            return invalid("reduce_only orders must be immediate_or_cancel")
        count = reduce_only_count(account, b)
        if count is None:
            return invalid("reduce_only order: no position to reduce")
    # A bid buys YES at its price, an ask sells YES at its price.
    o = account.place(b["ticker"], "buy" if b["side"] == "bid" else "sell", count, float(b["price"]),
                      outcome="yes", client_id=b.get("client_order_id"), subaccount=b.get("subaccount", 0))
    if o is None:
        return resp(409, json={"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
    account.change(lambda s: s["orders"][o["id"]].update(stp=b["self_trade_prevention_type"]))
    tif = b["time_in_force"]
    part = account.option("ioc_fill")
    if tif in ("immediate_or_cancel", "fill_or_kill") and part is not None:
        o = account.change(lambda s: _execute_at_once(s, o["id"], tif, part, account))
    elif trades_at_marks(account):  # an order through the mark takes from the book at once, rests the rest
        from fakes.venue import take_at_mark  # noqa: PLC0415 (the venue imports this module)

        def take(s):
            order = s["orders"][o["id"]]
            take_at_mark(s, order, account.adapter, account.options)
            return order

        o = account.change(take)
    filled = o["filled"]
    answer = {"order_id": o["id"], "client_order_id": o["client_id"] or "", "fill_count": count_text(filled),
              "remaining_count": count_text(o["qty"] - filled if o["status"] == "open" else 0.0),
              "ts_ms": int(time.time() * 1000)}
    if filled:
        made = [f for f in account.read()["fills"] if f["order_id"] == o["id"]]
        answer["average_fill_price"] = dollars(sum(f["qty"] * f["price"] for f in made) / sum(f["qty"] for f in made))
        answer["average_fee_paid"] = dollars(sum(fee_of(f, account.options) for f in made) / filled)
    return resp(201, json=answer)


# The venue's refusal of a post-only order that would take from the book.
POST_ONLY_CROSS = {"code": "post_only_cross", "message": "post only order would cross the book: it must rest"}


def reduce_only_count(account, b):
    """What a reduce-only order may trade: its count capped at the position of its
    subaccount it lowers (an ask the YES contracts held, a bid the NO contracts held), as the
    venue caps it; None when there is none to lower."""
    s = account.read()
    own = b.get("subaccount", 0)
    books = market_books([f for f in counted_fills(s) if fill_subaccount(s, f) == own], account.options)
    position = books.get(b["ticker"], {}).get("position", 0.0)
    lowered = position if b["side"] == "ask" else -position
    if lowered < 0.01 - 1e-9:
        return None
    return min(float(b["count"]), math.floor(lowered * 100 + 1e-6) / 100)


def legacy_submit(account, request):
    """POST /portfolio/orders, the older order form: limit orders only (the venue no longer
    offers market orders there)."""
    b = body_json(request)
    if not isinstance(b, dict) or not isinstance(b.get("ticker"), str) or not b["ticker"]:
        return invalid("ticker")
    count = b.get("count")
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        return invalid("count")
    if b.get("side") not in ("yes", "no") or b.get("action") not in ("buy", "sell"):
        return invalid("side and action")
    if b.get("type") == "market" or not any(k in b for k in ("yes_price_dollars", "no_price_dollars")):
        return invalid("market orders are no longer offered: give a limit price")
    side = b["side"]
    dollars_text = b.get(f"{side}_price_dollars")
    if _fixed(dollars_text, r"0\.\d{1,4}", 0.0001, 0.9999) is None or \
            not on_levels(price_levels(account.options, b["ticker"]), dollars_text):
        return invalid(f"{side}_price_dollars")
    o = account.place(b["ticker"], b["action"], count, float(dollars_text), outcome=side,
                      client_id=b.get("client_order_id"))
    if o is None:
        return resp(409, json={"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
    return resp(201, json={"order": order_json(o)})


def _execute_at_once(s, oid, tif, part, account):
    """An order that may not rest: it takes `part` of its count (in the venue's steps of
    0.01 contracts; a fill-or-kill order all or nothing; "mark": all of it at its market's
    mark, the YES price, when its price reaches it, else none) and the venue cancels the rest."""
    from fakes.venue import AT_MARK, execute_at_mark, execute_at_once  # noqa: PLC0415 (the venue imports this)
    adapter = account.adapter
    order = s["orders"][oid]
    if part == AT_MARK:
        execute_at_mark(s, order, adapter, account.options, whole=tif == "fill_or_kill")
        return order
    qty = order["qty"] if tif == "fill_or_kill" and part >= 1.0 else 0.0
    if tif == "immediate_or_cancel":
        qty = math.floor(order["qty"] * part * 100 + 1e-6) / 100
    execute_at_once(s, order, qty, adapter)
    return order


def cancel(account, request):
    """DELETE /portfolio/events/orders/{id}: routed to the shard of `market_ticker`, else of
    `exchange_index`, else to shard 0; an order held on another shard is not found."""
    oid = request.path.rsplit("/", 1)[1]
    shards = account.options["shards"]
    ticker, index = param(request, "market_ticker"), param(request, "exchange_index")
    routed = shard_of(ticker, shards) if ticker else int(index) if index and index.lstrip("-").isdigit() else 0
    try:
        own = subaccount_asked(request, 0)
    except ValueError:
        return invalid("subaccount")
    o = account.read()["orders"].get(oid)
    if (o is None or shard_of(o["symbol"], shards) != routed or subaccount(o) != own
            or account.cancel(oid) != "canceled"):
        return resp(404, json={"error": {"code": "not_found", "message": "order not found"}})
    o = account.read()["orders"][oid]
    return resp(200, json={"order_id": oid, "client_order_id": o["client_id"] or "",
                           "reduced_by": count_text(o["qty"] - o["filled"]), "ts_ms": int(time.time() * 1000)})


def archived(cutoff, o) -> bool:
    """Whether the venue has archived an order: it ended before the historical cutoff."""
    return cutoff is not None and o["status"] != "open" and o.get("ended", o["time"]) < cutoff


def orders(account, request, historical=False):
    """GET /portfolio/orders: the account's orders, newest first, filtered by `ticker`,
    `min_ts` (placed at or after that Unix time, whole seconds), `max_ts`, `status`
    (resting, canceled, executed) and `subaccount`, `limit` a page (page_size), an opaque
    `cursor` to the next page. `historical`: the archived orders instead
    (GET /historical/orders, no `status`)."""
    size = page_size(account, request)
    if size is None:
        return bad_limit()
    status = None if historical else param(request, "status")
    ticker = param(request, "ticker")
    try:
        own = subaccount_asked(request)
    except ValueError:
        return invalid("subaccount")
    echo = account.options.get("client_id_echo")
    cutoff = account.option("historical_cutoff")
    state = account.read()
    kept = [o for o in sorted(state["orders"].values(), key=lambda o: o["n"], reverse=True)
            if archived(cutoff, o) == historical and (own is None or subaccount(o) == own)]
    for name, keep in (("min_ts", lambda o, t: o["time"] >= t), ("max_ts", lambda o, t: o["time"] <= t)):
        bound = param(request, name)
        if bound:
            if not bound.isdigit():
                return invalid(f"{name} must be a Unix time in whole seconds")
            kept = [o for o in kept if keep(o, int(bound))]
    made = {}
    for f in state["fills"]:
        made.setdefault(f["order_id"], []).append(f)
    listed = [order_json(o, echo=echo, fills=made.get(o["id"], ()), options=account.options) for o in kept]
    listed = [o for o in listed if (not ticker or o["ticker"] == ticker) and (not status or o["status"] == status)]
    start = cursor_value(param(request, "cursor")) if param(request, "cursor") else 0
    page, more = listed[start:start + size], len(listed) > start + size
    return resp(200, json={"orders": page, "cursor": cursor_of(start + size) if more else ""})


def one_order(account, request):
    """GET /portfolio/orders/{order_id}: the order, archived or not, as the listing writes it
    ({"order": ...}), or 404 for an id the venue never gave."""
    oid = request.path.rsplit("/", 1)[1]
    state = account.read()
    o = state["orders"].get(oid)
    if o is None:
        return resp(404, json={"error": {"code": "not_found", "message": "order not found"}})
    return resp(200, json={"order": order_json(o, echo=account.options.get("client_id_echo"), fills=state["fills"],
                                               options=account.options)})


def historical_orders(account, request):
    """GET /historical/orders: the orders the venue archived."""
    return orders(account, request, historical=True)


def fill_json(f, options=OPTIONS, subaccount_number=0):
    """A fill as the venue lists it now (the members of its client's Fill model): its
    direction only as the position it adds to (buy yes and sell no are long yes: "yes" /
    "bid"; buy no and sell yes long no: "no" / "ask")."""
    yes = yes_price(f)
    up = long_yes(f)
    listed = {"fill_id": f["id"], "exchange_index": 0, "trade_id": f["id"], "order_id": f["order_id"],
              "ticker": f["symbol"], "market_ticker": f["symbol"], "outcome_side": "yes" if up else "no",
              "book_side": "bid" if up else "ask", "count_fp": count_text(f["qty"]),
              "yes_price_dollars": dollars(yes), "no_price_dollars": dollars(1.0 - yes),
              "is_taker": f["liquidity"] == "taker", "created_time": iso_ms(f["time"]),
              "fee_cost": dollars(fee_of(f, options)), "subaccount_number": subaccount_number,
              "ts": math.floor(f["time"])}
    return as_listed(listed, f)


def fill_subaccount(s, f) -> int:
    """The subaccount a fill is of: its order's (a settlement's payout: the subaccount it
    settled)."""
    order = s["orders"].get(f["order_id"])
    return subaccount(order) if order else f.get("subaccount", 0)


def swept_page(account, request, name, entries, json_of):
    """A page of a listing the venue gives newest first behind an opaque cursor (its fills,
    its settlements), under `name`: `entries(state, own)` gives the listing's entries of
    subaccount `own` (every one's when None), each with its "time" and its number "n";
    they are filtered by `min_ts` and `max_ts` (whole seconds), `limit` a page (page_size)
    from the entry after `cursor`, each written by `json_of(state, entry)`."""
    size = page_size(account, request)
    if size is None:
        return bad_limit()
    try:
        own = subaccount_asked(request)
    except ValueError:
        return invalid("subaccount")
    s = account.read()
    items = sorted(entries(s, own), key=lambda e: (e["time"], e["n"]), reverse=True)
    for bound, keep in (("min_ts", lambda e, t: e["time"] >= t), ("max_ts", lambda e, t: e["time"] <= t)):
        text = param(request, bound)
        if text:
            if not text.isdigit():
                return invalid(f"{bound} must be a Unix time in whole seconds")
            items = [e for e in items if keep(e, int(text))]
    cursor = param(request, "cursor")
    if cursor:
        last = cursor_value(cursor)
        keys = [e["n"] for e in items]
        items = items[keys.index(last) + 1:] if last in keys else []
    page = items[:size]
    return resp(200, json={name: [json_of(s, e) for e in page],
                           "cursor": cursor_of(page[-1]["n"]) if len(items) > size else ""})


def fills(account, request):
    return swept_page(account, request, "fills",
                      lambda s, own: (f for f in listed_fills(s) if own is None or fill_subaccount(s, f) == own),
                      lambda s, f: fill_json(f, account.options, fill_subaccount(s, f)))


def market_books(fills, options=OPTIONS) -> dict:
    """Each market's position as the venue keeps it, from the account's fills in order:
    contracts (yes counted up, no down), what those held cost (at their average cost),
    what the fills traded, the P&L that closing ones locked in, the fees paid (fee_of,
    by the venue's `options`), and when a fill (or an adjustment) last changed it."""
    books = {}
    for f in fills:
        b = books.setdefault(f["symbol"], {"position": 0.0, "cost": 0.0, "traded": 0.0, "realized": 0.0, "fees": 0.0,
                                           "updated": f["time"]})
        b["updated"] = max(b["updated"], f["time"])
        yes = yes_price(f)
        delta = signed_qty(f) if f["outcome"] == "yes" else -signed_qty(f)
        if not f.get("adjusted"):
            b["traded"] += f["qty"] * f["price"]
            b["fees"] += fee_of(f, options)
        held = b["position"]
        opening = 1.0 - yes if delta < 0 else yes  # what one contract of the side it adds to costs
        if held == 0 or (held > 0) == (delta > 0):
            b["cost"] += abs(delta) * opening
        else:
            # Closing: a yes contract goes at the yes price, a no contract at the no price.
            closed = min(abs(delta), abs(held))
            average = b["cost"] / abs(held)
            if not f.get("adjusted"):  # a settlement or correction realizes nothing of the fills'
                b["realized"] += closed * ((yes if held > 0 else 1.0 - yes) - average)
            b["cost"] -= closed * average
            if abs(delta) > abs(held):
                b["cost"] = (abs(delta) - abs(held)) * opening
        b["position"] = held + delta
        if abs(b["position"]) < 1e-9:
            b["position"], b["cost"] = 0.0, 0.0
    return books


def realized(fills) -> float:
    """What the account's fills realized, as the venue books them (market_books)."""
    return sum(b["realized"] for b in market_books(fills).values())


def position_row(ticker, b) -> dict:
    """A market's position as the venue lists it (the members of its client's
    MarketPosition model): `last_updated_ts` the last time the venue changed it, on the
    clock of its fills' `created_time`."""
    return {"ticker": ticker, "exchange_index": shard_of(ticker, 4), "total_traded_dollars": dollars(b["traded"]),
            "position_fp": count_text(b["position"]), "market_exposure_dollars": dollars(b["cost"]),
            "realized_pnl_dollars": dollars(b["realized"]), "fees_paid_dollars": dollars(b["fees"]),
            "last_updated_ts": iso_ms(b["updated"])}


def positions(account, request):
    s = account.read()
    size = page_size(account, request)
    if size is None:
        return bad_limit()
    wanted = set((param(request, "count_filter") or "position,total_traded").split(","))
    try:
        own = subaccount_asked(request, 0)
    except ValueError:
        return invalid("subaccount")
    books = market_books([f for f in counted_fills(s) if fill_subaccount(s, f) == own], account.options)
    rows = [position_row(t, b) for t, b in sorted(books.items())
            if ("position" in wanted and b["position"]) or ("total_traded" in wanted and b["traded"])]
    rows = listed_positions(s, rows, "ticker")
    cursor = param(request, "cursor")
    start = cursor_value(cursor) if cursor else 0
    page, more = rows[start:start + size], len(rows) > start + size
    return resp(200, json={"market_positions": page, "event_positions": [],
                           "cursor": cursor_of(start + size) if more else ""})


# What a market may settle at (Settlement.market_result).
RESULTS = ("yes", "no", "scalar")


def event_ticker(ticker: str) -> str:
    """The event a market's ticker belongs to: the ticker up to its last "-"."""
    return ticker.rsplit("-", 1)[0]


def settle(account, ticker, result, value=None, listed=True) -> list[dict]:
    """The market `ticker` settles at `result`: "yes" (a YES contract pays a dollar, a NO
    nothing), "no" (the other way) or "scalar" at `value`, the cents a YES contract pays (a NO
    pays 100 less). As the venue settles it: its resting orders end (canceled), and each
    subaccount holding contracts there is paid for them, its position closed (its listing
    then shows it flat: a payout the position listing counts as it counts a fill, so that
    lag_positions holds it back too; the fill listing never lists it) and a settlement listed
    at GET /portfolio/settlements (held back until list_settlements() when `listed` is false:
    a settlement listing that runs behind the positions). Returns the settlements (the
    venue's records)."""
    if result not in RESULTS:
        raise ValueError(f"result must be one of {RESULTS}, not {result!r}")
    if result == "scalar":
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 100:
            raise ValueError("a scalar market settles at a value, a whole number of 0 to 100 cents a YES contract")
        yes_cents = value
    else:
        yes_cents = 100 if result == "yes" else 0

    from fakes.venue import now_ms_time  # noqa: PLC0415 (the venue imports this module)

    def go(s):
        t = now_ms_time()
        for o in s["orders"].values():
            if o["symbol"] == ticker and o["status"] == "open":
                o.update(status="canceled", ended=t)
        made = []
        for own in sorted({fill_subaccount(s, f) for f in s["fills"] if f["symbol"] == ticker}):
            book = market_books([f for f in s["fills"] if fill_subaccount(s, f) == own],
                                account.options).get(ticker)
            if book is None or not book["position"]:
                continue
            held = book["position"]
            yes, no = (held, 0.0) if held > 0 else (0.0, -held)
            s["seq"] += 1
            # What closes the position at the payout: a sale of what is held, which realizes
            # nothing of the fills' (an adjustment, never in the fill listing).
            payout = {"n": s["seq"], "id": f"settle-{s['seq']}", "order_id": None, "symbol": ticker, "side": "sell",
                      "outcome": "yes" if held > 0 else "no", "qty": abs(held),
                      "price": (yes_cents if held > 0 else 100 - yes_cents) / 100.0, "time": t, "adjusted": True,
                      "settled": True, "subaccount": own}
            if s.get("positions_lag"):
                payout["uncounted"] = True
            s["fills"].append(payout)
            record = {"n": s["seq"], "symbol": ticker, "subaccount": own, "result": result, "value": yes_cents,
                      "yes": yes, "no": no, "yes_cost": book["cost"] if yes else 0.0,
                      "no_cost": book["cost"] if no else 0.0,
                      "revenue": round(yes * yes_cents + no * (100 - yes_cents)), "fees": book["fees"], "time": t,
                      "unlisted": not listed}
            s.setdefault("settlements", []).append(record)
            made.append(dict(record))
        return made

    return account.change(go)


def list_settlements(account) -> list[dict]:
    """The settlement listing catches up: the settlements held back (settle(listed=False))
    are listed. Returns them."""

    def go(s):
        return [dict(r) for r in s.get("settlements", []) if r.pop("unlisted", False)]

    return account.change(go)


def settlement_json(r) -> dict:
    """A settlement as the venue lists it (the members of its client's Settlement model):
    the contracts of each outcome held and what they cost, the payout in cents (`revenue`),
    the cents a YES contract paid (`value`), and what the market's fills paid in fees
    (`fee_cost`, booked with those fills)."""
    return {"ticker": r["symbol"], "exchange_index": shard_of(r["symbol"], 4), "event_ticker": event_ticker(r["symbol"]),
            "market_result": r["result"], "yes_count_fp": count_text(r["yes"]),
            "yes_total_cost_dollars": dollars(r["yes_cost"]), "no_count_fp": count_text(r["no"]),
            "no_total_cost_dollars": dollars(r["no_cost"]), "revenue": r["revenue"], "settled_time": iso_ms(r["time"]),
            "fee_cost": dollars(r["fees"]), "value": r["value"]}


def settlements(account, request):
    """GET /portfolio/settlements: the account's settlements, newest first, filtered by
    `ticker` and `event_ticker` besides what swept_page filters by (the settled time,
    `subaccount`)."""
    ticker, event = param(request, "ticker"), param(request, "event_ticker")

    def entries(s, own):
        return (r for r in s.get("settlements", [])
                if not r.get("unlisted") and (own is None or r["subaccount"] == own)
                and (not ticker or r["symbol"] == ticker) and (not event or event_ticker(r["symbol"]) == event))

    return swept_page(account, request, "settlements", entries, lambda s, r: settlement_json(r))


def routes(options):
    return [("POST", "/portfolio/events/orders", "submit", submit, False),
            ("DELETE", "/portfolio/events/orders/", "cancel", cancel, True),
            ("POST", "/portfolio/orders", "legacy_submit", legacy_submit, False),
            ("GET", "/portfolio/orders", "orders", orders, False),
            ("GET", "/portfolio/orders/", "order", one_order, True),
            ("GET", "/portfolio/fills", "fills", fills, False),
            ("GET", "/portfolio/positions", "positions", positions, False),
            ("GET", "/portfolio/settlements", "settlements", settlements, False),
            ("GET", "/historical/orders", "historical_orders", historical_orders, False)]
