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
import pytest

from exchanges.restart_kit import RISK, VENUES, client_id_at_venue, engine, new_venue
from fakes.venue import FakeVenue
from fakes.venues import body_json, probe


@dataclass
class Row:
    name: str                         # the connector's name in the engine
    asks: Callable[[object], bool]    # whether a request to the fake is (the first of) a look-up
    market: dict                      # {"id", "side" (Side name), "price", "token"?}
    probe: bool = False
    # The venue finds the order by the client id it went out with (a test places it there
    # under that id: land); the others find a signed order by what they kept of it (a test
    # places the signed order it was sent: land).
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
        """The venue places `o` (its request dropped) after the client gave up on it: under
        its client id, or, on a venue of signed orders, as the last order request it got
        (the one dropped); returns the venue's record of it."""
        if self.client_ids:
            # Kalshi books every order on its YES book (its markets here are YES sides).
            venue.account.place(self.market["id"], "buy" if o.order_side == vt.OrderSide.Buy else "sell", o.size,
                                o.price, client_id=client_id_at_venue(self.name, o.id),
                                **({"outcome": "yes"} if self.name == "kalshi" else {}))
        else:
            sent = [r for r in venue.host.requests if r.method == "POST" and r.path.endswith(SUBMIT_PATHS[self.name])]
            assert venue.adapter.submit(venue.account, sent[-1]).status < 300
        (held,) = venue.open_orders
        return held


def _get(path):
    return lambda r: r.method == "GET" and path in r.path


def _hl_order_status(r):
    return r.method == "POST" and r.path.endswith("/info") and (body_json(r) or {}).get("type") == "orderStatus"


def _market(name):
    return VENUES[name].markets[0]


def _get_with(path, key):
    return lambda r: r.method == "GET" and r.path.endswith(path) and key in r.query


def _kalshi_lookup(r):
    # The market's orders of every status (the resting listing a cancel-all walks says status=resting).
    return r.method == "GET" and r.path.endswith("/portfolio/orders") and "ticker=" in r.query and "status=" not in r.query


# The order route of the venues of signed orders (Row.land).
SUBMIT_PATHS = {"polymarket": "/order", "limitless": "/orders"}

ROWS = {
    "alpaca": Row("alpaca", _get("/v2/orders:by_client_order_id"), _market("alpaca")),
    "kalshi": Row("kalshi", _kalshi_lookup, _market("kalshi")),
    "coinbase": Row("coinbase", _get_with("/orders/historical/batch", "start_date="), _market("coinbase")),
    "robinhood": Row("robinhood", _get_with("/orders/", "created_at_start="), _market("robinhood")),
    "hyperliquid": Row("hyperliquid", _hl_order_status, _market("hyperliquid"), submit="exchange"),
    "ibkr": Row("ibkr", lambda r: r.method == "GET" and r.path.endswith("/iserver/account/orders")
                and "force=true" in r.query, _market("ibkr")),
    "polymarket": Row("polymarket", _get("/data/order/"), _market("polymarket"), client_ids=False),
    "limitless": Row("limitless", _get("/user-orders"), _market("limitless"), client_ids=False),
    "probe": Row("kalshi", _get("/orders/by-client/"), {"id": "KXPROBE-1", "side": "Yes", "price": 0.4}, probe=True),
}
# The venues whose own connector looks such orders up (Exchange::looks_up_unanswered), an
# earlier run's as well: Polymarket and Limitless by what they signed it as, journalled with
# the order's row before its request left.
LOOKS_UP = {name for name, row in ROWS.items() if not row.probe}


def lose(row, venue, e, fault, size=2.0, price=None):
    """An order whose answer is lost (`fault` on the venue's order route): the one order it
    adds to the engine's open orders, listed New."""
    before = {o.id for o in e.open_orders()}
    venue.fault(row.submit, fault)
    with pytest.raises(RuntimeError, match="^exchange error: "):
        e.submit_order(row.order(size, price=price), exchange=row.name)
    (o,) = [x for x in e.open_orders() if x.id not in before]
    assert o.status == vt.OrderStatus.New
    return o


def held_size(e, market):
    return sum(p.size for p in e.positions() if p.market_id == market)
