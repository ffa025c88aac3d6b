"""Ctrl-C and interpreter exit while a call waits on a venue.

Each session runs in a subprocess that sends itself SIGINT while the main thread
waits inside a venue call (an answer that takes 60 s or 8 s, a retry back-off, a
history fetch): KeyboardInterrupt must come long before the wait would have ended,
with no further request. A process that exits while a daemon thread is blocked in
`submit_order` still cancels at the venue. The bounds below only show that the
long wait did not happen."""
import pytest

from exchanges.broker_kit import log_lines
from fakes import resp

KEY_ID = "PK-INTERRUPT-1"
TARGET = "_vantrel::exchanges::alpaca"
ORDERS = "/v2/orders"
FILLS = "/v2/account/activities/FILL"


def sigint_session(url, call, after, handler=None):
    """A snippet: an Alpaca engine on `url`; SIGINT `after` seconds into `call`; prints
    RETURNED or INTERRUPTED <seconds after the signal>, then the open-order count."""
    # The handler is set explicitly: a process started in the background inherits SIGINT ignored.
    install = f"signal.signal(signal.SIGINT, {handler or 'signal.default_int_handler'})"
    return f"""
import os, signal, threading, time
import _vantrel as vt
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7)
e = vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key={KEY_ID!r}, exchange_secret="s3cret",
              api_url={url!r})
def order(price):
    return vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 1.0, price)
{install}
fired = []
def fire():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer({after!r}, fire).start()
try:
    result = {call}
    print("RETURNED", result)
except KeyboardInterrupt:
    print("INTERRUPTED", round(time.monotonic() - fired[0], 3))
print("OPEN", e.status().open_orders)
"""


def seconds_after_signal(out):
    (line,) = [x for x in out.splitlines() if x.startswith("INTERRUPTED")]
    return float(line.split()[1])


# id, routes, the call, seconds before SIGINT, the POSTs expected, whether an order's outcome is unknown
CASES = [
    ("submit-venue-answers-in-60s", {("POST", ORDERS): resp(200, json={"id": "late"}, delay=60)},
     "e.submit_order(order(10.0))", 1.0, 1, True),
    ("poll-fills-venue-answers-in-8s", {("GET", FILLS): resp(200, json=[], delay=8)}, "e.poll_fills()", 1.0, 0,
     False),
    # 429 forever: attempts at 0 s and 1 s, then a 2 s back-off that the signal cuts short.
    ("submit-during-retry-back-off", {("POST", ORDERS): resp(429)}, "e.submit_order(order(10.0))", 1.5, 2, False),
]


@pytest.mark.parametrize("routes, call, after, posts, unknown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sigint_interrupts_a_waiting_call(fake_http, run_logged, routes, call, after, posts, unknown):
    api = fake_http()
    for (method, path), answer in routes.items():
        api.route(method, path, answer)
    r = run_logged(sigint_session(api.url, call, after), log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    assert seconds_after_signal(r.stdout) < 5.0, r.stdout
    assert len(api.requests_to("POST", ORDERS)) == posts
    # An order sent before the signal may rest at the venue: it stays listed open (New).
    assert f"OPEN {1 if unknown else 0}" in r.stdout
    errors = log_lines(r.stdout, TARGET)
    if unknown:
        # The order went out before the signal: its outcome is unknown, and said so.
        coid = api.requests_to("POST", ORDERS)[0].json()["client_order_id"]
        assert errors == [f'alpaca: order outcome unknown (the request may have reached the venue) market_id="AAPL" '
                          f'attempt=1 client_order_id="{coid}" error="interrupted by a signal"']
    else:
        assert [x for x in errors if "outcome unknown" in x] == []


def test_a_handler_that_does_not_raise_lets_the_call_finish(fake_http, run_logged):
    api = fake_http()
    api.route("POST", ORDERS, resp(200, json={"id": "kept"}, delay=1.0))
    handler = "lambda *a: print('HANDLED', flush=True)"
    r = run_logged(sigint_session(api.url, "e.submit_order(order(10.0))", 0.3, handler), log="error")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:3] == ["HANDLED", "RETURNED kept", "OPEN 1"]
    assert len(api.requests_to("POST", ORDERS)) == 1


def test_sigint_interrupts_a_history_fetch(fake_https, run_logged):
    api = fake_https("api.elections.kalshi.com")
    api.route("GET", "/trade-api/v2/markets/KX/orderbook", resp(200, json={}, delay=60))
    code = """
import os, signal, threading, time
import _vantrel as vt
signal.signal(signal.SIGINT, signal.default_int_handler)
fired = []
def fire():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, fire).start()
try:
    vt.fetch_kalshi_book("KX")
except KeyboardInterrupt:
    print("INTERRUPTED", round(time.monotonic() - fired[0], 3))
"""
    r = run_logged(code, log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    assert seconds_after_signal(r.stdout) < 5.0, r.stdout


def test_exit_with_a_daemon_thread_blocked_in_submit_still_cancels(fake_http, run_logged):
    api = fake_http()
    api.route("POST", ORDERS, resp(200, json={"id": "late"}, delay=60))
    api.route("DELETE", ORDERS, resp(207, json=[]))
    code = f"""
import threading, time
import _vantrel as vt
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7)
e = vt.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key={KEY_ID!r}, exchange_secret="s3cret",
              api_url={api.url!r})
order = vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 1.0, 10.0)
threading.Thread(target=e.submit_order, args=(order,), daemon=True).start()
time.sleep(1.0)
print("EXITING", flush=True)
"""
    r = run_logged(code, log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "EXITING" in r.stdout
    assert len(api.requests_to("POST", ORDERS)) == 1
    assert len(api.requests_to("DELETE", ORDERS)) == 1
    # The blocked submit was woken (its transfer aborted) and reported the order as unknown.
    assert any("order outcome unknown" in x and "interpreter is exiting" in x for x in log_lines(r.stdout, TARGET))
