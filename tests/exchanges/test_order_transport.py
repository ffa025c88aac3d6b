"""How orders travel: at most once per attempt, on connections kept alive.

A venue that drops a reused keep-alive connection after reading an order (it booked
it) must not get the same order a second time on a fresh connection: the submit
fails as a transport failure, its outcome unknown (the order stays listed open under
the provisional id it was sent with as its client order id), and the next order goes
out on a new connection. Threads that submit at once each keep a connection, reused
from then on. Venues: Kalshi and Alpaca, on plain-HTTP fakes."""
import functools
import threading

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import _vantrel as vt
from exchanges.broker_kit import RISK, log_lines, session
from fakes import resp

_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
KALSHI_PEM = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()


def kalshi_kwargs(url):
    return {"exchange_type": "kalshi", "exchange_key": "key-id-1", "password": KALSHI_PEM,
            "api_url": url + "/trade-api/v2"}


def alpaca_kwargs(url):
    return {"exchange_type": "alpaca", "exchange_key": "PK-1", "exchange_secret": "alpaca-secret", "api_url": url}


# name, engine arguments, order route, accepted answer, market, price, transport error's start
VENUES = {
    "kalshi": (kalshi_kwargs, "/trade-api/v2/portfolio/events/orders",
               lambda oid: resp(201, json={"order_id": oid, "fill_count": "0.00", "remaining_count": "1.00",
                                           "ts_ms": 1}),
               "KXBTC-24", 0.41, "kalshi order failed for market KXBTC-24: "),
    "alpaca": (alpaca_kwargs, "/v2/orders", lambda oid: resp(200, json={"id": oid, "status": "new"}),
               "AAPL", 150.0, "alpaca order failed for AAPL: "),
}


def order(market, price):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, 1.0, price)


@pytest.fixture(params=sorted(VENUES))
def venue(request, fake_http):
    kwargs, path, accepted, market, price, transport = VENUES[request.param]
    api = fake_http()
    return request.param, api, kwargs(api.url), path, accepted, market, price, transport


def test_a_connection_lost_after_the_order_was_read_is_not_sent_again(venue):
    name, api, kwargs, path, accepted, market, price, transport = venue
    api.route("POST", path, [accepted("K1"), resp(disconnect=True), accepted("K3")])
    e = vt.Engine(risk_config=RISK, **kwargs)
    assert e.submit_order(order(market, price)) == "K1"
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order(market, round(price + 0.01, 2)))
    assert transport in str(err.value)
    assert "not sent a second time" in str(err.value)
    assert len(api.requests_to("POST", path)) == 2
    # The venue may hold it: it stays open under the id it went out with as its client id.
    sent_as = api.requests_to("POST", path)[1].json()["client_order_id"]
    (held,) = [o for o in e.open_orders() if o.id != "K1"]
    assert (held.id, held.status, held.price) == (sent_as, vt.OrderStatus.New, round(price + 0.01, 2))
    assert held.status_reason.startswith("outcome unknown: exchange error: " + transport)
    # The next one goes out once, on a new connection.
    assert e.submit_order(order(market, round(price + 0.02, 2))) == "K3"
    posts = api.requests_to("POST", path)
    assert len(posts) == 3
    assert len({p.text for p in posts}) == 3
    assert api.connections() == 2
    assert len({p.json()["client_order_id"] for p in posts}) == 3


def test_unknown_outcome_is_logged_with_what_identifies_the_order(venue, run_logged):
    name, api, kwargs, path, accepted, market, price, transport = venue
    api.route("POST", path, [accepted("K1"), resp(disconnect=True)])
    body = f"""
e.submit_order(vt.OrderRequest({market!r}, vt.Side.Yes, vt.OrderSide.Buy, 1.0, {price!r}))
try:
    e.submit_order(vt.OrderRequest({market!r}, vt.Side.Yes, vt.OrderSide.Buy, 1.0, {price!r} + 0.01))
except RuntimeError as exc:
    print("FAILED", exc)
"""
    r = run_logged(session(kwargs, body), log="error")
    assert r.returncode == 0, r.stderr
    assert "FAILED exchange error: " + transport in r.stdout
    (line,) = [x for x in log_lines(r.stdout, f"_vantrel::exchanges::{name}") if "outcome unknown" in x]
    assert line.startswith(f"{name}: order outcome unknown (the request may have reached the venue) "
                           f'market_id="{market}" attempt=1 ')
    coid = api.requests_to("POST", path)[1].json()["client_order_id"]
    assert f'client_order_id="{coid}"' in line


def _fresh_id(delay, request):
    """An order answer naming an id of its own (one id answered twice would leave the second
    order's outcome unknown), after `delay` seconds."""
    import uuid

    return resp(200, json={"id": str(uuid.uuid4())}, delay=delay)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_concurrent_submitters_each_keep_one_connection(fake_http, request, scheme):
    if scheme == "http":
        api = fake_http()
        kwargs = alpaca_kwargs(api.url)
    else:  # the paper host over verified TLS, inside the test namespace
        api = request.getfixturevalue("fake_https")("paper-api.alpaca.markets")
        kwargs = {k: v for k, v in alpaca_kwargs("").items() if k != "api_url"}
    # The first eight orders are answered late, so that the eight threads are in
    # flight together once; afterwards answers come at once.
    api.route("POST", "/v2/orders", [functools.partial(_fresh_id, 0.5)] * 8 + [functools.partial(_fresh_id, 0.0)])
    risk = vt.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e6,
                         price_min=1e-6, price_max=1e7, rate_limit_sustained=100000, rate_limit_burst=100000)
    e = vt.Engine(risk_config=risk, **kwargs)
    failures = []

    prices = iter(range(1, 10**6))  # distinct orders: the duplicate window lets each through
    lock = threading.Lock()

    def submit(n):
        for _ in range(n):
            with lock:
                price = float(next(prices))
            try:
                e.submit_order(vt.OrderRequest("AAPL", vt.Side.Long, vt.OrderSide.Buy, 1.0, price))
            except Exception as exc:  # noqa: BLE001 - collected for the assertion below
                failures.append(exc)

    def run(n):
        threads = [threading.Thread(target=submit, args=(n,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    run(1)
    assert failures == []
    assert api.connections() == 8
    run(40)
    assert failures == []
    assert len(api.requests_to("POST", "/v2/orders")) == 8 * 41
    assert api.connections() == 8
