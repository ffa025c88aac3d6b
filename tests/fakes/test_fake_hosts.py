"""The fake hosts themselves: what a reset leaves of the connections open at that moment."""
import http.client
from urllib.parse import urlsplit

import pytest

from fakes import resp


def connect(host):
    u = urlsplit(host.url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=10)


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def test_a_request_on_a_connection_older_than_the_reset_is_refused_and_takes_no_answer(fake_http):
    api = fake_http()
    api.route("GET", "/p", resp(200, body="before"))
    old = connect(api)
    assert get(old, "/p") == (200, b"before")

    api.reset()
    api.route("GET", "/p", [resp(200, body="first"), resp(200, body="second")])
    # A client that had sent its request before the reset: the connection is dropped, and
    # the answers scripted since are all still there for the clients that come after it.
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        get(old, "/p")
    new = connect(api)
    assert [get(new, "/p"), get(new, "/p")] == [(200, b"first"), (200, b"second")]
    assert [r.path for r in api.requests] == ["/p", "/p"]
    assert api.connections() == 1
    old.close()
    new.close()
