import math
import sys
import threading

import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


def drain(a, c):
    d = (0.3 * c + 1e-6) + c
    return d * (d / (a + d)) if a + d > 0 else d


def test_docstring_example():
    q = vt.QueueModel(500.0, 200.0)
    q.update_book(480.0, 10.0, 25.0, 5.0)
    assert q.queue_position() == 185.34653465346534
    assert q.queue_position() == pytest.approx(195 * 480 / 505, rel=1e-15)
    assert q.arrival_rate() == 10.0 and q.cancel_rate() == 25.0
    assert q.fill_probability(60.0) == 0.9996794086962411
    assert q.fill_probability(60.0) == pytest.approx(1 - math.exp(-drain(10, 25) * 60 / q.queue_position()), rel=1e-15)
    assert q.expected_fill_time() == 7.4577301049622235
    assert repr(q) == "QueueModel(queue=480, ahead=185, arrival=10.00/t, cancel=25.00/t, updates=1)"
    r = q.fill_prob_result(60.0)
    assert (r.probability, r.expected_time, r.queue_position) == (
        q.fill_probability(60.0), q.expected_fill_time(), q.queue_position())
    assert repr(r) == "FillProbResult(prob=0.9997, expected_time=7.46, position=185.3)"


def test_fresh_model_and_caps():
    assert vt.QueueModel(100.0, 150.0).queue_position() == 100.0
    z = vt.QueueModel(100.0, 0.0)
    assert z.fill_probability(0.0) == 1.0 and z.fill_probability(7.0) == 1.0 and z.expected_fill_time() == 0.0
    f = vt.QueueModel(100.0, 10.0)
    assert f.fill_probability(10.0) == pytest.approx(1 - math.exp(-1e-6), rel=1e-12)
    assert f.fill_probability(0.0) == 0.0 and f.fill_probability(-0.0) == 0.0
    e = vt.QueueModel(100.0, 50.0)
    e.update_book(0.0, 0.0, 0.0, 0.0)
    assert e.queue_position() == 0.0 and e.fill_probability(1.0) == 1.0


def test_rates_are_plain_means():
    q = vt.QueueModel(100.0, 10.0)
    for arrived in (3, 0, 0):
        q.update_book(100.0, arrived, 0.0, 0.0)
    assert q.arrival_rate() == 1.0
    assert repr(q).endswith("updates=3)")


def test_empty_queue_expected_time():
    q = vt.QueueModel(0.0, 0.0)
    assert q.expected_fill_time() == 0.0  # nothing ahead
    assert vt.queue_fill_prob(0, 10, 5, 2, 10) == 0.0


@pytest.mark.parametrize(
    "args, want",
    [
        ((100, 0, 5, 2, 10), 1.0),
        ((100, 10, 0, 0, 10), 1 - math.exp(-1e-6)),
        ((0, 10, 5, 2, 10), 0.0),
        ((100, 200, 5, 2, 10), 1 - math.exp(-drain(5, 2) * 10 / 200)),
    ],
)
def test_queue_fill_prob(args, want):
    assert vt.queue_fill_prob(*args) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    "args, name",
    [
        ((-1, 0, 0, 0, 1), "queue_size"),
        ((1, NAN, 0, 0, 1), "position"),
        ((1, 0, INF, 0, 1), "arrival_rate"),
        ((1, 0, 0, NAN, 1), "cancel_rate"),
        ((1, 0, 0, 0, -1), "time_horizon"),
    ],
)
def test_queue_fill_prob_validation(args, name):
    with pytest.raises(ValueError, match=f"^{name} must be a non-negative finite number$"):
        vt.queue_fill_prob(*args)


def test_model_validation_leaves_state_unchanged():
    with pytest.raises(ValueError, match="^initial_queue must be a non-negative finite number$"):
        vt.QueueModel(-1.0, NAN)
    with pytest.raises(ValueError, match="^orders_ahead must be a non-negative finite number$"):
        vt.QueueModel(1.0, INF)
    q = vt.QueueModel(500.0, 200.0)
    q.update_book(480.0, 10.0, 25.0, 5.0)
    before = repr(q), q.queue_position()
    for args, name in [
        ((NAN, 1, 1, 1), "queue_size"), ((1, -1, 1, 1), "arrived"), ((1, 1, INF, 1), "cancelled"), ((1, 1, 1, -2), "filled")
    ]:
        with pytest.raises(ValueError, match=f"^{name} must be a non-negative finite number$"):
            q.update_book(*args)
    with pytest.raises(ValueError, match="^time_horizon must be a non-negative finite number$"):
        q.fill_probability(-1.0)
    with pytest.raises(ValueError, match="^time_horizon must be a non-negative finite number$"):
        q.fill_prob_result(NAN)
    assert (repr(q), q.queue_position()) == before


def test_signatures_and_no_constructor():
    assert vt.QueueModel.__text_signature__ == "(initial_queue, orders_ahead)"
    assert vt.QueueModel.update_book.__text_signature__ == "($self, queue_size, arrived, cancelled, filled)"
    with pytest.raises(TypeError, match="No constructor defined for FillProbResult"):
        vt.FillProbResult()


def test_concurrent_updates_are_serialised():
    q = vt.QueueModel(1e6, 1e5)
    n = 2000

    def work():
        for _ in range(n):
            q.update_book(1e6, 1.0, 0.0, 0.0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        ts = [threading.Thread(target=work) for _ in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert repr(q).endswith(f"updates={4 * n})")
    assert q.arrival_rate() == 1.0


def test_registration_order():
    order = ['QueueModel', 'FillProbResult', 'queue_fill_prob']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
