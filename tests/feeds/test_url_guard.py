"""The URL guard as start_feed applies it: the guarded kinds refuse a URL that names the
local machine, a link-local address or a private network, or is not http(s), with the
guard's message as a ValueError, and a refusal registers nothing. A name that passes
that check but leads to such an address is refused when the feed connects.

What the guard accepts is checked in tests/cpp/net (accepting starts a feed that
would poll)."""
import json
import time

import pytest

from fakes import resp
from feed_support import wait_for


LOCAL = "validation error: URL points to localhost"
MAPPED = "validation error: URL points to localhost (IPv6-mapped)"
LINK = "validation error: URL points to link-local address"
PRIVATE = "validation error: URL points to private network"

REFUSED = [
    ("http://LOCALHOST:8080/", LOCAL),
    ("http://localhost/price", LOCAL),
    ("http://127.0.0.1:9000/", LOCAL),
    ("http://127.0.0.2/", LOCAL),
    ("http://127.0.0.1./", LOCAL),
    ("http://0x7f.1/", LOCAL),
    ("http://2130706433/", LOCAL),
    ("http://0.0.0.0/", LOCAL),
    ("https://[::1]/", LOCAL),
    ("http://[::]/", LOCAL),
    ("http://[::ffff:127.0.0.1]/", MAPPED),
    ("http://[::ffff:7f00:1]/", MAPPED),
    ("http://[fe80::1]/", LINK),
    ("http://169.254.169.254/latest/meta-data/", LINK),
    ("http://[::ffff:a9fe:a9fe]/", LINK),
    ("http://10.1.2.3/", PRIVATE),
    ("http://172.16.0.1/", PRIVATE),
    ("http://172.31.255.255/", PRIVATE),
    ("http://192.168.1.1/", PRIVATE),
    ("http://[fd00::1]/", PRIVATE),
    ("http://[::ffff:192.168.0.1]/", PRIVATE),
    # Hosts in other scripts, judged by the ASCII form a connection would use.
    ("http://\uff11\uff12\uff17.0.0.1:8080/", LOCAL),
    ("http://127\u30020\u30020\u30021/", LOCAL),
    ("http://\u2460\u2461\u2466.0.0.1/", LOCAL),
    ("http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/", LOCAL),
    ("http://\uff11\uff16\uff19.\uff12\uff15\uff14.\uff11\uff16\uff19.\uff12\uff15\uff14/latest/meta-data/", LINK),
    ("http://\uff11\uff10.0.0.1/", PRIVATE),
    ("http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/", LOCAL),
    ("http://x%E9y.com/", "validation error: Invalid URL: invalid international domain name"),
    ("ftp://a/", "validation error: Unsupported URL scheme: ftp"),
    ("wss://a/", "validation error: Unsupported URL scheme: wss"),
]


def start(engine, kind, url):
    """Starts a feed of a guarded kind with `url` in its guarded field."""
    if kind == "rest":
        engine.start_feed("g", "rest", url=url)
    elif kind == "rest_json_path":
        engine.start_feed("g", kind, config_json=json.dumps({"url": url}))
    elif kind == "chainlink":
        engine.start_feed("g", kind, config_json=json.dumps({"contract_address": "0x1", "rpc_url": url}))
    elif kind == "mempool":
        engine.start_feed("g", kind, config_json=json.dumps({"rpc_url": url}))
    else:
        engine.start_feed("g", kind, config_json=json.dumps({"api_url": url}))


@pytest.mark.parametrize("url, message", REFUSED)
def test_rest_refuses(engine, url, message):
    with pytest.raises(ValueError) as e:
        engine.start_feed("g", "rest", url=url, interval=3600.0)
    assert str(e.value) == message
    assert engine.feed_snapshot("g") is None
    assert engine.feed_metrics("g") is None
    assert engine.is_feed_running("g") is False


@pytest.mark.parametrize("kind", ["rest", "rest_json_path", "chainlink", "mempool", "calendar"])
def test_every_guarded_field(engine, kind):
    with pytest.raises(ValueError) as e:
        start(engine, kind, "http://169.254.169.254/")
    assert str(e.value) == LINK
    assert engine.all_feed_snapshots() == {}


@pytest.mark.parametrize("url", ["", "not a url", "example.com/price", "http://"])
def test_unparsable(engine, url):
    with pytest.raises(ValueError) as e:
        engine.start_feed("g", "rest", url=url)
    assert str(e.value).startswith("validation error: Invalid URL: ")
    assert engine.all_feed_snapshots() == {}


# Names that pass the text check but lead to loopback: a hosts-file name of the test
# namespace, and a *.localhost name, which libcurl resolves to loopback by itself.
ALIAS = "internal.example.com"


@pytest.mark.parametrize("host", [ALIAS, "foo.localhost"])
@pytest.mark.parametrize("kind", ["rest", "rest_json_path", "chainlink", "mempool"])
def test_address_connected_to_is_checked(engine, fake_https, fast_waits, kind, host):
    alias = fake_https(ALIAS)  # would answer, were it reached
    for method in ("GET", "POST"):
        alias.route(method, "/p", resp(200, json={"price": 1.0, "result": "0x1"}))
    start(engine, kind, f"https://{host}/p")  # the text check lets the name pass
    assert wait_for(lambda: engine.feed_metrics("g").error_count >= 2)
    m = engine.feed_metrics("g")
    assert (m.last_error, m.update_count) == ("URL points to localhost", 0)
    assert alias.requests == []


def test_calendar_refresh_checks_the_address(engine, fake_https, fast_waits):
    alias = fake_https(ALIAS)
    now = time.time()
    alias.route("GET", "/events", resp(200, json=[{"name": "CPI", "type": "cpi", "timestamp": now + 86400}]))
    engine.start_feed("g", "calendar", config_json=json.dumps({
        "events_json": json.dumps([{"name": "NFP", "type": "nfp", "timestamp": now + 5 * 86400}]),
        "api_url": f"https://{ALIAS}/events"}))
    # Each turn tries the refresh first, then publishes from the list it holds.
    assert wait_for(lambda: engine.feed_metrics("g").update_count >= 3)
    assert engine.feed_snapshot("g").source == "calendar:NFP"
    assert alias.requests == []
