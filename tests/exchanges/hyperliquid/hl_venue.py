"""A small stateful Hyperliquid venue on a fake host: the info reads the connector makes,
and an exchange endpoint that checks every signed action the way the venue does,
with the venue's own client (hyperliquid-python-sdk) hashing the action and eth-account
recovering the signer."""
import itertools
import threading

from eth_account import Account
from eth_account.messages import encode_typed_data
from hyperliquid.utils.signing import action_hash, construct_phantom_agent, l1_payload

from fakes import resp

META = {"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}]}
SPOT_META = {"universe": [{"name": "PURR/USDC", "tokens": [1, 0], "index": 0}], "tokens": []}


def recover_signer(body, mainnet=True):
    """The address that signed an exchange request body, as the venue computes it."""
    conn = action_hash(body["action"], body.get("vaultAddress"), body["nonce"], None)
    message = encode_typed_data(full_message=l1_payload(construct_phantom_agent(conn, mainnet)))
    sig = body["signature"]
    return Account.recover_message(message, vrs=(sig["v"], int(sig["r"], 16), int(sig["s"], 16))).lower()


class HyperliquidVenue:
    def __init__(self, host, signer, mainnet=True, mids=None, prefix=""):
        self.host = host
        self.prefix = prefix
        self.signer = signer.lower()
        self.mainnet = mainnet
        self.mids = dict(mids or {"BTC": "65000.5", "ETH": "3000"})
        self.lock = threading.Lock()
        self.oids = itertools.count(1000)
        self.open = {}  # oid -> order entry (with "coin" and "cloid")
        self.fills = []  # fill objects the info endpoint lists
        self.positions = []  # clearinghouseState "assetPositions"
        self.nonces = []
        self.reject_cancels = False
        self.meta_answers = []  # scripted answers for "meta" before the real one
        host.route("POST", prefix + "/info", self._info)
        host.route("POST", prefix + "/exchange", self._exchange)

    # --- info -----------------------------------------------------------------
    def _info(self, req):
        body = req.json()
        kind = body.get("type")
        if kind == "meta":
            if self.meta_answers:
                return self.meta_answers.pop(0)
            return resp(200, json=META)
        if kind == "spotMeta":
            return resp(200, json=SPOT_META)
        if kind == "allMids":
            return resp(200, json=self.mids)
        if kind == "userFillsByTime":
            with self.lock:
                return resp(200, json=[f for f in self.fills if f["time"] >= body["startTime"]])
        if kind == "clearinghouseState":
            return resp(200, json={"assetPositions": self.positions, "marginSummary": {}})
        return resp(422, body=f"unknown info type {kind}")

    # --- exchange -------------------------------------------------------------
    def _exchange(self, req):
        body = req.json()
        if recover_signer(body, self.mainnet) != self.signer:
            return resp(200, json={"status": "err", "response": "User or API Wallet does not exist."})
        with self.lock:
            if body["nonce"] in self.nonces:
                return resp(200, json={"status": "err", "response": "Nonce already used"})
            self.nonces.append(body["nonce"])
            action = body["action"]
            if action["type"] == "order":
                entry = action["orders"][0]
                oid = next(self.oids)
                coin = self.coin_of(entry["a"])
                self.open[oid] = dict(entry, coin=coin)
                return resp(200, json={"status": "ok", "response": {"type": "order", "data": {
                    "statuses": [{"resting": {"oid": oid}}]}}})
            if action["type"] in ("cancel", "cancelByCloid"):
                c = action["cancels"][0]
                if action["type"] == "cancel":
                    found = c["o"] in self.open and not self.reject_cancels
                    oid = c["o"]
                else:
                    oid = next((o for o, e in self.open.items() if e["c"] == c["cloid"]), None)
                    found = oid is not None and not self.reject_cancels
                if found:
                    del self.open[oid]
                    status = "success"
                else:
                    status = {"error": "Order was never placed, already canceled, or filled. asset=%d" % c.get("a", c.get("asset"))}
                return resp(200, json={"status": "ok", "response": {"type": "cancel", "data": {"statuses": [status]}}})
        return resp(200, json={"status": "err", "response": "unknown action"})

    @staticmethod
    def coin_of(asset):
        if asset >= 10000:
            return SPOT_META["universe"][asset - 10000]["name"]
        return META["universe"][asset]["name"]

    # --- scripting ------------------------------------------------------------
    def fill(self, oid, px, sz, time_ms, tid=None, fee="0.01", crossed=True):
        """Fills an open order (wholly or partly) and lists the fill."""
        with self.lock:
            entry = self.open[oid]
            f = {"coin": entry["coin"], "px": str(px), "sz": str(sz), "side": "B" if entry["b"] else "A",
                 "time": time_ms, "startPosition": "0", "dir": "Open Long", "closedPnl": "0",
                 "hash": "0x" + "00" * 32, "oid": oid, "crossed": crossed, "fee": fee, "feeToken": "USDC"}
            if tid is not None:
                f["tid"] = tid
            self.fills.append(f)
            if float(sz) >= float(entry["s"]):
                del self.open[oid]
            return f

    def actions(self, kind=None):
        out = [r.json() for r in self.host.requests_to("POST", self.prefix + "/exchange")]
        return [b for b in out if kind is None or b["action"]["type"] == kind]

    def infos(self, kind=None):
        out = [r.json() for r in self.host.requests_to("POST", self.prefix + "/info")]
        return [b for b in out if kind is None or b["type"] == kind]
