"""A REST price feed: start it, watch its snapshot and health, stop it.

The "rest" feed polls a JSON endpoint that answers with an object holding the price
at its top level, such as {"price": 101.5, "bid": 101.4, "ask": 101.6, "volume": 12000}.
An endpoint with another layout, such as {"data": {"last": 101.5}}, is read by the
"rest_json_path" feed, which takes a path to each value: pass --price-path data.last
(and --bid-path, --ask-path, --volume-path as needed).

Run with: python examples/feeds.py --url https://your.host/price [--interval 1] [--rounds 10]
"""
import argparse
import json
import sys
import time

import vantrel as vt

# Quiet time (no price, no error) after which the answers are taken to lack a price:
# three polls, and at least two seconds for a first answer to arrive.
QUIET_POLLS = 3
QUIET_SECONDS = 2.0


def start(engine, args):
    paths = {"price_path": args.price_path, "bid_path": args.bid_path, "ask_path": args.ask_path,
             "volume_path": args.volume_path}
    if not any(paths.values()):
        engine.start_feed(args.name, "rest", url=args.url, interval=args.interval)
        return "rest"
    config = {"url": args.url, "interval": args.interval, **{k: v for k, v in paths.items() if v}}
    engine.start_feed(args.name, "rest_json_path", config_json=json.dumps(config))
    return "rest_json_path"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", required=True, help="JSON endpoint to poll (http or https, a public host)")
    p.add_argument("--name", default="price", help="feed name")
    p.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    p.add_argument("--rounds", type=int, default=10, help="how many times to read the feed")
    for value in ("price", "bid", "ask", "volume"):
        p.add_argument(f"--{value}-path", help=f"dotted path to the {value} (reads the endpoint as rest_json_path)")
    args = p.parse_args(argv)

    engine = vt.Engine()
    try:
        kind = start(engine, args)
    except ValueError as e:  # a refused URL, for instance one that points to a private network
        print(f"feed refused: {e}")
        return 2
    print(f"started {kind} feed {args.name!r} on {args.url} every {args.interval} s")
    started = time.monotonic()

    for i in range(args.rounds):
        time.sleep(args.interval)
        snap = engine.feed_snapshot(args.name)
        metrics = engine.feed_metrics(args.name)
        age = engine.feed_age(args.name)
        quiet = time.monotonic() - started >= max(QUIET_POLLS * args.interval, QUIET_SECONDS)
        if age is None and metrics.error_count == 0 and quiet:
            # Answers come back without error but never give a price.
            if kind == "rest":
                print(f"no price after {i + 1} rounds and no error: the answers of {args.url} have no number "
                      'in a top-level "price" member, which the "rest" feed reads. For another layout use the '
                      '"rest_json_path" feed: run again with --price-path set to the path of the price in the '
                      "answer (for instance --price-path data.last for {\"data\": {\"last\": 101.5}}).")
            else:
                print(f"no price after {i + 1} rounds and no error: --price-path {args.price_path or '(none)'} "
                      "leads to no positive number in the answers; check the path against one answer.")
            break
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
