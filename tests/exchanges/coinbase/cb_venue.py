"""A small stateful Coinbase Advanced Trade venue on a fake host. Every request's bearer
token is checked the way the venue does: PyJWT verifies the ES256 signature on the
public key, and the "uri" claim must name the request's method, the host (and port) it
is sent to, as its Host header says, and the path without its query, as the venue's client
names its configured host and path. The handlers run in the fakes' process and share the venue's
state with the test through a file (fakes/state.py)."""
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

cloudpickle.register_pickle_by_value(sys.modules[__name__])
cloudpickle.register_pickle_by_value(venue_state)

BASE = "/api/v3/brokerage"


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
        results = []
        for oid in req.json()["order_ids"]:
            ok = oid in s["open"] and not s["refuse_cancels"]
            if ok:
                del s["open"][oid]
            results.append({"success": ok, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON" if ok
                            else "UNKNOWN_CANCEL_ORDER", "order_id": oid})
        return results

    return resp(200, json={"results": state.change(go)})


def listing(state, req):
    s = state.read()
    orders = [{"order_id": oid, "product_id": b["product_id"], "status": "OPEN"} for oid, b in s["open"].items()]
    return resp(200, json={"orders": orders[:100], "has_next": len(orders) > 100, "cursor": ""})


def fills(state, req):
    start = int(req.params.get("cursor", ["0"])[0])
    s = state.read()
    page = s["fills"][start:]
    return resp(200, json={"fills": page, "cursor": str(len(s["fills"])) if page else ""})


def accounts(state, req):
    a = state.read()["accounts"]
    return resp(200, json={"accounts": a, "has_next": False, "cursor": "", "size": len(a)})


class CoinbaseVenue(StatefulVenue):
    def __init__(self, host, public_key_pem, key_name, state_dir, prefix=BASE):
        self.host = host
        self.prefix = prefix
        self.state = FileState(state_dir / "coinbase_venue.json", {
            "open": {}, "fills": [], "accounts": [], "refuse_cancels": False, "tokens": [], "order_answers": [],
            "seq": 0})
        guard = functools.partial(guarded, self.state, public_key_pem, key_name)
        for method, suffix, handler in (("POST", "/orders", submit), ("POST", "/orders/batch_cancel", batch_cancel),
                                        ("GET", "/orders/historical/batch", listing),
                                        ("GET", "/orders/historical/fills", fills), ("GET", "/accounts", accounts)):
            host.route(method, prefix + suffix, functools.partial(guard, handler))

    @property
    def tokens(self):
        return self.state.read()["tokens"]

    def fill(self, order_id, price, size, trade_id=None, commission="0.01", when="2024-05-17T14:03:09.250Z"):
        def go(s):
            body = s["open"][order_id]
            f = {"entry_id": f"e{len(s['fills'])}", "order_id": order_id, "trade_time": when, "trade_type": "FILL",
                 "price": str(price), "size": str(size), "commission": commission, "product_id": body["product_id"],
                 "side": body["side"], "liquidity_indicator": "MAKER"}
            if trade_id is not None:
                f["trade_id"] = trade_id
            s["fills"].append(f)
            config = next(iter(body["order_configuration"].values()))
            if float(size) >= float(config["base_size"]):
                del s["open"][order_id]
            return f

        return self.state.change(go)

    def requests_to(self, method, suffix):
        return self.host.requests_to(method, self.prefix + suffix)
