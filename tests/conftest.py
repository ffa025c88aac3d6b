import os
import sys

# Independent reference models shared by the tests (tests/oracles).
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "oracles"))
# The network fakes (tests/fakes) and their fixtures.
sys.path.insert(0, os.path.dirname(__file__))
pytest_plugins = ["fakes.fixtures"]

# Keep the engines' shutdown warnings out of the test output; tests that check
# log lines run the module in a subprocess with their own environment.
os.environ.setdefault("VANTREL_LOG", "error")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test (retry back-off, poll intervals)")
