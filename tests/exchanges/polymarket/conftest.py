import pytest

from fakes import resp


@pytest.fixture
def clob_venue(fake_http):
    """A fake CLOB on a base URL that names its order version and its markets' tick size
    (0.01), as the venue does."""
    venue = fake_http()
    venue.route("GET", "/version", resp(200, json={"version": 2}))
    venue.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
    return venue
