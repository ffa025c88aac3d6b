"""Interactive Brokers' portfolio listing through the engine, against the stateful fake
(100 positions a page, as the gateway pages them): sync_positions takes the listing
whole or not at all, so a page that fails or does not read after others listed
positions raises and leaves the book as it was, the option on the page that failed
included."""
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, new_venue
from fakes import resp

PAGE_1 = "/v1/api/portfolio/DU1234567/positions/1"


@pytest.mark.parametrize("answer, error", [
    (resp(500, body="down"), r"ibkr: position fetch failed on page 1 \(500 Internal Server Error\): down$"),
    (resp(200, body="<html>busy</html>"), r"ibkr: position parse error on page 1: "),
    (resp(200, json={"error": "busy"}), r'ibkr: position fetch failed on page 1: no list: \{"error": "busy"\}$'),
    (resp(disconnect=True), r"ibkr: position fetch failed on page 1: "),
])
def test_a_page_that_fails_after_others_listed_changes_nothing(fake_http, tmp_path, answer, error):
    host = fake_http()
    venue = new_venue("ibkr", host, tmp_path)
    then = time.time() - 3600
    for k in range(100):
        venue.add_history(str(1000 + k), "buy", 1, 10.0 + k, at=then)
    venue.add_history("8314", "buy", 2, 3.25, at=then)  # the 101st: alone on page 1
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["ibkr"].engine(venue.url))
    assert e.sync_positions() == 101
    held = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert len(held) == 101 and ("8314", 2.0, 3.25) in held
    host.route("GET", PAGE_1, answer)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^exchange error: " + error):
            e.sync_positions()
        assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == held
