"""Brackets wait for their entry: no leg fires before the entry has filled something, both
legs go with an entry that ends with nothing filled, and a leg never trades more than the
entry filled. A leg that fires while the entry is still open sells what has filled and
cancels the entry's rest. On the paper exchange, the order-book simulator and a stateful
fake Hyperliquid (a venue where a sell of what is not held opens a short), and across a
restart on the same store."""
import os
import sqlite3
import subprocess
import sys
import time

import pytest

import _vantrel as vt
from _vantrel import OrderSide, Side

from exchanges.restart_kit import RISK, VENUES, new_venue, engine as venue_engine

# Paper prices: the entry at 0.50, its stop-loss at 0.40 and take-profit at 0.60 (a buy
# entry; a sell entry's legs buy back at 0.60 and 0.40).
STOP, TAKE = 0.40, 0.60
BELOW, ABOVE = 0.30, 0.70  # a price past each trigger
SIM = vt.RiskConfig(rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1, dedup_window_ms=0)


def bracket(engine, size=10.0, order_side=OrderSide.Buy, **kw):
    stop, take = (STOP, TAKE) if order_side == OrderSide.Buy else (TAKE, STOP)
    return engine.submit_bracket(vt.OrderRequest("m1", Side.Yes, order_side, size, 0.50, **kw), stop, take)


def open_trades(engine):
    """(order side, size) of each open order: on the paper exchange a leg's market order
    stays open until the next tick, so every order the engine sent and that did not end
    is here."""
    return sorted((o.order_side == OrderSide.Buy, o.size) for o in engine.open_orders())


def legs(engine):
    return sorted((c.id, c.size) for c in engine.pending_contingent_orders())


def fire_nothing(engine):
    """No price, on either side of both triggers, fires a leg or sends an order."""
    before = open_trades(engine)
    assert [engine.check_contingent_triggers("m1", p) for p in (BELOW, ABOVE, 0.5, 0.01, 0.99)] == [0] * 5
    assert open_trades(engine) == before


@pytest.mark.parametrize("order_side", [OrderSide.Buy, OrderSide.Sell])
def test_no_leg_fires_before_the_entry_fills(order_side):
    e = vt.Engine()
    entry, sl, tp = bracket(e, order_side=order_side)
    fire_nothing(e)
    assert legs(e) == [(sl, 10.0), (tp, 10.0)]
    assert open_trades(e) == [(order_side == OrderSide.Buy, 10.0)]  # the entry alone
    assert e.tick("m1", 0.50) == 1  # the entry fills whole: the legs are armed as they were
    stop_price = BELOW if order_side == OrderSide.Buy else ABOVE
    if order_side == OrderSide.Buy:
        assert e.check_contingent_triggers("m1", stop_price) == 1
        assert open_trades(e) == [(False, 10.0)]  # the stop's exit, of the entry's size
    else:
        # The paper account cannot be short: the sale opened nothing, so the legs, which
        # would buy back a short, have nothing to close and send nothing.
        assert e.positions() == []
        assert e.check_contingent_triggers("m1", stop_price) == 0
        assert open_trades(e) == []
    assert legs(e) == []


def book_sim_fok(e):
    """An FOK entry on the simulator whose book never reaches it: the tick expires it."""
    e.update_book("m1", [(0.45, 40.0)], [(0.55, 40.0)])
    entry, sl, tp = bracket(e, time_in_force=vt.TimeInForce.FOK)
    assert e.tick("m1", 0.0) == 0
    return entry


def expiring_market(e):
    entry, _, _ = bracket(e)
    e.set_market_expiry("m1", 4102444800.0)  # 2100-01-01: inside a lead time of a century
    e.set_lifecycle_lead_secs(4102444800.0)
    assert e.check_lifecycle() == ["m1"]
    return entry


ENDINGS = {
    "cancel": lambda e: e.cancel(bracket(e)[0]),
    "cancel_order": lambda e: e.cancel_order(bracket(e)[0]),
    "cancel_all": lambda e: (bracket(e), e.cancel_all()),
    "cancel_market": lambda e: (bracket(e), e.cancel_market("m1")),
    "kill switch": lambda e: (bracket(e), e.activate_kill_switch("halt")),
    "expiry near settlement": expiring_market,
    "FOK expired on book_sim": book_sim_fok,
}


@pytest.mark.parametrize("how", sorted(ENDINGS))
def test_an_entry_that_ends_unfilled_takes_both_legs(how):
    e = vt.Engine(exchange_type="book_sim" if "book_sim" in how else "paper", risk_config=SIM)
    ENDINGS[how](e)
    assert legs(e) == []
    e.deactivate_kill_switch()  # a leg's order would pass the risk checks now
    fire_nothing(e)
    assert open_trades(e) == [] and e.positions() == []


def test_a_refused_entry_leaves_no_leg():
    e = vt.Engine()
    with pytest.raises(ValueError, match="^risk violation: invalid size: 60 "):
        bracket(e, size=60.0)
    assert legs(e) == []


@pytest.mark.parametrize("ratio, ticks, filled", [
    (1.0, 1, 10.0),  # whole: the legs keep the entry's size, as before
    (0.4, 1, 4.0),   # 4 of 10, then canceled
    (0.5, 2, 7.5),   # 5, then 2.5 of the rest, then canceled
])
@pytest.mark.parametrize("exit_price", [BELOW, ABOVE])
def test_an_entry_that_ends_leaves_legs_of_what_it_filled(ratio, ticks, filled, exit_price):
    e = vt.Engine(paper_partial_fill_ratio=ratio, risk_config=SIM)
    entry, sl, tp = bracket(e)
    assert [e.tick("m1", 0.50) for _ in range(ticks)] == [1] * ticks
    if filled < 10.0:
        e.cancel(entry)
    assert legs(e) == [(sl, filled), (tp, filled)]
    assert e.check_contingent_triggers("m1", exit_price) == 1
    assert open_trades(e) == [(False, filled)]
    assert e.tick("m1", exit_price) == 1
    assert e.positions() == []  # flat: the exit sold exactly what was bought
    assert legs(e) == []


@pytest.mark.parametrize("exit_price", [BELOW, ABOVE])
def test_a_leg_that_fires_while_the_entry_is_open_sells_the_fill_and_cancels_the_rest(exit_price):
    e = vt.Engine(paper_partial_fill_ratio=0.4, risk_config=SIM)
    entry, sl, tp = bracket(e)
    assert e.tick("m1", 0.50) == 1  # 4 of 10
    assert legs(e) == [(sl, 10.0), (tp, 10.0)]  # the entry is open: its size is not settled
    assert e.check_contingent_triggers("m1", exit_price) == 1
    assert open_trades(e) == [(False, 4.0)]  # the exit of 4; the entry's rest is gone
    assert legs(e) == []
    assert e.tick("m1", 0.50) == 1  # the exit fills; nothing more is bought
    assert e.positions() == []
    assert [(f.order_id, f.size) for f in e.recent_fills()] == [(entry, 4.0), ("p2", 4.0)]


def test_a_refused_exit_waits_with_the_size_of_the_fill():
    e = vt.Engine(paper_partial_fill_ratio=0.4)
    entry, sl, tp = bracket(e)
    e.tick("m1", 0.50)
    e.activate_kill_switch("halt")  # cancels the entry's rest: the legs are sized to 4
    assert e.check_contingent_triggers("m1", BELOW) == 0  # refused by the kill switch: it waits
    assert legs(e) == [(sl, 4.0), (tp, 4.0)]
    e.deactivate_kill_switch()
    assert e.check_contingent_triggers("m1", BELOW) == 1
    assert open_trades(e) == [(False, 4.0)]


@pytest.mark.parametrize("exit_price", [BELOW, ABOVE])
def test_an_exit_refused_after_it_canceled_the_entrys_rest_waits_with_the_size_of_the_fill(exit_price):
    """The leg fires while the entry is open: the entry's rest is canceled, then the
    leg's own order is refused (the rate limit: the entry took the bucket's one token, the
    next comes 3 s later). The leg waits with what filled, and fires once a token is back."""
    e = vt.Engine(paper_partial_fill_ratio=0.4,
                  risk_config=vt.RiskConfig(rate_limit_sustained=20, rate_limit_burst=1, dedup_window_ms=0))
    entry, sl, tp = bracket(e)
    assert e.tick("m1", 0.50) == 1  # 4 of 10
    assert e.check_contingent_triggers("m1", exit_price) == 0
    assert open_trades(e) == []  # the entry's rest is gone, and no exit went out
    assert legs(e) == [(sl, 4.0), (tp, 4.0)]
    deadline = time.monotonic() + 30.0
    while e.check_contingent_triggers("m1", exit_price) == 0:
        assert legs(e) == [(sl, 4.0), (tp, 4.0)] and time.monotonic() < deadline
        time.sleep(0.05)
    assert open_trades(e) == [(False, 4.0)]
    assert e.tick("m1", 0.50) == 1
    assert e.positions() == []


def test_a_restart_in_the_middle_sends_nothing(tmp_path):
    """Legs live in the engine, not in its store: the engine that comes up on the store
    holds the filled part of the entry, and no leg of the old bracket; none fires."""
    path = str(tmp_path / "run.db")
    e = vt.Engine(db_path=path, paper_partial_fill_ratio=0.4, risk_config=SIM)
    entry, sl, tp = bracket(e)
    e.tick("m1", 0.50)
    del e  # the release cancels the entry's rest at the venue
    e = vt.Engine(db_path=path, paper_partial_fill_ratio=0.4, risk_config=SIM)
    assert e.recover_state() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("m1", 4.0)]
    assert legs(e) == []
    fire_nothing(e)
    assert open_trades(e) == []
    del e
    sides = sqlite3.connect(path).execute("SELECT DISTINCT order_side FROM order_events").fetchall()
    assert sides == [("buy",)]  # the journal holds the entry and no exit


def test_the_log_says_what_became_of_each_bracket(run_logged):
    r = run_logged("""
        import _vantrel as vt
        e = vt.Engine(paper_partial_fill_ratio=0.4)
        def bracket(market):
            return e.submit_bracket(vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.5), 0.4, 0.6)
        e.cancel(bracket("a")[0])             # unfilled: both legs go
        entry = bracket("b")[0]
        e.tick("b", 0.5)
        e.cancel(entry)                       # 4 filled: the legs sell 4
        bracket("c")
        e.tick("c", 0.5)
        e.check_contingent_triggers("c", 0.3) # open with 4 filled: the rest goes, the stop sells 4
    """, log="_vantrel::engine=info")
    assert r.returncode == 0, r.stderr
    lines = [ln.split(" _vantrel::engine: ", 1)[1] for ln in r.stdout.splitlines() if "bracket" in ln]
    assert [ln for ln in lines if not ln.startswith("bracket order submitted")] == [
        'bracket canceled with its unfilled entry entry="p1" status=Canceled sl="contingent_1" tp="contingent_2"',
        'bracket legs sized to their entry\'s fill entry="p2" status=Canceled filled=4.0 sl="contingent_3" '
        'tp="contingent_4"',
        'bracket legs sized to their entry\'s fill entry="p3" status=Canceled filled=4.0 sl="contingent_5" '
        'tp="contingent_6"',
        'bracket entry\'s rest canceled as its exit fired entry="p3" filled=4.0',
    ]


# ---------------------------------------------------------------------------
# A live venue: Hyperliquid, whose account goes short on a sell of what it does not hold


@pytest.fixture
def venue(fake_http, tmp_path):
    return new_venue("hyperliquid", fake_http(), tmp_path)


def hl_bracket(e):
    # A buy of 1 BTC at 100; the legs sell at 90 (stop) and 110 (take-profit).
    return e.submit_bracket(vt.OrderRequest("BTC", Side.Long, OrderSide.Buy, 1.0, 100.0), 90.0, 110.0)


def sells(venue):
    return [round(o["qty"], 9) for o in venue.orders if o["side"] == "sell"]


def test_live_unfilled_entry_canceled_sends_no_exit(venue, tmp_path):
    e = venue_engine("hyperliquid", venue, tmp_path / "hl.db")
    entry, _, _ = hl_bracket(e)
    assert [e.check_contingent_triggers("BTC", p) for p in (80.0, 120.0)] == [0, 0]
    e.cancel(entry)
    assert legs(e) == []
    assert [e.check_contingent_triggers("BTC", p) for p in (80.0, 120.0)] == [0, 0]
    assert sells(venue) == [] and venue.open_orders == []


def test_live_leg_sells_what_filled_across_an_amendment_and_cancels_the_rest(venue, tmp_path):
    e = venue_engine("hyperliquid", venue, tmp_path / "hl.db")
    entry, sl, tp = hl_bracket(e)
    venue.match(part=0.4)  # 0.4 of 1
    assert e.poll_fills() == 1
    # Amended by cancel and resubmit: the rest of 0.6 goes on under a new id.
    moved = e.amend_order(entry, new_price=101.0)
    assert moved != entry
    venue.match(part=0.5)  # 0.3 of the new order
    assert e.poll_fills() == 1
    assert e.check_contingent_triggers("BTC", 89.0) == 1
    assert sells(venue) == [0.7]  # what both orders filled, and no more
    assert [o["status"] for o in venue.orders if o["side"] == "buy"] == ["canceled", "canceled"]
    assert legs(e) == []


def test_live_leg_sells_what_its_entry_filled_before_the_cancel_of_its_rest(venue, tmp_path):
    """The stop fires while its entry is open with 0.4 filled, and the entry has filled whole
    at the venue meanwhile (not polled): the cancel of its rest finds it filled, its fills are
    booked, and the stop sells the 1 the entry bought, not the 0.4 it had when it fired."""
    e = venue_engine("hyperliquid", venue, tmp_path / "hl.db")
    entry, _, _ = hl_bracket(e)
    venue.match(part=0.4)
    assert e.poll_fills() == 1
    venue.fill(entry, 0.6)
    assert e.check_contingent_triggers("BTC", 89.0) == 1
    assert sells(venue) == [1.0]
    assert [p.size for p in e.positions()] == [1.0] and legs(e) == []


def test_live_exit_fires_for_the_fill_when_the_entrys_rest_cannot_be_canceled(venue, tmp_path):
    e = venue_engine("hyperliquid", venue, tmp_path / "hl.db")
    hl_bracket(e)
    venue.match(part=0.4)
    assert e.poll_fills() == 1
    venue.fault("exchange", "503")  # the cancel of the entry's rest, the first request of the check
    assert e.check_contingent_triggers("BTC", 89.0) == 1
    assert sells(venue) == [0.4]  # what had filled
    assert [o["status"] for o in venue.orders if o["side"] == "buy"] == ["open"]  # the rest rests on
    assert legs(e) == []  # the stop fired, its take-profit is canceled


@pytest.mark.parametrize("found, legs_left", [(0.0, []), (0.4, [("contingent_1", 0.4), ("contingent_2", 0.4)])])
def test_live_entry_the_venue_ended_on_its_own_takes_its_legs_at_the_next_poll(fake_http, tmp_path, found, legs_left):
    # Alpaca executes an IOC entry at once (`found` of its 1 share at its price) and cancels
    # the rest; its fill activity says the order is canceled. The poll that books what it
    # filled ends it, and its legs follow: gone with nothing filled, sized to its fill else.
    alpaca = new_venue("alpaca", fake_http(), tmp_path, ioc_fill=found)
    e = venue_engine("alpaca", alpaca, tmp_path / "a.db")
    m = VENUES["alpaca"].markets[0]
    entry, _, _ = e.submit_bracket(vt.OrderRequest(m["id"], Side.Long, OrderSide.Buy, 1.0, m["price"], post_only=False,
                                                   time_in_force=vt.TimeInForce.FAK), 100.0, 200.0)
    assert legs(e) == [("contingent_1", 1.0), ("contingent_2", 1.0)]
    e.poll_fills()
    assert e.open_orders() == [] and legs(e) == legs_left


def test_live_failed_cancel_of_the_rest_is_logged(venue, tmp_path):
    """The same, in a process of its own that logs at warn: the venue fills and fails while
    the process waits on its stdin."""
    code = f"""
import sys
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{RISK!r}), **{VENUES["hyperliquid"].engine(venue.url)!r})
entry, sl, tp = e.submit_bracket(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 1.0, 100.0), 90.0, 110.0)
print("READY", entry, flush=True)
sys.stdin.readline()
e.poll_fills()
e.check_contingent_triggers("BTC", 89.0)
"""
    env = dict(os.environ, VANTREL_LOG="_vantrel::engine=warn", NO_COLOR="1")
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    ready = p.stdout.readline().split()
    assert ready[:1] == ["READY"], p.communicate(timeout=60)
    venue.match(part=0.4)
    venue.fault("exchange", "503")
    out, err = p.communicate("\n", timeout=120)
    assert p.returncode == 0, err
    warned = [ln.split(" _vantrel::engine: ", 1)[1] for ln in out.splitlines() if "rest not canceled" in ln]
    assert warned == [f'bracket entry\'s rest not canceled entry="{ready[1]}" exchange="hyperliquid" '
                      'error="RuntimeError: exchange error: hyperliquid exchange request failed '
                      '(503 Service Unavailable): fault 503"']
    assert sells(venue) == [0.4]


CRASH = """
import os
import _vantrel as vt
e = vt.Engine(risk_config=vt.RiskConfig(**{risk!r}), db_path={db!r}, **{kwargs!r})
e.submit_bracket(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 1.0, 100.0), 90.0, 110.0)
os._exit(0)  # killed: no release, so the entry rests on at the venue
"""


def test_live_restart_after_a_crash_sends_no_exit(venue, tmp_path, run_logged):
    db = str(tmp_path / "hl.db")
    r = run_logged(CRASH.format(risk=RISK, db=db, kwargs=VENUES["hyperliquid"].engine(venue.url)), log="error")
    assert r.returncode == 0, r.stderr
    venue.match(part=0.4)  # the entry fills while no engine runs
    e = venue_engine("hyperliquid", venue, db)
    e.recover_state()
    assert e.poll_fills() == 1  # the fill of the earlier run's entry is booked
    assert [(p.market_id, p.size) for p in e.positions()] == [("BTC", 0.4)]
    assert legs(e) == []
    assert [e.check_contingent_triggers("BTC", p) for p in (80.0, 120.0)] == [0, 0]
    assert sells(venue) == []
