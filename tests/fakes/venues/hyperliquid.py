"""Hyperliquid's API: the info endpoint (metadata, mids, the account's fills by time in
milliseconds, oldest first, at most 2000 per answer; the perpetual positions
(clearinghouseState) and the spot balances (spotClearinghouseState)) and the exchange
endpoint (orders and cancels). Signatures are not checked here (the connector tests do).
Route names: "fills" for the fill reads, "positions" for the perpetual positions,
"spot_balances" for the spot balances, "info" for the other info reads, "exchange" for
orders and cancels.

Perpetuals (BTC, ETH) trade in USDC and pay their fees in it: 0.01 a fill. Spot pairs
(PURR/USDC, and @107, the venue's name for HYPE/USDC) pay their fee as the venue charges
it: a buy in the token it buys (SPOT_FEE_RATE of its size), a sale in USDC
(SPOT_FEE_RATE of its notional), each fill naming its `feeToken`. The spot balances are
what the account holds of each token after those fees: DEPOSIT USDC to start with, each
token's `entryNtl` its holding at the average price of its buys."""
from fakes.server import resp
from fakes.venues import as_listed, body_json, listed_positions, net_positions, number_text

NAME = "hyperliquid"
PREFIX = ""
OPTIONS = {}
QUANTUM = 0.001
COINS = ["BTC", "ETH"]
META = {"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}]}
# The spot list as the venue writes it: a pair names its [base, quote] tokens by index.
SPOT_META = {"universe": [{"tokens": [1, 0], "name": "PURR/USDC", "index": 0, "isCanonical": True},
                          {"tokens": [150, 0], "name": "@107", "index": 107, "isCanonical": False}],
             "tokens": [{"name": "USDC", "szDecimals": 8, "weiDecimals": 8, "index": 0, "isCanonical": True},
                        {"name": "PURR", "szDecimals": 0, "weiDecimals": 5, "index": 1, "isCanonical": True},
                        {"name": "HYPE", "szDecimals": 2, "weiDecimals": 8, "index": 150, "isCanonical": False}]}
SPOT_FEE_RATE = 0.0007
PERP_FEE = "0.01"
DEPOSIT = 1_000_000.0


def order_id(n):
    return str(1000 + n)


def fill_id(n, fill):
    return str(900_000 + n)


def spot_pair(name):
    """The spot list's entry of a pair, or None for a perpetual."""
    return next((u for u in SPOT_META["universe"] if u["name"] == name), None)


def token_name(index):
    return next(t["name"] for t in SPOT_META["tokens"] if t["index"] == index)


def coin_of(asset):
    if asset >= 10000:
        return next(u["name"] for u in SPOT_META["universe"] if u["index"] == asset - 10000)
    return COINS[asset]


def decimal_text(x):
    """A decimal as the venue writes it: fixed decimals, no trailing zeros."""
    return f"{x:.10f}".rstrip("0").rstrip(".")


def fee_of(f):
    """(fee, feeToken) of a fill, as the venue charges it."""
    pair = spot_pair(f["symbol"])
    if pair is None:
        return PERP_FEE, "USDC"
    if f["side"] == "buy":
        return decimal_text(f["qty"] * SPOT_FEE_RATE), token_name(pair["tokens"][0])
    return decimal_text(f["qty"] * f["price"] * SPOT_FEE_RATE), token_name(pair["tokens"][1])


def fill_json(f):
    fee, fee_token = fee_of(f)
    listed = {"coin": f["symbol"], "px": number_text(f["price"]), "sz": number_text(f["qty"]),
              "side": "B" if f["side"] == "buy" else "A", "time": int(round(f["time"] * 1000)), "startPosition": "0",
              "dir": "Open Long", "closedPnl": "0", "hash": "0x" + f"{f['n']:064x}", "oid": int(f["order_id"]),
              "crossed": True, "fee": fee, "tid": int(f["id"]), "feeToken": fee_token}
    return as_listed(listed, f)


def spot_balances(fills):
    """The account's spot balances by token index: {index: (total, entry notional)}."""
    totals = {0: DEPOSIT}
    bought = {}  # token -> (quantity, notional) of its buys
    for f in fills:
        pair = spot_pair(f["symbol"])
        if pair is None:
            continue
        base, quote = pair["tokens"]
        fee, fee_token = fee_of(f)
        fee = float(fee)
        notional = f["qty"] * f["price"]
        if f["side"] == "buy":
            totals[base] = totals.get(base, 0.0) + f["qty"] - fee
            totals[quote] = totals.get(quote, 0.0) - notional
            q, n = bought.get(base, (0.0, 0.0))
            bought[base] = (q + f["qty"], n + notional)
        else:
            totals[base] = totals.get(base, 0.0) - f["qty"]
            totals[quote] = totals.get(quote, 0.0) + notional - fee
    out = {}
    for token, total in totals.items():
        q, n = bought.get(token, (0.0, 0.0))
        out[token] = (total, total * n / q if q else 0.0)
    return out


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
        perps = [f for f in s["fills"] if spot_pair(f["symbol"]) is None]
        rows = [{"coin": c, "szi": number_text(q)} for c, q in net_positions(perps).items() if q]
        listed = listed_positions(s, rows, "coin")
        return resp(200, json={"assetPositions": [{"type": "oneWay", "position": p} for p in listed],
                               "marginSummary": {}})
    if kind == "spotClearinghouseState":
        balances = [{"coin": token_name(t), "token": t, "hold": "0.0", "total": decimal_text(total),
                     "entryNtl": decimal_text(entry)}
                    for t, (total, entry) in sorted(spot_balances(s["fills"]).items()) if abs(total) > 1e-12]
        return resp(200, json={"balances": balances})
    return resp(422, body=f"unknown info type {kind}")


def info_route(request):
    kind = (body_json(request) or {}).get("type")
    if kind == "userFillsByTime":
        return "fills"
    return {"clearinghouseState": "positions", "spotClearinghouseState": "spot_balances"}.get(kind, "info")


def exchange(account, request):
    b = body_json(request) or {}
    action = b.get("action", {})
    if action.get("type") == "order":
        entry = action["orders"][0]
        o = account.place(coin_of(entry["a"]), "buy" if entry["b"] else "sell", float(entry["s"]), float(entry["p"]),
                          client_id=entry.get("c"))
        if o is None:
            return resp(200, json={"status": "err", "response": "duplicate cloid"})
        return resp(200, json={"status": "ok", "response": {"type": "order",
                                                            "data": {"statuses": [{"resting": {"oid": int(o["id"])}}]}}})
    if action.get("type") == "cancelByCloid":
        c = action["cancels"][0]
        mine = [o for o in account.read()["orders"].values() if o["client_id"] == c["cloid"]]
        done = account.cancel(mine[0]["id"]) if mine else "unknown"
        status = "success" if done == "canceled" else \
            {"error": "Order was never placed, already canceled, or filled. asset=%d" % c["asset"]}
        return resp(200, json={"status": "ok", "response": {"type": "cancel", "data": {"statuses": [status]}}})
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
