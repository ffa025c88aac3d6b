"""Fill polls of the Kalshi and Limitless connectors never raise: a venue that
refuses the poll is logged at debug level, one that cannot be reached or answers
something unreadable at warn level, and the engine sees no fills."""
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
