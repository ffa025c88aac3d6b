// Python face of the engine's feeds: starting, stopping and restarting named
// feeds, and reading their snapshots, metrics and books.
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

// Forwards its six arguments unchanged and in order, and checks none of them here. (*h) goes
// through EngineHolder::operator*, which dereferences the holder's unique_ptr without a test, so
// this function and the ones below need a holder that owns an engine; a default-constructed or
// moved-from holder has none.
void start_feed(EngineHolder& h, std::string name, std::string feed_type, std::string symbol, std::string url,
                double interval, std::string config_json) {
  (*h).start_feed(name, feed_type, symbol, url, interval, config_json);
}
void stop_feed(EngineHolder& h, std::string name) { (*h).stop_feed(name); }
void stop_feeds(EngineHolder& h) { (*h).stop_feeds(); }
void restart_feed(EngineHolder& h, std::string name) { (*h).restart_feed(name); }
bool is_feed_running(EngineHolder& h, std::string name) { return (*h).is_feed_running(name); }

// An unknown name comes back as an empty optional, not as an exception, so the caller has to test
// for None before reading a field.
std::optional<vt::FeedSnapshot> feed_snapshot(EngineHolder& h, std::string name) { return (*h).feed_snapshot(name); }
// The map is returned by value, so Python gets a dict built from this call's result and not a live
// view: values written later show only in a new call. An unordered_map has no defined order, so
// the order of the dict's entries means nothing.
std::unordered_map<std::string, vt::FeedSnapshot> all_feed_snapshots(EngineHolder& h) {
  return (*h).all_feed_snapshots();
}
std::optional<vt::FeedMetrics> feed_metrics(EngineHolder& h, std::string name) { return (*h).feed_metrics(name); }
std::unordered_map<std::string, vt::FeedMetrics> all_feed_metrics(EngineHolder& h) {
  return (*h).all_feed_metrics();
}
// An age of 0.0 and no age are different answers, and 0.0 is false in Python: callers must test
// `is not None` and not the bare value.
std::optional<double> feed_age(EngineHolder& h, std::string name) { return (*h).feed_age(name); }
std::optional<vt::OrderbookSnapshot> orderbook_snapshot(EngineHolder& h, std::string name) {
  return (*h).orderbook_snapshot(name);
}
// Like the other all_ readers, this hands over the whole map of one engine call, while a loop over
// orderbook_snapshot would read each book at a different moment.
std::unordered_map<std::string, vt::OrderbookSnapshot> all_orderbook_snapshots(EngineHolder& h) {
  return (*h).all_orderbook_snapshots();
}

}  // namespace

// The default values live in this table and not in the C++ functions above. The arg entries pair
// with the parameters after the holder by position, so the two lists have to be changed together.
void add_engine_feed_methods(EngineClass& c) {
  // A call with only a name and a type arrives as symbol "", url "", interval 5.0 and config_json
  // "". This is the one entry here that passes Access::Exclusive; the others take the builder's
  // default access.
  c.method<&start_feed>("start_feed",
                        {arg("name"), arg("feed_type"), arg("symbol", ""), arg("url", ""), arg("interval", 5.0),
                         arg("config_json", "")},
                        "Start a feed by name and type.\n\n"
                        "For new feed types (predictit, manifold, espn, nws, rest_json_path),\n"
                        "pass structured config as JSON via `config_json`. Existing feeds ignore it.",
                        Access::Exclusive)
      .method<&stop_feed>("stop_feed", {arg("name")}, "Stop a single feed by name.")
      .method<&stop_feeds>("stop_feeds", {},
                           "Signal every running feed to stop. Returns at once; `is_feed_running` tells when each\n"
                           "has ended. Feeds may be started again afterwards.")
      .method<&restart_feed>("restart_feed", {arg("name")},
                             "Restart a feed by name. Uses stored config if no new config provided.")
      .method<&is_feed_running>("is_feed_running", {arg("name")}, "Check if a feed is still running.")
      .method<&feed_snapshot>("feed_snapshot", {arg("name")},
                              "The latest values of a feed as a FeedSnapshot (price, bid, ask, volume, timestamp),\n"
                              "or None for a name that is no feed. From start_feed until the feed's first value it\n"
                              "is a snapshot of zeros (price, bid, ask and timestamp 0.0, source ''): read a price\n"
                              "once timestamp is above 0 (or feed_age is not None). The feeds of several\n"
                              "instruments (coinbase, alpaca, robinhood, ibkr) keep one per instrument under the\n"
                              "feed name, a colon and the instrument ('cb:BTC-USD'); the one under the feed name\n"
                              "is a copy of its first configured instrument's.")
      .method<&all_feed_snapshots>("all_feed_snapshots", {},
                                   "Every feed's latest FeedSnapshot, as a dict by feed name (empty without feeds),\n"
                                   "the per-instrument entries ('cb:BTC-USD') included.")
      .method<&feed_metrics>("feed_metrics", {arg("name")}, "Get metrics for a specific feed.")
      .method<&all_feed_metrics>("all_feed_metrics", {}, "Get metrics for all feeds.")
      .method<&feed_age>("feed_age", {arg("name")},
                         "Seconds since a feed's latest value (now minus its snapshot's timestamp), or None\n"
                         "when the feed is unknown or has not written a value yet.")
      .method<&orderbook_snapshot>("orderbook_snapshot", {arg("name")}, "Get the L2 orderbook snapshot for a feed.")
      .method<&all_orderbook_snapshots>("all_orderbook_snapshots", {}, "Get all L2 orderbook snapshots.");
}

}  // namespace vt::py::reg
