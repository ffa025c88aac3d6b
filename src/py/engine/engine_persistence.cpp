// Python face of the engine's persistence: runs, feed ticks and state recovery.
#include <tuple>

#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

using TickTuple = std::tuple<std::string, double, double, double, double, std::string, double>;

// Asks the engine and not the configuration, so a `db_path` that was given but could not be opened
// still reads as false.
bool has_persistence(EngineHolder& h) { return (*h).has_persistence(); }
// The optional keeps "no store" apart from a run id that is merely an empty string.
std::optional<std::string> db_run_id(EngineHolder& h) { return (*h).db_run_id(); }
void start_run(EngineHolder& h, std::string strategy_name) { (*h).start_run(strategy_name); }
void end_run(EngineHolder& h) { (*h).end_run(); }
// The caller names only the feed and the market and passes no price: the values of the tick have
// to come from the engine's own state for that feed. The bool is the engine's answer, passed on as
// it is; a false raises nothing here.
bool record_tick(EngineHolder& h, std::string feed_name, std::string market_id) {
  return (*h).record_tick(feed_name, market_id);
}

// Turns the engine's rows into plain tuples, so that Python needs no class for a stored tick. The
// bounds and the limit go to the engine untouched; a range without rows gives an empty list.
// TickTuple has no place for the market_id that record_tick takes, so it cannot be read back
// through this call.
std::vector<TickTuple> query_ticks(EngineHolder& h, std::string feed_name, double start_ts, double end_ts,
                                   uint32_t limit) {
  // The rows belong to this call alone, which is what allows the loop below to move strings out of
  // them.
  std::vector<vt::FeedTickRow> rows = (*h).query_ticks(feed_name, start_ts, end_ts, limit);
  std::vector<TickTuple> out;
  // The output has exactly one tuple per row, so a single allocation is enough.
  out.reserve(rows.size());
  // The reference must stay non-const: with a const one the std::move calls would still compile
  // but copy both strings. The order must follow TickTuple. Price, bid, ask and volume are four
  // doubles side by side, so a swap would compile unnoticed. A row with price 0.52, bid 0.51, ask
  // 0.53 and volume 1000 becomes (feed, 0.52, 0.51, 0.53, 1000.0, source, timestamp).
  for (auto& r : rows)
    out.emplace_back(std::move(r.feed_name), r.price, r.bid, r.ask, r.volume_24h, std::move(r.source), r.timestamp);
  return out;
}

uint64_t tick_count(EngineHolder& h, std::string feed_name) { return (*h).tick_count(feed_name); }
// Takes an age and not a point in time, unlike the two bounds of query_ticks: 86400.0 asks for the
// ticks older than one day to go.
uint64_t purge_old_ticks(EngineHolder& h, double max_age_secs) { return (*h).purge_old_ticks(max_age_secs); }
// Only a count comes back; the rebuilt positions themselves are read through the engine's other
// methods.
uint32_t recover_state(EngineHolder& h) { return (*h).recover_state(); }
// This and db_open_orders are two separate engine calls, so an order may change state between
// them. A caller that needs ids and details that agree should take both from one db_open_orders
// result.
std::vector<std::string> db_open_order_ids(EngineHolder& h) { return (*h).db_open_order_ids(); }
std::vector<vt::Order> db_open_orders(EngineHolder& h) { return (*h).db_open_orders(); }

}  // namespace

// Adds this group to the builder that the other engine files extend too. None of the entries here
// passes an Access value, so they run with the builder's default, recover_state and
// purge_old_ticks included.
void add_engine_persistence_methods(EngineClass& c) {
  // The only default value in this chain is the limit of query_ticks, written as uint32_t(10000)
  // so that its type equals that of the C++ parameter; a caller who expects more than 10000 rows
  // has to pass a larger limit.
  c.method<&has_persistence>("has_persistence", {},
                             "Whether the engine journals to a store (a `db_path` was given and opened). False\n"
                             "without a `db_path`, and when its store could not be opened: one held by\n"
                             "another engine (a second engine or process on the same `db_path`), or\n"
                             "damaged; such an engine logged ERROR \"failed to open database, running\n"
                             "without persistence\" and keeps no journal.")
      .method<&db_run_id>("db_run_id", {},
                          "The run id that this engine's journal rows carry, or None without a store.")
      .method<&start_run>("start_run", {arg("strategy_name")},
                          "Record the start of this run in strategy_runs, under `strategy_name` and the\n"
                          "registered venues. Without a store it does nothing; store failures are logged.")
      .method<&end_run>("end_run", {},
                        "Record the end of this run in strategy_runs (the engine's release does it too).")
      .method<&record_tick>("record_tick", {arg("feed_name"), arg("market_id")},
                            "Record a feed tick to the database for historical storage.\n"
                            "Call periodically to build tick history for replay/analysis.")
      .method<&query_ticks>("query_ticks",
                            {arg("feed_name"), arg("start_ts"), arg("end_ts"), arg("limit", uint32_t(10000))},
                            "Query historical ticks for a feed within a time range.\n"
                            "Returns list of (feed_name, price, bid, ask, volume, source, timestamp) tuples.")
      .method<&tick_count>("tick_count", {arg("feed_name")}, "Count of stored ticks for a feed.")
      .method<&purge_old_ticks>("purge_old_ticks", {arg("max_age_secs")},
                                "Purge ticks older than max_age_secs. Returns number of rows deleted.")
      .method<&recover_state>("recover_state", {},
                              "Rebuild positions from the store: the latest position snapshot plus the position\n"
                              "listings and fills journalled since, in journal order (fill ids then never booked\n"
                              "again); refills `recent_fills`.\n"
                              "Orders are not restored; an order whose answer never came (a New row) is looked up\n"
                              "at its venue once no request for it can still arrive, where the venue offers it\n"
                              "(found: listed under its venue id; never placed: ended). Returns the number of\n"
                              "positions held afterwards.")
      .method<&db_open_order_ids>("db_open_order_ids", {},
                                  "Ids of the orders whose latest journalled state is still open (new, submitted,\n"
                                  "accepted, partially filled); empty without a store. Every order is journalled\n"
                                  "before its request leaves, so after a crash at any instant every order a venue\n"
                                  "may hold is listed: under its venue id, or, when the process ended before the\n"
                                  "venue's answer was recorded, under its provisional id (db_open_orders() gives\n"
                                  "its venue and market; its venue id is unknown).")
      .method<&db_open_orders>("db_open_orders", {},
                               "The orders db_open_order_ids() lists, as the journal last recorded them (Order\n"
                               "copies: id, venue, market, sides, price, sizes, status). Status New marks an\n"
                               "order whose venue never answered, listed under its provisional id (the client id\n"
                               "it went out with), with its venue (exchange) and market. Where its venue looks it\n"
                               "up (README, Recovery), poll_fills, recover_state or a cancel does once no request\n"
                               "for it can still arrive: found, it is listed under its venue id; never placed, it\n"
                               "ends. On Kalshi, cancel(order.id) finds it at its venue by that client id and cancels\n"
                               "it, or ends the row once no request for it can still arrive. One its venue cannot\n"
                               "look up is reached on Polymarket and Limitless (an earlier run's row journalled\n"
                               "without what its order was signed as) by cancel_market(order.market_id), on\n"
                               "Coinbase and Robinhood by cancel_all() (README, Recovery). The others go to\n"
                               "cancel(id).\n"
                               "Empty without a store.");
}

}  // namespace vt::py::reg
