"""A fake venue served by tests/fakes/serve_venue.py in a process of its own, as a user
runs it by hand: its command line, its base URL, its printed lines and its account."""
import json
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import urllib.error
import urllib.request

from fakes.serve_venue import MARKS_PATH
from fakes.state import FileState

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVE = ".venv/bin/python tests/fakes/serve_venue.py "


def local(word):
    return sys.executable if word == ".venv/bin/python" else word


class ServedVenue:
    """The README's fake-venue command run on a free port, with its account in `state`."""

    def __init__(self, serve, state):
        args = [local(w) for w in shlex.split(serve)]
        self.readme_port = args[args.index("--port") + 1]
        args[args.index("--port") + 1] = "0"
        self.proc = subprocess.Popen(args + ["--state", str(state)], cwd=ROOT, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        url = re.match(r"(\w+) fake venue: base URL (http://127\.0\.0\.1:(\d+))\S* \(account in ", first)
        assert url, first + (self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.port = url[3]
        self.state = FileState(state)

    def stop(self):
        """Stops it with Ctrl-C, as the page says; returns what it printed after the lines read
        so far."""
        self.proc.send_signal(signal.SIGINT)
        # Read through the text stream, which may hold lines read ahead with the first one.
        out, err = self.proc.stdout.read(), self.proc.stderr.read()
        self.proc.wait(timeout=60)
        assert out.endswith("stopped\n") and self.proc.returncode == 0, err
        return out

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def move_marks(self, marks) -> tuple[int, object]:
        """The control call that moves marks: POST /fake/marks with `marks` (a dict is sent
        as JSON, a text as it stands); returns the status and the answer's JSON."""
        body = json.dumps(marks) if isinstance(marks, dict) else marks
        req = urllib.request.Request(self.url + MARKS_PATH, data=body.encode(), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def post(self, path, body) -> object:
        """POST `body` as JSON to `path` of the fake; the answer's JSON."""
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())


def run_section_example(run_logged, page, heading, state, url_env, path="", log="error"):
    """The example of a page's section run against the fake the section's own command starts,
    on a free port: the example finds the fake's URL and `path` in the environment variable
    `url_env`. Returns (the run, what the page shows it prints, the fake, stopped)."""
    from doc_pages import examples, section  # noqa: PLC0415 (tests/ is on the path of the tests only)

    (serve,) = [line.strip() for line in section(page, heading).splitlines() if line.startswith("    " + SERVE)]
    (code, shown), = examples(page, heading)
    fake = ServedVenue(serve, state)
    try:
        assert f"http://127.0.0.1:{fake.readme_port}{path}" in code
        r = run_logged(code, log=log, env={url_env: fake.url + path})
    finally:
        fake.stop()
    return r, shown, fake
