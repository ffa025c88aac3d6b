"""Behaviour the Kalshi and Limitless connectors share through the engine: fill polls
that never raise (a refused poll is logged at debug level, one that cannot be
reached or answers something unreadable at warn level), base URLs that credentials
may travel to, and connectors added beside the primary one."""
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from fakes import resp


@pytest.fixture(scope="module")
def kalshi_pem():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


VENUES = {
    "kalshi": ("/portfolio/fills", "exchange_key='k', password={pem!r}"),
    "limitless": ("/portfolio/trades", "exchange_key='k', private_key='0x' + '11' * 32"),
}


@pytest.mark.parametrize("venue", sorted(VENUES))
@pytest.mark.parametrize("answer, level, message", [
    (resp(401, body="who?"), "DEBUG", "fill poll returned non-200"),
    (resp(200, body="<html>"), "WARN", "fill polling error"),
    (None, "WARN", "fill polling error"),  # nothing listens
])
def test_poll_problems_are_logged_not_raised(fake_http, run_logged, kalshi_pem, venue, answer, level, message):
    path, credentials = VENUES[venue]
    api = fake_http()
    url = api.url if answer is not None else "http://127.0.0.1:1"
    if answer is not None:
        api.route("GET", path, answer)
    r = run_logged(f"""
        import _vantrel as vt
        e = vt.Engine(exchange_type={venue!r}, api_url={url!r}, {credentials.format(pem=kalshi_pem)})
        print("FILLS", e.poll_fills())
    """, log=f"_vantrel::exchanges::{venue}=debug")
    assert r.returncode == 0, r.stderr
    assert "FILLS 0" in r.stdout
    lines = [line for line in r.stdout.splitlines() if f"{venue}: fill poll" in line]
    assert len(lines) == 1, r.stdout
    assert level in lines[0] and f"{venue}: {message}" in lines[0]


@pytest.mark.parametrize("venue", sorted(VENUES))
@pytest.mark.parametrize("api_url", ["http://example.com/trade-api/v2", "ftp://127.0.0.1/x"])
def test_credentials_never_go_to_a_clear_text_base_url(venue, api_url):
    import _vantrel as vt
    with pytest.raises(ValueError, match=r"^validation error: api_url: "):
        vt.Engine(exchange_type=venue, api_url=api_url, exchange_key="k")


def test_added_connectors_trade_beside_the_primary(fake_http, kalshi_pem):
    import _vantrel as vt
    api = fake_http()
    api.route("GET", "/profiles/", resp(json={"id": 5, "rank": {"feeRateBps": 0}}), prefix=True)
    api.route("GET", "/markets/", resp(json={"slug": "m", "venue": {"exchange": "0x" + "ab" * 20}}), prefix=True)
    api.route("POST", "/orders", resp(201, json={"order": {"id": "L-9"}, "makerMatches": []}))
    api.route("POST", "/portfolio/events/orders", resp(201, json={"order_id": "K-9", "fill_count": "0.00",
                                                                  "remaining_count": "2.00", "ts_ms": 1}))
    engine = vt.Engine()
    assert engine.add_exchange("limitless", exchange_key="k", private_key="0x" + "11" * 32, api_url=api.url) == \
        "limitless"
    assert engine.add_exchange("kalshi", exchange_key="k", password=kalshi_pem, api_url=api.url) == "kalshi"
    engine.register_limitless_exchange_address("m", "0x" + "ab" * 20)  # the default name reaches the added one
    req = vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, 2.0, 0.5, token_id="1")
    assert engine.submit_order(req, exchange="limitless") == "L-9"
    assert engine.submit_order(vt.OrderRequest("KX", vt.Side.Yes, vt.OrderSide.Buy, 2.0, 0.5), exchange="kalshi") == \
        "K-9"
    assert sorted(engine.exchange_names()) == ["kalshi", "limitless", "paper"]
    with pytest.raises(ValueError, match=r"^exchange 'paper' is not a Limitless exchange$"):
        engine.register_limitless_exchange_address("m", "0x" + "ab" * 20, exchange="paper")
