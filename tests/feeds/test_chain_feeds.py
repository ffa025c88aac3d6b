"""The Chainlink and mempool feeds end to end against a fake JSON-RPC node on a neutral
test host in the namespace (user-configured endpoints pass the feed URL guard only
under a public-looking name)."""
import math

import pytest

from fakes import resp
from feed_support import wait_for
from polled_support import host_fixture, start

RPC = "rpc.example.com"
RPC_URL = f"https://{RPC}/eth"
FEED_ADDRESS = "0x5F4eC3Df9cbd43714FE2740f5E3616155c5b8419"


def word(hexdigits):
    return hexdigits.rjust(64, "0")


def round_data(answer_word, updated=0x65A0B0C0):
    return "0x" + word("1") + answer_word + word("0") + word(f"{updated:x}") + word("2")


def rpc_result(result):
    return resp(200, json={"jsonrpc": "2.0", "id": 1, "result": result})


rpc = host_fixture(RPC)


# ---------------------------------------------------------------------------
# Chainlink


def test_chainlink_price_and_request(engine, rpc, fast_waits):
    rpc.route("POST", "/eth", rpc_result(round_data(word("5f5e100"))))
    start(engine, "cl", "chainlink", {"contract_address": FEED_ADDRESS, "rpc_url": RPC_URL, "decimals": 8})
    assert wait_for(lambda: engine.feed_metrics("cl").update_count >= 1)
    s = engine.feed_snapshot("cl")
    # 0x5f5e100 = 100000000, over 10^8
    assert s.price == 1.0
    assert s.timestamp == 1705029824.0  # the contract's update time, 0x65a0b0c0
    assert (s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, 0.0, 0.0, False)
    target = FEED_ADDRESS.lower()
    assert s.source == "chainlink:" + target
    m = engine.feed_metrics("cl")
    assert m.last_update_time > 1705029824.0  # the local time, not the contract's
    req = rpc.requests_to("POST", "/eth")[0]
    assert req.body == ('{"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"to":"' + target +
                        '","data":"0xfeaf968c"},"latest"]}').encode()
    assert req.headers["content-type"] == "application/json"
    assert "authorization" not in req.headers


@pytest.mark.parametrize("address", ["5F4EC3DF9CBD43714FE2740F5E3616155C5B8419",
                                     "0X5F4EC3DF9CBD43714FE2740F5E3616155C5B8419"])
def test_chainlink_target_with_or_without_prefix(engine, rpc, fast_waits, address):
    rpc.route("POST", "/eth", rpc_result(round_data(word("5f5e100"))))
    start(engine, "cl", "chainlink", {"contract_address": address, "rpc_url": RPC_URL, "decimals": 0})
    assert wait_for(lambda: engine.feed_metrics("cl").update_count >= 1)
    assert engine.feed_snapshot("cl").price == 100000000.0
    assert engine.feed_snapshot("cl").source == "chainlink:" + FEED_ADDRESS.lower()
    assert rpc.requests_to("POST", "/eth")[0].json()["params"][0]["to"] == FEED_ADDRESS.lower()


@pytest.mark.parametrize("answer, last_error", [
    (resp(200, json={"jsonrpc": "2.0", "id": 1, "error": {"code": 3, "message": "execution reverted"}}),
     "RPC error: execution reverted"),
    (resp(200, json={"jsonrpc": "2.0", "id": 1, "error": None}), "RPC error: unknown RPC error"),
    (resp(200, json={"jsonrpc": "2.0", "id": 1}), "missing 'result' field"),
    (rpc_result("0x" + "0" * 318), "failed to decode latestRoundData"),
    (resp(429), "HTTP 429 Too Many Requests"),
    (resp(503), "HTTP 503 Service Unavailable"),
])
def test_chainlink_failure_keeps_the_last_price(engine, rpc, fast_waits, answer, last_error):
    rpc.route("POST", "/eth", [rpc_result(round_data(word("5f5e100"))), answer])
    start(engine, "cl", "chainlink", {"contract_address": FEED_ADDRESS, "rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("cl").error_count >= 1)
    m = engine.feed_metrics("cl")
    assert (m.update_count, m.last_error, m.is_connected) == (1, last_error, True)
    assert engine.feed_snapshot("cl").price == 1.0


@pytest.mark.parametrize("answer_word", [
    "f" * 64,  # -1
    "f" + "0" * 63,  # sign digit f, low digits zero: magnitude 2^128
    word("0"),
])
def test_chainlink_non_positive_answers_are_skipped(engine, rpc, fast_waits, answer_word):
    rpc.route("POST", "/eth", [rpc_result(round_data(answer_word)), rpc_result(round_data(word("2faf080")))])
    start(engine, "cl", "chainlink", {"contract_address": FEED_ADDRESS, "rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("cl").update_count >= 1)
    assert engine.feed_snapshot("cl").price == 0.5  # 0x2faf080 = 50000000, over 10^8
    assert engine.feed_metrics("cl").error_count == 0  # the skip is no error


def test_chainlink_logs(rpc, run_logged):
    rpc.route("POST", "/eth", [rpc_result(round_data("f" * 64)), resp(503)])
    r = run_logged(f"""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed("cl", "chainlink", config_json='{{"contract_address": "0xab", "rpc_url": "{RPC_URL}"}}')
        while e.feed_metrics("cl").error_count < 1:
            time.sleep(0.005)
        e.stop_feeds()
    """, log="_vantrel::feeds::chainlink=warn")
    assert r.returncode == 0, r.stderr
    assert 'WARN _vantrel::feeds::chainlink: Chainlink: skipping NaN/Inf/non-positive price feed="cl" price=-1e-8' \
        in r.stdout, r.stdout
    assert 'Chainlink HTTP error feed="cl" status=503 Service Unavailable' in r.stdout


# ---------------------------------------------------------------------------
# Mempool

WATCHED = "0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"


def order_tx(amount, buy, to=WATCHED, selector="fe729aaf"):
    """A pending call whose word 6 holds `amount` * 10^6 and word 8 the side (0: buy)."""
    data = "0x" + selector + word("0") * 6 + word(f"{int(amount * 1_000_000):x}") + word("0") + \
        word("0" if buy else "1")
    return {"hash": "0x1", "to": to, "input": data}


def block(*txs):
    return resp(200, json={"jsonrpc": "2.0", "id": 1, "result": {"number": "0x1", "transactions": list(txs)}})


@pytest.mark.parametrize("last_is_buy", [True, False])
def test_mempool_summary(engine, rpc, fast_waits, last_is_buy):
    # Buys of 5 and 7 and a sell of 3, with transactions that do not count in between.
    txs = [order_tx(5, True), {"to": None, "input": "0x"}, order_tx(7, True, to=WATCHED.upper().replace("0X", "0x")),
           order_tx(9, True, selector="a9059cbb"), order_tx(3, False)]
    if last_is_buy:
        txs = [txs[4], txs[0], txs[1], txs[3], txs[2]]
    rpc.route("POST", "/eth", block(*txs))
    start(engine, "mp", "mempool", {"rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("mp").update_count >= 1)
    s = engine.feed_snapshot("mp")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size) == (3.0, 7.0, 3.0, 15.0, 7.0)
    assert s.last_trade_is_buy is last_is_buy
    assert s.source == "mempool:mp"
    req = rpc.requests_to("POST", "/eth")[0]
    assert req.body == b'{"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":["pending",true]}'
    assert req.headers["content-type"] == "application/json"


@pytest.mark.parametrize("answer", [
    block(),
    block(order_tx(5, True, to="0x0000000000000000000000000000000000000001")),
    resp(200, json={"jsonrpc": "2.0", "id": 1, "error": {"message": "no pending block"}}),
    resp(200, body="not json"),
])
def test_mempool_no_match_still_publishes(engine, rpc, fast_waits, answer):
    rpc.route("POST", "/eth", answer)
    start(engine, "mp", "mempool", {"rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("mp").update_count >= 1)
    s = engine.feed_snapshot("mp")
    assert (s.price, s.bid, s.ask, s.last_trade_size, s.last_trade_is_buy) == (0.0, 0.0, 0.0, 0.0, False)
    assert s.volume_24h == 0.0 and math.copysign(1.0, s.volume_24h) == -1.0  # a sum of nothing: -0.0
    assert engine.feed_metrics("mp").error_count == 0


def test_mempool_custom_addresses(engine, rpc, fast_waits):
    other = "0x00000000000000000000000000000000000000aa"
    rpc.route("POST", "/eth", block(order_tx(5, True), order_tx(2, False, to=other)))
    start(engine, "mp", "mempool", {"rpc_url": RPC_URL, "ctf_addresses": [other.upper().replace("0X", "0x")]})
    assert wait_for(lambda: engine.feed_metrics("mp").update_count >= 1)
    s = engine.feed_snapshot("mp")
    assert (s.price, s.ask, s.volume_24h) == (1.0, 2.0, 2.0)


def test_mempool_failure_keeps_the_last_snapshot(engine, rpc, fast_waits):
    rpc.route("POST", "/eth", [block(order_tx(5, True)), resp(500)])
    start(engine, "mp", "mempool", {"rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("mp").error_count >= 1)
    m = engine.feed_metrics("mp")
    assert (m.update_count, m.last_error) == (1, "HTTP 500 Internal Server Error")
    assert engine.feed_snapshot("mp").price == 1.0


def test_mempool_body_over_10_mb_is_an_error(engine, rpc, fast_waits):
    big = b'{"result":{"transactions":[]},"pad":"' + b"x" * 10_000_000 + b'"}'
    rpc.route("POST", "/eth", [resp(200, body=big), block(order_tx(5, True))])
    start(engine, "mp", "mempool", {"rpc_url": RPC_URL})
    assert wait_for(lambda: engine.feed_metrics("mp").update_count >= 1)
    m = engine.feed_metrics("mp")
    assert m.error_count == 1 and m.last_error
    assert engine.feed_snapshot("mp").price == 1.0
