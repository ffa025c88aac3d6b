"""Memory of the fill road: how much the resident set of a process grows while an engine
processes fills one by one (`Engine.process_fill`), with a store and without one, and
while a new engine on that store recovers from the whole journal (no snapshot, as after
a kill). The engine keeps at most 50,000 fill ids in memory and looks older ones up in
the store's index, so the growth stays flat as the fills go into the millions.

Then the memory of one fill poll at its largest: a Robinhood order of --executions
executions (120,000 fill a listing of nearly the 10 MB an answer may hold), served by a
fake venue on loopback (tests/fakes, in a process of its own), polled by a fresh engine
without a store: the peak of the resident set during the first poll (which takes the
5,000 new fills one poll may) and during a later one, over the resident set before it;
and the same for an order of --respelled executions whose every quantity, price and time
is written otherwise than the connector's fill ids write them ("1.00000000", "65000.00000000",
"...T12:00:00.123000+00:00"), whose texts the connector keeps to recognise fills an earlier
version journalled under them.

Each measurement runs in a fresh process; with the default n the lines give the growth
per million fills. This is a memory figure, not a timing: there is no peer and no
speed-up.

    python bench/bench_fill_memory.py [--n 1000000] [--executions 120000] [--respelled 90000] [--dir /dev/shm]

The store goes to --dir (default: /dev/shm when there is one, else the temporary
folder): every fill is one synced transaction, and on a disk a million of them take long.
"""
import harness  # noqa: F401  (sets the log level before the module loads)
from harness import header, reset_peak, rss_mb

import argparse
import json
import os
import subprocess
import sys
import tempfile


def fill(vt, i):
    return vt.Fill(f"fill-{i:012d}-{i * 7919 % 1000003:07d}", f"order-{i // 4}", f"m{i % 500}", vt.Side.Yes,
                   vt.OrderSide.Buy, 0.5, 1.0, exchange="paper")


HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
ORDERS = "/api/v1/crypto/trading/orders/"


def poll_child(url):
    """A fresh engine polls the venue at `url`: the peaks over the resident set before
    the first poll and before a later one."""
    import _vantrel as vt

    sys.path.insert(0, TESTS)
    from fakes.venues import robinhood

    e = vt.Engine(exchange_type="robinhood", exchange_key=robinhood.API_KEY, exchange_secret=robinhood.PRIVATE_KEY,
                  api_url=url)
    out = {}
    for name in ("first", "later"):
        before = rss_mb()
        reset_peak()
        out[name] = (e.poll_fills(), rss_mb("VmHWM") - before, rss_mb() - before)
    return out


def order_listing(executions, respelled=False):
    """One partly filled order of `executions` executions of 1 BTC a millisecond apart, a
    minute from now (after the polling engine starts), as the venue lists it (`respelled`:
    its executions' texts padded, times with microseconds and "+00:00")."""
    import datetime
    import time

    start = int(time.time() * 1000) + 60_000

    def iso(ms):
        return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"

    def execution(ms):
        if respelled:
            when = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).isoformat(timespec="microseconds")
            return f'{{"effective_price":"65000.00000000","quantity":"1.00000000","timestamp":"{when}"}}'
        return f'{{"effective_price":"65000","quantity":"1","timestamp":"{iso(ms)}"}}'

    listed = ",".join(execution(start + i) for i in range(executions))
    return ('{"next":null,"previous":null,"results":[{"id":"0b1d0000-0000-4000-8000-000000000001",'
            '"account_number":"RH0001","symbol":"BTC-USD","side":"buy","type":"limit","state":"partially_filled",'
            f'"created_at":"{iso(start)}","updated_at":"{iso(start + executions)}","executions":[{listed}]}}]}}')


def measure_poll(executions, respelled=False):
    """The poll child's figures against a fake venue listing the one order."""
    sys.path.insert(0, TESTS)
    from fakes.process import FakeProcess, RemoteHost
    from fakes.server import resp

    body = order_listing(executions, respelled)
    proc = FakeProcess()
    try:
        hub_id, key, port = proc.call("new_plain", None)
        host = RemoteHost(proc, key, "127.0.0.1", hub_id, f"http://127.0.0.1:{port}")
        host.route("GET", ORDERS, resp(200, body=body, headers={"Content-Type": "application/json"}))
        got = measure("poll", 0, host.url + "/api/v1")
        host.stop()
    finally:
        proc.close()
    return len(body), got


def child(what, n, path):
    if what == "poll":
        return poll_child(path)
    import _vantrel as vt

    if what == "recover":
        before = rss_mb()
        e = vt.Engine(db_path=path)
        e.recover_state()
        return rss_mb() - before
    e = vt.Engine(db_path=path if what == "store" else None)
    before = rss_mb()
    for i in range(n):
        e.process_fill(fill(vt, i))
    return rss_mb() - before


def measure(what, n, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", what, str(n), path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), sys.argv[4])), flush=True)
        os._exit(0)  # gone without a release, as after a kill: no snapshot, the whole journal to recover
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--executions", type=int, default=120_000)
    ap.add_argument("--respelled", type=int, default=90_000)  # as long a listing: its texts are longer
    args = ap.parse_args()
    header(f"resident memory of the fill road over {args.n} fills")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        path = os.path.join(d, "fills.db")
        rows = [("process_fill, no store", measure("none", args.n, path)),
                ("process_fill, with a store", measure("store", args.n, path)),
                ("recover_state over the journal", measure("recover", args.n, path))]
    for name, grown in rows:
        print(f"  {name:<38} n={args.n!s:<9} RSS growth {grown:8.1f} MB")
    for executions, respelled in ((args.executions, False), (args.respelled, True)):
        size, polls = measure_poll(executions, respelled)
        header(f"resident memory of a Robinhood fill poll: one order of {executions} executions"
               f"{', written otherwise than the fill ids write them' if respelled else ''} ({size / 1e6:.1f} MB listed)")
        for name, (booked, peak, kept) in polls.items():
            print(f"  {name + ' poll':<38} fills={booked!s:<6} peak {peak:+8.1f} MB   kept {kept:+8.1f} MB")


if __name__ == "__main__":
    main()
