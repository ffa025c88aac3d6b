"""One trust rule for every TLS connection: the WebSocket feeds and the HTTPS client
trust the CA bundle and folder that libcurl was built with, whatever OpenSSL's
environment variables name.

The attack: a server on the Alpaca stream's own name and port presents a certificate
of a CA that SSL_CERT_FILE (or SSL_CERT_DIR) names and the system store does not hold.
Each session runs in a process of its own, in a mount namespace of its own whose
/etc/hosts sends stream.data.alpaca.markets to 127.0.0.2, where a fake listens on port
443 (needs the test namespace, run as root)."""
import json
import os
import shutil
import subprocess

import pytest
import trustme

from fakes import resp

HOST = "stream.data.alpaca.markets"
ADDRESS = "127.0.0.2"
KEY, SECRET = "AKID-7f3e", "SECRET-9e1d"

SESSION = """
import json, os, subprocess, time
os.unshare(os.CLONE_NEWNS)
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
subprocess.run(["mount", "--bind", {hosts!r}, "/etc/hosts"], check=True)
import _vantrel as vt
import _vantrel_testing as vth
e = vt.Engine()
e.start_feed("al", "alpaca", config_json={config!r})
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    m = e.feed_metrics("al")
    if m.is_connected or m.error_count:
        break
    time.sleep(0.02)
print("FEED", json.dumps([m.is_connected, m.error_count, m.last_error]))
try:
    print("HTTPS", vth.http_probe("GET", "https://{host}/v2/probe")[0])
except RuntimeError as exc:
    print("HTTPS", exc)
e.stop_feeds()
"""


def namespace_ca():
    certs = os.environ["VANTREL_NETNS_CERTS"]
    with open(os.path.join(certs, "ca.pem"), "rb") as c, open(os.path.join(certs, "ca.key"), "rb") as k:
        return trustme.CA.from_pem(c.read(), k.read())


def hashed_folder(folder, ca):
    """A CA folder as OpenSSL reads one: the certificate under its subject hash."""
    os.makedirs(folder)
    pem = os.path.join(folder, "ca.pem")
    ca.cert_pem.write_to_path(pem)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem], check=True, capture_output=True,
                            text=True).stdout.strip()
    os.symlink("ca.pem", os.path.join(folder, digest + ".0"))
    return folder


@pytest.fixture
def mount_tools(netns):
    if os.geteuid() != 0 or not shutil.which("mount") or not hasattr(os, "unshare"):
        pytest.skip("needs root, the mount command and os.unshare")


# (server's CA, environment of the session: "foreign" stands for the attacker's CA, which
# the system store does not hold, named through OpenSSL's variables; trusted)
CASES = [
    ("foreign", {"SSL_CERT_FILE": "foreign.pem"}, False),
    ("foreign", {"SSL_CERT_DIR": "foreign.d"}, False),
    ("foreign", {"SSL_CERT_FILE": "foreign.pem", "SSL_CERT_DIR": "foreign.d"}, False),
    # The system store's CA (the namespace's) stays trusted, with or without the variables.
    ("system", {}, True),
    ("system", {"SSL_CERT_FILE": "foreign.pem", "SSL_CERT_DIR": "foreign.d"}, True),
]


@pytest.mark.parametrize("server_ca, env, trusted", CASES,
                         ids=["file", "dir", "file+dir", "system", "system-with-variables"])
def test_feed_and_https_trust_the_system_store_alone(mount_tools, fake_http, run_logged, tmp_path, server_ca, env,
                                                     trusted):
    foreign = trustme.CA(organization_name="not in the system store")
    foreign.cert_pem.write_to_path(str(tmp_path / "foreign.pem"))
    hashed_folder(str(tmp_path / "foreign.d"), foreign)
    chain = tmp_path / "server.pem"
    (foreign if server_ca == "foreign" else namespace_ca()).issue_cert(HOST).private_key_and_cert_chain_pem \
        .write_to_path(str(chain))
    server = fake_http(cert_chain=str(chain), address=ADDRESS, port=443)
    ws = server.websocket("/v2/iex")
    ws.answer({"action": "auth"}, [{"T": "success", "msg": "authenticated"}])
    server.route("GET", "/v2/probe", resp(200, body="reached"))
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{ADDRESS} {HOST}\n")

    config = json.dumps({"symbols": ["AAPL"], "api_key": KEY, "api_secret": SECRET})
    r = run_logged(SESSION.format(hosts=str(hosts), config=config, host=HOST), log="debug", timeout=60,
                   env={name: str(tmp_path / value) for name, value in env.items()})
    assert r.returncode == 0, r.stderr
    (feed,) = [json.loads(ln.split(" ", 1)[1]) for ln in r.stdout.splitlines() if ln.startswith("FEED ")]
    (https,) = [ln.split(" ", 1)[1] for ln in r.stdout.splitlines() if ln.startswith("HTTPS ")]
    if trusted:
        assert feed[0] is True, r.stdout
        assert ws.wait_for(lambda: ws.received) and json.loads(ws.received[0])["key"] == KEY
        assert https == "200"
    else:
        # No TLS session: the key and secret never left, and the HTTPS client refuses alike.
        connected, errors, last_error = feed
        assert (connected, errors) == (False, 1), r.stdout
        assert "certificate verify failed" in last_error, last_error
        assert https.startswith("http error (tls): "), https
        assert ws.connections == 0 and server.requests == []
    assert SECRET not in r.stdout and KEY not in r.stdout
