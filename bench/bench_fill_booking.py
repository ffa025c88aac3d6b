"""The cost of booking a fill on a venue whose positions the engine syncs: Engine.poll_fills
over polls of 1,000 new fills across 10 and across 1,000 markets of a venue of the process's
own (the test module's benchmark venue: a live kind that lists positions), with
sync_positions after every 5th poll, against the same fills booked by the same polls without
any sync. Two venues: one whose fills fall inside its listings' windows (stamped up to 2 s
back, its clock unmeasured: each listing is held back until the next, and a fill placed
among them replays its position from the latest listing with one reading), and one whose
fills fall outside them (stamped as made, its clock known to 0.2 ms, the listing asked for
0.5 ms after the last fill and the next fill made 0.5 ms after its answer, a pause counted in
the time: each fill goes on top of its position). Time per fill over the first and over the last 10% of the fills, at
20k and 100k fills: a position keeps what its window holds, so the cost of a fill does not
grow with the fills booked before it, nor with the markets the venue trades.

With --paced, the fills inside the windows are also polled as a live engine polls: 280 polls
0.25 s apart (70 s, past the 60 s a position keeps), each poll and sync timed, the pauses not;
time per fill over the first 10%, the middle 10% and the last 10% of the polls. Back to back,
every fill's 2 s reaches back over every listing its position has; paced, over the last few.

    python bench/bench_fill_booking.py [--repeat 3] [--paced]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PER_POLL = 1000
SYNC_EVERY = 5
MARKETS = (10, 1000)
SIZES = (20_000, 100_000)
PACED_POLLS = 280
PACED_PAUSE = 0.25


def book(vt, vth, fills, markets, inside, sync_every):
    """One run: (seconds per fill over its first and its last tenth, the positions)."""
    e = vt.Engine()
    vth.attach_bench_venue(e, markets, inside)
    polls = fills // PER_POLL
    tenth = max(1, polls // 10)
    marks = []
    for i in range(polls):
        if i in (0, tenth, polls - tenth):
            marks.append(time.perf_counter())
        vth.release_bench_fills(e, PER_POLL)
        if e.poll_fills() != PER_POLL:
            sys.exit("a poll did not book every fill the venue made")
        if sync_every and (i + 1) % sync_every == 0:
            if not inside:  # the fills made a few milliseconds before the listing is asked for, none while
                time.sleep(0.0005)
            e.sync_positions("alpaca")
            if not inside:
                time.sleep(0.0005)
    marks.append(time.perf_counter())
    per_fill = tenth * PER_POLL
    held = sorted((p.market_id, p.size) for p in e.positions())
    del e
    return (marks[1] - marks[0]) / per_fill, (marks[3] - marks[2]) / per_fill, held


def paced(vt, vth, markets, sync_every, polls=PACED_POLLS, pause=PACED_PAUSE):
    """One paced run over the fills inside the windows: seconds per fill over the first, the
    middle and the last tenth of the polls (each poll and its sync timed, not the pause)."""
    e = vt.Engine()
    vth.attach_bench_venue(e, markets, True)
    took = []
    for i in range(polls):
        vth.release_bench_fills(e, PER_POLL)
        start = time.perf_counter()
        if e.poll_fills() != PER_POLL:
            sys.exit("a poll did not book every fill the venue made")
        if sync_every and (i + 1) % sync_every == 0:
            e.sync_positions("alpaca")
        took.append(time.perf_counter() - start)
        time.sleep(pause)
    del e
    tenth = max(1, polls // 10)
    mid = (polls - tenth) // 2
    return tuple(sum(part) / (len(part) * PER_POLL) for part in (took[:tenth], took[mid:mid + tenth], took[-tenth:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--paced", action="store_true", help="also poll 0.25 s apart for 70 s (about 5 minutes)")
    args = parser.parse_args()
    try:
        import _vantrel_testing as vth
    except ImportError:  # the test module comes with the test build
        print("_vantrel_testing is not importable; skipping")
        return
    import _vantrel as vt

    harness.header(f"Fill booking: polls of {PER_POLL:,} fills, a sync every {SYNC_EVERY} polls, against no sync")
    for inside in (True, False):
        where = "inside" if inside else "outside"
        for markets in MARKETS:
            for n in SIZES:
                ours = [book(vt, vth, n, markets, inside, SYNC_EVERY) for _ in range(args.repeat)]
                peer = [book(vt, vth, n, markets, inside, 0) for _ in range(args.repeat)]
                if not inside:  # nothing held back: the syncs leave what the fills left
                    harness.agree("positions with and without syncs", ours[0][2], peer[0][2])
                label = f"{markets} markets, fills {where} the windows"
                harness.report(f"{label}: first 10%", n, min(r[0] for r in ours), min(r[0] for r in peer),
                               "without syncs", unit="per fill")
                harness.report(f"{label}: last 10%", n, min(r[1] for r in ours), min(r[1] for r in peer),
                               "without syncs", unit="per fill")

    if args.paced:
        harness.header(f"Fill booking paced: {PACED_POLLS} polls of {PER_POLL:,} fills {PACED_PAUSE} s apart, "
                       f"fills inside the windows, a sync every {SYNC_EVERY} polls, against no sync")
        for markets in MARKETS:
            ours = paced(vt, vth, markets, SYNC_EVERY)
            peer = paced(vt, vth, markets, 0)
            for part, a, b in zip(("first 10%", "middle 10%", "last 10%"), ours, peer):
                harness.report(f"{markets} markets paced: {part}", PACED_POLLS * PER_POLL, a, b, "without syncs",
                               unit="per fill")


if __name__ == "__main__":
    main()
