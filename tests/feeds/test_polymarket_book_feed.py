"""The Polymarket book feed end to end, against a fake market channel on
ws-subscriptions-clob.polymarket.com inside the test namespace. Messages are shaped as
the venue documents them (the book as py-clob-client-v2 reads it, price changes whose
entries carry each level's new total and the best prices after it, trades with price,
size and side); the expected book is applied by hand from them. These tests skip
outside the namespace."""
import time

import pytest
from py_clob_client_v2.clob_types import OrderBookSummary, OrderSummary
from py_clob_client_v2.utilities import generate_orderbook_summary_hash, parse_raw_orderbook_summary

from fakes import ws_close
from feed_support import wait_for
from ws_support import LoggedFeed, delays, field, start_connected

HOST = "ws-subscriptions-clob.polymarket.com"
ASSET = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
OTHER = "52114319501245915516055106046884209969926127482827954674443846427813813222426"
MARKET = "0x5f65177b394277fd294cd75650044e32ba009a95022d88a0c1d565897d72f8f1"


def book_message(bids, asks, asset=ASSET, last_trade_price="0.50"):
    """A "book" message: levels as strings, bids lowest first and asks highest first
    (as the venue lists them), with the venue's hash of the summary."""
    summary = OrderBookSummary(
        market=MARKET, asset_id=asset, timestamp="1700000000000", min_order_size="5", neg_risk=False,
        tick_size="0.01", last_trade_price=last_trade_price,
        bids=[OrderSummary(price=p, size=s) for p, s in sorted(bids, key=lambda l: float(l[0]))],
        asks=[OrderSummary(price=p, size=s) for p, s in sorted(asks, key=lambda l: -float(l[0]))])
    generate_orderbook_summary_hash(summary)
    return {"event_type": "book", **summary.__dict__}


def trade_message(price, size, side, asset=ASSET):
    return {"event_type": "last_trade_price", "asset_id": asset, "market": MARKET, "price": price, "size": size,
            "side": side, "fee_rate_bps": "0", "timestamp": "1700000000001"}


def change_entry(price, size, side, best_bid, best_ask, asset=ASSET):
    return {"asset_id": asset, "price": price, "size": size, "side": side, "hash": "0xh",
            "best_bid": best_bid, "best_ask": best_ask}


def change_message(*entries):
    return {"event_type": "price_change", "market": MARKET, "price_changes": list(entries),
            "timestamp": "1700000000002"}


# The book of the worked example: bids 0.40 x 100 and 0.45 x 50, asks 0.52 x 30 and 0.55 x 20.
BOOK = book_message([("0.40", "100"), ("0.45", "50")], [("0.52", "30"), ("0.55", "20")])


class HandBook:
    """The asset's book applied by hand by the venue's rules: a book replaces it whole; a
    change sets its level to the new total size (0 removes it); a trade leaves it alone.
    The feed shows the best prices (0 for an empty side) and, for its price, the traded
    price after a trade, else the midpoint of a two-sided book, else the last traded price,
    else the one side, else 0."""

    def __init__(self):
        self.bids, self.asks = {}, {}
        self.last_price, self.last_size, self.last_buy = None, 0.0, False
        self.price = 0.0

    def book(self, message):
        summary = parse_raw_orderbook_summary(message)  # as the venue's own client reads it
        self.bids = {float(o.price): float(o.size) for o in summary.bids}
        self.asks = {float(o.price): float(o.size) for o in summary.asks}
        self.last_price = float(summary.last_trade_price)
        self.reprice()

    def change(self, price, size, side):
        side = self.bids if side == "BUY" else self.asks
        side.pop(float(price), None)
        if float(size):
            side[float(price)] = float(size)
        self.reprice()

    def trade(self, price, size, side):
        self.last_price, self.last_size, self.last_buy = float(price), float(size), side == "BUY"
        self.price = float(price)

    def best(self):
        return max(self.bids, default=0.0), min(self.asks, default=0.0)

    def reprice(self):
        bid, ask = self.best()
        self.price = (bid + ask) * 0.5 if bid and ask else self.last_price or bid or ask

    def levels(self):
        return sorted(self.bids.items(), reverse=True), sorted(self.asks.items())

    def shown(self):
        return (self.price, *self.best(), self.last_size, self.last_buy)


SUBSCRIBE = '{"assets_ids":["%s"],"type":"market"}' % ASSET


def data_sent(ws):
    """What the feed sent on the stream but its heartbeats."""
    return [m for m in ws.received if m != "PING"]


@pytest.fixture
def ws(fake_https):
    return fake_https(HOST).websocket("/ws/market")


def subscribed(engine, ws, asset=ASSET):
    return start_connected(engine, ws, "pm", "polymarket_book", symbol=asset)


def shown(engine, name):
    s = engine.feed_snapshot(name)
    return (s.price, s.bid, s.ask, s.last_trade_size, s.last_trade_is_buy)


def test_book_updates_disconnect_and_stop(engine, ws):
    name = subscribed(engine, ws)
    assert ws.handshakes[0].path == "/ws/market" and ws.handshakes[0].query == ""
    # The feed may report itself connected before the fake has recorded the subscription.
    assert ws.wait_for(lambda: len(data_sent(ws)) >= 1)
    assert data_sent(ws) == [SUBSCRIBE]
    assert engine.orderbook_snapshot(name) is None  # no book before the first one arrives

    before = time.time()
    ws.push([BOOK])
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    s = engine.feed_snapshot(name)
    # Price: the midpoint (0.45 + 0.52) / 2, computed as the feed does it.
    assert (s.price, s.bid, s.ask) == ((0.45 + 0.52) * 0.5, 0.45, 0.52)
    assert s.price == pytest.approx(0.485)
    assert (s.source, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (f"polymarket:{ASSET}", 0.0, 0.0,
                                                                               False)
    assert before <= s.timestamp <= time.time()
    assert engine.feed_metrics(name).last_update_time == s.timestamp
    b = engine.orderbook_snapshot(name)
    assert b.bids() == [(0.45, 50.0), (0.40, 100.0)]
    assert b.asks() == [(0.52, 30.0), (0.55, 20.0)]
    assert (b.source, b.timestamp) == (f"polymarket:{ASSET}", s.timestamp)
    assert engine.all_orderbook_snapshots().keys() == {name}

    # A price change reaches the book: a new best bid of 0.50 x 10.
    ws.push(change_message(change_entry("0.5", "10", "BUY", "0.5", "0.52")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 2)
    s = engine.feed_snapshot(name)
    assert (s.price, s.bid, s.ask) == ((0.5 + 0.52) * 0.5, 0.5, 0.52)
    assert engine.orderbook_snapshot(name).bids() == [(0.5, 10.0), (0.45, 50.0), (0.40, 100.0)]
    assert engine.orderbook_snapshot(name).timestamp == s.timestamp

    ws.drop()
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    assert engine.feed_metrics(name).error_count == 1
    assert ws.wait_for(lambda: ws.connections == 2 and data_sent(ws) == [SUBSCRIBE] * 2)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    # On the new connection, until its book comes, a change has no levels to set: the
    # best prices are its entry's, and the book shown stays the last one.
    ws.push(change_message(change_entry("0.51", "5", "SELL", "0.5", "0.51")))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 3)
    assert (engine.feed_snapshot(name).bid, engine.feed_snapshot(name).ask) == (0.5, 0.51)
    assert engine.orderbook_snapshot(name).asks() == [(0.52, 30.0), (0.55, 20.0)]
    ws.push(book_message([("0.3", "1")], [("0.6", "2")]))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 4)
    assert (engine.orderbook_snapshot(name).bids(), engine.orderbook_snapshot(name).asks()) == ([(0.3, 1.0)],
                                                                                             [(0.6, 2.0)])
    ws.push(trade_message("0.31", "7", "SELL"))
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 5)
    assert shown(engine, name) == (0.31, 0.3, 0.6, 7.0, False)

    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_metrics(name).is_connected is False
    assert engine.orderbook_snapshot(name).asks() == [(0.6, 2.0)]  # the last book stays


def test_a_changing_book_after_every_message(engine, ws):
    """A book, changes of several levels (entries of another asset among them), a trade,
    a removal, changes that empty the bid side, and a book with no levels: after each
    message the snapshot and the L2 book are those applied by hand."""
    name = subscribed(engine, ws)
    hand = HandBook()
    messages = []

    def changes(*levels):
        entries = []
        for price, size, side in levels:
            hand.change(price, size, side)
            # The venue writes the best prices after the entry's own change.
            entries.append(change_entry(price, size, side, *(str(p) for p in hand.best())))
            entries.append(change_entry("0.9", "1", "BUY", "0.9", "0.95", asset=OTHER))
        return change_message(*entries)

    def step(message, apply=None, moves_book=True):
        ws.push(message)
        if apply:
            apply()
        messages.append(message)
        assert wait_for(lambda: engine.feed_metrics(name).update_count == len(messages))
        bids, asks = hand.levels()
        b = engine.orderbook_snapshot(name)
        assert shown(engine, name) == hand.shown(), message
        assert (b.bids(), b.asks()) == (bids, asks), message
        # The book is stamped when it changes (a trade leaves it as it was).
        assert (b.timestamp == engine.feed_snapshot(name).timestamp) == moves_book

    step(BOOK, lambda: hand.book(BOOK))
    step(changes(("0.46", "10", "BUY"), ("0.52", "25", "SELL")))
    step(trade_message("0.52", "12", "BUY"), lambda: hand.trade("0.52", "12", "BUY"), moves_book=False)
    step(changes(("0.52", "0", "SELL")))  # a removal: the ask moves to 0.55
    # Every bid goes: the message's first entry still names a best bid, its last none.
    emptying = changes(("0.46", "0", "BUY"), ("0.45", "0", "BUY"), ("0.40", "0", "BUY"))
    assert emptying["price_changes"][0]["best_bid"] == "0.45" and emptying["price_changes"][-2]["best_bid"] == "0.0"
    step(emptying)
    assert shown(engine, name) == (0.52, 0.0, 0.55, 12.0, True)  # the last traded price, no bid
    empty = book_message([], [], last_trade_price="0.52")
    step(empty, lambda: hand.book(empty))
    assert shown(engine, name) == (0.52, 0.0, 0.0, 12.0, True)
    assert engine.feed_metrics(name).error_count == 0


# (message, shown (price, bid, ask, last trade size, last trade is buy), book as
# (bids, asks) or None for no book written) of one message on a new connection
APPLIED = [
    (BOOK, (0.485, 0.45, 0.52, 0.0, False), ([(0.45, 50.0), (0.40, 100.0)], [(0.52, 30.0), (0.55, 20.0)])),
    # A "price" member of a book is no price of it: the midpoint stands.
    ({**BOOK, "price": 0.50}, (0.485, 0.45, 0.52, 0.0, False),
     ([(0.45, 50.0), (0.40, 100.0)], [(0.52, 30.0), (0.55, 20.0)])),
    # Bids only: no ask (0), not the last trade; the price is the last traded one, or
    # without one the best bid.
    (book_message([("0.40", "5")], [], last_trade_price="0.50"), (0.5, 0.40, 0.0, 0.0, False), ([(0.40, 5.0)], [])),
    ({"bids": [{"price": "0.40", "size": "5"}]}, (0.40, 0.40, 0.0, 0.0, False), ([(0.40, 5.0)], [])),
    # A crossed book is taken as it comes.
    ({"bids": [["0.55", "1"]], "asks": [["0.50", "2"]]}, (0.525, 0.55, 0.50, 0.0, False),
     ([(0.55, 1.0)], [(0.50, 2.0)])),
    # Levels as arrays, numbers or strings; prices or sizes of 0 or less, or missing,
    # are no levels.
    ({"bids": [[0.3, 7], {"price": 0.2}, {"price": "0", "size": "1"}, {"price": "-0.1", "size": "1"}, ["0.25"],
               {"price": "0.26", "size": "0"}, ["0.27", "2"]], "asks": []},
     (0.3, 0.3, 0.0, 0.0, False), ([(0.3, 7.0), (0.27, 2.0)], [])),
    # Equal prices keep the message's order.
    ({"asks": [{"price": "0.6", "size": "1"}, {"price": "0.6", "size": "2"}, {"price": "0.5", "size": "3"}]},
     (0.5, 0.0, 0.5, 0.0, False), ([], [(0.5, 3.0), (0.6, 1.0), (0.6, 2.0)])),
    # A batch: another asset's book is passed over; of two books of this asset the later wins.
    ([book_message([("0.1", "1")], [("0.2", "1")], asset=OTHER),
      {"bids": [{"price": "0.3", "size": "1"}], "asks": [{"price": "0.4", "size": "1"}]}],
     (0.35, 0.3, 0.4, 0.0, False), ([(0.3, 1.0)], [(0.4, 1.0)])),
    ([BOOK, book_message([("0.44", "9")], [("0.47", "8")])], (0.455, 0.44, 0.47, 0.0, False),
     ([(0.44, 9.0)], [(0.47, 8.0)])),
    # A book with no levels (or none that reads) is an empty book.
    (book_message([], [], last_trade_price="0.50"), (0.5, 0.0, 0.0, 0.0, False), ([], [])),
    ({"bids": [{"price": "x", "size": "9"}], "asks": []}, (0.0, 0.0, 0.0, 0.0, False), ([], [])),
    # A trade: its price, size and side; no quote is made of it.
    (trade_message("0.52", "10", "BUY"), (0.52, 0.0, 0.0, 10.0, True), None),
    (trade_message("0.48", "2.5", "SELL"), (0.48, 0.0, 0.0, 2.5, False), None),
    ({"price": "0.61"}, (0.61, 0.0, 0.0, 0.0, False), None),
    ({"last_trade_price": 0.3}, (0.3, 0.0, 0.0, 0.0, False), None),
    # Changes before any book: the best prices of the message's last entry for this
    # asset (a best price that is not finite counts as none); no book.
    (change_message(change_entry("0.5", "10", "BUY", "0.5", "0.52"), change_entry("0.1", "1", "BUY", "0.1", "0.9",
                                                                                     asset=OTHER),
                    change_entry("0.52", "0", "SELL", "0.5", "0.55")), (0.525, 0.5, 0.55, 0.0, False), None),
    (change_message(change_entry("0.47", "1", "BUY", "0.47", "inf")), (0.47, 0.47, 0.0, 0.0, False), None),
]


@pytest.mark.parametrize("message, values, book", APPLIED)
def test_applied(engine, ws, message, values, book):
    name = subscribed(engine, ws)
    ws.push(message)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    assert shown(engine, name) == pytest.approx(values, rel=1e-15)
    assert engine.feed_snapshot(name).source == f"polymarket:{ASSET}"
    b = engine.orderbook_snapshot(name)
    if book is None:
        assert b is None
    else:
        assert (b.bids(), b.asks()) == book


# Messages that write nothing.
IGNORED = [
    {"price": None, "last_trade_price": 0.3},  # a present "price" wins, and is unusable
    change_message(change_entry("0.4", "1", "BUY", "0.4", "0.5", asset=OTHER)),
    {"price_changes": [{"best_bid": "0.4", "best_ask": "0.5"}]},  # entries name no asset
    book_message([("0.4", "1")], [("0.5", "1")], asset=OTHER),  # another asset's, as a single object too
    trade_message("0.5", "1", "BUY", asset=OTHER),
    {"event_type": "tick_size_change", "asset_id": ASSET, "market": MARKET, "old_tick_size": "0.01",
     "new_tick_size": "0.001"},
    {"bids": [{"price": "inf", "size": "1"}]},  # a level that is not finite is refused, with a warning
    change_message(change_entry("inf", "1", "BUY", "0.4", "0.5")),
    {"price": "NaN"},
    {"price": "abc"},
    {"last_trade_price": [0.5]},
    "not json",
    "PONG",  # the venue's answer to the heartbeat
    b'{"price": "0.5"}',  # a binary frame
    5,
]


@pytest.mark.parametrize("message", IGNORED)
def test_ignored(engine, ws, message):
    name = subscribed(engine, ws)
    ws.push(message)
    ws.push({"price": "0.77"})  # the marker
    assert wait_for(lambda: engine.feed_snapshot(name).price == 0.77)
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)  # counted just after the write
    assert shown(engine, name) == (0.77, 0.0, 0.0, 0.0, False)
    assert engine.orderbook_snapshot(name) is None
    assert engine.feed_metrics(name).error_count == 0


def test_non_finite_values_are_logged(fake_https):
    ws = fake_https(HOST).websocket("/ws/market")
    ws.on_connect = [{"bids": [{"price": "inf", "size": "1"}]}, {"price": "NaN"}]
    feed = LoggedFeed("pm", "polymarket_book", symbol=ASSET, scale=1.0)
    try:
        (bad_side,) = feed.wait_lines("polymarket feed: skipping update with NaN/Inf bid/ask", 1)
        (bad_price,) = feed.wait_lines("polymarket feed: skipping update with NaN/Inf direct price", 1)
        assert "WARN _vantrel::feeds::polymarket_book:" in bad_side and field(bad_side, "feed") == "pm"
        assert field(bad_price, "feed") == "pm"
        (sub,) = feed.wait_lines("DEBUG _vantrel::feeds::polymarket_book: polymarket feed: subscribed", 1)
        assert field(sub, "market") == ASSET
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["updates"] == 0


def test_reconnect_delays_double_to_the_cap_and_reset_by_data(fake_https):
    host = fake_https(HOST)
    feed = LoggedFeed("pm", "polymarket_book", symbol="tok")
    try:
        lines = feed.wait_lines("polymarket feed: reconnecting", 8)
        assert delays(feed)[:8] == [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]
        assert {field(l, "market") for l in lines} == {"tok"}
        # Then the stream exists: the first connection carries a book, the second
        # nothing, the third an unreadable text, the fourth a price. Each ends after
        # 30 s (scaled) of silence. Only data resets the delay.
        per_connection = {1: [BOOK], 2: [], 3: ["not json"], 4: [{"price": "0.5"}]}
        host.websocket("/ws/market", on_connect=lambda n: per_connection.get(n, []))
        idle = feed.wait_lines("polymarket feed 'pm': idle timeout, reconnecting", 4)
        assert "WARN _vantrel::feeds::polymarket_book:" in idle[0]
        lines = feed.matching("polymarket feed")
        first_idle = lines.index(idle[0])
        assert wait_for(lambda: len([l for l in feed.matching("polymarket feed")[first_idle:]
                                     if "feed: reconnecting" in l]) >= 4)
        after = [int(field(l, "delay_ms")) for l in feed.matching("polymarket feed")[first_idle:]
                 if "feed: reconnecting" in l]
        assert after[:4] == [1000, 2000, 4000, 1000]
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["reconnects"] > metrics["errors"] >= 8


def test_a_server_that_accepts_and_closes_at_once_is_retried_ever_more_slowly(fake_https):
    # Every handshake succeeds and the server closes the connection straight away:
    # each wait is twice the last, up to the cap, instead of starting afresh.
    # (Waits a hundred times shorter: the idle limit, 0.3 s, stays well above a close.)
    ws = fake_https(HOST).websocket("/ws/market", on_connect=[ws_close(1011)])
    feed = LoggedFeed("pm", "polymarket_book", symbol="tok", scale=0.01)
    try:
        lines = feed.wait_lines("polymarket feed: reconnecting", 7)
        assert [int(field(l, "delay_ms")) for l in lines[:7]] == [1000, 2000, 4000, 8000, 16000, 30000, 30000]
        # Each of those waits followed an accepted connection.
        assert ws.connections >= 7
        metrics = feed.stop()
    finally:
        feed.close()
    assert metrics["updates"] == 0 and metrics["reconnects"] >= 7


def test_close_frame_and_stop_during_the_wait(engine, ws, wait_scale):
    name = subscribed(engine, ws)
    ws.push({"price": "0.5"})
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    wait_scale(1e6)  # the wait after the close would last eleven days
    ws.close(1000)
    assert wait_for(lambda: engine.feed_metrics(name).reconnect_count == 1)
    m = engine.feed_metrics(name)
    assert (m.error_count, m.is_connected) == (0, False)
    engine.stop_feed(name)
    assert wait_for(lambda: not engine.is_feed_running(name))
    assert engine.feed_snapshot(name).price == 0.5


def test_heartbeat_every_ten_seconds_answered_pong(engine, ws, wait_scale):
    """The feed sends the text PING every 10 s while connected (here 0.5 s: waits scaled by
    0.05, the idle limit 1.5 s); the venue's PONG keeps a quiet stream open and is neither
    a quote nor an error; a lost connection still counts one error."""
    ws.answer("PING", "PONG")
    wait_scale(0.05)
    started = time.monotonic()
    name = subscribed(engine, ws)
    assert ws.wait_for(lambda: ws.received.count("PING") >= 6, timeout=30)
    pings = ws.received.count("PING")
    assert time.monotonic() - started >= (pings - 1) * 0.5  # never more often than every (scaled) 10 s
    assert ws.received[0] == SUBSCRIBE and set(ws.received[1:]) == {"PING"}
    m = engine.feed_metrics(name)
    assert (m.update_count, m.error_count, m.reconnect_count, m.is_connected) == (0, 0, 0, True)
    assert ws.connections == 1
    s = engine.feed_snapshot(name)
    assert (s.source, s.price) == ("", 0.0) and engine.orderbook_snapshot(name) is None  # nothing written

    ws.push({"price": "0.5"})
    assert wait_for(lambda: engine.feed_metrics(name).update_count == 1)
    ws.drop()
    assert ws.wait_for(lambda: ws.connections == 2 and data_sent(ws) == [SUBSCRIBE] * 2)
    seen = ws.received.count("PING")
    assert ws.wait_for(lambda: ws.received.count("PING") >= seen + 2, timeout=30)  # the new connection's
    m = engine.feed_metrics(name)
    assert (m.error_count, m.reconnect_count, m.update_count) == (1, 1, 1)
