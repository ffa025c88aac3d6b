import pytest

from fakes import resp


@pytest.fixture
def clob_venue(fake_http):
    """A fake CLOB on a base URL that names its order version, its markets' tick size
    (0.01) and their neg-risk flag (false), as the venue does."""
    venue = fake_http()
    venue.route("GET", "/version", resp(200, json={"version": 2}))
    venue.route("GET", "/tick-size", resp(200, json={"minimum_tick_size": 0.01}))
    venue.route("GET", "/neg-risk", resp(200, json={"neg_risk": False}))
    return venue
