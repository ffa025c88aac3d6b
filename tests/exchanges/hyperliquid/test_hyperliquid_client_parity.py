"""The Hyperliquid connector side by side with the venue's own client
(hyperliquid-python-sdk): the same orders, placed through the engine and through the
client against one recording fake venue, must reach the venue as the same requests,
signed alike. The client signs with the engine's nonce (its clock is frozen there) and
the engine's client order id, so the two signatures cover the same bytes.

Where the two differ on purpose, the venue takes both forms: the client adds the members
"vaultAddress" and "expiresAfter" as null, and writes r and s of the signature without
leading zeros; the engine leaves the members out and writes 64 digits."""
import gc
import json
from dataclasses import dataclass

import pytest
from eth_account import Account
from hyperliquid import exchange as client_exchange
from hyperliquid.exchange import Exchange
from hyperliquid.utils.signing import float_to_wire
from hyperliquid.utils.types import Cloid

import _vantrel as vt
import _vantrel_testing as vth
from hl_venue import ADDRESS, KEY, HyperliquidVenue

RISK = dict(dedup_window_ms=0, max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
            price_min=1e-9, price_max=1e6)
MIDS = {"BTC": "61234.5", "ETH": "3000.123", "DOGE": "0.123449", "PURR/USDC": "0.0123449", "@107": "23.45678"}
# The time in force the user asks for, in the client's words: a fill-or-kill order must
# not rest, and the venue's only such limit order is immediate-or-cancel.
CLIENT_TIF = {vt.TimeInForce.GTC: "Gtc", vt.TimeInForce.FAK: "Ioc", vt.TimeInForce.FOK: "Ioc"}


@dataclass
class Limit:
    coin: str
    is_buy: bool
    size: float
    price: float
    tif: object = vt.TimeInForce.GTC

    def engine(self, e):
        side = vt.OrderSide.Buy if self.is_buy else vt.OrderSide.Sell
        return e.submit_order(vt.OrderRequest(self.coin, vt.Side.Long, side, self.size, self.price,
                                              time_in_force=self.tif))

    def client(self, ex, cloid, oid):
        ex.order(self.coin, self.is_buy, self.size, self.price, {"limit": {"tif": CLIENT_TIF[self.tif]}},
                 cloid=Cloid.from_str(cloid))


@dataclass
class Market:
    coin: str
    is_buy: bool
    size: float
    convenience: bool  # Engine.submit_market_order, else submit_order with OrderType.Market

    def engine(self, e):
        side = vt.OrderSide.Buy if self.is_buy else vt.OrderSide.Sell
        if self.convenience:
            return e.submit_market_order(self.coin, vt.Side.Long, side, self.size)
        return e.submit_order(vt.OrderRequest(self.coin, vt.Side.Long, side, self.size, 0.0,
                                              order_type=vt.OrderType.Market))

    def client(self, ex, cloid, oid):
        ex.market_open(self.coin, self.is_buy, self.size, cloid=Cloid.from_str(cloid))


@dataclass
class Cancel:
    placed: Limit

    def engine(self, e):
        oid = self.placed.engine(e)
        e.cancel(oid)
        return oid

    def client(self, ex, cloid, oid):
        ex.cancel(self.placed.coin, int(oid))


CASES = {
    # Perpetuals: at most 5 significant figures and 6 - szDecimals decimals.
    "perp 5 figures GTC": Limit("BTC", True, 0.01, 65000.0),
    "perp 2 figures GTC sell": Limit("BTC", False, 0.0015, 64000.0),
    "perp 5 figures 1 decimal FAK": Limit("ETH", True, 0.5, 3012.5, vt.TimeInForce.FAK),
    "perp 2 decimals FOK": Limit("ETH", False, 1.25, 3012.25, vt.TimeInForce.FOK),
    "perp 5 decimals": Limit("DOGE", True, 1000.0, 0.12345),
    # Spot: 8 - szDecimals decimals (PURR trades whole units, HYPE two decimals).
    "spot 8 decimals": Limit("PURR/USDC", True, 1000.0, 0.00001234),
    "spot 2 decimals FOK": Limit("PURR/USDC", False, 3.0, 0.12, vt.TimeInForce.FOK),
    "spot 5 figures": Limit("@107", True, 1.5, 23.456),
    "market via submit_market_order perp": Market("BTC", True, 0.01, convenience=True),
    "market via submit_market_order perp sell": Market("ETH", False, 0.5, convenience=True),
    "market via OrderType.Market perp": Market("DOGE", True, 100.0, convenience=False),
    "market via OrderType.Market spot": Market("PURR/USDC", False, 100.0, convenience=False),
    "market via submit_market_order spot": Market("@107", True, 2.5, convenience=True),
    "cancel perp": Cancel(Limit("ETH", True, 0.5, 2900.0)),
    "cancel spot": Cancel(Limit("@107", False, 1.0, 30.0)),
}


def typed(body):
    """A JSON value as text: member order, values and JSON types (true is not 1) all count."""
    return json.dumps(body, separators=(",", ":"))


def signature_bytes(sig):
    return int(sig["r"], 16).to_bytes(32, "big") + int(sig["s"], 16).to_bytes(32, "big") + bytes([sig["v"]])


@pytest.fixture
def venue(fake_http, tmp_path):
    host = fake_http()
    # A base URL naming testnet: the engine signs for testnet, as the client does for
    # any base URL but the mainnet one.
    v = HyperliquidVenue(host, ADDRESS, tmp_path, mainnet=False, prefix="/testnet")
    v.update(mids=MIDS)
    v.url = host.url + "/testnet"
    return v


@pytest.fixture
def client(venue, monkeypatch):
    """The venue's client on the fake, its clock frozen at the value each test sets."""
    clock = {"now": 0}
    monkeypatch.setattr(client_exchange, "get_timestamp_ms", lambda: clock["now"])
    ex = Exchange(Account.from_key(KEY), base_url=venue.url)
    ex.clock = clock
    return ex


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_engine_sends_what_the_venue_client_sends(venue, client, case):
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="hyperliquid", private_key=KEY, api_url=venue.url)
    oid = case.engine(e)
    sent = venue.host.requests_to("POST", "/testnet/exchange")
    ours = sent[-1]
    body = ours.json()
    cloid = body["action"]["orders"][0]["c"] if body["action"]["type"] == "order" else None
    client.clock["now"] = body["nonce"]
    case.client(client, cloid, oid)
    after = venue.host.requests_to("POST", "/testnet/exchange")
    assert len(after) == len(sent) + 1
    theirs = after[-1]
    their_body = theirs.json()

    assert (ours.method, ours.path, ours.headers["content-type"]) == \
           (theirs.method, theirs.path, theirs.headers["content-type"])
    # The client's extra members are nulls the engine leaves out; the rest match in order.
    assert {k: v for k, v in their_body.items() if k not in body} == {"vaultAddress": None, "expiresAfter": None}
    assert list(body) == [k for k in their_body if k in body] == ["action", "nonce", "signature"]
    assert typed(body["action"]) == typed(their_body["action"])
    assert type(body["nonce"]) is int
    assert signature_bytes(body["signature"]) == signature_bytes(their_body["signature"])
    assert len(body["signature"]["r"]) == len(body["signature"]["s"]) == 66
    if body["action"]["type"] == "order":  # the engine lists the order at the price the client sends
        assert vth.engine_order(e, oid).price == float(their_body["action"]["orders"][0]["p"])
    del e
    gc.collect()


@pytest.mark.parametrize("size, price, refused", [
    (1.0, 0.123456789, "price 0.123456789"),
    (1.0, 0.0000123456, "price 0.0000123456"),
    (0.123456789, 1.0, "size 0.123456789"),
])
def test_values_the_client_will_not_write_are_refused_unsent(venue, size, price, refused):
    # The client refuses them too rather than send another number (its own rounding check).
    with pytest.raises(ValueError, match="float_to_wire causes rounding"):
        float_to_wire(price if refused.startswith("price") else size)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="hyperliquid", private_key=KEY, api_url=venue.url)
    with pytest.raises(RuntimeError, match=f"^exchange error: hyperliquid: {refused} has more than 8 decimals$"):
        e.submit_order(vt.OrderRequest("PURR/USDC", vt.Side.Long, vt.OrderSide.Buy, size, price))
    assert venue.actions() == []
    del e
    gc.collect()
