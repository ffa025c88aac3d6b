"""A small stateful Coinbase Advanced Trade venue on a fake host. Every request's bearer
token is checked the way the venue does: PyJWT verifies the ES256 signature on the
public key, and the "uri" claim must name the request's method, the API host and the
path with its query."""
import base64
import itertools
import json
import threading
import uuid

import jwt

from fakes import resp

API_HOST = "api.coinbase.com"
BASE = "/api/v3/brokerage"


def b64url_json(segment):
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


class CoinbaseVenue:
    def __init__(self, host, public_key_pem, key_name, prefix=BASE):
        self.host = host
        self.public_key_pem = public_key_pem
        self.key_name = key_name
        self.prefix = prefix
        self.lock = threading.Lock()
        self.open = {}  # order_id -> order body
        self.fills = []
        self.accounts = []
        self.refuse_cancels = False
        self.tokens = []  # (header, claims) of every verified token, in arrival order
        self.order_answers = []  # scripted answers for the submit before the real ones
        seq = itertools.count(1)
        self._seq = lambda: next(seq)
        host.route("POST", prefix + "/orders", self._guard(self._submit))
        host.route("POST", prefix + "/orders/batch_cancel", self._guard(self._batch_cancel))
        host.route("GET", prefix + "/orders/historical/batch", self._guard(self._list))
        host.route("GET", prefix + "/orders/historical/fills", self._guard(self._fills))
        host.route("GET", prefix + "/accounts", self._guard(self._accounts))

    def _guard(self, handler):
        def check(req):
            token = req.headers.get("authorization", "").removeprefix("Bearer ")
            path = BASE + req.path[len(self.prefix):] + (("?" + req.query) if req.query else "")
            try:
                claims = jwt.decode(token, self.public_key_pem, algorithms=["ES256"],
                                    options={"verify_aud": False})
                header = jwt.get_unverified_header(token)
            except jwt.PyJWTError as e:
                return resp(401, body=f"bad token: {e}")
            if claims.get("uri") != f"{req.method} {API_HOST}{path}" or claims.get("sub") != self.key_name:
                return resp(401, body="token for another request")
            with self.lock:
                self.tokens.append((header, claims, token))
            return handler(req)

        return check

    def _submit(self, req):
        if self.order_answers:
            return self.order_answers.pop(0)
        body = req.json()
        order_id = str(uuid.UUID(int=self._seq()))
        with self.lock:
            self.open[order_id] = body
        return resp(200, json={"success": True, "success_response": {
            "order_id": order_id, "product_id": body["product_id"], "side": body["side"],
            "client_order_id": body["client_order_id"]}})

    def _batch_cancel(self, req):
        results = []
        with self.lock:
            for oid in req.json()["order_ids"]:
                ok = oid in self.open and not self.refuse_cancels
                if ok:
                    del self.open[oid]
                results.append({"success": ok, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON" if ok
                                else "UNKNOWN_CANCEL_ORDER", "order_id": oid})
        return resp(200, json={"results": results})

    def _list(self, req):
        with self.lock:
            orders = [{"order_id": oid, "product_id": b["product_id"], "status": "OPEN"} for oid, b in self.open.items()]
        return resp(200, json={"orders": orders[:100], "has_next": len(orders) > 100, "cursor": ""})

    def _fills(self, req):
        start = int(req.params.get("cursor", ["0"])[0])
        with self.lock:
            page = self.fills[start:]
            cursor = str(len(self.fills)) if page else ""
        return resp(200, json={"fills": page, "cursor": cursor})

    def _accounts(self, req):
        return resp(200, json={"accounts": self.accounts, "has_next": False, "cursor": "", "size": len(self.accounts)})

    # --- scripting ------------------------------------------------------------
    def fill(self, order_id, price, size, trade_id=None, commission="0.01", when="2024-05-17T14:03:09.250Z"):
        with self.lock:
            body = self.open[order_id]
            f = {"entry_id": f"e{len(self.fills)}", "order_id": order_id, "trade_time": when, "trade_type": "FILL",
                 "price": str(price), "size": str(size), "commission": commission, "product_id": body["product_id"],
                 "side": body["side"], "liquidity_indicator": "MAKER"}
            if trade_id is not None:
                f["trade_id"] = trade_id
            self.fills.append(f)
            return f

    def requests_to(self, method, suffix):
        return self.host.requests_to(method, self.prefix + suffix)
