"""Shared by the feed tests of every kind: waiting for a condition."""
import time


def wait_for(predicate, timeout=15.0):
    """Polls `predicate` until it holds or `timeout` seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()
