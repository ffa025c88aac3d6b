"""WebSocket ingest: Binance-kind combined-stream messages over TLS on loopback, decoded
into the feed's snapshot, against two Python clients reading the same flood server:
`websockets` (asyncio) with `json.loads` into a dict, and `picows` with `orjson.loads`
into a dict (the fastest Python stack: frames parsed in place by a compiled client).

    python bench/bench_ws_ingest.py [--sizes 10000 100000 1000000] [--repeat 3]
                                    [--only ours|websockets|picows|discard]

The feed's endpoint host is fixed, so the benchmark runs inside a test network
namespace (scripts/netns.sh, root), where stream.binance.com is loopback and a CA
made for the run is trusted; started outside one as root it runs itself through
that script, and without root it skips.

Two processes per run besides this one: the flood server (plain blocking TLS socket;
the upgrade and the frames are made by the `websockets` library's sans-I/O protocol,
so every client reads identical bytes), and one client process. A client reads a
warm-up batch, then tells the server to go and times the flood: messages per second
(wall clock) and CPU per message (the whole client process, every thread counted,
`time.process_time`). Every decoding client must end on the same last price. One
more client only reads and discards the bytes: its rate is the most the server
sends, printed beside the lines to show that the server is not what limits the
others.
"""
import argparse
import json
import multiprocessing as mp
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (sets the log level before the module loads)

HOST = "stream.binance.com"
PORT = 9443
URL = f"wss://{HOST}:{PORT}/stream?streams=btcusdt@trade/btcusdt@bookTicker/btcusdt@ticker"
WARMUP = 2_000
CYCLE = 1_000  # distinct messages; the flood repeats them
POLL = 0.001   # how often our side reads its metrics


def messages():
    """One cycle of the three streams' messages, as the venue writes them; the cycle
    ends with a trade whose price both clients must finish on."""
    out = []
    for i in range(CYCLE):
        price = f"{65000 + (i % 97) * 0.5:.2f}"
        k = i % 3 if i < CYCLE - 1 else 0
        if k == 0:
            data = {"e": "trade", "E": 1700000000000 + i, "s": "BTCUSDT", "t": 12345 + i, "p": price,
                    "q": f"{0.001 * (1 + i % 50):.3f}", "T": 1700000000000 + i, "m": i % 2 == 0, "M": True}
            stream = "btcusdt@trade"
        elif k == 1:
            data = {"u": 400900217 + i, "s": "BTCUSDT", "b": price, "B": "31.21", "a": f"{float(price) + 0.1:.2f}",
                    "A": "40.66"}
            stream = "btcusdt@bookTicker"
        else:
            data = {"e": "24hrTicker", "E": 1700000000000 + i, "s": "BTCUSDT", "p": "-94.99", "P": "-0.145",
                    "w": "65100.12", "c": price, "Q": "0.003", "o": "65095.49", "h": "65999.00", "l": "64500.00",
                    "v": f"{12345.678 + i:.3f}", "q": "803727436.12", "O": 1699913600000, "C": 1700000000000,
                    "F": 1, "L": 2, "n": 2}
            stream = "btcusdt@ticker"
        out.append(json.dumps({"stream": stream, "data": data}, separators=(",", ":")))
    return out


LAST_PRICE = float(json.loads(messages()[-1])["data"]["p"])


# --- the flood server ------------------------------------------------------------

def serve(certs, ready, jobs, go):
    """Serves one connection per job (count of flood messages): upgrade, the warm-up
    batch, then the flood once `go` is set, then waits for the client to leave."""
    from websockets.server import ServerProtocol

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "server.pem"))
    lsock = socket.create_server(("127.0.0.1", PORT), reuse_port=False)
    ready.set()
    cycle = [m.encode() for m in messages()]
    while True:
        n = jobs.get()
        if n is None:
            return
        raw, _ = lsock.accept()
        with ctx.wrap_socket(raw, server_side=True) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            proto = ServerProtocol()
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                proto.receive_data(data)
                events = proto.events_received()
                if events:
                    proto.send_response(proto.accept(events[0]))
                    sock.sendall(b"".join(proto.data_to_send()))
                    break

            def frames(msgs):
                for m in msgs:
                    proto.send_text(m)
                return b"".join(proto.data_to_send())

            blob = frames(cycle)
            warm = frames(cycle[i % CYCLE] for i in range(WARMUP))
            sock.sendall(warm)
            go.wait()
            go.clear()
            assert n % CYCLE == 0
            chunk = blob * max(1, 256 * 1024 // len(blob))
            per_chunk = len(chunk) // len(blob) * CYCLE
            sent = 0
            while sent + per_chunk <= n:
                sock.sendall(chunk)
                sent += per_chunk
            while sent < n:
                sock.sendall(blob)
                sent += CYCLE
            # Until the client goes away.
            try:
                while sock.recv(65536):
                    pass
            except (OSError, ssl.SSLError):
                pass


# --- the two clients -----------------------------------------------------------------

def run_ours(n, go, out):
    import _vantrel as vt

    e = vt.Engine()
    e.start_feed("bn", "binance_ws", symbol="BTCUSDT")
    deadline = time.monotonic() + 30
    while e.feed_metrics("bn").update_count < WARMUP:
        if time.monotonic() > deadline:
            out.put(("error", f"warm-up not received: {e.feed_metrics('bn')}"))
            return
        time.sleep(POLL)
    c0, t0 = time.process_time(), time.perf_counter()
    go.set()
    target = WARMUP + n
    while e.feed_metrics("bn").update_count < target:
        time.sleep(POLL)
    t1, c1 = time.perf_counter(), time.process_time()
    s = e.feed_snapshot("bn")
    out.put(("ok", t1 - t0, c1 - c0, s.price, e.feed_metrics("bn").update_count - WARMUP))
    e.stop_feeds()


def run_websockets(n, go, out):
    import asyncio

    import websockets

    async def main():
        snap = {"price": 0.0, "bid": 0.0, "ask": 0.0, "volume": 0.0, "size": 0.0, "buy": False, "time": 0.0}
        count = 0
        target = WARMUP + n
        ctx = ssl.create_default_context()
        async with websockets.connect(URL, ssl=ctx, ping_interval=None, max_size=None, compression=None) as ws:
            async for raw in ws:
                m = json.loads(raw)
                stream = m["stream"].lower()
                d = m["data"]
                if stream == "btcusdt@trade":
                    snap["price"] = float(d["p"])
                    snap["size"] = float(d["q"])
                    snap["time"] = d["T"] / 1000.0
                    snap["buy"] = not d["m"]
                elif stream == "btcusdt@bookticker":
                    snap["bid"] = float(d["b"])
                    snap["ask"] = float(d["a"])
                elif stream == "btcusdt@ticker":
                    snap["volume"] = float(d["v"])
                count += 1
                if count == WARMUP:
                    c0, t0 = time.process_time(), time.perf_counter()
                    go.set()
                elif count == target:
                    t1, c1 = time.perf_counter(), time.process_time()
                    return t1 - t0, c1 - c0, snap["price"], count - WARMUP

    wall, cpu, price, count = asyncio.run(main())
    out.put(("ok", wall, cpu, price, count))


def run_picows(n, go, out):
    import asyncio

    import orjson
    from picows import WSListener, WSMsgType, ws_connect

    result = {}

    class Listener(WSListener):
        """Each text frame (the server sends every message as one frame) decoded into
        a dict by orjson straight from picows' read buffer, the snapshot a dict."""

        def __init__(self):
            self.snap = {"price": 0.0, "bid": 0.0, "ask": 0.0, "volume": 0.0, "size": 0.0, "buy": False,
                         "time": 0.0}
            self.count = 0
            self.target = WARMUP + n
            self.t0 = self.c0 = 0.0

        def on_ws_frame(self, transport, frame):
            if frame.msg_type != WSMsgType.TEXT:
                return
            m = orjson.loads(frame.get_payload_as_memoryview())
            stream = m["stream"].lower()
            d = m["data"]
            snap = self.snap
            if stream == "btcusdt@trade":
                snap["price"] = float(d["p"])
                snap["size"] = float(d["q"])
                snap["time"] = d["T"] / 1000.0
                snap["buy"] = not d["m"]
            elif stream == "btcusdt@bookticker":
                snap["bid"] = float(d["b"])
                snap["ask"] = float(d["a"])
            elif stream == "btcusdt@ticker":
                snap["volume"] = float(d["v"])
            self.count += 1
            if self.count == WARMUP:
                self.c0, self.t0 = time.process_time(), time.perf_counter()
                go.set()
            elif self.count == self.target:
                t1, c1 = time.perf_counter(), time.process_time()
                result["r"] = (t1 - self.t0, c1 - self.c0, snap["price"], self.count - WARMUP)
                transport.disconnect()

    async def main():
        ctx = ssl.create_default_context()
        transport, _ = await ws_connect(Listener, URL, ssl_context=ctx, max_frame_size=1 << 24)
        await transport.wait_disconnected()

    asyncio.run(main())
    out.put(("ok", *result["r"]))


def frame_size(payload):
    """Bytes of one unmasked server frame carrying `payload` bytes."""
    return payload + (2 if payload < 126 else 4 if payload < 65536 else 10)


def run_discard(n, go, out):
    """Reads the flood's bytes and throws them away: the server's send rate."""
    from websockets.client import ClientProtocol
    from websockets.uri import parse_uri

    cycle = [len(m.encode()) for m in messages()]
    warm = sum(frame_size(cycle[i % CYCLE]) for i in range(WARMUP))
    flood = sum(frame_size(x) for x in cycle) * (n // CYCLE)
    ctx = ssl.create_default_context()
    with ctx.wrap_socket(socket.create_connection((HOST, PORT)), server_hostname=HOST) as sock:
        proto = ClientProtocol(parse_uri(URL))
        proto.send_request(proto.connect())
        sock.sendall(b"".join(proto.data_to_send()))
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(65536)
        got = len(head) - head.index(b"\r\n\r\n") - 4
        buf = bytearray(1 << 18)
        while got < warm:
            got += sock.recv_into(buf)
        c0, t0 = time.process_time(), time.perf_counter()
        go.set()
        while got < warm + flood:
            k = sock.recv_into(buf)
            if not k:
                out.put(("error", f"the server left after {got} of {warm + flood} bytes"))
                return
            got += k
        t1, c1 = time.perf_counter(), time.process_time()
    out.put(("ok", t1 - t0, c1 - c0, LAST_PRICE, n))


CLIENTS = {"ours": run_ours, "websockets": run_websockets, "picows": run_picows, "discard": run_discard}
PEERS = {"websockets": "websockets+json", "picows": "picows+orjson"}


def one_run(side, n, jobs, go):
    ctx = mp.get_context("spawn")
    out = ctx.Queue()
    jobs.put(n)
    p = ctx.Process(target=CLIENTS[side], args=(n, go, out))
    p.start()
    result = out.get(timeout=600)
    p.join(60)
    if result[0] != "ok":
        sys.exit(f"{side}: {result[1]}")
    _, wall, cpu, price, count = result
    if count != n or price != LAST_PRICE:
        sys.exit(f"{side}: read {count} of {n} messages, last price {price} (expected {LAST_PRICE})")
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=list(CLIENTS), help="time one client alone (for profiling)")
    args = ap.parse_args()

    certs = harness.namespace_certs(__file__)
    if certs is None:
        return

    ctx = mp.get_context("spawn")
    ready, go, jobs = ctx.Event(), ctx.Event(), ctx.Queue()
    server = ctx.Process(target=serve, args=(certs, ready, jobs, go), daemon=True)
    server.start()
    if not ready.wait(30):
        sys.exit("the flood server did not start")
    harness.header("WebSocket ingest over TLS, Binance-kind messages (per message)")
    try:
        for n in args.sizes:
            best = {}
            for side in CLIENTS:
                if args.only and side != args.only:
                    continue
                runs = [one_run(side, n, jobs, go) for _ in range(args.repeat)]
                wall = min(r[0] for r in runs)
                cpu = min(r[1] for r in runs)
                best[side] = (wall, cpu)
                print(f"    {side:<10} {n / wall:12,.0f} msg/s {cpu / n * 1e6:6.2f} us CPU/msg")
            if args.only:
                continue
            ow, oc = best["ours"]
            for side, peer_name in PEERS.items():
                pw, pc = best[side]
                harness.report("ingest wall time", n, ow / n, pw / n, peer_name, unit="per message")
                harness.report("ingest CPU, whole process", n, oc / n, pc / n, peer_name, unit="per message")
            line = f"    n={n}: vantrel {n / ow:,.0f} msg/s {oc / n * 1e6:.2f} us CPU/msg"
            for side, peer_name in PEERS.items():
                pw, pc = best[side]
                line += (f" | {peer_name} {n / pw:,.0f} msg/s {pc / n * 1e6:.2f} us CPU/msg"
                         f" (msg/s ratio {pw / ow:.2f}x, CPU ratio {oc / pc:.2f})")
            print(line)
            print(f"    the server's send rate to a client that discards the bytes: {n / best['discard'][0]:,.0f} msg/s")
    finally:
        jobs.put(None)
        server.join(10)
        if server.is_alive():
            server.kill()


if __name__ == "__main__":
    main()
