"""examples/alpaca_dip_buyer.py runs against a fake trading API: on a base URL, and with
no URL on the paper API's default host inside the test namespace; stopped by SIGTERM, it
leaves nothing open at a stateful fake venue."""
import time
from datetime import datetime, timezone

from exchanges.example_kit import run_example, running_example
from exchanges.restart_kit import new_venue
from fakes import resp

SECRET = "example-secret-NEVER-LOG"


def script(api):
    t = datetime.fromtimestamp(time.time() + 60, timezone.utc).isoformat().replace("+00:00", "Z")
    api.route("POST", "/v2/orders", resp(200, json={"id": "a1"}))
    api.route("GET", "/v2/account/activities/FILL", resp(200, json=[
        {"activity_type": "FILL", "id": "f1", "order_id": "a1", "symbol": "AAPL", "side": "buy", "qty": "0.5",
         "price": "147", "transaction_time": t}]))
    api.route("GET", "/v2/positions",
              resp(200, json=[{"symbol": "AAPL", "qty": "0.5", "side": "long", "avg_entry_price": "147"}]))
    api.route("DELETE", "/v2/orders/a1", resp(204))
    api.route("DELETE", "/v2/orders", resp(207, json=[]))


def run(api_url=None):
    settings = dict(ALPACA_KEY_ID="PKEXAMPLE", ALPACA_SECRET_KEY=SECRET, ALPACA_REF_PRICE="150", ALPACA_QTY="0.5",
                    ALPACA_ROUNDS="1", ALPACA_INTERVAL="0", VANTREL_LOG="info")
    if api_url:
        settings["ALPACA_API_URL"] = api_url
    return run_example("alpaca_dip_buyer.py", settings, unset=("ALPACA_",))


def check(r, api):
    assert r.returncode == 0, r.stdout + r.stderr
    assert "resting buy 0.5 AAPL @ 147.00: a1" in r.stdout
    assert "fill f1:" in r.stdout and "reconciled 1 positions" in r.stdout
    assert "position AAPL: 0.5 @ 147.0" in r.stdout
    (body,) = [q.json() for q in api.requests_to("POST", "/v2/orders")]
    assert body["qty"] == "0.5" and body["limit_price"] == "147" and body["time_in_force"] == "day"
    assert SECRET not in r.stdout + r.stderr


def test_example_on_a_base_url(fake_http):
    api = fake_http()
    script(api)
    check(run(api.url), api)


def test_example_on_the_paper_api(fake_https):
    api = fake_https("paper-api.alpaca.markets")
    script(api)
    check(run(), api)
    assert fake_https("api.alpaca.markets").requests == []


def test_sigterm_ends_the_example_through_the_exit_and_leaves_nothing_open(fake_http, tmp_path):
    venue = new_venue("alpaca", fake_http(), tmp_path)
    settings = dict(ALPACA_KEY_ID="PKEXAMPLE", ALPACA_SECRET_KEY=SECRET, ALPACA_API_URL=venue.url,
                    ALPACA_REF_PRICE="150", ALPACA_QTY="4", ALPACA_ROUNDS="100000", ALPACA_INTERVAL="0.01",
                    VANTREL_LOG="info", NO_COLOR="1", PYTHONUNBUFFERED="1")
    with running_example("alpaca_dip_buyer.py", settings, unset=("ALPACA_",)) as example:
        # Its own lines among the log's.
        example.read_until(lambda lines: lines[-1].startswith("resting buy 4 AAPL @ 147.00: "))
        assert len(venue.open_orders) == 1, example.out
        (fill,) = venue.match(part=0.5)  # half of it fills; the rest rests
        # Booked: the example goes on polling.
        example.read_until(lambda lines: lines[-1].startswith(f"fill {fill['id']}: "))
        out, err = example.sigterm()
    assert example.proc.returncode == 0, err
    assert venue.open_orders == []
    assert len(venue.requests_to("DELETE", "/v2/orders")) == 1  # the exit's cancel-all
    assert [o["status"] for o in venue.orders] == ["canceled"]
    assert "canceled orders on engine drop exchange=\"alpaca\" count=1" in out
    assert SECRET not in out + err
