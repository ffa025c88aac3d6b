"""The cost of booking a fill on a venue whose positions the engine syncs: Engine.poll_fills
over polls of 1,000 new fills across 10 markets of a venue of the process's own (the test
module's benchmark venue: a live kind that lists positions, its fills stamped up to 2 s
apart, so each listing has fills in its band), with sync_positions after every 5th poll,
against the same fills booked by the same polls without any sync. Time per fill, over the
whole run and over its last 10,000 fills, at 10k, 50k and 100k fills: a line keeps what its
window holds, so the cost of a fill does not grow with the fills booked before it.

    python bench/bench_fill_booking.py [--repeat 3]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PER_POLL = 1000
MARKETS = 10
SYNC_EVERY = 5
SIZES = (10_000, 50_000, 100_000)
TAIL = 10_000


def book(vt, vth, fills, sync_every):
    """One run: (seconds per fill over the run, over its last TAIL fills, the positions)."""
    e = vt.Engine()
    vth.attach_bench_venue(e, MARKETS)
    polls = fills // PER_POLL
    tail_from = polls - TAIL // PER_POLL
    t0 = time.perf_counter()
    tail0 = t0
    for i in range(polls):
        if i == tail_from:
            tail0 = time.perf_counter()
        vth.release_bench_fills(e, PER_POLL)
        if e.poll_fills() != PER_POLL:
            sys.exit("a poll did not book every fill the venue made")
        if sync_every and (i + 1) % sync_every == 0:
            e.sync_positions("alpaca")
    end = time.perf_counter()
    held = sorted((p.market_id, p.size) for p in e.positions())
    del e
    return (end - t0) / fills, (end - tail0) / TAIL, held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    try:
        import _vantrel_testing as vth
    except ImportError:  # the test module comes with the test build
        print("_vantrel_testing is not importable; skipping")
        return
    import _vantrel as vt

    harness.header(f"Fill booking: polls of {PER_POLL:,} fills over {MARKETS} markets, a sync every {SYNC_EVERY} "
                   "polls, against no sync")
    for n in SIZES:
        ours = [book(vt, vth, n, SYNC_EVERY) for _ in range(args.repeat)]
        peer = [book(vt, vth, n, 0) for _ in range(args.repeat)]
        harness.agree("positions with and without syncs", [s for _, s in ours[0][2]], [s for _, s in peer[0][2]])
        harness.report("poll_fills with syncs", n, min(r[0] for r in ours), min(r[0] for r in peer),
                       "without syncs", unit="per fill")
        harness.report("  its last 10k fills", n, min(r[1] for r in ours), min(r[1] for r in peer),
                       "without syncs", unit="per fill")


if __name__ == "__main__":
    main()
