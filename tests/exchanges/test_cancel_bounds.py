"""The cancels end within the bounds docs/errors.md states ("Time-outs") whatever the venues do:
`cancel_all`, the kill switch and the release within the cancel-all deadline (10 s; cut to 2 s
here, so that the test is short and the documented 10 s is a generous bound), `cancel` within
its venue's request time-out.

Four venues at once (Alpaca, Kalshi, Hyperliquid, Interactive Brokers), each holding an order
of the engine that the venue filled (its cancel answered "not open", its fill listed late),
whose look-up of what it filled hangs for a minute: the cancels' look-ups and polls run side by
side within the deadline. Each order ends "not open at the venue" with the fills its venue
listed, in doubt (logged) until its fills are listed; one whose fills could not be read in the
bound stays listed until a poll reads them. One at a time, each look-up would cost its venue's
whole request time-out (30 + 30 + 10 + 30 s). Against the stateful fakes."""
import json
import os
import subprocess
import sys
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import RISK, VENUES, new_venue, order
from exchanges.restart_kit import engine as new_engine

# The fake's route of each venue's look-up of what an order filled; Kalshi's and the gateway's
# order listings also serve their cancel-all's listing, which comes first and is answered: the
# reads it makes (the gateway's first call, then its list).
FILLED_LOOKUP = {"alpaca": "order", "kalshi": "orders", "hyperliquid": "order_status", "ibkr": "orders"}
LISTED_FIRST = {"kalshi": 1, "ibkr": 2}
DEADLINE = 2.0
BOUND = 10.0  # docs/errors.md: within 10 s whatever the venues do
SUBMITTED = vt.OrderStatus.Submitted


def clear_faults(venue):
    venue.account.change(lambda s: s["faults"].clear())


# The engine's process: the four venues, an order on each (their ids printed), then, once the
# test says the venues filled them, the call timed under a short deadline and the orders as it
# left them; once the test says the fills are listed, a poll and the orders again.
CHILD = """
import json, sys, time
import _vantrel as vt
import _vantrel_testing as vth
how, db, deadline, venues = sys.argv[1], sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4])
names = sorted(venues)
e = vt.Engine(risk_config=vt.RiskConfig(**json.loads(sys.argv[5])), db_path=db, **venues[names[0]]["engine"])
for name in names[1:]:
    e.add_exchange(**venues[name]["engine"])
ids = {}
for name in names:
    m = venues[name]["market"]
    ids[name] = e.submit_order(vt.OrderRequest(m["id"], getattr(vt.Side, m["side"]), vt.OrderSide.Buy, 2.0,
                                               m["price"]), name)
print("ids", json.dumps(ids), flush=True)

def orders():
    return json.dumps({n: [str(vth.engine_order(e, i).status), vth.engine_order(e, i).filled_size]
                       for n, i in ids.items()}, separators=(",", ":"))

sys.stdin.readline()
vth.set_cancel_all_deadline(deadline)
began = time.monotonic()
if how == "cancel_all":
    e.cancel_all()
elif how == "kill switch":
    e.activate_kill_switch("halt")
else:
    del e
print("took", time.monotonic() - began, flush=True)
if how != "release":
    print("left", orders(), json.dumps(sorted(o.id for o in e.open_orders()), separators=(",", ":")), flush=True)
    sys.stdin.readline()
    e.poll_fills()
    print("after", orders(), flush=True)
"""


def child_says(proc, what):
    """The rest of the child's line that starts with `what` (log lines before it skipped),
    and the log lines skipped."""
    skipped = []
    for line in proc.stdout:
        if line.startswith(what + " "):
            return line[len(what) + 1:].strip(), skipped
        skipped.append(line)
    raise AssertionError(f"the child ended without {what!r}: {proc.stderr.read()}")


@pytest.mark.parametrize("how", ["cancel_all", "kill switch", "release"])
def test_cancels_across_four_venues_whose_look_ups_hang_end_within_the_bound(fake_http, tmp_path, how):
    venues = {name: new_venue(name, fake_http(), tmp_path) for name in FILLED_LOOKUP}
    db = tmp_path / "bounds.db"
    args = {name: {"engine": VENUES[name].engine(v.url), "market": VENUES[name].markets[0]}
            for name, v in venues.items()}
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="warn", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, how, str(db), str(DEADLINE), json.dumps(args),
                             json.dumps(RISK)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        ids = json.loads(child_says(proc, "ids")[0])
        # Each venue fills its order whole; its fill is listed late, and the look-ups of what
        # it filled hang for a minute.
        for name, venue in venues.items():
            venue.lag_listing()
            venue.fill(ids[name], 2)
            venue.fault(FILLED_LOOKUP[name], *["pass"] * LISTED_FIRST.get(name, 0), *["hang:60"] * 4)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        took, log = child_says(proc, "took")
        assert float(took) < BOUND, took
        for venue in venues.values():
            clear_faults(venue)
        if how == "release":
            log += proc.stdout.readlines()
            assert proc.wait(60) == 0, proc.stderr.read()
        else:
            left, more = child_says(proc, "left")
            log += more
            held, listed = left.split(" ", 1)
            # Each ended, not open there, with what its venue listed so far: none of its fills.
            assert json.loads(held) == {name: ["OrderStatus.Canceled", 0.0] for name in ids}
            assert json.loads(listed) == []
        # What each filled could not be looked up in the bound: said for every venue.
        doubted = [ln for ln in log if "WARN" in ln and "filled could not be looked up" in ln]
        assert sorted(name for name in ids if any(f'exchange="{name}"' in ln for ln in doubted)) == sorted(ids)
        if how == "release":
            assert vt.Engine(db_path=str(db)).db_open_order_ids() == []
            return
        for venue in venues.values():
            venue.list_fills()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        after = json.loads(child_says(proc, "after")[0])
        assert after == {name: ["OrderStatus.Canceled", 2.0] for name in ids}  # booked once listed
        assert proc.wait(60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(30)


def test_a_cancel_answered_not_open_ends_within_its_venues_time_out(fake_http, tmp_path):
    # Hyperliquid (a 10 s request time-out) answers the cancel "not open"; its fill listing and
    # its look-up of the order both hang. One after the other they take 20 s; side by side, in
    # what is left of the cancel's 10 s. Its fills unread, the order stays listed as it was,
    # cancel says why, and the first poll that reads them ends it.
    venue = new_venue("hyperliquid", fake_http(), tmp_path)
    e = new_engine("hyperliquid", venue, tmp_path / "one.db")
    oid = e.submit_order(order("hyperliquid", VENUES["hyperliquid"].markets[0], 2))
    venue.lag_listing()
    venue.fill(oid, 2)
    venue.fault("fills", "hang:60")
    venue.fault("order_status", "hang:60")
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="its fills could not all be read: .*it ends with the next poll_fills"):
        e.cancel(oid)
    took = time.monotonic() - began
    assert took < 10.0 + 4.0, took
    assert (vth.engine_order(e, oid).status, vth.engine_order(e, oid).filled_size) == (SUBMITTED, 0.0)
    clear_faults(venue)
    venue.list_fills()
    e.poll_fills()
    assert vth.engine_order(e, oid).status == vt.OrderStatus.Filled
