"""A REST price feed: start it, watch its snapshot and health, stop it.

The feed polls a JSON endpoint that answers with an object such as
{"price": 101.5, "bid": 101.4, "ask": 101.6, "volume": 12000}.

Run with: python examples/feeds.py --url https://your.host/price [--interval 1] [--rounds 10]
"""
import argparse
import sys
import time

import vantrel as vt


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", required=True, help="JSON endpoint to poll (http or https, a public host)")
    p.add_argument("--name", default="price", help="feed name")
    p.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    p.add_argument("--rounds", type=int, default=10, help="how many times to read the feed")
    args = p.parse_args(argv)

    engine = vt.Engine()
    try:
        engine.start_feed(args.name, "rest", url=args.url, interval=args.interval)
    except ValueError as e:  # a refused URL, for instance one that points to a private network
        print(f"feed refused: {e}")
        return 2
    print(f"started feed {args.name!r} on {args.url} every {args.interval} s")

    for i in range(args.rounds):
        time.sleep(args.interval)
        snap = engine.feed_snapshot(args.name)
        metrics = engine.feed_metrics(args.name)
        age = engine.feed_age(args.name)
        shown = "no data yet" if age is None else f"{snap!r} age={age:.3f}s"
        print(f"round {i + 1}: {shown} | {metrics!r}")
        if metrics.last_error:
            print(f"          last error: {metrics.last_error[:120]}")

    for name, m in engine.all_feed_metrics().items():
        print(f"{name}: updates={m.update_count} errors={m.error_count}")
    engine.stop_feed(args.name)
    while engine.is_feed_running(args.name):
        time.sleep(0.01)
    print(f"stopped: connected={engine.feed_metrics(args.name).is_connected}")
    return 0 if engine.feed_metrics(args.name).update_count > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
