"""The probe venue's JSON protocol (src/exchanges/live/probe_venue.h), for the probe
connector that tests attach under a live venue's name (`vth.attach_probe_venue`): orders
with their client id, cancels, a cancel of every open order, the account's fills (every one
each time, with the order closed by its last), positions, and the look-up of an order by
its client id. Prices and sizes as sent; fills at the order's price."""
from fakes.server import resp
from fakes.venues import body_json, held_positions

NAME = "probe"
PREFIX = ""
OPTIONS = {}
QUANTUM = 1.0
# The order's status as the look-up names it.
STATUS = {"open": "open", "filled": "filled", "canceled": "canceled", "expired": "expired"}


def order_id(n):
    return f"p{n}"


def fill_id(n, fill):
    return f"pf{n}"


def submit(account, request):
    b = body_json(request)
    if not isinstance(b, dict) or not b.get("market") or not b.get("size"):
        return resp(200, json={"refused": "invalid order"})
    o = account.place(b["market"], b.get("side", "buy"), float(b["size"]), float(b.get("price", 0.0)),
                      client_id=b.get("client_id"))
    if o is None:
        return resp(409, json={"error": "client_id used already"})
    return resp(200, json={"id": o["id"]})


def cancel(account, request):
    done = account.cancel(request.path.rsplit("/", 1)[1])
    return resp(204) if done == "canceled" else resp(404, json={"error": "order not open"})


def cancel_all(account, request):
    return resp(200, json={"canceled": account.cancel_all(), "not_canceled": []})


def fills(account, request):
    return resp(200, json=[{"fill_id": f["id"], "order_id": f["order_id"], "market": f["symbol"], "price": f["price"],
                            "size": f["qty"], "side": f["side"], "timestamp": f["time"],
                            "closed": f["order_status"] == "filled"}
                           for f in account.read()["fills"]])


def positions(account, request):
    return resp(200, json=[{"market": s, "size": q, "avg_price": entry}
                           for s, (q, entry) in held_positions(account.read()["fills"]).items()])


def lookup(account, request):
    wanted = request.path.rsplit("/", 1)[1]
    for o in account.read()["orders"].values():
        if o["client_id"] and o["client_id"] == wanted:
            return resp(200, json={"id": o["id"], "status": STATUS[o["status"]], "filled": o["filled"]})
    return resp(404, json={"error": "no such order"})


def routes(options):
    return [("POST", "/orders", "submit", submit, False),
            ("DELETE", "/orders", "cancel_all", cancel_all, False),
            ("DELETE", "/orders/", "cancel", cancel, True),
            ("GET", "/orders/by-client/", "lookup", lookup, True),
            ("GET", "/fills", "fills", fills, False),
            ("GET", "/positions", "positions", positions, False)]
