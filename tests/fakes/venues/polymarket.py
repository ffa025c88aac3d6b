"""Polymarket's CLOB API: the order version it speaks (GET /version), each market's tick
size (GET /tick-size?token_id=..., option `tick_sizes`: token id -> tick, else 0.01) and
neg-risk flag (GET /neg-risk?token_id=..., option `neg_risk`: token ids of neg-risk
markets), signed orders,
cancels, cancel-all, and the account's trades (newest first, pages behind a base64
`next_cursor` ending in "LTE=", `after` in whole seconds; trade times are whole seconds).
The engine's orders fill as taker trades. An order of another version than the venue's
(a V2 order carries "timestamp", a V1 order "taker") is refused with
{"error": "order_version_mismatch"}, as the venue does; `set_version` moves the venue
to another version. Order signatures are not checked here (the connector tests do). The
account's positions are on the data API, a host of its own (data_routes,
FakeVenue.serve_data_api).

The account's USDC (option `collateral`, in USDC) and each token's shares (its net
fills) answer GET /balance-allowance, with an allowance as large as the balance; GET
/order-scoring says an order scores while it rests."""
import uuid

from fakes.server import resp
from fakes.venues import as_listed, body_json, cursor_of, cursor_value, listed_positions, net_positions, number_text, param

NAME = "polymarket"
PREFIX = ""
# outcomes: token id -> "Yes" / "No" (default "Yes"); version: the order version it starts in.
# tick_sizes: token id -> the market's minimum tick size (default 0.01); neg_risk: the
# token ids of neg-risk markets (default none).
# collateral: the USDC balance /balance-allowance gives (the account's allowance is as large).
OPTIONS = {"page_size": 100, "outcomes": {}, "version": 2, "tick_sizes": {}, "neg_risk": (), "collateral": 1000.0}
QUANTUM = 0.01
END_CURSOR = "LTE="


def order_id(n):
    return "0x" + f"{n:064x}"


def fill_id(n, fill):
    return str(uuid.UUID(int=0x7EADE << 80 | n))


def venue_version(account):
    return account.read().get("version", account.options["version"])


def set_version(venue, version):
    """Moves the venue (a FakeVenue of this adapter) to another order version."""
    venue.account.change(lambda s: s.__setitem__("version", version))


def version(account, request):
    return resp(200, json={"version": venue_version(account)})


def tick_size(account, request):
    token = param(request, "token_id")
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    return resp(200, json={"minimum_tick_size": account.options["tick_sizes"].get(token, 0.01)})


def neg_risk(account, request):
    token = param(request, "token_id")
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    return resp(200, json={"neg_risk": token in account.options["neg_risk"]})


# The decimals the venue takes for a tick size: (price, USDC amounts); shares take 2.
TICK_DECIMALS = {0.1: (1, 3), 0.01: (2, 4), 0.005: (3, 5), 0.0025: (4, 6), 0.001: (3, 5), 0.0001: (4, 6)}


def amounts_fit(tick, buy, maker, taker):
    """Whether an order's amounts (millionths) carry no more decimals than the venue takes:
    shares in whole cents and USDC to the tick's amount decimals (a market buy: USDC in
    whole cents and shares to the amount decimals), at a price within [tick, 1 - tick]."""
    def fits(amount, decimals):
        return amount > 0 and amount % 10 ** (6 - decimals) == 0

    _, amount = TICK_DECIMALS[tick]
    usdc, shares = (maker, taker) if buy else (taker, maker)
    if not ((fits(shares, 2) and fits(usdc, amount)) or (buy and fits(usdc, 2) and fits(shares, amount))):
        return False
    return tick - 1e-12 <= usdc / shares <= 1 - tick + 1e-12


def submit(account, request):
    b = body_json(request)
    order = b.get("order") if isinstance(b, dict) else None
    if not isinstance(order, dict):
        return resp(400, json={"error": "invalid order payload"})
    if ("timestamp" in order) != (venue_version(account) == 2):
        return resp(400, json={"error": "order_version_mismatch"})
    maker, taker = int(order["makerAmount"]), int(order["takerAmount"])
    buy = order["side"] == "BUY"
    if not amounts_fit(account.options["tick_sizes"].get(order["tokenId"], 0.01), buy, maker, taker):
        return resp(400, json={"error": "invalid amounts, the amounts do not fit the market's tick size"})
    qty = (taker if buy else maker) / 1e6
    price = (maker / taker) if buy else (taker / maker)
    outcome = account.options["outcomes"].get(order["tokenId"], "Yes")
    o = account.place(order["tokenId"], "buy" if buy else "sell", round(qty, 6), round(price, 6), outcome=outcome,
                      client_id=order.get("salt") and str(order["salt"]))
    if o is None:
        return resp(400, json={"error": "order already exists"})
    return resp(200, json={"success": True, "errorMsg": "", "orderID": o["id"], "status": "live"})


def cancel(account, request):
    b = body_json(request) or {}
    oid = b.get("orderID", "")
    if account.cancel(oid) == "canceled":
        return resp(200, json={"canceled": [oid], "not_canceled": {}})
    return resp(200, json={"canceled": [], "not_canceled": {oid: "order not found or already done"}})


def canceled_as_asked(request):
    """DELETE /order answered as the venue answers a cancel it made, on a plain fake host
    (no account): the order named canceled."""
    return resp(200, json={"canceled": [body_json(request)["orderID"]], "not_canceled": {}})


def cancel_all(account, request):
    return resp(200, json={"canceled": account.cancel_all(), "not_canceled": {}})


def trade_json(f):
    listed = {"id": f["id"], "taker_order_id": f["order_id"], "market": "0x" + "ab" * 32, "asset_id": f["symbol"],
              "side": f["side"].upper(), "size": number_text(f["qty"]), "fee_rate_bps": "0",
              "price": number_text(f["price"]), "status": "MATCHED", "match_time": str(int(f["time"])),
              "last_update": str(int(f["time"])), "outcome": f["outcome"], "bucket_index": 0,
              "maker_orders": [{"order_id": "0x" + "ee" * 32, "matched_amount": number_text(f["qty"]),
                                "price": number_text(f["price"]), "asset_id": f["symbol"], "outcome": f["outcome"]}],
              "trader_side": "TAKER", "transaction_hash": "0x" + f"{f['n']:064x}"}
    return as_listed(listed, f)


def trades(account, request):
    items = sorted(account.read()["fills"], key=lambda f: (int(f["time"]), f["n"]), reverse=True)
    after = param(request, "after")
    if after:
        items = [f for f in items if int(f["time"]) > int(after)]
    cursor = param(request, "next_cursor", "MA==")
    offset = 0 if cursor in ("", "MA==") else cursor_value(cursor)
    size = account.options["page_size"]
    page = items[offset:offset + size]
    nxt = cursor_of(offset + size) if offset + size < len(items) else END_CURSOR
    return resp(200, json={"data": [trade_json(f) for f in page], "next_cursor": nxt, "limit": size,
                           "count": len(page)})


def balance_allowance(account, request):
    """The collateral's balance (asset_type COLLATERAL) or a token's shares (CONDITIONAL,
    with token_id), in millionths as the venue writes them; the allowance is the balance."""
    if param(request, "asset_type") == "CONDITIONAL":
        token = param(request, "token_id")
        if not token:
            return resp(400, json={"error": "token_id is required for CONDITIONAL"})
        amount = sum(net_positions([f for f in account.read()["fills"] if f["symbol"] == token]).values())
    else:
        amount = account.options["collateral"]
    units = str(max(0, round(amount * 1e6)))
    return resp(200, json={"balance": units, "allowance": units})


def order_scoring(account, request):
    order = account.read()["orders"].get(param(request, "order_id", ""))
    return resp(200, json={"scoring": bool(order) and order["status"] == "open"})


def positions(account, request):
    """The data API's positions of the account (GET /positions?user=...), one per token."""
    state = account.read()
    net = net_positions(state["fills"], key=lambda f: (f["symbol"], f["outcome"]))
    rows = [{"asset": token, "size": q, "outcome": outcome} for (token, outcome), q in net.items() if q]
    return resp(200, json=listed_positions(state, rows, "asset"))


def data_routes(options):
    return [("GET", "/positions", "positions", positions, False)]


def routes(options):
    return [("GET", "/version", "version", version, False),
            ("GET", "/tick-size", "tick_size", tick_size, False),
            ("GET", "/neg-risk", "neg_risk", neg_risk, False),
            ("POST", "/order", "submit", submit, False),
            ("DELETE", "/order", "cancel", cancel, False),
            ("DELETE", "/cancel-all", "cancel_all", cancel_all, False),
            ("GET", "/data/trades", "fills", trades, False),
            ("GET", "/balance-allowance", "balance", balance_allowance, False),
            ("GET", "/order-scoring", "scoring", order_scoring, False)]
