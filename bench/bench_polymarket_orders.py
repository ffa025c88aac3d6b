"""Polymarket orders: building and signing them, and placing them on a venue.

    python bench/bench_polymarket_orders.py

1. Orders built and signed per second: the connector's order building (amounts,
   EIP-712 digest, secp256k1 signature, JSON body) against the venue's own Python
   client (py-clob-client-v2) building, signing and serialising the same V2 orders. Both
   sides build one body per order from the same key, token, prices and sizes; the
   peer's order builder is made once and reused, as a careful user would. The batch
   signer lives in the test-only module _vantrel_testing (testing/ of a test build;
   scripts/bench.sh puts it on the path).
2. Orders placed on a fake CLOB on loopback (the test fakes' server, in a process of
   its own): Engine.submit_order against py-clob-client-v2's create_and_post_order, the
   same orders on the same fake, from 1 and from 8 threads; per-order p50 and the
   time per order of the whole run (throughput). Beside them, measured in the same
   run against the same fake, the floor: a raw keep-alive round trip (a socket
   sending a prepared POST of an order body's size and reading the answer). Raw and
   vantrel share one fake host and their runs alternate (nine of each of 200 orders,
   five of 2000), so both meet the same fake and the same spells of a busy machine;
   best p50 and best throughput of each side. New connections are counted by the fake
   over each timed run (after a warm-up).
3. Order entry against a CLOB whose GET /version fails: the engine on a fake that answers
   /version 404 (a definite answer without a version, kept as version 2) and on one that
   drops the connection instead (no answer: asked again at most once every 10 s), beside
   the engine on a fake that names its version, the three runs alternating on fakes of one
   process; best p50 and throughput, and the /version requests of the timed runs.
"""
import contextlib
import json
import os
import re
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

import _vantrel as vt  # noqa: E402
import _vantrel_testing as vth  # noqa: E402

try:
    from py_clob_client_v2.client import ClobClient
    from py_clob_client_v2.clob_types import ApiCreds, CreateOrderOptions, OrderArgsV2 as OrderArgs
    from py_clob_client_v2.order_builder.builder import OrderBuilder
    from py_clob_client_v2.order_utils.model.order_data_v2 import order_to_json_v2
    from py_clob_client_v2.signer import Signer
except ImportError:  # the peer is a test dependency
    print("py-clob-client-v2 is not installed; skipping")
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


def build_and_sign():
    harness.header("Polymarket order building and signing (orders per second)")
    builder = OrderBuilder(Signer("0x" + KEY, 137))
    options = CreateOrderOptions(tick_size="0.01", neg_risk=False)
    for n in (10, 100, 1000):
        specs = orders(n)
        requests = [vt.OrderRequest(TOKEN, vt.Side.Yes, vt.OrderSide.Buy if s == "BUY" else vt.OrderSide.Sell,
                                    size, price, token_id=TOKEN) for price, size, s in specs]
        salts = list(range(1, n + 1))
        now_ms = int(time.time() * 1000)

        def ours():
            vth.polymarket_order_bodies(requests, KEY, salts, "owner", timestamp_ms=now_ms)

        def peer():
            for price, size, s in specs:
                signed = builder.build_order(OrderArgs(token_id=TOKEN, price=price, size=size, side=s), options)
                json.dumps(order_to_json_v2(signed, "owner", "GTC", True), separators=(",", ":"), ensure_ascii=False)

        repeat = 5 if n < 1000 else 3
        t_ours = harness.best_of(ours, repeat)
        t_peer = harness.best_of(peer, repeat)
        harness.report("build + sign + body", n, t_ours / n, t_peer / n, "py-clob-client-v2", unit="per order")
        print(f"    vantrel {n / t_ours:12,.0f} orders/s   py-clob-client-v2 {n / t_peer:10,.0f} orders/s   "
              f"ratio {t_peer / t_ours:6.1f}x")


# ---------------------------------------------------------------------------
# Placing orders on a fake CLOB

API_KEY = "bench-api-key"
API_SECRET = "YmVuY2gtYXBpLXNlY3JldC1ieXRlcy0hIQ=="
PASSPHRASE = "bench-passphrase"
# Unlimited as far as this run goes: every order is distinct and allowed.
RISK = vt.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e9,
                     rate_limit_sustained=10**9, rate_limit_burst=10**9)


def placements(n):
    """n distinct orders (price, size, side): prices on the tick, sizes all different."""
    return [(round(0.01 + (i % 98) * 0.01, 2), float(5 + i), "BUY" if i % 2 == 0 else "SELL") for i in range(n)]


class FakeClob:
    """A fake CLOB host in the test fakes' own process; one per timed configuration.
    Its connection count over a run is that run's: the runs never overlap."""

    def __init__(self, proc, version=None):
        """`version`: the answer to GET /version (default: it names version 2)."""
        from fakes import resp
        from fakes.process import RemoteHost

        hub_id, key, port = proc.call("new_plain", None)
        self.port = port
        self.host = RemoteHost(proc, key, "127.0.0.1", hub_id, f"http://127.0.0.1:{port}")
        self.host.route("GET", "/version", version or resp(200, json={"version": 2}))
        self.host.route("POST", "/order", resp(200, json={"success": True, "orderID": "0xb3", "status": "live"}))
        self.host.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
        self.host.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}))
        self.host.route("GET", "/fee-rate", resp(200, json={"base_fee": 0}))
        self.host.route("DELETE", "/cancel-all", resp(200, json={"canceled": [], "not_canceled": {}}))

    def close(self):
        self.host.stop()


def raw_round_trip(port, body):
    """A keep-alive client on a plain socket: one prepared POST /order and its answer."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = (f"POST /order HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"POLY_ADDRESS: 0x{'a' * 40}\r\nPOLY_SIGNATURE: {'s' * 44}\r\nPOLY_TIMESTAMP: 1700000000\r\n"
            f"POLY_API_KEY: {API_KEY}\r\nPOLY_PASSPHRASE: {PASSPHRASE}\r\nContent-Length: {len(body)}\r\n\r\n")
    request = head.encode() + body
    length = re.compile(rb"(?i)\r\ncontent-length: *(\d+)")
    pending = b""

    def once(_spec):
        nonlocal pending
        sock.sendall(request)
        while b"\r\n\r\n" not in pending:
            pending += sock.recv(65536)
        header, _, rest = pending.partition(b"\r\n\r\n")
        n = int(length.search(header).group(1))
        while len(rest) < n:
            rest += sock.recv(65536)
        pending = rest[n:]

    once.close = sock.close
    return once


def timed(submitters, specs):
    """Runs specs split over len(submitters) threads (one submitter each); returns the
    wall time and every order's own time."""
    k = len(submitters)
    chunks = [specs[i::k] for i in range(k)]
    times = [[] for _ in range(k)]
    start = threading.Barrier(k + 1)

    def work(i):
        submit, out = submitters[i], times[i]
        start.wait()
        for spec in chunks[i]:
            t0 = time.perf_counter()
            submit(spec)
            out.append(time.perf_counter() - t0)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    return wall, [x for out in times for x in out]


class Side:
    """One side of the comparison ("raw", "vantrel" or "py-clob-client-v2") on `fake`,
    with its submitters (one per thread) and fresh, distinct orders for every run (the
    engine's duplicate window)."""

    def __init__(self, fake, name, threads):
        self.name, self.threads = name, threads
        self.fake = fake
        self.engine = self.client = None
        self.serial = 0
        self.best_wall = self.best_p50 = float("inf")
        self.new_connections = 0
        if name == "raw":
            body = vth.polymarket_order_bodies(
                [vt.OrderRequest(TOKEN, vt.Side.Yes, vt.OrderSide.Buy, 5.0, 0.5, token_id=TOKEN)], KEY, [1],
                API_KEY)[0].encode()
            self.submitters = [raw_round_trip(self.fake.port, body) for _ in range(threads)]
        elif name == "vantrel":
            engine = self.engine = vt.Engine(
                risk_config=RISK, exchange_type="polymarket", exchange_key=API_KEY, exchange_secret=API_SECRET,
                exchange_passphrase=PASSPHRASE, private_key=KEY, clob_url=self.fake.host.url)
            self.submitters = [engine.submit_order] * threads
        else:
            client = self.client = ClobClient(self.fake.host.url, key="0x" + KEY, chain_id=137,
                                              creds=ApiCreds(API_KEY, API_SECRET, PASSPHRASE))

            def submit(spec):
                price, size, s = spec
                client.create_and_post_order(OrderArgs(token_id=TOKEN, price=price, size=size, side=s))

            self.submitters = [submit] * threads
        self.run(8 * threads, timed_run=False)  # warm-up: connections, caches

    def batch(self, count):
        first = self.serial
        self.serial += count
        specs = [(p, sz + first, s) for p, sz, s in placements(count)]
        if self.name == "vantrel":
            sides = {"BUY": vt.OrderSide.Buy, "SELL": vt.OrderSide.Sell}
            return [vt.OrderRequest(TOKEN, vt.Side.Yes, sides[s], sz, p, token_id=TOKEN) for p, sz, s in specs]
        return specs

    def run(self, n, timed_run=True):
        """One run of n orders; keeps the best wall time and p50, and the new
        connections of the last run."""
        specs = self.batch(n)
        before = self.fake.host.connections()
        wall, times = timed(self.submitters, specs)
        if timed_run:
            self.new_connections = self.fake.host.connections() - before
            self.best_wall = min(self.best_wall, wall / n)
            self.best_p50 = min(self.best_p50, statistics.median(times))

    def close(self):
        if self.name == "raw":
            for s in self.submitters:
                s.close()
        self.submitters = self.engine = self.client = None  # the engine's release cancels on the fake


def alternate(sides, n, repeat):
    """`repeat` runs of n orders of each side, alternating, in turn-about order from one
    round to the next, so that a slower or faster spell of the machine or of the fake
    falls on every side alike."""
    for r in range(repeat):
        for side in sides if r % 2 == 0 else reversed(sides):
            side.run(n)


def measure(proc, names, threads, n, repeat):
    """Best wall time per order, best p50 over `repeat` runs of n orders, and the new
    connections of the last run, for each side in `names`. The sides share one fake
    host (one server thread in the fakes' process) and their runs alternate."""
    fake = FakeClob(proc)
    sides = []
    try:
        for name in names:
            sides.append(Side(fake, name, threads))
        alternate(sides, n, repeat)
        return [(s.best_wall, s.best_p50, s.new_connections) for s in sides]
    finally:
        for s in sides:
            s.close()
        fake.close()


@contextlib.contextmanager
def fakes_process():
    """The test fakes' server in a process of its own, for the timed configurations:
    (the process, threads, orders per run, the threads' label)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from fakes.process import FakeProcess

    proc = FakeProcess()
    try:
        yield [(proc, threads, n, f"{threads} thread" + ("s" if threads > 1 else ""))
               for threads in (1, 8) for n in (200, 2000)]
    finally:
        proc.close()


def place_orders():
    harness.header("Polymarket orders placed on a fake CLOB on loopback (same fake, same run)")
    with fakes_process() as configurations:
        for proc, threads, n, label in configurations:
            raw, ours = measure(proc, ("raw", "vantrel"), threads, n, 9 if n < 2000 else 5)
            (peer,) = measure(proc, ("py-clob-client-v2",), threads, n, 3 if n < 2000 else 1)
            harness.report(f"order p50, {label}", n, ours[1], peer[1], "py-clob-client-v2",
                           unit="p50 per order")
            harness.report(f"order throughput, {label}", n, ours[0], peer[0], "py-clob-client-v2",
                           unit="wall time per order")
            print(f"    raw keep-alive round trip: p50 {raw[1] * 1e6:7.1f} us, {1 / raw[0]:9,.0f}/s   "
                  f"vantrel: p50 {ours[1] * 1e6:7.1f} us (floor + {(ours[1] - raw[1]) * 1e6:6.1f} us), "
                  f"{1 / ours[0]:9,.0f}/s   py-clob-client-v2: p50 {peer[1] * 1e6:8.1f} us, "
                  f"{1 / peer[0]:7,.0f}/s")
            print(f"    new connections in the timed run: raw {raw[2]}, vantrel {ours[2]}, "
                  f"py-clob-client-v2 {peer[2]}")


def failing_version():
    harness.header("Polymarket order entry when the CLOB's /version fails (vantrel against vantrel, same run)")
    with fakes_process() as configurations:
        from fakes import resp

        for proc, threads, n, label_t in configurations:
            fakes = {"answers": FakeClob(proc), "404": FakeClob(proc, resp(404, body="not found")),
                     "no answer": FakeClob(proc, resp(200, disconnect=True))}
            sides = {}
            try:
                for label, fake in fakes.items():
                    sides[label] = Side(fake, "vantrel", threads)
                asked = {label: len(fake.host.requests_to("GET", "/version")) for label, fake in fakes.items()}
                alternate(list(sides.values()), n, 9 if n < 2000 else 5)
                asked = {label: len(fake.host.requests_to("GET", "/version")) - asked[label]
                         for label, fake in fakes.items()}
                base = sides["answers"]
                for label in ("404", "no answer"):
                    side = sides[label]
                    harness.report(f"order p50, /version {label}, {label_t}", n, side.best_p50, base.best_p50,
                                   "/version answers", unit="p50 per order")
                    harness.report(f"order throughput, /version {label}, {label_t}", n, side.best_wall,
                                   base.best_wall, "/version answers", unit="wall time per order")
                print("    GET /version in the timed runs: " +
                      ", ".join(f"{label} {count}" for label, count in asked.items()))
            finally:
                for side in sides.values():
                    side.close()
                for fake in fakes.values():
                    fake.close()


def main():
    build_and_sign()
    place_orders()
    failing_version()


if __name__ == "__main__":
    main()
