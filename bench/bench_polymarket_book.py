"""The Polymarket book feed under one large frame: a "price_change" frame of n new levels,
half of them bids and half asks, every one better than the last on its side (a hostile
frame: the book grows by n levels in one message; 160,000 is about 10 MB, under the
feed's 16 MB message limit), sent by a fake market channel over TLS on loopback.

    python bench/bench_polymarket_book.py [--sizes 20000 40000 80000 160000] [--repeat 3]

Ours: the frame's time from the push until the feed's snapshot shows its last best bid
(the frame's transfer over loopback, its parse and the book's update). The feed keeps
its best 10,000 levels a side and applies a frame in time linear in the frame, so the
time per level stays flat as n grows; the book left is checked to hold 10,000 levels a
side, best first. Peer: what a careful Python user keeps, a dict a side, on the same
frame text: `json.loads`, each change set in its side's dict (0 removes the level),
then the best 10,000 levels of each side (`heapq`), untimed transfer.

The feed's endpoint host is fixed, so the benchmark runs inside a test network
namespace (scripts/netns.sh, root); started outside one as root it runs itself through
that script, and without root it skips.
"""
import argparse
import heapq
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import harness  # noqa: E402  (sets the log level before the module loads)

HOST = "ws-subscriptions-clob.polymarket.com"
ASSET = "7"  # short, as a hostile frame's would be: the frame stays under the 16 MB message limit
LEVELS = 10_000  # the levels the feed keeps a side


def book_frame():
    return json.dumps({"event_type": "book", "asset_id": ASSET, "bids": [{"price": "0.1", "size": "1"}],
                       "asks": [{"price": "0.9", "size": "1"}]})


def change_frame(n):
    """n/2 new bids from 0.1 up and n/2 new asks from 0.9 down, each better than the last."""
    entries = []
    for i in range(1, n // 2 + 1):
        entries.append({"asset_id": ASSET, "price": f"{0.1 + i * 1e-6:.7f}", "size": str(i), "side": "BUY"})
        entries.append({"asset_id": ASSET, "price": f"{0.9 - i * 1e-6:.7f}", "size": str(i), "side": "SELL"})
    return json.dumps({"event_type": "price_change", "price_changes": entries}, separators=(",", ":"))


def peer_apply(text):
    bids, asks = {0.1: 1.0}, {0.9: 1.0}
    for c in json.loads(text)["price_changes"]:
        if c.get("asset_id", ASSET) != ASSET:
            continue
        side = bids if c["side"] == "BUY" else asks
        price, size = float(c["price"]), float(c["size"])
        if size:
            side[price] = size
        else:
            side.pop(price, None)
    return heapq.nlargest(LEVELS, bids.items()), heapq.nsmallest(LEVELS, asks.items())


def wait_for(pred, timeout=120.0, what="the feed did not show the frame in time"):
    deadline = time.perf_counter() + timeout
    while not pred():
        if time.perf_counter() > deadline:
            sys.exit(what)
        time.sleep(0.0002)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[20_000, 40_000, 80_000, 160_000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    certs = harness.namespace_certs(__file__)
    if certs is None:
        return

    import _vantrel as vt
    from fakes.process import FakeProcess, RemoteHost

    proc = FakeProcess()
    try:
        hub = proc.call("start_netns", os.path.join(certs, "server.pem"))
        ws = RemoteHost(proc, proc.call("host", hub, HOST), HOST).websocket("/ws/market")
        engine = vt.Engine()
        engine.start_feed("pm", "polymarket_book", symbol=ASSET)
        # Connected on both ends: the fake pushes only to the connections it has taken.
        if not ws.wait_for(lambda: ws.connections == 1, 30):
            sys.exit("the feed did not connect")
        wait_for(lambda: engine.feed_metrics("pm").is_connected, 30, "the feed did not connect")
        harness.header("Polymarket book feed: one price_change frame of n new levels (per level)")
        for n in args.sizes:
            text = change_frame(n)
            best_bid = float(f"{0.1 + n // 2 * 1e-6:.7f}")
            ours = float("inf")
            for _ in range(args.repeat):
                count = engine.feed_metrics("pm").update_count
                ws.push(book_frame())
                wait_for(lambda: engine.feed_metrics("pm").update_count > count)
                count = engine.feed_metrics("pm").update_count
                t0 = time.perf_counter()
                ws.push(text)
                wait_for(lambda: engine.feed_metrics("pm").update_count > count)
                ours = min(ours, time.perf_counter() - t0)
                if engine.feed_snapshot("pm").bid != best_bid:
                    sys.exit(f"n={n}: the feed's best bid is {engine.feed_snapshot('pm').bid}, not {best_bid}")
            book = engine.orderbook_snapshot("pm")
            bids, asks = book.bids(), book.asks()
            peer_bids, peer_asks = peer_apply(text)
            if len(bids) != LEVELS or len(asks) != LEVELS or bids != peer_bids or asks != peer_asks:
                sys.exit(f"n={n}: the feed kept {len(bids)} bids and {len(asks)} asks, not the best {LEVELS} a side")
            peer = harness.best_of(lambda: peer_apply(text), repeat=args.repeat)
            harness.report("price_change frame, new levels", n, ours / n, peer / n,
                           "json.loads + dict a side + heapq", unit="per level")
            print(f"    n={n} ({len(text) / 1e6:.1f} MB): frame {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms")
        engine.stop_feeds()
    finally:
        proc.close()


if __name__ == "__main__":
    main()
