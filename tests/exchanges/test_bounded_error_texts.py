"""A venue that answers an order, a cancel, a fill poll or a position fetch with a body of
1 MB (an error of a huge text, a 2xx answer without what it should carry, text that is no
JSON and that a parser quotes whole) gets errors and log lines that quote at most a
bounded excerpt of it, at every connector. Each connector runs in a child process
logging at debug level; the test scripts the venue's answer before each step (the
fakes' faults) and reads every error and every log line the step gave."""
import json
import os
import queue
import subprocess
import sys
import threading

import pytest

from exchanges.coinbase.cb_venue import CoinbaseVenue
from exchanges.restart_kit import PM_KEY, VENUES, new_venue
from fakes import resp
from fakes.venue import FakeVenue, huge_garbage, huge_json
from fakes.venues import limitless
from coinbase_jwt import p256_key, pkcs8_pem, public_pem

BIG = 1_000_000
# An error quotes at most two excerpts (a parser's message and the body, 500 bytes and
# the length each) after its own words; a log line as much with its other fields.
MAX_ERROR = 2000
MAX_LINE = 2500
RISK = dict(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, price_min=1e-6,
            price_max=1e7)
CONTRACT = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"
COINBASE_KEY = p256_key()

CHILD = r"""
import json, sys
import _vantrel as vt
import _vantrel_testing as vth
vth.set_wait_scale(0.001)
cfg = json.loads(sys.argv[1])
e = vt.Engine(risk_config=vt.RiskConfig(**cfg["risk"]), **cfg["engine"])
for slug in cfg["limitless_slugs"]:
    e.register_limitless_exchange_address(slug, cfg["contract"])
m = cfg["market"]
def order(size):
    return vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), vt.OrderSide.Buy, size, m["price"],
                           token_id=m.get("token"))
placed = None
for line in sys.stdin:
    step = line.strip()
    try:
        if step.startswith("submit"):
            result = e.submit_order(order(float(step.split()[1])))
            placed = result
        elif step == "cancel":
            result = e.cancel_order(placed)
        elif step == "poll":
            result = e.poll_fills()
        elif step == "positions":
            result = e.sync_positions()
        print("OK", result, flush=True)
    except Exception as x:
        print("ERR", x, flush=True)
    print("STEP DONE", flush=True)
"""


class Child:
    """The child process, its output read on a thread of its own (never blocking the
    test: a step that does not end within the watchdog fails it)."""

    def __init__(self, cfg):
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        env.update(VANTREL_LOG="debug", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def step(self, step):
        """The outcome line ("OK ..." or "ERR ...") of `step` and the log lines that came
        with it."""
        self.proc.stdin.write(step + "\n")
        self.proc.stdin.flush()
        logs, outcome = [], None
        while True:
            line = self.lines.get(timeout=120)
            assert line is not None, self.proc.stderr.read()
            if line == "STEP DONE":
                return outcome, logs
            if line.startswith(("OK ", "ERR ")):
                outcome = line
            else:
                logs.append(line)

    def close(self):
        """The log lines of the end (the engine's release)."""
        self.proc.stdin.close()
        rest = []
        while (line := self.lines.get(timeout=120)) is not None:
            rest.append(line)
        assert self.proc.wait(timeout=60) == 0, self.proc.stderr.read()
        return rest


class Scripted:
    """A venue of the fakes whose next answer on a route the test scripts."""

    def __init__(self, name, request, tmp_path):
        host = request.getfixturevalue("fake_http")()
        self.name = name
        self.limitless_slugs = []
        if name == "coinbase":
            self.venue = CoinbaseVenue(host, public_pem(COINBASE_KEY), "organizations/o/apiKeys/k", tmp_path)
            self.engine = dict(exchange_type="coinbase", exchange_key="organizations/o/apiKeys/k",
                               exchange_secret=pkcs8_pem(COINBASE_KEY), api_url=host.url + self.venue.prefix)
            self.market = {"id": "BTC-USD", "side": "Long", "price": 65000.25}
        elif name == "limitless":
            self.venue = FakeVenue(host, tmp_path / "limitless.json", limitless,
                                   markets={"btc-above-100k": {"exchange": CONTRACT}})
            self.engine = dict(exchange_type="limitless", exchange_key="lmts-key", private_key=PM_KEY,
                               api_url=self.venue.url)
            self.limitless_slugs = ["btc-above-100k"]
            self.market = {"id": "btc-above-100k", "side": "Yes", "price": 0.5, "token": "7"}
        else:
            self.venue = new_venue(name, host, tmp_path)
            self.engine = VENUES[name].engine(self.venue.url)
            self.market = VENUES[name].markets[0]
            if name == "polymarket":  # its positions are on the data API, on the default host
                self.venue.serve_data_api(request.getfixturevalue("fake_https")("data-api.polymarket.com"))
        self.host = host

    def answer(self, op, fault):
        """The venue answers the next `op` ("submit", "cancel", "fills", "positions") with
        `fault` (the fakes' fault text: "400:BYTES", "garbage:BYTES")."""
        if isinstance(self.venue, FakeVenue):
            route = {("hyperliquid", "submit"): "exchange", ("hyperliquid", "cancel"): "exchange"}.get(
                (self.name, op), op)
            self.venue.fault(route, fault)
            return
        status, size = fault.split(":")
        body = huge_garbage(int(size)) if status == "garbage" else huge_json(int(size))
        status = 200 if status == "garbage" else int(status)
        if op == "submit":
            self.venue.update(order_answers=[[status, body]])
            return
        path = {"cancel": "/orders/batch_cancel", "fills": "/orders/historical/fills", "positions": "/accounts"}[op]
        method = "POST" if op == "cancel" else "GET"
        self.host.route(method, self.venue.prefix + path, resp(status, body=body))


# The steps: the venue's answer, then what the engine is asked.
STEPS = [
    ("submit", f"400:{BIG}", "submit 1", "ERR"),        # refused, with a huge error text
    ("submit", f"200:{BIG}", "submit 2", "ERR"),        # taken? no order id in a huge answer
    ("submit", f"garbage:{BIG}", "submit 3", "ERR"),    # an answer that is no JSON
    (None, None, "submit 4", "OK"),
    ("cancel", f"500:{BIG}", "cancel", "ERR"),
    ("fills", f"500:{BIG}", "poll", None),
    ("fills", f"garbage:{BIG}", "poll", None),
    ("positions", f"500:{BIG}", "positions", None),
    ("positions", f"garbage:{BIG}", "positions", None),
]


@pytest.mark.parametrize("name", ["alpaca", "coinbase", "hyperliquid", "ibkr", "kalshi", "limitless", "polymarket",
                                  "robinhood"])
def test_huge_answers_are_quoted_as_bounded_excerpts(name, request, tmp_path):
    venue = Scripted(name, request, tmp_path)
    child = Child({"risk": RISK, "engine": venue.engine, "market": venue.market, "contract": CONTRACT,
                   "limitless_slugs": venue.limitless_slugs})
    quoted = 0
    try:
        for op, fault, step, expected in STEPS:
            if op:
                venue.answer(op, fault)
            outcome, logs = child.step(step)
            if expected:
                assert outcome.startswith(expected), (step, outcome[:300])
            assert len(outcome) <= MAX_ERROR, (step, len(outcome), outcome[:300])
            for line in logs:
                assert len(line.encode()) <= MAX_LINE, (step, len(line), line[:300])
            # What the venue sent was quoted, cut, and said how long it was.
            quoted += sum(f"bytes]" in text for text in [outcome] + logs)
    finally:
        logs = child.close()
    assert all(len(line.encode()) <= MAX_LINE for line in logs)
    assert quoted >= 4, quoted
