"""Shared by the tests of the WebSocket feed kinds: starting a feed on a fake stream,
and a feed run in a child process whose log lines the test reads while it drives the
fakes (the test process keeps its log filter at "error")."""
import itertools
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

from feed_support import wait_for

_names = itertools.count()


def start_on(engine, ws, prefix, feed_type, **start_args):
    """Starts a feed of a new name (`prefix` and a number) and waits until it has opened
    one more connection to the fake stream `ws`; returns the name."""
    name = f"{prefix}{next(_names)}"
    before = ws.connections
    engine.start_feed(name, feed_type, **start_args)
    assert ws.wait_for(lambda: ws.connections == before + 1)
    return name


def start_connected(engine, ws, prefix, feed_type, **start_args):
    """start_on, then waits until the feed reports itself connected; returns the name."""
    name = start_on(engine, ws, prefix, feed_type, **start_args)
    assert wait_for(lambda: engine.feed_metrics(name).is_connected)
    return name


CHILD = """
import json, sys, time
import _vantrel as vt
import _vantrel_testing as vth
vth.set_wait_scale({scale!r})
e = vt.Engine()
e.start_feed({name!r}, {kind!r}, symbol={symbol!r}, config_json={config!r})
for line in sys.stdin:
    if line.strip() == "stop":
        break
e.stop_feeds()
deadline = time.monotonic() + 10
while e.is_feed_running({name!r}) and time.monotonic() < deadline:
    time.sleep(0.01)
m = e.feed_metrics({name!r})
print("METRICS " + json.dumps({{"errors": m.error_count, "reconnects": m.reconnect_count,
                               "updates": m.update_count, "running": e.is_feed_running({name!r})}}), flush=True)
"""


class LoggedFeed:
    """One feed in a child process with VANTREL_LOG at debug and the given wait
    scale. `lines` grows as the child logs; `stop()` ends the feed and returns its
    final metrics (errors, reconnects, updates, running)."""

    def __init__(self, name, kind, symbol="", config="", scale=0.001):
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
        env.update(VANTREL_LOG="_vantrel::feeds=debug", NO_COLOR="1")
        code = textwrap.dedent(CHILD.format(scale=scale, name=name, kind=kind, symbol=symbol,
                                            config=config if isinstance(config, str) else json.dumps(config)))
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def matching(self, text):
        with self._lock:
            return [l for l in self.lines if text in l]

    def wait_lines(self, text, count, timeout=30.0):
        ok = wait_for(lambda: len(self.matching(text)) >= count, timeout)
        assert ok, f"{count} lines with {text!r} expected; log:\n" + "\n".join(self.lines[-40:])
        return self.matching(text)

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            self.proc.wait(60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        self._reader.join(10)
        assert self.proc.returncode == 0, self.proc.stderr.read()
        (metrics,) = [l for l in self.lines if l.startswith("METRICS ")]
        return json.loads(metrics[len("METRICS "):])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def field(line, name):
    """The value of `name=` in a log line (quotes removed)."""
    m = re.search(r"\b" + re.escape(name) + r'=("(?:[^"\\]|\\.)*"|\S+)', line)
    assert m, f"no {name} in {line!r}"
    v = m.group(1)
    return v[1:-1] if v.startswith('"') else v


def delays(feed):
    """The delay_ms of every "reconnecting" line so far, in order."""
    return [int(field(l, "delay_ms")) for l in feed.matching("reconnecting")]
