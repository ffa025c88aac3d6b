"""Venue adapters of the stateful fake venue (fakes/venue.py): one module per venue,
each speaking that venue's routes and shapes over the venue's account.

An adapter module has NAME, PREFIX (the API's base path), OPTIONS (its defaults),
QUANTUM (the quantity step of a fill, None for any) or WHOLE_ORDERS (orders fill in one
go), order_id(n) and fill_id(n, fill) (the venue's ids), and routes(options): the
(method, path, route name, handler, is_prefix) of each route, where a handler(account,
request) answers a request from the venue's account (fakes.venue.Account) and the route
name (for faults) may be a function of the request.
"""
import base64
import json
from datetime import datetime, timezone
from decimal import Decimal, InvalidOperation
from urllib.parse import parse_qs


def iso_ms(t: float) -> str:
    """UTC date-time text with milliseconds and a Z."""
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def parse_iso(text: str) -> float:
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def body_json(request):
    try:
        return json.loads(request.body or b"null")
    except ValueError:
        return None


def param(request, name, default=None):
    values = parse_qs(request.query, keep_blank_values=True).get(name)
    return values[0] if values else default


def cursor_of(n: int) -> str:
    return base64.b64encode(str(n).encode()).decode()


def cursor_value(text: str) -> int:
    return int(base64.b64decode(text.encode()).decode())


def listed_fills(state) -> list:
    """The account's fills as its fill listing shows them: all but those the venue has not
    listed yet (FakeVenue.lag_listing) and its adjustments, which it never lists
    (FakeVenue.adjust), in booking order."""
    return [f for f in state["fills"] if not f.get("unlisted") and not f.get("adjusted")]


def counted_fills(state) -> list:
    """The account's fills as its position listing counts them: all but those it has not
    counted yet (FakeVenue.lag_positions), in booking order."""
    return [f for f in state["fills"] if not f.get("uncounted")]


def signed_qty(fill) -> float:
    """A fill's quantity, negative for a sale."""
    return fill["qty"] if fill["side"] == "buy" else -fill["qty"]


def net_positions(fills, key=lambda f: f["symbol"], qty=signed_qty) -> dict:
    """{key(fill): the sum of qty(fill)} over `fills`, in their order: by default each
    symbol's net quantity (buys add, sales take away)."""
    net = {}
    for f in fills:
        k = key(f)
        net[k] = net.get(k, 0.0) + qty(f)
    return net


def offered(state, same) -> float:
    """What the account's open sales of the markets `same(order)` picks have left to sell: the
    part of its holding the venue keeps for them (a venue that takes no short sale counts it
    against what the account may sell again)."""
    return sum(o["qty"] - o["filled"] for o in state["orders"].values()
               if o["status"] == "open" and o["side"] == "sell" and same(o))


def average_cost(fills, key=lambda f: f["symbol"]) -> dict:
    """{key(fill): (net quantity, average entry price, realized P&L)} of the positions the
    fills leave, as a brokerage keeps them: a buy or sale that adds to a position (long or
    short) moves its entry to the average of its parts, one that takes from it leaves the
    entry and realizes (price - entry) a unit closed ((entry - price) on a short), one that
    closes it flat forgets it, and one that goes past zero opens the other way at its own
    price. An adjustment (FakeVenue.adjust) moves the position the same way and realizes
    nothing."""
    held = {}
    for f in fills:
        k = key(f)
        qty, entry, realized = held.get(k, (0.0, 0.0, 0.0))
        q = signed_qty(f)
        if qty == 0.0 or (qty > 0) == (q > 0):
            entry = (abs(qty) * entry + abs(q) * f["price"]) / (abs(qty) + abs(q))
            qty += q
        else:
            if not f.get("adjusted"):
                realized += min(abs(q), abs(qty)) * (f["price"] - entry) * (1.0 if qty > 0 else -1.0)
            if abs(q) > abs(qty) + 1e-12:
                qty, entry = qty + q, f["price"]
            else:
                qty += q
        if abs(qty) < 1e-9:
            qty, entry = 0.0, 0.0
        held[k] = (qty, entry, realized)
    return held


def held_positions(fills, key=lambda f: f["symbol"]) -> dict:
    """{key(fill): (net quantity, average entry price)} of the positions the fills leave
    (average_cost). A flat position is left out."""
    return {k: (qty, entry) for k, (qty, entry, _) in average_cost(fills, key).items() if qty}


def number_text(x: float) -> str:
    """A quantity or price as the venues write them in JSON text."""
    return repr(float(x)).removesuffix(".0") if float(x).is_integer() else repr(float(x))


def as_listed(obj: dict, fill) -> dict:
    """A fill's JSON as the venue lists it: the members a test put in place of (or
    beside) the venue's own (FakeVenue.fill(..., raw=...)) win, for values a venue
    gets wrong (a time of "NaN", a fee of "1e308")."""
    obj.update(fill.get("raw") or {})
    return obj


def listed_positions(state, rows: list, key: str) -> list:
    """A position listing's rows (dicts naming their symbol under `key`) with the
    members a test put in place for some symbols (FakeVenue.misreport_position); a
    symbol the rows lack is listed with those members alone."""
    raw = dict(state.get("position_raw") or {})
    out = []
    for row in rows:
        out.append({**row, **raw.pop(str(row[key]), {})})
    out.extend({key: symbol, **members} for symbol, members in raw.items())
    return out


def mark_in(state, options, symbol):
    """The mark of `symbol` in a venue's state: one set or moved while it runs
    (FakeVenue.set_mark, serve_venue.py's control call) over the one the `marks` option
    ({symbol: price}) gives; None when it has none."""
    moved = (state.get("marks") or {}).get(str(symbol))
    if moved is not None:
        return float(moved)
    marks = options.get("marks") or {}
    return float(marks[symbol]) if symbol in marks else None


def mark_name(adapter, order) -> str:
    """The name an order's market has its mark under: the adapter's `mark_name(order)` where the
    venue names the two apart (Limitless: the token id of an order of a market's slug), else the
    order's symbol."""
    own = getattr(adapter, "mark_name", None)
    return str(own(order) if own is not None else order["symbol"])


def all_marks(state, options) -> dict:
    """{symbol: price} of every mark in a venue's state (mark_in's)."""
    marks = {str(k): float(v) for k, v in (options.get("marks") or {}).items()}
    marks.update({k: float(v) for k, v in (state.get("marks") or {}).items()})
    return marks


def marked(account, symbol):
    """The mark of `symbol` as the venue stands now (mark_in), or None."""
    return account.state.peek(lambda s: mark_in(s, account.options, symbol))


def mark_of(account, symbol):
    """What a market order of `symbol` executes at on a venue whose market orders carry no
    price: its mark (`marked`), else the `market_price` option; None when neither gives one
    (the fake knows no market for it, and refuses the order)."""
    mark = marked(account, symbol)
    if mark is not None:
        return mark
    price = account.options.get("market_price")
    return None if price is None else float(price)


# The `ioc_fill` option's value under which a venue trades against its markets' marks
# (serve_venue.py sets it on every venue): orders that may not rest fill at the mark or not
# at all, and a limit order that reaches the mark takes from the book there at once.
AT_MARK = "mark"


def trades_at_marks(account) -> bool:
    """Whether the venue trades against its marks (option `ioc_fill` AT_MARK)."""
    return account.option("ioc_fill") == AT_MARK


def crossing(account, symbol, side, price, mark=None) -> bool:
    """Whether an order of `side` at `price` on the market `symbol` would trade at once, on a
    venue that trades against its marks: its market has a mark (`mark`, else the venue's)
    that its limit reaches. A post-only order that would is refused."""
    if not trades_at_marks(account):
        return False
    mark = marked(account, symbol) if mark is None else mark
    return mark is not None and reaches(side, price, mark)


def reaches(side, limit, mark) -> bool:
    """Whether an order's limit reaches the market at `mark`: a buy's at or above it, a
    sale's at or below it."""
    return limit >= mark - 1e-12 if side == "buy" else limit <= mark + 1e-12


def no_mark(symbol) -> str:
    """The refusal of a market order whose symbol has no mark."""
    return f"no market price for {symbol}: the fake has no mark for it (serve_venue.py --mark {symbol}=PRICE)"


def sub_penny(text) -> bool:
    """Whether a share's price has more decimals than the US exchanges quote (Reg NMS 612, as
    Alpaca and IBKR refuse it): two from $1 up, four below."""
    try:
        price = Decimal(str(text))
    except InvalidOperation:
        return False
    if not price.is_finite():
        return False
    places = max(0, -price.normalize().as_tuple().exponent)
    return places > (2 if price >= 1 else 4)
