"""Limitless's answers read as the venue writes them, through the engine: trade times as
ISO text or only the block time its client models, and a trade whose time does not read
booked at its receive time on whichever poll lists it; position listings holding what no
account can (shares below 0, a share costing more than its dollar) refused whole; errors
quoting a market's slug as an excerpt. Against the venue's fake (fakes/venues/limitless.py)."""
import json
import os
import subprocess
import sys
import time

import pytest

import _vantrel as vt
from exchanges.restart_kit import VENUES, engine, new_venue, order

LIMITLESS = VENUES["limitless"]
MARKET = LIMITLESS.markets[0]
# 2023-11-14T22:13:20Z
T0 = 1_700_000_000


def fills_by_order(e):
    return {f.order_id: f for f in e.recent_fills()}


@pytest.mark.parametrize("listed, booked_at", [
    ({"matchTime": "2023-11-14T22:13:20.250Z"}, T0 + 0.25),
    ({"matchTime": "2023-11-14T23:13:20+01:00"}, T0),
    ({"matchTime": None, "blockTimestamp": T0}, T0),      # the block time alone, in seconds
    ({"matchTime": str(T0 * 1000 + 500)}, T0 + 0.5),        # milliseconds as text
])
def test_trade_times_in_every_form_the_venue_writes(fake_http, tmp_path, listed, booked_at):
    venue = new_venue("limitless", fake_http(), tmp_path)
    e = engine("limitless", venue, tmp_path / "l.db")
    oid = e.submit_order(order("limitless", MARKET, 4))
    venue.fill(oid, 4, raw=listed)
    assert e.poll_fills() == 1
    assert fills_by_order(e)[oid].timestamp == booked_at


# The profile's rank, the rate the order is signed with (300 bps when the profile names
# none), and the trade's fee as listed with what is booked: the trade's own fee, a number or
# decimal text, 0 when it lists none, whatever the rate signed.
@pytest.mark.parametrize("rank, signed, listed, fee", [
    ({"feeRateBps": 150}, 150, None, 0.0),
    ({}, 300, {"fee": "0.0125"}, 0.0125),
    ({"feeRateBps": 0}, 0, {"fee": 0.02}, 0.02),
])
def test_a_trade_is_booked_with_its_listed_fee_not_the_rate_signed(fake_http, tmp_path, rank, signed, listed, fee):
    venue = new_venue("limitless", fake_http(), tmp_path, profile={"id": 31337, "account": "", "rank": rank})
    e = engine("limitless", venue, tmp_path / "l.db")
    oid = e.submit_order(order("limitless", MARKET, 4))
    (sent,) = venue.requests_to("POST", "/orders")
    assert sent.json()["order"]["feeRateBps"] == signed
    venue.fill(oid, 4, raw=listed)
    assert e.poll_fills() == 1
    assert fills_by_order(e)[oid].fee == fee
    assert e.status().total_realized_pnl == -fee


POLLER = r"""
import sys
import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES
e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["limitless"].engine(sys.argv[1]))
for line in sys.stdin:
    print("POLLED", e.poll_fills(), flush=True)
"""


def test_a_trade_whose_time_does_not_read_is_booked_at_receive_time_on_every_poll(fake_http, tmp_path):
    venue = new_venue("limitless", fake_http(), tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="warn", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", POLLER, venue.url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    o = venue.account.place(MARKET["id"], "buy", 10, MARKET["price"], outcome="Yes")

    def poll():
        child.stdin.write("poll\n")
        child.stdin.flush()
        lines = []
        while not (line := child.stdout.readline()).startswith("POLLED"):
            assert line, child.stderr.read()
            lines.append(line)
        return int(line.split()[1]), [ln for ln in lines if "implausible fill time, receive time used" in ln]

    try:
        venue.fill(o["id"], 1)  # a readable time: the poll's mark follows it
        assert poll() == (1, [])
        # Later trades whose time does not read: each is booked by the poll that lists it first,
        # at its receive time, with a WARN each time (none is taken for older than the mark).
        for n, listed in enumerate([{"matchTime": "soon"}, {"matchTime": None}], start=1):
            venue.fill(o["id"], 1, raw=listed)
            booked, warned = poll()
            assert booked == 1 and len(warned) == 1, (n, warned)
            assert " WARN _vantrel::exchanges::limitless: implausible fill time, receive time used " in warned[0]
        assert poll() == (0, [])  # booked once
    finally:
        child.stdin.close()
        assert child.wait(60) == 0, child.stderr.read()


# ---------------------------------------------------------------------------
# Position listings


def held(e):
    return [(p.market_id, p.side, p.size) for p in e.positions()]


@pytest.mark.parametrize("members, reason", [
    ({"tokensBalance": {"yes": "-50000000000000", "no": "0"}}, "size is below 0 where the account cannot be short"),
    ({"tokensBalance": {"yes": "0", "no": "-1"}}, "size is below 0 where the account cannot be short"),
    # 10 shares that cost 30 USDC: 3 dollars a share.
    ({"tokensBalance": {"yes": "10000000", "no": "0"}, "positions": {"yes": {"cost": "30000000"}}},
     "entry price is outside 0 to 1"),
])
def test_a_holding_no_account_can_have_is_refused_and_changes_nothing(fake_http, tmp_path, members, reason):
    venue = new_venue("limitless", fake_http(), tmp_path)
    e = engine("limitless", venue, tmp_path / "l.db")
    oid = e.submit_order(order("limitless", MARKET, 4))
    venue.fill(oid, 4)
    assert e.poll_fills() == 1
    assert e.sync_positions() == 1
    assert held(e) == [(MARKET["id"], vt.Side.Yes, 4.0)]
    venue.misreport_position(MARKET["id"], **members)
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == f"exchange error: limitless listed an implausible position for market {MARKET['id']}: " + reason
    assert held(e) == [(MARKET["id"], vt.Side.Yes, 4.0)]


BIG = "s" * 2_000_000


@pytest.mark.parametrize("members, error", [
    ({"market": {"slug": BIG, "collateral": {"decimals": 99}}, "tokensBalance": {"yes": "5"}},
     f"the collateral of market '{'s' * 500}...[2000000 bytes]' names no decimals from 0 to 18"),
])
def test_errors_quote_a_slug_as_an_excerpt(fake_http, tmp_path, members, error):
    venue = new_venue("limitless", fake_http(), tmp_path)
    e = engine("limitless", venue, tmp_path / "l.db")
    venue.misreport_position("big", **members)
    with pytest.raises(RuntimeError) as err:
        e.sync_positions()
    assert str(err.value) == "exchange error: limitless: position parse error: " + error
