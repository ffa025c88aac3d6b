"""The core's HTTPS client, through the test-only hook _vantrel_testing.http_probe.

Default hosts are reached inside the test namespace over verified TLS (fake_https);
the rest runs against plain-HTTP fakes on 127.0.0.1 (fake_http)."""
import base64
import os
import random
from http import HTTPStatus

import pytest
import trustme

import _vantrel as vt
import _vantrel_testing as vth
from fakes import gzip_bomb, resp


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
        probe("GET", f"http://internal.example.com:{port}/x", credentials=True)
    assert plain.requests == []
    # Without credentials the same request goes out (to the loopback fake).
    plain.route("GET", "/x", resp(200, body="fine"))
    assert probe("GET", f"http://internal.example.com:{port}/x")[0] == 200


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


# (size the answer expands to, max_body, the error or None when it arrives whole); a
# max_body of 0 is the client's default cap of 10,000,000 bytes.
DECOMPRESSED = [
    (256 << 20, 0, "response body exceeds 10000000 bytes"),
    (10_000_001, 0, "response body exceeds 10000000 bytes"),
    (10_000_000, 0, None),
    (1 << 20, 1 << 20, None),
    (1 << 20, 1000, "response body exceeds 1000 bytes"),
]


@pytest.mark.parametrize("size, max_body, error", DECOMPRESSED)
def test_the_cap_holds_after_decompression(fake_http, size, max_body, error):
    f = fake_http()
    f.route("GET", "/z", gzip_bomb(size))
    if error is None:
        assert probe("GET", f.url + "/z", max_body=max_body)[2] == "\0" * size
    else:
        with pytest.raises(RuntimeError, match=r"^http error \(too_large\): " + error + "$"):
            probe("GET", f.url + "/z", max_body=max_body)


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


def test_credentials_over_plain_http_go_direct(fake_http, monkeypatch):
    venue, proxy = fake_http(), fake_http()
    venue.route("GET", "/orders", resp(200, body="direct"))
    proxy.route("GET", "/orders", resp(200, body="proxied"))
    monkeypatch.setenv("http_proxy", proxy.url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    assert probe("GET", venue.url + "/orders")[2] == "proxied"  # the proxy is in use
    key = [("X-Api-Key", "sk-7f3a")]
    assert probe("GET", venue.url + "/orders", headers=key, credentials=True)[2] == "direct"
    assert [r.headers.get("x-api-key") for r in proxy.requests] == [None]
    assert venue.requests[-1].headers["x-api-key"] == "sk-7f3a"


# ---------------------------------------------------------------------------
# User-info in the URL (sent by libcurl as Basic authentication)

# (user-info as written, the credentials of the Basic header)
USER_INFO = [("user:pa55@", "user:pa55"), ("TOKEN-9d@", "TOKEN-9d:"), ("user%3Apa55@", "user:pa55:")]


@pytest.mark.parametrize("user_info, basic", USER_INFO)
@pytest.mark.parametrize("host, sent", [("127.0.0.1", True), ("localhost", True), ("internal.example.com", False)])
def test_url_user_info_over_plain_http_only_to_loopback(fake_http, request, host, sent, user_info, basic):
    if host == "internal.example.com":
        request.getfixturevalue("netns")  # a name of the test namespace
    f = fake_http()
    f.route("GET", "/x", resp(200, body="in"))
    url = f"http://{user_info}{host}:{f.url.rsplit(':', 1)[1]}/x"
    if sent:
        assert probe("GET", url)[2] == "in"
        assert f.requests[0].headers["authorization"] == "Basic " + base64.b64encode(basic.encode()).decode()
    else:
        with pytest.raises(RuntimeError) as e:
            probe("GET", url)
        assert str(e.value) == ("http error (bad_url): request URL: a user name or password is sent over https only "
                                f"(http://{host} is not a loopback host)")
        assert "pa55" not in str(e.value) and "TOKEN" not in str(e.value)
        assert f.requests == []


def test_url_password_over_https(fake_https):
    api = fake_https("api.example.com")
    api.route("GET", "/x", resp(200, body="in"))
    assert probe("GET", "https://user:pa55@api.example.com/x")[2] == "in"
    assert api.requests[0].headers["authorization"] == "Basic " + base64.b64encode(b"user:pa55").decode()


# ---------------------------------------------------------------------------
# A client that guards its addresses (the feeds' clients of user-supplied URLs)


@pytest.mark.parametrize("host, message", [
    ("internal.example.com", "URL points to localhost"),  # a hosts-file name of loopback
    ("foo.localhost", "URL points to localhost"),  # resolved to loopback by libcurl itself
    ("127.0.0.1", "URL points to localhost"),
    ("127.0.0.7", "URL points to localhost"),
])
def test_guarded_client_refuses_the_address_it_would_reach(fake_http, request, host, message):
    if host == "internal.example.com":
        request.getfixturevalue("netns")
    f = fake_http()
    f.route("GET", "/x", resp(200, body="reached"))
    url = f"http://{host}:{f.url.rsplit(':', 1)[1]}/x"
    with pytest.raises(RuntimeError) as e:
        probe("GET", url, guard_addresses=True)
    assert str(e.value) == f"http error (bad_url): {message}"
    assert f.requests == []
    if host != "127.0.0.7":  # the fake listens on 127.0.0.1
        assert probe("GET", url)[2] == "reached"  # the same request, unguarded, lands


def test_guarded_client_reaches_other_addresses_and_takes_no_proxy(fake_https, fake_http, monkeypatch):
    api = fake_https("api.example.com")  # 198.51.100.1 in the namespace: a documentation address
    api.route("GET", "/p", resp(200, body="ok"))
    proxy = fake_http()
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY"):
        monkeypatch.setenv(name, proxy.url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    assert probe("GET", "https://api.example.com/p", guard_addresses=True)[2] == "ok"
    assert len(api.requests) == 1 and proxy.requests == []
