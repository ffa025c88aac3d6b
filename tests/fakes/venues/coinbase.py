"""Coinbase Advanced Trade's brokerage API (v3): orders in the venue's configurations
(limit, market), cancels by batch, the open orders' listing, the account's fills
(oldest first, `limit` per page, the `cursor` of a page sent with the next request,
`start_sequence_timestamp` an ISO time) and accounts (one per currency, the base
currency of each product traded, beside USD). Bearer tokens are not checked here (the
connector tests do, tests/exchanges/coinbase/cb_venue.py). A market order executes at
once, wholly, at the `market_price` option."""
import uuid

from fakes.server import resp
from fakes.venues import as_listed, body_json, iso_ms, listed_positions, net_positions, number_text, param, parse_iso

NAME = "coinbase"
PREFIX = "/api/v3/brokerage"
# usd: the account's USD balance.
OPTIONS = {"page_size": 100, "market_price": 100.0, "usd": 10000.0}
QUANTUM = None


def order_id(n):
    return str(uuid.UUID(int=0xC0B << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0x7C0B << 96 | n))


def submit(account, request):
    b = body_json(request)
    config = b.get("order_configuration") if isinstance(b, dict) else None
    if not isinstance(config, dict) or len(config) != 1 or b.get("side") not in ("BUY", "SELL") \
            or not b.get("product_id"):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "invalid order"})
    (kind, terms), = config.items()
    try:
        size = float(terms["base_size"])
        price = float(terms["limit_price"]) if "limit_price" in terms else account.options["market_price"]
    except (KeyError, TypeError, ValueError):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "invalid order configuration"})
    side = "buy" if b["side"] == "BUY" else "sell"
    o = account.place(b["product_id"], side, size, price, client_id=b.get("client_order_id") or None)
    if o is None:
        return resp(200, json={"success": False, "error_response": {"error": "DUPLICATE_CLIENT_ORDER_ID"}})
    if kind.startswith("market_"):  # a market order executes at once
        from fakes.venue import _add_fill, now_ms_time  # noqa: PLC0415 (the venue imports this module)
        adapter = account.adapter
        account.change(lambda s: _add_fill(s, s["orders"][o["id"]], size, price, now_ms_time(), adapter))
    return resp(200, json={"success": True, "success_response": {
        "order_id": o["id"], "product_id": b["product_id"], "side": b["side"],
        "client_order_id": b.get("client_order_id", "")}})


def batch_cancel(account, request):
    b = body_json(request)
    ids = b.get("order_ids") if isinstance(b, dict) else None
    if not isinstance(ids, list):
        return resp(400, json={"error": "INVALID_ARGUMENT", "message": "order_ids required"})
    results = []
    for oid in ids:
        done = account.cancel(str(oid))
        results.append({"success": done == "canceled", "order_id": oid,
                        "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON" if done == "canceled"
                        else "UNKNOWN_CANCEL_ORDER"})
    return resp(200, json={"results": results})


def listing(account, request):
    """GET /orders/historical/batch: the open orders (order_status=OPEN), `limit` a page
    (100 at most), oldest first; a page with more after it says `has_next` and gives the
    `cursor` the next request sends."""
    wanted = param(request, "order_status")
    s = account.read()
    shown = [o for o in sorted(s["orders"].values(), key=lambda o: o["n"])
             if wanted in (None, "OPEN") and o["status"] == "open"]
    limit = min(int(param(request, "limit", "100")), 100)
    start = int(param(request, "cursor") or 0)
    page = shown[start:start + limit]
    more = start + limit < len(shown)
    return resp(200, json={"orders": [{"order_id": o["id"], "product_id": o["symbol"], "status": "OPEN",
                                       "side": o["side"].upper()} for o in page],
                           "has_next": more, "cursor": str(start + limit) if more else ""})


def fill_json(f):
    listed = {"entry_id": f"e{f['n']}", "trade_id": f["id"], "order_id": f["order_id"], "trade_time": iso_ms(f["time"]),
              "trade_type": "FILL", "price": number_text(f["price"]), "size": number_text(f["qty"]),
              "commission": "0", "product_id": f["symbol"], "side": f["side"].upper(),
              "liquidity_indicator": "TAKER" if f["liquidity"] == "taker" else "MAKER"}
    return as_listed(listed, f)


def fills(account, request):
    items = sorted(account.read()["fills"], key=lambda f: f["n"])
    since = param(request, "start_sequence_timestamp")
    if since:
        items = [f for f in items if f["time"] >= parse_iso(since)]
    cursor = param(request, "cursor")
    if cursor:
        items = [f for f in items if f["n"] > int(cursor)]
    page = items[:int(param(request, "limit", str(account.options["page_size"])))]
    # The cursor of a page is where the next request goes on, also after the last page.
    return resp(200, json={"fills": [fill_json(f) for f in page],
                           "cursor": str(page[-1]["n"]) if page else (cursor or "")})


def accounts(account, request):
    state = account.read()
    net = net_positions(state["fills"], key=lambda f: f["symbol"].split("-")[0])
    rows = [{"uuid": str(uuid.UUID(int=i + 1)), "name": f"{c} Wallet", "currency": c,
             "available_balance": {"value": number_text(q), "currency": c}, "hold": {"value": "0", "currency": c}}
            for i, (c, q) in enumerate(net.items()) if q]
    rows = listed_positions(state, rows, "currency")
    usd = account.options["usd"]
    rows.append({"uuid": str(uuid.UUID(int=0)), "name": "USD Wallet", "currency": "USD",
                 "available_balance": {"value": number_text(usd), "currency": "USD"},
                 "hold": {"value": "0", "currency": "USD"}})
    return resp(200, json={"accounts": rows, "has_next": False, "cursor": "", "size": len(rows)})


def routes(options):
    return [("POST", "/orders", "submit", submit, False),
            ("POST", "/orders/batch_cancel", "cancel", batch_cancel, False),
            ("GET", "/orders/historical/batch", "orders", listing, False),
            ("GET", "/orders/historical/fills", "fills", fills, False),
            ("GET", "/accounts", "positions", accounts, False)]
