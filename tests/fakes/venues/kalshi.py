"""Kalshi's trade API (v2): orders, cancels, the portfolio's fills (newest first, `limit`
per page, an opaque `cursor` to the older pages, `min_ts` and `max_ts` in whole
seconds) and positions (by ticker, `limit` per page, at most the option `page_size`, an
opaque `cursor` to the next page, `count_filter`; each market's contracts, what they
cost as `market_exposure`, what was traded and the P&L locked in, kept at average
cost). Signatures are not checked here (the connector tests do).

With the option `ioc_fill` set, an immediate-or-cancel order executes at once against what
it finds at its price (`ioc_fill` is the part of it that does, in whole contracts) and the
venue cancels its rest: the order's answer says "canceled" (or "executed" when it filled
whole); a fill-or-kill order fills whole when `ioc_fill` is 1 and is canceled whole
otherwise. Without it (None, the default) such orders rest as any other, for tests of
what is sent."""
import math
import re
import uuid

from fakes.server import resp
from fakes.venues import (as_listed, body_json, cursor_of, cursor_value, iso_ms, listed_positions,
                          param, signed_qty)

NAME = "kalshi"
PREFIX = "/trade-api/v2"
OPTIONS = {"page_size": 100, "client_id_echo": None, "ioc_fill": None}
# How the venue may write back a client id an order was placed with (the option
# `client_id_echo`): as sent (None), in upper case, or within braces.
ECHOES = {None: lambda c: c, "upper": str.upper, "braces": lambda c: "{" + c + "}"}
QUANTUM = 1.0


def order_id(n):
    return str(uuid.UUID(int=0x4B41 << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0xF111 << 96 | n))


def cents(p):
    return int(round(p * 100))


def order_json(o, order_type="limit", echo=None):
    """An order as the venue answers it (every member of its order record), its client id
    written as `echo` (ECHOES) writes it."""
    yes = o["price"] if o["outcome"] == "yes" else 1.0 - o["price"]
    filled, initial = int(o["filled"]), int(o["qty"])
    client_id = ECHOES[echo](o["client_id"]) if o["client_id"] else ""
    return {"order_id": o["id"], "user_id": "fake-user", "client_order_id": client_id, "ticker": o["symbol"],
            "side": o["outcome"], "action": o["side"], "type": order_type,
            "status": {"open": "resting", "filled": "executed", "canceled": "canceled"}[o["status"]],
            "yes_price": cents(yes), "no_price": 100 - cents(yes), "yes_price_dollars": f"{yes:.4f}",
            "no_price_dollars": f"{1.0 - yes:.4f}", "fill_count": filled,
            "remaining_count": initial - filled if o["status"] == "open" else 0, "initial_count": initial,
            "taker_fees": 0, "maker_fees": 0, "taker_fill_cost": 0, "maker_fill_cost": 0,
            "taker_fill_cost_dollars": "0.0000", "maker_fill_cost_dollars": "0.0000", "queue_position": 0,
            "created_time": iso_ms(o["time"])}


TIME_IN_FORCE = (None, "fill_or_kill", "good_till_canceled", "immediate_or_cancel")


def order_refused(b):
    """Whether the venue refuses an order body (the members of its order request and
    their kinds)."""
    if not isinstance(b, dict) or not isinstance(b.get("ticker"), str) or not b["ticker"]:
        return True
    count = b.get("count")
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        return True
    if b.get("side") not in ("yes", "no") or b.get("action") not in ("buy", "sell"):
        return True
    if b.get("time_in_force") not in TIME_IN_FORCE:
        return True
    for key in ("yes_price_dollars", "no_price_dollars"):
        if key in b and not (isinstance(b[key], str) and re.fullmatch(r"0\.\d{4}", b[key])):
            return True
    return False


def submit(account, request):
    b = body_json(request)
    if order_refused(b):
        return resp(400, json={"error": {"code": "invalid_parameters", "message": "invalid order"}})
    side = b.get("side", "yes")
    dollars = b.get(f"{side}_price_dollars")
    price = float(dollars) if dollars is not None else b.get(f"{side}_price", 50) / 100.0
    o = account.place(b["ticker"], b.get("action", "buy"), b["count"], price, outcome=side,
                      client_id=b.get("client_order_id"))
    if o is None:
        return resp(409, json={"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
    tif = b.get("time_in_force")
    part = account.options.get("ioc_fill")
    if tif in ("immediate_or_cancel", "fill_or_kill") and part is not None:
        o = account.change(lambda s: _execute_at_once(s, o["id"], tif, float(part), account.adapter))
    return resp(201, json={"order": order_json(o, "limit" if dollars is not None or f"{side}_price" in b else "market")})


def _execute_at_once(s, oid, tif, part, adapter):
    """An order that may not rest: it takes `part` of its count (whole contracts; a
    fill-or-kill order all or nothing) and the venue cancels the rest."""
    from fakes.venue import execute_at_once  # noqa: PLC0415 (the venue imports this module)
    order = s["orders"][oid]
    qty = order["qty"] if tif == "fill_or_kill" and part >= 1.0 else 0.0
    if tif == "immediate_or_cancel":
        qty = float(math.floor(order["qty"] * part + 1e-9))
    execute_at_once(s, order, qty, adapter)
    return order


def cancel(account, request):
    oid = request.path.rsplit("/", 1)[1]
    if account.cancel(oid) == "canceled":
        o = account.read()["orders"][oid]
        return resp(200, json={"order": order_json(o), "reduced_by": int(o["qty"] - o["filled"])})
    return resp(404, json={"error": {"code": "not_found", "message": "order not found"}})


def orders(account, request):
    """GET /portfolio/orders: the account's orders, newest first, filtered by `ticker` and
    `status` (resting, canceled, executed), `limit` a page (1 to 200, as the venue's
    client documents it; at most the option `page_size`), an opaque `cursor` to the next
    page."""
    limit = param(request, "limit", "100")
    if not limit.isdigit() or not 1 <= int(limit) <= 200:
        return resp(400, json={"error": {"code": "invalid_parameters", "message": "limit must be from 1 to 200"}})
    status = param(request, "status")
    ticker = param(request, "ticker")
    echo = account.options.get("client_id_echo")
    listed = [order_json(o, echo=echo)
              for o in sorted(account.read()["orders"].values(), key=lambda o: o["n"], reverse=True)]
    listed = [o for o in listed if (not ticker or o["ticker"] == ticker) and (not status or o["status"] == status)]
    start = cursor_value(param(request, "cursor")) if param(request, "cursor") else 0
    size = min(int(limit), account.options["page_size"])
    page, more = listed[start:start + size], len(listed) > start + size
    return resp(200, json={"orders": page, "cursor": cursor_of(start + size) if more else ""})


def fill_json(f):
    """A fill as the venue lists it now: its direction only as the position it adds to
    (buy yes and sell no are long yes: "yes" / "bid"; buy no and sell yes long no: "no" /
    "ask"), without the deprecated "side" and "action"."""
    yes = f["price"] if f["outcome"] == "yes" else 1.0 - f["price"]
    long_yes = (f["outcome"] == "yes") == (f["side"] == "buy")
    listed = {"fill_id": f["id"], "trade_id": f["id"], "order_id": f["order_id"], "ticker": f["symbol"],
              "market_ticker": f["symbol"], "outcome_side": "yes" if long_yes else "no",
              "book_side": "bid" if long_yes else "ask", "count": int(f["qty"]),
              "count_fp": f"{f['qty']:.2f}", "yes_price": cents(yes), "no_price": 100 - cents(yes),
              "yes_price_dollars": f"{yes:.4f}", "no_price_dollars": f"{1.0 - yes:.4f}",
              "is_taker": f["liquidity"] == "taker", "created_time": iso_ms(f["time"]), "ts": math.floor(f["time"])}
    return as_listed(listed, f)


def fills(account, request):
    items = sorted(account.read()["fills"], key=lambda f: (f["time"], f["n"]), reverse=True)
    min_ts, max_ts = param(request, "min_ts"), param(request, "max_ts")
    if min_ts:
        items = [f for f in items if f["time"] >= int(min_ts)]
    if max_ts:
        items = [f for f in items if f["time"] <= int(max_ts)]
    cursor = param(request, "cursor")
    if cursor:
        last = cursor_value(cursor)
        keys = [f["n"] for f in items]
        items = items[keys.index(last) + 1:] if last in keys else []
    size = int(param(request, "limit", str(account.options["page_size"])))
    page = items[:size]
    more = len(items) > size
    return resp(200, json={"fills": [fill_json(f) for f in page], "cursor": cursor_of(page[-1]["n"]) if more else ""})


def market_books(fills) -> dict:
    """Each market's position as the venue keeps it, from the account's fills in order:
    contracts (yes counted up, no down), what those held cost (at their average cost),
    what the fills traded, and the P&L that closing ones locked in."""
    books = {}
    for f in fills:
        b = books.setdefault(f["symbol"], {"position": 0.0, "cost": 0.0, "traded": 0.0, "realized": 0.0})
        yes = f["price"] if f["outcome"] == "yes" else 1.0 - f["price"]
        delta = signed_qty(f) if f["outcome"] == "yes" else -signed_qty(f)
        b["traded"] += f["qty"] * f["price"]
        held = b["position"]
        opening = 1.0 - yes if delta < 0 else yes  # what one contract of the side it adds to costs
        if held == 0 or (held > 0) == (delta > 0):
            b["cost"] += abs(delta) * opening
        else:
            # Closing: a yes contract goes at the yes price, a no contract at the no price.
            closed = min(abs(delta), abs(held))
            average = b["cost"] / abs(held)
            b["realized"] += closed * ((yes if held > 0 else 1.0 - yes) - average)
            b["cost"] -= closed * average
            if abs(delta) > abs(held):
                b["cost"] = (abs(delta) - abs(held)) * opening
        b["position"] = held + delta
        if abs(b["position"]) < 1e-9:
            b["position"], b["cost"] = 0.0, 0.0
    return books


def dollars(x: float) -> str:
    return f"{x:.4f}"


def position_row(ticker, b) -> dict:
    """A market's position as the venue lists it (every member of its record)."""
    return {"ticker": ticker, "total_traded": cents(b["traded"]), "total_traded_dollars": dollars(b["traded"]),
            "position": int(round(b["position"])), "position_fp": f"{b['position']:.2f}",
            "market_exposure": cents(b["cost"]), "market_exposure_dollars": dollars(b["cost"]),
            "realized_pnl": cents(b["realized"]), "realized_pnl_dollars": dollars(b["realized"]),
            "resting_orders_count": 0, "fees_paid": 0, "fees_paid_dollars": "0.0000"}


def positions(account, request):
    s = account.read()
    limit = param(request, "limit", "100")
    if not limit.isdigit() or not 1 <= int(limit) <= 1000:
        return resp(400, json={"error": {"code": "invalid_parameters", "message": "limit must be from 1 to 1000"}})
    wanted = set((param(request, "count_filter") or "position,total_traded").split(","))
    rows = [position_row(t, b) for t, b in sorted(market_books(s["fills"]).items())
            if ("position" in wanted and b["position"]) or ("total_traded" in wanted and b["traded"])]
    rows = listed_positions(s, rows, "ticker")
    cursor = param(request, "cursor")
    start = cursor_value(cursor) if cursor else 0
    size = min(int(limit), account.options["page_size"])
    page, more = rows[start:start + size], len(rows) > start + size
    return resp(200, json={"market_positions": page, "event_positions": [],
                           "cursor": cursor_of(start + size) if more else ""})


def routes(options):
    return [("POST", "/portfolio/orders", "submit", submit, False),
            ("DELETE", "/portfolio/orders/", "cancel", cancel, True),
            ("GET", "/portfolio/orders", "orders", orders, False),
            ("GET", "/portfolio/fills", "fills", fills, False),
            ("GET", "/portfolio/positions", "positions", positions, False)]
