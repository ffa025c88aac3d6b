// The engine's arbitrage: parity checks and arbitrage scans over the feeds'
// latest snapshots, smart routing of one order to the venue quoting best, and
// the execution of cross-venue, event and parity arbitrage as FOK legs sent one
// after another through the shared submit path, with the legs already placed
// rolled back when a later one fails.
#include <algorithm>
#include <cmath>
#include <exception>

#include "engine/engine.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt {

namespace {

constexpr const char* kTarget = "_vantrel::engine";

// Both sides quoted: bid and ask strictly positive (a NaN fails).
bool usable_quote(const FeedSnapshot& s) { return s.bid > 0.0 && s.ask > 0.0; }

double mid(const FeedSnapshot& s) { return (s.bid + s.ask) * 0.5; }

// An arbitrage leg: a FOK limit order, never post-only.
OrderRequest leg_request(const std::string& market_id, Side side, OrderSide order_side, double size, double price,
                         const std::optional<std::string>& token_id, bool neg_risk) {
  OrderRequest r;
  r.market_id = market_id;
  r.token_id = token_id;
  r.size = size;
  r.price = price;
  r.order_side = order_side;
  r.order_type = OrderType::Limit;
  r.post_only = false;
  r.neg_risk = neg_risk;
  r.side = side;
  r.time_in_force = TimeInForce::FOK;
  return r;
}

// The text of the exception being handled, as Python will show it.
std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return python_exception_text(e);
  } catch (...) {
    return "PanicException: unknown failure";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Feeds and venues

const std::string* Engine::venue_of_feed(const std::string& feed_name) const {
  // Two different names that both begin the feed name differ in length.
  const std::string* best = nullptr;
  for (auto& [name, b] : exchanges_)
    if (feed_name.compare(0, name.size(), name) == 0 && (!best || name.size() > best->size())) best = &name;
  return best;
}

std::string Engine::exchange_for_feed(const std::string& feed_name) const {
  const std::string* venue = venue_of_feed(feed_name);
  return venue ? *venue : primary_exchange_;
}

std::vector<std::string> Engine::feeds_of_market(const SnapshotMap& snapshots, const std::string& market_id) const {
  std::vector<std::pair<int, std::string>> ranked;
  if (market_id.empty()) return {};
  for (auto& [name, snap] : snapshots) {
    if (name == market_id) {
      ranked.emplace_back(0, name);
    } else if (name.find(market_id) != std::string::npos) {
      ranked.emplace_back(1, name);
    } else if (feed_manager_) {
      auto config = feed_manager_->stored_config(name);
      if (config && feeds::follows_market(*config, market_id)) ranked.emplace_back(2, name);
    }
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.second));
  return out;
}

std::optional<double> Engine::outcome_price(const SnapshotMap& snapshots, const std::string& market_id) const {
  auto feeds = feeds_of_market(snapshots, market_id);
  if (feeds.empty()) return std::nullopt;
  const FeedSnapshot& s = snapshots.at(feeds.front());
  return usable_quote(s) ? mid(s) : s.price;
}

void Engine::put_feed_snapshot(const std::string& name, const FeedSnapshot& snapshot) {
  if (!feed_manager_) {
    try {
      feed_manager_ = std::make_unique<feeds::FeedManager>();
    } catch (const std::exception& e) {
      throw RuntimeError(std::string("failed to start feed manager: ") + e.what());
    }
  }
  feed_manager_->put_snapshot(name, snapshot);
}

// ---------------------------------------------------------------------------
// Parity checks

std::optional<ParityResult> Engine::parity_check(const std::string& market_id, double threshold,
                                                 const std::optional<std::string>& feed_name) const {
  if (!feed_manager_) return std::nullopt;
  auto from_feed = [&](const std::string& name, const FeedSnapshot& s) {
    const double m = mid(s);
    return check_parity(market_id, exchange_for_feed(name), m, 1.0 - m, threshold);
  };
  if (feed_name) {
    // The caller names the feed that quotes this market.
    auto s = feed_manager_->snapshot(*feed_name);
    if (!s || !usable_quote(*s)) return std::nullopt;
    return from_feed(*feed_name, *s);
  }
  // Only a feed of this market may speak for it; another market's quote says
  // nothing about this one's parity.
  const SnapshotMap snapshots = feed_manager_->all_snapshots();
  for (const std::string& name : feeds_of_market(snapshots, market_id)) {
    const FeedSnapshot& s = snapshots.at(name);
    if (usable_quote(s)) return from_feed(name, s);
  }
  // No quote: the entry prices of held YES and NO positions.
  std::optional<Position> yes, no;
  for (Position& p : positions_->positions()) {
    if (p.market_id != market_id) continue;
    if (p.side == Side::Yes && !yes) yes = std::move(p);
    else if (p.side == Side::No && !no) no = std::move(p);
  }
  if (yes && no && yes->avg_entry_price > 0.0 && no->avg_entry_price > 0.0)
    return check_parity(market_id, yes->exchange, yes->avg_entry_price, no->avg_entry_price, threshold);
  return std::nullopt;
}

std::optional<ParityResult> Engine::event_parity_check(const std::string& event_id, double threshold) const {
  auto ev = event_markets_.find(event_id);
  if (ev == event_markets_.end()) return std::nullopt;
  const SnapshotMap snapshots = all_feed_snapshots();
  std::vector<double> prices;
  prices.reserve(ev->second.size());
  bool any_positive = false, all_finite = true;
  for (const std::string& m : ev->second) {
    double p = outcome_price(snapshots, m).value_or(0.0);
    if (p > 0.0 || std::isnan(p)) any_positive = true;
    if (!std::isfinite(p)) all_finite = false;
    prices.push_back(p);
  }
  if (!any_positive) return std::nullopt;
  ParityResult r;
  r.market_id = event_id;
  r.exchange = primary_exchange_;
  if (!all_finite) {
    r.yes_price = r.no_price = r.deviation = std::nan("");
    r.is_violation = false;
    return r;
  }
  double sum = 0.0;
  for (double p : prices) sum += p;
  r.yes_price = sum;
  r.no_price = 1.0 - sum;
  r.deviation = std::fabs(sum - 1.0);
  r.is_violation = r.deviation > threshold;
  return r;
}

// ---------------------------------------------------------------------------
// Arbitrage scans

std::vector<ArbitrageOpportunity> Engine::scan_arbitrage(const std::string& market_id,
                                                         const std::vector<FeedRoute>& market_feed_map,
                                                         double max_liquidity) const {
  std::vector<ArbitrageOpportunity> out;
  if (market_feed_map.empty()) return out;
  const SnapshotMap snapshots = all_feed_snapshots();
  if (snapshots.empty()) return out;
  std::vector<ArbQuote> quotes;
  for (const FeedRoute& r : market_feed_map) {
    auto it = snapshots.find(r.feed_name);
    if (it == snapshots.end() || !usable_quote(it->second)) continue;
    quotes.push_back(ArbQuote{r.exchange, it->second.bid, it->second.ask, r.fee_rate});
  }
  for (size_t i = 0; i < quotes.size(); ++i)
    for (size_t j = i + 1; j < quotes.size(); ++j)
      if (auto o = detect_cross_exchange_arbitrage(market_id, quotes[i], quotes[j], max_liquidity))
        out.push_back(std::move(*o));
  return out;
}

std::optional<EventArbitrageOpportunity> Engine::scan_event_arb(const std::string& event_id, double fee_rate) const {
  auto ev = event_markets_.find(event_id);
  if (ev == event_markets_.end()) return std::nullopt;
  const SnapshotMap snapshots = all_feed_snapshots();
  std::vector<double> prices;
  prices.reserve(ev->second.size());
  for (const std::string& m : ev->second) {
    auto p = outcome_price(snapshots, m);
    if (!p || *p <= 0.0) return std::nullopt;  // an unpriced outcome: no sum to trade on
    prices.push_back(*p);
  }
  // An event without markets gives no prices and so no opportunity.
  return detect_event_arbitrage(event_id, primary_exchange_, prices, fee_rate);
}

std::optional<ParityArbitrageOpportunity> Engine::scan_parity_arb(const std::string& market_id,
                                                                  const std::string& feed_name, double fee_rate,
                                                                  double max_size) const {
  auto s = feed_snapshot(feed_name);
  if (!s || s->bid <= 0.0 || s->ask <= 0.0) return std::nullopt;
  // The feed quotes YES; buying NO costs one minus the YES bid.
  return detect_parity_arbitrage(market_id, exchange_for_feed(feed_name), s->ask, 1.0 - s->bid, fee_rate, max_size);
}

std::optional<LatencyArbOpportunity> Engine::scan_latency_arb(const std::string& ref_feed,
                                                              const std::string& market_feed, double sensitivity,
                                                              double min_age_ms, double min_edge,
                                                              double fee_rate) const {
  if (!feed_manager_) return std::nullopt;
  auto ref = feed_manager_->snapshot(ref_feed);
  if (!ref) return std::nullopt;
  auto market = feed_manager_->snapshot(market_feed);
  if (!market || market->bid <= 0.0 || market->ask <= 0.0) return std::nullopt;
  const double staleness_ms = market->timestamp > 0.0 ? (clock::now_secs() - market->timestamp) * 1000.0 : 0.0;
  const double ref_base = ref->bid > 0.0 ? ref->bid : ref->price;
  return detect_latency_arbitrage(ref->price, ref_base, market->bid, market->ask, staleness_ms, sensitivity,
                                  min_age_ms, min_edge, fee_rate);
}

// ---------------------------------------------------------------------------
// Smart routing

std::string Engine::submit_order_smart(const OrderRequest& request,
                                       const std::optional<std::string>& fallback_exchange) {
  JournalCall journal(*this);
  const std::string fallback = fallback_exchange ? *fallback_exchange : primary_exchange_;
  const bool selling = request.order_side == OrderSide::Sell;

  // Candidates: feeds that begin with a registered venue's name and quote the side
  // the order takes. When some of them belong to the order's market, only those
  // count: a quote of another market says nothing about where this one is best.
  struct Candidate {
    std::string feed;
    std::string exchange;
    double price;
    bool of_market;
  };
  std::vector<Candidate> candidates;
  const SnapshotMap snapshots = all_feed_snapshots();
  std::vector<std::string> market_feeds = feeds_of_market(snapshots, request.market_id);
  for (auto& [feed, snap] : snapshots) {
    const std::string* venue = venue_of_feed(feed);
    if (!venue) continue;
    const double price = selling ? snap.bid : snap.ask;
    if (!(price > 0.0)) continue;
    bool of_market = std::find(market_feeds.begin(), market_feeds.end(), feed) != market_feeds.end();
    candidates.push_back(Candidate{feed, *venue, price, of_market});
  }
  if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.of_market; }))
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const Candidate& c) { return !c.of_market; }),
                     candidates.end());
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.feed < b.feed; });
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates)
    if (!best || (selling ? c.price > best->price : c.price < best->price)) best = &c;

  const std::string target = best ? best->exchange : fallback;
  if (best)
    VT_INFO(kTarget, "smart routing", log::kv("target", target), log::kv("best_price", best->price),
            log::disp("side", name(request.order_side)));
  else
    VT_INFO(kTarget, "smart routing", log::kv("target", target), log::disp("best_price", "none"),
            log::disp("side", name(request.order_side)));

  try {
    return submit_request(request, target);
  } catch (...) {
    // A venue whose answer left the order's outcome unknown may hold it: none goes
    // elsewhere (the identical order would be a second one).
    bool unknown = false;
    try {
      throw;
    } catch (const EngineError& e) {
      unknown = e.outcome_unknown;
    } catch (...) {
    }
    if (target == fallback || unknown) throw;
    VT_WARN(kTarget, "smart routing failed, falling back", log::kv("target", target), log::kv("fallback", fallback),
            log::kv("error", current_error_text()));
  }
  return submit_request(request, fallback);
}

// ---------------------------------------------------------------------------
// Arbitrage execution

bool Engine::roll_back_leg(const std::string& exchange, const std::string& order_id, const char* reason) {
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end()) return false;
  try {
    it->second.as_exchange().cancel_order(order_id);
  } catch (...) {
    // The venue did not confirm: the leg may have filled or may still rest there,
    // so the engine keeps it as it is until the venue's fills or a cancel settle it.
    VT_WARN(kTarget, "arb rollback cancel not confirmed, leg kept open", log::kv("order_id", order_id),
            log::kv("exchange", exchange), log::kv("error", current_error_text()));
    return false;
  }
  if (orders_.mark_canceled(exchange, order_id, reason)) {
    if (auto o = orders_.get(exchange, order_id)) {
      if (o->order_type != OrderType::Market)
        risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
      journal_order("order_arb_rollback", *o);
    }
  }
  return true;
}

std::pair<std::string, std::string> Engine::execute_arbitrage(const std::string& market_id,
                                                              const std::string& buy_exchange,
                                                              const std::string& sell_exchange, double buy_price,
                                                              double sell_price, double size, std::optional<Side> side,
                                                              const std::optional<std::string>& token_id,
                                                              bool neg_risk) {
  JournalCall journal(*this);
  const Side s = side.value_or(Side::Yes);
  const OrderRequest buy = leg_request(market_id, s, OrderSide::Buy, size, buy_price, token_id, neg_risk);
  const OrderRequest sell = leg_request(market_id, s, OrderSide::Sell, size, sell_price, token_id, neg_risk);
  check_size_for(buy_exchange, size);  // both legs' venues take the size, or no leg goes
  check_size_for(sell_exchange, size);
  const std::string buy_id = submit_request(buy, buy_exchange);
  std::string sell_id;
  try {
    sell_id = submit_request(sell, sell_exchange);
  } catch (...) {
    VT_WARN(kTarget, "arb sell leg failed, auto-canceling buy leg", log::kv("market", market_id),
            log::kv("buy_id", buy_id), log::kv("error", current_error_text()));
    roll_back_leg(buy_exchange, buy_id, "arb_sell_failed");
    throw;
  }
  VT_INFO(kTarget, "arbitrage executed", log::kv("market", market_id), log::kv("buy_exchange", buy_exchange),
          log::kv("sell_exchange", sell_exchange), log::kv("buy_price", buy_price), log::kv("sell_price", sell_price),
          log::kv("size", size));
  return {buy_id, sell_id};
}

std::vector<std::string> Engine::execute_event_arb(const std::string& event_id, const std::string& direction,
                                                   double size, const std::optional<std::string>& exchange,
                                                   bool proportional, const std::optional<std::string>& token_id,
                                                   bool neg_risk) {
  JournalCall journal(*this);
  auto ev = event_markets_.find(event_id);
  if (ev == event_markets_.end()) throw ValueError("unknown event: " + event_id);
  const std::vector<std::string>& markets = ev->second;
  const std::string venue = exchange ? *exchange : primary_exchange_;

  const SnapshotMap snapshots = all_feed_snapshots();
  std::vector<double> prices;
  prices.reserve(markets.size());
  for (const std::string& m : markets) prices.push_back(outcome_price(snapshots, m).value_or(0.5));

  const bool buy_all = direction == "buy_all";
  if (!buy_all && direction != "sell_all") throw ValueError("direction must be 'buy_all' or 'sell_all'");

  // Proportional legs weigh each outcome by the inverse of its price, floored at
  // 0.01 (an unpriced or NaN outcome weighs 100).
  auto floored = [](double p) { return p > 0.01 ? p : 0.01; };
  double total_weight = 0.0;
  for (double q : prices) total_weight += 1.0 / floored(q);

  std::vector<OrderRequest> legs;
  legs.reserve(markets.size());
  for (size_t i = 0; i < markets.size(); ++i) {
    const double p = prices[i];
    double leg_size = size;
    if (proportional && p > 0.0) {
      const double share = 1.0 / floored(p) / total_weight * size;
      // At least one unit per leg; a NaN size stays NaN for the risk check to refuse.
      leg_size = (share < 1.0) ? 1.0 : share;
    }
    const double price = buy_all ? (p < 0.99 ? p : 0.99) : (p > 0.01 ? p : 0.01);
    legs.push_back(leg_request(markets[i], Side::Yes, buy_all ? OrderSide::Buy : OrderSide::Sell, leg_size, price,
                               token_id, neg_risk));
  }

  // Every leg's size is one the venue takes, or no leg goes.
  for (size_t i = 0; i < legs.size(); ++i) {
    try {
      check_size_for(venue, legs[i].size);
    } catch (const ValueError& e) {
      throw ValueError("event arb leg " + std::to_string(i) + " (" + markets[i] + "): " + e.what());
    }
  }
  std::vector<std::string> placed;
  placed.reserve(legs.size());
  for (size_t i = 0; i < legs.size(); ++i) {
    try {
      placed.push_back(submit_request(legs[i], venue));
    } catch (...) {
      VT_WARN(kTarget, "event arb leg failed, rolling back " + std::to_string(placed.size()) + " prior legs",
              log::kv("event", event_id), log::kv("leg", static_cast<unsigned long long>(i)),
              log::kv("error", current_error_text()));
      for (const std::string& id : placed) roll_back_leg(venue, id, "event_arb_rollback");
      throw;
    }
  }
  VT_INFO(kTarget, "event arbitrage executed", log::kv("event", event_id), log::kv("direction", direction),
          log::kv("legs", static_cast<unsigned long long>(placed.size())));
  return placed;
}

std::pair<std::string, std::string> Engine::execute_parity_arb(const std::string& market_id,
                                                               const std::string& exchange, double yes_price,
                                                               double no_price, double size,
                                                               const std::optional<std::string>& token_id,
                                                               bool neg_risk) {
  JournalCall journal(*this);
  const OrderRequest yes = leg_request(market_id, Side::Yes, OrderSide::Buy, size, yes_price, token_id, neg_risk);
  const OrderRequest no = leg_request(market_id, Side::No, OrderSide::Buy, size, no_price, token_id, neg_risk);
  check_size_for(exchange, size);
  const std::string yes_id = submit_request(yes, exchange);
  std::string no_id;
  try {
    no_id = submit_request(no, exchange);
  } catch (...) {
    VT_WARN(kTarget, "parity arb NO leg failed, auto-canceling YES leg", log::kv("market", market_id),
            log::kv("yes_id", yes_id), log::kv("error", current_error_text()));
    roll_back_leg(exchange, yes_id, "parity_arb_no_failed");
    throw;
  }
  VT_INFO(kTarget, "parity arbitrage executed", log::kv("market", market_id), log::kv("exchange", exchange),
          log::kv("yes_price", yes_price), log::kv("no_price", no_price), log::kv("size", size));
  return {yes_id, no_id};
}

}  // namespace vt
