"""Feeds whose source answers with 1 MB of text (an error message, text that is no JSON
and that a parser quotes whole) count an error, and log a line, that quote at most a
bounded excerpt of it, saying how long it was."""
import pytest

from fakes import resp
from fakes.venue import huge_garbage
from feed_support import wait_for
from polled_support import host_fixture, run_until_errors, start

BIG = 1_000_000
MAX_ERROR = 1500  # the feed's words and an excerpt of 500 bytes with the text's length
RPC = "rpc.example.com"
IBKR = "api.ibkr.com"
SNAPSHOT = "/v1/api/iserver/marketdata/snapshot"
FEED_ADDRESS = "0x5F4eC3Df9cbd43714FE2740f5E3616155c5b8419"

rpc = host_fixture(RPC)
ib = host_fixture(IBKR)

FEEDS = {
    "chainlink": ("rpc", "POST", "/eth", {"contract_address": FEED_ADDRESS, "rpc_url": f"https://{RPC}/eth"}),
    "ibkr": ("ib", "GET", SNAPSHOT, {"conids": ["7"]}),
}


@pytest.mark.parametrize("kind, answer, starts", [
    ("chainlink", resp(200, json={"jsonrpc": "2.0", "id": 1, "error": {"code": 3, "message": "\n" + "r" * BIG}}),
     "RPC error: \\n" + "r" * 100),
    ("chainlink", resp(200, body=huge_garbage(BIG)), "invalid JSON: [json.exception.parse_error"),
    ("ibkr", resp(200, body=huge_garbage(BIG)), "[json.exception.parse_error"),
])
def test_a_huge_answer_is_counted_as_a_bounded_error(engine, request, fast_waits, kind, answer, starts):
    fixture, method, path, config = FEEDS[kind]
    host = request.getfixturevalue(fixture)
    host.route(method, path, answer)
    start(engine, "f", kind, config)
    assert wait_for(lambda: engine.feed_metrics("f").error_count >= 1)
    error = engine.feed_metrics("f").last_error
    assert error.startswith(starts) and len(error.encode()) <= MAX_ERROR, error[:300]
    assert error.endswith(" bytes]")


def test_the_warning_line_quotes_the_same_excerpt(rpc, run_logged):
    rpc.route("POST", "/eth", resp(200, body=huge_garbage(BIG)))
    r = run_until_errors(run_logged, "cl", "chainlink", FEEDS["chainlink"][3], 1, "_vantrel::feeds::chainlink=warn")
    assert r.returncode == 0, r.stderr
    lines = [ln for ln in r.stdout.splitlines() if "Chainlink parse failed" in ln]
    assert lines, r.stdout[:2000]
    for line in lines:
        assert len(line.encode()) <= MAX_ERROR + 200 and " bytes]" in line, line[:300]
