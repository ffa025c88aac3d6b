"""Hyperliquid's API: the info endpoint (metadata, mids, the account's fills by time in
milliseconds, oldest first, at most 2000 per answer; the clearinghouse state) and the
exchange endpoint (orders and cancels). Signatures are not checked here (the connector
tests do). Route names: "fills" for the fill reads, "info" for the other info reads,
"exchange" for orders and cancels."""
from fakes.server import resp
from fakes.venues import as_listed, body_json, listed_positions, net_positions, number_text

NAME = "hyperliquid"
PREFIX = ""
OPTIONS = {}
QUANTUM = 0.001
COINS = ["BTC", "ETH"]
META = {"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}]}
SPOT_META = {"universe": [], "tokens": []}


def order_id(n):
    return str(1000 + n)


def fill_id(n, fill):
    return str(900_000 + n)


def fill_json(f):
    listed = {"coin": f["symbol"], "px": number_text(f["price"]), "sz": number_text(f["qty"]),
              "side": "B" if f["side"] == "buy" else "A", "time": int(round(f["time"] * 1000)), "startPosition": "0",
              "dir": "Open Long", "closedPnl": "0", "hash": "0x" + f"{f['n']:064x}", "oid": int(f["order_id"]),
              "crossed": True, "fee": "0.01", "tid": int(f["id"]), "feeToken": "USDC"}
    return as_listed(listed, f)


def info(account, request):
    b = body_json(request) or {}
    kind = b.get("type")
    if kind == "meta":
        return resp(200, json=META)
    if kind == "spotMeta":
        return resp(200, json=SPOT_META)
    if kind == "allMids":
        return resp(200, json={c: "100" for c in COINS})
    s = account.read()
    if kind == "userFillsByTime":
        start = b.get("startTime", 0)
        listed = sorted((f for f in s["fills"] if round(f["time"] * 1000) >= start), key=lambda f: (f["time"], f["n"]))
        return resp(200, json=[fill_json(f) for f in listed[:2000]])
    if kind == "clearinghouseState":
        rows = [{"coin": c, "szi": number_text(q)} for c, q in net_positions(s["fills"]).items() if q]
        listed = listed_positions(s, rows, "coin")
        return resp(200, json={"assetPositions": [{"position": p} for p in listed]})
    return resp(422, body=f"unknown info type {kind}")


def info_route(request):
    return "fills" if (body_json(request) or {}).get("type") == "userFillsByTime" else "info"


def exchange(account, request):
    b = body_json(request) or {}
    action = b.get("action", {})
    if action.get("type") == "order":
        entry = action["orders"][0]
        o = account.place(COINS[entry["a"]], "buy" if entry["b"] else "sell", float(entry["s"]), float(entry["p"]),
                          client_id=entry.get("c"))
        if o is None:
            return resp(200, json={"status": "err", "response": "duplicate cloid"})
        return resp(200, json={"status": "ok", "response": {"type": "order",
                                                            "data": {"statuses": [{"resting": {"oid": int(o["id"])}}]}}})
    if action.get("type") == "cancel":
        c = action["cancels"][0]
        done = account.cancel(str(c["o"]))
        status = "success" if done == "canceled" else \
            {"error": "Order was never placed, already canceled, or filled. asset=%d" % c["a"]}
        return resp(200, json={"status": "ok", "response": {"type": "cancel", "data": {"statuses": [status]}}})
    return resp(200, json={"status": "err", "response": "unknown action"})


def routes(options):
    return [("POST", "/info", info_route, info, False),
            ("POST", "/exchange", "exchange", exchange, False)]
