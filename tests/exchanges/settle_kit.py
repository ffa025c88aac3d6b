"""The venues whose connector looks up an order whose answer never came by what named it
when it was sent, as the rows of the tests of its settlement: each row builds a stateful
fake venue (fakes/venue.py) and an engine trading on it. A venue joins by a row. The probe
row is the probe connector (src/exchanges/live/probe_venue.h) made to look such orders up,
registered under a prediction venue's name."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import _vantrel as vt
import _vantrel_testing as vth

from exchanges.restart_kit import RISK, VENUES, client_id_at_venue, engine, new_venue
from fakes.venue import FakeVenue
from fakes.venues import body_json, probe


@dataclass
class Row:
    name: str                         # the connector's name in the engine
    asks: Callable[[object], bool]    # whether a request to the fake is (the first of) a look-up
    market: dict                      # {"id", "side" (Side name), "price", "token"?}
    probe: bool = False
    # The venue finds the order by the client id it went out with: a test may place it
    # there itself (land); the others find a signed order by what they kept of it.
    client_ids: bool = True
    submit: str = "submit"            # the fake's route of its orders (for faults)

    def venue(self, host, tmp_path, mark=None) -> FakeVenue:
        """The fake venue; with `mark`, its market orders of the row's market execute at once
        at that price (where a venue's fake rests them otherwise, or kills them)."""
        if self.probe:
            return FakeVenue(host, tmp_path / "probe-venue.json", probe)
        return new_venue(self.name, host, tmp_path, **({"marks": {self.market["id"]: mark}} if mark else {}))

    def engine(self, venue, db) -> vt.Engine:
        if not self.probe:
            return engine(self.name, venue, db)
        e = vt.Engine(risk_config=vt.RiskConfig(**RISK), db_path=str(db))
        vth.attach_probe_venue(e, self.name, venue.url, "k", looks_up=True)
        return e

    def order(self, size=2.0, side=vt.OrderSide.Buy, price=None):
        m = self.market
        return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), side, float(size),
                               m["price"] if price is None else price, token_id=m.get("token"))

    def lookups(self, venue) -> int:
        """How many look-ups the venue was asked."""
        return sum(1 for r in venue.host.requests if self.asks(r))

    def land(self, venue, o) -> dict:
        """The venue places `o` (sent under its client id, its request dropped) after the
        client gave up on it; returns the venue's record of it."""
        assert self.client_ids
        venue.account.place(self.market["id"], "buy" if o.order_side == vt.OrderSide.Buy else "sell", o.size, o.price,
                            client_id=client_id_at_venue(self.name, o.id))
        (held,) = venue.open_orders
        return held


def _get(path):
    return lambda r: r.method == "GET" and path in r.path


def _hl_order_status(r):
    return r.method == "POST" and r.path.endswith("/info") and (body_json(r) or {}).get("type") == "orderStatus"


def _market(name):
    return VENUES[name].markets[0]


ROWS = {
    "alpaca": Row("alpaca", _get("/v2/orders:by_client_order_id"), _market("alpaca")),
    "hyperliquid": Row("hyperliquid", _hl_order_status, _market("hyperliquid"), submit="exchange"),
    "ibkr": Row("ibkr", lambda r: r.method == "GET" and r.path.endswith("/iserver/account/orders")
                and "force=true" in r.query, _market("ibkr")),
    "polymarket": Row("polymarket", _get("/data/order/"), _market("polymarket"), client_ids=False),
    "limitless": Row("limitless", _get("/user-orders"), _market("limitless"), client_ids=False),
    "probe": Row("kalshi", _get("/orders/by-client/"), {"id": "KXPROBE-1", "side": "Yes", "price": 0.4}, probe=True),
}
# The rows whose venue a test can place an order on by its client id (Row.land).
LANDING = sorted(k for k, r in ROWS.items() if r.client_ids)

# The venues whose own connector looks such orders up (Exchange::looks_up_unanswered).
LOOKS_UP = {name for name, row in ROWS.items() if not row.probe}
# Those of them that find an earlier run's order too (Polymarket and Limitless keep what
# names a signed order in memory only).
LOOKS_UP_EARLIER_RUNS = LOOKS_UP - {"limitless", "polymarket"}
