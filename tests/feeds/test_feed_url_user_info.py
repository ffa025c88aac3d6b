"""User-info in the URL of a feed that polls a user-given endpoint (`rest`,
`rest_json_path`, `chainlink`): libcurl sends it as Basic authentication, so it goes
only over https. Over plain http to a host that is not loopback nothing is sent;
inside the test namespace the neutral names reach a recording plain-HTTP fake on the
documentation address, which would see such a request. The "starting feed" log line
shows any feed URL as its scheme, host and port only, so no key in it reaches the log.
These tests skip outside the namespace."""
import base64
import json
import re

import pytest

from fakes import resp
from fakes.hosts import TEST_ADDRESS
from feed_support import wait_for

FEED_ADDRESS = "0x" + "ab" * 20
ANSWER_WORD = "0x" + "0" * 56 + "05f5e100"  # 100000000: 1.0 with 8 decimals

# (user-info as written in the URL, the Basic credentials libcurl makes of it)
SPELLINGS = [
    ("TOKEN-7c1d@", "TOKEN-7c1d:"),  # a token as the user name, as RPC URLs carry it
    ("user%3ASECRET-7c1d@", "user:SECRET-7c1d:"),  # an escaped colon stays in the name
    ("user:SECRET-7c1d@", "user:SECRET-7c1d"),
]


def route(fake, kind):
    """Scripts a good answer for `kind`; returns the method and path its requests use."""
    if kind == "chainlink":
        answer = {"jsonrpc": "2.0", "id": 1, "result": "0x" + "0" * 64 + ANSWER_WORD[2:] + "0" * 192}
        fake.route("POST", "/rpc", resp(200, json=answer))
        return "POST", "/rpc"
    fake.route("GET", "/p", resp(200, json={"price": 1.5, "a": 1.5}))
    return "GET", "/p"


def start(engine, kind, url):
    if kind == "rest":
        engine.start_feed("f", "rest", url=url, interval=0.02)
    elif kind == "rest_json_path":
        engine.start_feed("f", "rest_json_path", config_json=json.dumps({"url": url, "price_path": "a",
                                                                         "interval": 0.02}))
    else:
        engine.start_feed("f", "chainlink", config_json=json.dumps({"contract_address": FEED_ADDRESS,
                                                                    "rpc_url": url, "interval": 0.02}))


@pytest.mark.parametrize("kind", ["rest", "rest_json_path", "chainlink"])
@pytest.mark.parametrize("user_info, basic", SPELLINGS, ids=["token", "escaped-colon", "user-password"])
def test_user_info_never_goes_over_plain_http(engine, netns, fake_http, kind, user_info, basic):
    fake = fake_http(address=TEST_ADDRESS)
    method, path = route(fake, kind)
    start(engine, kind, f"http://{user_info}api.example.com:{fake.port}{path}")
    assert wait_for(lambda: engine.feed_metrics("f").error_count >= 2)
    m = engine.feed_metrics("f")
    assert m.last_error == ("request URL: a user name or password is sent over https only "
                            "(http://api.example.com is not a loopback host)")
    assert m.update_count == 0
    assert fake.requests == []
    # The same URL without user-info is polled: the fake records what would have been sent.
    engine.stop_feed("f")
    assert wait_for(lambda: not engine.is_feed_running("f"))
    start(engine, kind, f"http://api.example.com:{fake.port}{path}")
    assert fake.wait_for(lambda: len(fake.requests_to(method, path)) >= 1)
    assert "authorization" not in fake.requests[0].headers


@pytest.mark.parametrize("user_info, basic", SPELLINGS, ids=["token", "escaped-colon", "user-password"])
def test_user_info_goes_over_https_as_basic_authentication(engine, fake_https, user_info, basic):
    fake = fake_https("rpc.example.com")
    method, path = route(fake, "chainlink")
    start(engine, "chainlink", f"https://{user_info}rpc.example.com{path}")
    assert wait_for(lambda: engine.feed_metrics("f").update_count >= 1)
    req = fake.requests_to(method, path)[0]
    assert req.headers["authorization"] == "Basic " + base64.b64encode(basic.encode()).decode()


KEY = "KEY-7c1d"
# (feed type, its URL settings, the URL as the "starting feed" line shows it): keys ride
# in the path of hosted nodes ("/v2/KEY"), the query, the user-info or the fragment
LOGGED = [
    ("rest", {"url": f"https://user:{KEY}@prices.invalid/p?apikey={KEY}"}, "https://prices.invalid"),
    ("rest_json_path", {"url": f"https://{KEY}@prices.invalid:8443/v1/{KEY}/q#{KEY}", "price_path": "a"},
     "https://prices.invalid:8443"),
    ("chainlink", {"contract_address": FEED_ADDRESS, "rpc_url": f"https://eth-mainnet.invalid/v2/{KEY}"},
     "https://eth-mainnet.invalid"),
    ("mempool", {"rpc_url": f"https://rpc.invalid:8545/{KEY}"}, "https://rpc.invalid:8545"),
    ("calendar", {"api_url": f"https://calendar.invalid/events?token={KEY}"}, "https://calendar.invalid"),
    ("robinhood", {"symbols": ["BTC-USD"], "api_url": f"https://trading.invalid/{KEY}/api/v1"},
     "https://trading.invalid"),
    ("ibkr", {"conids": ["1"], "api_url": f"https://gw.invalid/{KEY}/v1/api"}, "https://gw.invalid"),
    # A URL that libcurl cannot read (an unguarded base URL) shows nothing of itself.
    ("ibkr", {"conids": ["1"], "api_url": f"https://TO KEN@h.invalid/{KEY}"}, "[redacted]"),
]


@pytest.mark.parametrize("kind, config, shown", LOGGED, ids=[f"{k}-{i}" for i, (k, _, _) in enumerate(LOGGED)])
def test_starting_feed_line_shows_scheme_host_and_port_only(netns, run_logged, kind, config, shown):
    start = (f"e.start_feed('f', 'rest', url={config['url']!r}, interval=3600)" if kind == "rest" else
             f"e.start_feed('f', {kind!r}, config_json={json.dumps(config)!r}, interval=3600)")
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine()
        {start}
        e.stop_feeds()
    """, log="debug")
    assert r.returncode == 0, r.stderr
    (line,) = [l for l in r.stdout.splitlines() if "_vantrel::feeds: starting feed" in l]
    assert re.search(r'url: (Some\()?"' + re.escape(shown) + '"', line), line
    # No log line of the run carries the key, however the URL held it.
    assert "7c1d" not in r.stdout + r.stderr, r.stdout
