"""The README's way of running a live-venue example by hand: tests/fakes/serve_venue.py
serves a fake venue on loopback, and the example, pointed at it, trades on it. The commands
are the README's own, with this interpreter and a free port."""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_commands():
    text = (ROOT / "README.md").read_text()
    start = text.index("\n## A live-venue example against a fake venue\n")
    body = text[start:text.index("\n## ", start + 1)]
    blocks = re.findall(r"((?:\n {4,}\S.*)+)", body)
    return [" ".join(line.strip().rstrip("\\") for line in b.strip("\n").splitlines()) for b in blocks]


def local(word):
    return sys.executable if word == ".venv/bin/python" else word


def test_an_example_trades_on_the_fake_venue_the_readme_starts():
    serve, example = readme_commands()
    serve_args = [local(w) for w in shlex.split(serve)]
    serve_args[serve_args.index("--port") + 1] = "0"
    fake = subprocess.Popen(serve_args, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = fake.stdout.readline()
        url = re.match(r"alpaca fake venue: base URL (http://127\.0\.0\.1:\d+) \(account in ", first)
        assert url, first + fake.stderr.read() if fake.poll() is not None else first
        words = shlex.split(example)
        env = dict(os.environ, VANTREL_LOG="error")
        while "=" in words[0]:
            key, value = words.pop(0).split("=", 1)
            env[key] = url[1] if key == "ALPACA_API_URL" else value
        assert env["ALPACA_API_URL"] == url[1]
        r = subprocess.run([local(w) for w in words], cwd=ROOT, env=env, capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert re.search(r"^resting buy 1 AAPL @ 147\.00: ", r.stdout, re.M), r.stdout
        assert re.search(r"^fill .*: OrderSide\.Buy 1 AAPL @ 147\.0$", r.stdout, re.M), r.stdout
        assert "reconciled 1 positions" in r.stdout
    finally:
        fake.send_signal(signal.SIGINT)  # the README's Ctrl-C
        out, err = fake.communicate(timeout=60)
    assert re.search(r"^filled buy 1 AAPL @ 147 \(order ", out, re.M), out
    assert out.endswith("stopped\n") and fake.returncode == 0, err
