"""examples/kalshi_quoting.py runs against a fake trade API."""
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from exchanges.example_kit import run_example
from fakes import resp


def test_example_session(fake_http, tmp_path):
    api = fake_http()
    counter = iter(range(1, 100))
    api.route("POST", "/trade-api/v2/portfolio/events/orders",
              lambda req: resp(201, json={"order_id": f"ex-{next(counter)}", "fill_count": "0.00",
                                          "remaining_count": "2.00", "ts_ms": 1704067200000}))
    for oid in ("ex-2", "ex-3", "ex-4"):
        api.route("DELETE", f"/trade-api/v2/portfolio/events/orders/{oid}",
                  resp(200, json={"order_id": oid, "reduced_by": "2.00", "ts_ms": 1704067200000}))
    api.route("GET", "/trade-api/v2/portfolio/fills", resp(json={"fills": [
        {"fill_id": "fx", "order_id": "ex-1", "ticker": "KX-DEMO", "side": "yes", "action": "buy", "count": 2,
         "yes_price_dollars": "0.4700"}]}))
    api.route("GET", "/trade-api/v2/portfolio/positions",
              resp(json={"market_positions": [{"ticker": "KX-DEMO", "position": 2, "total_traded_dollars": "0.94"}]}))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem_file = tmp_path / "kalshi.pem"
    pem_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    r = run_example("kalshi_quoting.py", dict(
        KALSHI_KEY_ID="example-key", KALSHI_PRIVATE_KEY_FILE=str(pem_file), KALSHI_API_URL=api.url + "/trade-api/v2",
        KALSHI_TICKER="KX-DEMO", KALSHI_ROUNDS="2", KALSHI_INTERVAL="0", VANTREL_LOG="warn"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "trading on kalshi" in r.stdout
    assert "fill fx buy 2 @ 0.4700" in r.stdout
    assert "reconciled" in r.stdout
    # Two rounds of two quotes each; the second round cancels the first round's open ones.
    assert len(api.requests_to("POST", "/trade-api/v2/portfolio/events/orders")) == 4
    assert [r.path for r in api.requests if r.method == "DELETE"][:1] == ["/trade-api/v2/portfolio/events/orders/ex-2"]
