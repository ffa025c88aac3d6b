"""Alpaca's trading API (v2): orders, cancels, the order listing and look-up, the
account's FILL activities (paged in time order with `after` and `page_token`) and
positions. Crypto orders name a pair with a slash ("BTC/USD"); positions and activities
list it without ("BTCUSD"), positions with their asset class, activities with theirs only
when the option `activity_asset_class` is set (the venue's documented activity has none).

Orders end as the venue ends them: an IOC order executes at once what it finds at its price
(the option `ioc_fill`, the part of it that does, 0 by default) and the venue cancels its
rest, so its fill activity says `order_status` "canceled"; a FOK order fills whole when
`ioc_fill` is 1 and is canceled whole otherwise (with `ioc_fill` "mark" the venue trades at
its symbols' marks: an order whose limit reaches its symbol's mark takes from the book there
at once, as much as it holds, option `depth`, a FOK order all or nothing; a GTC or DAY order
rests the rest); `expire_day_orders(venue)` ends the session, expiring every DAY order still
open (FakeVenue.end_day). A market order rests at the `market_price` option (100 by default)
until matched; one of a symbol the `marks` option ({symbol: price}) names executes at once,
whole, at its mark, and without either the fake knows no price for it and refuses it (422).
A sale of whole shares past what the account holds opens a short position, as the venue allows
where the account may short (option `shorting`, True by default; GET /v2/account's
`shorting_enabled`), listed with a negative `qty`, `side` "short" and its average entry price;
one that would leave a fractional short, or any short where the account may not short, is
refused (403, code 40310000 "insufficient qty available for order (requested: Q, available:
A)", A what the account holds and its open sales have not offered: a position's
`qty_available`). A crypto account cannot be short, so a sale of more of a pair's coin than
the account holds and has not offered already is refused (403, code 40310000 "insufficient
balance for <coin>"), as the venue refuses it. A pair written without its slash (BTCUSD: a coin
of CRYPTO_COINS and a quote of CRYPTO_QUOTES) is the pair, as the venue takes it: booked and
answered as BTC/USD, its mark given under either name. A cancel of an order that is no longer
open is answered 422 "order is not cancelable". A share's limit price with more than two
decimals (four below $1) is refused (422, "... sub-penny increment does not fulfill minimum
pricing criteria"), as the venue refuses it; so is a fractional share order in another time
in force than `day` (422, code 42210000 "fractional orders must be DAY orders": the venue
takes fractional orders as day orders only), and a crypto pair's order in a time in force
other than `gtc` or `ioc` (422, code 42210000 "invalid crypto time_in_force")."""
import uuid

from fakes.server import resp
from fakes.venues import as_listed, body_json, counted_fills, held_positions, iso_ms, listed_fills, \
    listed_positions, mark_of, marked, no_mark, number_text, offered, param, parse_iso, signed_qty, sub_penny

NAME = "alpaca"
PREFIX = ""
# shorting: whether the account may sell shares short (GET /v2/account's `shorting_enabled`).
OPTIONS = {"market_price": 100.0, "marks": None, "activity_asset_class": False, "ioc_fill": 0.0, "shorting": True}
# The venue's status of an order as the account's record keeps it.
STATUS = {"open": "new", "filled": "filled", "canceled": "canceled", "expired": "expired"}
QUANTUM = 1.0
# The orders good for the session only, and how the session's end leaves them (FakeVenue.end_day).
DAY_TIFS, DAY_END = ("day",), "expired"
ACCOUNT_ID = "5f1e8a8e-26c6-4b0c-9a8a-0c6f2b3b4c01"
# The times in force the venue takes for a crypto pair's orders (any other is refused, 422).
CRYPTO_TIFS = ("gtc", "ioc")


def asset_class(symbol):
    return "crypto" if "/" in symbol else "us_equity"


# The coins the venue trades, and the currencies its pairs are quoted in (longest first, where
# one ends another).
CRYPTO_COINS = ("AAVE", "AVAX", "BAT", "BCH", "BTC", "CRV", "DOGE", "DOT", "ETH", "GRT", "LINK", "LTC", "MKR", "PEPE",
                "SHIB", "SOL", "SUSHI", "TRUMP", "UNI", "USDC", "USDT", "XRP", "XTZ", "YFI")
CRYPTO_QUOTES = ("USDT", "USDC", "USD", "BTC")


def pair_of(symbol):
    """The crypto pair a symbol names: itself when written with its slash, BTC/USD for BTCUSD
    (a coin the venue trades and a quote currency, as the venue reads the older form), else None
    (a share)."""
    if "/" in symbol:
        return symbol
    for quote in CRYPTO_QUOTES:
        coin = symbol.removesuffix(quote)
        if coin != symbol and coin in CRYPTO_COINS and coin != quote:
            return f"{coin}/{quote}"
    return None


def mark_key(account, symbol):
    """The name the mark of `symbol` is kept under: a pair's mark may be given with its slash
    or without (--mark BTCUSD=60000); the slash's when neither has one."""
    if "/" in symbol and marked(account, symbol) is None and marked(account, listed_symbol(symbol)) is not None:
        return listed_symbol(symbol)
    return symbol


def listed_symbol(symbol):
    """A symbol as positions and activities list it: a crypto pair without its slash."""
    return symbol.replace("/", "")


def asset_id(symbol):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "alpaca:" + listed_symbol(symbol)))


def order_id(n):
    return str(uuid.UUID(int=0xA1FACA << 64 | n))


def fill_id(n, fill):
    stamp = iso_ms(fill["time"]).replace("-", "").replace(":", "").replace("T", "").replace(".", "")[:17]
    return f"{stamp}::{uuid.UUID(int=n)}"


def order_json(o, fills=()):
    """An order as the venue lists it, its average fill price from its `fills` (the account's)."""
    order_type, time_in_force = o.get("type", "limit"), o.get("tif", "gtc")
    status = STATUS[o["status"]]
    if status == "new" and o["filled"] > 0:
        status = "partially_filled"
    ended = iso_ms(o["ended"]) if o.get("ended") else None
    # The venue gives an order placed without a client_order_id one of its own.
    client_id = o["client_id"] or str(uuid.UUID(int=0xC11E << 96 | o["n"]))
    return {"id": o["id"], "client_order_id": client_id, "symbol": o["symbol"],
            "asset_id": asset_id(o["symbol"]), "asset_class": asset_class(o["symbol"]), "qty": number_text(o["qty"]),
            "filled_qty": number_text(o["filled"]), "filled_avg_price": average_price(o, fills), "side": o["side"],
            "order_class": "simple", "type": order_type,
            "order_type": order_type, "limit_price": number_text(o["price"]) if order_type == "limit" else None,
            "time_in_force": time_in_force, "created_at": iso_ms(o["time"]),
            "updated_at": ended or iso_ms(o["time"]), "submitted_at": iso_ms(o["time"]),
            "canceled_at": ended if status == "canceled" else None,
            "expired_at": ended if status == "expired" else None, "extended_hours": False, "status": status}


def average_price(o, fills):
    """The average price of an order's fills among `fills` (text), or None before any."""
    made = [f for f in fills if f["order_id"] == o["id"]]
    qty = sum(f["qty"] for f in made)
    return number_text(sum(f["qty"] * f["price"] for f in made) / qty) if qty else None


def submit(account, request):
    b = body_json(request)
    if not isinstance(b, dict) or not b.get("symbol") or not b.get("qty"):
        return resp(422, json={"code": 40010001, "message": "invalid order"})
    # A crypto pair written without its slash (BTCUSD) is the pair (BTC/USD), as the venue takes it.
    symbol = pair_of(str(b["symbol"])) or str(b["symbol"])
    crypto = asset_class(symbol) == "crypto"
    market = b.get("type") == "market"
    if crypto and b.get("time_in_force", "gtc") not in CRYPTO_TIFS:
        return resp(422, json={"code": 42210000, "message": "invalid crypto time_in_force"})
    if not market and not b.get("limit_price"):
        return resp(422, json={"code": 40010001, "message": "limit_price is required for limit orders"})
    if not crypto and fractional(b["qty"]) and b.get("time_in_force", "gtc") != "day":
        return resp(422, json={"code": 42210000, "message": FRACTIONAL_DAY_ONLY})
    if not market and not crypto and sub_penny(str(b["limit_price"])):
        return resp(422, json={"code": 42210000, "message": f"invalid limit_price {b['limit_price']}. sub-penny "
                                                            "increment does not fulfill minimum pricing criteria"})
    key = mark_key(account, symbol)
    price = mark_of(account, key) if market else float(b["limit_price"])
    if price is None:
        return resp(422, json={"code": 42210000, "message": no_mark(b["symbol"])})
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    guard = None
    if b.get("side") == "sell":
        shorting = bool(account.option("shorting"))
        guard = lambda s: sale_guard(s, shorting, symbol, b["qty"])  # noqa: E731
    try:
        o = account.place(symbol, b["side"], float(b["qty"]), price, client_id=b.get("client_order_id"), guard=guard)
    except Refused as refused:
        return refused.answer
    if o is None:
        return resp(422, json={"code": 40010001, "message": "client_order_id must be unique"})
    tif = b.get("time_in_force", "gtc")
    found = account.option("ioc_fill")
    at_mark = found == "mark"
    part = 0.0 if at_mark else float(found or 0.0)
    if tif == "fok" and part < 1.0:
        part = 0.0  # a FOK order fills whole or not at all
    if market and marked(account, key) is not None:
        part = 1.0  # a market order of a marked symbol finds the market: it executes whole at once

    def settle(s):
        order = s["orders"][o["id"]]
        order.update(type=b.get("type", "limit"), tif=tif)
        from fakes.venue import execute_at_mark, execute_at_once, take_at_mark  # noqa: PLC0415 (the venue imports this)
        if tif not in ("ioc", "fok") and part < 1.0:
            if at_mark and not market:  # a limit order through the mark takes from the book at once
                take_at_mark(s, order, account.adapter, account.options, key=key)
            return order
        # The venue executes it at once against what it finds, and cancels the rest.
        if at_mark and not market:
            execute_at_mark(s, order, account.adapter, account.options, key=key, whole=tif == "fok")
        else:
            execute_at_once(s, order, order["qty"] * part, account.adapter)
        return order

    placed = account.change(settle)
    return resp(200, json=order_json(placed, account.read()["fills"]))


def sale_guard(state, shorting, symbol, qty_text):
    """Refuses a sale the account cannot make, as the venue refuses it (403, code 40310000): of
    a crypto pair's coin, more than it holds and has not offered already ("insufficient balance
    for BTC ..."; a crypto account cannot be short); of shares, one past what it holds and has not
    offered that would leave it short where the venue takes no short: a fractional short (the
    venue shorts whole shares only), or any short on an account that may not (`shorting` False,
    the option GET /v2/account says) ("insufficient qty available for order ...")."""
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    have = available(state, symbol)
    qty = float(qty_text)
    left = have - qty
    if left >= -1e-9:
        return
    shown = number_text(max(have, 0.0))
    if asset_class(symbol) == "crypto":
        coin = symbol.split("/")[0]
        raise Refused(resp(403, json={"code": 40310000, "message": f"insufficient balance for {coin} (requested: "
                                                                   f"{number_text(qty)}, available: {shown})"}))
    if not shorting or fractional(qty) or abs(left - round(left)) > 1e-9:
        raise Refused(resp(403, json={"code": 40310000, "message": "insufficient qty available for order "
                                      f"(requested: {number_text(qty)}, available: {shown})"}))


# The venue's refusal of a fractional share order in another time in force than "day" (its
# fractional orders are day orders only).
FRACTIONAL_DAY_ONLY = "fractional orders must be DAY orders"


def fractional(qty) -> bool:
    """Whether an order's quantity (the body's text or number) is not a whole number of shares."""
    try:
        return not float(qty).is_integer()
    except (TypeError, ValueError):
        return False


def available(state, symbol):
    """What the account holds of `symbol` (a pair's coin, or shares) and has not offered for sale."""
    held = sum(signed_qty(f) for f in state["fills"] if f["symbol"] == symbol)
    return held - offered(state, lambda o: o["symbol"] == symbol)


def expire_day_orders(venue):
    """The session ends: every DAY order still open expires (its fills stay)."""
    return venue.end_day()


def cancel(account, request):
    oid = request.path.rsplit("/", 1)[1]
    done = account.cancel(oid)
    if done == "canceled":
        return resp(204)
    if done == "closed":
        return resp(422, json={"code": 42210000, "message": "order is not cancelable"})
    return resp(404, json={"code": 40410000, "message": "order not found"})


def cancel_all(account, request):
    return resp(207, json=[{"id": oid, "status": 200} for oid in account.cancel_all()])


def activity(f, with_class=False):
    listed = {"id": f["id"], "account_id": ACCOUNT_ID, "activity_type": "FILL",
              "transaction_time": iso_ms(f["time"]),
              "type": "fill" if f["order_status"] == "filled" else "partial_fill", "price": number_text(f["price"]),
              "qty": number_text(f["qty"]), "side": f["side"], "symbol": listed_symbol(f["symbol"]),
              "leaves_qty": number_text(f["leaves"]), "order_id": f["order_id"], "cum_qty": number_text(f["cum"]),
              "order_status": {"filled": "filled", "canceled": "canceled"}.get(f["order_status"], "partially_filled")}
    if with_class:
        listed["asset_class"] = asset_class(f["symbol"])
    return as_listed(listed, f)


def fills(account, request):
    items = sorted(listed_fills(account.read()), key=lambda f: (f["time"], f["id"]))
    if param(request, "direction", "desc") == "desc":
        items.reverse()
    after, until = param(request, "after"), param(request, "until")
    if after:
        items = [f for f in items if f["time"] > parse_iso(after)]
    if until:
        items = [f for f in items if f["time"] < parse_iso(until)]
    token = param(request, "page_token")
    if token:
        ids = [f["id"] for f in items]
        items = items[ids.index(token) + 1:] if token in ids else []
    size = min(int(param(request, "page_size", "100")), 100)
    with_class = account.options.get("activity_asset_class", False)
    return resp(200, json=[activity(f, with_class) for f in items[:size]])


def position_json(symbol, qty, entry, unoffered=None):
    """A position as the venue lists it; `unoffered`: what its open sales leave of it
    (`qty_available`; all of it when None)."""
    return {"asset_id": asset_id(symbol), "symbol": listed_symbol(symbol),
            "exchange": "CRYPTO" if "/" in symbol else "NASDAQ", "asset_class": asset_class(symbol),
            "asset_marginable": "/" not in symbol, "qty": number_text(qty),
            "qty_available": number_text(qty if unoffered is None else unoffered),
            "avg_entry_price": number_text(entry),
            "side": "long" if qty >= 0 else "short", "market_value": number_text(qty * entry),
            "cost_basis": number_text(qty * entry), "unrealized_pl": "0", "current_price": number_text(entry)}


def positions(account, request):
    """Each position the account's fills leave, at its average entry price; valued at
    that price (the fake has no market), so its unrealized P&L is 0. A symbol a test lists
    (misreport_position) is listed with the venue's members too, its `side` following the
    sign of the `qty` shown unless the test gives one."""
    state = account.read()
    held = held_positions(counted_fills(state))
    raw = state.get("position_raw") or {}
    rows = [position_json(s, q, entry, q - offered(state, lambda o, s=s: o["symbol"] == s) if q > 0 else q)
            for s, (q, entry) in held.items()]
    rows += [position_json(s, 0.0, 0.0) for s in raw if s not in {listed_symbol(h) for h in held}]
    listed = listed_positions(state, rows, "symbol")
    for row in listed:
        if "side" not in raw.get(row["symbol"], {}) and isinstance(row.get("qty"), str):
            row["side"] = "short" if row["qty"].startswith("-") else "long"
    return resp(200, json=listed)


def list_orders(account, request):
    """GET /v2/orders: the orders of `status` (open, closed or all; open by default),
    submitted after `after` and until `until`, newest first unless `direction=asc`, at most
    `limit` (50 by default, 500 at most)."""
    wanted = param(request, "status", "open")
    state = account.read()
    orders = sorted(state["orders"].values(), key=lambda o: o["n"])
    if wanted != "all":
        orders = [o for o in orders if (o["status"] == "open") == (wanted == "open")]
    after, until = param(request, "after"), param(request, "until")
    if after:
        orders = [o for o in orders if o["time"] > parse_iso(after)]
    if until:
        orders = [o for o in orders if o["time"] < parse_iso(until)]
    if param(request, "direction", "desc") == "desc":
        orders.reverse()
    limit = min(int(param(request, "limit", "50")), 500)
    return resp(200, json=[order_json(o, state["fills"]) for o in orders[:limit]])


def get_order(account, request):
    """GET /v2/orders/{id}: the order, or 404."""
    state = account.read()
    o = state["orders"].get(request.path.rsplit("/", 1)[1])
    if o is None:
        return resp(404, json={"code": 40410000, "message": "order not found"})
    return resp(200, json=order_json(o, state["fills"]))


def by_client_order_id(account, request):
    """GET /v2/orders:by_client_order_id: the order sent with that client_order_id, or 404."""
    wanted = param(request, "client_order_id")
    state = account.read()
    mine = [o for o in state["orders"].values() if o["client_id"] and o["client_id"] == wanted]
    if not mine:
        return resp(404, json={"code": 40410000, "message": "order not found"})
    return resp(200, json=order_json(mine[0], state["fills"]))


def trade_account(account, request):
    """GET /v2/account: the account as the venue describes it, whether it may sell short
    (`shorting_enabled`, the option `shorting`) among it; the fake keeps no cash, so it gives
    no balance."""
    shorting = bool(account.option("shorting"))
    return resp(200, json={"id": ACCOUNT_ID, "account_number": "PA3FAKE00001", "status": "ACTIVE",
                           "crypto_status": "ACTIVE", "currency": "USD", "shorting_enabled": shorting,
                           "multiplier": "2" if shorting else "1", "trading_blocked": False, "transfers_blocked": False,
                           "account_blocked": False, "trade_suspended_by_user": False,
                           "created_at": "2024-01-02T15:04:05.000Z"})


def account_configurations(account, request):
    """GET /v2/account/configurations: `no_shorting` says the account may not sell short."""
    return resp(200, json={"dtbp_check": "entry", "fractional_trading": True, "max_margin_multiplier":
                           "2" if account.option("shorting") else "1", "no_shorting": not account.option("shorting"),
                           "pdt_check": "entry", "suspend_trade": False, "trade_confirm_email": "all",
                           "ptp_no_exception_entry": False})


def routes(options):
    return [("GET", "/v2/account", "account", trade_account, False),
            ("GET", "/v2/account/configurations", "account", account_configurations, False),
            ("POST", "/v2/orders", "submit", submit, False),
            ("DELETE", "/v2/orders", "cancel_all", cancel_all, False),
            ("DELETE", "/v2/orders/", "cancel", cancel, True),
            ("GET", "/v2/orders", "orders", list_orders, False),
            ("GET", "/v2/orders/", "order", get_order, True),
            ("GET", "/v2/orders:by_client_order_id", "lookup", by_client_order_id, False),
            ("GET", "/v2/account/activities/FILL", "fills", fills, False),
            ("GET", "/v2/positions", "positions", positions, False)]
