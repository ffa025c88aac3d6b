"""The fakes' own process.

The fake servers run in a child process so that they keep answering while the
test's process is blocked with its interpreter lock held (engine methods that reach
venues without releasing it: its release, amend_order, tick, ...). Tests talk to them
through proxies (FakeProcess.host(...)) with the same API as FakeHost and WsRoute;
commands travel over a Unix socket, scripted answers with cloudpickle (so a callable
answer runs in the fakes' process, on its own copy of what it captured).

    python -m fakes.process SOCKET   # started by FakeProcess
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
import time
from multiprocessing.connection import Client, Listener

import cloudpickle

AUTHKEY = b"vantrel-fakes"


# ---------------------------------------------------------------------------
# The child


def _serve(address: str):
    from fakes.hosts import LOOPBACK_ADDRESSES, PORTS, TEST_ADDRESS
    from fakes.server import FakeHost, FakeHub, server_ssl_context

    hubs: dict[str, FakeHub] = {}
    hosts: dict[str, FakeHost] = {}
    counter = [0]

    def host_of(key):
        return hosts[key]

    def ws_of(key, path):
        return hosts[key].websocket(path)

    def new_hub(addresses, ports, cert):
        counter[0] += 1
        hub_id = f"hub{counter[0]}"
        ctx = server_ssl_context(cert) if cert else None
        hubs[hub_id] = FakeHub().start(addresses, ports, ctx)
        return hub_id

    def op_start_netns(cert):
        hub_id = new_hub(LOOPBACK_ADDRESSES + [TEST_ADDRESS], PORTS, cert)
        return hub_id

    def op_host(hub_id, name):
        key = f"{hub_id}/{name.lower()}"
        if key not in hosts:
            hosts[key] = hubs[hub_id].host(name)
        return key

    def op_new_plain(cert, address="127.0.0.1", port=0):
        hub_id = new_hub([address], [port], cert)
        hub = hubs[hub_id]
        host = FakeHost(hub, "127.0.0.1")
        hub.default_host = host
        key = f"{hub_id}/*"
        hosts[key] = host
        return hub_id, key, hub.ports[0]

    def op_stop(hub_id):
        hub = hubs.pop(hub_id, None)
        if hub is not None:
            hub.stop()
        for k in [k for k in hosts if k.startswith(hub_id + "/")]:
            del hosts[k]

    def op_reset(hub_id):
        hubs[hub_id].reset()

    def op_reset_host(key):
        host_of(key).reset()

    def op_route(key, method, path, answers, prefix=False):
        host_of(key).route(method, path, cloudpickle.loads(answers), prefix)

    def op_requests(key):
        h = host_of(key)
        with h._hub._lock:
            return list(h.requests)

    def op_ws(key, path, action, payload=None):
        ws = ws_of(key, path)
        if action == "on_connect":
            ws.on_connect = cloudpickle.loads(payload)
        elif action == "answer":
            match, messages = cloudpickle.loads(payload)
            ws.answer(match, *messages)
        elif action == "push":
            ws.push(cloudpickle.loads(payload))
        elif action == "ping":
            ws.ping(payload)
        elif action == "close":
            ws.close(*payload)
        elif action == "drop":
            ws.drop()
        elif action == "state":
            with ws._hub._lock:
                return {"received": list(ws.received), "pongs": list(ws.pongs), "pings": list(ws.pings),
                        "connections": ws.connections, "handshakes": list(ws.handshakes),
                        "open": len(ws._open),
                        "on_connect": "<callable>" if callable(ws.on_connect) else list(ws.on_connect)}
        return None

    ops = {"start_netns": op_start_netns, "host": op_host, "new_plain": op_new_plain, "stop": op_stop,
           "reset": op_reset, "reset_host": op_reset_host, "route": op_route, "requests": op_requests, "ws": op_ws}

    with Listener(address, family="AF_UNIX", authkey=AUTHKEY) as listener:
        print("ready", flush=True)
        with listener.accept() as conn:
            while True:
                try:
                    op, args = conn.recv()
                except EOFError:
                    break
                if op == "quit":
                    conn.send(("ok", None))
                    break
                try:
                    conn.send(("ok", ops[op](*args)))
                except Exception as e:  # reported to the test
                    conn.send(("error", f"{type(e).__name__}: {e}"))
    for hub in list(hubs.values()):
        try:
            hub.stop()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# The test's side


class FakeProcess:
    """The child process of the fakes and the channel to it."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="vantrel-fakes-")
        address = os.path.join(self._dir, "control")
        tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        # The test modules' folders too: answers given as module-level functions of a
        # test module travel by reference and are imported there.
        paths = [tests_dir] + [p for p in sys.path if p and os.path.isdir(p)]
        env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
        self._proc = subprocess.Popen([sys.executable, "-m", "fakes.process", address], env=env,
                                      stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("the fakes' process did not start")
        self._conn = Client(address, family="AF_UNIX", authkey=AUTHKEY)
        self._lock = threading.Lock()

    def call(self, op, *args):
        with self._lock:
            self._conn.send((op, args))
            status, value = self._conn.recv()
        if status == "error":
            raise RuntimeError(f"fake server: {value}")
        return value

    def close(self):
        try:
            self.call("quit")
            self._conn.close()
        except (OSError, EOFError, RuntimeError):
            pass
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
        try:
            os.rmdir(self._dir)
        except OSError:
            pass


_TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_FAKES_DIR = os.path.dirname(os.path.abspath(__file__))


def _dumps(obj) -> bytes:
    """Pickles scripted answers for the fakes' process. Functions of the test modules
    (which that process cannot import) travel by value."""
    for name, mod in list(sys.modules.items()):
        f = getattr(mod, "__file__", None) or ""
        if f.startswith(_TESTS_DIR + os.sep) and not f.startswith(_FAKES_DIR + os.sep):
            try:
                cloudpickle.register_pickle_by_value(mod)
            except (ValueError, TypeError):
                pass
    return cloudpickle.dumps(obj)


def _wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


class RemoteWs:
    """A WebSocket route of a fake host (see WsRoute in server.py)."""

    def __init__(self, proc: FakeProcess, key: str, path: str, on_connect=None):
        self._p, self._key, self._path = proc, key, path
        if on_connect is None:
            self._p.call("ws", key, path, "state")  # creates the route
        else:
            # Created with its greeting in one step, so no connection can arrive in between.
            self.on_connect = on_connect

    def _do(self, action, payload=None):
        return self._p.call("ws", self._key, self._path, action, payload)

    @property
    def on_connect(self):
        return self._do("state")["on_connect"]

    @on_connect.setter
    def on_connect(self, messages):
        self._do("on_connect", _dumps(messages if callable(messages) else list(messages)))

    def answer(self, match, *messages):
        self._do("answer", _dumps((match, list(messages))))
        return self

    def push(self, msg):
        self._do("push", _dumps(msg))

    def ping(self, data: bytes = b""):
        self._do("ping", data)

    def close(self, code: int = 1000, message: bytes = b""):
        self._do("close", (code, message))

    def drop(self):
        self._do("drop")

    def _state(self, name):
        return self._do("state")[name]

    received = property(lambda self: self._state("received"))
    pongs = property(lambda self: self._state("pongs"))
    pings = property(lambda self: self._state("pings"))
    connections = property(lambda self: self._state("connections"))
    handshakes = property(lambda self: self._state("handshakes"))

    def open_count(self) -> int:
        return self._state("open")

    def wait_for(self, pred, timeout: float = 10.0) -> bool:
        return _wait_for(pred, timeout)


def _dumps(obj) -> bytes:
    """cloudpickle of scripted answers. Callables defined in a test module travel by
    value: the fakes' process cannot import the test modules by name."""
    items = obj if isinstance(obj, (list, tuple)) else [obj]
    for item in items:
        for fn in (item if isinstance(item, (list, tuple)) else [item]):
            module = sys.modules.get(getattr(fn, "__module__", None) or "") if callable(fn) else None
            if module is not None and not module.__name__.startswith(("fakes", "builtins")) \
                    and os.sep + "tests" + os.sep in (getattr(module, "__file__", "") or ""):
                cloudpickle.register_pickle_by_value(module)
    return cloudpickle.dumps(obj)


class RemoteHost:
    """A fake host (see FakeHost in server.py). Plain-HTTP fakes have `url` and `stop()`."""

    def __init__(self, proc: FakeProcess, key: str, name: str, hub_id: str | None = None, url: str | None = None):
        self._p, self._key, self.name = proc, key, name
        self._hub_id = hub_id
        self.url = url

    def route(self, method, path, answers, prefix=False):
        if not isinstance(answers, list):
            answers = [answers]
        if not answers:
            raise ValueError("a route needs at least one answer")
        self._p.call("route", self._key, method.upper(), path, _dumps(answers), prefix)

    def websocket(self, path, on_connect=None) -> RemoteWs:
        return RemoteWs(self._p, self._key, path, on_connect)

    def reset(self):
        """Forgets this host's routes, WebSocket routes and recorded requests."""
        self._p.call("reset_host", self._key)

    @property
    def requests(self):
        return self._p.call("requests", self._key)

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method.upper() and r.path == path]

    def connections(self) -> int:
        """The number of connections the recorded requests came on."""
        from fakes.server import connections_of

        return connections_of(self.requests)

    def wait_for(self, pred, timeout: float = 10.0) -> bool:
        return _wait_for(pred, timeout)

    def stop(self):
        """Stops a plain-HTTP fake: its port refuses connections afterwards."""
        if self._hub_id:
            self._p.call("stop", self._hub_id)


if __name__ == "__main__":
    _serve(sys.argv[1])
