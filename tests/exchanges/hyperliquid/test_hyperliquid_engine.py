"""The Hyperliquid connector through the engine, against a fake venue: on the default
host inside the test namespace (verified TLS) and through api_url on plain loopback HTTP.
Every signed action is checked with the venue's own client (hyperliquid-python-sdk)."""
import base64
import gc
import re
import threading
import time

import pytest
from eth_account import Account
from hyperliquid.utils.signing import sign_l1_action

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, new_venue
from hl_venue import ADDRESS, KEY, HyperliquidVenue
from hyperliquid_actions import market_price_wire
VAULT = "0x1719884eb866cb12b2287399b15f7db5e7d775ea"
WIDE = dict(dedup_window_ms=0, max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, price_min=1e-9,
            price_max=1e12)


def engine_for(**kw):
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="hyperliquid", private_key=KEY, **kw)


def order(coin, side, size, price, **kw):
    return vt.OrderRequest(coin, vt.Side.Long, side, size, price, **kw)


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture
def venue(fake_https, tmp_path):
    return HyperliquidVenue(fake_https("api.hyperliquid.xyz"), ADDRESS, tmp_path)


def test_session_on_the_default_host(venue):
    e = engine_for()
    oid = e.submit_order(order("BTC", vt.OrderSide.Buy, 0.01, 65000.5))
    assert oid == "1000"
    (placed,) = venue.actions("order")
    action = placed["action"]
    cloid = action["orders"][0]["c"]
    assert action == {"type": "order", "orders": [{"a": 0, "b": True, "p": "65000.5", "s": "0.01", "r": False,
                                                   "t": {"limit": {"tif": "Gtc"}}, "c": cloid}], "grouping": "na"}
    assert list(placed) == ["action", "nonce", "signature"]
    # The venue's client signs the same action and nonce alike (it writes r and s
    # without leading zeros, so they are compared as numbers).
    ours = placed["signature"]
    theirs = sign_l1_action(Account.from_key(KEY), action, None, placed["nonce"], None, True)
    assert (int(ours["r"], 16), int(ours["s"], 16), ours["v"]) == (int(theirs["r"], 16), int(theirs["s"], 16), theirs["v"])
    assert len(ours["r"]) == len(ours["s"]) == 66

    # A fill with a maker rebate reaches the engine's positions with its sign kept.
    venue.fill(1000, 65000.5, 0.01, now_ms(), tid=5001, fee="-0.002", crossed=False)
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert (fill.fill_id, fill.order_id, fill.market_id, fill.exchange) == ("5001", "1000", "BTC", "hyperliquid")
    assert fill.fee == -0.002 and fill.is_maker
    assert e.poll_fills() == 0  # listed again (startTime = its time less a minute): reported once
    (pos,) = e.positions()
    assert (pos.market_id, pos.size) == ("BTC", 0.01)
    fills_reads = venue.infos("userFillsByTime")
    assert fills_reads[0]["user"] == ADDRESS
    assert fills_reads[1]["startTime"] == venue.fills[0]["time"] - 60_000

    e.submit_order(order("ETH", vt.OrderSide.Sell, 1.0, 3100.0))
    assert len(venue.open) == 1
    del e
    gc.collect()
    # Released: every order still open at the venue was canceled.
    assert venue.open == {}
    assert [a["action"]["type"] for a in venue.actions()][:2] == ["order", "order"]


def test_market_orders_price_from_the_mid(venue):
    venue.update(mids={"BTC": "100", "ETH": "0.123"})
    e = engine_for()
    e.submit_order(order("BTC", vt.OrderSide.Sell, 1.0, 1.0, order_type=vt.OrderType.Market))
    e.submit_market_order("ETH", vt.Side.Long, vt.OrderSide.Buy, 1.0)
    sell, buy = (a["action"]["orders"][0] for a in venue.actions("order"))
    # The venue's client prices them alike: the mid moved by 5 %, then rounded (ETH
    # trades sizes of 4 decimals, so its prices carry at most 2).
    assert (sell["p"], sell["t"]) == (market_price_wire(100.0, False, False, 5), {"limit": {"tif": "Ioc"}})
    assert (buy["p"], buy["t"]) == (market_price_wire(0.123, True, False, 4), {"limit": {"tif": "Ioc"}})
    assert buy["p"] == "0.13"  # 0.12915 unrounded, which the venue refuses
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: no mid price for 'PURR/USDC' \(market order\)$"):
        e.submit_order(order("PURR/USDC", vt.OrderSide.Buy, 1.0, 1.0, order_type=vt.OrderType.Market))


# (coin, its szDecimals, mid, side, the price sent or a refusal): the venue takes at most
# 6 - szDecimals decimals on a perpetual, so a coin trading sizes of 6 decimals is priced
# in whole units, and a market order's 5 % band may round to nothing or far outside it.
MARKET_BANDS = [
    ("MICRO", 6, "0.3", vt.OrderSide.Buy, r"market order price for MICRO rounds to 0 \(mid 0\.3, 0 price decimals\)"),
    ("MICRO", 6, "1.4", vt.OrderSide.Buy, r"market order price 1 for MICRO lies 28\.57 % from the mid 1\.4, beyond"),
    ("MICRO", 6, "1.4", vt.OrderSide.Sell, r"market order price 1 for MICRO lies 28\.57 % from the mid 1\.4, beyond"),
    ("ETH", 4, "0.004", vt.OrderSide.Sell, r"market order price for ETH rounds to 0 \(mid 0\.004, 2 price decimals\)"),
    ("MICRO", 6, "25", vt.OrderSide.Buy, "26"),
    # 0.001297 lies a little beyond the band (0.0012966975): within one price step (1e-6).
    ("DOGE", 0, "0.00123495", vt.OrderSide.Buy, "0.001297"),
    ("ETH", 4, "0.123", vt.OrderSide.Buy, "0.13"),
    ("BTC", 5, "61234.5", vt.OrderSide.Sell, "58173"),
]


@pytest.mark.parametrize("coin, sz_decimals, mid, side, expected", MARKET_BANDS)
def test_market_prices_outside_the_band_are_refused_unsent(venue, coin, sz_decimals, mid, side, expected):
    venue.update(mids={coin: mid})
    e = engine_for()
    is_buy = side == vt.OrderSide.Buy
    if not re.fullmatch(r"[0-9.]+", expected):
        with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: " + expected + r".*; place a limit order instead$"):
            e.submit_market_order(coin, vt.Side.Long, side, 1.0)
        assert venue.actions() == []
        assert e.open_orders() == []
        return
    e.submit_market_order(coin, vt.Side.Long, side, 1.0)
    (sent,) = venue.actions("order")
    # The venue's client prices it alike.
    assert sent["action"]["orders"][0]["p"] == expected == market_price_wire(float(mid), is_buy, False, sz_decimals)


def test_concurrent_submits_carry_distinct_nonces(venue):
    e = engine_for()
    errors = []

    def submit(i):
        try:
            e.submit_order(order("ETH", vt.OrderSide.Buy, 1.0, 1000.0 + i))
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    nonces = [a["nonce"] for a in venue.actions("order")]
    assert len(nonces) == 8 and len(set(nonces)) == 8
    del e
    gc.collect()


def test_a_cancel_the_venue_refuses_fails_and_keeps_the_order(venue):
    e = engine_for()
    oid = e.submit_order(order("ETH", vt.OrderSide.Buy, 1.0, 2900.0))
    venue.update(reject_cancels=True)
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: cancel rejected: Too many cumulative requests"):
        e.cancel(oid)
    # Still tracked: the per-market cancel tries it again.
    assert e.cancel_market("ETH") == 0
    venue.update(reject_cancels=False)
    assert e.cancel_market("ETH") == 1
    assert venue.open == {}
    # An id this connector never placed, which the venue does not list open either: it
    # holds no open order of that id, and nothing is sent.
    sent = len(venue.actions())
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: order 999 is not open at the venue: its "
                                           r"open-order listing does not name it$"):
        e.cancel("999")
    assert len(venue.actions()) == sent
    del e
    gc.collect()


def test_vault_orders_fills_and_positions(venue):
    venue.update(positions=[{"type": "oneWay", "position": {"coin": "ETH", "szi": "-2.5", "entryPx": "3000",
                                                            "unrealizedPnl": "12.5"}}])
    e = engine_for(exchange_passphrase=VAULT)
    e.submit_order(order("ETH", vt.OrderSide.Sell, 2.5, 3000.0))
    (placed,) = venue.actions("order")
    assert list(placed) == ["action", "nonce", "signature", "vaultAddress"]
    assert placed["vaultAddress"] == VAULT
    theirs = sign_l1_action(Account.from_key(KEY), placed["action"], VAULT, placed["nonce"], None, True)
    assert int(placed["signature"]["r"], 16) == int(theirs["r"], 16)
    e.poll_fills()
    e.sync_positions()
    assert {b["user"] for b in venue.infos("userFillsByTime") + venue.infos("clearinghouseState")} == {VAULT}
    del e
    gc.collect()


@pytest.mark.parametrize("path, mainnet", [("", True), ("/testnet", False)])
def test_base_url_on_plain_http(fake_http, tmp_path, path, mainnet):
    host = fake_http()
    venue = HyperliquidVenue(host, ADDRESS, tmp_path, mainnet=mainnet, prefix=path)
    e = engine_for(api_url=host.url + path)
    assert e.submit_order(order("PURR/USDC", vt.OrderSide.Buy, 3.0, 0.25)) == "1000"
    (placed,) = venue.actions("order")
    assert placed["action"]["orders"][0]["a"] == 10000
    theirs = sign_l1_action(Account.from_key(KEY), placed["action"], None, placed["nonce"], None, mainnet)
    assert int(placed["signature"]["s"], 16) == int(theirs["s"], 16)
    del e
    gc.collect()
    assert venue.open == {}


def test_metadata_failure_is_retried_by_the_next_order(venue):
    venue.update(meta_answers=[[502, "upstream down"]])
    e = engine_for()
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid info request failed \(502 Bad Gateway\): upstream down$"):
        e.submit_order(order("BTC", vt.OrderSide.Buy, 1.0, 60000.0))
    assert venue.actions() == []
    assert e.submit_order(order("BTC", vt.OrderSide.Buy, 1.0, 60000.0)) == "1000"
    del e
    gc.collect()


def test_an_unknown_coin_says_to_check_the_symbol_against_the_venues_list(venue):
    e = engine_for()
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order("NOPE", vt.OrderSide.Buy, 1.0, 60000.0))
    assert str(err.value) == (
        "exchange error: hyperliquid: unknown coin 'NOPE': not in the venue's asset list (which the connector loads "
        'from the venue); check the symbol: a perpetual by its coin name ("BTC"), a spot pair by the venue\'s name for '
        'it ("PURR/USDC", "@107")')
    # Nothing in the module by the name an older text sent users to.
    assert not hasattr(vt, "load_metadata") and not hasattr(e, "load_metadata")
    assert venue.actions() == []


def test_fills_without_trade_ids_are_reported_once(venue):
    e = engine_for()
    oid = int(e.submit_order(order("ETH", vt.OrderSide.Buy, 2.0, 3000.0)))
    t = now_ms()
    venue.fill(oid, 3000.0, 1.0, t)
    venue.fill(oid, 3000.0, 1.0, t + 1)
    assert e.poll_fills() == 2
    assert e.poll_fills() == 0  # the same fills listed again
    ids = [f.fill_id for f in e.recent_fills()]
    assert len(set(ids)) == 2 and all(i.startswith("hl_fill_") for i in ids)
    del e
    gc.collect()


@pytest.mark.parametrize("kwargs, message", [
    (dict(private_key=None), "hyperliquid requires private_key"),
    (dict(private_key="0xzz"), "hyperliquid init failed: exchange error: invalid private key hex: "),
    (dict(private_key="0x1234"), "hyperliquid init failed: exchange error: invalid private key: "),
    (dict(private_key=KEY, exchange_passphrase=VAULT[:-2]),
     "hyperliquid init failed: exchange error: hyperliquid: vault address must be 20 bytes, got 19"),
    (dict(private_key=KEY, exchange_passphrase="0X" + VAULT[2:]),
     "hyperliquid init failed: exchange error: hyperliquid: invalid vault address hex: "),
])
def test_construction_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        vt.Engine(exchange_type="hyperliquid", **kwargs)
    assert str(info.value).startswith(message)
    assert KEY[2:] not in str(info.value)


def test_logs_of_a_session_hold_no_secret(venue, run_logged):
    venue.update(fills=[{"coin": "BTC", "px": "65000", "sz": "0.01", "side": "B", "time": now_ms(), "oid": 1000,
                         "tid": 1, "fee": "0.1", "crossed": True}])
    r = run_logged(f"""
        import gc, _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{WIDE!r}), exchange_type="hyperliquid", private_key="{KEY}")
        oid = e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.01, 65000.0))
        e.poll_fills()
        e.sync_positions()
        try:
            e.submit_order(vt.OrderRequest("NOPE", vt.Side.Long, vt.OrderSide.Buy, 0.01, 1.0))
        except RuntimeError as exc:
            print(exc)
        del e
        gc.collect()
    """, log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    assert "hyperliquid: loaded signing key" in out and ADDRESS in out
    assert "hyperliquid: order accepted" in out and "hyperliquid: canceled all orders" in out
    for secret in (KEY, KEY[2:], KEY[2:].upper()):
        assert secret not in out


def test_a_base_url_with_a_password_is_logged_without_it(fake_http, tmp_path, run_logged):
    host = fake_http()
    venue = HyperliquidVenue(host, ADDRESS, tmp_path, mainnet=False, prefix="/testnet")
    user, password = "hl-operator", "Pa55-word-of-the-proxy"
    url = host.url.replace("://", f"://{user}:{password}@") + "/testnet"
    r = run_logged(f"""
        import gc, _vantrel as vt
        e = vt.Engine(risk_config=vt.RiskConfig(**{WIDE!r}), exchange_type="hyperliquid", private_key="{KEY}",
                      api_url="{url}")
        e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.01, 65000.0))
        e.poll_fills()
        del e
        gc.collect()
    """, log="trace")
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    (loaded,) = [line for line in out.splitlines() if "hyperliquid: loaded signing key" in line]
    assert f'url="http://127.0.0.1:{host.port}"' in loaded
    assert "hyperliquid: order accepted" in out
    assert user not in out and password not in out
    # The user-info was in use: libcurl sent it to the venue as Basic authentication.
    (placed,) = host.requests_to("POST", "/testnet/exchange")[:1]
    assert placed.headers["authorization"] == "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# (coin, side, fee, feeToken, price, size, the fee booked in the quote): by hand,
# 0.0028 HYPE at 25 USDC is 0.07 USDC; a rebate of 0.001 HYPE at 25 is -0.025; 2 PURR
# at 0.25 is 0.5. A fee in the quote, or naming no token, stays; one in a third token
# is kept as listed.
FEES = [
    ("@107", "B", "0.0028", "HYPE", "25", "4", 0.07),
    ("@107", "A", "0.07", "USDC", "25", "4", 0.07),
    ("@107", "B", "-0.001", "HYPE", "25", "4", -0.025),
    ("PURR/USDC", "B", "2", "PURR", "0.25", "3000", 0.5),
    ("BTC", "B", "0.25", "USDC", "65000", "0.01", 0.25),
    ("BTC", "B", "0.25", None, "65000", "0.01", 0.25),
    ("@107", "B", "0.5", "XYZ", "25", "4", 0.5),
]


@pytest.mark.parametrize("coin, side, fee, token, px, sz, booked", FEES)
def test_fees_are_booked_in_the_quote(venue, coin, side, fee, token, px, sz, booked):
    f = {"coin": coin, "px": px, "sz": sz, "side": side, "time": now_ms(), "oid": 77, "tid": 1, "fee": fee,
         "crossed": True}
    if token is not None:
        f["feeToken"] = token
    venue.update(fills=[f])
    e = engine_for()  # it placed nothing: its asset lists are not loaded yet
    assert e.poll_fills() == 1
    (got,) = e.recent_fills()
    assert got.fee == pytest.approx(booked, rel=1e-12)
    # The spot list is asked for only to learn what an "@" pair trades in.
    assert len(venue.infos("spotMeta")) == (1 if coin.startswith("@") else 0)
    if side == "B":  # a buy's fee is its realized loss, in the quote
        assert e.positions()[0].realized_pnl == pytest.approx(-booked, rel=1e-12)


def test_spot_holdings_are_listed_beside_perpetuals_and_kept(fake_http, tmp_path):
    # The stateful venue (fakes/venues/hyperliquid.py): a spot buy pays its fee in the
    # token it buys, and the spot balances are what the account holds after it.
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["hyperliquid"].engine(venue.url))
    e.submit_order(order("BTC", vt.OrderSide.Buy, 0.5, 65000.0))
    e.submit_order(order("@107", vt.OrderSide.Buy, 4.0, 25.0))
    venue.match()
    assert e.poll_fills() == 2
    fees = {f.market_id: f.fee for f in e.recent_fills()}
    # By hand: 4 HYPE x 0.0007 = 0.0028 HYPE, at 25 USDC a HYPE 0.07 USDC; BTC pays 0.045 %
    # of its value, 0.5 x 65000 x 0.00045 = 14.625 USDC.
    assert fees == {"BTC": 14.625, "@107": pytest.approx(0.07, rel=1e-12)}
    assert e.sync_positions() == 2
    held = {p.market_id: (p.size, p.avg_entry_price) for p in e.positions()}
    # The balance of HYPE is 4 less its fee, under the pair its fills name; USDC is cash.
    # The perpetual at the price it was bought at, as the venue lists it (`entryPx`).
    assert held == {"BTC": (0.5, 65000.0), "@107": (pytest.approx(3.9972, rel=1e-12), pytest.approx(25.0, rel=1e-12))}
    kinds = [b["type"] for b in (r.json() for r in venue.host.requests_to("POST", "/info"))]
    assert kinds.count("clearinghouseState") == kinds.count("spotClearinghouseState") == 1
    # A spot read that fails fails the listing: nothing changes, and it raises.
    venue.fault("spot_balances", "503")
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid info request failed \(503 Service "
                                           r"Unavailable\): fault 503$"):
        e.sync_positions()
    assert {p.market_id: (p.size, p.avg_entry_price) for p in e.positions()} == held
