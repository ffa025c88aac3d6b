import pytest

import _vantrel as vt


@pytest.fixture
def engine():
    return vt.Engine()
