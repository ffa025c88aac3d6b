import time

import pytest

import _vantrel as vt
import _vantrel_testing as vth


def stop_and_wait(e):
    """Stops every feed of `e` and waits until their tasks have ended, so that no
    request of one test reaches the fakes of the next."""
    e.stop_feeds()
    names = list(e.all_feed_metrics())
    deadline = time.monotonic() + 15.0
    while any(e.is_feed_running(n) for n in names) and time.monotonic() < deadline:
        time.sleep(0.005)


@pytest.fixture
def engine():
    e = vt.Engine()
    yield e
    stop_and_wait(e)


@pytest.fixture
def db_engine(tmp_path):
    e = vt.Engine(db_path=str(tmp_path / "feeds.db"))
    yield e
    stop_and_wait(e)


@pytest.fixture
def wait_scale():
    """Sets the test-only wait scale (wait_scale(x)) and restores it afterwards."""
    old = vth.wait_scale()
    yield vth.set_wait_scale
    vth.set_wait_scale(old)
