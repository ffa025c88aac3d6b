"""Coinbase Advanced Trade's brokerage API (v3): orders in the venue's configurations (limit,
market), cancels by batch, the open orders' listing, the account's fills and accounts as the
venue lists them. Bearer tokens are not checked here (the connector tests do,
tests/exchanges/coinbase/cb_venue.py). A market order executes at once at its product's mark
in the `marks` option ({product_id: price}, moved while the venue runs by FakeVenue.set_mark),
else at the `market_price` option (100 by default): all of it, or as much as a thin book holds
(below); without either the fake knows no price for it and refuses it. With the option `ioc_fill` "mark" the venue
trades at the marks: an order whose limit reaches its product's mark takes from the book
there at once, as the taker, as much as it holds (option `depth`, {product_id: size}; all an
order asks without it): an immediate-or-cancel (sor_limit_ioc) order what it finds and a
fill-or-kill (limit_limit_fok) one all of it or nothing, the rest canceled, a
limit_limit_gtc or _gtd one resting the rest; a post-only one that would is refused
(INVALID_LIMIT_PRICE_POST_ONLY). Without it such orders rest.

The venue lists the products of PRODUCTS (option `products`), each with its terms and price
at GET /products/{product_id} (and GET /products); an order of another product, or off its
product's base_increment, quote_increment, base_min_size, base_max_size or quote_min_size
(its value at its limit price, or at the mark for a market order) is refused in the venue's
failure shape (200, `success` false, `error_response` with the error and its
`preview_failure_reason`). A market order may give its `quote_size` (what it spends, or takes)
instead of its `base_size`: it trades what that comes to at the mark, cut down to the
product's base_increment, a quote_size off the quote_increment or below quote_min_size
refused. A market order takes as much as the book holds at the mark (option `depth`, whether
the venue trades at the marks or not; all of it without one), the rest canceled (a
market_market_fok one all of it or nothing): a thin book fills an IOC market order in part. GET /orders/historical/{order_id} (route `order`) gives one order as the venue's
client models it (`filled_size`, `completion_percentage`, `status`, ...), or the venue's 404
(`NOT_FOUND`) for an id it never gave. Each fill's `commission` is its value times the `taker_fee` option
(0.012), or the `maker_fee` option (0.006) for a maker's fill.

Fills are listed newest first, `limit` a page (100 when not given, at most the `page_size`
option), each page naming the
`cursor` of the page after it ("" on the last), `start_sequence_timestamp` and
`end_sequence_timestamp` (ISO times) filtering on each entry's `sequence_timestamp`. An
entry has its own `entry_id` (the venue's fill id), the `trade_id` of its trade, its
`trade_type` (FILL; REVERSAL, CORRECTION and SYNTHETIC for the adjustments `adjust` lists),
`size_in_quote` (true for the sides the `quote_sized` option names: their size is in dollars)
and `liquidity_indicator` (MAKER for the fills the `maker_every` option picks). Option
`offset_cursors`: cursors count entries from the top, as some venues' do (a page read after
new fills arrived repeats entries), instead of naming the last entry listed.

An order the account cannot pay for is refused with INSUFFICIENT_FUND (funds_guard): a sale of
more of the base currency than it holds and has not offered, a buy whose value at its price with
the taker's commission is more than the quote currency's balance less what open buys hold (an
open buy holds its rest's value at its limit with the taker's commission, released when it is
canceled, spent as it fills). Accounts (one per currency: the base currency of each product
traded, and USD, whose balance is the `usd` option moved by the fills: a buy spends its value, a
sale takes its value in, and each pays its commission; what open orders hold is the `hold`, the
rest the `available_balance`) come `limit` a page (49 when not given, the venue's default; at
most the `accounts_page` option), with
`has_next` and the `cursor` of the next page; the route of the pages after the first is
named "positions_more" (for faults on a listing's later pages)."""
import uuid
from decimal import Decimal, InvalidOperation
from urllib.parse import parse_qs

from fakes.server import resp
from fakes.venues import as_listed, body_json, crossing, iso_ms, listed_fills, listed_positions, mark_of, marked, \
    net_positions, no_mark, number_text, offered, param, parse_iso, trades_at_marks

NAME = "coinbase"
PREFIX = "/api/v3/brokerage"
# usd: the account's USD balance; quote_sized: the sides ("buy", "sell") whose fills are
# listed with their size in dollars; maker_every: every fill whose number this divides is
# listed as the maker's (0: none); taker_fee, maker_fee: the commission's rate of a fill's
# value; products: {product_id: its terms} (PRODUCTS when None); ioc_fill: how an order that
# may not rest executes (None: it rests, for tests of what is sent; "mark": against its
# product's mark).
OPTIONS = {"page_size": 100, "market_price": 100.0, "marks": None, "usd": 10000.0, "quote_sized": (), "maker_every": 0,
           "offset_cursors": False, "accounts_page": 250, "taker_fee": 0.012, "maker_fee": 0.006, "products": None,
           "ioc_fill": None}
QUANTUM = None
# The products the venue lists, with their terms as GET /products/{product_id} gives them:
# sizes in steps of base_increment from base_min_size to base_max_size, prices in steps of
# quote_increment, an order's value at least quote_min_size.
PRODUCTS = {
    "BTC-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", "base_min_size": "0.00000001",
                "base_max_size": "3400", "quote_min_size": "1"},
    "ETH-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", "base_min_size": "0.00000001",
                "base_max_size": "38000", "quote_min_size": "1"},
    "SOL-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", "base_min_size": "0.00000001",
                "base_max_size": "69000", "quote_min_size": "1"},
    "DOGE-USD": {"base_increment": "0.1", "quote_increment": "0.00001", "base_min_size": "1",
                 "base_max_size": "30000000", "quote_min_size": "1"},
    "AVAX-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", "base_min_size": "0.00000001",
                 "base_max_size": "170000", "quote_min_size": "1"},
}
# The configurations of an order that may not rest.
IMMEDIATE = ("sor_limit_ioc", "limit_limit_fok", "market_market_ioc", "market_market_fok")


def order_id(n):
    return str(uuid.UUID(int=0xC0B << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0x7C0B << 96 | n))


def products(options) -> dict:
    return options.get("products") or PRODUCTS


def failure(error, message, preview=""):
    """The venue's answer to an order it refuses: 200, `success` false, and why."""
    return resp(200, json={"success": False, "failure_reason": "UNKNOWN_FAILURE_REASON", "order_id": "",
                           "error_response": {"error": error, "message": message, "error_details": "",
                                              "preview_failure_reason": preview}})


def _steps(value: Decimal, step: str) -> bool:
    return value % Decimal(step) == 0


def terms_refusal(terms, size_text, price_text, price):
    """The venue's refusal of an order off its product's terms, or None."""
    try:
        size = Decimal(str(size_text))
        limit = Decimal(str(price_text)) if price_text is not None else None
    except InvalidOperation:
        return failure("INVALID_ARGUMENT", "invalid order configuration")
    if not _steps(size, terms["base_increment"]):
        return failure("INVALID_SIZE_PRECISION", f"base_size {size_text} is not a multiple of the product's "
                       f"base_increment {terms['base_increment']}", "PREVIEW_INVALID_SIZE_PRECISION")
    if limit is not None and not _steps(limit, terms["quote_increment"]):
        return failure("INVALID_PRICE_PRECISION", f"limit_price {price_text} is not a multiple of the product's "
                       f"quote_increment {terms['quote_increment']}", "PREVIEW_INVALID_PRICE_PRECISION")
    if size < Decimal(terms["base_min_size"]):
        return failure("INVALID_ORDER_SIZE", f"base_size {size_text} is below the product's base_min_size "
                       f"{terms['base_min_size']}", "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL")
    if size > Decimal(terms["base_max_size"]):
        return failure("INVALID_ORDER_SIZE", f"base_size {size_text} is above the product's base_max_size "
                       f"{terms['base_max_size']}", "PREVIEW_INVALID_BASE_SIZE_TOO_LARGE")
    if float(size) * price < float(terms["quote_min_size"]) - 1e-12:
        return failure("INVALID_ORDER_SIZE", f"the order's value {number_text(float(size) * price)} is below the "
                       f"product's quote_min_size {terms['quote_min_size']}", "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL")
    return None


def submit(account, request):
    b = body_json(request)
    config = b.get("order_configuration") if isinstance(b, dict) else None
    if not isinstance(config, dict) or len(config) != 1 or b.get("side") not in ("BUY", "SELL") \
            or not b.get("product_id"):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "invalid order"})
    (kind, terms), = config.items()
    product = b["product_id"]
    listed = products(account.options).get(product)
    if listed is None:
        return failure("INVALID_PRODUCT_ID", f"ProductID {product} is invalid", "PREVIEW_INVALID_PRODUCT_ID")
    # A market order may name what it spends (or takes) in the quote currency instead of its
    # size: it trades what that buys at the mark, cut down to the product's base_increment.
    quote_sized = kind.startswith("market_") and isinstance(terms, dict) and "quote_size" in terms \
        and "base_size" not in terms
    try:
        price = float(terms["limit_price"]) if "limit_price" in terms else mark_of(account, product)
        if quote_sized:
            if price is not None and (refused := quote_refusal(listed, terms["quote_size"])) is not None:
                return refused
            base_text = base_of_quote(listed, terms["quote_size"], price) if price is not None else "0"
        else:
            base_text = terms["base_size"]
        size = float(base_text)
    except (KeyError, TypeError, ValueError, InvalidOperation):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "invalid order configuration"})
    if price is None:
        return failure("UNKNOWN_FAILURE_REASON", no_mark(product))
    if (refused := terms_refusal(listed, base_text, terms.get("limit_price"), price)) is not None:
        return refused
    side = "buy" if b["side"] == "BUY" else "sell"
    if terms.get("post_only") is True and crossing(account, product, side, price):
        return failure("INVALID_LIMIT_PRICE_POST_ONLY", f"limit_price {terms['limit_price']} would cross the book: a "
                       "post-only order must rest", "PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY")
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    try:
        o = account.place(product, side, size, price, client_id=b.get("client_order_id") or None, config=config,
                          guard=lambda s: funds_guard(s, account.options, product, side, size, price))
    except Refused as refused:
        return refused.answer
    if o is None:
        return resp(200, json={"success": False, "error_response": {"error": "DUPLICATE_CLIENT_ORDER_ID"}})
    from fakes.venue import execute_at_mark, take_at_mark  # noqa: PLC0415 (the venue imports this module)
    adapter = account.adapter
    if kind.startswith("market_"):
        account.change(lambda s: market_fill(s, s["orders"][o["id"]], adapter, account.options,
                                             whole=kind.endswith("_fok")))
    elif kind in IMMEDIATE and trades_at_marks(account):
        account.change(lambda s: execute_at_mark(s, s["orders"][o["id"]], adapter, account.options,
                                                 whole=kind.endswith("_fok")))
    elif trades_at_marks(account):  # a limit order through the mark takes from the book at once, rests the rest
        account.change(lambda s: take_at_mark(s, s["orders"][o["id"]], adapter, account.options))
    return resp(200, json={"success": True, "success_response": {
        "order_id": o["id"], "product_id": product, "side": b["side"],
        "client_order_id": b.get("client_order_id", "")}})


def market_fill(s, order, adapter, options, whole):
    """A market order executes at once at its price (the mark), as the taker: as much as the
    book holds there (option `depth`; all of it without one), all or nothing for a
    fill-or-kill one; the venue cancels what is left. Returns the fill, or None."""
    from fakes.venue import _add_fill, book_depth, now_ms_time  # noqa: PLC0415 (the venue imports this module)
    qty = min(order["qty"], book_depth(s, options, order["symbol"]))
    fill = None
    if qty > 0 and not (whole and qty < order["qty"] - 1e-12):
        fill = _add_fill(s, order, qty, order["price"], now_ms_time(), adapter)
    if order["status"] == "open":
        order.update(status="canceled", ended=now_ms_time())
        if fill is not None:
            fill["order_status"] = "canceled"
    return fill


def quote_refusal(terms, quote_text):
    """The venue's refusal of a market order's quote_size off the product's terms, or None."""
    quote = Decimal(str(quote_text))
    if not _steps(quote, terms["quote_increment"]):
        return failure("INVALID_PRICE_PRECISION", f"quote_size {quote_text} is not a multiple of the product's "
                       f"quote_increment {terms['quote_increment']}", "PREVIEW_INVALID_QUOTE_SIZE_PRECISION")
    if quote < Decimal(terms["quote_min_size"]):
        return failure("INVALID_ORDER_SIZE", f"quote_size {quote_text} is below the product's quote_min_size "
                       f"{terms['quote_min_size']}", "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL")
    return None


def base_of_quote(terms, quote_text, price) -> str:
    """What `quote_text` of the quote currency buys at `price`, cut down to base_increment."""
    step = Decimal(terms["base_increment"])
    base = (Decimal(str(quote_text)) / Decimal(repr(float(price)))).quantize(step, rounding="ROUND_DOWN")
    return format(base.normalize(), "f")


def product(account, request):
    """GET /products/{product_id}: the product's terms and its price (its mark), or 404."""
    product_id = request.path.rsplit("/", 1)[1]
    listed = products(account.options).get(product_id)
    if listed is None:
        return resp(404, json={"error": "NOT_FOUND", "message": "ProductID is invalid", "error_details": ""})
    return resp(200, json=product_json(product_id, listed, marked(account, product_id)))


def product_json(product_id, terms, mark):
    base, quote = product_id.split("-")
    return {"product_id": product_id, "price": number_text(mark) if mark is not None else "", **terms,
            "quote_max_size": "10000000", "base_currency_id": base, "quote_currency_id": quote,
            "base_display_symbol": base, "quote_display_symbol": quote, "status": "online",
            "trading_disabled": False, "is_disabled": False, "cancel_only": False, "limit_only": False,
            "post_only": False, "product_type": "SPOT"}


def list_products(account, request):
    """GET /products: every product the venue lists."""
    rows = [product_json(p, t, marked(account, p)) for p, t in products(account.options).items()]
    return resp(200, json={"products": rows, "num_products": len(rows)})


def base_of(product_id):
    return product_id.split("-")[0]


def quote_of(product_id):
    return product_id.split("-")[1]


def held_base(state, currency):
    """What the account's fills hold of the base currency `currency`."""
    return net_positions(state["fills"], key=lambda f: base_of(f["symbol"])).get(currency, 0.0)


def offered_base(state, currency):
    """What the account's open sales offer of the base currency `currency` (the venue holds it)."""
    return offered(state, lambda o: base_of(o["symbol"]) == currency)


def buy_hold(order, options):
    """What the venue holds of the quote currency for an open buy: its rest at its limit price,
    and the taker's commission on that (the most the fill can charge)."""
    return (order["qty"] - order["filled"]) * order["price"] * (1.0 + (options.get("taker_fee") or 0.0))


def quote_held(state, options, currency):
    """What the account's open buys of products quoted in `currency` hold of it."""
    return sum(buy_hold(o, options) for o in state["orders"].values()
               if o["status"] == "open" and o["side"] == "buy" and quote_of(o["symbol"]) == currency)


def quote_balance(state, options, currency):
    """The account's balance of the quote currency `currency`: the `usd` option for USD, moved
    by the fills (quote_moved)."""
    start = options["usd"] if currency == "USD" else 0.0
    return start + quote_moved(state, options).get(currency, 0.0)


def funds_guard(state, options, product, side, size, price):
    """Refuses an order the account cannot pay for, as the venue refuses it (`success` false,
    INSUFFICIENT_FUND): a sale of more of the base currency than the account holds and has not
    offered already (a spot account cannot be short), a buy whose value at its price, with the
    taker's commission, is more than the quote currency's balance less what open buys hold."""
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    if side == "sell":
        short = size > held_base(state, base_of(product)) - offered_base(state, base_of(product)) + 1e-12
    else:
        quote = quote_of(product)
        cost = size * price * (1.0 + (options.get("taker_fee") or 0.0))
        short = cost > quote_balance(state, options, quote) - quote_held(state, options, quote) + 1e-9
    if short:
        raise Refused(failure("INSUFFICIENT_FUND", "Insufficient balance in source account",
                              "PREVIEW_INSUFFICIENT_FUND"))


def batch_cancel(account, request):
    b = body_json(request)
    ids = b.get("order_ids") if isinstance(b, dict) else None
    if not isinstance(ids, list):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "order_ids required"})
    results = []
    for oid in ids:
        was = account.read()["orders"].get(str(oid), {}).get("status")
        done = account.cancel(str(oid))
        # An order its fills completed is refused as filled; no open order of the id
        # (canceled or expired already, or never placed) as unknown.
        reason = "UNKNOWN_CANCEL_FAILURE_REASON" if done == "canceled" else \
            "ORDER_IS_FULLY_FILLED" if was == "filled" else "UNKNOWN_CANCEL_ORDER"
        results.append({"success": done == "canceled", "order_id": oid, "failure_reason": reason})
    return resp(200, json={"results": results})


# The time in force of each order configuration, as the venue lists it.
TIME_IN_FORCE = {"limit_limit_gtc": "GOOD_UNTIL_CANCELLED", "limit_limit_fok": "FILL_OR_KILL",
                 "sor_limit_ioc": "IMMEDIATE_OR_CANCEL", "market_market_ioc": "IMMEDIATE_OR_CANCEL",
                 "market_market_fok": "FILL_OR_KILL"}
# The venue's status of an order as the account's record keeps it.
STATUS = {"open": "OPEN", "filled": "FILLED", "canceled": "CANCELLED", "expired": "EXPIRED"}


def order_json(o, fills=()):
    """An order as the venue lists it (and as GET /orders/historical/{order_id} gives it):
    what it filled, its share of its size (`completion_percentage`) and, given its `fills`,
    their number, value and average price."""
    value = sum(f["qty"] * f["price"] for f in fills)
    config = o.get("config") or {}
    kind = next(iter(config), "limit_limit_gtc")
    listed = {"order_id": o["id"], "product_id": o["symbol"], "user_id": "fake-user",
              "client_order_id": o["client_id"] or "", "status": STATUS[o["status"]], "side": o["side"].upper(),
              "time_in_force": TIME_IN_FORCE.get(kind, "GOOD_UNTIL_CANCELLED"), "created_time": iso_ms(o["time"]),
              "filled_size": number_text(o["filled"]),
              "completion_percentage": number_text(round(100.0 * o["filled"] / o["qty"], 8)) if o["qty"] else "0",
              "average_filled_price": number_text(value / o["filled"]) if o["filled"] else "0",
              "number_of_fills": str(len(fills)), "filled_value": number_text(value), "pending_cancel": False,
              "size_in_quote": "quote_size" in (config.get(kind) or {}), "settled": True,
              "order_type": "MARKET" if kind.startswith("market_") else "LIMIT", "product_type": "SPOT"}
    if config:
        listed["order_configuration"] = config
    return listed


def one_order(account, request):
    """GET /orders/historical/{order_id}: the order ({"order": ...}), or the venue's 404."""
    oid = request.path.rsplit("/", 1)[1]
    s = account.read()
    o = s["orders"].get(oid)
    if o is None:
        return resp(404, json={"error": "NOT_FOUND", "error_details": "order with this orderID was not found",
                               "message": "order with this orderID was not found"})
    return resp(200, json={"order": order_json(o, [f for f in s["fills"] if f["order_id"] == oid])})


def listing(account, request):
    """GET /orders/historical/batch: the account's orders, of the statuses `order_status`
    names (repeated for several; every status when not given), of the products `product_ids`
    names (the same way), placed from `start_date` on and before `end_date` (ISO times),
    `limit` a page (100 at most), oldest first; a page with more after it says `has_next`
    and gives the `cursor` the next request sends."""
    query = parse_qs(request.query)
    statuses, products = query.get("order_status"), query.get("product_ids")
    since, until = param(request, "start_date"), param(request, "end_date")
    shown = [o for o in sorted(account.read()["orders"].values(), key=lambda o: o["n"])
             if (not statuses or STATUS[o["status"]] in statuses) and (not products or o["symbol"] in products)
             and (not since or o["time"] >= parse_iso(since)) and (not until or o["time"] < parse_iso(until))]
    limit = min(int(param(request, "limit", "100")), 100)
    start = int(param(request, "cursor") or 0)
    page = shown[start:start + limit]
    more = start + limit < len(shown)
    fills_of = {}
    for f in account.read()["fills"]:
        fills_of.setdefault(f["order_id"], []).append(f)
    return resp(200, json={"orders": [order_json(o, fills_of.get(o["id"], ())) for o in page], "has_next": more,
                           "cursor": str(start + limit) if more else ""})


def expire(venue, oid):
    """The venue ends the open order `oid` on its own as expired (a good-till-date order's end
    time passed): status EXPIRED, its fills kept. Returns whether it was open."""
    from fakes.venue import now_ms_time  # noqa: PLC0415 (the venue imports this module)

    def go(s):
        o = s["orders"].get(oid)
        if o is None or o["status"] != "open":
            return False
        o.update(status="expired", ended=now_ms_time())
        return True

    return venue.account.change(go)


def trade_id(f):
    """The venue's id of the trade a fill belongs to (an adjustment may repeat it)."""
    return f.get("trade_id") or str(uuid.UUID(int=0x7AD << 96 | f["n"]))


def commission(f, options, maker):
    """What the venue charges for a fill, in the quote currency: the maker's or the taker's
    rate of its value (an adjustment's entry is charged nothing)."""
    if f.get("trade_type", "FILL") != "FILL":
        return 0.0
    rate = options.get("maker_fee" if maker else "taker_fee") or 0.0
    return round(f["qty"] * f["price"] * rate, 10)


def fill_json(f, options):
    quote = f["side"] in options.get("quote_sized", ())
    every = options.get("maker_every", 0)
    maker = f["liquidity"] == "maker" or bool(every and f["n"] % every == 0)
    listed = {"entry_id": f["id"], "trade_id": trade_id(f), "order_id": f["order_id"], "trade_time": iso_ms(f["time"]),
              "trade_type": f.get("trade_type", "FILL"), "price": number_text(f["price"]),
              "size": number_text(f["qty"] * f["price"] if quote else f["qty"]),
              "commission": number_text(commission(f, options, maker)),
              "product_id": f["symbol"], "sequence_timestamp": iso_ms(f.get("listed", f["time"])),
              "liquidity_indicator": "MAKER" if maker else "TAKER", "size_in_quote": quote,
              "side": f["side"].upper(), "retail_portfolio_id": ""}
    return as_listed(listed, f)


def fills(account, request):
    """GET /orders/historical/fills: newest first (the order the venue booked them in)."""
    items = sorted(listed_fills(account.read()), key=lambda f: f["n"], reverse=True)
    since, until = param(request, "start_sequence_timestamp"), param(request, "end_sequence_timestamp")
    if since:
        items = [f for f in items if f.get("listed", f["time"]) >= parse_iso(since)]
    if until:
        items = [f for f in items if f.get("listed", f["time"]) <= parse_iso(until)]
    cursor = param(request, "cursor")
    offsets = account.options.get("offset_cursors")
    begin = 0
    if cursor:
        begin = int(cursor) if offsets else next((i for i, f in enumerate(items) if f["n"] < int(cursor)), len(items))
    # The venue lists at most its page size, whatever the request asks for.
    limit = min(int(param(request, "limit", "100")), account.options["page_size"])
    page = items[begin:begin + limit]
    more = begin + limit < len(items)
    nxt = (str(begin + limit) if offsets else str(page[-1]["n"])) if more else ""
    return resp(200, json={"fills": [fill_json(f, account.options) for f in page], "cursor": nxt})


def adjust(venue, fill, trade_type, qty=None, own_trade_id=False, at=None, negative=False):
    """Lists an adjustment of the venue's `fill` (a dict of venue.fills): a REVERSAL takes
    the fill back (the account holds what it held before it), listed with the fill's side,
    size and price (`negative`: its size written below 0, the venue's other form of it); a
    CORRECTION or a SYNTHETIC entry changes the account's holding by `qty` (signed, in the
    fill's direction), listed with that size. The entry repeats the fill's trade id unless
    `own_trade_id`; it is stamped with the fill's time (or `at`) and listed now. Returns the
    venue's record of it."""
    from fakes.venue import now_ms_time  # noqa: PLC0415 (the venue imports this module)

    def go(s):
        s["seq"] += 1
        n = s["seq"]
        size = fill["qty"] if qty is None else abs(qty)
        undo = trade_type == "REVERSAL" or (qty is not None and qty < 0)
        side = {"buy": "sell", "sell": "buy"}[fill["side"]] if undo else fill["side"]
        rec = {"n": n, "order_id": fill["order_id"], "symbol": fill["symbol"], "side": side,
               "outcome": fill["outcome"], "qty": size, "price": fill["price"],
               "time": fill["time"] if at is None else at, "listed": now_ms_time(), "liquidity": "taker",
               "trade_type": trade_type,
               "trade_id": None if own_trade_id else trade_id(fill),
               "raw": {"side": fill["side"].upper()} if trade_type == "REVERSAL" else {}}
        if negative:
            rec["raw"]["size"] = number_text(-size)
        rec["id"] = fill_id(n, rec)
        s["fills"].append(rec)
        return rec

    return venue.account.change(go)


def quote_moved(state, options) -> dict:
    """{quote currency: how far the account's fills moved it}: a buy spends its value, a sale
    takes its value in, and each fill pays its commission (an adjustment's entry moves it as a
    fill of its side and pays nothing; a holding moved outside the fills, FakeVenue.adjust,
    moves no quote)."""
    every = options.get("maker_every", 0)
    moved = {}
    for f in state["fills"]:
        if f.get("adjusted"):
            continue
        quote = f["symbol"].split("-")[1]
        maker = f["liquidity"] == "maker" or bool(every and f["n"] % every == 0)
        value = f["qty"] * f["price"]
        moved[quote] = moved.get(quote, 0.0) + (-value if f["side"] == "buy" else value) - commission(f, options, maker)
    return moved


def accounts(account, request):
    """GET /accounts: `limit` a page, `cursor` the index of the next account."""
    state = account.read()
    options = account.options
    net = net_positions(state["fills"], key=lambda f: base_of(f["symbol"]))
    # A currency a test lists (misreport_position) has its wallet too, holding nothing.
    held = {c: q for c, q in net.items() if q}
    for c in state.get("position_raw") or {}:
        held.setdefault(c, 0.0)

    def wallet(i, currency, balance, hold):
        """A wallet as the venue lists it: what is free (`available_balance`) and what open
        orders hold (`hold`), which add up to the balance."""
        return {"uuid": str(uuid.UUID(int=i)), "name": f"{currency} Wallet", "currency": currency,
                "available_balance": {"value": number_text(round(balance - hold, 10)), "currency": currency},
                "hold": {"value": number_text(round(hold, 10)), "currency": currency}}

    rows = [wallet(i + 1, c, q, offered_base(state, c)) for i, (c, q) in enumerate(held.items())]
    rows = listed_positions(state, rows, "currency")
    rows.append(wallet(0, "USD", quote_balance(state, options, "USD"), quote_held(state, options, "USD")))
    begin = int(param(request, "cursor") or 0)
    limit = min(int(param(request, "limit", "49")), account.options["accounts_page"])
    page = rows[begin:begin + limit]
    more = begin + limit < len(rows)
    return resp(200, json={"accounts": page, "has_next": more, "cursor": str(begin + limit) if more else "",
                           "size": len(page)})


def routes(options):
    return [("POST", "/orders", "submit", submit, False),
            ("POST", "/orders/batch_cancel", "cancel", batch_cancel, False),
            ("GET", "/orders/historical/batch", "orders", listing, False),
            ("GET", "/orders/historical/fills", "fills", fills, False),
            ("GET", "/orders/historical/", "order", one_order, True),
            ("GET", "/products", "products", list_products, False),
            ("GET", "/products/", "products", product, True),
            ("GET", "/accounts", lambda r: "positions_more" if param(r, "cursor") else "positions", accounts, False)]
