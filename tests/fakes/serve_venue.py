"""Serves one fake venue on loopback, outside the tests, so that a live-venue example or a
strategy can be rehearsed against it by hand (the stateful venue of fakes/venue.py, over
plain HTTP):

    python tests/fakes/serve_venue.py alpaca --port 8700 --fill-every 1

prints the base URL to give the example (ALPACA_API_URL=...) and serves until Ctrl-C or
SIGTERM. With --fill-every, every open order resting on the book (a limit order good till
canceled or for the day) is filled at its own price that often, as a maker (another
account's order meets it); the account (orders and fills) is kept in memory, so a request
costs the same at 2,000 orders as at 10, and written to --state, a JSON file (a temporary
one by default), when it stops. Each fill is printed as it is made ("filled buy 1 AAPL @ 147
(order ...)"). `curl -X POST http://127.0.0.1:8700/fake/fill` fills now as --fill-every does
(answering how many fills it made). --fill-every fills both sides of a quote whatever the
market does; with `--path SYMBOL=P1,P2,...` the market's mark moves along the path instead,
one price at each fill, and its resting orders fill only where the mark reaches them (a buy
at or above it, a sale at or below it).

Marks: each market has a mark, the price the fake's market trades at. `--mark SYMBOL=PRICE`
(repeatable; the symbol as the venue names the market: IBKR's conid, Polymarket's and
Limitless's token id, Kalshi's ticker with its YES price) sets one at the start; the
Hyperliquid fake quotes every coin at a mark of its own from the start (MIDS of
fakes/venues/hyperliquid.py: BTC 60000, ETH 3000, ...) in allMids and l2Book. A mark moves
while the fake runs by a control call on its port:

    curl -s -X POST http://127.0.0.1:8700/fake/marks -d '{"BTC": 59000, "ETH": 2950.5}'

answers the marks in force (GET /fake/marks lists them) and prints "mark BTC 59000". On the
Kalshi fake a market settles by another control call:

    curl -s -X POST http://127.0.0.1:8701/fake/settle -d '{"ticker": "KX-DEMO", "result": "no"}'

("result" "yes", "no", or "scalar" with "value", the cents a YES contract pays): the account
is paid for what it holds there, its position goes flat and GET /portfolio/settlements lists
the settlement; the fake prints "settled KX-DEMO no: paid 0 for 4 YES". The
book trades at the mark: a limit order whose price reaches it (a buy's at or above it, a
sale's at or below it) takes from the book at once, as the taker, at the mark, and rests
what is left; `--depth SYMBOL=QTY` (repeatable) has the book hold QTY there for each order
(all an order asks for without it). A post-only order that would take is refused as its
venue refuses it (Polymarket, Limitless, Hyperliquid's Alo, Coinbase, Kalshi). Market orders and
orders that may not rest trade against the mark at once and never rest: a market order
executes whole at its market's mark (refused when the market has none, on the venues whose
market orders carry no price: alpaca, ibkr, robinhood, coinbase); an immediate-or-cancel or
fill-or-kill order (Hyperliquid's market orders are IOC orders) takes what the book holds at
the mark when its limit reaches it (a fill-or-kill order all of it or nothing) and nothing
otherwise, and the venue cancels the rest: Hyperliquid refuses one that found nothing
("Order could not immediately match ..."), Polymarket and Limitless kill it. SIGUSR1 (`kill
-USR1 PID`, the PID printed at the start) ends the trading day: the open orders good for the
day only (alpaca and ibkr DAY, robinhood gfd) expire.

The fakes refuse what their venues refuse: Hyperliquid an order under 10 USDC of value (not
a reduce-only one), a size off the coin's szDecimals, a price of more than five significant
figures or more than 6 - szDecimals decimals (8 on spot); Coinbase a product it does not
list and a size or price off the product's base_increment, quote_increment and minimum
sizes; Polymarket amounts off the tick size; Robinhood a quantity or price off the pair's
increments; Kalshi a price off its market's price levels (whole cents); IBKR and Alpaca a share's
limit price finer than a cent from $1 up (a hundredth of a cent below), and Alpaca a fractional
share order that is not a day order. They refuse what the account cannot do: Polymarket a sale
of shares it does not hold (resting sales count against them), Alpaca a fractional short, or
any short with --no-shorting, Coinbase a buy beyond the USD (--usd) its resting buys leave,
Robinhood, Coinbase, Alpaca's pairs and Hyperliquid's spot pairs a sale of coin not held;
Hyperliquid cancels a resting reduce-only order once its position is closed or turned
(reduceOnlyCanceled). Alpaca takes a pair written without its slash (BTCUSD) as the pair. Fills pay the
venues' fees: Hyperliquid's base rates of a fill's value, Kalshi's fee schedule (a taker's
0.07 x C x P x (1 - P), up to the cent), Coinbase's commission (below), IBKR's 0.35.

Hyperliquid: `--agent AGENT=MASTER` approves the API (agent) wallet AGENT for the account
MASTER (repeatable, one master): userRole answers "agent" with the master's address for
AGENT, the orders it signs act on the master's account, and the account's fills, orders and
positions are read under the master's address; an action signed by any other key is refused,
and so is one naming a vaultAddress. It takes signatures for either network: the venue's own
client signs for testnet at this URL, the engine for mainnet. Coinbase: each fill's
`commission` is its value times the taker fee (--taker-fee, 1.2 % by default) or, for a
maker's fill, the maker fee (--maker-fee, 0.6 %).

Polymarket: --neg-risk TOKEN makes a token's market a neg-risk one. --data-api also serves
the account's positions on the venue's data API, whose host the connector fixes
(https://data-api.polymarket.com, port 443), for sync_positions: only inside the test network
namespace (scripts/netns.sh), which maps that name to loopback and trusts its own
certificate authority (docs/fakes.md).

Venues: the adapters of fakes/venues (alpaca, kalshi, ibkr, robinhood, polymarket,
hyperliquid, limitless, coinbase). The fake checks no signature (Hyperliquid's with --agent
only); it listens on 127.0.0.1 only. The IBKR gateway serves one account, DU1234567 unless
--account names another (the example's IBKR_ACCOUNT_ID must be it); the Limitless venue
takes every market slug. Polymarket and Limitless list every token as a market's YES token
unless `--no-token TOKEN` (repeatable) names it a NO token: orders on it, their fills and
the account's positions are then NO. Needs the test dependencies (bash scripts/setup.sh
--tests installs them into .venv).
"""
from __future__ import annotations

import argparse
import functools
import importlib
import json
import math
import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

try:
    import aiohttp  # noqa: E402, F401 (the fakes' server)
    import eth_account  # noqa: E402, F401 (Polymarket's order hashes)
except ImportError as missing:
    sys.exit(f"serve_venue: the fakes need the test dependencies ({missing.name} is missing): install them with "
             "`bash scripts/setup.sh --tests` and run the fake with .venv/bin/python")

from fakes.server import FakeHost, FakeHub, resp, server_ssl_context  # noqa: E402
from fakes.venue import FakeVenue  # noqa: E402
from fakes.venues import mark_name  # noqa: E402

VENUES = ("alpaca", "kalshi", "ibkr", "robinhood", "polymarket", "hyperliquid", "limitless", "coinbase")
# The venues whose market orders carry no price: they execute at the fake's mark.
MARKED = ("alpaca", "ibkr", "robinhood", "coinbase")
# The venues whose markets have a YES and a NO token.
OUTCOME_TOKENS = ("polymarket", "limitless")
# The control call that moves marks while the fake runs, and the one that fills now what
# --fill-every would.
MARKS_PATH = "/fake/marks"
FILL_PATH = "/fake/fill"
# The control call that settles a market of the Kalshi fake.
SETTLE_PATH = "/fake/settle"
# Polymarket's data API, whose host the connector fixes: served with --data-api inside the
# test network namespace (scripts/netns.sh), where that name is loopback and the namespace's
# certificate authority is trusted.
DATA_API_HOST = "data-api.polymarket.com"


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


def parse_marks(texts, value="PRICE", noun="a price") -> dict:
    """{symbol: number} of SYMBOL=PRICE texts (SYMBOL=`value`, `noun` above 0); ValueError
    naming the first bad one."""
    marks = {}
    for text in texts:
        symbol, _, number = str(text).rpartition("=")
        try:
            parsed = float(number)
        except ValueError:
            parsed = math.nan
        if not symbol or not 0.0 < parsed < math.inf:
            raise ValueError(f"{text}: give SYMBOL={value}, {noun} above 0")
        marks[symbol] = parsed
    return marks


def parse_flag(p, flag, texts, value, noun) -> dict:
    """parse_marks of a repeatable flag's texts, one by one; the parser's error names the
    flag and the bad text."""
    parsed = {}
    for text in texts:
        try:
            parsed.update(parse_marks([text], value, noun))
        except ValueError as e:
            p.error(f"{flag} {e}")
    return parsed


def serve_data_api(venue):
    """Serves the venue's data API (Polymarket's positions) on its fixed host, port 443 of
    the loopback addresses, with the test namespace's certificate (VANTREL_NETNS_CERTS).
    Returns the hub."""
    cert = os.path.join(os.environ["VANTREL_NETNS_CERTS"], "server.pem")
    hub = FakeHub()
    try:
        hub.start(["127.0.0.1", "::1"], [443], server_ssl_context(cert))
    except OSError:  # a namespace without IPv6
        hub.stop()
        hub = FakeHub().start(["127.0.0.1"], [443], server_ssl_context(cert))
    venue.serve_data_api(hub.host(DATA_API_HOST))
    return hub


def unknown_markets(adapter, symbols) -> list:
    """The symbols a venue that lists its markets does not list (Hyperliquid's coins and spot
    pairs, Coinbase's products); none for the venues that take any symbol."""
    if adapter.NAME == "hyperliquid":
        return [s for s in symbols if s not in adapter.MIDS]
    if adapter.NAME == "coinbase":
        return [s for s in symbols if s not in adapter.PRODUCTS]
    return []


def marks_control(venue, request):
    """The control call on the served fake: GET lists the marks in force; POST with a JSON
    object {symbol: price} (or SYMBOL=PRICE words) moves them, and answers the marks then."""
    if request.method == "POST":
        text = request.text.strip()
        try:
            if text.startswith("{"):
                given = json.loads(text)
                if not isinstance(given, dict):
                    raise ValueError("give a JSON object {symbol: price}")
                moved = parse_marks(f"{k}={v}" for k, v in given.items())
            else:
                moved = parse_marks(text.split())
            if not moved:
                raise ValueError("give a JSON object {symbol: price} or SYMBOL=PRICE words")
            unknown = unknown_markets(venue.adapter, moved)
            if unknown:
                raise ValueError(f"{venue.adapter.NAME} lists no market {', '.join(unknown)}")
        except ValueError as e:
            return resp(400, json={"error": str(e)})
        venue.set_marks(moved)
        for symbol, price in moved.items():
            print(f"mark {symbol} {price:g}", flush=True)
    return resp(200, json=shown_marks(venue))


def settle_control(venue, request):
    """The Kalshi fake's control call: POST {"ticker": T, "result": "yes" | "no" | "scalar",
    "value": cents a YES contract pays (a scalar market's)} settles the market as the venue
    does (fakes/venues/kalshi.py settle: the account is paid for what it holds there, its
    position goes flat, the settlement is listed); answers the settlements as the venue lists
    them."""
    try:
        given = json.loads(request.text or "null")
        if not isinstance(given, dict) or not isinstance(given.get("ticker"), str) or not given["ticker"]:
            raise ValueError('give a JSON object {"ticker": T, "result": "yes" | "no" | "scalar", "value": cents}')
        made = venue.settle(given["ticker"], given.get("result"), given.get("value"))
    except ValueError as e:
        return resp(400, json={"error": str(e)})
    for r in made:
        held = f"{r['yes']:g} YES" if r["yes"] else f"{r['no']:g} NO"
        print(f"settled {r['symbol']} {r['result']}: paid {r['revenue'] / 100:g} for {held}", flush=True)
    return resp(200, json={"settlements": [venue.adapter.settlement_json(r) for r in made]})


def shown_marks(venue) -> dict:
    """The marks in force; Hyperliquid's with the quotes of the coins none was given (MIDS)."""
    return {**venue.adapter.MIDS, **venue.marks} if venue.adapter.NAME == "hyperliquid" else venue.marks


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Serve a fake venue on 127.0.0.1 for the examples and rehearsals.",
                                epilog=f"Move marks while it runs: curl -X POST http://127.0.0.1:PORT{MARKS_PATH} "
                                       "-d '{\"BTC\": 59000}' (GET lists them).")
    p.add_argument("venue", choices=VENUES)
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    p.add_argument("--fill-every", type=float, default=0.0, metavar="SECS",
                   help="fill every resting order at its price this often (default: never)")
    p.add_argument("--state", help="the JSON file the account is written to when the fake stops "
                   "(default: a new temporary file)")
    p.add_argument("--account", help="ibkr: the account id the gateway serves (default: "
                   f"{importlib.import_module('fakes.venues.ibkr').OPTIONS['account']})")
    p.add_argument("--mark", action="append", default=[], metavar="SYMBOL=PRICE",
                   help="the market SYMBOL trades at PRICE: market orders and orders that may not rest (IOC, FOK) "
                   f"execute against it at once (repeatable; moved while running by POST {MARKS_PATH}; on "
                   f"{', '.join(MARKED)} a market order of a symbol without a mark is refused)")
    p.add_argument("--no-token", action="append", default=[], metavar="TOKEN",
                   help=f"{', '.join(OUTCOME_TOKENS)}: TOKEN is a market's NO token, its orders, fills and "
                   "positions NO (repeatable; every other token is a YES token)")
    p.add_argument("--agent", action="append", default=[], metavar="AGENT=MASTER",
                   help="hyperliquid: the API (agent) wallet address AGENT is approved for the account MASTER "
                   "(repeatable, one master): the account is MASTER's, and only MASTER's key and its agents' may act "
                   "on it")
    p.add_argument("--taker-fee", type=float, metavar="RATE",
                   help="coinbase: a taker fill's commission, a part of its value (default 0.012)")
    p.add_argument("--maker-fee", type=float, metavar="RATE",
                   help="coinbase: a maker fill's commission, a part of its value (default 0.006)")
    p.add_argument("--depth", action="append", default=[], metavar="SYMBOL=QTY",
                   help="the book of SYMBOL holds QTY at its mark for each order (repeatable; default: whatever an "
                   "order asks for): an order through the mark takes that much at once and rests the rest")
    p.add_argument("--path", action="append", default=[], metavar="SYMBOL=P1,P2,...",
                   help="SYMBOL's mark starts at P1 and moves to the next price at each fill (of --fill-every, or "
                   f"POST {FILL_PATH}), and its resting orders fill only where the mark reaches them (a buy at or "
                   "above its price, a sale at or below), not each at its own price whatever the market does "
                   "(repeatable)")
    p.add_argument("--neg-risk", action="append", default=[], metavar="TOKEN",
                   help="polymarket: TOKEN's market is a neg-risk market (its orders are signed for the neg-risk "
                   "exchange; repeatable)")
    p.add_argument("--no-shorting", action="store_true",
                   help="alpaca: the account may not sell shares short (GET /v2/account: shorting_enabled false)")
    p.add_argument("--usd", type=float, metavar="AMOUNT",
                   help=f"coinbase: the USD wallet's balance at the start (default "
                   f"{importlib.import_module('fakes.venues.coinbase').OPTIONS['usd']:g})")
    p.add_argument("--data-api", action="store_true",
                   help=f"polymarket: also serve the positions of the account at https://{DATA_API_HOST} (port 443), "
                   "for the engine's sync_positions; only inside the test network namespace (scripts/netns.sh)")
    args = p.parse_args(argv)
    if args.no_token and args.venue not in OUTCOME_TOKENS:
        p.error(f"--no-token is for {', '.join(OUTCOME_TOKENS)} only")
    if args.account and args.venue != "ibkr":
        p.error("--account is for ibkr only")
    if args.agent and args.venue != "hyperliquid":
        p.error("--agent is for hyperliquid only")
    if (args.taker_fee is not None or args.maker_fee is not None) and args.venue != "coinbase":
        p.error("--taker-fee and --maker-fee are for coinbase only")
    if args.data_api and args.venue != "polymarket":
        p.error("--data-api is for polymarket only")
    if args.neg_risk and args.venue != "polymarket":
        p.error("--neg-risk is for polymarket only")
    if args.no_shorting and args.venue != "alpaca":
        p.error("--no-shorting is for alpaca only")
    if args.usd is not None and (args.venue != "coinbase" or not 0.0 <= args.usd < math.inf):
        p.error("--usd is for coinbase only, an amount of 0 or more")
    if args.data_api and not os.environ.get("VANTREL_NETNS_CERTS"):
        p.error(f"--data-api serves {DATA_API_HOST} on port 443 inside the test network namespace only: run the fake "
                "and the strategy under scripts/netns.sh (as root), which maps that name to loopback and trusts the "
                "namespace's certificate")
    for fee in (args.taker_fee, args.maker_fee):
        if fee is not None and not 0.0 <= fee < 1.0:
            p.error(f"a fee rate is a part of a fill's value, from 0 to below 1, not {fee:g}")
    adapter = importlib.import_module(f"fakes.venues.{args.venue}")
    marks = parse_flag(p, "--mark", args.mark, "PRICE", "a price")
    unknown = unknown_markets(adapter, marks)
    if unknown:
        p.error(f"--mark: {args.venue} lists no market {', '.join(unknown)}")
    depth = parse_flag(p, "--depth", args.depth, "QTY", "a quantity")
    paths = {}
    for text in args.path:
        try:
            symbol, prices = parse_path(text)
        except ValueError as e:
            p.error(f"--path {e}")
        paths[market_name(adapter, symbol)] = prices
    unknown = unknown_markets(adapter, paths)
    if unknown:
        p.error(f"--path: {args.venue} lists no market {', '.join(unknown)}")
    marks.update({symbol: prices[0] for symbol, prices in paths.items()})
    options = {"marks": marks, "depth": depth}
    # Every venue trades against its marks: orders that may not rest at once, at the mark or
    # not at all; a limit order through the mark takes from the book there at once.
    options["ioc_fill"] = "mark"
    if args.venue in MARKED:
        options["market_price"] = None  # no price but the marks
    if args.venue == "ibkr" and args.account:
        options["account"] = args.account
    if args.venue == "limitless":
        options["any_market"] = True  # the user names the market's slug
    if args.no_token:
        options["outcomes"] = {token: "No" for token in args.no_token}
    if args.neg_risk:
        options["neg_risk"] = tuple(args.neg_risk)
    if args.no_shorting:
        options["shorting"] = False
    if args.usd is not None:
        options["usd"] = args.usd
    if args.agent:
        try:
            agents = dict(parse_agent(a) for a in args.agent)
        except ValueError as e:
            p.error(f"--agent {e}")
        masters = set(agents.values())
        if len(masters) != 1:
            p.error(f"--agent: the agents name several masters ({', '.join(sorted(masters))}): the fake serves one "
                    "account")
        options.update(account=masters.pop(), agents=tuple(agents))
    if args.taker_fee is not None:
        options["taker_fee"] = args.taker_fee
    if args.maker_fee is not None:
        options["maker_fee"] = args.maker_fee
    state = args.state or os.path.join(tempfile.mkdtemp(prefix="vantrel-fake-"), f"{args.venue}.json")
    host = LocalHost(args.port)
    venue = FakeVenue(host, state, adapter, in_memory=True, **options)
    control = functools.partial(marks_control, venue)
    host.route("GET", MARKS_PATH, control)
    host.route("POST", MARKS_PATH, control)
    filler = Filler(venue, paths)
    host.route("POST", FILL_PATH, lambda request: resp(200, json={"fills": len(filler.fill()),
                                                                  "marks": shown_marks(venue)}))
    if args.venue == "kalshi":
        host.route("POST", SETTLE_PATH, functools.partial(settle_control, venue))
    data_api = serve_data_api(venue) if args.data_api else None
    stop, wake, day_end = threading.Event(), threading.Event(), threading.Event()

    def on_signal(flag):
        flag.set()
        wake.set()

    signal.signal(signal.SIGTERM, lambda *_: on_signal(stop))
    signal.signal(signal.SIGUSR1, lambda *_: on_signal(day_end))
    print(f"{args.venue} fake venue: base URL {venue.url} (account in {state})", flush=True)
    shown = shown_marks(venue)
    print(f"marks {json.dumps(shown) if shown else 'none'} (POST {host.url}{MARKS_PATH} {{\"SYMBOL\": PRICE}} "
          "moves them)", flush=True)
    if data_api is not None:
        print(f"it serves the account's positions at https://{DATA_API_HOST} as well", flush=True)
    if args.venue == "ibkr":
        print(f"it serves the account {venue.options['account']} only: give it as IBKR_ACCOUNT_ID", flush=True)
    if args.agent:
        print(f"it serves the account {venue.options['account']}, with the agents "
              f"{', '.join(venue.options['agents'])}", flush=True)
    print(f"kill -USR1 {os.getpid()} ends the trading day", flush=True)
    if paths:
        print(f"paths {json.dumps(paths)}: each fill (--fill-every, POST {host.url}{FILL_PATH}) moves the mark one "
              "step", flush=True)
    reported = 0
    next_match = time.monotonic() + args.fill_every
    try:
        while not stop.is_set():
            wake.wait(min(args.fill_every or REPORT_SECS, REPORT_SECS))
            wake.clear()
            if args.fill_every and time.monotonic() >= next_match:
                filler.fill()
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
        if data_api is not None:
            data_api.stop()
        report_fills(venue, reported)
        venue.save()
    print("stopped", flush=True)
    return 0


def parse_path(text):
    """(symbol, [prices]) of a SYMBOL=P1,P2,... text, each price above 0; ValueError naming it."""
    symbol, _, numbers = str(text).rpartition("=")
    try:
        prices = [float(n) for n in numbers.split(",")]
    except ValueError:
        prices = []
    if not symbol or not prices or not all(0.0 < x < math.inf for x in prices):
        raise ValueError(f"{text}: give SYMBOL=P1,P2,..., prices above 0")
    return symbol, prices


def market_name(adapter, symbol):
    """The name a market's mark is kept under for `symbol` as given: Alpaca's pair with its
    slash for one written without (BTCUSD), else the symbol."""
    if adapter.NAME == "alpaca":
        return adapter.pair_of(symbol) or symbol
    return symbol


class Filler:
    """The fills of the resting orders, one at a time (--fill-every's, and POST FILL_PATH's):
    at the n-th, each market of `paths` ({symbol: prices}) moves its mark to its path's n-th
    price (its last once the path ends) and fills the resting orders that mark reaches; every
    other resting order fills at its own price, as another account's order meets it there."""

    def __init__(self, venue, paths):
        self.venue, self.paths = venue, paths
        self.step = 1
        self.lock = threading.Lock()

    def fill(self) -> list:
        """One fill; returns the fills it made."""
        venue, paths = self.venue, self.paths
        with self.lock:
            made = []
            if paths:
                moved = {symbol: prices[min(self.step, len(prices) - 1)] for symbol, prices in paths.items()}
                changed = {s: x for s, x in moved.items() if venue.marks.get(s) != x}
                if changed:
                    venue.set_marks(changed)
                    for symbol, price in changed.items():
                        print(f"mark {symbol} {price:g}", flush=True)
                made += venue.match_reached(paths)
            self.step += 1
            made += venue.match(liquidity="maker", where=lambda s, o: mark_name(venue.adapter, o) not in paths)
            return made


def parse_agent(text):
    """(agent, master) of an AGENT=MASTER text, both addresses in lower case."""
    agent, _, master = text.partition("=")
    if not (is_address(agent) and is_address(master)) or agent.lower() == master.lower():
        raise ValueError(f"{text}: give AGENT=MASTER, two different addresses (0x and 40 hex digits)")
    return agent.lower(), master.lower()


def is_address(text):
    return len(text) == 42 and text[:2] == "0x" and all(c in "0123456789abcdefABCDEF" for c in text[2:])


REPORT_SECS = 0.25  # how soon a fill made by a request (a market order's) is printed


def report_fills(venue, reported: int) -> int:
    """Prints the account's fills from number `reported` on; returns how many it has."""
    fills = venue.account.state.peek(lambda s: [dict(f) for f in s["fills"][reported:]])
    for fill in fills:
        if fill.get("settled"):  # a settlement's payout: settle_control says it
            continue
        print(f"filled {fill['side']} {fill['qty']:g} {fill['symbol']} @ {fill['price']:g} "
              f"(order {fill['order_id']})", flush=True)
    return reported + len(fills)


if __name__ == "__main__":
    sys.exit(main())
