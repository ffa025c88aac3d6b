"""Helpers of the polled-feed tests (the fakes themselves: tests/fakes)."""
import json
import time

import pytest

import _vantrel as vt


def wait_for(predicate, timeout=15.0):
    """Polls `predicate` until it holds or `timeout` seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def start(engine, name, feed_type, config=None, **kwargs):
    """Engine.start_feed with a configuration dict given as config_json."""
    if config is not None:
        kwargs["config_json"] = json.dumps(config)
    engine.start_feed(name, feed_type, **kwargs)


def metrics(engine, name):
    return engine.feed_metrics(name)


def snapshot_values(s):
    return (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy)


@pytest.fixture
def wait_scale():
    """Sets the wait scale for one test (waits run that many times as long)."""
    old = vt._wait_scale()
    yield vt._set_wait_scale
    vt._set_wait_scale(old)


def log_lines(out, message):
    """The log lines (of run_logged's output) that carry `message`."""
    return [l for l in out.splitlines() if message in l]


def held(answer, seconds=0.3):
    """`answer` held back for a moment (see settle)."""
    answer.delay = seconds
    return answer


def settle(fake, requests, set_scale):
    """Waits until `fake` has seen `requests` requests, then stretches every later wait
    a millionfold: with the last of them held back (held), the feed makes no further
    request, so its counters can be read exactly."""
    assert fake.wait_for(lambda: len(fake.requests) >= requests)
    set_scale(1e6)


def fresh_host(fake_https, name):
    """The fake of `name` with nothing recorded: the fakes are reset before the previous
    test's engine has stopped its feeds, so a request of those may have been recorded
    in between (nothing arrives once they have stopped)."""
    host = fake_https(name)
    host.reset()
    return host
