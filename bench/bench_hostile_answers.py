"""Hostile answers: one JSON object as large as the answer size limit allows (about 833k
members in 10 MB, the HTTP client's body limit), served by a fake venue on loopback as
each connector's fill-poll answer, cancel-all answer and position-listing answer.

    python bench/bench_hostile_answers.py [--venues alpaca kalshi ...] [--repeat 3]
                                          [--sizes 8333 83333 833333] [--calls fills ...]
                                          [--no-exit]

The object has as many members as the limit allows, and a tenth and a hundredth of
that. Every connector must get through each call within a second, whatever it makes
of the answer (most refuse its shape; the time is what counts). Peer: Python's json.loads of
the same body, the careful user's parse. The venues are the test fakes' stateful venues
(tests/fakes), in a process of their own; the hostile body replaces the venue's own
answer on the routes the call reads (the venue's other routes stay as they were, so an
order can be placed before each cancel-all). Then, per venue, the exit: a child process
with an open order returns from its main thread while the venue answers its cancel-all
with the body, and the time from there to the end of the process is printed beside the
exit's bound (the store's wait of 5 s and the cancel-all deadline of 10 s).

Polymarket lists positions on a host of its own (data-api.polymarket.com), so the
benchmark runs inside a test network namespace (scripts/netns.sh, root); started outside
one as root it runs itself through that script, and without root it skips.
"""
import argparse
import functools
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, HERE)
import harness  # noqa: E402  (sets the log level before the module loads)

BODY_LIMIT = 10_000_000  # the HTTP client's default body limit (src/net/http.h)
EXIT_BOUND_SECS = 15.0   # the store's own wait (5 s) and the cancel-all deadline (10 s)
VENUE_NAMES = ["alpaca", "coinbase", "hyperliquid", "ibkr", "kalshi", "limitless", "polymarket", "robinhood"]
COINBASE_KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
LIMITLESS_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
LIMITLESS_CONTRACT = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"  # the exchange its orders are signed for
LIMITLESS_TOKEN = "19045189272319329424023217822141741659150265216200539353252147725932663608488"


def hostile_body(members):
    """One object of `members` members, `"k000000":0` each in a shuffled order (a tree
    map pays for the order too), as compact JSON text."""
    names = list(range(members))
    random.Random(7).shuffle(names)
    return ("{" + ",".join(f'"k{i:06d}":0' for i in names) + "}").encode()


def most_members():
    # Each member is 11 bytes and a comma; the braces add 2, less the last comma.
    return (BODY_LIMIT - 1) // 12


# ---------------------------------------------------------------------------
# Routes that answer with the body


def _hostile_or(body, pred, fallback, request):
    from fakes.server import Resp

    if fallback is None or pred is None or pred(request):
        return Resp(200, body, {"Content-Type": "application/json"})
    return fallback(request)


def _request_json(request):
    try:
        value = json.loads(request.body or b"{}")
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def _info_fills(request):
    """Hyperliquid's /info reads of fills (its metadata stays the venue's)."""
    return _request_json(request).get("type") in ("userFillsByTime", "userFills")


def _info_positions(request):
    return _request_json(request).get("type") == "clearinghouseState"


def _cancel_action(request):
    """Hyperliquid's /exchange cancels (its orders stay the venue's)."""
    return (_request_json(request).get("action") or {}).get("type") in ("cancel", "cancelByCloid")


def _any_of(preds, request):
    return any(p(request) for p in preds)


# venue -> [(kind, method, path (after the venue's prefix), prefix route, predicate)]
# kind: the call whose answer the route gives ("fills", "cancel_all", "positions").
POISON = {
    "alpaca": [("fills", "GET", "/v2/account/activities/FILL", False, None),
               ("cancel_all", "DELETE", "/v2/orders", False, None),
               ("positions", "GET", "/v2/positions", False, None)],
    "coinbase": [("fills", "GET", "/orders/historical/fills", False, None),
                 ("cancel_all", "GET", "/orders/historical/batch", False, None),
                 ("positions", "GET", "/accounts", False, None)],
    "hyperliquid": [("fills", "POST", "/info", False, _info_fills),
                    ("positions", "POST", "/info", False, _info_positions),
                    ("cancel_all", "POST", "/exchange", False, _cancel_action)],
    "ibkr": [("fills", "GET", "/iserver/account/trades", False, None),
             ("cancel_all", "GET", "/iserver/account/orders", False, None),
             ("positions", "GET", "/portfolio/DU1234567/positions/", True, None)],
    "kalshi": [("fills", "GET", "/portfolio/fills", False, None),
               ("cancel_all", "DELETE", "/portfolio/orders/", True, None),
               ("positions", "GET", "/portfolio/positions", False, None)],
    "limitless": [("fills", "GET", "/portfolio/trades", False, None),
                  ("cancel_all", "DELETE", "/orders/all/", True, None),
                  ("positions", "GET", "/portfolio/positions", False, None)],
    "polymarket": [("fills", "GET", "/data/trades", False, None),
                   ("cancel_all", "DELETE", "/cancel-all", False, None)],
    # Its open-order listing (read by cancel-all) is its fill listing.
    "robinhood": [("fills", "GET", "/crypto/trading/orders/", False, None),
                  ("cancel_all", "GET", "/crypto/trading/orders/", False, None),
                  ("positions", "GET", "/crypto/trading/holdings/", False, None)],
}


class Setup:
    """One venue on a fake host, with what an engine on it needs."""

    def __init__(self, name, proc, data_api, tmp):
        from fakes.process import RemoteHost

        self.name = name
        self.tmp = tmp
        hub_id, key, port = proc.call("new_plain", None)
        self.host = RemoteHost(proc, key, "127.0.0.1", hub_id, f"http://127.0.0.1:{port}")
        self.data_api = None
        if name == "coinbase":
            from coinbase_jwt import p256_key, pkcs8_pem, public_pem
            from exchanges.coinbase.cb_venue import CoinbaseVenue

            pem = p256_key()
            self.public_pem = public_pem(pem)
            self.venue = CoinbaseVenue(self.host, self.public_pem, COINBASE_KEY_NAME, tmp)
            self.prefix = self.venue.prefix
            self.kwargs = dict(exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME, exchange_secret=pkcs8_pem(pem),
                               api_url=self.host.url + self.prefix)
            self.order = ("BTC-USD", "Long", 65000.0, None)
            return
        from fakes.venue import FakeVenue

        if name == "limitless":
            from fakes.venues import limitless

            self.venue = FakeVenue(self.host, tmp / "limitless.json", limitless,
                                   markets={"btc-above-100k": {"exchange": LIMITLESS_CONTRACT}})
            self.kwargs = dict(exchange_type="limitless", exchange_key="lmts-key", private_key=LIMITLESS_KEY,
                               api_url=self.venue.url)
            self.order = ("btc-above-100k", "Yes", 0.5, LIMITLESS_TOKEN)
        else:
            from exchanges.restart_kit import VENUES

            family = VENUES[name]
            self.venue = FakeVenue(self.host, tmp / f"{name}.json", family.adapter)
            self.kwargs = family.engine(self.venue.url)
            m = family.markets[0]
            self.order = (m["id"], m["side"], m["price"], m.get("token"))
        self.prefix = self.venue.prefix
        if name == "polymarket" and data_api is not None:
            self.data_api = data_api
            self.venue.serve_data_api(data_api)

    def engine(self, vt):
        from exchanges.restart_kit import RISK

        e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **self.kwargs)
        if self.name == "limitless":
            e.register_limitless_exchange_address(self.order[0], LIMITLESS_CONTRACT)
        return e

    def place(self, vt, e):
        market, side, price, token = self.order
        e.submit_order(vt.OrderRequest(market, getattr(vt.Side, side), vt.OrderSide.Buy, 1.0, price, token_id=token))

    def _handler(self, method, path):
        """The venue's own answer of a route (for requests the body does not replace)."""
        from fakes.venue import serve

        adapter = getattr(self.venue, "adapter", None)
        if adapter is None:
            return None
        for m, p, route, handler, _ in adapter.routes(self.venue.options):
            if m == method and p == path:
                return functools.partial(serve, self.venue.account, route, handler)
        return None

    def poison(self, body):
        """The hostile body answers the requests of POISON[name] (and Polymarket's
        position listing on its data API); a route's other requests keep the venue's
        own answers."""
        routes = {}
        for _, method, path, is_prefix, pred in POISON[self.name]:
            routes.setdefault((method, path, is_prefix), []).append(pred)
        for (method, path, is_prefix), preds in routes.items():
            if None in preds:
                answer = functools.partial(_hostile_or, body, None, None)
            else:
                answer = functools.partial(_hostile_or, body, functools.partial(_any_of, tuple(preds)),
                                           self._handler(method, path))
            self.host.route(method, self.prefix + path, answer, prefix=is_prefix)
        if self.data_api is not None:
            self.data_api.route("GET", "/positions", functools.partial(_hostile_or, body, None, None))

    def restore(self):
        """The venue's own answers again on the routes the body took."""
        if self.name == "coinbase":  # the Coinbase venue routes itself when made
            from exchanges.coinbase.cb_venue import CoinbaseVenue

            fresh = self.tmp / "coinbase-again"
            fresh.mkdir(exist_ok=True)
            self.venue = CoinbaseVenue(self.host, self.public_pem, COINBASE_KEY_NAME, fresh)
            return
        self.venue._serve(self.host, self.prefix, self.venue.adapter.routes(self.venue.options))
        if self.data_api is not None:
            self.venue.serve_data_api(self.data_api)

    def hits(self, kind):
        """How many requests reached the routes that give `kind`'s answer."""
        n = 0
        for k, method, path, is_prefix, pred in POISON[self.name]:
            if k != kind:
                continue
            for r in self.host.requests:
                full = self.prefix + path
                if r.method == method and (r.path.startswith(full) if is_prefix else r.path == full) \
                        and (pred is None or pred(r)):
                    n += 1
        if kind == "positions" and self.data_api is not None:
            n += len(self.data_api.requests_to("GET", "/positions"))
        return n

    def stop(self):
        self.host.stop()


def timed(fn):
    t0 = time.perf_counter()
    try:
        fn()
        outcome = "returned"
    except Exception as x:  # a refusal of the answer's shape is an outcome like any other
        outcome = f"{type(x).__name__}: {str(x)[:60]}"
    return time.perf_counter() - t0, outcome


def bench_calls(vt, setups, members, repeat, kinds):
    body = hostile_body(members)
    harness.header(f"one object of {members} members ({len(body) / 1e6:.1f} MB) as each answer (per call)")
    peer = harness.best_of(lambda: json.loads(body), repeat)
    worst = 0.0
    for s in setups:
        e = s.engine(vt)
        s.place(vt, e)
        s.poison(body)
        calls = {"fills": e.poll_fills, "positions": e.sync_positions, "cancel_all": e.cancel_all}
        for kind, call in calls.items():
            if kind not in kinds:
                continue
            best, outcome, reached = float("inf"), "", True
            for _ in range(repeat):
                if kind == "cancel_all":
                    s.place(vt, e)
                before = s.hits(kind)
                t, outcome = timed(call)
                reached = reached and s.hits(kind) > before
                best = min(best, t)
            worst = max(worst, best)
            harness.report(f"{s.name} {kind}", members, best, peer, "json.loads")
            print(f"    {outcome}" + ("" if reached else "   (no request reached the hostile route)"))
        s.restore()  # the venue's own answers again, so that the release cancels what rests there
        del e
    print(f"  slowest call: {worst:.3f} s (each must stay within 1 s)")


CHILD = r"""
import json, sys
import _vantrel as vt
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), db_path=cfg["db"], **cfg["kwargs"])
market, side, price, token = cfg["order"]
if cfg["contract"]:
    e.register_limitless_exchange_address(market, cfg["contract"])
e.submit_order(vt.OrderRequest(market, getattr(vt.Side, side), vt.OrderSide.Buy, 1.0, price, token_id=token))
print("READY", flush=True)
sys.stdin.readline()
print("EXIT", flush=True)
"""


def bench_exit(setups, body, tmp):
    harness.header("interpreter exit with an open order, cancel-all answered with the body")
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="off", PYTHONPATH=os.pathsep.join(sys.path))
    worst = 0.0
    from exchanges.restart_kit import RISK

    for s in setups:
        cfg = {"kwargs": s.kwargs, "order": s.order, "db": str(tmp / f"exit-{s.name}.db"), "risk": RISK,
               "contract": LIMITLESS_CONTRACT if s.name == "limitless" else None}
        # The routes of the calls above still answer with the body: place on the venue's own.
        s.restore()
        p = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        if p.stdout.readline().strip() != "READY":
            p.kill()
            sys.exit(f"{s.name}: the exit child did not start: {p.stderr.read()}")
        s.poison(body)
        before = s.hits("cancel_all")
        p.stdin.write("go\n")
        p.stdin.flush()
        p.stdout.readline()  # EXIT: the main thread returns now
        t0 = time.perf_counter()
        p.wait(120)
        took = time.perf_counter() - t0
        worst = max(worst, took)
        reached = s.hits("cancel_all") > before
        print(f"  {s.name:<12} exit {took:7.3f} s (bound {EXIT_BOUND_SECS:.0f} s), status {p.returncode}"
              + ("" if reached else "   (no request reached the hostile route)"))
    print(f"  slowest exit: {worst:.3f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--venues", nargs="+", choices=VENUE_NAMES, default=VENUE_NAMES)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", type=int, nargs="+",
                    default=[most_members() // 100, most_members() // 10, most_members()])
    ap.add_argument("--calls", nargs="+", choices=["fills", "positions", "cancel_all"],
                    default=["fills", "positions", "cancel_all"])
    ap.add_argument("--no-exit", action="store_true", help="skip the exit runs")
    args = ap.parse_args()

    certs = harness.namespace_certs(__file__)
    if certs is None:
        return

    sys.path.insert(0, TESTS)
    sys.path.insert(0, os.path.join(TESTS, "oracles"))
    import pathlib
    import tempfile

    import _vantrel as vt
    from fakes.process import FakeProcess, RemoteHost

    if max(args.sizes) > most_members():
        sys.exit(f"{max(args.sizes)} members go beyond the {BODY_LIMIT}-byte answer limit ({most_members()} fit)")
    proc = FakeProcess()
    try:
        hub = proc.call("start_netns", os.path.join(certs, "server.pem"))
        data_api = RemoteHost(proc, proc.call("host", hub, "data-api.polymarket.com"), "data-api.polymarket.com")
        with tempfile.TemporaryDirectory() as d:
            tmp = pathlib.Path(d)
            setups = [Setup(name, proc, data_api, tmp) for name in args.venues]
            try:
                for members in args.sizes:
                    bench_calls(vt, setups, members, args.repeat, args.calls)
                if not args.no_exit:
                    bench_exit(setups, hostile_body(max(args.sizes)), tmp)
            finally:
                for s in setups:
                    s.stop()
    finally:
        proc.close()


if __name__ == "__main__":
    main()
