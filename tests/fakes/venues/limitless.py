"""Limitless's REST API: the account's profile, markets with their venue, signed orders
(the order DTO's members and JSON types checked as the venue checks them, the placed
order answered as {"order": {..., "id"}, "makerMatches", "execution"}, as the venue's client
models it: an order matched at once lists each match's `matchedSize` and its execution's
`totalsRaw`, raw integers in millionths), single and
per-market cancels, the account's trades (newest first, stamped in milliseconds) and
positions (as the venue's client models them, {"clob": [...], "amm": [...],
"accumulativePoints"}: a clob entry per market with both outcomes' shares and cost in
millionths of USDC, kept at average cost). Signatures are not checked here (the connector
tests do).

Options: `profile` (the answer of GET /profiles/{address}), `markets` (slug -> the
market's venue: {"exchange", "feeModuleType"?}), `outcomes` (token id -> "Yes"/"No",
default "Yes": a market's NO token is one named "No" here; orders on it, their fills and
the position listing are NO; serve_venue.py --no-token TOKEN), `any_market` (every slug
not in `markets` is a market too, its venue ANY_MARKET_VENUE: a fake served by hand trades
whatever slug its user names).

With the option `ioc_fill` "mark" the venue trades at each token's mark (`marks`, {token id:
price}; `depth`, {token id: shares the book holds there}): an order whose limit reaches it
takes from the book at once (FOK all of it or nothing, FAK what it finds, the rest canceled;
a GTC order rests the rest), answered with its `makerMatches` and `execution`, and a
post-only one that would is refused (400 "Post-only order would immediately match").

GET /markets/{slug}/user-orders (route `user_orders`) lists the account's orders in the
market that rest or filled (status LIVE or MATCHED; canceled ones are left out), each as
the signed order it was placed as (its salt, signature, amounts) with its id and status."""
import uuid

from fakes.server import resp
from fakes.venues import as_listed, body_json, crossing, iso_ms, listed_fills, listed_positions, number_text, \
    trades_at_marks

NAME = "limitless"
PREFIX = ""
OPTIONS = {"profile": {"id": 31337, "account": "", "rank": {"feeRateBps": 300}}, "markets": {}, "outcomes": {},
           "ioc_fill": None, "marks": None, "any_market": False}
ANY_MARKET_VENUE = {"exchange": "0xa4409d988ca2218d956beefd3874100f444f0dc3"}
QUANTUM = 0.001
ORDER_TYPES = ("GTC", "GTD", "FOK", "FAK")


def mark_name(order):
    """An order's market has its mark under its token id (the order's symbol is the market's slug)."""
    return str((order.get("signed") or {}).get("tokenId", order["symbol"]))


def order_id(n):
    return str(uuid.UUID(int=0x1171 << 96 | n))


def fill_id(n, fill):
    return str(uuid.UUID(int=0x7AADE << 80 | n))


def market_json(slug, venue):
    """A market as GET /markets/{slug} answers it (the members the venue's client needs)."""
    return {"id": 1, "slug": slug, "title": slug, "collateralToken": {"address": "0x" + "83" * 20, "decimals": 6,
                                                                       "symbol": "USDC"},
            "expirationDate": "Dec 31, 2030", "expirationTimestamp": 1924905600000, "createdAt": "2025-01-01T00:00:00Z",
            "updatedAt": "2025-01-01T00:00:00Z", "categories": [], "status": "FUNDED", "creator": {"name": "fake"},
            "tags": [], "tradeType": "clob", "marketType": "single", "priorityIndex": 0, "metadata": {"fee": True},
            "venue": venue}


def market_venue(account, slug):
    """The venue of the market `slug` (None: no such market)."""
    if not isinstance(slug, str):
        return None
    venue = account.options["markets"].get(slug)
    if venue is None and account.options["any_market"] and slug:
        return ANY_MARKET_VENUE
    return venue


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _expected_fee(account, slug):
    venue = market_venue(account, slug) or {}
    if venue.get("feeModuleType") == "COLLATERAL":
        return 0
    return ((account.options["profile"] or {}).get("rank") or {}).get("feeRateBps", 300)


def order_problems(account, b):
    """What the venue's order DTO refuses in a body, as its validation messages."""
    if not isinstance(b, dict) or not isinstance(b.get("order"), dict):
        return ["order must be an object"]
    o = b["order"]
    problems = []
    for key in ("salt", "makerAmount", "takerAmount", "nonce", "feeRateBps", "side", "signatureType"):
        if not _is_int(o.get(key)) or o[key] < 0:
            problems.append(f"order.{key} must be a non-negative integer number")
    for key in ("maker", "signer", "taker", "tokenId", "expiration", "signature"):
        if not isinstance(o.get(key), str):
            problems.append(f"order.{key} must be a string")
    if _is_int(o.get("side")) and o["side"] not in (0, 1):
        problems.append("order.side must be 0 or 1")
    if _is_int(o.get("salt")) and not 0 < o["salt"] < 2 ** 53:
        problems.append("order.salt must be a safe integer above 0")
    if not _is_int(b.get("ownerId")):
        problems.append("ownerId must be an integer number")
    if b.get("orderType") not in ORDER_TYPES:
        problems.append(f"orderType must be one of: {', '.join(ORDER_TYPES)}")
    if market_venue(account, b.get("marketSlug")) is None:
        problems.append("marketSlug must name a market")
    if b.get("orderType") in ("GTC", "FAK") and not isinstance(o.get("price"), (int, float)):
        problems.append("order.price must be a number")
    if "postOnly" in b and not isinstance(b["postOnly"], bool):
        problems.append("postOnly must be a boolean value")
    elif b.get("postOnly") is True and b.get("orderType") != "GTC":
        problems.append("postOnly is supported only for GTC orders")
    if not problems and o["feeRateBps"] != _expected_fee(account, b["marketSlug"]):
        problems.append("order.feeRateBps does not match the account's fee rate")
    return problems


def submit(account, request):
    b = body_json(request)
    problems = order_problems(account, b)
    if problems:
        return resp(400, json={"message": problems, "error": "Bad Request", "statusCode": 400})
    o = b["order"]
    buy = o["side"] == 0
    shares, collateral = (o["takerAmount"], o["makerAmount"]) if buy else (o["makerAmount"], o["takerAmount"])
    price = o.get("price") or (collateral / shares if shares else 0.0)
    side = "buy" if buy else "sell"
    if b.get("postOnly") is True and crossing(account, o["tokenId"], side, price):
        return resp(400, json={"message": POST_ONLY_CROSSES, "error": "Bad Request", "statusCode": 400})
    outcome = account.options["outcomes"].get(o["tokenId"], "Yes")
    placed = account.place(b["marketSlug"], side, shares / 1e6, price, outcome=outcome, signed=o)
    if trades_at_marks(account):
        # The venue trades against the token's mark: an order that may not rest takes what
        # it reaches there (a FOK order all of it) or is canceled; a GTC order through the
        # mark takes from the book at once and rests what is left.
        from fakes.venue import execute_at_mark, take_at_mark  # noqa: PLC0415 (the venue imports this module)
        if b["orderType"] in ("FOK", "FAK"):
            fill = account.change(lambda s: execute_at_mark(s, s["orders"][placed["id"]], account.adapter,
                                                            account.options, key=o["tokenId"],
                                                            whole=b["orderType"] == "FOK"))
            if fill is None:
                return resp(400, json={"message": f"{b['orderType']} order could not be filled at its price: it was "
                                                  "canceled", "error": "Bad Request", "statusCode": 400})
        else:
            fill = account.change(lambda s: take_at_mark(s, s["orders"][placed["id"]], account.adapter,
                                                         account.options, key=o["tokenId"]))
        if fill is not None:
            status = "MATCHED" if account.read()["orders"][placed["id"]]["status"] != "open" else "LIVE"
            answer = dict(o, id=placed["id"], status=status, size=shares / 1e6)
            match = {"id": str(uuid.UUID(int=0x3A7C << 96 | fill["n"])), "createdAt": iso_ms(fill["time"]),
                     "matchedSize": millionths(fill["qty"]), "orderId": str(uuid.UUID(int=0x07E3 << 96 | fill["n"])),
                     "price": number_text(fill["price"])}
            return resp(201, json={"order": answer, "makerMatches": [match],
                                   "execution": execution(o, fill["qty"], fill["qty"] * fill["price"])})
    answer = dict(o, id=placed["id"], status="LIVE", size=shares / 1e6)
    return resp(201, json={"order": answer, "makerMatches": [], "execution": execution(o, 0.0, 0.0)})


def execution(order, contracts, usd):
    """An order answer's `execution` as the venue's client models it: whether it matched,
    and its totals as raw integers in millionths (no fee charged here)."""
    raw = {"contractsGross": millionths(contracts), "contractsFee": "0", "contractsNet": millionths(contracts),
           "usdGross": millionths(usd), "usdFee": "0", "usdNet": millionths(usd)}
    return {"matched": contracts > 0, "settlementStatus": "MATCHED" if contracts > 0 else "UNMATCHED",
            "feeRateBps": order["feeRateBps"], "effectiveFeeBps": 0, "totalsRaw": raw}


# The venue's refusal of a post-only order that would trade at once (its client documents
# the flag so: "rejects the order if it would immediately match").
POST_ONLY_CROSSES = "Post-only order would immediately match"


def cancel(account, request):
    oid = request.path.rsplit("/", 1)[1]
    if account.cancel(oid) == "canceled":
        return resp(200, json={"message": "Order canceled successfully"})
    return resp(404, json={"message": "Order not found", "statusCode": 404})


def cancel_market(account, request):
    slug = request.path.rsplit("/", 1)[1]

    def go(s):
        ids = [o["id"] for o in s["orders"].values() if o["status"] == "open" and o["symbol"] == slug]
        for oid in ids:
            s["orders"][oid]["status"] = "canceled"
        return ids

    return resp(200, json={"message": "Orders canceled successfully", "canceled": len(account.change(go))})


def profile(account, request):
    return resp(200, json=account.options["profile"])


USER_ORDER_STATUS = {"open": "LIVE", "filled": "MATCHED"}


def user_orders(account, request):
    """GET /markets/{slug}/user-orders: the account's resting and filled orders there."""
    slug = request.path.split("/")[-2]
    rows = [dict(o.get("signed") or {}, id=o["id"], status=USER_ORDER_STATUS[o["status"]], marketSlug=slug,
                 size=number_text(o["qty"]), createdAt=iso_ms(o["time"]))
            for o in account.read()["orders"].values() if o["symbol"] == slug and o["status"] in USER_ORDER_STATUS]
    return resp(200, json=rows)


def market_route(request):
    """The route name of a request under /markets/: a market's user orders, or the market."""
    return "user_orders" if request.path.endswith("/user-orders") else "market"


def market(account, request):
    if request.path.endswith("/user-orders"):
        return user_orders(account, request)
    slug = request.path.rsplit("/", 1)[1]
    venue = market_venue(account, slug)
    if venue is None:
        return resp(404, json={"message": "Market not found", "statusCode": 404})
    return resp(200, json=market_json(slug, venue))


def trade_json(f):
    return as_listed({"tradeId": f["id"], "orderId": f["order_id"], "slug": f["symbol"],
                      "price": number_text(f["price"]), "size": number_text(f["qty"]), "side": f["side"].upper(),
                      "isMaker": f["liquidity"] == "maker", "matchTime": round(f["time"] * 1000)}, f)


def trades(account, request):
    listed = sorted(listed_fills(account.read()), key=lambda f: (f["time"], f["n"]), reverse=True)
    return resp(200, json={"trades": [trade_json(f) for f in listed]})


def millionths(x: float) -> str:
    return str(round(x * 1e6))


def outcome_books(fills) -> dict:
    """{(slug, "yes"/"no"): [shares, cost]} from the account's fills in order: a buy adds
    its shares at its price, a sale takes shares away at their average cost."""
    books = {}
    for f in fills:
        b = books.setdefault((f["symbol"], (f["outcome"] or "Yes").lower()), [0.0, 0.0])
        if f["side"] == "buy":
            b[0], b[1] = b[0] + f["qty"], b[1] + f["qty"] * f["price"]
        else:
            b[1] -= f["qty"] * b[1] / b[0] if b[0] > 0 else 0.0
            b[0] -= f["qty"]
        if b[0] <= 1e-9:
            b[1] = 0.0
    return books


def clob_entry(slug, books) -> dict:
    shares = {o: books.get((slug, o), [0.0, 0.0]) for o in ("yes", "no")}
    return {"slug": slug, "market": {"slug": slug, "title": slug, "collateral": {"symbol": "USDC", "decimals": 6}},
            "tokensBalance": {o: millionths(q) for o, (q, _) in shares.items()},
            "positions": {o: {"cost": millionths(c), "fillPrice": millionths(c / q if q > 0 else 0.0),
                              "realisedPnl": "0", "unrealizedPnl": "0", "marketValue": millionths(c)}
                          for o, (q, c) in shares.items()}}


def positions(account, request):
    state = account.read()
    books = outcome_books(state["fills"])
    held = sorted({slug for (slug, _), (q, _) in books.items() if abs(q) > 1e-9})
    # A test's members (misreport_position) go in place of the entry's own; "slug" only
    # names the entry for that.
    clob = listed_positions(state, [clob_entry(slug, books) for slug in held], "slug")
    for entry in clob:
        entry.setdefault("market", {"slug": entry["slug"]})
        del entry["slug"]
    return resp(200, json={"clob": clob, "amm": [], "accumulativePoints": "0"})


def routes(options):
    return [("GET", "/profiles/", "profile", profile, True),
            ("GET", "/markets/", market_route, market, True),
            ("POST", "/orders", "submit", submit, False),
            ("DELETE", "/orders/", "cancel", cancel, True),
            ("DELETE", "/orders/all/", "cancel_all", cancel_market, True),
            ("GET", "/portfolio/trades", "fills", trades, False),
            ("GET", "/portfolio/positions", "positions", positions, False)]
