"""examples/feeds.py runs against a fake endpoint in the test namespace."""
from exchanges.example_kit import run_example
from fakes import resp


def run_feeds(*args):
    return run_example("feeds.py", {"VANTREL_LOG": "error"}, args=args)


def test_feeds_example(fake_https):
    api = fake_https("data.example.com")
    api.route("GET", "/price", resp(200, json={"price": 101.5, "bid": 101.25, "ask": 101.75, "volume": 12000}))
    r = run_feeds("--url", "https://data.example.com/price", "--interval", "0.05", "--rounds", "5")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "FeedSnapshot(price=101.5000, source='price', bid=101.2500, ask=101.7500, vol=12000)" in out, out
    assert "connected=true" in out
    assert "stopped: connected=False" in out.splitlines(), out
    assert len(api.requests_to("GET", "/price")) >= 1


def test_feeds_example_refused_url():
    r = run_feeds("--url", "http://192.168.1.10/price", "--rounds", "1")
    assert r.returncode == 2
    assert "feed refused: validation error: URL points to private network" in r.stdout


def test_feeds_example_explains_an_answer_without_a_top_level_price(fake_https):
    # The "rest" feed reads a top-level "price": an answer that nests it gives no price
    # and no error. The example says so and names the rest_json_path feed, whose
    # --price-path then reads the same answer.
    api = fake_https("data.example.com")
    api.route("GET", "/nested", resp(200, json={"data": {"last": 101.5, "bid": 101.25}}))
    url = "https://data.example.com/nested"
    r = run_feeds("--url", url, "--interval", "0.05", "--rounds", "400")
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    (hint,) = [line for line in lines if line.startswith("no price after")]
    assert f'the answers of {url} have no number in a top-level "price" member' in hint
    assert '"rest_json_path" feed' in hint and "--price-path" in hint
    assert not any(line.startswith("round 400") for line in lines)  # it stopped once it knew
    assert len(api.requests_to("GET", "/nested")) >= 3

    # (rest_json_path polls at most once a second)
    r = run_feeds("--url", url, "--interval", "0.05", "--rounds", "40", "--price-path", "data.last",
                  "--bid-path", "data.bid")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == f"started rest_json_path feed 'price' on {url} every 0.05 s"
    assert "FeedSnapshot(price=101.5000, source='price', bid=101.2500, ask=0.0000, vol=0)" in r.stdout
