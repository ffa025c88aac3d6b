"""Engine throughput: paper submit -> tick -> fill round trips, and BookSim ticks.

Peers: a pure-Python reference engine doing the same checks for the paper
round trip, and a numpy walk of the same books for the simulator.
"""
import time

import numpy as np

import _vantrel as vt


class PyEngine:
    """A minimal reference: risk checks, order store, paper matching, positions."""

    def __init__(self):
        self.orders = {}
        self.positions = {}
        self.n = 0
        self.fills = 0

    def submit(self, market, side, size, price):
        if not (0.01 <= price <= 0.99) or not (0 < size <= 50):
            raise ValueError("risk")
        pos = sum(s for (m, _), s in self.positions.items() if m == market)
        if pos + size > 1e9:
            raise ValueError("risk")
        self.n += 1
        oid = f"p{self.n}"
        self.orders[oid] = [market, side, size, price, 0.0, "Submitted"]
        return oid

    def tick(self, market, mid):
        n = 0
        for oid, o in self.orders.items():
            if o[0] == market and o[5] in ("Submitted", "PartiallyFilled") and o[1] == "buy" and o[3] >= mid:
                qty = o[2] - o[4]
                o[4] += qty
                o[5] = "Filled"
                key = (market, "yes")
                self.positions[key] = self.positions.get(key, 0.0) + qty
                n += 1
        self.fills += n
        return n


def paper_round_trips(n=3000):
    risk = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, rate_limit_sustained=10**9,
                         rate_limit_burst=10**9, dedup_window_ms=0)
    e = vt.Engine(risk_config=risk)
    t0 = time.perf_counter()
    for i in range(n):
        m = f"m{i % 50}"
        e.submit_order(vt.OrderRequest(m, vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5 + (i % 7) * 0.001))
        e.tick(m, 0.5)
    ours = (time.perf_counter() - t0) / n

    p = PyEngine()
    t0 = time.perf_counter()
    for i in range(n):
        m = f"m{i % 50}"
        p.submit(m, "buy", 1.0, 0.5 + (i % 7) * 0.001)
        p.tick(m, 0.5)
    peer = (time.perf_counter() - t0) / n
    print(f"paper submit+tick round trip: {1 / ours:10.0f}/s   pure-Python reference: {1 / peer:10.0f}/s   "
          f"ratio {peer / ours:5.2f}x")


def booksim_ticks(orders=1000, levels=50, ticks=20):
    risk = vt.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9,
                         rate_limit_sustained=10**9, rate_limit_burst=10**9, dedup_window_ms=0)
    e = vt.Engine(exchange_type="book_sim", risk_config=risk)
    asks = [(0.50 + i * 0.001, 1.0) for i in range(levels)]
    bids = [(0.49 - i * 0.001, 1.0) for i in range(levels)]
    for i in range(orders):
        e.submit_order(vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, 1e6, 0.50 + (i % levels) * 0.001))
    e.update_book("m", bids, asks)
    t0 = time.perf_counter()
    for _ in range(ticks):
        e.tick("m", 0.0)
    ours = (time.perf_counter() - t0) / ticks

    prices = np.array([a[0] for a in asks])
    sizes = np.array([a[1] for a in asks])
    limits = np.array([0.50 + (i % levels) * 0.001 for i in range(orders)])
    t0 = time.perf_counter()
    for _ in range(ticks):
        reach = prices[None, :] <= limits[:, None]
        qty = (reach * sizes[None, :]).sum(axis=1)
        cost = (reach * (sizes * prices)[None, :]).sum(axis=1)
        _ = cost / np.maximum(qty, 1e-300)
    peer = (time.perf_counter() - t0) / ticks
    print(f"BookSim tick, {orders} orders x {levels} levels: {ours * 1e3:8.2f} ms   numpy walk: {peer * 1e3:8.2f} ms   "
          f"ratio {ours / peer:5.2f}")


if __name__ == "__main__":
    paper_round_trips()
    booksim_ticks()
