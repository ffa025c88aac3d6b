"""examples/robinhood_crypto_grid.py runs against the stateful fake of the venue, which
checks every request's signature: on a base URL, and with no URL on the default host
inside the test namespace."""
import functools
import re

import pytest

from exchanges.example_kit import run_example
from fakes.venue import FakeVenue
from fakes.venues import param, robinhood
from fakes.venues.robinhood import API_KEY, PRIVATE_KEY, public_key_of


def venue_on(host, tmp_path, **options):
    return FakeVenue(host, tmp_path / "rh.json", robinhood, public_key=public_key_of(PRIVATE_KEY), api_key=API_KEY,
                     **options)


def run(api_url=None, **more):
    settings = dict(ROBINHOOD_API_KEY=API_KEY, ROBINHOOD_PRIVATE_KEY=PRIVATE_KEY, ROBINHOOD_REF_PRICE="65000",
                    ROBINHOOD_ROUNDS="1", ROBINHOOD_INTERVAL="0", VANTREL_LOG="info")
    settings.update(more)
    if api_url:
        settings["ROBINHOOD_API_URL"] = api_url
    return run_example("robinhood_crypto_grid.py", settings, unset=("ROBINHOOD_",))


# The grid's orders (side, limit price): two levels each side at 0.5 % steps around 65000.
# A sell level goes out only for coin the account holds (the venue refuses a sale past it):
# none, the first level's, or both.
GRIDS = {
    "0": [("buy", "64675"), ("buy", "64350")],
    "0.0001": [("buy", "64675"), ("sell", "65325"), ("buy", "64350")],
    "0.0002": [("buy", "64675"), ("sell", "65325"), ("buy", "64350"), ("sell", "65650")],
}


def check(r, venue, held="0"):
    assert r.returncode == 0, r.stdout + r.stderr
    posts = [q.json() for q in venue.requests_to("POST", "/crypto/trading/orders/")]
    assert [(p["side"], p["limit_order_config"]["limit_price"]) for p in posts] == GRIDS[held]
    assert all(p["type"] == "limit" and p["limit_order_config"]["asset_quantity"] == "0.0001" and
               p["limit_order_config"]["time_in_force"] == "gtc" for p in posts)
    assert len(venue.orders) == len(GRIDS[held])  # each accepted by the venue
    waits = 2 - sum(side == "sell" for side, _ in GRIDS[held])
    assert len(re.findall(r"^grid sell 0\.0001 BTC-USD @ \d+\.\d\d waits for the coin$", r.stdout, re.M)) == waits
    assert f"reconciled {int(held != '0')} holdings" in r.stdout
    assert f"canceled {len(GRIDS[held])} open orders" in r.stdout
    assert venue.open_orders == []
    assert PRIVATE_KEY not in r.stdout + r.stderr


@pytest.mark.parametrize("held", sorted(GRIDS))
def test_example_on_a_base_url(fake_http, tmp_path, held):
    venue = venue_on(fake_http(), tmp_path, holdings={"BTC": float(held)})
    check(run(venue.url), venue, held)


def test_example_on_the_default_host(fake_https, tmp_path):
    venue = venue_on(fake_https("trading.robinhood.com"), tmp_path)
    check(run(), venue)


def test_example_needs_both_keys(tmp_path):
    r = run_example("robinhood_crypto_grid.py", dict(ROBINHOOD_API_KEY=API_KEY, ROBINHOOD_REF_PRICE="65000"),
                    unset=("ROBINHOOD_",))
    assert r.returncode == 2
    assert "set ROBINHOOD_API_KEY, ROBINHOOD_PRIVATE_KEY and ROBINHOOD_REF_PRICE" in r.stderr


def fill_all_then_list(account, request):
    """The venue's order listing, where the fill poll's first listing finds every open
    order of the grid filled whole, buys and sells together at one instant."""
    from fakes.venue import _add_fill, now_ms_time  # noqa: PLC0415 (runs in the fakes' process)

    if param(request, "state") == "partially_filled":
        adapter = account.adapter

        def fill_open(s):
            t = now_ms_time()
            for o in sorted(s["orders"].values(), key=lambda o: o["n"]):
                if o["status"] == "open":
                    _add_fill(s, o, o["qty"] - o["filled"], o["price"], t, adapter)

        account.change(fill_open)
    return robinhood.listing(account, request)


@pytest.mark.parametrize("levels", ["1", "2"])
def test_example_ends_holding_what_the_venue_holds(fake_http, tmp_path, levels):
    # Every open order fills before each poll: the first fills the grid's buys, and the sales
    # above them, placed then, fill before the second. The engine ends flat, as the venue
    # does, with the spread earned.
    venue = venue_on(fake_http(), tmp_path)
    venue.host.route("GET", venue.prefix + "/crypto/trading/orders/",
                     functools.partial(fill_all_then_list, venue.account))
    r = run(venue.url, ROBINHOOD_LEVELS=levels, ROBINHOOD_ROUNDS="2")
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(venue.fills) == 2 * int(levels)
    assert [f["side"] for f in venue.fills] == ["buy"] * int(levels) + ["sell"] * int(levels)
    assert all(abs(q) < 1e-12 for q in venue.positions().values())
    assert "reconciled 0 holdings" in r.stdout and "canceled 0 open orders" in r.stdout
    assert [ln for ln in r.stdout.splitlines() if ln.startswith("holding ")] == []
    # (65325 - 64675) x 0.0001, and (65650 - 64350) x 0.0001 more at the second level.
    expected = {"1": 0.065, "2": 0.065 + 0.13}[levels]
    (pnl,) = [float(ln.split()[-1]) for ln in r.stdout.splitlines() if ln.startswith("realized P&L ")]
    assert pnl == pytest.approx(expected, abs=1e-9)
