import pytest

from fakes import resp


@pytest.fixture
def clob_venue(fake_http):
    """A fake CLOB on a base URL that names its order version, as the venue does."""
    venue = fake_http()
    venue.route("GET", "/version", resp(200, json={"version": 2}))
    return venue
