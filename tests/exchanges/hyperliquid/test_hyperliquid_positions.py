"""The engine's Hyperliquid positions against the stateful venue (fakes/venues/hyperliquid.py),
whose fills and positions the venue's own client (hyperliquid-python-sdk's Info) reads: a
perpetual short opened and closed books the venue's closed P&L less the fees and ends flat;
a short the venue lists is taken with its entry price and traded on as the venue trades it;
a spot buy whose fee the venue takes in the coin bought holds what the venue holds."""
import gc

import pytest
from hyperliquid.info import Info

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, new_venue
from hl_venue import ADDRESS

NAME = "hyperliquid"


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue(NAME, fake_http(), tmp_path)


@pytest.fixture
def client(venue):
    return Info(venue.url, skip_ws=True)


def engine_on(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[NAME].engine(venue.url))


def trade(e, venue, coin, side, size, price):
    e.submit_order(vt.OrderRequest(coin, vt.Side.Long, side, float(size), float(price)))
    venue.match()
    assert e.poll_fills() == 1


def book(e):
    return {p.market_id: (p.size, p.avg_entry_price) for p in e.positions()}


def near(positions):
    """`positions` ({market: (size, entry)}) compared within rounding."""
    return {m: pytest.approx(v, rel=1e-12, abs=1e-12) for m, v in positions.items()}


def listed(client):
    """The venue's positions as its client reads them: {coin: (szi, entryPx)}."""
    return {p["position"]["coin"]: (float(p["position"]["szi"]), float(p["position"]["entryPx"]))
            for p in client.user_state(ADDRESS)["assetPositions"]}


def venue_pnl(client):
    """What the venue's fills say was made: their closed P&L less their fees."""
    return sum(float(f["closedPnl"]) - float(f["fee"]) for f in client.user_fills_by_time(ADDRESS, 0))


def test_a_short_opened_and_closed_books_the_venues_closed_pnl(venue, client):
    e = engine_on(venue)
    trade(e, venue, "ETH", vt.OrderSide.Sell, 1, 3000)
    assert book(e) == listed(client) == {"ETH": (-1.0, 3000.0)}
    trade(e, venue, "ETH", vt.OrderSide.Buy, 1, 2900)
    fills = client.user_fills_by_time(ADDRESS, 0)
    # Each fill pays the venue's taker rate, 0.045 % of its value: 1.35 and 1.305.
    assert [(f["dir"], f["closedPnl"], f["fee"]) for f in fills] == [("Open Short", "0", "1.35"),
                                                                     ("Close Short", "100", "1.305")]
    # Flat, as the venue is; realized: its closed P&L of +100 less the two fees.
    assert book(e) == listed(client) == {}
    assert e.status().total_realized_pnl == pytest.approx(100.0 - 1.35 - 1.305, abs=1e-9)
    assert e.status().total_realized_pnl == pytest.approx(venue_pnl(client), abs=1e-9)
    assert e.sync_positions() == 0
    del e
    gc.collect()


def test_a_short_the_venue_lists_is_traded_on_as_the_venue_trades_it(venue, client):
    # An account short 0.004 BTC at 61,200 before the engine started (not the engine's fills).
    e = engine_on(venue)
    venue.add_history("BTC", "sell", 0.004, 61200.0, at=1_700_000_000.0)
    assert e.poll_fills() == 0
    assert e.sync_positions() == 1
    assert book(e) == listed(client) == {"BTC": (-0.004, 61200.0)}
    realized = e.status().total_realized_pnl
    # A sale adds to the short at the average of the two prices, and costs only its fee
    # (0.045 % of 62.212, to the micro-USDC: 0.027995).
    trade(e, venue, "BTC", vt.OrderSide.Sell, 0.001, 62212)
    assert book(e) == near(listed(client))
    assert book(e) == near({"BTC": (-0.005, (0.004 * 61200 + 0.001 * 62212) / 0.005)})
    assert e.status().total_realized_pnl - realized == pytest.approx(-0.027995, abs=1e-9)
    # A buy covers part of it: (entry - price) x size less its fee, as the venue closes it.
    trade(e, venue, "BTC", vt.OrderSide.Buy, 0.001, 61840)
    entry = (0.004 * 61200 + 0.001 * 62212) / 0.005
    assert book(e) == near(listed(client))
    assert book(e) == near({"BTC": (-0.004, entry)})
    (cover,) = client.user_fills_by_time(ADDRESS, 0)[-1:]
    assert float(cover["closedPnl"]) == pytest.approx((entry - 61840) * 0.001, abs=1e-9)
    # Its fee: 0.045 % of 61.84, 0.027828.
    assert e.status().total_realized_pnl - realized == pytest.approx(-0.027995 - 0.027828 + (entry - 61840) * 0.001,
                                                                     abs=1e-9)
    # Past zero a buy opens a long at its price.
    trade(e, venue, "BTC", vt.OrderSide.Buy, 0.006, 61000)
    assert book(e) == near(listed(client))
    assert book(e) == near({"BTC": (0.002, 61000.0)})
    del e
    gc.collect()


def test_a_perpetual_short_is_synced_without_a_warning(venue, client, run_logged):
    # A short is what the venue holds of a perpetual, not a fault to warn of.
    venue.add_history("BTC", "sell", 0.004, 61200.0, at=1_700_000_000.0)
    r = run_logged(f"""
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), **{VENUES[NAME].engine(venue.url)!r})
print("SYNCED", e.sync_positions(), [(p.market_id, p.size) for p in e.positions()], flush=True)
""", log="warn")
    assert r.returncode == 0, r.stderr
    assert "SYNCED 1 [('BTC', -0.004)]" in r.stdout
    assert listed(client) == {"BTC": (-0.004, 61200.0)}
    warned = [ln for ln in r.stdout.splitlines() if " WARN " in ln]
    assert [ln for ln in warned if "short" in ln or "hyperliquid" in ln] == [], warned


def test_a_spot_buy_whose_fee_is_taken_in_the_coin_holds_what_the_venue_holds(venue, client):
    e = engine_on(venue)
    trade(e, venue, "@107", vt.OrderSide.Buy, 10, 25)
    (fill,) = client.user_fills_by_time(ADDRESS, 0)
    assert (fill["feeToken"], fill["fee"]) == ("HYPE", "0.007")
    (hype,) = [b for b in client.spot_user_state(ADDRESS)["balances"] if b["coin"] == "HYPE"]
    # By hand: 10 less the 0.007 the venue kept; the fee's value, 0.007 x 25, is booked as the fee.
    assert float(hype["total"]) == pytest.approx(9.993, abs=1e-12)
    assert book(e) == near({"@107": (9.993, 25.0)})
    (booked,) = e.recent_fills()
    assert booked.fee == pytest.approx(0.175, abs=1e-12)
    assert e.status().total_realized_pnl == pytest.approx(-0.175, abs=1e-12)
    assert e.sync_positions() == 1
    assert book(e) == near({"@107": (9.993, 25.0)})
    # The venue sells what it holds, never more: a sale of 10 is refused, one of 9.99 goes.
    with pytest.raises(RuntimeError, match=r"^exchange error: hyperliquid: order rejected: Insufficient spot balance"):
        e.submit_order(vt.OrderRequest("@107", vt.Side.Long, vt.OrderSide.Sell, 10.0, 26.0))
    trade(e, venue, "@107", vt.OrderSide.Sell, 9.99, 26)
    assert book(e) == near({"@107": (0.003, 25.0)})
    del e
    gc.collect()
