"""The Polymarket connector's log records: messages, levels and fields as the venue's
rules give them, and never a secret."""

import re

from fakes import resp

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "555"

SNIPPET = """
import _vantrel as v
import _vantrel_testing as vth
vth.set_wait_scale(0.001)
e = v.Engine(exchange_type="polymarket", exchange_key="log-key-8c1", exchange_secret="bG9nLXNlY3JldA==",
             exchange_passphrase="log-pass-3f0", private_key={key!r}, clob_url={url!r},
             funder="0x1234567890ABCDEF1234567890abcdef12345678", signature_type=2)
req = lambda p: v.OrderRequest("555", v.Side.Yes, v.OrderSide.Buy, 10.0, p, token_id="555")
print("first", e.submit_order(req(0.40)))
for p in (0.41, 0.42):
    try:
        e.submit_order(req(p))
    except RuntimeError as err:
        print("refused", err)
print("fills", e.poll_fills())
"""


def lines_with(out, message):
    return [l for l in out.splitlines() if message in l]


def test_log_records(clob_venue, run_logged):
    venue = clob_venue
    venue.route("POST", "/order", [
        resp(429), resp(200, json={"success": True, "orderID": "0xa"}),      # accepted after a retry
        resp(503, body="down"), resp(503, body="down"), resp(503, body="down"), resp(503, body="down"),
        resp(503, body="down"),                                             # outcome unknown after five
        resp(200, body="<html>proxy</html>", headers={"Content-Type": "text/html"}),  # possible phantom order
    ])
    venue.route("GET", "/data/trades", resp(200, json={"data": [
        # Of our orders none among the makers (by id or owner): the first maker order, told.
        {"id": "m1", "trader_side": "MAKER", "maker_orders": [{"order_id": "0xz", "owner": "k2", "matched_amount": "1",
                                                              "price": "0.4", "asset_id": TOKEN, "side": "BUY"}],
         "asset_id": TOKEN, "price": "0.4", "size": "1", "side": "SELL"},
        {"id": "bad", "asset_id": TOKEN, "price": "inf", "size": "1", "outcome": "Yes"},
    ], "next_cursor": "LTE="}))
    r = run_logged(SNIPPET.format(key=KEY, url=venue.url), log="debug")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "first 0xa" in out and "fills 1" in out
    (version,) = lines_with(out, "polymarket: venue order version")  # asked once, before the first order
    assert " DEBUG " in version and version.endswith("version=2")
    (funder,) = lines_with(out, "polymarket: using contract wallet (funder) as maker")
    assert " INFO " in funder
    assert 'funder="0x1234567890abcdef1234567890abcdef12345678" signature_type=2' in funder
    retries = lines_with(out, "polymarket: transient error, retrying")
    assert len(retries) == 5 and all(" WARN " in l for l in retries)
    assert re.search(r"status=429 attempt=1 backoff_ms=1000$", retries[0])
    assert [re.search(r"attempt=(\d) backoff_ms=(\d+)$", l).groups() for l in retries[1:]] == [
        ("1", "1000"), ("2", "2000"), ("3", "4000"), ("4", "8000")]
    assert 'order_id="0xa" attempts=2' in lines_with(out, "polymarket: order accepted (after retry)")[0]
    # The five 503s, and the 200 that is no JSON: neither says whether the venue placed the order.
    unknown, phantom_unknown = lines_with(out, "polymarket: order outcome unknown (the venue's answer does not say")
    assert " ERROR " in unknown and 'body="down"' in unknown
    assert " ERROR " in phantom_unknown and 'status="200 OK" body="<html>proxy</html>"' in phantom_unknown
    assert "refused exchange error: polymarket order outcome unknown (503 Service Unavailable): down" in out
    (phantom,) = lines_with(out, "POSSIBLE PHANTOM ORDER")
    assert " ERROR " in phantom and 'content_type="text/html"' in phantom and 'body="<html>proxy</html>"' in phantom
    assert "Manually verify on polymarket.com that your order is not on the book before retrying." in phantom
    (fallback,) = lines_with(out, "polymarket: maker fill but no maker_order matched our tracking")
    assert " WARN " in fallback and fallback.endswith('trade_id="m1" fallback_id="0xz"')
    (skipped,) = lines_with(out, "polymarket: unreadable fill entries skipped")  # one line for the page
    assert " WARN " in skipped and skipped.endswith('page=1 count=1 first="price, size or fee is not finite"')
    assert lines_with(out, "polymarket: polled new fills")[0].endswith("count=1 pages=1")
    for secret in ("log-key-8c1", "bG9nLXNlY3JldA==", "log-pass-3f0", KEY):
        assert secret not in out and secret not in r.stderr


def test_phantom_order_log_of_text_that_is_not_utf8(clob_venue, run_logged):
    venue = clob_venue
    venue.route("POST", "/order", resp(200, body=b'{"orderID": \xe9}', headers={"Content-Type": "application/json"}))
    r = run_logged(f"""
        import _vantrel as v
        e = v.Engine(exchange_type="polymarket", exchange_key="k", exchange_secret="c2VjcmV0",
                     exchange_passphrase="p", private_key={KEY!r}, clob_url={venue.url!r})
        try:
            e.submit_order(v.OrderRequest("555", v.Side.Yes, v.OrderSide.Buy, 10.0, 0.4, token_id="555"))
        except RuntimeError as err:
            print("refused", err)
    """, log="error")  # (the output is read as UTF-8: an invalid byte would fail the read)
    assert r.returncode == 0, r.stderr
    (phantom,) = lines_with(r.stdout, "POSSIBLE PHANTOM ORDER")
    assert "last read: '\\\"orderID\\\": \ufffd'" in phantom and 'body="{\\"orderID\\": \ufffd}"' in phantom
    (refused,) = lines_with(r.stdout, "refused ")
    assert refused == 'refused exchange error: polymarket order outcome unknown (200 OK): {"orderID": \ufffd}'


def test_neg_risk_difference_and_a_missing_version_are_logged_once(clob_venue, run_logged):
    venue = clob_venue
    venue.route("GET", "/version", resp(404, body="no such route"))  # a definite answer without a version
    venue.route("GET", "/neg-risk", resp(200, json={"neg_risk": True}))
    venue.route("POST", "/order", [resp(200, json={"success": True, "orderID": f"0x{i}"}) for i in range(1, 6)])
    r = run_logged(f"""
        import _vantrel as v
        e = v.Engine(exchange_type="polymarket", exchange_key="k", exchange_secret="c2VjcmV0",
                     exchange_passphrase="p", private_key={KEY!r}, clob_url={venue.url!r})
        for i in range(3):
            e.submit_order(v.OrderRequest("555", v.Side.Yes, v.OrderSide.Buy, 10.0 + i, 0.4, token_id="555"))
        e.submit_order(v.OrderRequest("556", v.Side.Yes, v.OrderSide.Buy, 10.0, 0.4, token_id="556", neg_risk=True))
        e.submit_order(v.OrderRequest("557", v.Side.Yes, v.OrderSide.Buy, 10.0, 0.4, token_id="557"))
        print("open", len(e.open_orders()))
    """, log="warn")
    assert r.returncode == 0, r.stderr
    assert "open 5" in r.stdout
    differs = lines_with(r.stdout, "polymarket: the order's neg_risk differs from the venue's, signing for the "
                                   "venue's exchange")
    assert len(differs) == 2 and all(" WARN " in l for l in differs)  # once per token that differs
    assert differs[0].endswith('token_id="555" requested=false venue=true')
    assert differs[1].endswith('token_id="557" requested=false venue=true')
    (version,) = lines_with(r.stdout, "polymarket: venue names no order version, signing version 2 orders")
    assert " WARN " in version and version.endswith('error="404 Not Found"')
    assert len(venue.requests_to("GET", "/version")) == 1
    assert all("timestamp" in p.json()["order"] for p in venue.requests_to("POST", "/order"))  # version 2
