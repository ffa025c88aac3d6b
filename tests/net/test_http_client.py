"""The core's HTTPS client, through the test-only hook _vantrel_testing.http_probe.

Default hosts are reached inside the test namespace over verified TLS (fake_https);
the rest runs against plain-HTTP fakes on 127.0.0.1 (fake_http)."""
import os
import random
from http import HTTPStatus

import pytest
import trustme

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp


def probe(method, url, **kw):
    return vth.http_probe(method, url, **kw)


# ---------------------------------------------------------------------------
# Over TLS on the default hosts (namespace)


@pytest.mark.parametrize("host, port", [("api.elections.kalshi.com", 443), ("clob.polymarket.com", 443),
                                        ("stream.binance.com", 9443)])
def test_verified_tls_request_reaches_the_fake(fake_https, host, port):
    api = fake_https(host)
    api.route("POST", "/v1/orders", resp(201, json={"ok": True}, headers={"X-Reply": "yes"}))
    base = f"https://{host}" if port == 443 else f"https://{host}:{port}"
    status, headers, body = probe("POST", base + "/v1/orders?a=1&b=%20x",
                                  headers=[("Content-Type", "application/json"), ("X-Key", "k")],
                                  body='{"size":1}', credentials=True)
    assert status == 201
    assert ("x-reply", "yes") in headers
    assert body == '{"ok": true}'
    (req,) = api.requests
    assert (req.method, req.host, req.path, req.query) == ("POST", host, "/v1/orders", "a=1&b=%20x")
    assert req.headers["x-key"] == "k"
    assert req.headers["content-type"] == "application/json"
    assert req.json() == {"size": 1}


@pytest.mark.parametrize("case", ["other CA", "other name"])
def test_untrusted_certificate_fails_with_tls_error(netns, fake_http, tmp_path, case):
    certs = os.environ["VANTREL_NETNS_CERTS"]
    if case == "other CA":
        ca = trustme.CA()  # not the namespace's CA
        names = ["api.elections.kalshi.com"]
    else:
        ca = trustme.CA.from_pem(open(os.path.join(certs, "ca.pem"), "rb").read(),
                                 open(os.path.join(certs, "ca.key"), "rb").read())
        names = ["somewhere-else.example.org"]
    chain = tmp_path / "server.pem"
    ca.issue_cert(*names).private_key_and_cert_chain_pem.write_to_path(str(chain))
    foreign = fake_http(cert_chain=str(chain))
    foreign.route("GET", "/", resp(200, body="should not be reached"))
    port = foreign.url.rsplit(":", 1)[1]
    with pytest.raises(RuntimeError, match=r"^http error \(tls\): "):
        probe("GET", f"https://api.elections.kalshi.com:{port}/")
    assert foreign.requests == []


def test_credentials_refused_over_plain_http_to_a_named_host(fake_https, fake_http):
    plain = fake_http()
    port = plain.url.rsplit(":", 1)[1]
    with pytest.raises(RuntimeError, match=r"^http error \(bad_url\): request URL: credentials are sent over https only"):
        probe("GET", f"http://api.example.com:{port}/x", credentials=True)
    assert plain.requests == []
    # Without credentials the same request goes out (to the loopback fake).
    plain.route("GET", "/x", resp(200, body="fine"))
    assert probe("GET", f"http://api.example.com:{port}/x")[0] == 200


# ---------------------------------------------------------------------------
# Plain HTTP on 127.0.0.1


def test_redirect_policy(fake_http):
    f = fake_http()
    f.route("GET", "/from", resp(302, headers={"Location": "/to"}))
    f.route("GET", "/to", resp(200, body="arrived"))
    assert probe("GET", f.url + "/from", follow_redirects=True)[:3:2] == (200, "arrived")
    assert probe("GET", f.url + "/from")[0] == 302
    # A request carrying credentials is never redirected, whatever the policy.
    assert probe("GET", f.url + "/from", follow_redirects=True, credentials=True)[0] == 302
    assert len(f.requests_to("GET", "/to")) == 1
    # A redirect loop ends at the limit with an error.
    f.route("GET", "/loop", resp(302, headers={"Location": "/loop"}))
    with pytest.raises(RuntimeError, match=r"^http error"):
        probe("GET", f.url + "/loop", follow_redirects=True, max_redirects=3)
    assert len(f.requests_to("GET", "/loop")) == 4


@pytest.mark.parametrize("code", [200, 201, 204, 301, 400, 401, 403, 404, 409, 429, 500, 502, 503, 504])
def test_reason_phrases_match_the_standard_ones(code):
    assert vth.status_text(code) == f"{code} {HTTPStatus(code).phrase}"


@pytest.mark.parametrize("code", [299, 420, 599, 999])
def test_codes_without_a_phrase(code):
    assert vth.status_text(code) == f"{code} <unknown status code>"


def test_statuses_and_headers_come_back_unchanged(fake_http):
    f = fake_http()
    f.route("GET", "/s", resp(599, body="odd", headers={"Retry-After": "3"}))
    status, headers, body = probe("GET", f.url + "/s")
    assert (status, body) == (599, "odd")
    assert ("retry-after", "3") in headers


def test_time_outs_and_refused_connections(fake_http):
    f = fake_http()
    f.route("GET", "/slow", resp(200, body="late", delay=3.0))
    with pytest.raises(RuntimeError, match=r"^http error \(timeout\): "):
        probe("GET", f.url + "/slow", timeout_ms=200)
    # A dropped connection is a transport failure, not an answer.
    f.route("GET", "/drop", resp(disconnect=True))
    with pytest.raises(RuntimeError, match=r"^http error \((connect|other)\): "):
        probe("GET", f.url + "/drop")
    closed = fake_http()
    url = closed.url
    closed.stop()
    with pytest.raises(RuntimeError, match=r"^http error \(connect\): "):
        probe("GET", url + "/x")


def test_body_cap(fake_http):
    f = fake_http()
    f.route("GET", "/big", resp(200, body=b"x" * 1000))
    assert len(probe("GET", f.url + "/big", max_body=1000)[2]) == 1000
    with pytest.raises(RuntimeError, match=r"^http error \(too_large\): response body exceeds 999 bytes"):
        probe("GET", f.url + "/big", max_body=999)


def test_bodies_are_read_as_lossy_utf8(fake_http):
    f = fake_http()
    rng = random.Random(7)
    samples = [bytes(rng.choice([0x41, 0x80, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xED, 0xA0, 0xF0, 0x9F, 0x98,
                                 0xF4, 0x90, 0xFF, 0x00]) for _ in range(rng.randint(0, 24))) for _ in range(60)]
    answers = [resp(200, body=s) for s in samples]
    f.route("GET", "/b", answers)
    for s in samples:
        assert probe("GET", f.url + "/b")[2] == s.decode("utf-8", "replace")


def test_proxy_from_the_environment(fake_http, monkeypatch):
    proxy = fake_http()
    proxy.route("GET", "/via", resp(200, body="proxied"))
    monkeypatch.setenv("http_proxy", proxy.url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    # The name below is never resolved here: the request only reaches the proxy.
    status, _, body = probe("GET", "http://venue.invalid/via")
    assert (status, body) == (200, "proxied")
    (req,) = proxy.requests
    assert req.host == "venue.invalid"
