"""pytest fixtures of the network harness (registered by tests/conftest.py).

- `fake_https(host)`: the fake of a default host inside the test namespace, served
  over verified TLS on ports 443 and 9443 (skips outside the namespace).
- `fake_http()`: a new plain-HTTP fake on 127.0.0.1 (random port); `.url` is its base.
  The fakes run in a process of their own (fakes/process.py), so they answer even
  while the test's process holds its interpreter lock.
- `netns`: skips the test unless it runs inside the namespace of scripts/netns.sh.
- `fast_waits`: shortens back-off and poll waits a thousandfold for the test.
- `run_logged(code, log=...)`: runs a Python snippet in a subprocess with its own
  log filter and returns its standard output (the log lines) and error.
"""
from __future__ import annotations

import os
import socket
import subprocess
import sys
import textwrap

import pytest

from fakes.hosts import ALL_HOSTS, PORTS, addresses
from fakes.process import FakeProcess, RemoteHost

SKIP_REASON = ("needs the test network namespace (made by scripts/netns.sh as root): "
               "run scripts/test.sh, or scripts/dev.sh --netns tests/...")


def namespace_problem() -> str | None:
    """Why this process is not inside a usable test namespace, or None."""
    certs = os.environ.get("VANTREL_NETNS_CERTS")
    if not os.environ.get("VANTREL_NETNS") or not certs:
        return SKIP_REASON
    if not os.path.exists(os.path.join(certs, "server.pem")):
        return "the namespace's certificates are missing"
    # Only the loopback interface may exist: then nothing can leave the machine.
    try:
        ifaces = sorted(os.listdir("/sys/class/net"))
    except OSError:
        return "cannot list the network interfaces"
    if ifaces != ["lo"]:
        return f"network interfaces besides loopback are present: {ifaces}"
    for host in ALL_HOSTS:
        try:
            addrs = {ai[4][0] for ai in socket.getaddrinfo(host, 443)}
        except socket.gaierror:
            return f"{host} does not resolve inside the namespace"
        if not addrs <= set(addresses(host)):
            return f"{host} resolves to {addrs}, not to {addresses(host)}"
    return None


@pytest.fixture(scope="session")
def netns():
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    return os.environ["VANTREL_NETNS"]


@pytest.fixture(scope="session")
def _fakes_process():
    proc = FakeProcess()
    yield proc
    proc.close()


@pytest.fixture(scope="session")
def _netns_hub(netns, _fakes_process):
    return _fakes_process.call("start_netns", os.path.join(os.environ["VANTREL_NETNS_CERTS"], "server.pem"))


@pytest.fixture
def fake_https(_fakes_process, _netns_hub):
    """fake_https("api.elections.kalshi.com") -> the fake of that default host.

    Every host is reset as the test starts (an earlier test's engine, stopped after its fakes
    were reset, may have reached them since) and again once it ends."""
    _fakes_process.call("reset", _netns_hub)

    def make(host: str) -> RemoteHost:
        if host.lower() not in ALL_HOSTS:
            raise ValueError(f"{host} is not in tests/fakes/hosts.py")
        return RemoteHost(_fakes_process, _fakes_process.call("host", _netns_hub, host), host.lower())

    yield make
    _fakes_process.call("reset", _netns_hub)


@pytest.fixture
def fake_http(_fakes_process):
    """fake_http() -> a new fake on http://127.0.0.1:<port> (its `.url`); with
    `cert_chain` (a PEM file of key and certificate chain) it serves https instead.
    `address` binds it elsewhere: TEST_ADDRESS (fakes.hosts, inside the namespace:
    request the `netns` fixture first) gives a plain-HTTP fake that the neutral test
    names reach, as `http://api.example.com:<port>` (its `.port`). `port` fixes its
    port (443 on another loopback address, such as 127.0.0.2, for a server that a
    default host reaches once a test's own hosts file names that address)."""
    made = []

    def make(cert_chain: str | None = None, address: str = "127.0.0.1", port: int = 0) -> RemoteHost:
        hub_id, key, port = _fakes_process.call("new_plain", cert_chain, address, port)
        scheme = "https" if cert_chain else "http"
        host = RemoteHost(_fakes_process, key, address, hub_id, f"{scheme}://{address}:{port}")
        host.port = port
        made.append(host)
        return host

    yield make
    for host in made:
        host.stop()


@pytest.fixture
def short_cancel_all_deadline():
    """The cancel-all deadline of every engine of this process cut to 3 s for the test (a test
    that waits on it stays short, and the documented 10 s is a generous bound); restored after."""
    import _vantrel_testing as vth

    vth.set_cancel_all_deadline(3.0)
    yield 3.0
    vth.set_cancel_all_deadline(0)


@pytest.fixture
def fast_waits():
    import _vantrel_testing as vth

    old = vth.wait_scale()
    vth.set_wait_scale(0.001)
    yield 0.001
    vth.set_wait_scale(old)


@pytest.fixture
def run_logged():
    def run(code: str, log: str = "debug", timeout: float = 120.0, env: dict | None = None):
        e = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        e["VANTREL_LOG"] = log
        e["NO_COLOR"] = "1"
        if env:
            e.update(env)
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           env=e, timeout=timeout)
        return r

    return run
