"""Helpers of the polled-feed tests (the fakes themselves: tests/fakes; the wait_scale
fixture: conftest.py)."""
import json
import os

import pytest


def start(engine, name, feed_type, config=None, **kwargs):
    """Engine.start_feed with a configuration dict given as config_json."""
    if config is not None:
        kwargs["config_json"] = json.dumps(config)
    engine.start_feed(name, feed_type, **kwargs)


def run_until_errors(run_logged, name, feed_type, config, errors, log):
    """Runs a fresh engine in a child process (run_logged, logging at `log`) with the feed
    `name` started from `config` until the feed has counted `errors` errors, then stops
    its feeds; returns the finished process."""
    return run_logged(f"""
        import time, _vantrel as vt
        import _vantrel_testing as vth
        vth.set_wait_scale(0.001)
        e = vt.Engine()
        e.start_feed({name!r}, {feed_type!r}, config_json={json.dumps(config)!r})
        while e.feed_metrics({name!r}).error_count < {errors}:
            time.sleep(0.005)
        e.stop_feeds()
    """, log=log)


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


def host_fixture(name):
    """A fixture, named by the variable it is assigned to, that gives the fake of host
    `name` (fake_https: nothing recorded as the test starts)."""
    @pytest.fixture
    def fixture(fake_https):
        return fake_https(name)
    return fixture


class Stepped:
    """The answers of a polled source moved on by the test: the route `method path` of
    `fake` serves answers[n] from the moment step(n) is called, for as many polls as come
    (the number is kept in a file under `folder`: the fakes' process shares no objects
    with the test). step(n) returns once the feed has handled an answer of that step."""

    def __init__(self, fake, method, path, answers, folder):
        self.fake = fake
        self.file = folder / "step"
        self._write(0)
        file = str(self.file)

        def answer(req):
            with open(file) as f:
                return answers[int(f.read())]

        fake.route(method, path, answer)

    def _write(self, n):
        tmp = self.file.with_name("step.tmp")
        tmp.write_text(str(n))
        os.replace(tmp, self.file)  # never read half written

    def step(self, n):
        self._write(n)
        # A request is recorded before its answer is made: every one recorded from now
        # on gets step n, and the feed has handled the first of them once it sends the next.
        seen = len(self.fake.requests)
        assert self.fake.wait_for(lambda: len(self.fake.requests) >= seen + 2)
