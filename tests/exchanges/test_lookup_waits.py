"""The look-ups of orders whose answer never came never hold up another venue's fills: each
venue is polled on its own after its own look-ups, what it listed is booked as soon as its
poll ends, and it is polled again while another venue's look-ups still run; a look-up another
call has on its way is neither asked again nor waited for; one call's look-ups end by a budget
of 10 s. A look-up that cannot say (no
answer, an error, cut by the budget) is made again by poll_fills only after a wait (5 s,
doubling, at most 60 s; set_lookup_retry scales it for tests), while a cancel asks at once.
Against the stateful fakes (fakes/venue.py)."""
import threading

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import VENUES, new_venue, order, wait_until
from exchanges.settle_kit import ROWS, lose

NEW, FILLED = vt.OrderStatus.New, vt.OrderStatus.Filled
# The fake's route of each venue's look-up.
LOOKUP = {"alpaca": "lookup", "kalshi": "orders", "hyperliquid": "order_status", "polymarket": "order"}


def test_hanging_look_ups_of_one_venue_never_hold_up_anothers_fills(fake_http, tmp_path):
    # Eight Alpaca orders whose answers were lost, their look-ups hanging; a Kalshi order
    # filled before the poll and another filled while it waits. The poll books both while the
    # look-ups still hang (the second by polling Kalshi again meanwhile); a second thread's
    # poll neither asks those look-ups again nor waits for them; the first ends them by its
    # budget, and the next polls do not ask again before their wait is over.
    row = ROWS["alpaca"]
    alpaca = row.venue(fake_http(), tmp_path)
    kalshi = new_venue("kalshi", fake_http(), tmp_path)
    e = row.engine(alpaca, tmp_path / "waits.db")
    assert e.add_exchange(**VENUES["kalshi"].engine(kalshi.url)) == "kalshi"
    lost = [lose(row, alpaca, e, "drop", size=1.0 + i) for i in range(8)]
    first, second = (e.submit_order(order("kalshi", VENUES["kalshi"].markets[0], n), "kalshi") for n in (2, 3))
    kalshi.match(limit=1)
    alpaca.fault(LOOKUP["alpaca"], *["hang:60"] * 8)
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 3600)
    polled = {}

    def poll(key):
        return threading.Thread(target=lambda: polled.setdefault(key, e.poll_fills()))

    poller = poll("first")
    poller.start()
    wait_until(lambda: vth.engine_order(e, first).status == FILLED, "the first Kalshi fill booked", timeout=4.0)
    assert poller.is_alive()  # the look-ups still hang
    wait_until(lambda: row.lookups(alpaca) == 8, "the eight look-ups on their way", timeout=3.0)
    other = poll("other")
    other.start()
    other.join(4.0)
    assert not other.is_alive() and polled["other"] == 0  # it polled, and left the look-ups to the first
    assert row.lookups(alpaca) == 8
    kalshi.match()
    wait_until(lambda: vth.engine_order(e, second).status == FILLED, "the second Kalshi fill booked", timeout=3.0)
    assert poller.is_alive()
    poller.join(60)
    assert polled["first"] == 2
    assert sorted((o.id, o.status) for o in e.open_orders()) == sorted((o.id, NEW) for o in lost)
    asked = row.lookups(alpaca)
    assert asked == 8
    for _ in range(2):
        e.poll_fills()
    assert row.lookups(alpaca) == asked
    vth.set_lookup_retry(e, 0)  # their wait is over
    e.poll_fills()  # found nowhere now that no request can land: never placed
    assert row.lookups(alpaca) == 2 * asked
    assert e.open_orders() == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("key", sorted(LOOKUP))
def test_a_look_up_that_fails_is_asked_again_after_its_wait_and_a_cancel_asks_at_once(fake_http, tmp_path, key):
    row = ROWS[key]
    venue = row.venue(fake_http(), tmp_path)
    e = row.engine(venue, tmp_path / "again.db")
    o = lose(row, venue, e, "done_drop")
    (held,) = venue.open_orders
    venue.fault(LOOKUP[key], "503", "503")
    vth.set_unanswered_window(e, 0)
    vth.set_lookup_retry(e, 3600)
    for _ in range(3):
        e.poll_fills()
    assert row.lookups(venue) == 1
    with pytest.raises(RuntimeError, match="^exchange error: .*it stays listed"):
        e.cancel(o.id)  # asked at once, and fails again
    assert row.lookups(venue) == 2
    assert [(x.id, x.status) for x in e.open_orders()] == [(o.id, NEW)] and venue.open_orders == [held]
    e.poll_fills()
    assert row.lookups(venue) == 2
    vth.set_lookup_retry(e, 0)
    e.poll_fills()  # found, and canceled as the cancel wanted
    assert row.lookups(venue) == 3
    assert venue.open_orders == [] and e.open_orders() == [] and e.db_open_order_ids() == []
    ended = vth.engine_order(e, held["id"])
    assert (ended.status, ended.status_reason) == (vt.OrderStatus.Canceled, "user requested")
