"""Serves one fake venue on loopback, outside the tests, so that a live-venue example can
be run against it by hand (the stateful venue of fakes/venue.py, over plain HTTP):

    python tests/fakes/serve_venue.py alpaca --port 8700 --fill-every 1

prints the base URL to give the example (ALPACA_API_URL=...) and serves until Ctrl-C or
SIGTERM. With --fill-every, every open order is filled at its own price that often; the
account (orders and fills) is kept in memory, so a request costs the same at 2,000 orders as
at 10, and written to --state, a JSON file (a temporary one by default), when it stops.
Venues: the adapters of fakes/venues (alpaca, kalshi, ibkr, robinhood, polymarket,
hyperliquid, limitless, coinbase). The fake checks no signature; it listens on 127.0.0.1
only. The IBKR gateway serves one account, DU1234567 unless --account names another (the
example's IBKR_ACCOUNT_ID must be it); the Limitless venue takes every market slug.
Needs the test dependencies (aiohttp).
"""
from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.server import FakeHost, FakeHub  # noqa: E402
from fakes.venue import FakeVenue  # noqa: E402

VENUES = ("alpaca", "kalshi", "ibkr", "robinhood", "polymarket", "hyperliquid", "limitless", "coinbase")


class LocalHost:
    """A plain-HTTP fake host on 127.0.0.1 served from this process."""

    def __init__(self, port: int):
        self.hub = FakeHub().start(["127.0.0.1"], [port])
        self.host = FakeHost(self.hub, "127.0.0.1")
        self.hub.default_host = self.host
        self.url = f"http://127.0.0.1:{self.hub.ports[0]}"

    def route(self, *args, **kwargs):
        return self.host.route(*args, **kwargs)

    def requests_to(self, method, path):
        return self.host.requests_to(method, path)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Serve a fake venue on 127.0.0.1 for the examples.")
    p.add_argument("venue", choices=VENUES)
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    p.add_argument("--fill-every", type=float, default=0.0, metavar="SECS",
                   help="fill every open order at its price this often (default: never)")
    p.add_argument("--state", help="the JSON file the account is written to when the fake stops "
                   "(default: a new temporary file)")
    p.add_argument("--account", help="ibkr: the account id the gateway serves (default: "
                   f"{importlib.import_module('fakes.venues.ibkr').OPTIONS['account']})")
    args = p.parse_args(argv)
    if args.account and args.venue != "ibkr":
        p.error("--account is for ibkr only")

    adapter = importlib.import_module(f"fakes.venues.{args.venue}")
    options = {}
    if args.venue == "ibkr" and args.account:
        options["account"] = args.account
    if args.venue == "limitless":
        options["any_market"] = True  # the user names the market's slug
    state = args.state or os.path.join(tempfile.mkdtemp(prefix="vantrel-fake-"), f"{args.venue}.json")
    host = LocalHost(args.port)
    venue = FakeVenue(host, state, adapter, in_memory=True, **options)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print(f"{args.venue} fake venue: base URL {venue.url} (account in {state})", flush=True)
    if args.venue == "ibkr":
        print(f"it serves the account {venue.options['account']} only: give it as IBKR_ACCOUNT_ID", flush=True)
    try:
        while not stop.wait(args.fill_every or 3600.0):
            if args.fill_every:
                for fill in venue.match():
                    print(f"filled {fill['side']} {fill['qty']:g} {fill['symbol']} @ {fill['price']:g} "
                          f"(order {fill['order_id']})", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        host.hub.stop()
        venue.save()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
