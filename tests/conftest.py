import os

# Keep the engines' shutdown warnings out of the test output; tests that check
# log lines run the module in a subprocess with their own environment.
os.environ.setdefault("VANTREL_LOG", "error")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test (retry back-off, poll intervals)")
