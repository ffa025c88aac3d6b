"""Answers a hostile venue may shape to be slow to read, read right: one object as
large as the answer limit allows, a name given twice, nesting as deep as remote text
may go, a list of very many small objects. Each shape wraps a real position listing
(and a real fill), which the engine must read as it reads the plain answer. Alpaca's
answers and Kalshi's took the two ways answers used to be parsed (member order kept,
and members sorted); both now go through the one answer type.

The time these answers take is the benchmark's (bench/bench_hostile_answers.py)."""
import json
import random

import _vantrel as vt
import pytest

from exchanges.restart_kit import RISK, kalshi_pem
from fakes import resp

ANSWER_LIMIT = 10_000_000  # the HTTP client's body limit
KALSHI_POSITIONS = "/portfolio/positions"
KALSHI_FILLS = "/portfolio/fills"


def members(n, prefix="j"):
    """n members `"<prefix>000123":0`, names shuffled, as JSON text without braces."""
    names = list(range(n))
    random.Random(5).shuffle(names)
    return ",".join(f'"{prefix}{i:06d}":0' for i in names)


def filling(wrapper):
    """How many 12-byte junk members fit beside `wrapper` (a text holding "%s" where they
    go) under the answer limit."""
    return (ANSWER_LIMIT - len(wrapper) - 64) // 12


MAX_DEPTH = 512  # the deepest nesting remote text may have


def deep(levels):
    """`levels` levels of nesting: objects around a one-element array."""
    return '{"d":' * (levels - 1) + "[1]" + "}" * (levels - 1)


# Each case: the text of the answer around the real listing `real` (JSON text of the
# listing's value), for Alpaca (an array of positions) and Kalshi (an object holding
# "market_positions").
ALPACA_REAL = {"symbol": "AAPL", "qty": "10", "side": "long", "avg_entry_price": "150.5"}
KALSHI_REAL = {"ticker": "KX-A", "position_fp": "3", "market_exposure_dollars": "1.5"}


def alpaca_answer(shape):
    if shape == "plain":
        return json.dumps([ALPACA_REAL])
    if shape == "large":  # the position itself holds the junk, its own members after it
        wrapper = '[{"symbol":"AAPL",%s,"qty":"10","side":"long","avg_entry_price":"150.5"}]'
        return wrapper % members(filling(wrapper))
    if shape == "repeated":  # the last of a repeated name counts, before and after the junk
        wrapper = '[{"qty":"99","symbol":"MSFT","avg_entry_price":"1",%s,"symbol":"AAPL","qty":"10","side":"long",' \
                  '"avg_entry_price":"150.5"}]'
        return wrapper % members(2000)
    if shape == "deep":
        return '[{"x":%s,"symbol":"AAPL","qty":"10","side":"long","avg_entry_price":"150.5"}]' % deep(MAX_DEPTH - 2)
    if shape == "many":  # very many small positions of nothing, then the real one
        return "[" + '{"symbol":"Z","qty":"0"},' * 300_000 + json.dumps(ALPACA_REAL) + "]"
    raise ValueError(shape)


def kalshi_answer(shape):
    real = json.dumps([KALSHI_REAL])
    if shape == "plain":
        return '{"market_positions":%s}' % real
    if shape == "large":
        wrapper = '{%s,"market_positions":' + real + "}"
        return wrapper % members(filling(wrapper))
    if shape == "repeated":
        return '{"market_positions":[{"ticker":"KX-B","position_fp":"7"}],%s,"market_positions":%s}' % (
            members(2000), real)
    if shape == "deep":
        return '{"x":%s,"market_positions":%s}' % (deep(MAX_DEPTH - 1), real)
    if shape == "many":
        return '{"market_positions":[' + '{"ticker":"Z","position_fp":"0"},' * 300_000 + real[1:] + "}"
    raise ValueError(shape)


SHAPES = ["plain", "large", "repeated", "deep", "many"]


def alpaca_engine(url):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="alpaca", exchange_key="PK-1",
                     exchange_secret="s", api_url=url)


def kalshi_engine(url):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="kalshi", exchange_key="key-id",
                     password=kalshi_pem(), api_url=url)


@pytest.mark.parametrize("shape", SHAPES)
def test_alpaca_reads_the_position_listing_whatever_its_shape(fake_http, shape):
    api = fake_http()
    body = alpaca_answer(shape)
    assert len(body) <= ANSWER_LIMIT
    api.route("GET", "/v2/positions", resp(200, body=body, headers={"Content-Type": "application/json"}))
    api.route("GET", "/v2/account/activities/FILL", resp(200, json=[]))  # no fill on its way
    e = alpaca_engine(api.url)
    assert e.sync_positions() == 1
    assert [(p.market_id, p.side, p.size, p.avg_entry_price) for p in e.positions()] == [
        ("AAPL", vt.Side.Long, 10.0, 150.5)]


@pytest.mark.parametrize("shape", SHAPES)
def test_kalshi_reads_the_position_listing_whatever_its_shape(fake_http, shape):
    api = fake_http()
    body = kalshi_answer(shape)
    assert len(body) <= ANSWER_LIMIT
    api.route("GET", KALSHI_POSITIONS, resp(200, body=body, headers={"Content-Type": "application/json"}))
    api.route("GET", "/portfolio/fills", resp(200, json={"fills": [], "cursor": ""}))  # no fill on its way
    e = kalshi_engine(api.url)
    assert e.sync_positions() == 1
    assert [(p.market_id, p.side, p.size, p.avg_entry_price) for p in e.positions()] == [
        ("KX-A", vt.Side.Yes, 3.0, 0.5)]


def test_a_fill_without_an_id_listed_again_in_another_member_order_is_booked_once(fake_http):
    """A Kalshi fill without an id is known by its content: its members sorted by name,
    at every level, whatever order the venue lists them in (here an order that differs
    on each poll, with enough members that the record gets its hash index)."""
    record = {"ticker": "KX-A", "order_id": "o-9", "side": "yes", "action": "buy", "count_fp": "2",
              "yes_price_dollars": "0.4", "created_time": "2024-01-01T00:00:00Z",
              "extra": {f"x{i:02d}": i for i in range(40)}}
    record.update({f"note{i:02d}": "n" for i in range(40)})

    def listing(seed):
        items = list(record.items())
        random.Random(seed).shuffle(items)
        shuffled = {k: (dict(sorted(v.items(), reverse=seed % 2 == 1)) if isinstance(v, dict) else v)
                    for k, v in items}
        body = '{"fills":[' + json.dumps(shuffled) + '],%s,"cursor":""}' % members(50_000, "k")
        return resp(200, body=body, headers={"Content-Type": "application/json"})

    api = fake_http()
    api.route("GET", KALSHI_FILLS, [listing(1), listing(2), listing(3)])
    e = kalshi_engine(api.url)
    assert e.poll_fills() == 1
    (fill,) = e.recent_fills()
    assert fill.fill_id.startswith("kalshi_fill_")
    assert (fill.market_id, fill.side, fill.order_side, fill.size, fill.price) == (
        "KX-A", vt.Side.Yes, vt.OrderSide.Buy, 2.0, 0.4)
    assert e.poll_fills() == 0
    assert e.poll_fills() == 0
    assert len(api.requests_to("GET", KALSHI_FILLS)) == 3
