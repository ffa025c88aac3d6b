"""Kalshi keeps one position per market, YES contracts counted up and NO down: a NO
bought while YES is held closes YES, locking in one less both prices per contract. The
engine books Kalshi fills the same way, so that after every fill its book is the venue's:
against the stateful fake, which nets as the venue does (its fills, its position listing),
a sync changes no position and no realized P&L, and the realized P&L is the hand-computed
one to the cent. The per-market and per-event limits count the net: an order that lowers
it passes where one that raises it past the limit is refused."""
import random

import pytest
from kalshi_python_sync import Configuration, KalshiClient

import _vantrel as vt
from exchanges.kalshi.client_kit import kalshi_engine
from exchanges.restart_kit import kalshi_pem, settled_sync
from fakes.venue import FakeVenue
from fakes.venues import kalshi as kalshi_venue

Y, N = vt.Side.Yes, vt.Side.No
B, S = vt.OrderSide.Buy, vt.OrderSide.Sell
KX = "KXBTC-24"
FEE = 0.01  # what each contract filled pays


@pytest.fixture
def venue(fake_http, tmp_path):
    return FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue, fee_per_contract=FEE)


def kalshi(venue, **risk):
    return kalshi_engine(venue.url, risk)


def held(engine):
    return {(p.market_id, p.side): (p.size, pytest.approx(p.avg_entry_price, abs=1e-12)) for p in engine.positions()}


def venue_held(venue):
    """What the venue's listing says the account holds: (contracts, cost over contracts)."""
    out = {}
    for ticker, book in kalshi_venue.market_books(venue.fills).items():
        if book["position"]:
            side = Y if book["position"] > 0 else N
            out[(ticker, side)] = (abs(book["position"]), pytest.approx(book["cost"] / abs(book["position"]),
                                                                          abs=1e-12))
    return out


# Orders (outcome, buy or sell, contracts, price of the outcome, part the venue fills), and
# what the account holds after them and the P&L they lock in, worked out by hand: per
# contract closed, a NO bought at q against YES held at A makes 1 - q - A, a YES sold at p
# makes p - A, and every contract filled pays FEE.
CASES = {
    # 10 x (1 - 0.45 - 0.40) = 1.50, less 20 fees: the venue is flat.
    "YES then as much NO": ([(Y, B, 10, 0.40, 1.0), (N, B, 10, 0.45, 1.0)], {}, 1.50 - 0.20),
    # 10 close the YES (1.50), 5 NO are held at 0.45; 25 fees.
    "more NO than YES": ([(Y, B, 10, 0.40, 1.0), (N, B, 15, 0.45, 1.0)], {(KX, N): (5.0, 0.45)}, 1.50 - 0.25),
    # 4 x (0.55 - 0.40) = 0.60; 14 fees.
    "a YES sale": ([(Y, B, 10, 0.40, 1.0), (Y, S, 4, 0.55, 1.0)], {(KX, Y): (6.0, 0.40)}, 0.60 - 0.14),
    # 6 x (0.35 - 0.30) = 0.30; 12 fees.
    "a NO sale": ([(N, B, 6, 0.30, 1.0), (N, S, 6, 0.35, 1.0)], {}, 0.30 - 0.12),
    # A YES sold with nothing held opens NO at 1 - 0.60; 5 fees.
    "a YES sale with nothing held": ([(Y, S, 5, 0.60, 1.0)], {(KX, N): (5.0, 0.40)}, -0.05),
    # 3 x (1 - 0.70 - 0.20) = 0.30 on the YES, then 2 NO at 0.70 closed by a NO sale at 0.75:
    # 2 x 0.05 = 0.10; 3 + 5 + 2 fees.
    "both ways": ([(Y, B, 3, 0.20, 1.0), (N, B, 5, 0.70, 1.0), (N, S, 2, 0.75, 1.0)], {}, 0.40 - 0.10),
    # Only 4 of the 10 NO fill (the rest canceled): 4 x (1 - 0.45 - 0.40) = 0.60; 14 fees.
    "a partial NO": ([(Y, B, 10, 0.40, 1.0), (N, B, 10, 0.45, 0.4)], {(KX, Y): (6.0, 0.40)}, 0.60 - 0.14),
}


@pytest.mark.parametrize("case", CASES)
def test_fills_net_as_the_venue_nets_them_and_a_sync_changes_nothing(venue, case):
    steps, holds, realized = CASES[case]
    e = kalshi(venue)
    for side, order_side, size, price, part in steps:
        oid = e.submit_order(vt.OrderRequest(KX, side, order_side, float(size), price))
        venue.match(part=part)
        assert e.poll_fills() == 1
        if part < 1.0:
            e.cancel(oid)
    expected = {k: (size, pytest.approx(entry, abs=1e-12)) for k, (size, entry) in holds.items()}
    assert held(e) == expected == venue_held(venue)
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-9)
    # The venue's figure for the market is what closing trades locked in, before fees.
    (listed,) = kalshi_venue.market_books(venue.fills, venue.options).values()
    assert listed["realized"] - listed["fees"] == pytest.approx(realized, abs=1e-9)

    settled_sync(e)  # a listing no fill races
    assert held(e) == expected
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-9)


def refused(engine, request, limit_text):
    with pytest.raises(ValueError, match=limit_text):
        engine.submit_order(request)


def test_the_market_limit_counts_the_net_position(venue):
    e = kalshi(venue, max_position_per_market=10.0)
    e.submit_order(vt.OrderRequest(KX, Y, B, 10.0, 0.40))
    venue.match()
    e.poll_fills()
    # YES 10 held: one more YES is over the limit, NO up to 20 only lowers the position or
    # turns it to NO 10 at most, and a YES sale past the holding opens NO.
    refused(e, vt.OrderRequest(KX, Y, B, 1.0, 0.41), "position limit")
    refused(e, vt.OrderRequest(KX, N, B, 21.0, 0.45), "position limit")
    refused(e, vt.OrderRequest(KX, Y, S, 21.0, 0.55), "position limit")
    e.submit_order(vt.OrderRequest(KX, N, B, 15.0, 0.45))
    venue.match()
    e.poll_fills()
    assert held(e) == {(KX, N): (5.0, pytest.approx(0.45))}
    # NO 5 held: a NO sale of up to 15 (a YES bid) is within the limit, more is not.
    refused(e, vt.OrderRequest(KX, N, S, 16.0, 0.50), "position limit")
    e.submit_order(vt.OrderRequest(KX, N, S, 15.0, 0.50))
    venue.match()
    e.poll_fills()
    assert held(e) == {(KX, Y): (10.0, pytest.approx(0.50))} == venue_held(venue)


def test_the_event_limit_counts_the_net_positions(venue):
    e = kalshi(venue, max_position_per_event=12.0)
    e.register_event("BTC", [KX, "KXBTC-25"])
    e.submit_order(vt.OrderRequest(KX, Y, B, 10.0, 0.40))
    e.submit_order(vt.OrderRequest("KXBTC-25", Y, B, 2.0, 0.30))
    venue.match()
    e.poll_fills()
    refused(e, vt.OrderRequest("KXBTC-25", Y, B, 1.0, 0.31), "event position limit")
    # A NO bought against the YES held lowers the event's positions: 12 - 8 = 4.
    e.submit_order(vt.OrderRequest(KX, N, B, 8.0, 0.45))
    venue.match()
    e.poll_fills()
    assert e.event_exposure("BTC") == pytest.approx(4.0)
    e.submit_order(vt.OrderRequest("KXBTC-25", Y, B, 8.0, 0.31))
    venue.match()
    e.poll_fills()
    refused(e, vt.OrderRequest("KXBTC-25", Y, B, 1.0, 0.32), "event position limit")


def official_client(venue):
    config = Configuration(host=venue.url)
    config.api_key_id = "key-id"
    config.private_key_pem = kalshi_pem()
    return KalshiClient(config)


def every_page(call, key, **kw):
    """A listing of the venue's official client read to its end, each page validated by the
    client's models."""
    out, cursor = [], None
    while True:
        page = call(cursor=cursor, **kw)
        out += getattr(page, key)
        if not page.cursor:
            return out
        cursor = page.cursor


def yes_delta(side, order_side, size):
    """What a trade adds to the market's one position, YES counted up."""
    return size if (side == N) == (order_side == S) else -size


def test_a_market_making_run_books_what_the_venue_holds_and_its_pnl(fake_http, tmp_path):
    # Quotes on the YES book and NO orders on two markets, filled in part or whole, as maker
    # or taker, the rest canceled; one quote left resting. Pages of three, so that every
    # listing is read over its cursor.
    venue = FakeVenue(fake_http(), tmp_path / "kalshi.json", kalshi_venue, fee_per_contract=FEE, page_size=3)
    e = kalshi(venue)
    r = random.Random(7)
    for n in range(30):
        market = r.choice([KX, "KXBTC-25"])
        mid = r.randint(20, 80) / 100
        if n % 2:
            e.submit_quotes(market, [vt.Quote(mid - 0.02, mid + 0.02, float(r.randint(1, 6)))], Y)
        else:
            e.submit_order(vt.OrderRequest(market, r.choice([Y, N]), r.choice([B, S]), float(r.randint(1, 8)), mid))
        venue.match(part=r.choice([1.0, 0.5, 0.34]), liquidity=r.choice(["maker", "taker"]))
        e.poll_fills()
        e.cancel_market(market)
    resting = e.submit_quotes(KX, [vt.Quote(0.30, 0.70, 2.0)], Y)

    # Each fill as the official client's model of it says: its direction on the YES book,
    # YES price, count, fee and liquidity.
    client = official_client(venue)
    listed = every_page(client.get_fills, "fills", limit=3)
    ours = {f.fill_id: f for f in e.recent_fills()}
    assert len(listed) == len(ours) > 30
    for f in listed:
        o = ours[f.fill_id]
        assert (o.order_id, o.market_id, o.size, o.is_maker) == (f.order_id, f.ticker, float(f.count_fp), not f.is_taker)
        assert yes_delta(o.side, o.order_side, o.size) == (1 if f.book_side.value == "bid" else -1) * float(f.count_fp)
        assert (o.price if o.side == Y else 1.0 - o.price) == pytest.approx(float(f.yes_price_dollars), abs=1e-12)
        assert o.fee == pytest.approx(float(f.fee_cost), abs=1e-12)
    # The orders resting, and the positions, as the client reads them.
    assert sorted(o.order_id for o in every_page(client.get_orders, "orders", status="resting", limit=3)) == \
        sorted(resting) == sorted(o.id for o in e.open_orders())
    # (The listing writes a cost to four decimals: the entry it gives is that cost over the size.)
    theirs = {(p.ticker, Y if float(p.position_fp) > 0 else N):
              (abs(float(p.position_fp)), float(p.market_exposure_dollars) / abs(float(p.position_fp)))
              for p in every_page(client.get_positions, "market_positions", count_filter="position", limit=3)}
    assert held(e) == venue_held(venue)
    assert {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in e.positions()} == \
        {k: (size, pytest.approx(entry, abs=1e-4)) for k, (size, entry) in theirs.items()}
    # The P&L the venue's netting locked in, less the fees, to the cent and beyond.
    books = kalshi_venue.market_books(venue.fills, venue.options)
    realized = sum(b["realized"] - b["fees"] for b in books.values())
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-9)
    # A sync no fill races takes the listing's positions and leaves the P&L the fills booked.
    settled_sync(e)
    assert {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in e.positions()} == theirs
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-9)


# 10 contracts of one outcome held (notional 10 x its price), then a sale of 30 of it: the
# 10 close at their entry, and the 20 sold past them open the other outcome at one less the
# sale's price (20 x (1 - price)). Under a notional limit of 10 that is 18.00 for a sale at
# 0.10 (refused; at the order's own price it would count 2.00) and 2.00 for one at 0.90
# (placed; 18.00 at the order's own price).
@pytest.mark.parametrize("outcome, entry", [(Y, 0.40), (N, 0.30)])
@pytest.mark.parametrize("price, placed", [(0.10, False), (0.90, True)])
def test_a_sale_past_the_outcome_held_counts_the_other_outcome_it_opens(venue, outcome, entry, price, placed):
    other = N if outcome == Y else Y
    e = kalshi(venue, max_portfolio_notional=10.0)
    e.submit_order(vt.OrderRequest(KX, outcome, B, 10.0, entry))
    venue.match()
    e.poll_fills()
    sale = vt.OrderRequest(KX, outcome, S, 30.0, price)
    if not placed:
        refused(e, sale, r"portfolio notional exceeded: projected 18\.00 \(max 10\.00\)")
        assert held(e) == {(KX, outcome): (10.0, pytest.approx(entry))} == venue_held(venue)
        return
    e.submit_order(sale)
    venue.match()
    e.poll_fills()
    assert held(e) == {(KX, other): (20.0, pytest.approx(1.0 - price))} == venue_held(venue)
    # The other outcome held: a sale of the outcome first held adds to it at one less its
    # price (20 x 0.10 + 5 x 0.20 = 3.00), not at its price (20 x 0.10 + 5 x 0.80 = 6.00).
    tight = kalshi(venue, max_portfolio_notional=5.0)
    settled_sync(tight)
    tight.submit_order(vt.OrderRequest(KX, outcome, S, 5.0, 0.80))
    venue.match()
    tight.poll_fills()
    assert held(tight) == {(KX, other): (25.0, pytest.approx(3.0 / 25))} == venue_held(venue)


def test_an_exit_of_the_yes_held_counts_a_no_bought_against_it(venue):
    """YES 10 held, guarded by a stop; the strategy buys 10 NO, which closes the YES at the
    venue, filled there but not polled when the stop fires. The NO buy closes the position
    as a YES sale would: the stop cancels it first (the venue says it filled), books its fill
    and, the account flat, sells nothing (a YES sale of 10 would open NO 10)."""
    e = kalshi(venue)
    e.submit_order(vt.OrderRequest(KX, Y, B, 10.0, 0.40))
    venue.match()
    e.poll_fills()
    stop = e.add_stop_loss(KX, Y, S, 10.0, 0.30)
    e.submit_order(vt.OrderRequest(KX, N, B, 10.0, 0.65))
    venue.match()
    sent = len(venue.orders)
    assert e.check_contingent_triggers(KX, 0.25) == 0
    assert len(venue.orders) == sent
    assert held(e) == {} == venue_held(venue)
    assert stop not in [c.id for c in e.pending_contingent_orders()]
