"""Kalshi writes its tickers upper case. A market the engine is given in another case is
sent and booked as the venue writes it, so that it is one market with one key: its orders,
its fills and position, its per-market limit, its exits and its cancel, whichever case a
call names it in."""
import pytest

import _vantrel as vt
from exchanges.restart_kit import RISK, kalshi_pem
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

KT = "KXRAIN-26DEC16"
Y, B, S = vt.Side.Yes, vt.OrderSide.Buy, vt.OrderSide.Sell


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue, ioc_fill="mark")


def kalshi(venue, **risk):
    return vt.Engine(exchange_type="kalshi", exchange_key="key-id", password=kalshi_pem(), api_url=venue.url,
                     risk_config=vt.RiskConfig(**{**RISK, **risk}))


def test_orders_fills_and_positions_share_the_venues_ticker(venue):
    e = kalshi(venue)
    oid = e.submit_order(vt.OrderRequest(KT.lower(), Y, B, 2.0, 0.40))
    (sent,) = venue.requests_to("POST", "/portfolio/events/orders")
    assert sent.json()["ticker"] == KT
    assert [(o.id, o.market_id) for o in e.open_orders()] == [(oid, KT)]
    venue.match()
    assert e.poll_fills() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [(KT, 2.0)]
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [(KT, 2.0)]


@pytest.mark.parametrize("first, second", [(KT.lower(), KT), (KT, "KxRain-26Dec16")])
def test_per_market_limit_counts_one_market(venue, first, second):
    e = kalshi(venue, max_position_per_market=3.0)
    e.submit_order(vt.OrderRequest(first, Y, B, 2.0, 0.40))
    venue.match()
    e.poll_fills()
    with pytest.raises(ValueError, match=f"^risk violation: position limit exceeded: market {KT} projected 4.0 "):
        e.submit_order(vt.OrderRequest(second, Y, B, 2.0, 0.40))
    assert len(venue.orders) == 1


def test_an_exit_named_in_lower_case_fires_on_the_venues_market(venue):
    e = kalshi(venue)
    e.submit_order(vt.OrderRequest(KT, Y, B, 2.0, 0.40))
    venue.match()
    e.poll_fills()
    venue.set_mark(KT, 0.36)  # the exit asks at the price checked, 0.34: the market takes it
    stop = e.add_stop_loss(KT.lower(), Y, S, 2.0, 0.35, exchange="kalshi")
    assert [c.market_id for c in e.pending_contingent_orders()] == [KT]
    assert e.check_contingent_triggers(KT.lower(), 0.34) == 1
    exit_order = venue.orders[-1]
    assert (exit_order["symbol"], exit_order["side"], exit_order["status"]) == (KT, "sell", "filled")
    e.poll_fills()
    assert e.positions() == [] and stop not in [c.id for c in e.pending_contingent_orders()]


def test_cancel_market_in_lower_case_reaches_the_venues_orders(venue):
    e = kalshi(venue)
    e.submit_order(vt.OrderRequest(KT, Y, B, 2.0, 0.40))
    assert e.cancel_market(KT.lower()) == 1
    assert e.open_orders() == [] and venue.open_orders == []
