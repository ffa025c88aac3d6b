"""A small stateful Coinbase Advanced Trade venue on a fake host. Every request's bearer
token is checked the way the venue does: PyJWT verifies the ES256 signature on the
public key, and the "uri" claim must name the request's method, the host (and port) it
is sent to, as its Host header says, and the path without its query, as the venue's client
names its configured host and path. Fills are listed as the venue lists them (newest first,
`limit` a page, the `cursor` of the next page, `start_sequence_timestamp` and
`end_sequence_timestamp` on each entry's listing time) and accounts `limit` a page (49 when
not given) with `has_next` and `cursor`. Answers can be scripted: `order_answers` and
`cancel_answers` ([status, JSON object or text] each, in order) answer the next submits and
batch cancels, which then do nothing; a cancel of an order its fills completed is refused
ORDER_IS_FULLY_FILLED, one of an id the venue holds no open order of UNKNOWN_CANCEL_ORDER,
as the venue refuses them. The products of `products` (PRODUCTS when not given) are listed
at GET /products/{product_id} with their increments; an order of one of them off its
base_increment or quote_increment is refused in the venue's failure shape (the shared fake's,
fakes/venues/coinbase.py); any other product id is answered 404 and its orders are taken. The handlers run in the fakes' process and share the
venue's state with the test through a file (fakes/state.py)."""
import base64
import functools
import json
import sys
import uuid

import cloudpickle
import jwt

from exchanges import venue_state
from exchanges.venue_state import StatefulVenue
from fakes import resp
from fakes.state import FileState
from fakes.venues import parse_iso
from fakes.venues.coinbase import product_json, terms_refusal

cloudpickle.register_pickle_by_value(sys.modules[__name__])
cloudpickle.register_pickle_by_value(venue_state)

BASE = "/api/v3/brokerage"

# The products listed, with the venue's increments; their minimum and maximum sizes are
# left wide: the orders of these tests are refused for their steps alone.
WIDE = {"base_min_size": "0.00000001", "base_max_size": "1000000000", "quote_min_size": "0"}
PRODUCTS = {
    "BTC-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", **WIDE},
    "ETH-USD": {"base_increment": "0.00000001", "quote_increment": "0.01", **WIDE},
    "DOGE-USD": {"base_increment": "0.1", "quote_increment": "0.00001", **WIDE},
    "SHIB-USD": {"base_increment": "1", "quote_increment": "0.00000001", **WIDE},
    "ETH-BTC": {"base_increment": "0.00000001", "quote_increment": "0.00001", **WIDE},
}


def b64url_json(segment):
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


def guarded(state, public_key_pem, key_name, handler, req):
    token = req.headers.get("authorization", "").removeprefix("Bearer ")
    # The host (and port) the request names, and the path it is sent to.
    target = req.headers.get("host", "") + req.path
    try:
        claims = jwt.decode(token, public_key_pem, algorithms=["ES256"], options={"verify_aud": False})
        header = jwt.get_unverified_header(token)
    except jwt.PyJWTError as e:
        return resp(401, body=f"bad token: {e}")
    if claims.get("uri") != f"{req.method} {target}" or claims.get("sub") != key_name:
        return resp(401, body="token for another request")
    state.change(lambda s: s["tokens"].append([header, claims, token]))
    return handler(state, req)


def submit(state, req):
    body = req.json()

    def go(s):
        if s["order_answers"]:
            return s["order_answers"].pop(0)
        terms = s["products"].get(body["product_id"])
        config = next(iter(body["order_configuration"].values()))
        if terms is not None:
            price = config.get("limit_price")
            refused = terms_refusal(terms, config["base_size"], price, float(price or "inf"))
            if refused is not None:
                return [refused.status, json.loads(refused.body)]
        s["seq"] += 1
        order_id = str(uuid.UUID(int=s["seq"]))
        s["open"][order_id] = body
        return [200, {"success": True, "success_response": {"order_id": order_id, "product_id": body["product_id"],
                                                           "side": body["side"],
                                                           "client_order_id": body["client_order_id"]}}]

    status, answer = state.change(go)
    return resp(status, json=answer) if isinstance(answer, dict) else resp(status, body=answer)


def batch_cancel(state, req):
    def go(s):
        if s["cancel_answers"]:  # scripted: answered so, nothing canceled
            return s["cancel_answers"].pop(0)
        results = []
        for oid in req.json()["order_ids"]:
            ok = oid in s["open"] and not s["refuse_cancels"]
            if ok:
                del s["open"][oid]
            # An open order whose cancel is refused, one its fills completed, or no open
            # order of the id.
            reason = "UNKNOWN_CANCEL_FAILURE_REASON" if ok else \
                "COMMANDER_REJECTED_CANCEL_ORDER" if oid in s["open"] else \
                "ORDER_IS_FULLY_FILLED" if oid in s["filled"] else "UNKNOWN_CANCEL_ORDER"
            results.append({"success": ok, "failure_reason": reason, "order_id": oid})
        return [200, {"results": results}]

    status, answer = state.change(go)
    return resp(status, json=answer) if isinstance(answer, dict) else resp(status, body=answer)


def listing(state, req):
    s = state.read()
    orders = [{"order_id": oid, "product_id": b["product_id"], "status": "OPEN"} for oid, b in s["open"].items()]
    return resp(200, json={"orders": orders[:100], "has_next": len(orders) > 100, "cursor": ""})


def listed_at(fill):
    """When the venue listed an entry: its sequence time (its trade time when it has none)."""
    return parse_iso(fill.get("sequence_timestamp") or fill.get("trade_time") or "1970-01-01T00:00:00Z")


def arg(req, name, default=None):
    return req.params.get(name, [default])[0]


def fills(state, req):
    """Newest first (the order the venue listed them in); a cursor names the index of
    the last entry listed."""
    entries = list(enumerate(state.read()["fills"]))[::-1]
    since, until = arg(req, "start_sequence_timestamp"), arg(req, "end_sequence_timestamp")
    if since:
        entries = [(i, f) for i, f in entries if listed_at(f) >= parse_iso(since)]
    if until:
        entries = [(i, f) for i, f in entries if listed_at(f) <= parse_iso(until)]
    cursor = arg(req, "cursor")
    if cursor:
        entries = [(i, f) for i, f in entries if i < int(cursor)]
    limit = int(arg(req, "limit", "100"))
    page = entries[:limit]
    return resp(200, json={"fills": [f for _, f in page], "cursor": str(page[-1][0]) if len(entries) > limit else ""})


def product(state, req):
    product_id = req.path.rsplit("/", 1)[1]
    terms = state.read()["products"].get(product_id)
    if terms is None:
        return resp(404, json={"error": "NOT_FOUND", "message": "ProductID is invalid", "error_details": ""})
    return resp(200, json=product_json(product_id, terms, None))


def accounts(state, req):
    a = state.read()["accounts"]
    begin, limit = int(arg(req, "cursor", "0") or 0), int(arg(req, "limit", "49"))
    page = a[begin:begin + limit]
    more = begin + limit < len(a)
    return resp(200, json={"accounts": page, "has_next": more, "cursor": str(begin + limit) if more else "",
                           "size": len(page)})


class CoinbaseVenue(StatefulVenue):
    def __init__(self, host, public_key_pem, key_name, state_dir, prefix=BASE, products=None):
        self.host = host
        self.prefix = prefix
        self.state = FileState(state_dir / "coinbase_venue.json", {
            "open": {}, "filled": [], "fills": [], "accounts": [], "refuse_cancels": False, "tokens": [], "order_answers": [],
            "cancel_answers": [], "seq": 0, "products": PRODUCTS if products is None else products})
        guard = functools.partial(guarded, self.state, public_key_pem, key_name)
        for method, suffix, handler in (("POST", "/orders", submit), ("POST", "/orders/batch_cancel", batch_cancel),
                                        ("GET", "/orders/historical/batch", listing),
                                        ("GET", "/orders/historical/fills", fills), ("GET", "/accounts", accounts)):
            host.route(method, prefix + suffix, functools.partial(guard, handler))
        host.route("GET", prefix + "/products/", functools.partial(guard, product), prefix=True)

    @property
    def tokens(self):
        return self.state.read()["tokens"]

    def fill(self, order_id, price, size, trade_id=None, commission="0.01", when="2024-05-17T14:03:09.250Z",
             entry_id=True):
        """Lists a fill of the open order `order_id` (a maker's, sized in the base currency),
        with an entry id of its own (none when not `entry_id`) and `trade_id` when given;
        returns the entry."""
        def go(s):
            body = s["open"][order_id]
            f = {"entry_id": str(uuid.UUID(int=0xE << 96 | len(s["fills"]))), "order_id": order_id, "trade_time": when,
                 "trade_type": "FILL", "price": str(price), "size": str(size), "commission": commission,
                 "product_id": body["product_id"], "sequence_timestamp": when, "liquidity_indicator": "MAKER",
                 "size_in_quote": False, "side": body["side"]}
            if trade_id is not None:
                f["trade_id"] = trade_id
            if not entry_id:
                del f["entry_id"]
            s["fills"].append(f)
            config = next(iter(body["order_configuration"].values()))
            if float(size) >= float(config["base_size"]):
                del s["open"][order_id]
                s["filled"].append(order_id)
            return f

        return self.state.change(go)

    def requests_to(self, method, suffix):
        return self.host.requests_to(method, self.prefix + suffix)
