"""The core's WebSocket client, through the test-only hook _vantrel_testing.ws_probe,
against the WSS fakes of the test namespace (and a plain ws:// fake on loopback)."""
import socket
import threading

import pytest
import trustme

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp

BINANCE = "wss://stream.binance.com:9443/stream?streams=btcusdt@trade/btcusdt@bookTicker"


class Background:
    """Runs ws_probe on a thread so the test can act on the fake meanwhile."""

    def __init__(self, *args, **kw):
        self.result = None
        self.t = threading.Thread(target=self._run, args=args, kwargs=kw)
        self.t.start()

    def _run(self, *args, **kw):
        self.result = vth.ws_probe(*args, **kw)

    def join(self):
        self.t.join(30)
        assert not self.t.is_alive()
        return self.result


def test_session_with_headers_subscription_and_pushes(fake_https):
    ws = fake_https("stream.binance.com").websocket("/stream")
    ws.on_connect = [{"hello": 1}]
    ws.answer({"method": "SUBSCRIBE"}, lambda m: {"result": None, "id": 7}, b"\x00\x01bin")
    out = vth.ws_probe(BINANCE, headers=[("X-Api-Key", "k")],
                       actions=[("read", "5000"), ("send", '{"method":"SUBSCRIBE","id":7}'),
                                ("read", "5000"), ("read", "5000"), ("send", "not json"), ("close", "1000")])
    assert out == [("connected", ""), ("text", '{"hello": 1}'), ("ok", ""), ("text", '{"result": null, "id": 7}'),
                   ("binary", "\x00\x01bin"), ("ok", ""), ("ok", "")]
    (hs,) = ws.handshakes
    assert (hs.host, hs.path, hs.query) == ("stream.binance.com", "/stream", "streams=btcusdt@trade/btcusdt@bookTicker")
    assert hs.headers["x-api-key"] == "k"
    assert hs.headers["host"] == "stream.binance.com:9443"
    assert ws.received == ['{"method":"SUBSCRIBE","id":7}', "not json"]
    assert ws.wait_for(lambda: ws.open_count() == 0)


def test_server_pings_are_answered_while_reading(fake_https):
    ws = fake_https("advanced-trade-ws.coinbase.com").websocket("/")
    bg = Background("wss://advanced-trade-ws.coinbase.com", actions=[("read", "10000"), ("ping", "mine")])
    assert ws.wait_for(lambda: ws.open_count() == 1)
    ws.ping(b"heartbeat")
    assert ws.wait_for(lambda: ws.pongs == [b"heartbeat"])
    ws.push("after the ping")
    assert bg.join() == [("connected", ""), ("text", "after the ping"), ("ok", "")]
    assert ws.wait_for(lambda: ws.pings == [b"mine"])


# The same ends of a read, one message at a time or through a read loop.
READS = [("read", "0"), ("read_each", "1000:0")]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("act, expected", [
    (lambda ws: ws.close(4001, b"bye"), "closed: closed by the peer (4001 bye)"),
    (lambda ws: ws.drop(), "connect: read: connection lost: "),
])
def test_peer_close_and_lost_connection_end_the_read(fake_https, act, expected, read):
    ws = fake_https("ws-subscriptions-clob.polymarket.com").websocket("/ws/market")
    bg = Background("wss://ws-subscriptions-clob.polymarket.com/ws/market", actions=[read])
    assert ws.wait_for(lambda: ws.open_count() == 1)
    act(ws)
    out = bg.join()
    assert out[0] == ("connected", "")
    assert out[1][0] == "error" and out[1][1].startswith(expected), out


@pytest.mark.parametrize("read, idle", [(("read", "150"), ("read", "0")), (("read_each", "5:150"), ("read_each", "5:0"))])
def test_idle_timeout_and_stop_signal(fake_https, read, idle):
    fake_https("stream.data.alpaca.markets").websocket("/v2/iex")
    out = vth.ws_probe("wss://stream.data.alpaca.markets/v2/iex", actions=[read])
    assert out == [("connected", ""), ("error", "timeout: read: timed out")]
    out = vth.ws_probe("wss://stream.data.alpaca.markets/v2/iex", actions=[idle], stop_after_ms=150)
    assert out == [("connected", ""), ("error", "stopped: read: stopped")]


def test_pings_restart_the_idle_limit(fake_https):
    # The read may wait 1 s without hearing anything; pings every 0.1 s for 2.5 s
    # keep it waiting, and the message that follows is read.
    import time
    ws = fake_https("stream.data.alpaca.markets").websocket("/v2/iex")
    bg = Background("wss://stream.data.alpaca.markets/v2/iex", actions=[("read", "1000")])
    assert ws.wait_for(lambda: ws.open_count() == 1)
    for _ in range(25):
        ws.ping(b"hb")
        time.sleep(0.1)
    ws.push("after the pings")
    assert bg.join() == [("connected", ""), ("text", "after the pings")]
    assert len(ws.pongs) == 25


@pytest.mark.parametrize("read", [("read", "5000"), ("read_each", "2:5000")])
def test_message_size_limit(fake_https, read):
    ws = fake_https("stream.binance.com").websocket("/ws")
    ws.on_connect = ["small", "x" * 2000, "after"]
    out = vth.ws_probe("wss://stream.binance.com:9443/ws", actions=[read, read], max_message=1000)
    assert out[:2] == [("connected", ""), ("text", "small")]
    assert len(out) == 3 and out[2][0] == "error" and out[2][1].startswith("too_large: "), out


def test_read_loop_hands_over_a_burst_in_order(fake_https):
    # Sent back to back, so that many arrive in one network read: messages around the
    # sizes where reads are cut (the WebSocket layer's 1536-byte pieces, the 64 KiB
    # transport buffer and message pieces), and a binary one.
    sizes = [1, 1535, 1536, 1537, 3000, 65535, 65536, 65537, 200_000, 0, 7]
    texts = [f"{i}:" + chr(ord("a") + i) * n for i, n in enumerate(sizes)]
    burst = texts[:4] + [b"\x00\x01bin" * 300] + texts[4:]
    ws = fake_https("stream.binance.com").websocket("/ws")
    ws.on_connect = burst + ["read alone"]
    out = vth.ws_probe("wss://stream.binance.com:9443/ws",
                       actions=[("read_each", f"{len(burst)}:5000"), ("read", "5000"), ("close", "1000")])
    expected = [("binary", m.decode("latin-1")) if isinstance(m, bytes) else ("text", m) for m in burst]
    assert out[0] == ("connected", "")
    assert [(k, len(d)) for k, d in out[1:-2]] == [(k, len(d)) for k, d in expected]
    assert out[1:-2] == expected
    # The loop ended where it was told to: the next read gets the next message.
    assert out[-2:] == [("text", "read alone"), ("ok", "")]


def test_read_loop_answers_pings_between_messages(fake_https):
    ws = fake_https("advanced-trade-ws.coinbase.com").websocket("/")
    bg = Background("wss://advanced-trade-ws.coinbase.com", actions=[("read_each", "2:10000")])
    assert ws.wait_for(lambda: ws.open_count() == 1)
    ws.push("one")
    ws.ping(b"between")
    assert ws.wait_for(lambda: ws.pongs == [b"between"])
    ws.push("two")
    assert bg.join() == [("connected", ""), ("text", "one"), ("text", "two")]


def test_declined_upgrade_reports_the_status(fake_https):
    api = fake_https("api.coinbase.com")
    api.route("GET", "/not-a-socket", resp(403, body="no"))
    out = vth.ws_probe("wss://api.coinbase.com/not-a-socket")
    assert out == [("error", "handshake: upgrade declined: 403 Forbidden")]


def test_declined_upgrade_with_a_reason_that_is_not_utf8():
    # A bare server whose status line carries a byte that is no UTF-8 (HTTP allows it).
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]

    def answer():
        conn, _ = server.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 403 Verboten \xe9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    t = threading.Thread(target=answer, daemon=True)
    t.start()
    try:
        out = vth.ws_probe(f"ws://127.0.0.1:{port}/", connect_timeout_ms=5000)
    finally:
        t.join(5)
        server.close()
    assert out == [("error", "handshake: upgrade declined: 403 Verboten \ufffd")]


def test_certificate_of_another_ca_fails(netns, fake_http, tmp_path):
    chain = tmp_path / "server.pem"
    trustme.CA().issue_cert("stream.binance.com").private_key_and_cert_chain_pem.write_to_path(str(chain))
    foreign = fake_http(cert_chain=str(chain))
    ws = foreign.websocket("/ws")
    port = foreign.url.rsplit(":", 1)[1]
    out = vth.ws_probe(f"wss://stream.binance.com:{port}/ws")
    assert len(out) == 1 and out[0][0] == "error" and out[0][1].startswith("tls: "), out
    assert ws.connections == 0


def test_plain_ws_on_loopback_and_bad_urls(fake_http):
    f = fake_http()
    ws = f.websocket("/feed")
    ws.answer("ping?", "pong!")
    url = f.url.replace("http://", "ws://") + "/feed"
    assert vth.ws_probe(url, actions=[("send", "ping?"), ("read", "5000")]) == [
        ("connected", ""), ("ok", ""), ("text", "pong!")]
    assert vth.ws_probe("http://127.0.0.1:1/x") == [("error", 'bad_url: unsupported WebSocket URL scheme "http"')]
    closed = fake_http()
    dead = closed.url.replace("http://", "ws://")
    closed.stop()
    out = vth.ws_probe(dead + "/x")
    assert out[0][0] == "error" and out[0][1].startswith("connect: connect: "), out


@pytest.mark.parametrize("header, refused", [
    (("X-Api-Key", "k\r\nX-Injected: 1"), "X-Api-Key"),
    (("X-Api-Key", "k\nX-Injected: 1"), "X-Api-Key"),
    (("X-Api-Key", "k\rX"), "X-Api-Key"),
    (("X-Api-Key", "k\x00"), "X-Api-Key"),
    (("X-Api\r\nKey", "k"), "X-Api\r\nKey"),
    (("", "k"), ""),
])
def test_headers_that_cannot_travel_as_one_line_are_refused(fake_https, header, refused):
    # As the HTTPS client does: refused before anything reaches the server.
    ws = fake_https("stream.binance.com").websocket("/stream")
    out = vth.ws_probe(BINANCE, headers=[("X-Ok", "fine\tvalue"), header], actions=[("read", "100")])
    assert out == [("error", "other: invalid header: " + refused)]
    assert ws.connections == 0
    # A tab is allowed in a value.
    ws.on_connect = ["hi"]
    assert vth.ws_probe(BINANCE, headers=[("X-Ok", "fine\tvalue")], actions=[("read", "5000")]) == [
        ("connected", ""), ("text", "hi")]
    assert ws.handshakes[-1].headers["x-ok"] == "fine\tvalue"
