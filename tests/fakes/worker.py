"""What each pytest-xdist worker keeps to itself.

A run side by side (`pytest -n auto`) starts one worker process per core, each with its own
fakes' process (fixtures.py). Inside the test namespace the fakes of the default hosts listen
on fixed ports (443, 9443, 5000) of fixed addresses (loopback and TEST_ADDRESS), which only one
process can hold: so each worker, as it starts, moves into a network namespace of its own,
made as scripts/netns.sh makes the run's (only the loopback device, up, carrying the neutral
names' address). Its hosts file and certificate authority stay the run's (they live in the
mount namespace, which the worker shares), so the names resolve as before, to addresses that
are now the worker's own.
"""
from __future__ import annotations

import os
import subprocess

from fakes.hosts import ALL_HOSTS, LOOPBACK_ADDRESSES, addresses


def worker_id() -> str | None:
    """The xdist worker this process is ("gw0", "gw1", ...), or None when tests run in the
    process pytest was started in (one by one: `-n 0`, or without xdist)."""
    return os.environ.get("PYTEST_XDIST_WORKER") or None


def enter_own_namespace() -> bool:
    """Moves this worker into a network namespace of its own when the run is inside the test
    namespace (as root); returns whether it did. Called before any socket or thread of the
    tests exists: the threads and processes started afterwards are in it too."""
    if not worker_id() or not os.environ.get("VANTREL_NETNS") or os.geteuid() != 0:
        return False
    os.unshare(os.CLONE_NEWNET)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    extra = sorted({a for host in ALL_HOSTS for a in addresses(host)} - set(LOOPBACK_ADDRESSES))
    for address in extra:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    return True
