"""A call that waits on a venue lets the program's other threads run (docs/threads.md): while
another thread's `amend_order`, `submit_bracket`, `check_contingent_triggers`,
`submit_order_smart` or arbitrage execution waits on a venue that hangs, other Python threads
go on, and `cancel_all` and the kill switch end within their cancel-all deadline (cut to 3 s
here, so that the documented 10 s is a generous bound), well before the waiting call does.

Against the stateful Kalshi fake (a request time-out of 30 s): the hung request gets no answer
for a minute, so the waiting call waits its whole 30 s. Beside it the engine holds an order the
venue filled without listing the fill yet: the cancels find it not open and poll the venue's
fills, which the waiting call may be polling or booking itself (a fill poll that hangs, an
exit sized and sent with the venue's fills held). Once it returns, no order of the engine
rests at the venue, and every order the venue got was sent once."""
import threading
import time

import _vantrel as vt
import _vantrel_testing as vth
import pytest

from exchanges.restart_kit import VENUES, engine, new_venue, order, wait_until

BOUND = 10.0  # well above the cancel-all deadline (cut to 3 s), well below the 30 s the hung request waits
MARKETS = VENUES["kalshi"].markets  # KXBTC-24 Yes, KXBTC-24 No, KXETH-24 Yes


def held_position(e, venue):
    """2 Yes of KXBTC-24 bought and booked, with a stop-loss that sells them below 0.50."""
    oid = e.submit_order(order("kalshi", MARKETS[0], 2))
    venue.fill(oid, 2)
    e.poll_fills()
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Filled
    e.add_stop_loss("KXBTC-24", vt.Side.Yes, vt.OrderSide.Sell, 2.0, 0.5)


def eth(size=2.0, price=0.33):
    return vt.OrderRequest("KXETH-24", vt.Side.Yes, vt.OrderSide.Buy, size, price)


# name -> (route hung, set-up before the waiting call (returns its argument), the waiting call)
CALLS = {
    "amend_order": ("fills", lambda e, venue: e.submit_order(eth()),
                    lambda e, oid: e.amend_order(oid, new_price=0.34)),
    "check_contingent_triggers": ("submit", held_position,
                                  lambda e, _: e.check_contingent_triggers("KXBTC-24", 0.4)),
    "submit_bracket": ("submit", lambda e, venue: None, lambda e, _: e.submit_bracket(eth(), 0.2, 0.6)),
    "submit_order_smart": ("submit", lambda e, venue: None, lambda e, _: e.submit_order_smart(eth())),
    "execute_arbitrage": ("submit", lambda e, venue: None,
                          lambda e, _: e.execute_arbitrage("KXETH-24", "kalshi", "kalshi", 0.33, 0.35, 2.0,
                                                           vt.Side.Yes)),
    "execute_parity_arb": ("submit", lambda e, venue: None,
                           lambda e, _: e.execute_parity_arb("KXETH-24", "kalshi", 0.33, 0.6, 2.0)),
    "execute_event_arb": ("submit", lambda e, venue: e.register_event("EV", ["KXBTC-24", "KXETH-24"]),
                          lambda e, _: e.execute_event_arb("EV", "buy_all", 2.0, "kalshi")),
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_cancels_and_the_kill_switch_end_while_another_call_waits_on_a_hanging_venue(fake_http, tmp_path,
                                                                                     short_cancel_all_deadline, call):
    route, set_up, waiting_call = CALLS[call]
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "waits.db")
    arg = set_up(e, venue)
    # An order the venue fills without listing the fill: the cancels find it not open.
    filled = e.submit_order(eth(3.0, 0.30))
    venue.lag_listing()
    venue.fill(filled, 3)
    placed = len(venue.orders)

    count = [0]
    counting = threading.Event()

    def counter():
        while not counting.is_set():
            count[0] += 1
            time.sleep(0.001)

    outcome = {}

    def wait_on_venue():
        try:
            outcome["value"] = waiting_call(e, arg)
        except Exception as x:  # noqa: BLE001 - the call's own outcome is not what is tested
            outcome["error"] = x

    threading.Thread(target=counter, daemon=True).start()
    venue.fault(route, "hang:60")
    waiter = threading.Thread(target=wait_on_venue, daemon=True)
    waiter.start()
    try:
        # The waiting call is in its hung request once the venue has taken the fault.
        wait_until(lambda: not venue.account.read()["faults"].get(route), "the call's request reaches the venue")
        seen = count[0]
        wait_until(lambda: count[0] > seen + 50, "the counting thread runs while the call waits", timeout=BOUND)

        began = time.monotonic()
        e.cancel_all()
        assert time.monotonic() - began < BOUND
        assert waiter.is_alive()  # the waiting call still waits

        began = time.monotonic()
        e.activate_kill_switch("halt")
        assert time.monotonic() - began < BOUND
        assert waiter.is_alive()
    finally:
        waiter.join(60)
        counting.set()
    assert not waiter.is_alive()
    # Nothing left at the venue, nothing sent after the switch: the hung request placed
    # nothing, and no order went twice.
    venue.list_fills()
    e.poll_fills()
    assert venue.open_orders == []
    assert len(venue.orders) == placed
    assert vth.engine_order(e, filled).filled_size == 3.0


def test_a_kill_switch_raised_while_an_amendment_polls_refuses_its_new_order(fake_http, tmp_path,
                                                                            short_cancel_all_deadline):
    # The amendment has canceled its order and polls the venue's fills (answered after 8 s):
    # the switch does not wait for it, and the new order meets the switch at its gate. The old
    # order stays canceled, nothing replaces it, and the amendment raises the switch's refusal.
    venue = new_venue("kalshi", fake_http(), tmp_path)
    e = engine("kalshi", venue, tmp_path / "amend.db")
    oid = e.submit_order(eth())
    venue.fault("fills", "done_hang:8")
    outcome = {}

    def amend():
        try:
            outcome["value"] = e.amend_order(oid, new_price=0.34)
        except Exception as x:  # noqa: BLE001 - asserted below
            outcome["error"] = x

    amending = threading.Thread(target=amend, daemon=True)
    amending.start()
    wait_until(lambda: not venue.account.read()["faults"].get("fills"), "the amendment's poll reaches the venue")
    e.activate_kill_switch("halt")
    assert amending.is_alive()  # the switch did not wait for the amendment's poll
    amending.join(60)
    assert isinstance(outcome.get("error"), ValueError) and "kill switch active: halt" in str(outcome["error"])
    assert [o["id"] for o in venue.orders] == [oid] and venue.open_orders == []
    o = vth.engine_order(e, oid)
    assert (o.status, o.status_reason) == (vt.OrderStatus.Canceled, "amend_failed")
    assert e.open_orders() == []
