"""Robinhood's crypto trading API: orders (every one a limit order), cancels, the order
list by state (newest first, one page), and holdings. An order fills in one go: its
filled quantity and average price appear once it is filled."""
import uuid

from fakes.server import resp
from fakes.venues import body_json, iso_ms, listed_positions, net_positions, number_text, param

NAME = "robinhood"
PREFIX = "/api/v1"
OPTIONS = {}
WHOLE_ORDERS = True


def order_id(n):
    return str(uuid.UUID(int=0x0B1D << 96 | n))


def fill_id(n, fill):
    return fill["order_id"]  # the venue reports a filled order, not its executions


def order_json(o, fills):
    mine = [f for f in fills if f["order_id"] == o["id"]]
    filled = sum(f["qty"] for f in mine)
    # The venue's order states are the account's own: open, filled, canceled.
    out = {"id": o["id"], "client_order_id": o["client_id"], "side": o["side"], "symbol": o["symbol"],
           "type": "limit", "state": o["status"], "created_at": iso_ms(o["time"]),
           "updated_at": iso_ms(max([o["time"]] + [f["time"] for f in mine]))}
    if o["status"] == "filled":
        out["filled_quantity"] = number_text(filled)
        out["filled_avg_price"] = number_text(sum(f["qty"] * f["price"] for f in mine) / filled)
    return out


def submit(account, request):
    b = body_json(request)
    if not isinstance(b, dict) or not b.get("symbol"):
        return resp(400, json={"errors": [{"detail": "invalid order"}]})
    o = account.place(b["symbol"], b.get("side", "buy"), float(b["quantity"]), float(b["limit_price"]),
                      client_id=b.get("client_order_id"))
    if o is None:
        return resp(400, json={"errors": [{"detail": "client_order_id already used"}]})
    return resp(201, json=order_json(o, []))


def listing(account, request):
    s = account.read()
    state = param(request, "status") or param(request, "state")
    orders = sorted(s["orders"].values(), key=lambda o: o["n"], reverse=True)
    if state:
        orders = [o for o in orders if o["status"] == state]
    return resp(200, json={"results": [order_json(o, s["fills"]) for o in orders], "next": None})


def cancel(account, request):
    parts = request.path.rstrip("/").split("/")
    if parts[-1] != "cancel":
        return resp(404, body="not found")
    if account.cancel(parts[-2]) == "canceled":
        return resp(200, json={})
    return resp(404, json={"errors": [{"detail": "order not cancelable"}]})


def holdings(account, request):
    state = account.read()
    net = net_positions(state["fills"], key=lambda f: f["symbol"].split("-")[0])
    rows = [{"asset_code": a, "total_quantity": number_text(q)} for a, q in net.items() if q]
    return resp(200, json={"results": listed_positions(state, rows, "asset_code"), "next": None})


def routes(options):
    return [("POST", "/crypto/trading/orders/", "submit", submit, False),
            ("GET", "/crypto/trading/orders/", "fills", listing, False),
            ("POST", "/crypto/trading/orders/", "cancel", cancel, True),
            ("GET", "/crypto/trading/holdings/", "positions", holdings, False)]
