"""Side by side, each pytest-xdist worker has a network namespace of its own (fakes/worker.py):
two workers hold the fakes' fixed ports on the same addresses at once, and the default hosts
still resolve and answer inside each."""
import os
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CONFTEST = f"""
import sys
sys.path.insert(0, {TESTS!r})
from fakes.worker import enter_own_namespace

enter_own_namespace()
"""

# Run on every worker (--dist each): binds what the namespace's fakes bind, says so, and holds
# it until the other worker has done the same.
HOLDS_THE_FIXED_PORTS = """
import os, pathlib, socket, time

from fakes.hosts import PORTS, TEST_ADDRESS


def test_holds_the_fixed_ports(worker_id):
    out = pathlib.Path(os.environ["MARKS"])
    held = []
    for address in ("127.0.0.1", "::1", TEST_ADDRESS):
        for port in PORTS:
            held.append(socket.create_server((address, port), family=socket.AF_INET6 if ":" in address
                                             else socket.AF_INET))
    names = {ai[4][0] for ai in socket.getaddrinfo("api.elections.kalshi.com", 443)}
    namespace = os.readlink("/proc/thread-self/ns/net")
    (out / f"{worker_id}.tmp").write_text(f"{namespace} {sorted(names)}")
    (out / f"{worker_id}.tmp").rename(out / worker_id)
    deadline = time.monotonic() + 60
    while len([p for p in out.iterdir() if p.name.startswith("gw")]) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    for s in held:
        s.close()
    assert len([p for p in out.iterdir() if p.name.startswith("gw")]) == 2
"""


def test_two_workers_hold_the_same_fixed_ports_each_in_a_namespace_of_its_own(netns, tmp_path):
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "conftest.py").write_text(CONFTEST)
    (tmp_path / "run" / "test_ports.py").write_text(textwrap.dedent(HOLDS_THE_FIXED_PORTS))
    marks = tmp_path / "marks"
    marks.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["MARKS"] = str(marks)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2", "--dist", "each",
                        str(tmp_path / "run")], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    seen = {p.name: p.read_text().split(" ", 1) for p in marks.iterdir()}
    assert sorted(seen) == ["gw0", "gw1"]
    ours = os.readlink("/proc/thread-self/ns/net")
    spaces = {namespace for namespace, _ in seen.values()}
    assert len(spaces) == 2 and ours not in spaces
    assert {names for _, names in seen.values()} == {"['127.0.0.1', '::1']"}

