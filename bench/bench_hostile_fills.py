"""Memory and time of fill polls against a hostile venue: what a venue that controls its
answers can make one `Engine.poll_fills` cost. A fake Polymarket CLOB (in a process of
its own) answers /data/trades with

- "pages": 50 pages of about 9.5 MB, each holding 65,000 made-up trades (new ids on
  every request) and naming a further page, ten polls in a row;
- "ones": one page of about 10 MB holding the bare list [1,1,...,1], ten polls in a row.

Each scenario runs in a fresh process with the engine's log at debug (every line goes to
a pipe that is counted, not kept). Per poll it prints the fills booked, the time, the
peak resident size of the process during that poll (VmHWM, reset before each poll) and
the resident size after it, and the log lines and bytes written. This is a memory
figure, not a timing against a peer: there is no speed-up.

What to expect: in "pages" the engine's memory of fill ids fills up to its 50,000 ids over
the first ten polls (5,000 new ids a poll, about 0.6 MB each); past that, and in "ones"
from the start, the resident size after a poll stays flat.

    python bench/bench_hostile_fills.py [--polls 10] [--scenario pages|ones|both] [--log debug]
"""
import harness  # noqa: F401  (sets the log level before the module loads)
from harness import header

import argparse
import base64
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
PAGES = 50
TRADES_PER_PAGE = 65_000
ONES_BYTES = 9_999_000  # under the 10,000,000-byte answer limit


# ---------------------------------------------------------------------------
# The fake venue (its own process)


def trades_page(request_no, cursor):
    """One page of made-up trades: ids new on every request, all on one token."""
    now = int(time.time())
    page = 0 if cursor in ("", "MA==") else int(cursor[1:])
    head = f'{{"id":"t{request_no:04d}-'
    tail = (f'","taker_order_id":"0x{page:04x}","asset_id":"713210456792522125","size":"1","price":"0.5",'
            f'"match_time":"{now}","outcome":"Yes"}}')
    body = ",".join(f"{head}{i:06d}{tail}" for i in range(TRADES_PER_PAGE))
    nxt = f"c{page + 1}" if page + 1 < PAGES else "LTE="
    return f'{{"data":[{body}],"next_cursor":"{nxt}"}}'.encode()


def serve(scenario, port_file):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qs, urlsplit

    ones = b"[" + b"1," * ((ONES_BYTES - 2) // 2 - 1) + b"1]"
    counter = {"n": 0}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with lock:
                counter["n"] += 1
                n = counter["n"]
            if scenario == "ones":
                body = ones
            else:
                cursor = parse_qs(urlsplit(self.path).query).get("next_cursor", ["MA=="])[0]
                body = trades_page(n, cursor)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


# ---------------------------------------------------------------------------
# The measured engine (its own process)


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_peak():
    """Sets the peak resident size (VmHWM) back to the current one."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(url, polls, result_file):
    import _vantrel as vt

    e = vt.Engine(exchange_type="polymarket", clob_url=url, exchange_key="bench-key",
                  exchange_secret=base64.urlsafe_b64encode(b"bench-secret").decode(), exchange_passphrase="pass",
                  private_key=KEY)
    rows = [{"poll": 0, "rss_mb": status_mb("VmRSS")}]
    for i in range(1, polls + 1):
        reset_peak()
        t0 = time.perf_counter()
        booked = e.poll_fills()
        secs = time.perf_counter() - t0
        sys.stdout.flush()
        rows.append({"poll": i, "booked": booked, "secs": secs, "peak_mb": status_mb("VmHWM"),
                     "rss_mb": status_mb("VmRSS"), "recent": len(e.recent_fills())})
        with open(result_file, "w") as f:
            json.dump(rows, f)
    ctypes.CDLL(None).fflush(None)  # the log's buffered lines, which os._exit would drop
    os._exit(0)  # gone without the release's cancel-all, which the fake does not answer


def count_lines(stream):
    """The lines and bytes of `stream`, counted as they come (not kept)."""
    lines = size = 0
    for raw in stream:
        lines += 1
        size += len(raw)
    return lines, size


def run(scenario, polls, log):
    with tempfile.TemporaryDirectory() as d:
        port_file = os.path.join(d, "port")
        server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", scenario, port_file])
        try:
            while not os.path.exists(port_file) or not open(port_file).read():
                time.sleep(0.05)
            url = f"http://127.0.0.1:{open(port_file).read()}"
            result_file = os.path.join(d, "rows.json")
            env = dict(os.environ, VANTREL_LOG=log, NO_COLOR="1")
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", url, str(polls), result_file],
                                    stdout=subprocess.PIPE, env=env)
            counts = count_lines(proc.stdout)
            proc.wait()
            with open(result_file) as f:
                rows = json.load(f)
        finally:
            server.kill()
            server.wait()
    return rows, counts


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--polls", type=int, default=10)
    ap.add_argument("--scenario", choices=["pages", "ones", "both"], default="both")
    ap.add_argument("--log", default="debug")
    args = ap.parse_args()
    scenarios = ["pages", "ones"] if args.scenario == "both" else [args.scenario]
    what = {"pages": f"{PAGES} pages x {TRADES_PER_PAGE:,} made-up trades (~9.5 MB each)",
            "ones": f"one page [1,1,...] of {ONES_BYTES / 1e6:.1f} MB"}
    for scenario in scenarios:
        header(f"hostile fill polls, Polymarket: {what[scenario]}, {args.polls} polls, log at {args.log}")
        rows, counts = run(scenario, args.polls, args.log)
        print(f"  before the first poll: RSS {rows[0]['rss_mb']:8.1f} MB")
        for r in rows[1:]:
            print(f"  poll {r['poll']:>2}: booked {r['booked']:>9,}  {r['secs']:8.3f} s  peak RSS {r['peak_mb']:8.1f} MB"
                  f"  RSS after {r['rss_mb']:8.1f} MB  recent_fills {r['recent']}")
        total_lines, total_bytes = counts
        peak = max(r["peak_mb"] for r in rows[1:])
        growth = rows[-1]["rss_mb"] - rows[1]["rss_mb"]
        print(f"  highest peak {peak:.1f} MB; RSS from poll 1 to poll {rows[-1]['poll']}: {growth:+.1f} MB; "
              f"log {total_lines:,} lines, {total_bytes / 1e6:.1f} MB")
        if len(rows) > 3:
            late = rows[-1]["rss_mb"] - rows[len(rows) // 2]["rss_mb"]
            print(f"  RSS over the second half (poll {rows[len(rows) // 2]['poll']} to {rows[-1]['poll']}): {late:+.1f} MB")


if __name__ == "__main__":
    main()
