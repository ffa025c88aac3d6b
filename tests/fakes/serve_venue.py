"""Serves one fake venue on loopback, outside the tests, so that a live-venue example can
be run against it by hand (the stateful venue of fakes/venue.py, over plain HTTP):

    python tests/fakes/serve_venue.py alpaca --port 8700 --fill-every 1

prints the base URL to give the example (ALPACA_API_URL=...) and serves until Ctrl-C or
SIGTERM. With --fill-every, every open order is filled at its own price that often; the
account (orders and fills) is kept in memory, so a request costs the same at 2,000 orders as
at 10, and written to --state, a JSON file (a temporary one by default), when it stops. Each
fill is printed as it is made ("filled buy 1 AAPL @ 147 (order ...)").

Market orders: where the venue's market order carries no price (alpaca, ibkr, robinhood,
coinbase), one executes at once, whole, at the mark `--mark SYMBOL=PRICE` gives its symbol
(repeatable; IBKR's symbol is the conid), and is refused when its symbol has none; elsewhere
it carries its price and fills at it, as any order. Orders end as the venue ends them:
IOC/FAK orders on alpaca, ibkr and kalshi cancel the part not executed at once (none is),
and SIGUSR1 (`kill -USR1 PID`, the PID printed at the start) ends the trading day: the open
orders good for the day only (alpaca and ibkr DAY, robinhood gfd) expire.
Venues: the adapters of fakes/venues (alpaca, kalshi, ibkr, robinhood, polymarket,
hyperliquid, limitless, coinbase). The fake checks no signature; it listens on 127.0.0.1
only. The IBKR gateway serves one account, DU1234567 unless --account names another (the
example's IBKR_ACCOUNT_ID must be it); the Limitless venue takes every market slug.
Polymarket and Limitless list every token as a market's YES token unless `--no-token TOKEN`
(repeatable) names it a NO token: orders on it, their fills and the account's positions are
then NO.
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
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.server import FakeHost, FakeHub  # noqa: E402
from fakes.venue import FakeVenue  # noqa: E402

VENUES = ("alpaca", "kalshi", "ibkr", "robinhood", "polymarket", "hyperliquid", "limitless", "coinbase")
# The venues whose market orders carry no price: they execute at the fake's mark.
MARKED = ("alpaca", "ibkr", "robinhood", "coinbase")
# The venues whose markets have a YES and a NO token.
OUTCOME_TOKENS = ("polymarket", "limitless")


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
    p.add_argument("--mark", action="append", default=[], metavar="SYMBOL=PRICE",
                   help=f"{', '.join(MARKED)}: a market order of SYMBOL executes at once at PRICE "
                   "(repeatable; without one, a market order of the symbol is refused)")
    p.add_argument("--no-token", action="append", default=[], metavar="TOKEN",
                   help=f"{', '.join(OUTCOME_TOKENS)}: TOKEN is a market's NO token, its orders, fills and "
                   "positions NO (repeatable; every other token is a YES token)")
    args = p.parse_args(argv)
    if args.no_token and args.venue not in OUTCOME_TOKENS:
        p.error(f"--no-token is for {', '.join(OUTCOME_TOKENS)} only")
    if args.account and args.venue != "ibkr":
        p.error("--account is for ibkr only")
    if args.mark and args.venue not in MARKED:
        p.error(f"--mark is for {', '.join(MARKED)} only: the other venues' market orders carry their price")
    marks = {}
    for mark in args.mark:
        symbol, _, price = mark.rpartition("=")
        try:
            marks[symbol] = float(price)
        except ValueError:
            symbol = ""
        if not symbol or not 0.0 < marks[symbol] < float("inf"):
            p.error(f"--mark {mark}: give SYMBOL=PRICE, a price above 0")

    adapter = importlib.import_module(f"fakes.venues.{args.venue}")
    options = {}
    if args.venue in MARKED:
        options.update(marks=marks, market_price=None)  # no price but the marks
    if args.venue == "ibkr" and args.account:
        options["account"] = args.account
    if args.venue == "kalshi":
        options["ioc_fill"] = 0.0  # its immediate orders end at once, as on alpaca and ibkr
    if args.venue == "limitless":
        options["any_market"] = True  # the user names the market's slug
    if args.no_token:
        options["outcomes"] = {token: "No" for token in args.no_token}
    state = args.state or os.path.join(tempfile.mkdtemp(prefix="vantrel-fake-"), f"{args.venue}.json")
    host = LocalHost(args.port)
    venue = FakeVenue(host, state, adapter, in_memory=True, **options)
    stop, wake, day_end = threading.Event(), threading.Event(), threading.Event()

    def on_signal(flag):
        flag.set()
        wake.set()

    signal.signal(signal.SIGTERM, lambda *_: on_signal(stop))
    signal.signal(signal.SIGUSR1, lambda *_: on_signal(day_end))
    print(f"{args.venue} fake venue: base URL {venue.url} (account in {state})", flush=True)
    if args.venue == "ibkr":
        print(f"it serves the account {venue.options['account']} only: give it as IBKR_ACCOUNT_ID", flush=True)
    print(f"kill -USR1 {os.getpid()} ends the trading day", flush=True)
    reported = 0
    next_match = time.monotonic() + args.fill_every
    try:
        while not stop.is_set():
            wake.wait(min(args.fill_every or REPORT_SECS, REPORT_SECS))
            wake.clear()
            if args.fill_every and time.monotonic() >= next_match:
                venue.match()
                next_match = time.monotonic() + args.fill_every
            if day_end.is_set():
                day_end.clear()
                ended = venue.end_day()
                print(f"trading day ended: {len(ended)} day orders expired" +
                      (f" ({', '.join(ended)})" if ended else ""), flush=True)
            reported = report_fills(venue, reported)
    except KeyboardInterrupt:
        pass
    finally:
        host.hub.stop()
        report_fills(venue, reported)
        venue.save()
    print("stopped", flush=True)
    return 0


REPORT_SECS = 0.25  # how soon a fill made by a request (a market order's) is printed


def report_fills(venue, reported: int) -> int:
    """Prints the account's fills from number `reported` on; returns how many it has."""
    fills = venue.account.state.peek(lambda s: [dict(f) for f in s["fills"][reported:]])
    for fill in fills:
        print(f"filled {fill['side']} {fill['qty']:g} {fill['symbol']} @ {fill['price']:g} "
              f"(order {fill['order_id']})", flush=True)
    return reported + len(fills)


if __name__ == "__main__":
    sys.exit(main())
