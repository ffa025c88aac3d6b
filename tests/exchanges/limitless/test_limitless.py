"""The Limitless connector through the engine, against fake REST APIs: on the venue's
default host inside the test namespace (verified TLS), and through `api_url` on a
plain-HTTP fake on 127.0.0.1. eth-account recovers the signer of every order."""
import gc

import pytest
from eth_account import Account

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp
from fakes.venues.limitless import market_json
from limitless_orders import recover

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
API_KEY = "lmts-api-key-0001"
OWNER = "31337"
CONTRACT = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"
OTHER_CONTRACT = "0x05c748E2f4DcDe0ec9Fa8DDc40DE6b867f923fa5"
TOKEN = "19045189272319329424023217822141741659150265216200539353252147725932663608488"


PROFILE_PATH = f"/profiles/{Account.from_key(KEY).address}"


def profile(fee_rate_bps=300, owner_id=777):
    return {"id": owner_id, "account": Account.from_key(KEY).address, "rank": {"feeRateBps": fee_rate_bps}}


def lookups(api, fee_rate_bps=300):
    """The account's profile and every market (on the first contract) as the venue answers them."""
    api.route("GET", PROFILE_PATH, resp(json=profile(fee_rate_bps)))
    api.route("GET", "/markets/", lambda r: resp(json=market_json(r.path.rsplit("/", 1)[1], {"exchange": CONTRACT})),
              prefix=True)


def placed(order_id):
    """The venue's answer to a placed order."""
    return resp(201, json={"order": {"id": order_id, "status": "LIVE"}, "makerMatches": [],
                           "execution": {"matched": False, "settlementStatus": "UNMATCHED"}})


def order(slug="btc-above-100k", size=10.0, price=0.5, side=vt.Side.Yes, order_side=vt.OrderSide.Buy,
          token_id=TOKEN, **kw):
    return vt.OrderRequest(slug, side, order_side, size, price, token_id=token_id, **kw)


def limitless(api_url=None, private_key=KEY, owner_id=OWNER):
    kw = {} if api_url is None else {"api_url": api_url}
    return vt.Engine(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=owner_id,
                     private_key=private_key, **kw)


def test_unregistered_slug_fails_naming_it(fake_http):
    api = fake_http()
    engine = limitless(api.url)
    with pytest.raises(RuntimeError) as e:
        engine.submit_order(order("eth-flip"))
    assert str(e.value) == ("exchange error: limitless: no exchange address registered for slug 'eth-flip'. "
                            "Call register_limitless_exchange_address() first.")
    assert api.requests == []


@pytest.mark.parametrize("order_side, maker, taker", [(vt.OrderSide.Buy, 5000000, 10000000),
                                                      (vt.OrderSide.Sell, 10000000, 5000000)])
def test_signed_order_body(fake_http, order_side, maker, taker):
    api = fake_http()
    lookups(api, fee_rate_bps=150)
    api.route("POST", "/orders", placed("L-1"))
    engine = limitless(api.url)
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    assert engine.submit_order(order(order_side=order_side, post_only=True)) == "L-1"
    req = api.requests[-1]
    assert req.headers["x-api-key"] == API_KEY
    body = req.json()
    assert list(body) == ["order", "ownerId", "orderType", "marketSlug", "postOnly"]
    assert (body["ownerId"], body["orderType"], body["marketSlug"], body["postOnly"]) == \
        (31337, "GTC", "btc-above-100k", True)
    o = body["order"]
    assert list(o) == ["salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount", "expiration",
                       "nonce", "feeRateBps", "side", "signatureType", "price", "signature"]
    assert o["maker"] == o["signer"] == ADDRESS
    assert o["taker"] == "0x" + "0" * 40
    assert (o["tokenId"], o["makerAmount"], o["takerAmount"], o["price"]) == (TOKEN, maker, taker, 0.5)
    assert (o["expiration"], o["nonce"], o["feeRateBps"], o["signatureType"]) == ("0", 0, 150, 0)
    assert o["side"] == (0 if order_side == vt.OrderSide.Buy else 1)
    assert isinstance(o["salt"], int) and 0 < o["salt"] < 2**53
    # The signature recovers to the key's address under the chain-8453 domain of the
    # market's contract, and not under another contract.
    assert recover(CONTRACT.lower(), o) == ADDRESS
    assert recover(OTHER_CONTRACT.lower(), o) != ADDRESS


@pytest.mark.parametrize("kw", [dict(), dict(order_side=vt.OrderSide.Sell, post_only=False)])
def test_a_gtd_limit_order_is_refused_unsent(fake_http, kw):
    """The venue's API (and its client) has no GTD order, and an OrderRequest carries no expiry."""
    api = fake_http()
    lookups(api)
    engine = limitless(api.url)
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    with pytest.raises(RuntimeError) as e:
        engine.submit_order(order(time_in_force=vt.TimeInForce.GTD, **kw))
    assert str(e.value) == ("order error: limitless: a GTD order cannot be sent: OrderRequest carries no expiry to "
                            "send; place it as GTC and cancel it when it should expire")
    assert api.requests == [] and engine.open_orders() == []  # not even a look-up


def test_a_market_order_goes_out_fok_whatever_its_time_in_force(fake_http):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", [placed("L-1"), placed("L-2")])
    engine = limitless(api.url)
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    for size, tif in ((10.0, vt.TimeInForce.GTD), (11.0, vt.TimeInForce.GTC)):
        engine.submit_order(order(size=size, order_type=vt.OrderType.Market, time_in_force=tif))
    bodies = [r.json() for r in api.requests_to("POST", "/orders")]
    assert [b["orderType"] for b in bodies] == ["FOK", "FOK"]
    assert all("price" not in b["order"] for b in bodies)


FEE_BOUND = "not a whole number of basis points from 0 to 1000"
ID_BOUND = "not a whole number from 1 to 9007199254740991"


@pytest.mark.parametrize("answer, message", [
    (profile(fee_rate_bps=10000), f"a fee rate (rank.feeRateBps) of 10000, {FEE_BOUND}"),
    (profile(fee_rate_bps=9999999), f"a fee rate (rank.feeRateBps) of 9999999, {FEE_BOUND}"),
    (profile(fee_rate_bps=2**64 - 1), f"a fee rate (rank.feeRateBps) of 18446744073709551615, {FEE_BOUND}"),
    (profile(fee_rate_bps=1001), f"a fee rate (rank.feeRateBps) of 1001, {FEE_BOUND}"),
    (profile(fee_rate_bps=-1), f"a fee rate (rank.feeRateBps) of -1, {FEE_BOUND}"),
    (profile(fee_rate_bps=2.5), f"a fee rate (rank.feeRateBps) of 2.5, {FEE_BOUND}"),
    (profile(fee_rate_bps=300.0), f"a fee rate (rank.feeRateBps) of 300.0, {FEE_BOUND}"),
    (profile(fee_rate_bps="300"), f'a fee rate (rank.feeRateBps) of "300", {FEE_BOUND}'),
    (profile(fee_rate_bps=[300]), f"a fee rate (rank.feeRateBps) of [300], {FEE_BOUND}"),
    (profile(owner_id=2**64 - 1), f"an id of 18446744073709551615, {ID_BOUND}"),
    (profile(owner_id=2**53), f"an id of 9007199254740992, {ID_BOUND}"),
    (profile(owner_id=0), f"an id of 0, {ID_BOUND}"),
    (profile(owner_id=-7), f"an id of -7, {ID_BOUND}"),
    (profile(owner_id=777.5), f"an id of 777.5, {ID_BOUND}"),
    (profile(owner_id="777x"), f'an id of "777x", {ID_BOUND}'),
    (profile(owner_id={"id": 777}), f'an id of {{"id":777}}, {ID_BOUND}'),
])
def test_profile_numbers_out_of_bounds_are_never_signed(fake_http, answer, message):
    """A profile naming a number out of its bounds, or of another type, fails the look-up
    before anything is signed or sent; the next order asks again."""
    api = fake_http()
    lookups(api)
    api.route("GET", PROFILE_PATH, [resp(json=answer), resp(json=profile(fee_rate_bps=1000, owner_id=2**53 - 1))])
    api.route("POST", "/orders", placed("L-1"))
    engine = limitless(api.url, owner_id="")  # the profile's id is the owner id
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    with pytest.raises(RuntimeError) as e:
        engine.submit_order(order())
    assert str(e.value) == "exchange error: limitless: the account's profile names " + message
    assert api.requests_to("POST", "/orders") == []
    assert engine.open_orders() == []
    # The bounds themselves are taken.
    assert engine.submit_order(order()) == "L-1"
    body = api.requests_to("POST", "/orders")[0].json()
    assert (body["ownerId"], body["order"]["feeRateBps"]) == (2**53 - 1, 1000)
    assert len(api.requests_to("GET", PROFILE_PATH)) == 2


@pytest.mark.parametrize("owner_id, sent", [("0", None), ("9007199254740992", None), ("-5", None), ("7.0", None),
                                            ("1", 1), ("9007199254740991", 9007199254740991)])
def test_given_owner_id_within_its_bounds(fake_http, owner_id, sent):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", placed("L-1"))
    engine = limitless(api.url, owner_id=owner_id)
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    if sent is None:
        with pytest.raises(RuntimeError, match=r"^exchange error: limitless: the owner id \(exchange_passphrase\) "
                                               r"must be the account's numeric profile id, a whole number from 1 to "
                                               r"9007199254740991$"):
            engine.submit_order(order())
        assert api.requests_to("POST", "/orders") == []
    else:
        engine.submit_order(order())
        assert api.requests_to("POST", "/orders")[0].json()["ownerId"] == sent


def test_default_host_over_tls(fake_https):
    api = fake_https("api.limitless.exchange")
    lookups(api)
    api.route("POST", "/orders", placed("tls-1"))
    engine = limitless()
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    assert engine.submit_order(order()) == "tls-1"
    req = api.requests[-1]
    assert req.host == "api.limitless.exchange"
    assert recover(CONTRACT.lower(), req.json()["order"]) == ADDRESS


@pytest.mark.parametrize("status, message", [
    (403, "exchange error: limitless: forbidden (403) -- check API key: denied"),
    (401, "exchange error: limitless: forbidden (401) -- check API key: denied"),
    (503, "exchange error: limitless order outcome unknown (503 Service Unavailable): denied"),
])
def test_refusals(fake_http, status, message):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", resp(status, body="denied"))
    engine = limitless(api.url)
    engine.register_limitless_exchange_address("btc-above-100k", CONTRACT)
    with pytest.raises(RuntimeError) as e:
        engine.submit_order(order())
    assert str(e.value) == message
    assert len(api.requests_to("POST", "/orders")) == 1


@pytest.mark.parametrize("address, message", [
    ("0x" + "a" * 41, "failed to register exchange address: exchange error: limitless: invalid exchange address "
                      "hex '0x" + "a" * 41 + "': Odd number of digits"),
    ("0X" + "a" * 40, "failed to register exchange address: exchange error: limitless: invalid exchange address "
                      "hex '0X" + "a" * 40 + "': Invalid character 'X' at position 1"),
    ("0x" + "a" * 42, "failed to register exchange address: exchange error: limitless: exchange address must be "
                      "20 bytes, got 21"),
    ("0x", "failed to register exchange address: exchange error: limitless: exchange address must be 20 bytes, got 0"),
])
def test_registration_refusals(address, message):
    engine = limitless("http://127.0.0.1:9")
    with pytest.raises(ValueError) as e:
        engine.register_limitless_exchange_address("m", address)
    assert str(e.value) == message


def test_registration_needs_a_limitless_connector():
    engine = vt.Engine(exchange_type="kalshi", api_url="http://127.0.0.1:9")
    with pytest.raises(ValueError, match=r"^exchange 'limitless' not registered$"):
        engine.register_limitless_exchange_address("m", CONTRACT)
    with pytest.raises(ValueError, match=r"^exchange 'kalshi' is not a Limitless exchange$"):
        engine.register_limitless_exchange_address("m", CONTRACT, exchange="kalshi")
    assert vt.Engine.register_limitless_exchange_address.__text_signature__ == \
        "($self, slug, address_hex, exchange=None)"


def test_session_submit_fills_cancel_and_shutdown(fake_http):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", [placed("A1"), placed("B1"), placed("B2")])
    trades = {"trades": [
        {"tradeId": "t-1", "orderId": "A1", "slug": "mkt-a", "asset_id": TOKEN, "price": "0.4", "size": 10,
         "fee": 0.01, "side": "BUY", "isMaker": True, "matchTime": 1700000000},
        # No trade id: keyed by its content, so it is reported once however often it is listed.
        {"orderId": "B1", "slug": "mkt-b", "price": 0.6, "size": 2, "side": "buy", "matchTime": 1700000001},
    ]}
    api.route("GET", "/portfolio/trades", resp(json=trades))
    api.route("DELETE", "/orders/B2", resp(404, body="gone"))
    api.route("DELETE", "/orders/all/mkt-b", resp(json={"canceled": 1}))
    api.route("GET", "/portfolio/positions", resp(json={"clob": [
        {"market": {"slug": "mkt-a"}, "tokensBalance": {"yes": "0", "no": "10000000"},
         "positions": {"no": {"cost": "4000000"}}}], "amm": [], "accumulativePoints": 0}))

    engine = limitless(api.url)
    engine.register_limitless_exchange_address("mkt-a", CONTRACT)
    engine.register_limitless_exchange_address("mkt-b", OTHER_CONTRACT)
    engine.submit_order(order("mkt-a", price=0.4, side=vt.Side.No))
    engine.submit_order(order("mkt-b", size=2, price=0.6))
    b2 = engine.submit_order(order("mkt-b", size=3, price=0.61))
    assert b2 == "B2"

    assert engine.poll_fills() == 2
    assert engine.poll_fills() == 0
    assert engine.poll_fills() == 0
    fills = {f.order_id: f for f in engine.recent_fills()}
    assert fills["A1"].side == vt.Side.No  # the side the order was placed with
    assert fills["B1"].fill_id.startswith("limitless_fill_") and len(fills["B1"].fill_id) == len("limitless_fill_") + 16
    positions = {p.market_id: p for p in engine.positions()}
    assert positions["mkt-a"].size == 10.0 and positions["mkt-b"].size == 2.0

    # The venue holds no open order B2: the cancel says so (it did not cancel it), and the
    # engine, once it has read the venue's fills (none for B2), ends the order.
    polls = len(api.requests_to("GET", "/portfolio/trades"))
    assert engine.cancel_order(b2) is None
    assert [r.path for r in api.requests if r.method == "DELETE"] == ["/orders/B2"]
    assert len(api.requests_to("GET", "/portfolio/trades")) == polls + 1
    assert b2 not in [o.id for o in engine.open_orders()]
    # A listing without mkt-b, whose buy was booked a moment ago, reads as one that does not
    # count that buy yet; with no allowance for listings apart it is taken as it stands.
    vth.set_listing_window(engine, 0.0)
    assert engine.sync_positions() == 1
    assert len(api.requests_to("GET", "/portfolio/positions")) == 1
    assert [(p.market_id, p.side, p.size, p.avg_entry_price) for p in engine.positions()] == [
        ("mkt-a", vt.Side.No, 10.0, 0.4)]

    # At shutdown the per-market cancel goes to every market an order went out on, those
    # whose orders all ended included (mkt-a, which its order's fill took out of the
    # tracker; mkt-b, whose list B2's cancel emptied): its cancel costs one request and
    # reaches any order there the engine never learnt the id of. The account's positions
    # name no other market.
    api.route("DELETE", "/orders/all/mkt-a", resp(json={"canceled": 0}))
    del engine
    gc.collect()
    assert len(api.requests_to("DELETE", "/orders/all/mkt-b")) == 1
    assert len(api.requests_to("DELETE", "/orders/all/mkt-a")) == 1
    assert len(api.requests_to("GET", "/portfolio/positions")) == 2


def test_cancel_all_at_shutdown_per_market(fake_http):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", [placed("A1"), placed("B1")])
    api.route("DELETE", "/orders/all/mkt-a", resp(json={"canceled": 1}))
    api.route("DELETE", "/orders/all/mkt-b", resp(json={"canceled": 1}))
    engine = limitless(api.url)
    engine.register_limitless_exchange_address("mkt-a", CONTRACT)
    engine.register_limitless_exchange_address("mkt-b", CONTRACT)
    engine.submit_order(order("mkt-a"))
    engine.submit_order(order("mkt-b", price=0.45))
    del engine
    gc.collect()
    assert sorted(r.path for r in api.requests if r.method == "DELETE") == ["/orders/all/mkt-a", "/orders/all/mkt-b"]
    assert all(r.headers["x-api-key"] == API_KEY for r in api.requests)


def test_secrets_never_reach_the_log(fake_http, run_logged):
    api = fake_http()
    lookups(api)
    api.route("POST", "/orders", [resp(500, body="oops"), placed("o1"), resp(200, json={"order": {}})])
    api.route("GET", "/portfolio/trades", resp(json=[]))
    api.route("DELETE", "/orders/all/m", resp(body="not json"))
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type="limitless", exchange_key={API_KEY!r}, exchange_passphrase={OWNER!r},
                      private_key={KEY!r}, api_url={api.url!r})
        e.register_limitless_exchange_address("m", {CONTRACT!r})
        for p in (0.5, 0.51, 0.52):
            try:
                e.submit_order(vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, 1.0, p, token_id="7"))
            except RuntimeError as x:
                print("ERR", x)
        e.poll_fills(); e.cancel_all()
    """, log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    assert "limitless: loaded signing key" in out
    # A 500 does not say whether the venue placed the order: logged as such, with its answer.
    assert "limitless: order outcome unknown (the venue's answer does not say whether it placed the order)" in out
    # So does an answer without an order id: logged with the answer (the order may rest at the venue).
    assert ('limitless: order outcome unknown (the venue\'s answer does not say whether it placed the order) '
            'status="200 OK" body="{\\"order\\": {}}"') in out
    for secret in (API_KEY, OWNER, KEY, KEY[2:]):
        assert secret not in out
