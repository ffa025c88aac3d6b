"""The Robinhood crypto connector through the Engine, against a stateful fake of the
venue's documented API (fakes/venues/robinhood.py) that checks every request's Ed25519
signature with `cryptography` and refuses unsigned and stale ones; on a base URL on
127.0.0.1, and on the default host inside the test namespace. Expected bodies and texts
are written out by hand from the venue's documentation; log lines are read from a
subprocess with its own VANTREL_LOG."""
import base64
import json
import re
import time
import urllib.error
import urllib.request
import uuid

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import RISK, log_lines, order, session
from fakes import resp
from fakes.venue import FakeVenue
from fakes.venues import robinhood
from fakes.venues.robinhood import API_KEY, PRIVATE_KEY, public_key_of, sign, signature_refusal

TARGET = "_vantrel::exchanges::robinhood"
PREFIX = "/api/v1"
ORDERS = "/crypto/trading/orders/"
HOLDINGS = "/crypto/trading/holdings/"
PAIRS = "/crypto/trading/trading_pairs/"
PUBLIC_KEY = public_key_of(PRIVATE_KEY)
# The venue's listing of BTC-USD, for fakes scripted by hand.
BTC_USD = resp(200, json={"next": None, "previous": None,
                          "results": [robinhood.pair_json("BTC-USD", robinhood.pair_terms({}, "BTC-USD"))]})


def kwargs(url, **more):
    return {"exchange_type": "robinhood", "exchange_key": API_KEY, "exchange_secret": PRIVATE_KEY, "api_url": url,
            **more}


def engine(url):
    return vt.Engine(risk_config=RISK, **kwargs(url))


def new_venue(host, tmp_path, **options):
    return FakeVenue(host, tmp_path / "robinhood.json", robinhood, public_key=PUBLIC_KEY, api_key=API_KEY, **options)


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue(fake_http(), tmp_path)


def assert_signed(requests):
    """Each request carries the venue's three headers, its signature checked with the
    public key over api_key + timestamp + path with query + method + body."""
    assert requests
    for q in requests:
        assert signature_refusal(PUBLIC_KEY, API_KEY, q) is None, (q.method, q.path, q.query)


def status_of(e, order_id):
    return next((o.status for o in e.open_orders() if o.id == order_id), None)


def positions_of(e):
    return {p.market_id: p.size for p in e.positions() if p.size}


# ---------------------------------------------------------------------------
# Orders


def test_orders_go_out_in_the_venues_forms_signed(fake_http, tmp_path):
    venue = new_venue(fake_http(), tmp_path, holdings={"ETH": 0.001})  # what the sale sells
    e = engine(venue.url)
    ids = [e.submit_order(order("BTC-USD", 0.5, 65000.0)),
           e.submit_order(order("ETH-USD", 0.0005, 0.1, side=vt.OrderSide.Sell, tif=vt.TimeInForce.Day)),
           # A market order's price is its reference for the risk limits; it is not sent.
           e.submit_order(order("BTC-USD", 0.25, 64000.0, order_type=vt.OrderType.Market, tif=vt.TimeInForce.FOK))]
    assert ids == [o["id"] for o in venue.orders]
    posts = venue.requests_to("POST", ORDERS)
    assert_signed(posts)
    coids = [q.json()["client_order_id"] for q in posts]
    assert all(uuid.UUID(c).version == 4 for c in coids) and len(set(coids)) == 3
    assert [q.text for q in posts] == [
        f'{{"client_order_id":"{coids[0]}","side":"buy","type":"limit","symbol":"BTC-USD","limit_order_config":'
        '{"asset_quantity":"0.5","limit_price":"65000","time_in_force":"gtc"}}',
        f'{{"client_order_id":"{coids[1]}","side":"sell","type":"limit","symbol":"ETH-USD","limit_order_config":'
        '{"asset_quantity":"0.0005","limit_price":"0.1","time_in_force":"gfd"}}',
        f'{{"client_order_id":"{coids[2]}","side":"buy","type":"market","symbol":"BTC-USD","market_order_config":'
        '{"asset_quantity":"0.25"}}']
    for q in posts:
        assert q.headers["content-type"] == "application/json"
        assert q.headers["x-api-key"] == API_KEY and "authorization" not in q.headers
        assert q.headers["x-timestamp"].isdigit()
    # Each pair's increments were asked for once, signed.
    pairs = venue.requests_to("GET", PAIRS)
    assert_signed(pairs)
    assert [q.query for q in pairs] == ["symbol=BTC-USD", "symbol=ETH-USD"]
    # The market order executed at once at the venue: its fill is booked at the venue's price.
    assert e.poll_fills() == 1
    assert positions_of(e) == {"BTC-USD": 0.25}


@pytest.mark.parametrize("tif", [vt.TimeInForce.FOK, vt.TimeInForce.FAK, vt.TimeInForce.GTD])
def test_a_limit_order_the_venue_has_no_form_for_is_refused_unsent(venue, tif):
    e = engine(venue.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("BTC-USD", 1.0, 65000.0, tif=tif))
    assert str(err.value) == (f"exchange error: robinhood: time in force {str(tif).split('.')[1]} has no Robinhood form for a "
                              "limit order (GTC and Day only): not sent")
    assert venue.requests_to("POST", ORDERS) == [] and venue.orders == []


def test_429_429_then_created_keeps_the_client_order_id_and_signs_each_attempt(fake_http, run_logged):
    api = fake_http()
    api.route("GET", PREFIX + PAIRS, BTC_USD)
    api.route("POST", PREFIX + ORDERS, [resp(429), resp(429), resp(201, json={"id": "o-9", "state": "open"})])
    api.route("GET", PREFIX + ORDERS, resp(200, json={"results": [], "next": None}))  # the exit's cancel-all
    r = run_logged(session(kwargs(api.url + PREFIX), "print('ID', e.submit_order(order('BTC-USD', 1.0, 100.0)))"),
                   log="warn")
    assert "ID o-9" in r.stdout, r.stderr
    posts = api.requests_to("POST", PREFIX + ORDERS)
    assert len(posts) == 3 and len({q.text for q in posts}) == 1
    assert_signed(posts)
    assert log_lines(r.stdout, TARGET) == [f"robinhood: rate limited (429), retrying attempt={k} backoff_ms={ms}"
                                           for k, ms in [(1, 1000), (2, 2000)]]


@pytest.mark.parametrize("answers, text, posts", [
    ([resp(401, body="bad key")], "robinhood: forbidden (401) — check API key: bad key", 1),
    ([resp(403, body="scope")], "robinhood: forbidden (403) — check API key: scope", 1),
    ([resp(429, body="slow")] * 5, "robinhood order outcome unknown (429 Too Many Requests): slow", 5),
    ([resp(400, body="bad qty")], "robinhood order rejected (400 Bad Request): bad qty", 1),
    ([resp(200, json={"id": 7})], 'robinhood order outcome unknown (200 OK): {"id": 7}', 1),
])
def test_submit_failures(fake_http, fast_waits, answers, text, posts):
    api = fake_http()
    api.route("GET", PREFIX + PAIRS, BTC_USD)
    api.route("POST", PREFIX + ORDERS, answers)
    e = engine(api.url + PREFIX)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("BTC-USD", 1.0, 100.0))
    assert str(err.value) == "exchange error: " + text
    assert len(api.requests_to("POST", PREFIX + ORDERS)) == posts
    assert len(e.open_orders()) == (1 if "outcome unknown" in text else 0)


def test_cancel_all_reaches_open_and_partly_filled_orders_over_pages(fake_http, tmp_path, run_logged):
    venue = new_venue(fake_http(), tmp_path, page_size=2)
    e = engine(venue.url)
    ids = [e.submit_order(order("BTC-USD", 1.0, 60000.0 + k)) for k in range(5)]
    venue.fill(ids[1], 0.5)  # partly filled: still open at the venue
    venue.match(symbols=["none"])
    # Orders of the account that this engine did not place are open too, one partly filled:
    # only the listing names them, and they take more than one page whatever the cancels of the
    # engine's own orders (sent beside the listing) have done by the time it is read.
    foreign = [venue.account.place("ETH-USD", "sell", 2.0, 3100.0 + k)["id"] for k in range(5)]
    venue.fill(foreign[2], 0.5)
    assert e.cancel_all() == 10
    assert venue.open_orders == []
    listings = venue.requests_to("GET", ORDERS)
    assert_signed(listings + venue.requests_to("POST", ORDERS) + [q for q in venue.host.requests
                                                                   if q.path.endswith("/cancel/")])
    assert {q.params["state"][0] for q in listings} == {"open", "partially_filled"}
    assert any("cursor" in q.params for q in listings)  # the open orders took more than one page
    # A local refusal of an id that would change the path.
    with pytest.raises(RuntimeError, match="^exchange error: robinhood: invalid characters in order_id$"):
        e.cancel_order("a/b")


@pytest.mark.parametrize("then, status, reason, filled", [
    (lambda v, oid: v.match(), vt.OrderStatus.Filled, None, 1.0),
    (lambda v, oid: v.end(oid), vt.OrderStatus.Canceled, "not open at the venue", 0.0),  # on its pages
], ids=["filled", "canceled"])
def test_cancel_of_an_order_the_venue_no_longer_holds_says_it_is_not_open(venue, then, status, reason, filled):
    e = engine(venue.url)
    oid = e.submit_order(order("BTC-USD", 1.0, 65000.0))
    then(venue, oid)
    # Ended meanwhile: the venue answers 404, no open order of that id. The engine reads the
    # venue's fills and orders, then ends it as they leave it (its cancel counted nothing
    # canceled): Filled by its execution, or canceled there.
    assert e.cancel(oid) is None
    (q,) = [q for q in venue.host.requests if q.path.endswith("/cancel/")]
    assert q.path == f"{PREFIX}{ORDERS}{oid}/cancel/" and q.method == "POST" and q.body == b""
    assert_signed([q])
    mine = vth.engine_order(e, oid)
    assert (mine.status, mine.status_reason, mine.filled_size) == (status, reason, filled)
    assert e.open_orders() == [] and e.poll_fills() == 0


def test_cancel_of_an_id_the_engine_does_not_hold_finds_nothing_to_cancel(venue):
    # The venue answers 404: no open order of the id, and none of the engine's to end.
    e = engine(venue.url)
    unknown = str(uuid.UUID(int=0x0B1D << 96 | 99))
    assert e.cancel(unknown) is None
    (q,) = [q for q in venue.host.requests if q.path.endswith("/cancel/")]
    assert q.path == f"{PREFIX}{ORDERS}{unknown}/cancel/"
    assert_signed([q])
    assert e.open_orders() == [] and venue.requests_to("GET", ORDERS) == []


# ---------------------------------------------------------------------------
# Fills


def test_executions_are_booked_as_they_come_and_the_order_followed_to_filled(venue):
    e = engine(venue.url)
    oid = e.submit_order(order("BTC-USD", 1.0, 65000.0))
    assert e.poll_fills() == 0
    venue.fill(oid, 0.25, price=64990.0)
    assert e.poll_fills() == 1
    assert status_of(e, oid) == vt.OrderStatus.PartiallyFilled
    assert e.poll_fills() == 0  # listed again, nothing new
    venue.fill(oid, 0.5, price=64980.5)
    venue.fill(oid, 0.25, price=64995.25)
    assert e.poll_fills() == 2
    assert status_of(e, oid) is None  # filled: no longer open
    assert e.poll_fills() == 0
    # One fill per execution, at its own price and quantity, under the venue's id of it.
    assert [(f.fill_id, f.order_id, f.price, f.size) for f in e.recent_fills()] == [
        (f["id"], oid, f["price"], f["qty"]) for f in venue.fills]
    assert positions_of(e) == {"BTC-USD": 1.0}
    polls = venue.requests_to("GET", ORDERS)
    assert_signed(polls)
    assert [q.params["state"][0] for q in polls[:3]] == ["partially_filled", "filled", "canceled"]
    assert all("updated_at_start" in q.params for q in polls)


def test_a_partly_filled_order_canceled_between_polls_keeps_its_fill(venue):
    e = engine(venue.url)
    oid = e.submit_order(order("ETH-USD", 2.0, 3000.5))
    venue.fill(oid, 0.75)
    assert venue.account.cancel(oid) == "canceled"
    assert e.poll_fills() == 1
    assert positions_of(e) == {"ETH-USD": 0.75}
    assert e.cancel_market("ETH-USD") == 0  # the venue reported it closed: nothing left to cancel
    assert [q for q in venue.host.requests if q.path.endswith("/cancel/")] == []


def test_pages_of_the_listing_are_read_at_the_connectors_own_base(fake_http, tmp_path):
    venue = new_venue(fake_http(), tmp_path, page_size=2)
    e = engine(venue.url)
    for k in range(5):
        e.submit_order(order("BTC-USD", 0.1, 65000.0 + k))
    venue.match()
    # The venue's next links name its public host; the connector asks its own base for the cursor.
    assert e.poll_fills() == 5
    assert e.poll_fills() == 0
    assert any("cursor" in q.params for q in venue.requests_to("GET", ORDERS))
    assert sorted(f.fill_id for f in e.recent_fills()) == sorted(f["id"] for f in venue.fills)


def test_history_before_the_start_is_not_reported_but_later_executions_are(fake_http, tmp_path):
    venue = new_venue(fake_http(), tmp_path)
    venue.add_history("BTC-USD", "buy", 3, 60000.0, at=time.time() - 3600)
    earlier = venue.account.place("ETH-USD", "buy", 2.0, 3000.0)  # placed before the engine started
    e = engine(venue.url)
    assert e.poll_fills() == 0
    venue.fill(earlier["id"], 2.0)
    assert e.poll_fills() == 1
    assert positions_of(e) == {"ETH-USD": 2.0}


# ---------------------------------------------------------------------------
# Holdings


def test_holdings_are_booked_under_the_pairs_the_orders_trade(fake_http, tmp_path):
    venue = new_venue(fake_http(), tmp_path, page_size=1)
    e = engine(venue.url)
    e.submit_order(order("BTC-USD", 0.5, 65000.0))
    e.submit_order(order("ETH-USDC", 2.0, 3000.0))
    venue.match()
    assert e.poll_fills() == 2
    assert e.sync_positions() == 2  # two pages of holdings
    assert_signed(venue.requests_to("GET", HOLDINGS))
    # One market, one position: the holding of BTC is the position the BTC-USD fills made.
    assert sorted((p.market_id, p.size) for p in e.positions()) == [("BTC-USD", 0.5), ("ETH-USDC", 2.0)]
    # A new engine books the account's fills it reads first, under the pairs they name; a
    # holding no fill names goes under the asset's USD pair.
    venue.misreport_position("SOL", total_quantity="3")
    fresh = engine(venue.url)
    assert fresh.sync_positions() == 3
    assert sorted((p.market_id, p.size) for p in fresh.positions()) == [("BTC-USD", 0.5), ("ETH-USDC", 2.0),
                                                                        ("SOL-USD", 3.0)]


@pytest.mark.parametrize("row, what", [
    ({"account_number": "RH0001", "asset_code": "ETH", "quantity_available_for_trading": "2"},
     "no size (total_quantity)"),
    ({"account_number": "RH0001", "asset_code": "ETH", "total_quantity": None}, "no size (total_quantity)"),
    ({"account_number": "RH0001", "asset_code": "ETH", "quantity": "2"}, "no size (total_quantity)"),
    ({"account_number": "RH0001", "total_quantity": "2"}, "no asset (asset_code)"),
    ({"account_number": "RH0001", "asset_code": None, "total_quantity": "2"}, "no asset (asset_code)"),
    ({"account_number": "RH0001", "symbol": "ETH-USD", "total_quantity": "2"}, "no asset (asset_code)"),
])
def test_a_holding_that_cannot_be_read_whole_refuses_the_listing(venue, row, what):
    # Skipped, the holding would take its position out of the book (and its limit with it).
    e = engine(venue.url)
    e.submit_order(order("BTC-USD", 0.5, 65000.0))
    e.submit_order(order("ETH-USD", 2.0, 3000.0))
    venue.match()
    assert e.poll_fills() == 2
    assert e.sync_positions() == 2
    held = positions_of(e)
    venue.host.route("GET", PREFIX + HOLDINGS, resp(200, json={"next": None, "previous": None, "results": [
        {"account_number": "RH0001", "asset_code": "BTC", "total_quantity": "0.5",
         "quantity_available_for_trading": "0.5"}, row]}))
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    listed = json.dumps(row, separators=(",", ":"))
    assert str(err.value) == f"exchange error: robinhood: position fetch failed: row 2: {what}: {listed}"
    assert positions_of(e) == held == {"BTC-USD": 0.5, "ETH-USD": 2.0}


NEXT = f"https://trading.robinhood.com{PREFIX}{HOLDINGS}?cursor="


@pytest.mark.parametrize("second, why", [
    (resp(503), " on page 2 (503 Service Unavailable): "),
    # The second page names itself as the next one: the listing never ends.
    (resp(200, json={"next": NEXT + "cD0y", "results": [{"asset_code": "ETH", "total_quantity": "2"}]}),
     ": the listing names a page it gave already"),
    (resp(200, json={"next": "https://trading.robinhood.com/elsewhere", "results": []}),
     ": next page without a usable cursor"),
])
def test_a_holdings_listing_cut_short_changes_no_position(fake_http, second, why):
    api = fake_http()
    first = {"next": NEXT + "cD0y", "previous": None, "results": [{"asset_code": "BTC", "total_quantity": "0.5"}]}
    api.route("GET", PREFIX + HOLDINGS, [resp(200, json={"next": None, "results": [
        {"asset_code": "BTC", "total_quantity": "1"}, {"asset_code": "ETH", "total_quantity": "3"}]}),
        resp(200, json=first), second])
    api.route("GET", PREFIX + ORDERS, resp(200, json={"results": [], "next": None}))  # no fill on its way
    e = engine(api.url + PREFIX)
    assert e.sync_positions() == 2
    with pytest.raises(RuntimeError, match=re.escape(f"exchange error: robinhood: position fetch failed{why}")):
        e.sync_positions()
    assert positions_of(e) == {"BTC-USD": 1.0, "ETH-USD": 3.0}
    assert api.requests_to("GET", PREFIX + HOLDINGS)[2].query == "cursor=cD0y"


# ---------------------------------------------------------------------------
# Credentials


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


SEED = base64.b64decode(PRIVATE_KEY)
CREDENTIALS = [
    ({}, "exchange_key (the API key) is missing; exchange_secret (the account's Ed25519 private key, base64) "
         "is missing"),
    ({"exchange_key": API_KEY}, "exchange_secret (the account's Ed25519 private key, base64) is missing"),
    ({"exchange_secret": PRIVATE_KEY}, "exchange_key (the API key) is missing"),
    ({"exchange_key": API_KEY, "exchange_secret": "rh-secret-NOT-BASE64!"},
     "exchange_secret is not a usable Ed25519 private key: not base64 text"),
    ({"exchange_key": API_KEY, "exchange_secret": b64(SEED[:31])},
     "exchange_secret is not a usable Ed25519 private key: decodes to 31 bytes: an Ed25519 private key is the "
     "32-byte seed, or 64 bytes of seed and public key"),
    ({"exchange_key": API_KEY, "exchange_secret": b64(SEED + SEED)},
     "exchange_secret is not a usable Ed25519 private key: its last 32 bytes are not the public key of its seed"),
]


@pytest.mark.parametrize("given, missing", CREDENTIALS)
def test_without_usable_credentials_one_warning_and_calls_fail_naming_what_is_missing(venue, run_logged, given,
                                                                                     missing):
    r = run_logged(f"""
import _vantrel as vt
e = vt.Engine(exchange_type="robinhood", api_url={venue.url!r}, **{given!r})
print("BUILT")
for call in (lambda: e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 0.5)),
             lambda: e.cancel_order("abc"), e.poll_fills, e.sync_positions, e.cancel_all):
    try:
        print("RESULT", call())
    except RuntimeError as x:
        print("RAISED", x)
del e
print("RELEASED")
""", log="debug")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # One warning of the connector's, none at error level (the release included).
    (warning,) = [l for l in lines if TARGET in l and (" WARN " in l or " ERROR " in l)]
    assert not [l for l in lines if " ERROR " in l]
    assert lines.index(warning) < lines.index("BUILT")
    assert warning.endswith("robinhood: credentials incomplete: orders, cancels and sync_positions fail, "
                            f'poll_fills returns 0 without asking the venue missing="{missing}"')
    error = f"RAISED exchange error: robinhood: cannot sign requests: {missing}"
    assert [l for l in lines if l.startswith(("RESULT", "RAISED"))] == [error, error, "RESULT 0", error, "RESULT 0"]
    assert venue.host.requests == []  # nothing ever goes out unsigned
    secret = given.get("exchange_secret")
    assert not secret or secret not in r.stdout + r.stderr


# ---------------------------------------------------------------------------
# The fake checks what the venue checks


def call(url, method="GET", headers=None, body=None):
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=body)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status
    except urllib.error.HTTPError as err:
        return err.code


def test_the_fake_refuses_unsigned_stale_and_wrongly_signed_requests(venue):
    path = PREFIX + HOLDINGS
    url = venue.host.url + path

    def headers(ts, key=PRIVATE_KEY, signed_path=path, method="GET", body=""):
        return {"x-api-key": API_KEY, "x-timestamp": str(ts), "x-signature": sign(key, API_KEY, ts, signed_path,
                                                                                  method, body)}

    now = int(time.time())
    other_key = b64(bytes(range(32)))
    assert call(url, headers=headers(now)) == 200
    assert call(url) == 401
    assert call(url, headers=headers(now - 31)) == 403
    assert call(url, headers=headers(now, key=other_key)) == 403
    assert call(url, headers=headers(now, signed_path=path + "?asset_code=BTC")) == 403
    assert call(url, headers={**headers(now), "x-timestamp": f"{now}.5"}) == 403
    assert call(url, headers={**headers(now), "x-api-key": "rh-api-other"}) == 401
    order_body = json.dumps({"client_order_id": str(uuid.uuid4()), "side": "buy", "type": "limit",
                             "symbol": "BTC-USD", "limit_order_config": {"asset_quantity": "1", "limit_price": "5",
                                                                          "time_in_force": "gtc"}})
    signed = headers(now, signed_path=PREFIX + ORDERS, method="POST", body=order_body)
    tampered = order_body.replace('"1"', '"9"')
    assert call(venue.host.url + PREFIX + ORDERS, "POST", signed, tampered.encode()) == 403
    assert venue.orders == []
    assert call(venue.host.url + PREFIX + ORDERS, "POST", signed, order_body.encode()) == 201
    assert len(venue.orders) == 1


# ---------------------------------------------------------------------------
# The default host


def test_trades_end_to_end_on_the_default_host(fake_https, tmp_path, run_logged):
    host = fake_https("trading.robinhood.com")
    venue = new_venue(host, tmp_path)
    e = vt.Engine(risk_config=RISK, exchange_type="robinhood", exchange_key=API_KEY, exchange_secret=PRIVATE_KEY)
    first = e.submit_order(order("BTC-USD", 0.1, 65000.0))
    e.submit_order(order("BTC-USD", 0.2, 64000.0))
    venue.match(limit=1)
    assert e.poll_fills() == 1
    assert e.sync_positions() == 1
    assert positions_of(e) == {"BTC-USD": 0.1}
    assert [o["id"] for o in venue.open_orders] != [first]
    del e  # the release cancels what rests
    assert venue.open_orders == []
    assert_signed(host.requests)
    # Nothing of the key reaches the log, even at trace level.
    r = run_logged(session({"exchange_type": "robinhood", "exchange_key": API_KEY, "exchange_secret": PRIVATE_KEY},
                           'print("ID", e.submit_order(order("ETH-USD", 1.0, 3000.0)))'), log="trace")
    assert r.returncode == 0, r.stderr
    assert "ID " in r.stdout
    assert "robinhood: canceled all orders count=1 not_open=0 left_open=0 whole=true" in log_lines(r.stdout, TARGET)
    out = r.stdout + r.stderr
    assert PRIVATE_KEY not in out and PRIVATE_KEY[:12] not in out
