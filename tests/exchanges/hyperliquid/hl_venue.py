"""A small stateful Hyperliquid venue on a fake host: the info reads the connector makes,
and an exchange endpoint that checks every signed action the way the venue does, with
the venue's own client (hyperliquid-python-sdk) hashing the action and eth-account
recovering the signer; userRole names the signer a user and any other address "missing".
The handlers run in the fakes' process and share the venue's state with the test through
a file (fakes/state.py)."""
import functools
import sys
import time

import cloudpickle

from exchanges import venue_state
from exchanges.venue_state import StatefulVenue
from fakes import resp
from fakes.state import FileState
from fakes.venues.hyperliquid import recover_signer

# The handlers travel to the fakes' process by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])
cloudpickle.register_pickle_by_value(venue_state)

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"  # eth-account: Account.from_key(KEY).address

META = {"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4},
                     {"name": "DOGE", "szDecimals": 0}, {"name": "MICRO", "szDecimals": 6}]}
# A spot pair's size decimals are its base token's.
SPOT_META = {"universe": [{"name": "PURR/USDC", "tokens": [1, 0], "index": 0},
                          {"name": "@107", "tokens": [2, 0], "index": 107}],
             "tokens": [{"name": "USDC", "szDecimals": 8, "weiDecimals": 8, "index": 0},
                        {"name": "PURR", "szDecimals": 0, "weiDecimals": 5, "index": 1},
                        {"name": "HYPE", "szDecimals": 2, "weiDecimals": 8, "index": 2}]}


def coin_of(asset):
    if asset >= 10000:
        return next(u["name"] for u in SPOT_META["universe"] if u["index"] == asset - 10000)
    return META["universe"][asset]["name"]


def info(state, signer, req):
    body = req.json()
    kind = body.get("type")
    if kind == "userRole":
        return resp(200, json={"role": "user" if str(body.get("user")).lower() == signer else "missing"})
    if kind == "meta":
        scripted = state.change(lambda s: s["meta_answers"].pop(0) if s["meta_answers"] else None)
        return resp(scripted[0], body=scripted[1]) if scripted else resp(200, json=META)
    if kind == "spotMeta":
        return resp(200, json=SPOT_META)
    s = state.read()
    if kind == "allMids":
        return resp(200, json=s["mids"])
    if kind == "userFillsByTime":
        return resp(200, json=[f for f in s["fills"] if f["time"] >= body["startTime"]])
    if kind == "clearinghouseState":
        return resp(200, json={"assetPositions": s["positions"], "marginSummary": {},
                               "time": int(time.time() * 1000)})
    if kind == "spotClearinghouseState":
        return resp(200, json={"balances": s["spot_balances"]})
    if kind in ("openOrders", "frontendOpenOrders"):
        listed = []
        for oid, e in s["open"].items():
            o = {"coin": e["coin"], "limitPx": e["p"], "oid": int(oid), "side": "B" if e["b"] else "A", "sz": e["s"],
                 "timestamp": 1700000000000}
            if kind == "frontendOpenOrders":
                o.update(origSz=e["s"], orderType="Limit", tif=e["t"]["limit"]["tif"], reduceOnly=e["r"],
                         isTrigger=False, triggerPx="0.0", triggerCondition="N/A", isPositionTpsl=False,
                         children=[], cloid=e.get("c"))
            listed.append(o)
        return resp(200, json=listed)
    return resp(422, body=f"unknown info type {kind}")


def exchange(state, signer, mainnet, req):
    body = req.json()
    if recover_signer(body, mainnet) != signer:
        return resp(200, json={"status": "err", "response": "User or API Wallet does not exist."})

    def act(s):
        if body["nonce"] in s["nonces"]:
            return {"status": "err", "response": "Nonce already used"}
        s["nonces"].append(body["nonce"])
        action = body["action"]
        if action["type"] == "order":
            entry = action["orders"][0]
            oid = s["next_oid"]
            s["next_oid"] += 1
            s["open"][str(oid)] = dict(entry, coin=coin_of(entry["a"]))
            return {"status": "ok", "response": {"type": "order", "data": {"statuses": [{"resting": {"oid": oid}}]}}}
        if action["type"] in ("cancel", "cancelByCloid"):
            if s["cancel_answers"]:  # scripted: answered so, nothing canceled
                return s["cancel_answers"].pop(0)
            c = action["cancels"][0]
            if action["type"] == "cancel":
                oid = str(c["o"]) if str(c["o"]) in s["open"] else None
            else:
                oid = next((o for o, e in s["open"].items() if e["c"] == c["cloid"]), None)
            asset = c.get("a", c.get("asset"))
            if oid is None:
                status = {"error": "Order was never placed, already canceled, or filled. asset=%d" % asset}
            elif s["reject_cancels"]:
                # An open order whose cancel the venue refuses (its rate limit).
                status = {"error": "Too many cumulative requests sent (1201) for cumulative volume traded $0."}
            else:
                del s["open"][oid]
                status = "success"
            return {"status": "ok", "response": {"type": "cancel", "data": {"statuses": [status]}}}
        return {"status": "err", "response": "unknown action"}

    return resp(200, json=state.change(act))


class HyperliquidVenue(StatefulVenue):
    def __init__(self, host, signer, state_dir, mainnet=True, prefix=""):
        self.host = host
        self.prefix = prefix
        self.state = FileState(state_dir / "hyperliquid_venue.json", {
            "mids": {"BTC": "65000.5", "ETH": "3000"}, "open": {}, "fills": [], "positions": [], "spot_balances": [],
            "nonces": [],
            "reject_cancels": False, "meta_answers": [], "cancel_answers": [], "next_oid": 1000})
        host.route("POST", prefix + "/info", functools.partial(info, self.state, signer.lower()))
        host.route("POST", prefix + "/exchange", functools.partial(exchange, self.state, signer.lower(), mainnet))

    def fill(self, oid, px, sz, time_ms, tid=None, fee="0.01", crossed=True, fee_token="USDC"):
        """Fills an open order (wholly or partly) and lists the fill, its fee paid in
        `fee_token`."""

        def go(s):
            entry = s["open"][str(oid)]
            f = {"coin": entry["coin"], "px": str(px), "sz": str(sz), "side": "B" if entry["b"] else "A",
                 "time": time_ms, "startPosition": "0", "dir": "Open Long", "closedPnl": "0",
                 "hash": "0x" + "00" * 32, "oid": oid, "crossed": crossed, "fee": fee, "feeToken": fee_token}
            if tid is not None:
                f["tid"] = tid
            s["fills"].append(f)
            if float(sz) >= float(entry["s"]):
                del s["open"][str(oid)]
            return f

        return self.state.change(go)

    def actions(self, kind=None):
        out = [r.json() for r in self.host.requests_to("POST", self.prefix + "/exchange")]
        return [b for b in out if kind is None or b["action"]["type"] == kind]

    def infos(self, kind=None):
        out = [r.json() for r in self.host.requests_to("POST", self.prefix + "/info")]
        return [b for b in out if kind is None or b["type"] == kind]
