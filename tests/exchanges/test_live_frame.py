"""The live connector frame, end to end through the Engine.

A probe venue on the frame (test-only hook _vantrel_testing.attach_probe_venue) borrows a
real venue's name, texts and retry policy and speaks a small JSON protocol to a fake:
POST /orders -> {"id"}, DELETE /orders/{id}, DELETE /orders -> {"canceled",
"not_canceled"}, GET /fills, GET /positions. Log lines are read from a subprocess
with its own VANTREL_LOG (fixture run_logged)."""
import email.utils
import re
import threading
import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp

SECRET = "sk-live-7f3a9c1e-DO-NOT-LOG"


def order(market="m1", size=10.0, price=0.5):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, size, price)


def probe_engine(venue, url, key=SECRET):
    e = vt.Engine()
    vth.attach_probe_venue(e, venue, url, key)
    return e


def status_of(engine, order_id):
    return next((o.status for o in engine.open_orders() if o.id == order_id), None)


def log_lines(out, target):
    return [line.split(f" {target}: ", 1)[1] for line in out.splitlines() if f" {target}: " in line]


def session(url, body, venue="kalshi"):
    """A snippet that builds a probe engine on `url` and runs `body` with waits shortened."""
    return f"""
import _vantrel as vt
import _vantrel_testing as vth
vth.set_wait_scale(0.001)
e = vt.Engine()
vth.attach_probe_venue(e, {venue!r}, {url!r}, {SECRET!r})
def order(market="m1", size=10.0, price=0.5):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, size, price)
{body}
"""


# ---------------------------------------------------------------------------
# Submission and its retry policy


def test_four_429_then_success_waits_1_2_4_8_seconds(fake_http, run_logged):
    f = fake_http()
    f.route("POST", "/orders", [resp(429)] * 4 + [resp(200, json={"id": "o-1"})])
    r = run_logged(session(f.url, "print('ID', e.submit_order(order(), exchange='kalshi'))"), log="warn")
    assert r.returncode == 0, r.stderr
    assert "ID o-1" in r.stdout
    warns = log_lines(r.stdout, "_vantrel::exchanges::kalshi")
    assert warns == [f"kalshi: rate limited (429), retrying attempt={k} backoff_ms={ms}"
                     for k, ms in [(1, 1000), (2, 2000), (3, 4000), (4, 8000)]]
    reqs = f.requests_to("POST", "/orders")
    # Every attempt is built afresh, with the same order and the same client id.
    assert [q.headers["x-attempt"] for q in reqs] == ["1", "2", "3", "4", "5"]
    bodies = [q.json() for q in reqs]
    assert len({b.pop("client_id") for b in bodies}) == 1
    assert bodies == [{"market": "m1", "side": "buy", "price": 0.5, "size": 10.0}] * 5


def test_five_429_leave_the_outcome_unknown_and_no_fifth_wait(fake_http, run_logged, fast_waits):
    # A 429 after the retries does not say whether an earlier attempt placed the order: it
    # stays listed New under its provisional id, its identical order refused meanwhile.
    f = fake_http()
    f.route("POST", "/orders", resp(429, body="slow down"))
    e = probe_engine("kalshi", f.url)
    with pytest.raises(RuntimeError) as err:
        e.submit_order(order(), exchange="kalshi")
    assert str(err.value) == "exchange error: kalshi order outcome unknown (429 Too Many Requests): slow down"
    assert len(f.requests_to("POST", "/orders")) == 5
    (kept,) = e.open_orders()
    assert (kept.status, kept.status_reason) == (vt.OrderStatus.New, "outcome unknown: " + str(err.value))
    with pytest.raises(ValueError, match="duplicate order"):
        e.submit_order(order(), exchange="kalshi")
    r = run_logged(session(f.url, "\ntry:\n    e.submit_order(order(), exchange='kalshi')\nexcept RuntimeError:\n    pass"),
                   log="warn")
    lines = log_lines(r.stdout, "_vantrel::exchanges::kalshi")
    assert len([x for x in lines if "retrying" in x]) == 4
    assert lines[-1] == ("kalshi: order outcome unknown (the venue's answer does not say whether it placed the order) "
                         'status="429 Too Many Requests" body="slow down"')


@pytest.mark.parametrize("venue, answers, outcome", [
    # Polymarket retries 502-504 as well; the others take a 503 at once as an answer that
    # does not say whether the order was placed.
    ("polymarket", [resp(503), resp(502), resp(200, json={"id": "p1"})], ("ok", "p1", 3)),
    ("kalshi", [resp(503, body="busy"), resp(200, json={"id": "k1"})],
     ("err", "exchange error: kalshi order outcome unknown (503 Service Unavailable): busy", 1)),
    ("limitless", [resp(503, body="busy")],
     ("err", "exchange error: limitless order outcome unknown (503 Service Unavailable): busy", 1)),
    ("coinbase", [resp(400, body="bad")], ("err", "exchange error: coinbase order rejected (400 Bad Request): bad", 1)),
    ("ibkr", [resp(599, body="odd")], ("err", "exchange error: ibkr order outcome unknown (599 <unknown status code>): odd", 1)),
])
def test_retryable_statuses_by_venue(fake_http, fast_waits, venue, answers, outcome):
    f = fake_http()
    f.route("POST", "/orders", answers)
    e = probe_engine(venue, f.url)
    kind, text, n = outcome
    if kind == "ok":
        assert e.submit_order(order(), exchange=venue) == text
    else:
        with pytest.raises(RuntimeError, match=re.escape(text)):
            e.submit_order(order(), exchange=venue)
    assert len(f.requests_to("POST", "/orders")) == n


def http_date(offset):
    """An HTTP date `offset` seconds from now (whole seconds, as the form has them)."""
    return email.utils.formatdate(time.time() + offset, usegmt=True)


# (Retry-After of each 429 in turn: seconds text, ("date", offset) or None for no header;
#  whether the submission succeeds; the backoff_ms of each retry, a (low, high) pair for a date)
RETRY_AFTER = [
    # The longer of the back-off step and the ask; the last step is cut to what the
    # 15 s budget has left (3 + 2 + 4 + 6).
    pytest.param(["3", "1", None, "0"], True, [3000, 2000, 4000, 6000], id="seconds"),
    pytest.param([("date", 12)], True, [(5000, 12000)], id="http-date"),
    # Values of neither form, and dates already past, ask for nothing.
    pytest.param(["soon", ("date", -60), "1.5"], True, [1000, 2000, 4000], id="ignored"),
    # An ask beyond the budget ends the submission at once with the 429 answer (its outcome
    # unknown: an earlier attempt may have placed the order).
    pytest.param(["3600"], False, [], id="seconds-beyond-budget"),
    pytest.param([("date", 3600)], False, [], id="date-beyond-budget"),
    pytest.param(["10", "6"], False, [10000], id="beyond-what-is-left"),
]


@pytest.mark.parametrize("asks, ok, waits", RETRY_AFTER)
def test_retry_after_lengthens_the_wait_within_the_budget(fake_http, run_logged, asks, ok, waits):
    f = fake_http()
    answers = []
    for a in asks:
        value = http_date(a[1]) if isinstance(a, tuple) else a
        answers.append(resp(429, body="slow down", headers={} if value is None else {"Retry-After": value}))
    f.route("POST", "/orders", answers + [resp(200, json={"id": "o-1"})])
    r = run_logged(session(f.url, """
try:
    print('ID', e.submit_order(order(), exchange='kalshi'))
except RuntimeError as err:
    print('ERR', err)
"""), log="warn")
    assert r.returncode == 0, r.stderr
    lines = log_lines(r.stdout, "_vantrel::exchanges::kalshi")
    backoff = [int(re.search(r"backoff_ms=(\d+)", x).group(1)) for x in lines if "retrying" in x]
    assert len(backoff) == len(waits), lines
    for got, want in zip(backoff, waits):
        lo, hi = want if isinstance(want, tuple) else (want, want)
        assert lo <= got <= hi, (backoff, waits)
    # One attempt after each wait, and none after a refused ask.
    assert len(f.requests_to("POST", "/orders")) == len(waits) + 1
    if ok:
        assert "ID o-1" in r.stdout
    else:
        assert "ERR exchange error: kalshi order outcome unknown (429 Too Many Requests): slow down" in r.stdout
        (refused,) = [x for x in lines if "longer wait than the retry budget" in x]
        assert f"attempt={len(waits) + 1}" in refused


def test_rejection_bodies_are_cut_on_a_character_boundary(fake_http):
    f = fake_http()
    body = "x" * 499 + "\u20ac" + "tail"  # the euro sign takes bytes 500 to 502
    f.route("POST", "/orders", resp(400, body=body))
    poly = probe_engine("polymarket", f.url)
    with pytest.raises(RuntimeError) as err:
        poly.submit_order(order(), exchange="polymarket")
    cut = "x" * 499 + "...[506 bytes]"  # the body's length, as sent
    assert str(err.value) == "exchange error: polymarket order rejected (400 Bad Request): " + cut
    kalshi = probe_engine("kalshi", f.url)  # every venue quotes the same excerpt
    with pytest.raises(RuntimeError) as err:
        kalshi.submit_order(order(), exchange="kalshi")
    assert str(err.value) == "exchange error: kalshi order rejected (400 Bad Request): " + cut


def test_refused_connection_fails_at_once(fake_http, run_logged):
    f = fake_http()
    url = f.url
    f.stop()
    r = run_logged(session(url, """
try:
    e.submit_order(order(), exchange='kalshi')
except RuntimeError as err:
    print('ERR', err)
"""), log="warn")
    (err,) = [x for x in r.stdout.splitlines() if x.startswith("ERR ")]
    assert err.startswith("ERR exchange error: kalshi order failed for market m1: ")
    assert "retrying" not in r.stdout


def test_a_successful_submit_is_tracked_and_a_failed_one_is_not(fake_http):
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": "a"}), resp(400, body="no"), resp(200, json={"id": "b"})])
    f.route("DELETE", "/orders/a", resp(200))
    f.route("DELETE", "/orders/b", resp(200))
    e = probe_engine("kalshi", f.url)
    assert e.submit_order(order("m1", price=0.51), exchange="kalshi") == "a"
    with pytest.raises(RuntimeError):
        e.submit_order(order("m1", price=0.52), exchange="kalshi")
    assert e.submit_order(order("m2", price=0.53), exchange="kalshi") == "b"
    assert e.cancel_market("m1") == 1
    assert [q.path for q in f.requests if q.method == "DELETE"] == ["/orders/a"]


# ---------------------------------------------------------------------------
# Cancellation


def test_cancel_market_with_nothing_tracked_sends_and_logs_nothing(fake_http, run_logged):
    f = fake_http()
    r = run_logged(session(f.url, "print('N', e.cancel_market('m1'))"), log="_vantrel::exchanges=trace")
    assert "N 0" in r.stdout
    # Only the engine's cancel-all at shutdown reached the venue.
    assert [(q.method, q.path) for q in f.requests] == [("DELETE", "/orders")]
    assert log_lines(r.stdout, "_vantrel::exchanges::kalshi") == []


def test_cancel_market_goes_on_past_a_refused_cancel(fake_http, run_logged):
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": i}) for i in ("a", "b", "c")])
    f.route("DELETE", "/orders/a", resp(200))
    f.route("DELETE", "/orders/b", [resp(500, body="busy"), resp(200)])
    f.route("DELETE", "/orders/c", resp(200))
    r = run_logged(session(f.url, """
for p in (0.41, 0.42, 0.43):
    e.submit_order(order('M', price=p), exchange='kalshi')
print('FIRST', e.cancel_market('M'))
print('SECOND', e.cancel_market('M'))
print('THIRD', e.cancel_market('M'))
"""), log="_vantrel::exchanges::kalshi=debug")
    assert r.returncode == 0, r.stderr
    assert ("FIRST 2", "SECOND 1", "THIRD 0") == tuple(x for x in r.stdout.splitlines() if x[:1] in "FST")
    # The refused id stayed tracked, so only it was asked again.
    assert [q.path for q in f.requests if q.method == "DELETE"] == [
        "/orders/a", "/orders/b", "/orders/c", "/orders/b", "/orders"]
    lines = log_lines(r.stdout, "_vantrel::exchanges::kalshi")
    assert lines == [
        'kalshi: cancel_for_market: order cancel failed (may already be filled) order_id="b" '
        'error="exchange error: kalshi cancel failed (500 Internal Server Error): busy"',
        'kalshi: canceled orders for market market_id="M" canceled=2 total=3',
        'kalshi: canceled orders for market market_id="M" canceled=1 total=1',
    ]


def test_cancel_all_keeps_tracking_what_the_venue_did_not_cancel(fake_http):
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": i}) for i in ("a", "b", "c")])
    f.route("DELETE", "/orders", [resp(500, body="down"), resp(200, json={"canceled": ["a", "c"], "not_canceled": ["b"]})])
    f.route("DELETE", "/orders/b", resp(200))
    e = probe_engine("kalshi", f.url)
    for p in (0.41, 0.42, 0.43):
        e.submit_order(order("M", price=p), exchange="kalshi")
    # A failed cancel-all changes nothing locally.
    e.cancel_all()
    assert len(e.open_orders()) == 3
    e.cancel_all()
    assert e.cancel_market("M") == 1
    assert [q.path for q in f.requests if q.method == "DELETE"] == ["/orders", "/orders", "/orders/b"]


def test_an_order_placed_while_a_cancel_all_is_at_the_venue_stays_tracked_and_open(fake_http):
    # The cancel-all answers for what it canceled; an order placed meanwhile was not
    # among them: the engine keeps it open and the connector keeps tracking it, so a
    # later cancel reaches it.
    f = fake_http()
    f.route("POST", "/orders", [resp(200, json={"id": i}) for i in ("a", "b")])
    f.route("DELETE", "/orders", resp(200, json={"canceled": ["a"], "not_canceled": []}, delay=0.5))
    f.route("DELETE", "/orders/b", resp(200))
    e = probe_engine("kalshi", f.url)
    e.submit_order(order("M", price=0.41), exchange="kalshi")
    canceling = threading.Thread(target=e.cancel_all, daemon=True)
    canceling.start()
    assert f.wait_for(lambda: f.requests_to("DELETE", "/orders"))
    e.submit_order(order("M", price=0.42), exchange="kalshi")
    canceling.join(30)
    assert not canceling.is_alive()
    assert [o.id for o in e.open_orders()] == ["b"]
    assert e.cancel_market("M") == 1
    assert e.open_orders() == []
    assert [q.path for q in f.requests if q.method == "DELETE"] == ["/orders", "/orders/b"]


def test_engine_drop_cancels_every_live_connector(fake_http, run_logged):
    f = fake_http()
    f.route("DELETE", "/orders", resp(200, json={"canceled": ["x"], "not_canceled": []}))
    r = run_logged(session(f.url, "vth.attach_probe_venue(e, 'alpaca', {!r}, 'k')\ndel e".format(f.url)),
                   log="_vantrel::engine=info")
    assert r.returncode == 0, r.stderr
    assert len(f.requests_to("DELETE", "/orders")) == 2  # kalshi and alpaca probes
    lines = log_lines(r.stdout, "_vantrel::engine")
    assert lines[0] == "engine shutting down, attempting to cancel all orders"
    assert sorted(lines[1:]) == ['canceled orders on engine drop exchange="alpaca" count=1',
                                 'canceled orders on engine drop exchange="kalshi" count=1']


# ---------------------------------------------------------------------------
# Fill polling


def test_failed_poll_returns_no_fills_and_warns(fake_http, run_logged):
    f = fake_http()
    f.route("GET", "/fills", resp(500, body="oops"))
    r = run_logged(session(f.url, "print('N', e.poll_fills(), e.recent_fills())"), log="warn")
    assert "N 0 []" in r.stdout
    assert log_lines(r.stdout, "_vantrel::exchanges::kalshi") == [
        'kalshi: fill polling error error="exchange error: kalshi: fills request failed (500 Internal Server Error): oops"']


def test_partly_filled_orders_stay_tracked_until_filled(fake_http):
    f = fake_http()
    f.route("POST", "/orders", resp(200, json={"id": "o1"}))
    f.route("DELETE", "/orders/o1", resp(500, body="busy"))
    f.route("GET", "/fills", [
        resp(200, json=[{"fill_id": "f1", "order_id": "o1", "market": "M", "price": 0.5, "size": 4.0}]),
        resp(200, json=[{"fill_id": "f1", "order_id": "o1", "market": "M", "price": 0.5, "size": 4.0},
                        {"fill_id": "f2", "order_id": "o1", "market": "M", "price": 0.5, "size": 6.0}]),
    ])
    e = probe_engine("kalshi", f.url)
    e.submit_order(order("M", size=10.0), exchange="kalshi")
    assert e.poll_fills() == 1
    assert status_of(e, "o1") == vt.OrderStatus.PartiallyFilled
    # Still open at the venue: the per-market cancel still asks for it.
    assert e.cancel_market("M") == 0
    assert len(f.requests_to("DELETE", "/orders/o1")) == 1
    # The repeated fill f1 is dropped by the de-duplicator; f2 completes the order.
    assert e.poll_fills() == 1
    assert status_of(e, "o1") is None  # filled: no longer open
    assert e.cancel_market("M") == 0
    assert len(f.requests_to("DELETE", "/orders/o1")) == 1


def test_a_venue_reporting_an_order_closed_untracks_it(fake_http):
    f = fake_http()
    f.route("POST", "/orders", resp(200, json={"id": "o1"}))
    f.route("GET", "/fills", resp(200, json=[{"fill_id": "f1", "order_id": "o1", "market": "M", "price": 0.5,
                                              "size": 1.0, "closed": True}]))
    e = probe_engine("kalshi", f.url)
    e.submit_order(order("M", size=10.0), exchange="kalshi")
    assert e.poll_fills() == 1
    assert e.cancel_market("M") == 0
    assert f.requests_to("DELETE", "/orders/o1") == []


def test_positions_pass_through(fake_http):
    f = fake_http()
    f.route("GET", "/positions", resp(200, json=[{"market": "M", "size": 3.0, "avg_price": 0.4},
                                                 {"market": "N", "size": 1.5, "avg_price": 0.25}]))
    f.route("GET", "/fills", resp(200, json=[]))  # no fill on its way
    e = probe_engine("robinhood", f.url)
    assert e.sync_positions(exchange="robinhood") == 2
    assert len(f.requests_to("GET", "/positions")) == 1
    got = sorted((p.market_id, p.side, p.size, p.avg_entry_price, p.exchange) for p in e.positions())
    assert got == [("M", vt.Side.Yes, 3.0, 0.4, "robinhood"), ("N", vt.Side.Yes, 1.5, 0.25, "robinhood")]
    # The venue's report replaces what it no longer holds.
    f.route("GET", "/positions", resp(200, json=[{"market": "N", "size": 0.5, "avg_price": 0.25}]))
    assert e.sync_positions(exchange="robinhood") == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("N", 0.5)]
    # A refused listing, or one without its list, says so and changes nothing; an empty
    # one read whole is a flat account.
    for answer, error in [(resp(503, body="busy"), "position fetch failed (503 Service Unavailable): busy"),
                          (resp(200, json={"error": "busy"}), 'position fetch failed: no position list: {"error": "busy"}')]:
        f.route("GET", "/positions", answer)
        with pytest.raises(RuntimeError, match=re.escape(f"exchange error: robinhood: {error}")):
            e.sync_positions(exchange="robinhood")
        assert [(p.market_id, p.size) for p in e.positions()] == [("N", 0.5)]
    f.route("GET", "/positions", resp(200, json=[]))
    assert e.sync_positions(exchange="robinhood") == 0
    assert e.positions() == []


# ---------------------------------------------------------------------------
# Several venues at once: polls, cancel-all and release visit them side by side


def held_until(flag, answer):
    """An answer given only once the file `flag` exists (at most a minute later): a
    venue that hangs until the test lets it go."""
    def answer_when_released(request):
        import os
        import time
        end = time.monotonic() + 60
        while not os.path.exists(flag) and time.monotonic() < end:
            time.sleep(0.01)
        return answer
    return answer_when_released


def fill_of(venue):
    return [{"fill_id": f"f-{venue}", "order_id": f"o-{venue}", "market": "M", "price": 0.5, "size": 1.0}]


@pytest.mark.parametrize("call, method, path", [
    ("poll_fills", "GET", "/fills"),
    ("cancel_all", "DELETE", "/orders"),
    ("release", "DELETE", "/orders"),
])
def test_every_venue_is_asked_at_once(fake_http, tmp_path, call, method, path):
    """Two venues hold their answers until the test lets them go: both requests are in
    flight together, and the third venue is asked meanwhile (in turn, the first venue
    held would keep the others from ever being asked). A poll's fills are booked as its
    venue answers: the third venue's while the other two still hold theirs."""
    import threading
    import time

    flag = str(tmp_path / "go")
    held, answering = ("limitless", "coinbase"), "kalshi"
    e, fakes = vt.Engine(), {}
    for venue in held + (answering,):
        f = fakes[venue] = fake_http()
        answers = {"/fills": resp(200, json=fill_of(venue)),
                   "/orders": resp(200, json={"canceled": [f"o-{venue}"], "not_canceled": []})}
        answer = answers[path]
        f.route(method, path, held_until(flag, answer) if venue in held else answer)
        vth.attach_probe_venue(e, venue, f.url, SECRET)
    names = e.exchange_names()
    outcome = {}
    if call == "release":
        box = [e]
        del e
        worker = threading.Thread(target=box.clear)  # the last reference goes on that thread
    else:
        worker = threading.Thread(target=lambda: outcome.setdefault("n", getattr(e, call)()))
    worker.start()
    try:
        for venue in held + (answering,):
            assert fakes[venue].wait_for(lambda v=venue: len(fakes[v].requests_to(method, path)) == 1, 5), venue
        if call == "poll_fills":
            end = time.monotonic() + 20
            while not e.recent_fills() and time.monotonic() < end:
                time.sleep(0.01)
            assert [f.exchange for f in e.recent_fills()] == [answering]
            assert worker.is_alive()  # the other two venues still hold their answers
    finally:
        open(flag, "w").close()
        worker.join(30)
    assert not worker.is_alive()
    if call == "poll_fills":
        assert outcome["n"] == 3
        booked = [f.exchange for f in e.recent_fills()]
        assert booked[0] == answering and sorted(booked) == sorted(n for n in names if n != "paper")
    elif call == "cancel_all":
        assert outcome["n"] == 3


def test_a_hanging_venue_costs_its_own_time_out_once(fake_http):
    """Two venues that never answer their fill requests (10 s client limit each) and one
    with a fill ready: the poll delivers that fill after one limit, not the sum of both."""
    import time

    e, fakes = vt.Engine(), {}
    for venue, answer in [("limitless", resp(200, json=[], delay=600)), ("coinbase", resp(200, json=[], delay=600)),
                          ("kalshi", resp(200, json=fill_of("kalshi")))]:
        f = fakes[venue] = fake_http()
        f.route("GET", "/fills", answer)
        f.route("DELETE", "/orders", resp(200, json={"canceled": [], "not_canceled": []}) if venue == "kalshi"
                else resp(200, json={}, delay=600))
        vth.attach_probe_venue(e, venue, f.url, SECRET)
    t = time.monotonic()
    assert e.poll_fills() == 1
    assert time.monotonic() - t < 10 + 5  # in turn it would be 20 s
    assert [f.fill_id for f in e.recent_fills()] == ["f-kalshi"]
    # The release asks the answering venue while the others hang, and ends by the deadline.
    vth.set_cancel_all_deadline(2.0)
    try:
        t = time.monotonic()
        del e
        assert time.monotonic() - t < 2.0 + 3
    finally:
        vth.set_cancel_all_deadline(0)
    assert all(len(f.requests_to("DELETE", "/orders")) == 1 for f in fakes.values())


def test_release_journals_what_the_venues_confirmed_and_logs_what_they_left(fake_http, run_logged, tmp_path):
    ok, hanging = fake_http(), fake_http()
    ok.route("POST", "/orders", resp(200, json={"id": "k1"}))
    ok.route("DELETE", "/orders", resp(200, json={"canceled": ["k1"], "not_canceled": []}))
    hanging.route("POST", "/orders", resp(200, json={"id": "a1"}))
    hanging.route("DELETE", "/orders", resp(200, json={}, delay=600))
    db = str(tmp_path / "j.db")
    r = run_logged(f"""
        import _vantrel as vt
        import _vantrel_testing as vth
        vth.set_cancel_all_deadline(2.0)
        e = vt.Engine(db_path={db!r})
        vth.attach_probe_venue(e, "kalshi", {ok.url!r}, "k")
        vth.attach_probe_venue(e, "alpaca", {hanging.url!r}, "k")
        e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5), exchange="kalshi")
        e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.6), exchange="alpaca")
        del e
        print("OPEN", vt.Engine(db_path={db!r}).db_open_order_ids())
    """, log="_vantrel::engine=info")
    assert r.returncode == 0, r.stderr
    assert "OPEN ['a1']" in r.stdout
    lines = log_lines(r.stdout, "_vantrel::engine")
    (failed,) = [ln for ln in lines if ln.startswith("cancel_all failed on engine drop")]
    assert failed.startswith('cancel_all failed on engine drop, orders may remain open at the venue exchange="alpaca" '
                             'error="exchange error: alpaca cancel all failed: ')
    assert failed.endswith(' order_ids="a1"')
    assert " ERROR _vantrel::engine: cancel_all failed on engine drop" in r.stdout
    assert 'canceled orders on engine drop exchange="kalshi" count=1' in lines


# ---------------------------------------------------------------------------
# Credentials


def test_plain_http_base_url_must_be_loopback():
    e = vt.Engine()
    with pytest.raises(ValueError) as err:
        vth.attach_probe_venue(e, "kalshi", "http://api.example.com/x", SECRET)
    assert str(err.value) == ("validation error: api_url: credentials are sent over https only "
                              "(http://api.example.com is not a loopback host)")
    assert e.exchange_names() == ["paper"]


# A key whose ninth digit (position 8 after the prefix) is no hexadecimal digit.
BAD_KEY = "0x" + "4c0883a6" + "S" + "9102937d6231471b5dbb6204fe5129617082792ae468d01a3f36231"


@pytest.mark.parametrize("venue, args", [
    ("hyperliquid", {}),
    ("polymarket", {"exchange_key": "k", "exchange_secret": "c2VjcmV0", "exchange_passphrase": "p"}),
    ("limitless", {"exchange_key": "k", "exchange_passphrase": "owner"}),
])
def test_a_malformed_private_key_is_named_by_position_only(run_logged, venue, args):
    # Hyperliquid and Polymarket refuse the key; Limitless logs it and signs nothing.
    r = run_logged(f"""
        import _vantrel as vt
        try:
            vt.Engine(exchange_type={venue!r}, private_key={BAD_KEY!r}, **{args!r})
        except (ValueError, RuntimeError) as err:
            print("refused", err)
    """, log="warn")
    assert r.returncode == 0, r.stderr
    (line,) = [line for line in r.stdout.splitlines() if "invalid private key hex" in line]
    assert "invalid private key hex: Invalid character at position 8" in line, line
    assert "'S'" not in r.stdout and BAD_KEY[2:10] not in r.stdout


def test_no_secret_in_the_log_of_a_whole_session(fake_http, run_logged):
    f = fake_http()
    f.route("POST", "/orders", [resp(429), resp(200, json={"id": "o1"}), resp(400, body="rejected")])
    # (the second order differs in price: the engine refuses an identical one as a duplicate)
    f.route("GET", "/fills", [resp(500), resp(200, json=[{"order_id": "o1", "market": "M", "price": 0.5, "size": 10}])])
    f.route("DELETE", "/orders/o1", resp(404))
    f.route("DELETE", "/orders", resp(200, json={"canceled": ["o1"]}))
    r = run_logged(session(f.url, """
e.submit_order(order('M'), exchange='kalshi')
try:
    e.submit_order(order('M', price=0.6), exchange='kalshi')
except RuntimeError as err:
    print(err)
e.poll_fills(); e.poll_fills()
e.cancel_market('M'); e.cancel_all()
print(repr(e), e.exchange_names(), e.status())
del e
"""), log="trace")
    assert r.returncode == 0, r.stderr
    assert "kalshi: rate limited (429), retrying" in r.stdout  # the session was logged
    assert SECRET not in r.stdout and SECRET not in r.stderr
    assert all(q.headers["x-api-key"] == SECRET for q in f.requests)


def test_default_host_over_verified_tls(fake_https):
    api = fake_https("api.example.com")
    api.route("POST", "/probe/orders", resp(200, json={"id": "tls-1"}))
    e = vt.Engine()
    vth.attach_probe_venue(e, "limitless", None, SECRET)  # the probe's default base on api.example.com
    assert e.submit_order(order(), exchange="limitless") == "tls-1"
    (req,) = api.requests
    assert (req.host, req.path, req.headers["x-api-key"]) == ("api.example.com", "/probe/orders", SECRET)
