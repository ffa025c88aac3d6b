"""Positions a venue lists wrong, against stateful fake venues (fakes/venue.py) whose own
fills say what the account holds. sync_positions takes a venue's listing whole or not at
all: one position beyond the bounds a fill of that venue gets (finite numbers, the
notional and P&L bound, the size bound), or one whose size the connector cannot read
(NaN, an infinity, text that is no number), refuses the listing, logged at error and
raised as a failed venue call is, and the book stays as it was. The risk limits keep
seeing what the account holds, also after restarts."""
import math

import _vantrel as vt
import pytest
from coinbase_jwt import p256_key, pkcs8_pem, public_pem

from exchanges.broker_kit import log_lines
from exchanges.coinbase.cb_venue import CoinbaseVenue
from exchanges.restart_kit import (RISK, VENUES, child_session, engine, engine_positions, new_venue, order,
                                   venue_positions)
from fakes.venue import FakeVenue
from fakes.venues import limitless
from fakes.venues.limitless import millionths

TARGET = "_vantrel::engine"
# A per-market limit of 10, so that the 3 the account holds decide what a buy may add.
TIGHT = dict(RISK, max_position_per_market=10.0)
SIZE_MEMBER = {"alpaca": "qty", "kalshi": "position_fp", "hyperliquid": "szi", "robinhood": "total_quantity"}


@pytest.fixture
def host(fake_http):
    return fake_http()


def holding_three(name, venue, db):
    """An engine on `venue` holding 3 of the first market, bought and filled there."""
    e = engine(name, venue, db, TIGHT)
    e.submit_order(order(name, VENUES[name].markets[0], 3))
    venue.match()
    assert e.poll_fills() == 1
    return e


def assert_book_holds(name, venue, e):
    """The book is the account's own, and the per-market limit still counts the 3 held:
    8 more would make 11, beyond 10; 7 more pass."""
    market = VENUES[name].markets[0]
    assert engine_positions(e) == venue_positions(name, venue)
    with pytest.raises(ValueError, match=f"^risk violation: position limit exceeded: market {market['id']} "
                                         r"projected 11\.0 \(max 10\.0\)$"):
        e.submit_order(order(name, market, 8))
    assert e.submit_order(order(name, market, 7))
    assert all(abs(p.size) < 1e9 and abs(p.unrealized_pnl) < 1e12 for p in e.positions())
    assert abs(e.status().total_realized_pnl) < 1e12


ABSURD = [
    ("alpaca", {"qty": "-1e308"}),
    # Listed at an entry price of 0: only the size bounds it.
    ("alpaca", {"qty": "18446744073709551616", "avg_entry_price": "0"}),
    ("alpaca", {"avg_entry_price": "1e308"}),
    ("kalshi", {"position_fp": "1e308"}),
    ("kalshi", {"position_fp": "-18446744073709551616"}),
    ("kalshi", {"realized_pnl_dollars": "-1e308"}),
    ("hyperliquid", {"szi": "1e308"}),
    ("hyperliquid", {"szi": "18446744073709551616"}),
    # An infinity reads as NaN, and is refused as a NaN is.
    ("alpaca", {"qty": "-Infinity"}),
    ("alpaca", {"qty": "Infinity"}),
    ("kalshi", {"position_fp": "Infinity"}),
    ("hyperliquid", {"szi": "-inf"}),
    ("hyperliquid", {"szi": "1e400"}),  # beyond the largest double
    # An entry price (or Kalshi's cost of the position it comes from) that is no number.
    ("alpaca", {"avg_entry_price": "n/a"}),
    ("kalshi", {"market_exposure_dollars": "NaN"}),
    ("hyperliquid", {"entryPx": "-Infinity"}),
    # A crypto account holds no negative quantity, nor pays a negative or boundless cost.
    ("robinhood", {"total_quantity": "-1000000"}),
    ("robinhood", {"average_cost": "-100"}),
    ("robinhood", {"total_quantity": "1e-300", "average_cost": "1e300"}),
    ("robinhood", {"average_cost": "NaN"}),
]


@pytest.mark.parametrize("name, members", ABSURD, ids=[f"{n}-{m}" for n, m in ABSURD])
def test_a_listing_holding_an_absurd_position_is_refused_whole(name, members, host, tmp_path):
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "absurd.db"
    held, other = VENUES[name].markets[0], VENUES[name].markets[-1]
    e = holding_three(name, venue, db)
    venue.misreport_position(held["id"], **members)
    # A position the listing would bring in, were it taken.
    venue.misreport_position(other["id"], **{SIZE_MEMBER[name]: "5"})
    refused = f"^exchange error: {name} listed an implausible position for market {held['id']}: "
    for run in range(3):
        if run:  # a restart on the store: the same listing is refused again
            del e
            e = engine(name, venue, db, TIGHT)
            e.recover_state()
        with pytest.raises(RuntimeError, match=refused):
            e.sync_positions()
        assert_book_holds(name, venue, e)


# Every venue that lists positions: how its listing writes a position's size, the two
# markets the listing names as the engine keys them, and the engine's side for them.
COINBASE_KEY_NAME = "organizations/0f3a/apiKeys/7c1d"


def limitless_shares(size):
    """Limitless counts shares in millionths: "3" is "3000000"; text that is no number stays."""
    try:
        return millionths(float(size)) if math.isfinite(float(size)) else size
    except ValueError:
        return size


LIMITLESS_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
LISTINGS = {
    "alpaca": (lambda size: {"qty": size}, ["AAPL", "MSFT"], "Long"),
    "ibkr": (lambda size: {"position": size}, ["265598", "8314"], "Long"),
    "robinhood": (lambda size: {"total_quantity": size}, ["BTC-USD", "ETH-USD"], "Long"),  # holdings under the pair
    "hyperliquid": (lambda size: {"szi": size}, ["BTC", "ETH"], "Long"),
    "kalshi": (lambda size: {"position_fp": size}, ["KXBTC-24", "KXETH-24"], "Yes"),
    "polymarket": (lambda size: {"size": size, "outcome": "Yes"}, [m["id"] for m in VENUES["polymarket"].markets],
                   "Yes"),
    "limitless": (lambda size: {"tokensBalance": {"yes": limitless_shares(size), "no": "0"}},
                  ["btc-above-100k", "eth-flip"], "Yes"),
    # holdings under the product against the dollar
    "coinbase": (lambda size: {"available_balance": {"value": size, "currency": "X"}}, ["BTC-USD", "ETH-USD"], "Long"),
}
UNREADABLE = ["Infinity", "-Infinity", "NaN", "12 lots"]


class Listing:
    """A venue whose position listing the test writes, and an engine on it."""

    def __init__(self, name, request, tmp_path):
        host = request.getfixturevalue("fake_http")()
        self.write_size, self.markets, self.side = LISTINGS[name]
        if name == "coinbase":
            key = p256_key()
            self.venue = CoinbaseVenue(host, public_pem(key), COINBASE_KEY_NAME, tmp_path)
            kwargs = dict(exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME, exchange_secret=pkcs8_pem(key),
                          api_url=self.venue.host.url + self.venue.prefix)
        elif name == "limitless":
            self.venue = FakeVenue(host, tmp_path / "limitless.json", limitless)
            kwargs = dict(exchange_type="limitless", exchange_key="lmts-key", private_key=LIMITLESS_KEY,
                          api_url=self.venue.url)
        else:
            self.venue = new_venue(name, host, tmp_path)
            kwargs = VENUES[name].engine(self.venue.url)
            if name == "polymarket":  # its positions are on the data API, on the default host
                self.venue.serve_data_api(request.getfixturevalue("fake_https")("data-api.polymarket.com"))
        self.engine = vt.Engine(risk_config=vt.RiskConfig(**TIGHT), **kwargs)

    def show(self, sizes):
        """The listing shows each market of `sizes` with that size text."""
        if isinstance(self.venue, CoinbaseVenue):
            self.venue.update(accounts=[{"currency": m.split("-")[0], **self.write_size(s), "hold": {"value": "0"}}
                                        for m, s in sizes.items()])
        else:
            for m, s in sizes.items():
                self.venue.misreport_position(m, **self.write_size(s))


@pytest.mark.parametrize("size", UNREADABLE)
@pytest.mark.parametrize("name", sorted(LISTINGS))
def test_a_listing_holding_an_unreadable_size_is_refused_whole(name, size, request, tmp_path, own_log):
    venue = Listing(name, request, tmp_path)
    e = venue.engine
    held, other = venue.markets
    venue.show({held: "3"})
    assert e.sync_positions() == 1
    own_log.read()

    # The market of the bad row would otherwise leave the book, and the other enter it.
    venue.show({held: size, other: "5"})
    with pytest.raises(RuntimeError, match=f"^exchange error: {name} listed an implausible position for market "
                                           f"{held}: size is not a finite number$"):
        e.sync_positions()
    assert engine_positions(e) == {(held, venue.side): 3.0}
    # The per-market limit still counts the 3 held: 8 more would make 11, beyond 10.
    buy = vt.OrderRequest(held, getattr(vt.Side, venue.side), vt.OrderSide.Buy, 8.0, 0.5)
    with pytest.raises(ValueError, match=f"^risk violation: position limit exceeded: market {held} "
                                         r"projected 11\.0 \(max 10\.0\)$"):
        e.submit_order(buy)
    assert log_lines(own_log.read(), TARGET) == [
        f'venue listed an implausible position, positions left as they were exchange="{name}" market="{held}" '
        f'side={venue.side} reason="size is not a finite number" size=NaN avg_entry_price=0.0']


def test_a_plausible_listing_is_still_taken(host, tmp_path):
    """The bounds refuse no real account: a listing that differs from the book, within
    them, replaces it as before."""
    name = "alpaca"
    venue = new_venue(name, host, tmp_path)
    e = holding_three(name, venue, tmp_path / "ok.db")
    venue.misreport_position("MSFT", qty="2.5", avg_entry_price="410.5", unrealized_pl="-1.25")
    assert e.sync_positions() == 2
    # AAPL at the venue's entry price: the fill of the order at its own 150.25.
    assert {(p.market_id, p.size, p.avg_entry_price) for p in e.positions()} == {("AAPL", 3.0, 150.25),
                                                                                  ("MSFT", 2.5, 410.5)}
    assert e.status().total_unrealized_pnl == -1.25


def test_the_refusal_is_logged_naming_venue_and_market(host, tmp_path, run_logged):
    name = "alpaca"
    venue = new_venue(name, host, tmp_path)
    db = tmp_path / "log.db"
    e = holding_three(name, venue, db)
    del e
    venue.misreport_position("AAPL", qty="-1e308")
    r = run_logged(child_session(name, venue, db, """
e.recover_state()
try:
    e.sync_positions()
except RuntimeError as x:
    print("REFUSED", x)
print("HELD", [(p.market_id, p.size) for p in e.positions()])
""", TIGHT), log="_vantrel::engine=error")
    assert r.returncode == 0, r.stderr
    # The venue lists its entry price (150.25) beside the size: -1e308 of them is past the notional bound.
    assert ("REFUSED exchange error: alpaca listed an implausible position for market AAPL: "
            "notional is beyond the plausible bound") in r.stdout
    assert "HELD [('AAPL', 3.0)]" in r.stdout
    assert log_lines(r.stdout, TARGET) == [
        'venue listed an implausible position, positions left as they were exchange="alpaca" market="AAPL" '
        'side=Long reason="notional is beyond the plausible bound" size=-1e308 avg_entry_price=150.25']
