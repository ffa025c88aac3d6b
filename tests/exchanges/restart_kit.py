"""Restarting an engine on its store against a stateful fake venue (fakes/venue.py): a
child process trades on the venue and is released or killed while the venue goes on
filling; a new engine on the same store recovers and polls; the venue's own records
then say what the engine must hold.

One entry of VENUES per venue family: the adapter, the connector's arguments, the
markets the child trades (with the engine's side for the venue's outcome)."""
from __future__ import annotations

import functools
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from dataclasses import dataclass, field

import _vantrel as vt
import _vantrel_testing as vth
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from coinbase_jwt import p256_key, pkcs8_pem
from fakes.venue import FakeVenue, VenueProcess, matching
from fakes.venues import alpaca, coinbase, hyperliquid, ibkr, kalshi, limitless, net_positions, polymarket, robinhood

# Prices and sizes of shares, coins and contracts alike; no rate limit or duplicate window in the way.
RISK = dict(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e6, max_daily_drawdown_pct=100.0,
            rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000, dedup_window_ms=1, price_min=1e-6,
            price_max=1e7)

PM_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
PM_TOKENS = ["71321045679252212594626385532706912750332728571942532289631379312455583992563",
             "52114319501245915516055106046884209969926127482827954674443846427813813222426"]
_KALSHI_PEM = []
COINBASE_KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
COINBASE_PEM = pkcs8_pem(p256_key())
COINBASE_USD = 1e9  # the USD wallet of the Coinbase fake the tests trade on (its buys spend it)


def kalshi_pem() -> str:
    if not _KALSHI_PEM:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        _KALSHI_PEM.append(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()).decode())
    return _KALSHI_PEM[0]


@dataclass
class Family:
    adapter: object
    engine: callable  # venue url -> the Engine's keyword arguments (without risk or store)
    markets: list  # {"id", "side" (Side name), "price", "token" (optional)}
    sides: dict = field(default_factory=lambda: {None: "Long"})  # venue outcome -> Side name
    options: dict = field(default_factory=dict)  # the fake venue's options (the key it checks signatures with)
    addresses: dict = field(default_factory=dict)  # Limitless: market slug -> its exchange contract


VENUES = {
    "alpaca": Family(alpaca, lambda url: dict(exchange_type="alpaca", exchange_key="PK-1", exchange_secret="s",
                                              api_url=url),
                     [{"id": "AAPL", "side": "Long", "price": 150.25}, {"id": "MSFT", "side": "Long", "price": 410.5}]),
    "ibkr": Family(ibkr, lambda url: dict(exchange_type="ibkr", exchange_key="token", exchange_secret="DU1234567",
                                          api_url=url),
                   [{"id": "265598", "side": "Long", "price": 189.5}, {"id": "8314", "side": "Long", "price": 12.75}]),
    "robinhood": Family(robinhood, lambda url: dict(exchange_type="robinhood", exchange_key=robinhood.API_KEY,
                                                    exchange_secret=robinhood.PRIVATE_KEY, api_url=url),
                        [{"id": "BTC-USD", "side": "Long", "price": 65000.0},
                         {"id": "ETH-USD", "side": "Long", "price": 3000.5}],
                        options=dict(public_key=robinhood.public_key_of(robinhood.PRIVATE_KEY),
                                     api_key=robinhood.API_KEY)),
    "coinbase": Family(coinbase, lambda url: dict(exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME,
                                                  exchange_secret=COINBASE_PEM, api_url=url),
                       [{"id": "BTC-USD", "side": "Long", "price": 65000.0},
                        {"id": "ETH-USD", "side": "Long", "price": 3000.5}],
                       # A funded account: the venue refuses a buy beyond the USD available.
                       options=dict(usd=COINBASE_USD)),
    "hyperliquid": Family(hyperliquid, lambda url: dict(exchange_type="hyperliquid", private_key=PM_KEY, api_url=url),
                          [{"id": "BTC", "side": "Long", "price": 65000.0}, {"id": "ETH", "side": "Long", "price": 3000.5}]),
    "kalshi": Family(kalshi, lambda url: dict(exchange_type="kalshi", exchange_key="key-id", password=kalshi_pem(),
                                              api_url=url),
                     [{"id": "KXBTC-24", "side": "Yes", "price": 0.56}, {"id": "KXBTC-24", "side": "No", "price": 0.41},
                      {"id": "KXETH-24", "side": "Yes", "price": 0.33}],
                     {"yes": "Yes", "no": "No"}),
    "limitless": Family(limitless, lambda url: dict(exchange_type="limitless", exchange_key="lmts-key",
                                                    private_key=PM_KEY, api_url=url),
                        [{"id": "btc-above-100k", "side": "Yes", "price": 0.55, "token": "1001"},
                         {"id": "eth-above-5k", "side": "Yes", "price": 0.31, "token": "2002"}],
                        {"Yes": "Yes"}, options=dict(any_market=True),
                        addresses={m: limitless.ANY_MARKET_VENUE["exchange"] for m in ("btc-above-100k",
                                                                                         "eth-above-5k")}),
    "polymarket": Family(polymarket, lambda url: dict(exchange_type="polymarket", exchange_key="pm-key",
                                                      exchange_secret="c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==",
                                                      exchange_passphrase="pp", private_key=PM_KEY, clob_url=url),
                         [{"id": t, "side": "Yes", "price": 0.5, "token": t} for t in PM_TOKENS],
                         {"Yes": "Yes"}),
}


def client_id_at_venue(name, provisional):
    """The client id a venue holds for an order the engine sent under its provisional id:
    Hyperliquid's cloid is "0x" and the UUID's 32 hex digits, the others the id itself."""
    return "0x" + provisional.replace("-", "") if name == "hyperliquid" else provisional


def new_venue(name, host, tmp_path, **options) -> FakeVenue:
    return FakeVenue(host, tmp_path / f"{name}-venue.json", VENUES[name].adapter, **{**VENUES[name].options, **options})


def engine(name, venue, db_path, risk=None) -> vt.Engine:
    e = vt.Engine(risk_config=vt.RiskConfig(**(risk or RISK)), db_path=str(db_path), **VENUES[name].engine(venue.url))
    for slug, address in VENUES[name].addresses.items():
        e.register_limitless_exchange_address(slug, address)
    return e


def child_session(name, venue, db, body, risk=None):
    """A snippet that builds the engine of `name` on `venue` and the store `db` (with the
    limits `risk`, RISK by default), then runs `body`."""
    return f"""
import os
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{risk or RISK!r}), db_path={str(db)!r}, **{VENUES[name].engine(venue.url)!r})
for slug, address in {VENUES[name].addresses!r}.items():
    e.register_limitless_exchange_address(slug, address)
{body}
"""


def order(name, market, size):
    return vt.OrderRequest(market["id"], getattr(vt.Side, market["side"]), vt.OrderSide.Buy, float(size),
                           market["price"], token_id=market.get("token"))


def order_snippet(name, market, size):
    """The text of `order(name, market, size)` for a child's snippet."""
    return (f"vt.OrderRequest({market['id']!r}, vt.Side.{market['side']}, vt.OrderSide.Buy, {float(size)!r}, "
            f"{market['price']!r}, token_id={market.get('token')!r})")


# ---------------------------------------------------------------------------
# A child process running a snippet (child_session), killed where a test wants


def spawn(snippet, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="error", PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", snippet, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def read_line(proc, expected):
    line = proc.stdout.readline().strip()
    assert line.startswith(expected), (line, proc.poll() is not None and proc.stderr.read())
    return line


def wait_until(pred, what, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError(f"never happened: {what}")


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait(30)


# ---------------------------------------------------------------------------
# The trading child

CHILD = r"""
import json, random, sys, time
import _vantrel as vt
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["engine"])
for slug, address in cfg["addresses"].items():
    e.register_limitless_exchange_address(slug, address)
rng = random.Random(cfg["seed"])
n = 0
while cfg["orders"] is None or n < cfg["orders"]:
    m = rng.choice(cfg["markets"])
    req = vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), vt.OrderSide.Buy, float(rng.randint(1, 5)),
                          m["price"], token_id=m.get("token"))
    try:
        e.submit_order(req)
    except Exception as x:
        print("ERR", x, flush=True)
    n += 1
    if n % 3 == 0:
        e.poll_fills()
    if cfg["snapshot_every"] and n % cfg["snapshot_every"] == 0:
        e.snapshot_positions()
    print("N", n, flush=True)
    time.sleep(0.002)
e.poll_fills()
print("TRADED", flush=True)
sys.stdin.readline()   # the test lets the venue fill some more first
del e                  # a clean release: snapshot, end of run, cancel-all
print("RELEASED", flush=True)
"""


class Child:
    """A child process trading `name` on `venue` with the store at `db_path`."""

    def __init__(self, name, venue, db_path, orders=None, snapshot_every=0, seed=7):
        cfg = {"risk": RISK, "db": str(db_path), "engine": VENUES[name].engine(venue.url), "seed": seed,
               "markets": VENUES[name].markets, "orders": orders, "snapshot_every": snapshot_every,
               "addresses": VENUES[name].addresses}
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        env.update(VANTREL_LOG="error", PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines: list[str] = []

    def wait_for(self, pred, timeout=60.0):
        """Reads the child's lines until `pred(line)` holds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"the child ended early: {self.proc.wait()} {self.proc.stderr.read()}")
            self.lines.append(line.strip())
            if pred(line.strip()):
                return
        raise AssertionError("the child did not get there in time")

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def release(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        self.wait_for(lambda ln: ln == "RELEASED")
        assert self.proc.wait(30) == 0, self.proc.stderr.read()


class Matcher(VenueProcess):
    """Fills the venue's open orders (partly, now and then wholly) from a process of its
    own until stopped, and with `ends` (a chance per step) has the venue end one of them on
    its own (fakes/venue.py VenueProcess: its pace kept apart from this process's threads)."""

    def __init__(self, venue, seed=11, every=0.01, ends=0.0):
        super().__init__([venue], functools.partial(matching, ends=ends), seed=seed, every=every)


# ---------------------------------------------------------------------------
# Comparing the engine with the venue's records


def journal(db_path):
    con = sqlite3.connect(str(db_path))
    try:
        return con.execute("SELECT fill_id, market_id, side, size FROM fills").fetchall()
    finally:
        con.close()


def venue_positions(name, venue, without=()):
    """The venue's net positions as the engine keys them, leaving out the fills whose
    ids are in `without`."""
    sides = VENUES[name].sides
    fills = [f for f in venue.fills if f["id"] not in without]
    if name == "kalshi":  # one position per market: YES contracts up, NO down
        books = kalshi.market_books(fills)
        return {(t, "Yes" if b["position"] > 0 else "No"): abs(b["position"]) for t, b in books.items() if b["position"]}
    held = net_positions(fills, key=lambda f: (f["symbol"], f["outcome"]))
    return {(symbol, sides[outcome]): qty for (symbol, outcome), qty in held.items() if qty}


SIDE_NAMES = {int(vt.Side.Yes): "Yes", int(vt.Side.No): "No", int(vt.Side.Long): "Long"}


def engine_positions(e):
    return {(p.market_id, SIDE_NAMES[int(p.side)]): p.size for p in e.positions() if p.size}


# A sync no fill races (docs/positions.md, "How a listing is read"): the engine reads its
# listings as if the venue's clock were within `allowance` of its own (set_listing_window, in
# place of the fakes' clocks: the machine's, unless a test stamps fills ahead), and the sync
# is asked for past the newest fill's window: the fill up to `allowance` ahead, its window
# `allowance` wide, and a second more for a venue stamping whole seconds.
SETTLE_WINDOW = 0.3


def settled_sync(e, exchange=None, allowance=SETTLE_WINDOW):
    """Polls, then takes a listing no fill races; returns what sync_positions returns."""
    vth.set_listing_window(e, allowance)
    e.poll_fills()
    time.sleep(2 * allowance + 1.05)
    return e.sync_positions(exchange)


def not_past(held, venue_held):
    """Whether no position of `held` (the engine's) is larger than the venue's of its key, or
    on its other side: what an exit sized from it sells, the venue holds."""
    return all(0.0 <= size / venue_held[k] <= 1.0 + 1e-9 if venue_held.get(k) else abs(size) < 1e-12
               for k, size in held.items())


def poll_until_settled(e, venue, db_path, timeout=30.0, refused=()):
    """Polls until the journal holds as many fills as the venue lists (less the
    `refused` ones), then once more."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        e.poll_fills()
        if len(journal(db_path)) >= len(venue.fills) - len(refused):
            break
        time.sleep(0.02)
    e.poll_fills()


def booked_id(name, fill):
    """The id the engine books a venue fill under: the venue's own, or the one the
    venue's adapter says its connector gives it (booked_fill_id)."""
    named = getattr(VENUES[name].adapter, "booked_fill_id", None)
    return named(fill) if named else fill["id"]


def assert_books_agree(name, venue, e, db_path, refused=()):
    """Positions equal the venue's, and the journal holds each venue fill exactly once;
    the fills whose ids are in `refused` (implausible ones) are in neither."""
    rows = journal(db_path)
    ids = [r[0] for r in rows]
    assert len(ids) == len(set(ids))
    venue_ids = [booked_id(name, f) for f in venue.fills if f["id"] not in refused]
    assert sorted(ids) == sorted(venue_ids), (len(ids), len(venue_ids))
    held, venue_held = engine_positions(e), venue_positions(name, venue, refused)
    assert held.keys() == venue_held.keys()
    for k, v in venue_held.items():  # sums of sizes in hundredths differ only by rounding
        assert held[k] == pytest.approx(v, rel=1e-12, abs=1e-9), k
    # Orders the venue filled are no longer listed open by the store (unless a refused
    # fill filled them).
    refused_orders = {f["order_id"] for f in venue.fills if f["id"] in refused}
    filled = {o["id"] for o in venue.orders if o["status"] == "filled"} - refused_orders
    assert filled.isdisjoint(e.db_open_order_ids())


def wait_journal(db_path, count, timeout=60.0):
    """Waits until the store's journal holds at least `count` fills."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if len(journal(db_path)) >= count:
                return
        except sqlite3.OperationalError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"the journal never reached {count} fills")



def snapshot_disagreements(db_path):
    """Checks every position snapshot of the store against the fill journal: a snapshot
    must hold exactly the positions that folding the journal's fills up to its
    watermark gives (buys add, sells take, never below 0; a store written from its
    start by engines that never synced positions from a venue). Returns the number of
    snapshots and the disagreeing ones as (batch, watermark, snapshot, fold)."""
    con = sqlite3.connect(str(db_path))
    try:
        fills = con.execute("SELECT rowid, market_id, side, order_side, size FROM fills ORDER BY rowid").fetchall()
        rows = con.execute("SELECT snapshot_batch, fill_watermark, market_id, side, size FROM position_snapshots "
                           "ORDER BY id").fetchall()
    finally:
        con.close()
    batches = {}
    for batch, watermark, market, side, size in rows:
        marks, held = batches.setdefault(batch, (set(), {}))
        marks.add(watermark)
        if size > 0:
            held[(market, side)] = size
    bad = []
    for batch, (marks, held) in sorted(batches.items()):
        assert len(marks) == 1, (batch, marks)  # one watermark per snapshot
        (watermark,) = marks
        fold = {}
        for rowid, market, side, order_side, size in fills:
            if rowid > watermark:
                break
            now = fold.get((market, side), 0.0)
            fold[(market, side)] = now + size if order_side == "buy" else max(now - size, 0.0)
        fold = {k: v for k, v in fold.items() if v > 1e-9}
        if held.keys() != fold.keys() or any(held[k] != pytest.approx(v, rel=1e-12, abs=1e-9)
                                              for k, v in fold.items()):
            bad.append((batch, watermark, held, fold))
    return len(batches), bad
