// The engine's arbitrage: parity checks and arbitrage scans over the feeds'
// latest snapshots, smart routing of one order to the venue quoting best, and
// the execution of cross-venue, event and parity arbitrage as FOK legs sent one
// after another through the shared submit path, each read as its venue decided it,
// with the legs already placed rolled back when a later one fails.
#include <algorithm>
#include <cmath>
#include <exception>

#include "engine/engine.h"
#include "exchanges/alpaca/orders.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/numtext.h"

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

// The text of a failure, as Python will show it.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return python_exception_text(e);
  } catch (...) {
    return "PanicException: unknown failure";
  }
}

// The text of the exception being handled.
std::string current_error_text() { return failure_text(std::current_exception()); }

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
//
// Each leg is a FOK order. What its venue did with it is read from its answer (Kalshi's
// counts, Polymarket's "matched"/"unmatched", Hyperliquid's "filled", Alpaca's status), or
// else from one look-up of the order at a live venue that finds an order by what it was sent
// under. A leg the venue killed, or ended short of its size, fails the call as a refused leg
// does. A leg neither says ended counts as placed: its venue has not decided it yet.

namespace {

// "Buy 2 Yes of KXRAIN-26DEC16", and ", token <id>" for a leg that trades a token of its own.
std::string leg_terms(const OrderRequest& r) {
  std::string text = std::string(name(r.order_side)) + " " + num::display(r.size) + " " + name(r.side) + " of " +
                     r.market_id;
  if (r.token_id && *r.token_id != r.market_id) text += ", token " + *r.token_id;
  return text;
}

// Raises the failing leg's error, of its own type, naming the legs placed before it that
// the rollback could not undo, for the caller to unwind.
[[noreturn]] void raise_leg_failure(const std::exception_ptr& failure, const std::vector<std::string>& undone) {
  if (undone.empty()) std::rethrow_exception(failure);
  std::string legs;
  for (const std::string& u : undone) legs += (legs.empty() ? "" : "; ") + u;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    throw Error(e.kind, std::string(e.what()) + "; placed legs a cancel could not undo (unwind them): " + legs);
  }
}

}  // namespace

Engine::ArbLeg Engine::place_leg(const OrderRequest& request, const std::string& exchange, std::string label) {
  ArbLeg leg;
  leg.label = std::move(label);
  leg.exchange = exchange;
  leg.placed = submit_placed(request, exchange);
  leg.ended = leg.placed.ended;
  leg.filled = leg.placed.filled;
  if (leg.ended && leg.filled) return leg;
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end() || !it->second.is_live() || !it->second.as_exchange().looks_up_unanswered()) return leg;
  // The answer did not say what became of it: its venue is asked, by what it was sent under.
  Order asked = Order::from_request(leg.placed.sent, exchange);
  asked.id = leg.placed.provisional_id;
  try {
    const UnansweredLookup found = it->second.as_exchange().lookup_unanswered(asked);
    if (found.order_id && !found.open) {
      leg.ended = true;
      // A venue that lists it filled without its count filled it whole.
      leg.filled = found.reason == "filled" ? std::max(found.filled, leg.placed.sent.size) : found.filled;
    }
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "arbitrage leg's outcome could not be looked up: it counts as placed",
            log::kv("order_id", leg.placed.order_id), log::kv("exchange", exchange), log::kv("error", e.what()));
  }
  return leg;
}

std::optional<EngineError> Engine::leg_failure(const ArbLeg& leg) {
  if (!leg.ended || !leg.filled) return std::nullopt;
  const std::string& id = leg.placed.order_id;
  const double size = leg.placed.sent.size;
  const double filled = std::min(std::max(*leg.filled, 0.0), size);
  if (filled >= size - size_tolerance(size)) return std::nullopt;
  const char* reason = "canceled at the venue";
  const std::string named = leg.label + " " + id + " on " + leg.exchange + " (" + leg_terms(leg.placed.sent) + ")";
  if (filled > size_tolerance(size)) {
    // What it filled is booked, and it ends once its fills reach that.
    std::unordered_map<std::string, std::vector<OrderEnd>> ends;
    ends[leg.exchange].push_back(OrderEnd{id, reason, filled});
    book_and_end(poll_venues({leg.exchange}), std::move(ends));
    return EngineError::exchange(named + " ended at the venue short of its size: " + num::display(filled) + " of " +
                                 num::display(size) + " filled, the rest canceled there");
  }
  end_at_venue(id, reason, leg.exchange);
  return EngineError::exchange(named + " was killed at the venue: nothing of it filled");
}

std::optional<std::string> Engine::roll_back_leg(const ArbLeg& leg, const char* reason) {
  const std::string& id = leg.placed.order_id;
  const std::string& ex = leg.exchange;
  const double size = leg.placed.sent.size;
  const std::string named = leg.label + " " + id + " on " + ex + " (" + leg_terms(leg.placed.sent) + ")";
  auto it = exchanges_.find(ex);
  if (leg.ended) {
    // Its venue ended it as it took it, filled (a killed leg ends the call before any leg
    // after it is sent): nothing of it rests to cancel. Its fills are booked now.
    if (it != exchanges_.end() && it->second.is_live()) book_and_end(poll_venues({ex}), {});
    return named + " filled " + num::display(leg.filled.value_or(size)) + ": nothing of it rests to cancel";
  }
  if (it == exchanges_.end()) return named + " could not be canceled: its venue is not registered";
  std::optional<double> reduced;
  try {
    reduced = it->second.as_exchange().cancel_order_report(id).reduced;
  } catch (const std::exception& e) {
    const auto* refusal = dynamic_cast<const EngineError*>(&e);
    if (refusal && refusal->not_open) {
      // The venue holds no open order of it: it filled (or ended) there. Its fills are
      // booked, and it ends as they leave it, as a cancel answered so ends any order.
      if (holds_open(id, ex)) {
        CancelRound round;
        round.venues.not_open[ex].push_back(id);
        poll_not_open(round);
        end_not_open(round);
      }
      return named + " is not open at its venue (filled or ended there): " + num::display(filled_of(ex, id)) +
             " of " + num::display(size) + " filled as its fills list so far";
    }
    // The venue did not confirm: the leg may have filled or may still rest there, so the
    // engine keeps it as it is until the venue's fills or a cancel settle it.
    const std::string error = refusal ? refusal->fmt() : std::string(e.what());
    VT_WARN(kTarget, "arb rollback cancel not confirmed, leg kept open", log::kv("order_id", id),
            log::kv("exchange", ex), log::kv("error", error));
    return named + " may rest or have filled: its cancel was not confirmed (" + error + ")";
  }
  // Canceled. What the cancel took off the order (else, at a live venue, a look-up of it)
  // says what it filled before: such a leg's fills are booked, and it ends as they leave it.
  const bool live = it->second.is_live();
  if (reduced) state_reduced(ex, id, *reduced);
  else if (live) look_up_stated(ex, {id});
  const bool filled_part = filled_of(ex, id) > size_tolerance(size);
  auto filled_before = [&] {
    return named + " filled " + num::display(filled_of(ex, id)) + " of " + num::display(size) +
           " before its cancel took effect";
  };
  if (filled_part && live) {
    std::unordered_map<std::string, std::vector<OrderEnd>> ends;
    ends[ex].push_back(OrderEnd{id, reason, filled_of(ex, id)});
    book_and_end(poll_venues({ex}), std::move(ends));
    return filled_before();
  }
  // Nothing of it filled, or it is a simulated venue's, whose fills are booked as they are
  // made: it ends Canceled now.
  if (orders_.mark_canceled(ex, id, reason)) {
    if (auto o = orders_.get(ex, id)) {
      if (o->order_type != OrderType::Market)
        risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
      journal_order("order_arb_rollback", *o);
    }
  }
  if (filled_part) return filled_before();
  return std::nullopt;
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
  // Both legs' venues take a FOK order of their market, or no leg goes (Alpaca takes its
  // crypto pairs' orders ioc or gtc only).
  for (const auto& [leg, venue, label] : {std::tuple{&buy, &buy_exchange, "buy leg"},
                                          std::tuple{&sell, &sell_exchange, "sell leg"}}) {
    auto it = exchanges_.find(*venue);
    if (it == exchanges_.end() || it->second.kind != ExchangeBackend::Kind::Alpaca) continue;
    if (std::optional<std::string> refusal = alpaca::crypto_tif_refusal(*leg))
      throw ValueError(std::string("execute_arbitrage: the ") + label + " on " + *venue +
                       " cannot go, and nothing was sent: arbitrage legs go FOK (all or nothing at once), and " +
                       *refusal);
  }
  const ArbLeg buy_leg = place_leg(buy, buy_exchange, "buy leg");
  if (std::optional<EngineError> killed = leg_failure(buy_leg)) throw *killed;
  std::string sell_id;
  std::exception_ptr failure;
  try {
    const ArbLeg sell_leg = place_leg(sell, sell_exchange, "sell leg");
    if (std::optional<EngineError> killed = leg_failure(sell_leg)) failure = std::make_exception_ptr(*killed);
    sell_id = sell_leg.placed.order_id;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    VT_WARN(kTarget, "arb sell leg failed, auto-canceling buy leg", log::kv("market", market_id),
            log::kv("buy_id", buy_leg.placed.order_id), log::kv("error", failure_text(failure)));
    std::vector<std::string> undone;
    if (std::optional<std::string> left = roll_back_leg(buy_leg, "arb_sell_failed")) undone.push_back(*left);
    raise_leg_failure(failure, undone);
  }
  VT_INFO(kTarget, "arbitrage executed", log::kv("market", market_id), log::kv("buy_exchange", buy_exchange),
          log::kv("sell_exchange", sell_exchange), log::kv("buy_price", buy_price), log::kv("sell_price", sell_price),
          log::kv("size", size));
  return {buy_leg.placed.order_id, sell_id};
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
  std::vector<ArbLeg> placed;
  placed.reserve(legs.size());
  for (size_t i = 0; i < legs.size(); ++i) {
    std::exception_ptr failure;
    try {
      ArbLeg leg = place_leg(legs[i], venue, "leg " + std::to_string(i));
      if (std::optional<EngineError> killed = leg_failure(leg)) failure = std::make_exception_ptr(*killed);
      else placed.push_back(std::move(leg));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    VT_WARN(kTarget, "event arb leg failed, rolling back " + std::to_string(placed.size()) + " prior legs",
            log::kv("event", event_id), log::kv("leg", static_cast<unsigned long long>(i)),
            log::kv("error", failure_text(failure)));
    std::vector<std::string> undone;
    for (const ArbLeg& leg : placed)
      if (std::optional<std::string> left = roll_back_leg(leg, "event_arb_rollback")) undone.push_back(*left);
    raise_leg_failure(failure, undone);
  }
  VT_INFO(kTarget, "event arbitrage executed", log::kv("event", event_id), log::kv("direction", direction),
          log::kv("legs", static_cast<unsigned long long>(placed.size())));
  std::vector<std::string> ids;
  ids.reserve(placed.size());
  for (const ArbLeg& leg : placed) ids.push_back(leg.placed.order_id);
  return ids;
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
  const ArbLeg yes_leg = place_leg(yes, exchange, "YES leg");
  if (std::optional<EngineError> killed = leg_failure(yes_leg)) throw *killed;
  std::string no_id;
  std::exception_ptr failure;
  try {
    const ArbLeg no_leg = place_leg(no, exchange, "NO leg");
    if (std::optional<EngineError> killed = leg_failure(no_leg)) failure = std::make_exception_ptr(*killed);
    no_id = no_leg.placed.order_id;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    VT_WARN(kTarget, "parity arb NO leg failed, auto-canceling YES leg", log::kv("market", market_id),
            log::kv("yes_id", yes_leg.placed.order_id), log::kv("error", failure_text(failure)));
    std::vector<std::string> undone;
    if (std::optional<std::string> left = roll_back_leg(yes_leg, "parity_arb_no_failed")) undone.push_back(*left);
    raise_leg_failure(failure, undone);
  }
  VT_INFO(kTarget, "parity arbitrage executed", log::kv("market", market_id), log::kv("exchange", exchange),
          log::kv("yes_price", yes_price), log::kv("no_price", no_price), log::kv("size", size));
  return {yes_leg.placed.order_id, no_id};
}

}  // namespace vt
