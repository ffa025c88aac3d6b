"""Kalshi's trade API (v2): orders, cancels, the portfolio's fills (newest first, `limit`
per page, an opaque `cursor` to the older pages, `min_ts` and `max_ts` in whole
seconds) and positions. Signatures are not checked here (the connector tests do)."""
import math
import uuid

from fakes.server import resp
from fakes.venues import (as_listed, body_json, cursor_of, cursor_value, iso_ms, listed_positions, net_positions,
                          param, signed_qty)

NAME = "kalshi"
PREFIX = "/trade-api/v2"
OPTIONS = {"page_size": 100}
QUANTUM = 1.0


def order_id(n):
    return str(uuid.UUID(int=0x4B41 << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0xF111 << 96 | n))


def cents(p):
    return int(round(p * 100))


def order_json(o):
    return {"order_id": o["id"], "client_order_id": o["client_id"] or "", "ticker": o["symbol"], "side": o["outcome"],
            "action": o["side"], "type": "limit", "status": "resting" if o["status"] == "open" else
            ("executed" if o["status"] == "filled" else "canceled"), "created_time": iso_ms(o["time"])}


def submit(account, request):
    b = body_json(request)
    if not isinstance(b, dict) or not b.get("ticker") or not isinstance(b.get("count"), int) or b["count"] < 1:
        return resp(400, json={"error": {"code": "invalid_parameters", "message": "invalid order"}})
    side = b.get("side", "yes")
    dollars = b.get(f"{side}_price_dollars")
    price = float(dollars) if dollars is not None else b.get(f"{side}_price", 50) / 100.0
    o = account.place(b["ticker"], b.get("action", "buy"), b["count"], price, outcome=side,
                      client_id=b.get("client_order_id"))
    if o is None:
        return resp(409, json={"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
    return resp(201, json={"order": order_json(o)})


def cancel(account, request):
    oid = request.path.rsplit("/", 1)[1]
    if account.cancel(oid) == "canceled":
        return resp(200, json={"order": {"order_id": oid, "status": "canceled"}, "reduced_by": 0})
    return resp(404, json={"error": {"code": "not_found", "message": "order not found"}})


def fill_json(f):
    yes = f["price"] if f["outcome"] == "yes" else 1.0 - f["price"]
    listed = {"fill_id": f["id"], "trade_id": f["id"], "order_id": f["order_id"], "ticker": f["symbol"],
              "market_ticker": f["symbol"], "side": f["outcome"], "action": f["side"], "count": int(f["qty"]),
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


def positions(account, request):
    # A market's position counts yes contracts up and no contracts down.
    s = account.read()
    net = net_positions(s["fills"], qty=lambda f: signed_qty(f) if f["outcome"] == "yes" else -signed_qty(f))
    rows = [{"ticker": t, "position": int(q), "position_fp": f"{q:.2f}"} for t, q in net.items() if q]
    return resp(200, json={"market_positions": listed_positions(s, rows, "ticker"), "cursor": ""})


def routes(options):
    return [("POST", "/portfolio/orders", "submit", submit, False),
            ("DELETE", "/portfolio/orders/", "cancel", cancel, True),
            ("GET", "/portfolio/fills", "fills", fills, False),
            ("GET", "/portfolio/positions", "positions", positions, False)]
