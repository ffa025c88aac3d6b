"""The Coinbase feed end to end, against a fake Advanced Trade stream on
advanced-trade-ws.coinbase.com inside the test namespace. The subscriptions are
compared with what the venue's own stream client (coinbase-advanced-py, pinned in the
test extra) sends to the same fake, their tokens verified with `cryptography`. These
tests skip outside the namespace."""
import json
import re
import time

import pytest
from coinbase.websocket import WSClient

from coinbase_jwt import p256_key, pkcs8_pem, sec1_pem, verify_es256
from feed_support import wait_for
from ws_support import LoggedFeed, delays, start_on

HOST = "advanced-trade-ws.coinbase.com"
SUBSCRIBED = {"channel": "subscriptions", "events": [{"subscriptions": {"ticker": ["BTC-USD", "ETH-USD"]}}]}
@pytest.fixture
def ws(fake_https):
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe"}, SUBSCRIBED)
    return w



def tick(product_id=None, **values):
    t = dict(values)
    if product_id is not None:
        t["product_id"] = product_id
    return t


def ticker_message(*tickers, event_type="update"):
    return {"channel": "ticker", "client_id": "", "timestamp": "2024-01-01T00:00:00Z", "sequence_num": 3,
            "events": [{"type": event_type, "tickers": list(tickers)}]}


def start(engine, ws, products=("BTC-USD", "ETH-USD"), key="", secret=""):
    return start_on(engine, ws, "cb", "coinbase",
                    config_json=json.dumps({"product_ids": list(products), "api_key": key, "api_secret": secret}))


def streaming(engine, ws, **kw):
    name = start(engine, ws, **kw)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    return name


KEY_NAME = "organizations/0f3a/apiKeys/7c1d"
KEY = p256_key()


def client_subscriptions(ws, products, key_name=None, pem=None):
    """The frames the venue's own stream client sends to the fake to subscribe to the
    ticker and heartbeat channels of `products` (with a key when given)."""
    before = len(ws.received)
    client = WSClient(api_key=key_name, api_secret=pem, on_message=lambda message: None, retry=False)
    client.open()
    try:
        client.subscribe(list(products), ["ticker", "heartbeats"])
        assert ws.wait_for(lambda: len(ws.received) == before + 2)
    finally:
        client.close()
    return [json.loads(text) for text in ws.received[before:]]


def token_claims(frame):
    """The frame's token verified against the key's public half: (header, claims)."""
    header, claims = verify_es256(frame.pop("jwt"), KEY.public_key())
    assert re.fullmatch(r"[0-9a-f]{32,}", header.pop("nonce"))
    assert type(claims["nbf"]) is int and claims.pop("exp") - claims["nbf"] == 120
    return dict(sorted(header.items())), claims


# (the feed's api_key and api_secret, the client's key name and key) of each case
CREDENTIALS = {
    "no credentials": ("", "", None, None),
    "SEC1 key as the venue issues it": (KEY_NAME, sec1_pem(KEY), KEY_NAME, sec1_pem(KEY)),
    "PKCS#8 key": (KEY_NAME, pkcs8_pem(KEY), KEY_NAME, pkcs8_pem(KEY)),
}


@pytest.mark.filterwarnings("ignore:ssl:DeprecationWarning")
@pytest.mark.parametrize("key, secret, client_key, client_pem", CREDENTIALS.values(), ids=CREDENTIALS.keys())
def test_subscriptions_match_the_official_client(engine, ws, key, secret, client_key, client_pem):
    products = ("BTC-USD", "ETH-USD")
    name = start(engine, ws, products=products, key=key, secret=secret)
    assert ws.wait_for(lambda: len(ws.received) == 2)
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    ours = [json.loads(text) for text in ws.received[:2]]
    assert ws.received[0] == json.dumps(ours[0], separators=(",", ":"))  # written compactly
    theirs = client_subscriptions(ws, products, client_key, client_pem)
    for our, their in zip(ours, theirs):
        if key:
            our_header, our_claims = token_claims(our)
            their_header, their_claims = token_claims(their)
            assert our_header == their_header == {"alg": "ES256", "kid": KEY_NAME, "typ": "JWT"}
            assert abs(our_claims.pop("nbf") - their_claims.pop("nbf")) <= 5
            assert our_claims == their_claims == {"sub": KEY_NAME, "iss": "cdp"}
        # The same members in the same order: no retired "api_key", "timestamp" or
        # "signature", and the token only with a key.
        assert list(our.items()) == list(their.items())
    assert [f["channel"] for f in ours] == ["ticker", "heartbeats"]
    assert secret == "" or all(secret not in text for text in ws.received)


@pytest.mark.parametrize("key, secret", [
    (KEY_NAME, ""),
    ("", sec1_pem(KEY)),
    (KEY_NAME, "a-legacy-hmac-secret-NEVER-LOG"),
])
def test_incomplete_or_unusable_credentials_subscribe_without_a_token(key, secret, fake_https):
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe"}, SUBSCRIBED)
    feed = LoggedFeed("cb", "coinbase", config={"product_ids": ["BTC-USD"], "api_key": key, "api_secret": secret},
                      scale=1.0)
    try:
        assert w.wait_for(lambda: len(w.received) == 2)
        feed.wait_lines("coinbase feed: connected and subscribed", 1)
        warnings = feed.matching("WARN _vantrel::feeds::coinbase:")
        feed.stop()
    finally:
        feed.close()
    assert [sorted(json.loads(text)) for text in w.received] == [["channel", "product_ids", "type"]] * 2
    assert len(warnings) == 1 and "subscribing without credentials" in warnings[0]
    assert all(secret[10:40] not in line for line in feed.lines if secret)


def test_tickers_update_per_product_and_feed_entries(engine, ws):
    name = streaming(engine, ws)
    assert engine.feed_snapshot(name).timestamp == 0.0
    assert engine.feed_age(name) is None
    ws.push(ticker_message(
        tick("BTC-USD", type="ticker", price="65000.5", volume_24_h="1234.5", low_24_h="1", best_bid="65000.4",
             best_ask="65000.6", best_bid_quantity="0.5"),
        tick("ETH-USD", price="3500", volume_24_h="999", best_bid="3499.9", best_ask="3500.1")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    snaps = engine.all_feed_snapshots()
    btc, eth, feed = snaps[f"{name}:BTC-USD"], snaps[f"{name}:ETH-USD"], snaps[name]
    assert (btc.price, btc.bid, btc.ask, btc.volume_24h, btc.source) == \
        (65000.5, 65000.4, 65000.6, 1234.5, "coinbase:BTC-USD")
    assert (eth.price, eth.bid, eth.ask, eth.volume_24h, eth.source) == (3500.0, 3499.9, 3500.1, 999.0,
                                                                        "coinbase:ETH-USD")
    # The feed's own entry is the first configured product's, whole: never ETH's price
    # beside BTC's quote, whichever ticked last.
    assert (feed.price, feed.bid, feed.ask, feed.volume_24h, feed.source, feed.timestamp) == \
        (btc.price, btc.bid, btc.ask, btc.volume_24h, btc.source, btc.timestamp)
    # Every write is stamped, so the feed's age tells how fresh it is.
    assert feed.timestamp > 0.0 and btc.timestamp > 0.0
    assert 0.0 <= engine.feed_age(name) < 60.0
    assert engine.feed_metrics(name).last_update_time == eth.timestamp  # the ticker accepted last

    # A product that was not subscribed gets no entry and changes nothing.
    ws.push(ticker_message(tick("SOL-USD", price="150", best_bid="149", best_ask="151")))
    ws.push(ticker_message(tick("BTC-USD", price="65001")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    assert f"{name}:SOL-USD" not in engine.all_feed_snapshots()
    assert engine.feed_snapshot(name).price == 65001.0
    # ETH ticks on: its own entry moves, the feed's stays BTC's.
    ws.push(ticker_message(tick("ETH-USD", price="1500.1", best_bid="1500", best_ask="1500.2")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 4)
    assert engine.feed_snapshot(f"{name}:ETH-USD").price == 1500.1
    feed = engine.feed_snapshot(name)
    assert (feed.price, feed.bid, feed.ask, feed.source) == (65001.0, 65000.4, 65000.6, "coinbase:BTC-USD")


def test_disconnect_resubscribes_and_stop(engine, ws):
    name = streaming(engine, ws)
    ws.push(ticker_message(tick("BTC-USD", price="100")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    ws.drop()
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    m = engine.feed_metrics(name)
    assert m.error_count == 1 and m.last_error
    # A new connection subscribes again and streams.
    assert ws.wait_for(lambda: ws.connections == 2 and len(ws.received) == 4)
    assert [json.loads(text)["channel"] for text in ws.received[2:]] == ["ticker", "heartbeats"]
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    ws.push(ticker_message(tick("BTC-USD", price="101")))
    assert wait_for(lambda: engine.feed_snapshot(name).price == 101.0)
    ws.close(1001)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 2)
    assert engine.feed_metrics(name).error_count == 1  # a close frame is no error
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_metrics(name).is_connected is False


# (first ticker, second ticker, K1 entry after both as (price, bid, ask, volume)) of one product
TICKERS = [
    # Inserted: a missing (or unreadable) bid or ask is none yet, 0; any volume is stored.
    (tick("BTC-USD", price="10"), None, (10.0, 0.0, 0.0, 0.0)),
    (tick("BTC-USD", price="1e1", best_bid="abc", best_ask="11"), None, (10.0, 0.0, 11.0, 0.0)),
    # A best price of 0 (or below) is an emptied side: no quote.
    (tick("BTC-USD", price="10", best_bid="0", best_ask="-1", volume_24_h="-5"), None, (10.0, 0.0, 0.0, -5.0)),
    (tick("BTC-USD", price="10", best_bid="9", best_ask="11", volume_24_h="7"),
     tick("BTC-USD", price="12", best_bid="0", best_ask="-3", volume_24_h="0"), (12.0, 0.0, 0.0, 7.0)),
    (tick("BTC-USD", price="21960", best_bid="21959", best_ask="21961", volume_24_h="7"),
     tick("BTC-USD", price="21960", best_bid="21959", best_ask="0"), (21960.0, 21959.0, 0.0, 7.0)),
    # Updated: a side the ticker leaves out keeps its value; volume only when above zero.
    (tick("BTC-USD", price="10", best_bid="9", best_ask="11", volume_24_h="7"),
     tick("BTC-USD", price="12"), (12.0, 9.0, 11.0, 7.0)),
    (tick("BTC-USD", price="10", best_bid="9", best_ask="11", volume_24_h="7"),
     tick("BTC-USD", price="12", best_bid="11.5", best_ask="12.5", volume_24_h="8"), (12.0, 11.5, 12.5, 8.0)),
]


@pytest.mark.parametrize("first, second, expected", TICKERS)
def test_ticker_entries(engine, ws, first, second, expected):
    name = streaming(engine, ws)
    sent = [t for t in (first, second) if t]
    for t in sent:
        ws.push(ticker_message(t))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == len(sent))
    s = engine.feed_snapshot(f"{name}:BTC-USD")
    assert (s.price, s.bid, s.ask, s.volume_24h) == expected
    feed = engine.feed_snapshot(name)  # BTC-USD is the first product: the feed's entry is a copy
    assert (feed.price, feed.bid, feed.ask, feed.volume_24h) == expected


def test_feed_entry_waits_for_the_first_product(engine, ws):
    # Until the first configured product ticks, the feed's own entry keeps the
    # manager's zeros: another product's values never stand in for it.
    name = streaming(engine, ws)
    ws.push(ticker_message(tick("ETH-USD", price="3500", best_bid="3499", best_ask="3501")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    feed = engine.feed_snapshot(name)
    assert (feed.price, feed.bid, feed.ask, feed.source) == (0.0, 0.0, 0.0, "")
    assert engine.feed_snapshot(f"{name}:ETH-USD").price == 3500.0


def nested(depth):
    """A ticker message with an unknown member nested so that the deepest array
    is `depth` levels down (the message object itself being the first)."""
    return ('{"channel": "ticker", "x": ' + "[" * (depth - 1) + "]" * (depth - 1) +
            ', "events": [{"tickers": [{"product_id": "BTC-USD", "price": "10", "best_bid": "9", "best_ask": "11",'
            ' "volume_24_h": "5"}]}]}')


# Messages that update nothing: skipped tickers, other channels, unreadable messages.
SKIPPED = [
    ticker_message(tick("BTC-USD", price="0")),
    ticker_message(tick("BTC-USD", price="-5")),
    ticker_message(tick("BTC-USD", price="abc")),
    ticker_message(tick("BTC-USD", best_bid="1")),  # no price
    ticker_message(tick("BTC-USD", price="10", best_bid="nan")),
    ticker_message(tick("BTC-USD", price="10", volume_24_h="inf")),
    ticker_message(tick(None, price="10")),  # no product id
    ticker_message(tick("BTC-USD", price=10)),  # a number where text is read: unreadable
    ticker_message(tick("BTC-USD", price="10"), event_type=5),
    {"channel": "heartbeats", "events": [{"tickers": [tick("BTC-USD", price="10")]}]},
    {"channel": "heartbeats", "events": [{"type": 5, "tickers": {"product_id": "BTC-USD", "price": "10"}}]},
    {"channel": "heartbeats", "client_id": "", "timestamp": "2023-06-23T20:31:56.121961769Z", "sequence_num": 0,
     "events": [{"current_time": "2023-06-23 20:31:56.121961769 +0000 UTC m=+91717.525857105",
                 "heartbeat_counter": "3049"}]},
    {"channel": "Ticker", "events": [{"tickers": [tick("BTC-USD", price="10")]}]},
    {"channel": "ticker"},
    {"channel": "ticker", "events": {"tickers": []}},
    {"events": [{"tickers": [tick("BTC-USD", price="10")]}]},
    ["ticker", [["update", [["BTC-USD", "10", "9", "11"]]]]],  # a ticker array of four positions
    '{"channel": "ticker", "channel": "ticker", "events": [{"tickers": [{"product_id": "BTC-USD", "price": "10"}]}]}',
    '{"channel": "ticker", "events": [{"tickers": [{"product_id": "BTC-USD", "price": "10", "price": "11"}]}]}',
    nested(128),  # more than 127 levels deep: refused unread
    "not json",
]


@pytest.mark.parametrize("message", SKIPPED)
def test_skipped_messages(engine, ws, message):
    name = streaming(engine, ws)
    ws.push(message)
    ws.push(ticker_message(tick("ETH-USD", price="77")))  # the marker
    assert wait_for(lambda: engine.feed_snapshot(f"{name}:ETH-USD").timestamp > 0)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)  # counted just after the write
    btc = engine.feed_snapshot(f"{name}:BTC-USD")  # the start's zeros still
    assert (btc.price, btc.timestamp, btc.source) == (0.0, 0.0, "")
    assert engine.feed_metrics(name).error_count == 0


# (message, K1 entry (price, bid, ask, volume)) of messages read in their other forms
@pytest.mark.parametrize("message, expected", [
    (["ticker", [["update", [["BTC-USD", "10", "9", "11", "5"]]]]], (10.0, 9.0, 11.0, 5.0)),  # the array forms
    # JSON null is an absent value; blanks may follow the message.
    (json.dumps(ticker_message(tick("BTC-USD", price="10", best_bid=None, best_ask="11", volume_24_h="5"))) + " \n",
     (10.0, 0.0, 11.0, 5.0)),
    (nested(127), (10.0, 9.0, 11.0, 5.0)),
])
def test_readable_forms(engine, ws, message, expected):
    name = streaming(engine, ws)
    ws.push(message)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(f"{name}:BTC-USD")
    assert (s.price, s.bid, s.ask, s.volume_24h) == expected


@pytest.mark.parametrize("reply", [
    {"type": "error", "message": "authentication failure"},
    {"type": "unauthorized"},
    {"error": None},
])
def test_rejected_subscription_ends_the_feed(engine, fake_https, reply):
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe"}, reply)
    name = start(engine, w)
    assert wait_for(lambda: not engine.is_feed_running(name))
    m = engine.feed_metrics(name)
    assert (m.is_connected, m.reconnect_count, m.error_count) == (False, 0, 0)
    assert w.connections == 1


@pytest.mark.parametrize("reply", [[1, 2], {"type": "subscriptions"}, b"\x00binary"])
def test_other_replies_lead_to_streaming(engine, fake_https, reply):
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe"}, reply)
    name = streaming(engine, w)
    w.push(ticker_message(tick("BTC-USD", price="5")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)


@pytest.mark.parametrize("reply, ends", [({"type": "error"}, True), (SUBSCRIBED, False)])
def test_a_ping_before_the_reply_decides_nothing(engine, fake_https, reply, ends):
    # A ping is no reply to the subscription: the message after it still decides.
    w = fake_https(HOST).websocket("/")  # no scripted reply
    name = start(engine, w)
    assert w.wait_for(lambda: len(w.received) == 2)
    w.ping(b"hb")
    assert w.wait_for(lambda: w.pongs == [b"hb"])
    w.push(reply)
    if ends:
        assert wait_for(lambda: not engine.is_feed_running(name))
    else:
        assert wait_for(lambda: engine.feed_metrics(name).is_connected)
        w.push(ticker_message(tick("BTC-USD", price="5")))
        assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert engine.feed_metrics(name).update_count == (0 if ends else 1)


def test_unreadable_reply_waits_before_the_next_attempt(engine, fake_https, wait_scale):
    # A reply that is not JSON goes through the back-off wait like any failed
    # connection, so that the feed does not hammer the venue.
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe"}, "<html>oops</html>")
    name = start(engine, w)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    wait_scale(1e6)  # the next wait (2 s) would last weeks
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 2)
    time.sleep(0.3)
    assert w.connections == 2
    m = engine.feed_metrics(name)
    assert (m.reconnect_count, m.error_count, m.is_connected) == (2, 0, False)
    assert engine.is_feed_running(name)
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))


def test_reconnect_delays_double_to_the_cap(fake_https):
    fake_https(HOST)  # no stream: every attempt fails its handshake
    feed = LoggedFeed("cb", "coinbase", config={"product_ids": ["BTC-USD"]})
    try:
        feed.wait_lines("coinbase feed: reconnecting", 9)
        assert delays(feed)[:9] == [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]
        assert feed.matching("WARN _vantrel::feeds::coinbase: coinbase feed: connection failed error=")
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["errors"] == metrics["reconnects"] >= 9


def test_tickers_reset_the_delay(fake_https):
    host = fake_https(HOST)
    feed = LoggedFeed("cb", "coinbase", config={"product_ids": ["BTC-USD"]})
    try:
        feed.wait_lines("delay_ms=4000", 1)
        # Each connection is answered, then: 1 a ticker element skipped for its zero
        # price, 2 only a heartbeat, 3 a good ticker; each then ends in silence.
        per_connection = {1: ticker_message(tick("BTC-USD", price="0")),
                          2: {"channel": "heartbeats", "events": [{"heartbeat_counter": 1}]},
                          3: ticker_message(tick("BTC-USD", price="5"))}
        # Sent as each connection opens (set as the route is made, so that no connection
        # arrives without it): the first message read after the subscription is its
        # reply, the next one stream data.
        host.websocket("/", on_connect=lambda n: [SUBSCRIBED, per_connection.get(n, {})])
        info = feed.wait_lines("INFO _vantrel::feeds::coinbase: coinbase feed: connected and subscribed", 1)
        assert 'product_ids=["BTC-USD"]' in info[0]
        assert feed.matching("DEBUG _vantrel::feeds::coinbase: coinbase feed: subscription confirmed")
        feed.wait_lines("coinbase feed 'cb': idle timeout (60s), reconnecting", 3)

        lines = feed.matching("coinbase feed")
        first_idle = next(i for i, l in enumerate(lines) if "idle timeout" in l)
        assert wait_for(lambda: len([l for l in feed.matching("coinbase feed")[first_idle:]
                                     if "feed: reconnecting" in l]) >= 3)
        lines = feed.matching("coinbase feed")
        after = [int(l.rsplit("delay_ms=", 1)[1]) for l in lines[first_idle:] if "feed: reconnecting" in l]
        assert after[:3] == [1000, 2000, 1000]
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["updates"] >= 1


def test_unreadable_message_is_logged_at_debug(fake_https):
    w = fake_https(HOST).websocket("/")
    w.answer({"type": "subscribe", "channel": "ticker"}, SUBSCRIBED, ticker_message(tick("BTC-USD", price=10)))
    feed = LoggedFeed("cb", "coinbase", config={"product_ids": ["BTC-USD"]}, scale=1.0)
    try:
        (line,) = feed.wait_lines("coinbase feed: failed to parse message, skipping", 1)
        assert line.split(" ", 1)[1].startswith("DEBUG _vantrel::feeds::coinbase:")
        assert "struct CoinbaseTickerEvent" in line
        feed.stop()
    finally:
        feed.close()
