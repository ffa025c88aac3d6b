"""The URL guard as start_feed applies it: the guarded kinds refuse a URL that names the
local machine, a link-local address or a private network, or is not http(s), with the
guard's message as a ValueError, and a refusal registers nothing.

What the guard accepts is checked in tests/cpp/feeds (accepting starts a feed that
would poll)."""
import json

import pytest

LOCAL = "validation error: URL points to localhost"
MAPPED = "validation error: URL points to localhost (IPv6-mapped)"
LINK = "validation error: URL points to link-local address"
PRIVATE = "validation error: URL points to private network"

REFUSED = [
    ("http://LOCALHOST:8080/", LOCAL),
    ("http://localhost/price", LOCAL),
    ("http://127.0.0.1:9000/", LOCAL),
    ("http://127.0.0.2/", LOCAL),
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
