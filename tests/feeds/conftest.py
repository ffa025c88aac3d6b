import pytest

import _vantrel as vt


@pytest.fixture
def engine():
    e = vt.Engine()
    yield e
    e.stop_feeds()
