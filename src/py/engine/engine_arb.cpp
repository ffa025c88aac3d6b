// Python face of the engine's arbitrage: parity checks and scans over feed data,
// smart routing, and arbitrage execution. The routed order and the executions talk to
// their venues without the interpreter lock; the scans keep it (they ask no venue).
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

// An empty result reaches Python as None, so callers must test for it before reading the
// deviation. For scale: prices of 0.55 and 0.48 add up to 1.03, which is 0.03 away from 1.0 and so
// beyond the default threshold of 0.02.
std::optional<vt::ParityResult> parity_check(EngineHolder& h, std::string market_id, double threshold,
                                             std::optional<std::string> feed_name) {
  return (*h).parity_check(market_id, threshold, feed_name);
}

// The same check for a whole event: the prices of its outcomes are set against 1.0 in place of one
// market's two sides. Outcomes at 0.50, 0.30 and 0.25 sum to 1.05, a deviation of 0.05.
std::optional<vt::ParityResult> event_parity_check(EngineHolder& h, std::string event_id, double threshold) {
  return (*h).event_parity_check(event_id, threshold);
}

// Gets the fee with each route, unlike the other scans in this block, which take one fee_rate for
// the whole call.
std::vector<vt::ArbitrageOpportunity> scan_arbitrage(
    EngineHolder& h, std::string market_id, std::vector<std::tuple<std::string, std::string, double>> market_feed_map,
    double max_liquidity) {
  // Turns Python's plain tuples into the engine's FeedRoute records, one for one: order and
  // duplicates are kept, and an empty list gives an empty set of routes.
  std::vector<vt::Engine::FeedRoute> routes;
  routes.reserve(market_feed_map.size());
  // The loop binds by reference so that the strings can be moved out of the tuples; the list is
  // this call's own copy, so the caller's is untouched. Feed and exchange are both strings and are
  // placed by position, so exchanging them would compile and look up feeds under exchange names.
  for (auto& [feed, exchange, fee] : market_feed_map) routes.push_back({std::move(feed), std::move(exchange), fee});
  return (*h).scan_arbitrage(market_id, routes, max_liquidity);
}

// Finds the edge but places nothing. To act on it, the caller passes the direction and a size to
// execute_event_arb in a separate call, and prices may have moved in between.
std::optional<vt::EventArbitrageOpportunity> scan_event_arb(EngineHolder& h, std::string event_id, double fee_rate) {
  return (*h).scan_event_arb(event_id, fee_rate);
}

// Needs no feed for the NO side, whose ask is derived from the YES bid: a YES bid of 0.60 gives a
// NO ask of 0.40. max_size is 50.0 unless given.
std::optional<vt::ParityArbitrageOpportunity> scan_parity_arb(EngineHolder& h, std::string market_id,
                                                              std::string feed_name, double fee_rate,
                                                              double max_size) {
  return (*h).scan_parity_arb(market_id, feed_name, fee_rate, max_size);
}

// `market_id` is taken (and must be a str) but the latency record has no market field.
std::optional<vt::LatencyArbOpportunity> scan_latency_arb(EngineHolder& h, std::string /*market_id*/,
                                                          std::string ref_feed, std::string market_feed,
                                                          double sensitivity, double min_age_ms, double min_edge,
                                                          double fee_rate) {
  // The reference feed goes before the market feed. Both are strings, and the four numbers after
  // them are all doubles, so an exchange within either group would pass the compiler and change
  // the result.
  return (*h).scan_latency_arb(ref_feed, market_feed, sensitivity, min_age_ms, min_edge, fee_rate);
}

std::string submit_order_smart(EngineHolder& h, Loan<vt::OrderRequest> request,
                               std::optional<std::string> fallback_exchange) {
  // Takes a full copy of the request while the lock is still held, and the lambda reads that copy.
  // submit_order instead reads the loaned object in place; either way no Python object is touched
  // while the lock is released.
  const vt::OrderRequest r = *request;
  return without_gil([&] { return (*h).submit_order_smart(r, fallback_exchange); });
}

// Prices and size are the caller's and are not looked up again here. Buying 10 at 0.45 and selling
// 10 at 0.48 brings 0.30 before fees.
std::tuple<std::string, std::string> execute_arbitrage(EngineHolder& h, std::string market_id,
                                                       std::string buy_exchange, std::string sell_exchange,
                                                       double buy_price, double sell_price, double size,
                                                       std::optional<vt::Side> side,
                                                       std::optional<std::string> token_id, bool neg_risk) {
  // Both legs go out within one release of the lock, so no return to Python comes between the buy
  // and the sell.
  auto [buy, sell] = without_gil([&] {
    return (*h).execute_arbitrage(market_id, buy_exchange, sell_exchange, buy_price, sell_price, size, side, token_id,
                                  neg_risk);
  });
  // The order of the pair is part of the interface: the buy order's id first, the sell order's id
  // second. Callers unpack it by position, and both ids are plain strings.
  return {buy, sell};
}

// direction is text, such as the "buy_all" that the event scan reports, and goes to the engine as
// it came. proportional is true unless Python says otherwise, and with no exchange given the
// optional arrives empty.
std::vector<std::string> execute_event_arb(EngineHolder& h, std::string event_id, std::string direction, double size,
                                           std::optional<std::string> exchange, bool proportional,
                                           std::optional<std::string> token_id, bool neg_risk) {
  return without_gil(
      [&] { return (*h).execute_event_arb(event_id, direction, size, exchange, proportional, token_id, neg_risk); });
}

std::tuple<std::string, std::string> execute_parity_arb(EngineHolder& h, std::string market_id, std::string exchange,
                                                        double yes_price, double no_price, double size,
                                                        std::optional<std::string> token_id, bool neg_risk) {
  auto [yes, no] = without_gil(
      [&] { return (*h).execute_parity_arb(market_id, exchange, yes_price, no_price, size, token_id, neg_risk); });
  // The YES order's id comes first, matching the order of yes_price and no_price in the arguments.
  return {yes, no};
}

}  // namespace

// Adds to the builder that Engine in engine.cpp passes in, and leaves finishing the class to it.
// The default fee_rate of 0.002 is written out separately for the event, parity and latency scans,
// so a new default has to be entered three times.
void add_engine_arb_methods(EngineClass& c) {
  // The names in braces are matched to the parameters after the holder, by position. That is why
  // market_id must stay in the list of scan_latency_arb even though the function ignores it:
  // dropping it would shift the names of those that follow.
  c.method<&parity_check>("parity_check", {arg("market_id"), arg("threshold", 0.02), arg_none("feed_name")},
                          "Check YES/NO price parity for a market using feed data.\n"
                          "Returns a ParityResult with deviation from 1.0.\n"
                          "`feed_name`: optional \xE2\x80\x94 use a specific feed's data instead of scanning all feeds.")
      .method<&event_parity_check>("event_parity_check", {arg("event_id"), arg("threshold", 0.02)},
                                   "Check event parity using feed data for outcome prices.")
      .method<&scan_arbitrage>("scan_arbitrage", {arg("market_id"), arg("market_feed_map"), arg("max_liquidity", 100.0)},
                               "Scan for arbitrage opportunities across exchanges for a given market.\n"
                               "`market_feed_map`: list of (feed_name, exchange_name, fee_rate) tuples.")
      .method<&scan_event_arb>("scan_event_arb", {arg("event_id"), arg("fee_rate", 0.002)},
                               "Scan for event-level arbitrage across all outcomes.\n"
                               "Reads feed data for each registered market in the event.\n\n"
                               "An event without prices to sum returns None: one registered with no markets\n"
                               "(its empty sum would read as a \"buy_all\" edge of 1.0, with nothing to buy).")
      .method<&scan_parity_arb>("scan_parity_arb",
                                {arg("market_id"), arg("feed_name"), arg("fee_rate", 0.002), arg("max_size", 50.0)},
                                "Scan for parity arbitrage on a single exchange.\n"
                                "Reads feed bid/ask, computes no_ask = 1.0 - yes_bid, calls detect fn.")
      .method<&scan_latency_arb>("scan_latency_arb",
                                 {arg("market_id"), arg("ref_feed"), arg("market_feed"), arg("sensitivity", 1.0),
                                  arg("min_age_ms", 500.0), arg("min_edge", 0.02), arg("fee_rate", 0.002)},
                                 "Scan for latency arbitrage using a fast reference feed vs a market feed.")
      .method<&submit_order_smart>("submit_order_smart", {arg("request"), arg_none("fallback_exchange")},
                                   "Submit an order to the exchange with the best price based on feed data.\n"
                                   "For Buy: route to exchange with lowest ask.\n"
                                   "For Sell: route to exchange with highest bid.")
      .method<&execute_arbitrage>("execute_arbitrage",
                                  {arg("market_id"), arg("buy_exchange"), arg("sell_exchange"), arg("buy_price"),
                                   arg("sell_price"), arg("size"), arg_none("side"), arg_none("token_id"),
                                   arg("neg_risk", false)},
                                  "Execute an arbitrage trade: simultaneous buy on one exchange and sell on another.\n"
                                  "\n"
                                  "Both legs go through the risk pipeline. Uses FOK time-in-force.\n"
                                  "If the sell leg fails after the buy succeeds, the buy order is auto-canceled.\n"
                                  "\n"
                                  "Returns (buy_order_id, sell_order_id) on success.")
      .method<&execute_event_arb>("execute_event_arb",
                                  {arg("event_id"), arg("direction"), arg("size"), arg_none("exchange"),
                                   arg("proportional", true), arg_none("token_id"), arg("neg_risk", false)},
                                  "Execute event arbitrage: N-leg atomic execution across all outcomes.\n"
                                  "If any leg fails after partial success, cancel all prior legs.\n"
                                  "Returns list of order IDs.")
      .method<&execute_parity_arb>("execute_parity_arb",
                                   {arg("market_id"), arg("exchange"), arg("yes_price"), arg("no_price"), arg("size"),
                                    arg_none("token_id"), arg("neg_risk", false)},
                                   "Execute parity arbitrage: two FOK buys (YES + NO) on same exchange.\n"
                                   "If second leg fails, auto-cancels first leg.");
}

}  // namespace vt::py::reg
