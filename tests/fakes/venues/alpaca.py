"""Alpaca's trading API (v2): orders, cancels, the account's FILL activities (paged in
time order with `after` and `page_token`) and positions."""
import uuid

from fakes.server import resp
from fakes.venues import as_listed, body_json, iso_ms, listed_positions, net_positions, number_text, param, parse_iso

NAME = "alpaca"
PREFIX = ""
OPTIONS = {"market_price": 100.0}
QUANTUM = 1.0


def order_id(n):
    return str(uuid.UUID(int=0xA1FACA << 64 | n))


def fill_id(n, fill):
    stamp = iso_ms(fill["time"]).replace("-", "").replace(":", "").replace("T", "").replace(".", "")[:17]
    return f"{stamp}::{uuid.UUID(int=n)}"


def order_json(o):
    return {"id": o["id"], "client_order_id": o["client_id"], "symbol": o["symbol"], "qty": number_text(o["qty"]),
            "filled_qty": number_text(o["filled"]), "side": o["side"], "type": "limit",
            "limit_price": number_text(o["price"]), "time_in_force": "gtc", "created_at": iso_ms(o["time"]),
            "status": {"open": "new", "filled": "filled", "canceled": "canceled"}[o["status"]]}


def submit(account, request):
    b = body_json(request)
    if not isinstance(b, dict) or not b.get("symbol") or not b.get("qty"):
        return resp(422, json={"code": 40010001, "message": "invalid order"})
    price = float(b.get("limit_price") or account.options["market_price"])
    o = account.place(b["symbol"], b["side"], float(b["qty"]), price, client_id=b.get("client_order_id"))
    if o is None:
        return resp(422, json={"code": 40010001, "message": "client_order_id must be unique"})
    return resp(200, json=order_json(o))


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


def activity(f):
    listed = {"id": f["id"], "activity_type": "FILL", "transaction_time": iso_ms(f["time"]),
              "type": "fill" if f["order_status"] == "filled" else "partial_fill", "price": number_text(f["price"]),
              "qty": number_text(f["qty"]), "side": f["side"], "symbol": f["symbol"],
              "leaves_qty": number_text(f["leaves"]), "order_id": f["order_id"], "cum_qty": number_text(f["cum"]),
              "order_status": "filled" if f["order_status"] == "filled" else "partially_filled"}
    return as_listed(listed, f)


def fills(account, request):
    items = sorted(account.read()["fills"], key=lambda f: (f["time"], f["id"]))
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
    return resp(200, json=[activity(f) for f in items[:size]])


def positions(account, request):
    state = account.read()
    net = net_positions(state["fills"])
    rows = [{"symbol": s, "qty": number_text(q), "side": "long" if q > 0 else "short", "avg_entry_price": "0",
             "unrealized_pl": "0"} for s, q in net.items() if q]
    return resp(200, json=listed_positions(state, rows, "symbol"))


def routes(options):
    return [("POST", "/v2/orders", "submit", submit, False),
            ("DELETE", "/v2/orders", "cancel_all", cancel_all, False),
            ("DELETE", "/v2/orders/", "cancel", cancel, True),
            ("GET", "/v2/account/activities/FILL", "fills", fills, False),
            ("GET", "/v2/positions", "positions", positions, False)]
