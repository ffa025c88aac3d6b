import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test (retry back-off, poll intervals)")
