"""Polymarket orders built and signed per second: the connector's order building (amounts,
EIP-712 digest, secp256k1 signature, JSON body) against the venue's own Python client
(py-clob-client) building, signing and serialising the same orders.

    python bench/bench_polymarket_orders.py

The batch signer lives in the test-only module _vantrel_testing (testing/ of a test
build; scripts/bench.sh puts it on the path).

Both sides build one body per order from the same key, token, prices and sizes; the
peer's order builder is made once and reused, as a careful user would.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

import _vantrel as vt  # noqa: E402
import _vantrel_testing as vth  # noqa: E402

try:
    from py_clob_client.clob_types import CreateOrderOptions, OrderArgs
    from py_clob_client.order_builder.builder import OrderBuilder
    from py_clob_client.signer import Signer
    from py_clob_client.utilities import order_to_json
except ImportError:  # the peer is a test dependency
    print("py-clob-client is not installed; skipping")
    sys.exit(0)

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"


def orders(n):
    out = []
    for i in range(n):
        price = round(0.05 + (i % 90) * 0.01, 2)
        size = float(5 + i % 50)
        side = "BUY" if i % 2 == 0 else "SELL"
        out.append((price, size, side))
    return out


def main():
    harness.header("Polymarket order building and signing (orders per second)")
    builder = OrderBuilder(Signer("0x" + KEY, 137))
    options = CreateOrderOptions(tick_size="0.01", neg_risk=False)
    for n in (10, 100, 1000):
        specs = orders(n)
        requests = [vt.OrderRequest(TOKEN, vt.Side.Yes, vt.OrderSide.Buy if s == "BUY" else vt.OrderSide.Sell,
                                    size, price, token_id=TOKEN) for price, size, s in specs]
        salts = list(range(1, n + 1))

        def ours():
            vth.polymarket_order_bodies(requests, KEY, salts, "owner")

        def peer():
            for price, size, s in specs:
                signed = builder.create_order(OrderArgs(token_id=TOKEN, price=price, size=size, side=s), options)
                json.dumps(order_to_json(signed, "owner", "GTC", True), separators=(",", ":"))

        repeat = 5 if n < 1000 else 3
        t_ours = harness.best_of(ours, repeat)
        t_peer = harness.best_of(peer, repeat)
        harness.report("build + sign + body", n, t_ours / n, t_peer / n, "py-clob-client", unit="per order")
        print(f"    vantrel {n / t_ours:12,.0f} orders/s   py-clob-client {n / t_peer:10,.0f} orders/s   "
              f"ratio {t_peer / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
