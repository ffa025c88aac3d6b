"""scripts/netns.sh leaves no namespace, /etc/netns folder or certificates behind,
whether its command succeeds, fails or the script is interrupted; its command gets
Ctrl-C as it would outside."""
import os
import shutil
import signal
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "netns.sh")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="making a network namespace needs root and iproute2")


def namespaces():
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


def assert_gone(name, certs):
    assert name.startswith("vantrel-")
    assert name not in namespaces()
    assert not os.path.exists(f"/etc/netns/{name}")
    assert not os.path.exists(certs)


def env():
    e = dict(os.environ)
    e["VANTREL_PY"] = sys.executable
    return e


INNER = ('echo "$VANTREL_NETNS $VANTREL_NETNS_CERTS"; '
         'getent hosts api.elections.kalshi.com | head -1; ls /sys/class/net; ')


@pytest.mark.parametrize("tail, code", [("exit 0", 0), ("exit 7", 7)])
def test_command_runs_inside_and_everything_goes_afterwards(tail, code):
    r = subprocess.run(["bash", SCRIPT, "sh", "-c", INNER + tail], capture_output=True, text=True, env=env(),
                       timeout=120)
    assert r.returncode == code, r.stderr
    lines = r.stdout.split("\n")
    name, certs = lines[0].split()
    addr = lines[1].split()[0]
    assert addr in ("127.0.0.1", "::1")
    assert lines[2:] == ["lo", ""]
    assert_gone(name, certs)


def test_interrupted_run_is_cleaned_up():
    p = subprocess.Popen(["bash", SCRIPT, "sh", "-c", 'echo "$VANTREL_NETNS $VANTREL_NETNS_CERTS"; sleep 60'],
                         stdout=subprocess.PIPE, text=True, env=env())
    name, certs = p.stdout.readline().split()
    assert name in namespaces()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 143
    assert_gone(name, certs)


# SIGINT is signal 2: bit 1 of the masks in /proc/<pid>/status.
SIGINT_STATE = ("import signal; m = {k: int(v, 16) for k, v in (l.split(':') for l in open('/proc/self/status') "
                "if l.startswith(('SigIgn', 'SigBlk')))}; print(m['SigIgn'] >> 1 & 1, m['SigBlk'] >> 1 & 1, "
                "signal.getsignal(signal.SIGINT) is signal.default_int_handler)")


def test_the_command_gets_sigint_with_its_default_handling():
    # Started as a background job, a command would begin with SIGINT ignored, and a
    # Python inside would never raise KeyboardInterrupt.
    r = subprocess.run(["bash", SCRIPT, sys.executable, "-c", SIGINT_STATE], capture_output=True, text=True,
                       env=env(), timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "0", "True"]


def test_a_sigint_to_the_command_interrupts_it():
    # The pid is printed inside the try: a signal that lands while print returns is still caught.
    code = ("import os, sys, time\ntry:\n    print(os.getpid(), flush=True)\n    time.sleep(60)\n"
            "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n    sys.exit(3)\n")
    p = subprocess.Popen(["bash", SCRIPT, sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                         env=env())
    pid = int(p.stdout.readline())
    os.kill(pid, signal.SIGINT)
    assert p.stdout.readline().strip() == "interrupted"
    assert p.wait(timeout=30) == 3


def test_refuses_to_run_without_a_command():
    r = subprocess.run(["bash", SCRIPT], capture_output=True, text=True, env=env())
    assert r.returncode == 2
    assert "usage" in r.stderr


def test_a_killed_runs_namespace_goes_with_the_next_run():
    # A run killed outright (SIGKILL) leaves its namespace: the next run removes it, and
    # leaves the namespace of a run still going (its script alive) alone.
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale, alive = f"vantrel-{gone.pid}-deadbeef", f"vantrel-{os.getpid()}-0badf00d"
    try:
        for name in (stale, alive):
            # The folder first: a run of another test side by side that finds the stale
            # namespace removes its folder with it.
            os.makedirs(f"/etc/netns/{name}", exist_ok=True)
            subprocess.run(["ip", "netns", "add", name], check=True)
        r = subprocess.run(["bash", SCRIPT, "true"], capture_output=True, text=True, env=env(), timeout=120)
        assert r.returncode == 0, r.stderr
        assert stale not in namespaces() and not os.path.exists(f"/etc/netns/{stale}")
        assert alive in namespaces()
    finally:
        for name in (stale, alive):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
        try:
            os.rmdir("/etc/netns")
        except OSError:
            pass
