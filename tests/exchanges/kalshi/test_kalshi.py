"""The Kalshi connector through the engine, against fake trade APIs: on the venue's
default host inside the test namespace (verified TLS), and through `api_url` on a
plain-HTTP fake on 127.0.0.1. `cryptography` verifies every RSA-PSS signature."""
import base64
import gc
import json
import re
import sqlite3

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp

ORDERS = "/trade-api/v2/portfolio/events/orders"
FILLS = "/trade-api/v2/portfolio/fills"
POSITIONS = "/trade-api/v2/portfolio/positions"
KEY_ID = "a1b2c3d4-key-id"


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pem(key, fmt=serialization.PrivateFormat.PKCS8, encryption=None):
    return key.private_bytes(serialization.Encoding.PEM, fmt,
                             encryption or serialization.NoEncryption()).decode()


def signed_over(req, key, method, path):
    """True when the request's signature verifies (RSA-PSS, SHA-256, MGF1-SHA-256,
    salt 32) over its timestamp + method + path."""
    ts = req.headers["kalshi-access-timestamp"]
    sig = base64.b64decode(req.headers["kalshi-access-signature"], validate=True)
    try:
        key.public_key().verify(sig, (ts + method + path).encode(),
                                padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
        return True
    except InvalidSignature:
        return False


def order(market="KXBTC-24", size=3.0, price=0.5, side=vt.Side.Yes, order_side=vt.OrderSide.Buy, **kw):
    return vt.OrderRequest(market, side, order_side, size, price, **kw)


def accepted(order_id, rests="1.00"):
    """The venue's answer to an order it took: its id and counts, no order object."""
    return resp(201, json={"order_id": order_id, "client_order_id": "", "fill_count": "0.00",
                           "remaining_count": rests, "ts_ms": 1704067200000})


def kalshi(api_url, key, key_id=KEY_ID, fmt=serialization.PrivateFormat.PKCS8):
    return vt.Engine(exchange_type="kalshi", exchange_key=key_id, password=pem(key, fmt), api_url=api_url)


@pytest.mark.parametrize("fmt", [serialization.PrivateFormat.PKCS8, serialization.PrivateFormat.TraditionalOpenSSL],
                         ids=["pkcs8", "pkcs1"])
@pytest.mark.parametrize("base", ["/trade-api/v2", "/some/proxy"])
def test_orders_are_signed_over_the_path_they_are_sent_to(fake_http, rsa_key, fmt, base):
    api = fake_http()
    api.route("POST", base + "/portfolio/events/orders", accepted("ord-1"))
    engine = kalshi(api.url + base, rsa_key, fmt=fmt)
    assert engine.submit_order(order(size=3.0, price=0.123456)) == "ord-1"
    (req,) = api.requests
    coid = req.json()["client_order_id"]
    assert req.text == ('{"ticker":"KXBTC-24","client_order_id":"' + coid + '","side":"bid","count":"3.00",'
                        '"price":"0.1235","time_in_force":"good_till_canceled",'
                        '"self_trade_prevention_type":"taker_at_cross","subaccount":0}')
    assert req.headers["kalshi-access-key"] == KEY_ID
    assert req.headers["kalshi-access-timestamp"].isdigit()
    # Signed over the path it is sent to, the base's own path included.
    assert signed_over(req, rsa_key, "POST", base + "/portfolio/events/orders")
    assert not signed_over(req, rsa_key, "POST", ORDERS) or base == "/trade-api/v2"


def test_default_host_over_tls(fake_https, rsa_key):
    api = fake_https("api.elections.kalshi.com")
    api.route("POST", ORDERS, accepted("tls-1"))
    engine = vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=pem(rsa_key))
    assert engine.submit_order(order()) == "tls-1"
    (req,) = api.requests
    assert req.host == "api.elections.kalshi.com"
    assert signed_over(req, rsa_key, "POST", ORDERS)


def test_session_submit_fills_positions_and_cancel_at_shutdown(fake_http, rsa_key):
    api = fake_http()
    base = api.url + "/trade-api/v2"
    api.route("POST", ORDERS, [accepted("o-yes"), accepted("o-no")])
    api.route("GET", FILLS, [
        resp(json={"cursor": "page 2&x", "fills": [
            {"fill_id": "f1", "order_id": "o-yes", "ticker": "KX-A", "outcome_side": "yes", "book_side": "bid",
             "count_fp": "2.00", "count": 2, "yes_price_dollars": "0.5600", "fee_cost": "0.0200",
             "is_taker": True, "created_time": "2024-01-01T00:00:00.5Z"}]}),
        resp(json={"fills": [{"fill_id": "f1", "order_id": "o-yes"}]}),
    ])
    api.route("GET", POSITIONS, resp(json={"market_positions": [
        {"ticker": "KX-A", "position_fp": "2.00", "total_traded_dollars": "1.12", "market_exposure_dollars": "1.20"},
        {"ticker": "KX-B", "position_fp": "-5.00", "total_traded_dollars": "2.50", "market_exposure_dollars": "3.00"}]}))
    api.route("DELETE", ORDERS + "/o-no", canceled("o-no"))

    engine = kalshi(base, rsa_key)
    engine.submit_order(order("KX-A", size=2, price=0.56))
    engine.submit_order(order("KX-B", size=5, price=0.5, side=vt.Side.No))
    assert engine.poll_fills() == 1
    assert engine.poll_fills() == 0  # the same fill again is not reported twice
    (fill,) = engine.recent_fills()
    assert (fill.fill_id, fill.market_id, fill.size, fill.price) == ("f1", "KX-A", 2.0, 0.56)
    assert fill.timestamp == 1704067200.5
    assert fill.fee == pytest.approx(0.02) and fill.is_maker is False and fill.exchange == "kalshi"
    (pos,) = engine.positions()
    assert (pos.market_id, pos.side, pos.size) == ("KX-A", vt.Side.Yes, 2.0)

    fills_reqs = api.requests_to("GET", FILLS)
    # The first poll reads the pages to their end; the next asks from the newest fill on
    # (less the overlap of 60 s: 2024-01-01T00:00:00.5Z is 1704067200.5).
    # Every listing names the primary subaccount: without it the venue lists every one's.
    assert [r.query for r in fills_reqs] == ["limit=1000&subaccount=0", "limit=1000&cursor=page+2%26x&subaccount=0",
                                             "min_ts=1704067140&limit=1000&subaccount=0"]
    assert all(signed_over(r, rsa_key, "GET", FILLS) for r in fills_reqs)

    engine.sync_positions()
    (pos_req,) = api.requests_to("GET", POSITIONS)
    assert signed_over(pos_req, rsa_key, "GET", POSITIONS)
    by_market = {p.market_id: p for p in engine.positions()}
    assert (by_market["KX-B"].side, by_market["KX-B"].size) == (vt.Side.No, 5.0)

    # Dropping the engine cancels what is still open: only the unfilled order.
    del engine
    gc.collect()
    (cancel,) = api.requests_to("DELETE", ORDERS + "/o-no")
    assert cancel.query == "subaccount=0&market_ticker=KX-B"  # routed by its market
    assert signed_over(cancel, rsa_key, "DELETE", ORDERS + "/o-no")
    assert api.requests_to("DELETE", ORDERS + "/o-yes") == []


@pytest.mark.parametrize("size", [0.49, 0.5, 1.5, 2.99])
def test_a_fractional_size_is_refused_before_anything_is_sent_or_recorded(fake_http, rsa_key, tmp_path, size):
    # Kalshi trades whole contracts: a size of 1.5 would leave the engine's order at 1.5
    # and the venue's at 1 or 2, so the engine refuses it as an argument error.
    api = fake_http()
    api.route("POST", "/portfolio/events/orders", accepted("o-1"))
    db = tmp_path / "k.db"
    engine = vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=pem(rsa_key), api_url=api.url,
                       db_path=str(db))
    with pytest.raises(ValueError) as e:
        engine.submit_order(order(size=size))
    assert str(e.value) == f"kalshi trades whole contracts: size {size} is not a whole number"
    assert api.requests == []
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*) FROM order_events").fetchone() == (0,)
    # Nothing of the refused order stays behind, not even its duplicate fingerprint.
    assert engine.submit_order(order(size=round(size) or 1.0)) == "o-1"


@pytest.mark.parametrize("body, excerpt", [
    (b'{"order": \xe9}', '{"order": \ufffd}'),
    (b"[" * 200_000 + b"]" * 200_000, "[" * 500 + "...[400000 bytes]"),
])
def test_a_2xx_answer_that_is_not_json(fake_http, rsa_key, body, excerpt):
    # The venue took the request: it may hold the order, which stays listed New.
    api = fake_http()
    api.route("POST", ORDERS, resp(201, body=body))
    engine = kalshi(api.url + "/trade-api/v2", rsa_key)
    with pytest.raises(RuntimeError) as e:
        engine.submit_order(order())
    assert str(e.value) == "exchange error: kalshi order outcome unknown (201 Created): " + excerpt
    assert len(api.requests_to("POST", ORDERS)) == 1
    assert [o.status for o in engine.open_orders()] == [vt.OrderStatus.New]


def test_whole_sizes_are_sent_as_they_stand(fake_http, rsa_key):
    api = fake_http()
    api.route("POST", "/portfolio/events/orders", [accepted(f"o{i}") for i in range(3)])
    engine = kalshi(api.url, rsa_key)
    for i, size in enumerate((1.0, 2.0, 25.0)):
        engine.submit_order(order(f"KX-{i}", size=size))
    assert [r.json()["count"] for r in api.requests] == ["1.00", "2.00", "25.00"]


def test_missing_key_id_fails_each_signed_request(fake_http, rsa_key):
    api = fake_http()
    engine = vt.Engine(exchange_type="kalshi", password=pem(rsa_key), api_url=api.url)
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi: api_key \(key_id\) required for authenticated requests$"):
        engine.submit_order(order())
    assert engine.poll_fills() == 0
    assert api.requests == []


@pytest.mark.parametrize("key_id, password, missing", [
    (None, None, "exchange_key, password (RSA key)"),
    (KEY_ID, None, "password (RSA key)"),
    (KEY_ID, "not a PEM key", "password (RSA key)"),
    (None, "KEY", "exchange_key"),
    (KEY_ID, "KEY", None),
])
def test_incomplete_credentials_are_said_once_at_construction(rsa_key, run_logged, key_id, password, missing):
    # Without both, fill polls return 0 without a word (the WARN says it), and a position
    # sync raises: no listing is no flat account.
    password = pem(rsa_key) if password == "KEY" else password
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type="kalshi", exchange_key={key_id!r}, password={password!r},
                      api_url="http://127.0.0.1:9")
        print("POLLED", e.poll_fills(), e.poll_fills())
        try:
            e.sync_positions()
        except RuntimeError as x:
            print("SYNC", x)
        """, log="_vantrel::exchanges::kalshi=warn")
    assert r.returncode == 0, r.stderr
    assert "POLLED 0 0" in r.stdout
    warned = [line for line in r.stdout.splitlines() if "kalshi: credentials incomplete" in line]
    if missing is None:
        # A complete key asks the venue, which is not there.
        assert warned == []
        assert "SYNC exchange error: kalshi: position fetch failed: " in r.stdout
    else:
        (line,) = warned
        assert line.endswith(" WARN _vantrel::exchanges::kalshi: kalshi: credentials incomplete: poll_fills returns 0 "
                             "without asking the venue, orders, cancels and sync_positions fail "
                             f'missing="{missing}"')
        why = "api_key \\(key_id\\) required" if missing.startswith("exchange_key") else "RSA private key required"
        assert re.search(f"SYNC exchange error: kalshi: {why}", r.stdout), r.stdout


def test_rate_limit_retry(fake_http, rsa_key, fast_waits):
    api = fake_http()
    api.route("POST", "/portfolio/events/orders", [resp(429, body="slow")] * 4 + [accepted("after")])
    engine = kalshi(api.url, rsa_key)
    assert engine.submit_order(order()) == "after"
    sent = api.requests_to("POST", "/portfolio/events/orders")
    assert len(sent) == 5
    assert len({r.headers["kalshi-access-signature"] for r in sent}) == 5
    assert all(signed_over(r, rsa_key, "POST", "/portfolio/events/orders") for r in sent)

    api.route("POST", "/portfolio/events/orders", resp(429, body="still slow"))
    with pytest.raises(RuntimeError, match=r"^exchange error: kalshi order outcome unknown \(429 Too Many Requests\): still slow$"):
        engine.submit_order(order("KX-OTHER"))
    assert len(api.requests_to("POST", "/portfolio/events/orders")) == 10


def test_encrypted_pem_is_refused_without_a_prompt(fake_http, rsa_key, run_logged):
    api = fake_http()
    enc = pem(rsa_key, encryption=serialization.BestAvailableEncryption(b"secret-pass"))
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type="kalshi", exchange_key="k", password={enc!r}, api_url={api.url!r})
        try:
            e.submit_order(vt.OrderRequest("KX", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))
        except RuntimeError as x:
            print("ERR", x)
    """, log="_vantrel::exchanges::kalshi=warn", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "kalshi: failed to parse private_key as PEM, RSA auth disabled" in r.stdout
    assert "ERR exchange error: kalshi: RSA private key required." in r.stdout
    assert api.requests == []


def test_secrets_never_reach_the_log(fake_http, rsa_key, run_logged):
    api = fake_http()
    api.route("POST", "/portfolio/events/orders", [resp(400, body="bad"), accepted("o1")])
    api.route("GET", "/portfolio/fills", resp(json={"fills": [{"fill_id": "f", "order_id": "o1", "count": 1}]}))
    api.route("GET", "/portfolio/positions", resp(json={"market_positions": []}))
    api.route("DELETE", "/portfolio/events/orders/o1", resp(404, body="gone"))
    key_pem = pem(rsa_key)
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type="kalshi", email="me@example.com", exchange_key={KEY_ID!r},
                      password={key_pem!r}, api_url={api.url!r})
        try:
            e.submit_order(vt.OrderRequest("KX", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))
        except RuntimeError as x:
            print("ERR", x)
        e.submit_order(vt.OrderRequest("KX2", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))
        e.poll_fills(); e.sync_positions(); e.cancel_all()
        print(repr(e.recent_fills()))
    """, log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    assert "kalshi: order rejected" in out and "kalshi: loaded RSA private key for API key auth" in out
    for secret in [KEY_ID, "me@example.com"] + [line for line in key_pem.splitlines() if "-----" not in line]:
        assert secret not in out


# ---------------------------------------------------------------------------
# Cancel-all and release under the overall deadline

HANG = 600  # seconds: a cancel the venue does not answer while the test runs
DEADLINE = 2.0  # the cancel-all deadline these tests run with (the default is longer)


@pytest.fixture
def short_deadline():
    vth.set_cancel_all_deadline(DEADLINE)
    yield DEADLINE
    vth.set_cancel_all_deadline(0)


def canceled(order_id, **kw):
    """The venue's answer to a cancel that went through: the order and what it took off it."""
    return resp(200, json={"order_id": order_id, "client_order_id": "", "reduced_by": "1.00",
                           "ts_ms": 1704067200000}, **kw)


def resting(api, n, hanging=()):
    """Routes for n orders k0..k{n-1}: each is accepted and its cancel answered, or left
    hanging when its id is in `hanging`."""
    api.route("POST", "/portfolio/events/orders", [accepted(f"k{i}") for i in range(n)])
    for i in range(n):
        api.route("DELETE", f"/portfolio/events/orders/k{i}",
                  canceled(f"k{i}", delay=HANG) if f"k{i}" in hanging else canceled(f"k{i}"))


def place(engine, n):
    # One market each, distinct prices: neither a duplicate nor over a market's limit.
    return [engine.submit_order(order(f"KX-{i}", size=1.0, price=0.10 + 0.01 * i)) for i in range(n)]


def field(line, name):
    return line.split(f" {name}=", 1)[1].split(" ", 1)[0].strip('"')


def timed_release(run_logged, api, key, n, log):
    """A process that rests n orders on `api`, releases its engine, and prints how long
    the release took; returns the finished process and that time."""
    r = run_logged(f"""
        import time
        import _vantrel as vt
        import _vantrel_testing as vth
        vth.set_cancel_all_deadline({DEADLINE})
        e = vt.Engine(exchange_type="kalshi", exchange_key={KEY_ID!r}, password={pem(key)!r}, api_url={api.url!r})
        for i in range({n}):
            e.submit_order(vt.OrderRequest(f"KX-{{i}}", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.10 + 0.01 * i))
        t = time.monotonic()
        del e
        print("RELEASED", time.monotonic() - t)
    """, log=log)
    assert r.returncode == 0, r.stderr
    return r, float(r.stdout.split("RELEASED ", 1)[1].split()[0])


@pytest.mark.parametrize("n", [3, 10])
def test_release_ends_within_the_deadline_when_no_cancel_is_answered(fake_http, rsa_key, run_logged, n):
    api = fake_http()
    resting(api, n, hanging={f"k{i}" for i in range(n)})
    r, elapsed = timed_release(run_logged, api, rsa_key, n, "_vantrel::engine=info")
    # Every order was asked to cancel (each once), not only the first few.
    assert sorted(q.path for q in api.requests if q.method == "DELETE") == sorted(
        f"/portfolio/events/orders/k{i}" for i in range(n))
    (left,) = [ln for ln in r.stdout.splitlines() if "orders left open at the venue on engine drop" in ln]
    assert " ERROR " in left and field(left, "exchange") == "kalshi"
    assert sorted(field(left, "order_ids").split(",")) == sorted(f"k{i}" for i in range(n))
    # One deadline (with the moment the release grants past it), not one client
    # time-out of 30 s per order.
    assert DEADLINE - 0.1 <= elapsed < DEADLINE + 3.0


def test_release_time_does_not_grow_with_the_orders(fake_http, rsa_key, run_logged):
    """3 and 10 hanging cancels: the same deadline bounds both releases."""
    times = {}
    for n in (3, 10):
        api = fake_http()
        resting(api, n, hanging={f"k{i}" for i in range(n)})
        times[n] = timed_release(run_logged, api, rsa_key, n, "")[1]
    assert times[10] <= 1.5 * times[3], times


@pytest.mark.parametrize("n, hanging", [(5, ()), (3, ("k1",))])
def test_cancels_confirmed_at_release_reach_the_store(fake_http, rsa_key, tmp_path, short_deadline, n, hanging):
    api = fake_http()
    resting(api, n, hanging=set(hanging))
    path = str(tmp_path / "k.db")
    engine = vt.Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=pem(rsa_key), api_url=api.url,
                       db_path=path)
    assert place(engine, n) == [f"k{i}" for i in range(n)]
    del engine
    gc.collect()
    again = vt.Engine(db_path=path)
    # Only what the venue did not confirm stays open in the journal.
    assert again.db_open_order_ids() == list(hanging)


def test_cancel_all_keeps_what_the_venue_did_not_confirm_in_time(fake_http, rsa_key, short_deadline):
    api = fake_http()
    resting(api, 3, hanging={"k1"})
    engine = kalshi(api.url, rsa_key)
    place(engine, 3)
    assert engine.cancel_all() == 2
    assert [o.id for o in engine.open_orders()] == ["k1"]
    # Still tracked by the connector: the next cancel-all asks for it again.
    api.route("DELETE", "/portfolio/events/orders/k1", canceled("k1"))
    assert engine.cancel_all() == 1
    assert engine.open_orders() == []
    assert [q.path for q in api.requests_to("DELETE", "/portfolio/events/orders/k1")] == [
        "/portfolio/events/orders/k1"] * 2
    assert len(api.requests_to("DELETE", "/portfolio/events/orders/k0")) == 1
