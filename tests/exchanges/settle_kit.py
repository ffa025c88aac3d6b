"""The venues whose connector looks up an order whose answer never came by what named it
when it was sent (its client id), as the rows of the tests of its settlement: each row
builds a stateful fake venue (fakes/venue.py) and an engine trading on it. A venue joins by
a row. The probe row is the probe connector (src/exchanges/live/probe_venue.h) made to look
such orders up, registered under a prediction venue's name."""
from __future__ import annotations

from dataclasses import dataclass

import _vantrel as vt
import _vantrel_testing as vth

from exchanges.restart_kit import RISK, VENUES, engine, new_venue
from fakes.venue import FakeVenue
from fakes.venues import probe


@dataclass
class Row:
    name: str          # the connector's name in the engine
    lookup_path: str   # the path (prefix) of the venue's look-up by client id
    market: dict       # {"id", "side" (Side name), "price"}
    probe: bool = False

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
        """How many look-ups by client id the venue was asked."""
        return sum(1 for r in venue.host.requests if r.method == "GET" and r.path.startswith(venue.prefix +
                                                                                             self.lookup_path))


ROWS = {
    "alpaca": Row("alpaca", "/v2/orders:by_client_order_id", VENUES["alpaca"].markets[0]),
    "probe": Row("kalshi", "/orders/by-client/", {"id": "KXPROBE-1", "side": "Yes", "price": 0.4}, probe=True),
}

# The venues whose own connector looks such orders up.
LOOKS_UP = {name for name, row in ROWS.items() if not row.probe}
