"""Fakes of the venues and data sources for the network tests (see README.md)."""
from fakes.server import FakeHost, FakeHub, Request, Resp, WsClose, WsRoute, gzip_bomb, resp, ws_close  # noqa: F401
