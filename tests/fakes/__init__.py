"""Fakes of the venues and data sources for the network tests (see README.md)."""
from fakes.server import FakeHost, FakeHub, Request, Resp, WsRoute, gzip_bomb, resp  # noqa: F401
