"""Coinbase's cancel-all through the engine against the stateful fake (fakes/venues/coinbase.py):
it pages the open-order listing and cancels in batches, so no order is left open at the
venue while the engine lists it Canceled."""
import pytest

import _vantrel as vt
import _vantrel_testing as vth
from coinbase_jwt import p256_key, pkcs8_pem
from fakes.venue import FakeVenue
from fakes.venues import coinbase

WIDE = dict(dedup_window_ms=0, max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
            price_min=1e-9, price_max=1e12, rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000)


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "coinbase.json", coinbase)


def engine(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**WIDE), exchange_type="coinbase",
                     exchange_key="organizations/0f3a/apiKeys/7c1d", exchange_secret=pkcs8_pem(p256_key()),
                     api_url=venue.url)


def buy(size):
    return vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, size, 100.0)


@pytest.mark.parametrize("op", ["cancel_all", "activate_kill_switch"])
def test_every_resting_order_is_canceled_across_pages_and_batches(venue, op):
    e = engine(venue)
    ids = [e.submit_order(buy(round(0.01 * (i + 1), 2))) for i in range(120)]  # whole steps of the size
    if op == "cancel_all":
        assert e.cancel_all() == 120
    else:
        e.activate_kill_switch("halt")
    assert venue.open_orders == []
    assert e.open_orders() == [] and {vth.engine_order(e, i).status for i in ids} == {vt.OrderStatus.Canceled}
    listings = venue.requests_to("GET", "/orders/historical/batch")
    assert [r.params.get("cursor") for r in listings] == [None, ["100"]]
    batches = [len(r.json()["order_ids"]) for r in venue.requests_to("POST", "/orders/batch_cancel")]
    assert batches == [100, 20]


def test_a_listing_it_cannot_read_still_cancels_the_orders_placed(venue):
    e = engine(venue)
    ids = [e.submit_order(buy(round(0.01 * (i + 1), 2))) for i in range(3)]
    venue.fault("orders", "garbage")
    assert e.cancel_all() == 3
    assert venue.open_orders == []
    assert {vth.engine_order(e, i).status for i in ids} == {vt.OrderStatus.Canceled}
