"""examples/feeds.py runs against a fake endpoint in the test namespace."""
import os
import subprocess
import sys

from fakes import resp

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "feeds.py")


def test_feeds_example(fake_https):
    api = fake_https("data.example.com")
    api.route("GET", "/price", resp(200, json={"price": 101.5, "bid": 101.25, "ask": 101.75, "volume": 12000}))
    r = subprocess.run([sys.executable, EXAMPLE, "--url", "https://data.example.com/price", "--interval", "0.05",
                        "--rounds", "5"], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, VANTREL_LOG="error"))
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "FeedSnapshot(price=101.5000, source='price', bid=101.2500, ask=101.7500, vol=12000)" in out, out
    assert "connected=true" in out
    assert "stopped: connected=False" in out.splitlines(), out
    assert len(api.requests_to("GET", "/price")) >= 1


def test_feeds_example_refused_url():
    r = subprocess.run([sys.executable, EXAMPLE, "--url", "http://192.168.1.10/price", "--rounds", "1"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert "feed refused: validation error: URL points to private network" in r.stdout
