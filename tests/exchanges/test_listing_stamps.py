"""What the connectors tell the engine of a position listing, against the stateful fake venues
(fakes/venues): the venue's own stamps where it gives them (Hyperliquid's clearinghouseState
`time`, Kalshi's `last_updated_ts`), a listing without them read unstamped and said once, and
each venue's clock as the Date headers of its answers bound it."""
import math
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.broker_kit import log_lines
from exchanges.restart_kit import RISK, VENUES, child_session, new_venue

UNSTAMPED = "position listing without its stamp: read as unstamped"


def engine_on(name, venue):
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))
    for slug, address in VENUES[name].addresses.items():
        e.register_limitless_exchange_address(slug, address)
    return e


def traded(e, venue, market, side, size, price, outcome=vt.Side.Long):
    e.submit_order(vt.OrderRequest(market, outcome, side, float(size), float(price)))
    venue.match()
    assert e.poll_fills() == 1


def lines(listing):
    return {(market, side): listed_at for market, side, _, listed_at in listing[1]}


@pytest.mark.parametrize("name", sorted(VENUES))
def test_the_venues_clock_is_bounded_by_its_answers_date_headers(name, fake_http, tmp_path):
    # The fakes date their answers (Date, whole seconds) by the clock the engine reads: the
    # bounds hold 0, and no wider than one answer's second and the poll's time. A Client
    # Portal gateway's Date is its own machine's, not the venue's: IBKR through one stays
    # unmeasured. No venue documents a listing lag (IBKR's gateway cache is refreshed).
    e = engine_on(name, new_venue(name, fake_http(), tmp_path))
    began = time.time()
    vth.connector_poll(e)
    took = time.time() - began
    lo, hi, lag = vth.connector_clock(e)
    assert lag == 0.0
    if name == "ibkr":
        assert (lo, hi) == (-2.0, 2.0)
    else:
        assert lo < 0.0 < hi, (lo, hi)
        assert hi - lo <= 1.0 + took, (lo, hi, took)


def test_hyperliquid_stamps_its_perpetuals_by_the_time_it_took_them(fake_http, tmp_path):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = engine_on("hyperliquid", venue)
    traded(e, venue, "ETH", vt.OrderSide.Sell, 1, 3000)
    traded(e, venue, "@107", vt.OrderSide.Buy, 2, 25)
    time.sleep(0.002)  # the state read a millisecond or more after the last fill
    asked_ms = math.floor(time.time() * 1000)
    stamp, listed = vth.connector_listing(e)
    # The venue's time of the state, by the clock of its fills (the last millisecond before
    # it read the state): every fill counted is at or before it. The spot answer gives none:
    # its balance is unstamped.
    assert asked_ms - 1 <= round(stamp * 1000) and stamp <= time.time()
    assert all(f["time"] <= stamp for f in venue.fills)
    assert lines((stamp, listed)) == {("ETH", "Long"): stamp, ("@107", "Long"): None}

    # A listing that lags its fills is stamped as of before the first it leaves out.
    venue.lag_positions()
    traded(e, venue, "ETH", vt.OrderSide.Sell, 1, 3000)
    stamp, listed = vth.connector_listing(e)
    counted, left_out = venue.fills[:-1], venue.fills[-1]
    assert max(f["time"] for f in counted) <= stamp < left_out["time"]
    assert [size for market, _, size, _ in listed if market == "ETH"] == [-1.0]


def listed_in_child(run_logged, name, venue, db, count):
    """`count` listings taken by a connector of an engine in a child process logging at
    warn: (what each listing gave, the log lines of unstamped listings)."""
    r = run_logged(child_session(name, venue, db, f"""
import _vantrel_testing as vth
for _ in range({count}):
    print("listed", repr(vth.connector_listing(e)))
"""), log="warn")
    assert r.returncode == 0, r.stdout + r.stderr
    listed = [eval(ln.removeprefix("listed ")) for ln in r.stdout.splitlines() if ln.startswith("listed ")]
    return listed, [ln for ln in log_lines(r.stdout, f"_vantrel::exchanges::{name}") if UNSTAMPED in ln]


def test_hyperliquid_without_its_time_is_read_unstamped_and_said_once(fake_http, tmp_path, run_logged):
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    venue.add_history("ETH", "buy", 1.0, 3000.0, at=time.time() - 60)
    venue.fault("positions", 'json:{"assetPositions": [{"position": {"coin": "ETH", "szi": "1.0"}}]}',
                'json:{"assetPositions": [], "time": "soon"}')
    listed, warned = listed_in_child(run_logged, "hyperliquid", venue, tmp_path / "a.db", 3)
    assert listed[:2] == [(None, [("ETH", "Long", 1.0, None)]), (None, [])]
    assert len(warned) == 1, warned
    assert warned[0].endswith('missing="time"'), warned
    # Its answer stamped again, the listing is.
    stamp, lines_ = listed[2]
    assert stamp is not None and lines_ == [("ETH", "Long", 1.0, stamp)]


def test_kalshi_stamps_each_position_by_its_last_change_on_the_clock_of_its_fills(fake_http, tmp_path, run_logged):
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine_on("kalshi", venue)
    # A fill stamped within a second (the venue writes its created_time to the millisecond,
    # its legacy ts to the second): the engine reads it to the millisecond.
    at = math.floor(time.time()) - 1 + 0.375
    e.submit_order(vt.OrderRequest("KXBTC-24", vt.Side.Yes, vt.OrderSide.Buy, 3.0, 0.56))
    (placed,) = venue.open_orders
    venue.fill(placed["id"], 3.0, at=at)
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [at]
    traded(e, venue, "KXETH-24", vt.OrderSide.Buy, 2, 0.33, vt.Side.Yes)
    stamp, listed = vth.connector_listing(e)
    eth_fill = next(f for f in venue.fills if f["symbol"] == "KXETH-24")
    assert stamp is None
    assert lines((stamp, listed)) == {("KXBTC-24", "Yes"): at, ("KXETH-24", "Yes"): eth_fill["time"]}

    # A position whose stamp does not read goes unstamped, said once whatever follows.
    venue.misreport_position("KXETH-24", last_updated_ts="soon")
    listed, warned = listed_in_child(run_logged, "kalshi", venue, tmp_path / "k.db", 2)
    for listing in listed:
        assert lines(listing) == {("KXBTC-24", "Yes"): at, ("KXETH-24", "Yes"): None}
    assert len(warned) == 1, warned
    assert 'missing="last_updated_ts \\"soon\\""' in warned[0], warned
