"""What a peer or a name puts in a log line stays inside that line, and short: a
stream's hostile first message and a feed name with a line break, read from the log
of a child process. These tests skip outside the namespace."""
import pytest

from ws_support import LoggedFeed

HOST = "advanced-trade-ws.coinbase.com"
FORGED = "2025-01-01T00:00:00.000000Z ERROR _vantrel::engine: FORGED"
SUBSCRIBED = {"channel": "subscriptions", "events": [{"subscriptions": {"ticker": ["BTC-USD"]}}]}


def forged_lines(feed):
    return [l for l in feed.lines if l.startswith(FORGED[:27])]


def test_hostile_first_message_is_escaped_and_cut(fake_https):
    hostile = "\n" + FORGED + "\r\n" + "x" * 200_000
    fake_https(HOST).websocket("/").answer({"type": "subscribe"}, hostile)
    feed = LoggedFeed("cb", "coinbase", config={"product_ids": ["BTC-USD"]})
    try:
        # Every attempt reads the same reply: each logs one bounded line.
        lines = feed.wait_lines("coinbase feed: failed to parse subscription response", 3)
        feed.stop()
    finally:
        feed.close()
    assert forged_lines(feed) == []
    assert all("FORGED" not in l or "failed to parse subscription response" in l for l in feed.lines)
    # The message escaped, its first 500 bytes so written, and its length.
    kept = ("\\n" + FORGED + "\\r\\n" + "x" * 200_000)[:500]
    for line in lines:
        assert " WARN _vantrel::feeds::coinbase: coinbase feed: failed to parse subscription response" in line
        assert line.split(" raw=", 1)[1] == kept + f"...[{len(hostile)} bytes]"
        assert len(line) < 2048


@pytest.mark.parametrize("name", ["cb\n" + FORGED, "cb\r" + FORGED + "\n"], ids=["lf", "cr"])
def test_feed_name_with_a_line_break_stays_in_its_line(fake_https, name):
    fake_https(HOST).websocket("/", on_connect=[SUBSCRIBED])  # then silence: the idle timeout
    feed = LoggedFeed(name, "coinbase", config={"product_ids": ["BTC-USD"]})
    try:
        (line, *_) = feed.wait_lines("idle timeout (60s), reconnecting", 1)
        feed.stop()
    finally:
        feed.close()
    escaped = name.replace("\r", "\\r").replace("\n", "\\n")
    assert f"coinbase feed '{escaped}': idle timeout (60s), reconnecting" in line
    assert forged_lines(feed) == []
    assert all(l[:4].isdigit() for l in feed.lines if not l.startswith("METRICS "))
