import pytest

import _vantrel_testing as vth


@pytest.fixture
def db_file(tmp_path):
    """A path for a collector's store file, in a fresh directory."""
    return str(tmp_path / "collector.db")


@pytest.fixture
def quick():
    """One-second pauses pass in 20 ms."""
    old = vth.wait_scale()
    vth.set_wait_scale(0.02)
    yield
    vth.set_wait_scale(old)
