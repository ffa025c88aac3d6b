"""The cost of a fill polled from a venue: Engine.poll_fills against a fake Polymarket CLOB
on loopback (in a process of its own) that answers each poll with 4 pages of 1,000 new
trades (trades as the venue lists them, every id new on every poll), read, attributed and
booked by an engine without a store. Against it, the venue's own client (py-clob-client-v2)
reading the same pages into Python objects with `get_trades`, which books nothing. Time per
fill, best of several polls on each side (each poll its own 4,000 new trades).

    python bench/bench_fill_polls.py [--polls 7]
"""
import argparse
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
PAGES = 4
TRADES_PER_PAGE = 1000
FILLS_PER_POLL = PAGES * TRADES_PER_PAGE


# ---------------------------------------------------------------------------
# The fake CLOB (its own process)


def trade(poll, page, i, at):
    """One trade as the venue lists it (the members of the venue's trade record)."""
    n = (poll * PAGES + page) * TRADES_PER_PAGE + i
    return (f'{{"id":"{n:08x}-7ead-4e00-8000-{poll:012x}","taker_order_id":"0x{n:064x}",'
            f'"market":"0x{"ab" * 32}","asset_id":"{TOKEN}","side":"{"BUY" if i % 2 == 0 else "SELL"}",'
            f'"size":"{1 + i % 7}","fee_rate_bps":"0","price":"0.{10 + i % 80}","status":"MATCHED",'
            f'"match_time":"{at}","last_update":"{at}","outcome":"Yes","bucket_index":0,'
            f'"maker_orders":[{{"order_id":"0x{"ee" * 32}","matched_amount":"{1 + i % 7}","price":"0.{10 + i % 80}",'
            f'"asset_id":"{TOKEN}","outcome":"Yes"}}],"trader_side":"TAKER","transaction_hash":"0x{n:064x}"}}')


def page_body(poll, page, at):
    trades = ",".join(trade(poll, page, i, at) for i in range(TRADES_PER_PAGE))
    nxt = f"c{page + 1}" if page + 1 < PAGES else "LTE="
    return (f'{{"data":[{trades}],"next_cursor":"{nxt}","limit":{TRADES_PER_PAGE},'
            f'"count":{TRADES_PER_PAGE}}}').encode()


def serve(polls, port_file):
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qs, urlsplit

    # Every trade a little ahead of now: none is history for an engine started after it.
    at = int(time.time()) + 3
    bodies = [[page_body(p, g, at) for g in range(PAGES)] for p in range(polls)]
    state = {"poll": -1}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            cursor = parse_qs(urlsplit(self.path).query).get("next_cursor", ["MA=="])[0]
            page = 0 if cursor in ("", "MA==") else int(cursor[1:])
            with lock:
                if page == 0:
                    state["poll"] += 1
                poll = state["poll"] % polls
            self.answer(bodies[poll][page])

        def do_DELETE(self):  # the engine's release cancels all
            self.answer(b'{"canceled":[],"not_canceled":{}}')

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


# ---------------------------------------------------------------------------
# The measurement


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--polls", type=int, default=7)
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    parser.add_argument("--serve-polls", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve_polls, args.serve)
        return

    try:
        from py_clob_client_v2.client import ClobClient
        from py_clob_client_v2.clob_types import ApiCreds
    except ImportError:  # the peer is a test dependency
        print("py-clob-client-v2 is not installed; skipping")
        return
    import _vantrel as vt

    ours_polls, peer_polls = args.polls + 1, args.polls + 1  # one warm-up poll each
    with tempfile.TemporaryDirectory() as tmp:
        port_file = os.path.join(tmp, "port")
        fake = subprocess.Popen([sys.executable, __file__, "--serve", port_file, "--serve-polls",
                                 str(ours_polls + peer_polls)])
        try:
            while not os.path.exists(port_file) or not open(port_file).read():
                if fake.poll() is not None:
                    sys.exit("the fake CLOB did not start")
                time.sleep(0.05)
            url = f"http://127.0.0.1:{open(port_file).read()}"
            secret = base64.urlsafe_b64encode(b"bench-secret-bytes-0123456789ab").decode()
            harness.header(f"Fill polls: {PAGES} pages of {TRADES_PER_PAGE:,} new trades a poll, loopback CLOB")

            e = vt.Engine(exchange_type="polymarket", clob_url=url, exchange_key="bench-key", exchange_secret=secret,
                          exchange_passphrase="pass", private_key=KEY)
            ours = []
            for _ in range(ours_polls):
                t0 = time.perf_counter()
                booked = e.poll_fills()
                ours.append((time.perf_counter() - t0) / FILLS_PER_POLL)
                if booked != FILLS_PER_POLL:
                    sys.exit(f"the engine booked {booked} fills of a poll, not {FILLS_PER_POLL}")

            client = ClobClient(url, chain_id=137, key="0x" + KEY,
                                creds=ApiCreds(api_key="bench-key", api_secret=secret, api_passphrase="pass"))
            peer = []
            for _ in range(peer_polls):
                t0 = time.perf_counter()
                trades = client.get_trades()
                peer.append((time.perf_counter() - t0) / FILLS_PER_POLL)
                if len(trades) != FILLS_PER_POLL:
                    sys.exit(f"the client read {len(trades)} trades of a poll, not {FILLS_PER_POLL}")
            harness.report("poll_fills (read and booked)", FILLS_PER_POLL, min(ours[1:]), min(peer[1:]),
                           "py-clob-client-v2", unit="per fill")
            del e
        finally:
            fake.kill()
            fake.wait()


if __name__ == "__main__":
    main()
