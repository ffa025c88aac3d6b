// Python face of the market-data collector: its configuration and status records
// and the Collector class. The methods keep the interpreter lock; the polling
// tasks never need it.
#include <cfloat>

#include "collector/collector.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

// Keeps the collector behind a pointer because the binding moves a new value into its Python
// object. The move transfers only the pointer, so the Collector stays at the address where it was
// built. The operator is const but gives mutable access, as constness of the holder does not
// extend to what it points to.
struct CollectorHolder {
  std::unique_ptr<vt::Collector> collector;
  vt::Collector& operator*() const { return *collector; }
};

// Backs the Python constructor, so the parameter order must agree with the argument list
// registered below. Several neighbours share a type, and swapping two of the intervals would still
// compile while storing them in the wrong fields. Values are stored as given, without range
// checks.
vt::CollectorConfig make_config(std::vector<std::string> market_ids, std::string exchange,
                                double orderbook_interval_secs, double trade_poll_interval_secs,
                                double metadata_interval_secs, uint64_t max_book_levels, std::string db_path) {
  vt::CollectorConfig c;
  c.market_ids = std::move(market_ids);
  c.exchange = std::move(exchange);
  c.orderbook_interval_secs = orderbook_interval_secs;
  c.trade_poll_interval_secs = trade_poll_interval_secs;
  c.metadata_interval_secs = metadata_interval_secs;
  c.max_book_levels = max_book_levels;
  c.db_path = std::move(db_path);
  return c;
}

// Takes the configuration by value and moves it into the new Collector. An exception from the
// Collector's constructor surfaces before a Python object has been allocated.
CollectorHolder make_collector(vt::CollectorConfig config) {
  return CollectorHolder{std::make_unique<vt::Collector>(std::move(config))};
}

// These wrappers are free functions with the holder as first parameter, the form MethodFn treats
// as a method: the holder becomes self and the remaining parameters come from Python.
void start(CollectorHolder& h) { (*h).start(); }
void stop(CollectorHolder& h) { (*h).stop(); }
vt::CollectorStatus status(CollectorHolder& h) { return (*h).status(); }
// The age is in seconds, and the registered default of 86400.0 is 24 hours.
uint64_t purge(CollectorHolder& h, double max_age_secs) { return (*h).purge(max_age_secs); }

void record_orderbook(CollectorHolder& h, std::string market_id, std::string exchange, std::string bids_json,
                      std::string asks_json, double best_bid, double best_ask, double mid_price, double spread,
                      double timestamp) {
  (*h).record_orderbook(market_id, exchange, bids_json, asks_json, best_bid, best_ask, mid_price, spread, timestamp);
}

// The JSON text is handed on unparsed, and the count returned by the collector becomes the Python
// result.
uint64_t record_trades(CollectorHolder& h, std::string trades_json, std::string market_id, std::string exchange) {
  return (*h).record_trades(trades_json, market_id, exchange);
}

std::string query_trades(CollectorHolder& h, std::string market_id, double start_ts, double end_ts, uint32_t limit) {
  return (*h).query_trades(market_id, start_ts, end_ts, limit);
}

std::string query_orderbooks(CollectorHolder& h, std::string market_id, double start_ts, double end_ts,
                             uint32_t limit) {
  return (*h).query_orderbooks(market_id, start_ts, end_ts, limit);
}

std::optional<std::string> query_metadata(CollectorHolder& h, std::string market_id) {
  return (*h).query_metadata(market_id);
}

}  // namespace

// Runs the three builders in turn. Each is a temporary that lives until its finish() has added the
// type to the module, and the names are string literals because the types keep pointers to them.
void collector(Module& m) {
  using C = vt::CollectorConfig;
  // Only market_ids has no default, so CollectorConfig(["a"]) polls order books every 5 seconds,
  // trades every 10 and metadata every 300. The cast on the zero gives the default the same type
  // as the uint64_t parameter. The fields are writable, and assigning one does not pass through
  // make_config again.
  Class<C>("CollectorConfig",
           "Configuration for the market data collector.\n\n"
           "Defaults shown as ... in the signature: exchange \"polymarket\", db_path \"collector.db\".")
      .ctor<&make_config>({arg("market_ids"), arg("exchange", "polymarket", "..."),
                           arg("orderbook_interval_secs", 5.0), arg("trade_poll_interval_secs", 10.0),
                           arg("metadata_interval_secs", 300.0), arg("max_book_levels", uint64_t(0)),
                           arg("db_path", "collector.db", "...")})
      .field_rw<&C::market_ids>("market_ids")
      .field_rw<&C::exchange>("exchange")
      .field_rw<&C::orderbook_interval_secs>("orderbook_interval_secs")
      .field_rw<&C::trade_poll_interval_secs>("trade_poll_interval_secs")
      .field_rw<&C::metadata_interval_secs>("metadata_interval_secs")
      .field_rw<&C::max_book_levels>("max_book_levels")
      .field_rw<&C::db_path>("db_path")
      .repr<&C::repr>()
      .finish(m);

  using S = vt::CollectorStatus;
  // Has no constructor, so Python code gets these from Collector.status(). That returns by value,
  // so an object is a snapshot: its numbers don't move on, and a fresh call is needed for newer
  // ones.
  Class<S>("CollectorStatus", "Runtime status of the collector.")
      .field<&S::is_running>("is_running")
      .field<&S::uptime_secs>("uptime_secs")
      .field<&S::ob_snapshots_total>("ob_snapshots_total")
      .field<&S::trades_total>("trades_total")
      .field<&S::metadata_updates_total>("metadata_updates_total")
      .field<&S::errors_total>("errors_total")
      .field<&S::last_error>("last_error")
      .field<&S::markets_active>("markets_active")
      .field<&S::db_size_bytes>("db_size_bytes")
      .repr<&S::repr>()
      .finish(m);

  // start and stop ask for an exclusive borrow, so they can't overlap another borrow of the same
  // object, while the other methods use the shared default, including those that write or delete
  // rows. Methods with an empty list are registered as taking no arguments. query_trades("m") runs
  // with start_ts 0.0, end_ts DBL_MAX and limit 1000, so a caller who wants more than 1000 rows
  // must pass a limit.
  Class<CollectorHolder>("Collector", "Market data collector: captures orderbooks, trades, and metadata to SQLite.")
      .ctor<&make_collector>({arg("config")})
      .method<&start>("start", {}, "Start the collector daemon (spawns async loops for each market).",
                      Access::Exclusive)
      .method<&stop>("stop", {}, "Stop the collector daemon.", Access::Exclusive)
      .method<&status>("status", {}, "Get current collector status.")
      .method<&purge>("purge", {arg("max_age_secs", 86400.0)},
                      "Purge data older than max_age_secs. Returns total rows deleted.")
      .method<&record_orderbook>("record_orderbook",
                                 {arg("market_id"), arg("exchange"), arg("bids_json"), arg("asks_json"),
                                  arg("best_bid"), arg("best_ask"), arg("mid_price"), arg("spread"),
                                  arg("timestamp")},
                                 "Direct insert of an orderbook snapshot (pipeline mode).")
      .method<&record_trades>("record_trades", {arg("trades_json"), arg("market_id"), arg("exchange")},
                              "Batch insert trade records (pipeline mode). trades_json is a JSON array.")
      .method<&query_trades>("query_trades",
                             {arg("market_id"), arg("start_ts", 0.0), arg("end_ts", DBL_MAX, "..."),
                              arg("limit", uint32_t(1000))},
                             "Query market trades.\n\n"
                             "end_ts defaults to the largest float (shown as ...): no upper bound.")
      .method<&query_orderbooks>("query_orderbooks",
                                 {arg("market_id"), arg("start_ts", 0.0), arg("end_ts", DBL_MAX, "..."),
                                  arg("limit", uint32_t(1000))},
                                 "Query orderbook snapshots.\n\n"
                                 "end_ts defaults to the largest float (shown as ...): no upper bound.")
      .method<&query_metadata>("query_metadata", {arg("market_id")}, "Query market metadata as JSON string.")
      .finish(m);
}

}  // namespace vt::py::reg
