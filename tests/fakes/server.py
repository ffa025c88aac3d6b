"""Fake HTTPS/HTTP and WSS servers for the network tests.

One aiohttp server runs on a background event loop. Each fake host records every
request it gets and answers from scripted routes; WebSocket routes push scripted
messages, answer subscriptions and can drop their connections. See README.md.
"""
from __future__ import annotations

import asyncio
import json as _json
import ssl
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

from aiohttp import WSMsgType, web


# ---------------------------------------------------------------------------
# Scripted answers and recorded requests


@dataclass
class Resp:
    """One scripted answer."""

    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0  # seconds before answering
    disconnect: bool = False  # close the connection instead of answering


def resp(status: int = 200, json: Any = None, body: bytes | str | None = None, headers: dict | None = None,
         delay: float = 0.0, disconnect: bool = False) -> Resp:
    """A scripted answer: `json` is serialised (content type application/json),
    `body` is sent as it is (str as UTF-8)."""
    h = dict(headers or {})
    if json is not None:
        data = _json.dumps(json).encode()
        h.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        data = body.encode()
    else:
        data = body or b""
    return Resp(status, data, h, delay, disconnect)


def gzip_bomb(size: int, status: int = 200) -> Resp:
    """An answer whose body, sent gzip-compressed (about a thousandth of its size),
    expands to `size` zero bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b"\0" * (1 << 20)
    parts = [c.compress(chunk) for _ in range(size // len(chunk))]
    parts += [c.compress(b"\0" * (size % len(chunk))), c.flush()]
    return Resp(status, b"".join(parts), {"Content-Encoding": "gzip", "Content-Type": "application/json"})


@dataclass
class Request:
    """One recorded request."""

    method: str
    host: str  # Host header without the port
    path: str  # the path, percent-escapes kept
    query: str  # the raw query string ("" when none)
    headers: dict  # lower-case names -> value (last one wins)
    raw_headers: list  # (name, value) pairs as sent
    body: bytes
    peer: tuple = ()  # the client's (address, port): one per connection

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        return _json.loads(self.body)

    @property
    def params(self) -> dict:
        """The query as a dict of lists."""
        return parse_qs(self.query, keep_blank_values=True)


Answer = Resp | Callable[[Request], Resp]


def connections_of(requests: list[Request]) -> int:
    """The number of connections `requests` came on."""
    return len({r.peer for r in requests})


class Route:
    """The answers of one (method, path): consumed in order, the last one repeats."""

    def __init__(self, answers: list[Answer]):
        if not answers:
            raise ValueError("a route needs at least one answer")
        self._answers = list(answers)
        self.hits = 0

    def pick(self) -> Answer:
        """The next answer (a Resp or a callable); called under the hub's lock."""
        a = self._answers[min(self.hits, len(self._answers) - 1)]
        self.hits += 1
        return a


# ---------------------------------------------------------------------------
# WebSocket routes


@dataclass(frozen=True)
class WsClose:
    """A scripted WebSocket message that closes the connection with a close frame
    (in `on_connect` or an answer): ws_close(1011)."""

    code: int = 1000


def ws_close(code: int = 1000) -> WsClose:
    return WsClose(code)


class WsRoute:
    """A WebSocket endpoint of a fake host.

    - `on_connect`: messages sent to every new connection, or a callable that
      gets the connection's number (1 for the first) and returns them;
    - `answer(match, *messages)`: when a client sends a text message for which
      `match(parsed_or_text)` is true (or which equals `match` when it is a dict or
      str), the messages are sent back (a callable message is called with the
      client's message and its result is sent);
    - `push(msg)`: sends to every open connection; `drop()` closes them all
      abruptly, `close(code)` with a close frame; `ping(data)` sends a ping.
    Messages may be str, bytes, or anything JSON-serialisable; `ws_close(code)`
    closes the connection instead.
    """

    def __init__(self, hub: "FakeHub"):
        self._hub = hub
        self.on_connect: list = []
        self._answers: list = []
        self.received: list = []  # text (or bytes) messages from clients, in order
        self.pongs: list = []  # payloads of the pongs clients sent
        self.pings: list = []  # payloads of the pings clients sent (answered automatically)
        self.connections = 0  # connections accepted so far
        self.handshakes: list[Request] = []  # the upgrade requests
        self._open: list[web.WebSocketResponse] = []

    def answer(self, match, *messages):
        self._answers.append((match, list(messages)))
        return self

    @staticmethod
    def _encode(msg):
        if isinstance(msg, (str, bytes)):
            return msg
        return _json.dumps(msg)

    async def _send(self, ws, msg):
        if isinstance(msg, WsClose):
            await ws.close(code=msg.code)
            return
        m = self._encode(msg)
        if isinstance(m, bytes):
            await ws.send_bytes(m)
        else:
            await ws.send_str(m)

    def _matches(self, match, text):
        try:
            parsed = _json.loads(text)
        except (ValueError, TypeError):
            parsed = text
        if callable(match):
            return bool(match(parsed))
        if isinstance(match, dict) and isinstance(parsed, dict):
            return all(parsed.get(k) == v for k, v in match.items())
        return match == parsed or match == text

    async def _handle(self, request: web.Request, rec: Request):
        ws = web.WebSocketResponse(autoping=False)
        await ws.prepare(request)
        with self._hub._lock:
            self.connections += 1
            number = self.connections
            self.handshakes.append(rec)
            self._open.append(ws)
        try:
            greeting = self.on_connect(number) if callable(self.on_connect) else self.on_connect
            for m in list(greeting):
                await self._send(ws, m)
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    self.pings.append(msg.data)
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    self.pongs.append(msg.data)
                elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    self.received.append(msg.data)
                    if msg.type == WSMsgType.TEXT:
                        for match, messages in list(self._answers):
                            if self._matches(match, msg.data):
                                for m in messages:
                                    await self._send(ws, m(msg.data) if callable(m) else m)
        finally:
            with self._hub._lock:
                if ws in self._open:
                    self._open.remove(ws)
        return ws

    def open_count(self) -> int:
        with self._hub._lock:
            return len(self._open)

    def _each(self, coro_fn):
        with self._hub._lock:
            conns = list(self._open)

        async def run():
            for ws in conns:
                try:
                    await coro_fn(ws)
                except (ConnectionError, RuntimeError):
                    pass

        self._hub._run(run())

    def push(self, msg):
        self._each(lambda ws: self._send(ws, msg))

    def ping(self, data: bytes = b""):
        self._each(lambda ws: ws.ping(data))

    def close(self, code: int = 1000, message: bytes = b""):
        self._each(lambda ws: ws.close(code=code, message=message))

    def drop(self):
        async def abort(ws):
            tr = ws._req.transport if ws._req is not None else None
            if tr is not None:
                tr.abort()

        self._each(abort)

    def wait_for(self, pred: Callable[[], bool], timeout: float = 10.0) -> bool:
        return self._hub.wait_for(pred, timeout)


# ---------------------------------------------------------------------------
# Hosts and the hub


class FakeHost:
    """The fake of one host name: scripted routes and the requests it got.

    A reset forgets the connections open at that moment as well: a request that comes on
    one later (one a stopped client had sent, still on its way) is refused, the connection
    dropped, so it neither is recorded nor takes an answer scripted after the reset."""

    def __init__(self, hub: "FakeHub", name: str):
        self._hub = hub
        self.name = name
        self._routes: dict[tuple[str, str], Route] = {}
        self._prefix_routes: dict[tuple[str, str], Route] = {}
        self._ws: dict[str, WsRoute] = {}
        self.requests: list[Request] = []
        self._first_connection = hub._first_connection  # the number of the oldest connection served

    def route(self, method: str, path: str, answers: Answer | list[Answer], prefix: bool = False) -> Route:
        """Scripts the answers of `method` `path` (exact path, query ignored). With
        `prefix`, every path that starts with `path` and has no exact route of its own
        is answered (the longest such prefix wins)."""
        if not isinstance(answers, list):
            answers = [answers]
        r = Route(answers)
        with self._hub._lock:
            (self._prefix_routes if prefix else self._routes)[(method.upper(), path)] = r
        return r

    def _find_route(self, method: str, path: str) -> Route | None:
        """Called under the hub's lock."""
        route = self._routes.get((method, path))
        if route is not None:
            return route
        best = None
        for (m, p), r in self._prefix_routes.items():
            if m == method and path.startswith(p) and (best is None or len(p) > len(best[0])):
                best = (p, r)
        return best[1] if best else None

    def websocket(self, path: str) -> WsRoute:
        with self._hub._lock:
            ws = self._ws.get(path)
            if ws is None:
                ws = self._ws[path] = WsRoute(self._hub)
        return ws

    def requests_to(self, method: str, path: str) -> list[Request]:
        with self._hub._lock:
            return [r for r in self.requests if r.method == method.upper() and r.path == path]

    def wait_for(self, pred: Callable[[], bool], timeout: float = 10.0) -> bool:
        return self._hub.wait_for(pred, timeout)

    def connections(self) -> int:
        """The number of connections the recorded requests came on."""
        return connections_of(self.requests)

    def reset(self):
        with self._hub._lock:
            self._routes.clear()
            self._prefix_routes.clear()
            self._ws.clear()
            self.requests = []
            self._first_connection = self._hub._connections_made + 1


class FakeHub:
    """One aiohttp server on a background loop, serving many fake hosts.

    `default_host` answers requests whose Host header names no registered host
    (the plain-HTTP fakes on 127.0.0.1 use that)."""

    def __init__(self):
        self._lock = threading.RLock()
        self._hosts: dict[str, FakeHost] = {}
        self.default_host: FakeHost | None = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fake-hub", daemon=True)
        self._thread.start()
        self._runner: web.AppRunner | None = None
        self._stopped = False
        self.ports: list[int] = []
        self._servers: list[asyncio.Server] = []
        self._connections_made = 0  # connections accepted so far, numbered from 1
        self._first_connection = 1  # the oldest connection served since the last reset of every host
        # The number of each connection accepted since then (an older one is refused by
        # every host, so its number is no longer needed).
        self._connection_numbers: dict[Any, int] = {}

    # -- running on the loop --
    def _run(self, coro, timeout: float = 30.0):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def start(self, addresses: list[str], ports: list[int], ssl_context: ssl.SSLContext | None = None):
        async def go():
            self._closing = asyncio.Event()
            app = web.Application(client_max_size=64 * 1024 * 1024)
            app.router.add_route("*", "/{tail:.*}", self._dispatch)
            self._runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=0.5)
            await self._runner.setup()
            handler_of = self._runner.server

            def accept():
                handler = handler_of()
                with self._lock:
                    self._connections_made += 1
                    self._connection_numbers[handler] = self._connections_made
                return handler

            loop = asyncio.get_running_loop()
            bound = []
            for port in ports:
                for addr in addresses:
                    server = await loop.create_server(accept, addr, port, ssl=ssl_context, reuse_address=True)
                    self._servers.append(server)
                    if port == 0:
                        port = server.sockets[0].getsockname()[1]
                bound.append(port)
            return bound

        self.ports = self._run(go())
        return self

    def stop(self):
        if self._stopped:
            return
        self._stopped = True

        async def go():
            self._closing.set()
            for server in self._servers:
                server.close()
            if self._runner is not None:
                await self._runner.cleanup()

        try:
            self._run(go(), timeout=10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)

    def host(self, name: str) -> FakeHost:
        name = name.lower()
        with self._lock:
            h = self._hosts.get(name)
            if h is None:
                h = self._hosts[name] = FakeHost(self, name)
        return h

    def reset(self):
        with self._lock:
            for h in self._hosts.values():
                h.reset()
            if self.default_host is not None:
                self.default_host.reset()
            self._first_connection = self._connections_made + 1
            self._connection_numbers.clear()

    def wait_for(self, pred: Callable[[], bool], timeout: float = 10.0) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred():
                return True
            time.sleep(0.01)
        return pred()

    # -- the request handler --
    async def _dispatch(self, request: web.Request):
        host_header = request.headers.get("Host", "")
        hostname = host_header.rsplit(":", 1)[0] if not host_header.startswith("[") else host_header.split("]")[0] + "]"
        hostname = hostname.lower()
        body = await request.read()
        raw = request.raw_path
        if raw.startswith(("http://", "https://")):  # absolute form: we are a proxy
            parts = urlsplit(raw)
            raw = parts.path + ("?" + parts.query if parts.query else "")
        path, _, query = raw.partition("?")
        rec = Request(
            method=request.method,
            host=hostname,
            path=path,
            query=query,
            headers={k.lower(): v for k, v in request.headers.items()},
            raw_headers=list(request.headers.items()),
            body=body,
            peer=tuple(request.transport.get_extra_info("peername") or ()) if request.transport else (),
        )
        with self._lock:
            host = self._hosts.get(hostname) or self.default_host
            if host is None:
                return web.Response(status=421, text=f"no fake host {hostname}")
            if self._connection_numbers.get(request.protocol, 0) < host._first_connection:
                if request.transport is not None:
                    request.transport.abort()
                return web.Response(status=499)  # never sent: the connection is gone
            ws_route = host._ws.get(path) if request.headers.get("Upgrade", "").lower() == "websocket" else None
            route = host._find_route(request.method, path)
            host.requests.append(rec)
            answer = route.pick() if route is not None and ws_route is None else None
        if ws_route is not None:
            return await ws_route._handle(request, rec)
        if route is None:
            return web.Response(status=404, text=f"no fake route for {request.method} {path}")
        if callable(answer):
            # Off the loop and outside the lock: a slow answer holds up nothing else.
            answer = await asyncio.get_running_loop().run_in_executor(None, answer, rec)
        if answer.delay:
            try:
                await asyncio.wait_for(self._closing.wait(), answer.delay)
            except asyncio.TimeoutError:
                pass
        if answer.disconnect or self._closing.is_set():
            if request.transport is not None:
                request.transport.abort()
            return web.Response(status=499)  # never sent: the connection is gone
        headers = dict(answer.headers)
        return web.Response(status=answer.status, body=answer.body, headers=headers)


def server_ssl_context(cert_chain_pem: str) -> ssl.SSLContext:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_chain_pem)
    return ctx
