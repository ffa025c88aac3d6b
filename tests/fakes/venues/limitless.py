"""Limitless's REST API: the account's profile, markets with their venue, signed orders
(the order DTO's members and JSON types checked as the venue checks them, the placed
order answered as {"order": {..., "id"}, "makerMatches", "execution"}), single and
per-market cancels, the account's trades and positions. Signatures are not checked here
(the connector tests do).

Options: `profile` (the answer of GET /profiles/{address}), `markets` (slug -> the
market's venue: {"exchange", "feeModuleType"?}), `outcomes` (token id -> "Yes"/"No",
default "Yes"), `any_market` (every slug not in `markets` is a market too, its venue
ANY_MARKET_VENUE: a fake served by hand trades whatever slug its user names)."""
import uuid

from fakes.server import resp
from fakes.venues import body_json, listed_positions, net_positions, number_text

NAME = "limitless"
PREFIX = ""
OPTIONS = {"profile": {"id": 31337, "account": "", "rank": {"feeRateBps": 300}}, "markets": {}, "outcomes": {},
           "any_market": False}
ANY_MARKET_VENUE = {"exchange": "0xa4409d988ca2218d956beefd3874100f444f0dc3"}
QUANTUM = 0.001
ORDER_TYPES = ("GTC", "GTD", "FOK", "FAK")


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
    outcome = account.options["outcomes"].get(o["tokenId"], "Yes")
    placed = account.place(b["marketSlug"], "buy" if buy else "sell", shares / 1e6, price, outcome=outcome)
    answer = dict(o, id=placed["id"], status="LIVE", size=shares / 1e6)
    return resp(201, json={"order": answer, "makerMatches": [],
                           "execution": {"matched": False, "settlementStatus": "UNMATCHED",
                                         "feeRateBps": o["feeRateBps"], "effectiveFeeBps": 0,
                                         "totalsRaw": {k: "0" for k in ("contractsGross", "contractsFee",
                                                                        "contractsNet", "usdGross", "usdFee",
                                                                        "usdNet")}}})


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


def market(account, request):
    slug = request.path.rsplit("/", 1)[1]
    venue = market_venue(account, slug)
    if venue is None:
        return resp(404, json={"message": "Market not found", "statusCode": 404})
    return resp(200, json=market_json(slug, venue))


def trade_json(f):
    return {"tradeId": f["id"], "orderId": f["order_id"], "slug": f["symbol"], "price": number_text(f["price"]),
            "size": number_text(f["qty"]), "side": f["side"].upper(), "isMaker": f["liquidity"] == "maker",
            "matchTime": f["time"]}


def trades(account, request):
    return resp(200, json={"trades": [trade_json(f) for f in account.read()["fills"]]})


def positions(account, request):
    state = account.read()
    net = net_positions(state["fills"], key=lambda f: (f["symbol"], f["outcome"]))
    rows = [{"slug": slug, "size": q, "outcome": outcome.upper()} for (slug, outcome), q in net.items() if q]
    return resp(200, json=listed_positions(state, rows, "slug"))


def routes(options):
    return [("GET", "/profiles/", "profile", profile, True),
            ("GET", "/markets/", "market", market, True),
            ("POST", "/orders", "submit", submit, False),
            ("DELETE", "/orders/", "cancel", cancel, True),
            ("DELETE", "/orders/all/", "cancel_all", cancel_market, True),
            ("GET", "/portfolio/trades", "fills", trades, False),
            ("GET", "/portfolio/positions", "positions", positions, False)]
