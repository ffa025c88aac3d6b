"""Interactive Brokers' Client Portal Web API: orders of one account, cancels, the
order list, the account's executions of the last `days` days (every execution each
time, as the gateway lists them) and portfolio positions page by page. An execution's
"order_ref" is the customer order id ("cOID") its order was sent with, empty without.

The login may hold several accounts: the executions and the order list are those of the
account the request names (`accountId`), or, when it names none, of the account selected
in the gateway's session (option `selected`, the traded account by default); only the
traded account (option `account`) has any.

The order list shows each order's status as the gateway does: Submitted while open (with
its filled and remaining quantities), Filled, Cancelled (by a cancel, or by the venue:
`venue.account.cancel(id)`), Inactive (`deactivate(venue, id)`: the venue stopped working
it, as for an order it refuses after accepting it), and its customer order id as
"order_ref". It holds the orders of the current brokerage session, and every open one: a
new session (`new_session(venue)`, as after the gateway's nightly reset, or
`POST /iserver/auth/ssodh/init`) drops the orders that ended before it. A cancel of an
order that is not open is answered "OrderID <id> doesn't exist".

Orders end as the gateway ends them: an IOC order executes at once the part of it found at
its price (the option `ioc_fill`, in whole shares, 0 by default; "mark": what the book holds
at its contract's mark when its limit reaches it, else nothing; with "mark" a resting order
whose limit reaches the mark takes from the book there at once too, and rests the rest) and
the rest is canceled (Cancelled, with its filled quantity); a DAY order rests until the day
ends (`FakeVenue.end_day`), which cancels it. A market order rests at the `market_price`
option (100 by default) until matched; one of a contract the `marks` option ({conid: price},
conids as text) names executes at once, whole, at its mark, and without either the fake
knows no price for it and refuses it (400). A limit price off the minimum price variation (more
than two decimals from $1 up, four below: 189.005) is refused (400, "The price does not conform
to the minimum price variation for this contract."), as the gateway refuses it. Positions are listed with their sign (a short is
negative) and their average price (`avgPrice`, and `avgCost`, the same times the contract's
multiplier, 1 for shares).

The portfolio endpoints behave as the gateway's documentation says: `/portfolio/accounts`
must be asked in the brokerage session before the other `/portfolio` requests (until then
the position pages list nothing, as for an account holding nothing), and a new session
must ask it again; the position pages are cached: the
first page read after `POST /portfolio/{account}/positions/invalidate` takes the account's
positions as they are then, and every page is served from that copy, however the account
changes, until the next invalidation. The order list answers a request with `force=true`
as its first one: an empty list ("snapshot": false) while it gathers the orders afresh."""
import math
import time
from datetime import datetime, timezone

from fakes.server import resp
from fakes.venues import as_listed, body_json, counted_fills, held_positions, listed_fills, listed_positions, mark_of, \
    marked, no_mark, param, sub_penny

NAME = "ibkr"
PREFIX = "/v1/api"
OPTIONS = {"account": "DU1234567", "market_price": 100.0, "marks": None, "selected": None, "ioc_fill": 0.0}
QUANTUM = 1.0
# The orders good for the day only, and how the day's end leaves them (FakeVenue.end_day):
# the gateway lists an expired DAY order Cancelled.
DAY_TIFS, DAY_END = ("DAY",), "canceled"


def order_id(n):
    return str(1_000_000_000 + n)


def fill_id(n, fill):
    return f"0000e0d5.{n:08x}.01.01"


def submit(account, request):
    b = body_json(request)
    orders = b.get("orders") if isinstance(b, dict) else None
    if not orders or not isinstance(orders, list):
        return resp(400, json={"error": "invalid order"})
    o = orders[0]
    market = o.get("orderType") == "MKT"
    if not market and not isinstance(o.get("price"), (int, float)):
        return resp(400, json={"error": "a limit order needs its price"})
    if not market and sub_penny(repr(float(o["price"]))):
        return resp(400, json={"error": MIN_TICK})
    price = mark_of(account, str(o["conid"])) if market else float(o["price"])
    if price is None:
        return resp(400, json={"error": no_mark(str(o["conid"]))})
    placed = account.place(str(o["conid"]), "buy" if o["side"] == "BUY" else "sell", float(o["quantity"]), price,
                           client_id=o.get("cOID"))
    if placed is None:
        return resp(400, json={"error": "Local order ID is already registered"})
    tif = o.get("tif", "GTC")
    found = account.option("ioc_fill")
    at_mark = found == "mark"
    part = 0.0 if at_mark else float(found or 0.0)
    if market and marked(account, str(o["conid"])) is not None:
        part = 1.0  # a market order of a marked contract finds the market: it executes whole at once

    def settle(s):
        order = s["orders"][placed["id"]]
        order.update(type=o.get("orderType", "LMT"), tif=tif)
        from fakes.venue import execute_at_mark, execute_at_once, take_at_mark  # noqa: PLC0415 (the venue imports this)
        if tif == "IOC" or part >= 1.0:
            # The gateway executes it at once against what it finds and cancels the rest.
            if at_mark and not market:
                execute_at_mark(s, order, account.adapter, account.options)
            else:
                execute_at_once(s, order, _step_down(order["qty"] * part), account.adapter)
        elif at_mark and not market:  # a limit order through the mark takes from the book at once
            take_at_mark(s, order, account.adapter, account.options)
        return order

    placed = account.change(settle)
    status = {"open": "Submitted", "filled": "Filled"}.get(placed["status"], "Cancelled")
    return resp(200, json=[{"order_id": placed["id"], "order_status": status, "encrypt_message": "1"}])


# The gateway's refusal of a share's limit price off the minimum price variation: whole cents
# from $1 up, a hundredth of a cent below (the US exchanges' rule).
MIN_TICK = "The price does not conform to the minimum price variation for this contract."


def _step_down(qty):
    """A quantity cut down to whole shares (QUANTUM)."""
    return float(math.floor(qty / QUANTUM + 1e-9) * QUANTUM)


def cancel(account, request):
    oid = request.path.rsplit("/", 1)[1]
    if account.cancel(oid) == "canceled":
        return resp(200, json={"msg": "Request was submitted", "order_id": int(oid), "conid": -1})
    return resp(404, json={"error": "OrderID " + oid + " doesn't exist"})


def listed_account(account, request):
    """Whether a listing request is of the traded account: the one it names, else the
    one the gateway's session has selected."""
    acct = account.options["account"]
    return param(request, "accountId", account.options["selected"] or acct) == acct


def listing(account, request):
    """GET /iserver/account/orders: the gateway answers its first request with an empty
    list while it gathers the orders (the request its clients make first); later ones
    list the account's orders, the ended ones too (none for another account)."""
    if not account.read().get("orders_listed") or param(request, "force", "").lower() == "true":
        account.change(lambda s: s.__setitem__("orders_listed", True))
        return resp(200, json={"orders": [], "snapshot": False})
    if not listed_account(account, request):
        return resp(200, json={"orders": [], "snapshot": True})
    acct = account.options["account"]
    status = {"open": "Submitted", "filled": "Filled", "canceled": "Cancelled", "inactive": "Inactive"}
    s = account.read()
    since = s.get("session_ended", {})
    return resp(200, json={"orders": [{"acct": acct, "orderId": int(o["id"]), "conid": int(o["symbol"]),
                                       "side": "BUY" if o["side"] == "buy" else "SELL", "totalSize": o["qty"],
                                       "filledQuantity": o["filled"], "remainingQuantity": o["qty"] - o["filled"]
                                       if o["status"] == "open" else 0.0, "order_ref": o["client_id"] or "",
                                       "status": status[o["status"]]} for o in s["orders"].values()
                                      if o["status"] == "open" or o["id"] not in since],
                           "snapshot": True})


def _new_session(s):
    """A new brokerage session: the order list gathers the orders afresh (its first request
    answered empty) and forgets the orders ended so far, and the /portfolio endpoints need
    /portfolio/accounts asked again."""
    ended = s.setdefault("session_ended", {})
    ended.update({oid: True for oid, o in s["orders"].items() if o["status"] != "open"})
    s["orders_listed"] = False
    s["portfolio_open"] = False


def new_session(venue):
    """The gateway's brokerage session starts anew (its nightly reset, a login elsewhere)."""
    venue.account.change(_new_session)


def deactivate(venue, order_id):
    """The venue stops working an open order (Inactive in the order list): a refusal after
    it was accepted, an order outside the contract's trading permissions."""
    def go(s):
        o = s["orders"][order_id]
        if o["status"] == "open":
            o["status"] = "inactive"

    venue.account.change(go)


def execution(f, acct, order_ref=""):
    listed = {"execution_id": f["id"], "symbol": "S" + f["symbol"], "side": "B" if f["side"] == "buy" else "S",
              "trade_time": datetime.fromtimestamp(f["time"], timezone.utc).strftime("%Y%m%d-%H:%M:%S"),
              "trade_time_r": int(round(f["time"] * 1000)), "size": f["qty"], "price": repr(f["price"]),
              "order_ref": order_ref, "order_id": int(f["order_id"]), "commission": "0.35", "account": acct,
              "accountCode": acct, "sec_type": "STK", "conid": int(f["symbol"])}
    return as_listed(listed, f)


def trades(account, request):
    days = min(max(int(param(request, "days", "1")), 1), 7)
    oldest = time.time() - days * 86400
    acct = account.options["account"]
    if not listed_account(account, request):
        return resp(200, json=[])
    s = account.read()
    return resp(200, json=[execution(f, acct, s["orders"][f["order_id"]]["client_id"] or "")
                           for f in listed_fills(s) if f["time"] >= oldest])


def position_rows(account, state):
    """The account's positions as the portfolio pages list them, all pages in one list."""
    rows = [{"acctId": account.options["account"], "conid": int(c), "position": q, "avgPrice": entry, "avgCost": entry,
             "mktPrice": entry, "mktValue": q * entry, "unrealizedPnl": 0.0, "realizedPnl": 0.0, "assetClass": "STK",
             "currency": "USD"} for c, (q, entry) in held_positions(counted_fills(state)).items()]
    return listed_positions(state, rows, "conid")


def portfolio_accounts(account, request):
    """GET /portfolio/accounts: the accounts whose portfolio the session may read (asked,
    the /portfolio endpoints serve them)."""
    account.change(lambda s: s.__setitem__("portfolio_open", True))
    acct = account.options["account"]
    return resp(200, json=[{"id": acct, "accountId": acct, "accountVan": acct, "accountTitle": "vantrel test",
                            "currency": "USD", "type": "DEMO", "tradingType": "PMRGN", "covestor": False}])


def invalidate(account, request):
    """POST /portfolio/{account}/positions/invalidate: the next page read lists the
    positions afresh."""
    account.change(lambda s: s.__setitem__("position_cache", None))
    return resp(200, json={"message": "success"})


def session_init(account, request):
    """POST /iserver/auth/ssodh/init: a new brokerage session."""
    account.change(_new_session)
    return resp(200, json={"authenticated": True, "connected": True, "competing": False})


def positions(account, request):
    page = int(request.path.rsplit("/", 1)[1])

    def go(s):
        if not s.get("portfolio_open"):
            return []
        if s.get("position_cache") is None:
            s["position_cache"] = position_rows(account, s)
        return s["position_cache"]

    rows = account.change(go)
    return resp(200, json=rows[page * 100:(page + 1) * 100])


def snapshot(account, request):
    """GET /iserver/marketdata/snapshot?conids=...: each contract's last price (field 31) at
    its mark, its bid (84) and ask (86) a cent either side (a contract without a mark is
    listed with its conid alone, as the gateway lists one it has no data for yet)."""
    rows = []
    for conid in (param(request, "conids") or "").split(","):
        if not conid:
            continue
        row = {"conid": int(conid) if conid.isdigit() else conid, "conidEx": conid}
        mark = marked(account, conid)
        if mark is not None:
            row.update({"31": f"{mark:.2f}", "84": f"{mark - 0.01:.2f}", "85": "100", "86": f"{mark + 0.01:.2f}",
                        "88": "100", "_updated": int(time.time() * 1000)})
        rows.append(row)
    return resp(200, json=rows)


def routes(options):
    acct = options["account"]
    return [("POST", f"/iserver/account/{acct}/orders", "submit", submit, False),
            ("DELETE", f"/iserver/account/{acct}/order/", "cancel", cancel, True),
            ("GET", "/iserver/account/orders", "orders", listing, False),
            ("GET", "/iserver/marketdata/snapshot", "quotes", snapshot, False),
            ("GET", "/iserver/account/trades", "fills", trades, False),
            ("GET", "/iserver/account/trades/", "fills", trades, False),  # the gateway takes both
            ("GET", "/portfolio/accounts", "accounts", portfolio_accounts, False),
            ("POST", f"/portfolio/{acct}/positions/invalidate", "invalidate", invalidate, False),
            ("POST", "/iserver/auth/ssodh/init", "session", session_init, False),
            ("GET", f"/portfolio/{acct}/positions/", "positions", positions, True)]
