/*
 * Merges price levels from several venues into one sorted book and simulates filling an order
 * against it. aggregate_books filters, sorts and summarises the levels; smart_route and best_venue
 * then rely on the best level being at the front of each side. Levels at the same price from
 * different venues stay separate, so a fill can be traced to its venue. Missing prices are
 * represented by 0.
 */
#include "models/execution/liquidity_agg.h"

#include <algorithm>
#include <cmath>

#include "util/numtext.h"

namespace vt::liquidity_agg {
namespace {

bool pos_fin(double x) { return x > 0.0 && std::isfinite(x); }
double clean(double x) { return std::isfinite(x) ? x : 0.0; }

// Drops levels whose price or size is zero, negative or non-finite, keeping the order of the rest.
// Venue names are moved out, so the input must not be read for them afterwards.
std::vector<AggregatedLevel> keep_levels(std::vector<VenueLevel>& in) {
  std::vector<AggregatedLevel> out;
  out.reserve(in.size());
  for (auto& [venue, price, size] : in)
    if (pos_fin(price) && pos_fin(size)) out.push_back(AggregatedLevel{price, size, std::move(venue)});
  return out;
}

const std::vector<AggregatedLevel>& side_levels(const AggregatedBook& book, const std::string& side) {
  // A buyer consumes asks. The match is exact, so any other string, including "BUY", selects the
  // bids.
  return side == "buy" ? book.asks : book.bids;
}

}  // namespace

AggregatedLevel make_level(double price, double size, std::string venue) {
  return AggregatedLevel{price, size, std::move(venue)};
}

VenueMapping make_mapping(std::string canonical_id, std::vector<std::pair<std::string, std::string>> ids) {
  return VenueMapping{std::move(canonical_id), std::move(ids)};
}

AggregatedBook aggregate_books(std::vector<VenueLevel> venue_bids, std::vector<VenueLevel> venue_asks) {
  AggregatedBook b;
  b.bids = keep_levels(venue_bids);
  b.asks = keep_levels(venue_asks);
  // Stable sorting makes equal prices keep their input order, which decides the venue that fills
  // first on a tie.
  std::stable_sort(b.bids.begin(), b.bids.end(), [](const auto& x, const auto& y) { return x.price > y.price; });
  std::stable_sort(b.asks.begin(), b.asks.end(), [](const auto& x, const auto& y) { return x.price < y.price; });
  b.best_bid = b.bids.empty() ? 0.0 : b.bids.front().price;
  b.best_ask = b.asks.empty() ? 0.0 : b.asks.front().price;
  // A one-sided book has no mid and reports 0 instead of half the remaining price.
  b.mid_price = (b.best_bid > 0.0 && b.best_ask > 0.0) ? clean((b.best_bid + b.best_ask) * 0.5) : 0.0;
  // Negative zero is the neutral start of a floating-point sum, and an empty side keeps it,
  // matching the defaults of AggregatedBook.
  double tb = -0.0, ta = -0.0;
  for (auto& l : b.bids) tb += l.size;
  for (auto& l : b.asks) ta += l.size;
  b.total_bid_size = tb;
  b.total_ask_size = ta;
  return b;
}

// Takes levels from the front until the size is met or the book runs out, so d.size can be less
// than requested. Buying 150 against 100 at 0.50 and 100 at 0.52 costs 50 + 26 = 76, an average
// price of about 0.5067.
SmartRouteDecision smart_route(const AggregatedBook& book, const std::string& side, double size) {
  SmartRouteDecision d;
  if (size <= 0.0) return d;
  double remaining = size, cost = 0.0;
  for (const auto& l : side_levels(book, side)) {
    if (remaining <= 0.0) break;
    // A NaN size passes the checks above and takes each level whole; the reported size is then NaN
    // and the average price 0.
    double take = std::isnan(remaining) ? l.size : std::min(l.size, remaining);
    cost += l.price * take;
    d.fills_across_venues.emplace_back(l.venue, l.price, take);
    remaining -= take;
  }
  double filled = size - remaining;
  d.price = filled > 0.0 ? clean(cost / filled) : 0.0;
  // Names the venue of the first fill, even when later fills went elsewhere.
  d.venue = d.fills_across_venues.empty() ? std::string() : std::get<0>(d.fills_across_venues.front());
  d.size = filled;
  d.expected_cost = clean(cost);
  return d;
}

std::pair<std::string, double> best_venue(const AggregatedBook& book, const std::string& side) {
  const auto& levels = side_levels(book, side);
  if (levels.empty()) return {std::string(), 0.0};
  return {levels.front().venue, levels.front().price};
}

double merged_mid_price(std::vector<VenueLevel> venue_bids, std::vector<VenueLevel> venue_asks) {
  return aggregate_books(std::move(venue_bids), std::move(venue_asks)).mid_price;
}

// Negative when the merged book is crossed, which can happen with quotes from different venues. An
// empty side counts as price 0.
double book_spread(const AggregatedBook& book) { return clean(book.best_ask - book.best_bid); }

std::string level_repr(const AggregatedLevel& l) {
  return "AggregatedLevel(price=" + num::fixed(l.price, 4) + ", size=" + num::fixed(l.size, 2) + ", venue='" +
         l.venue + "')";
}

std::string book_repr(const AggregatedBook& b) {
  return "AggregatedBook(bid=" + num::fixed(b.best_bid, 4) + ", ask=" + num::fixed(b.best_ask, 4) +
         ", mid=" + num::fixed(b.mid_price, 4) + ", bid_depth=" + num::fixed(b.total_bid_size, 2) +
         ", ask_depth=" + num::fixed(b.total_ask_size, 2) + ")";
}

std::string decision_repr(const SmartRouteDecision& d) {
  return "SmartRouteDecision(venue='" + d.venue + "', price=" + num::fixed(d.price, 4) +
         ", cost=" + num::fixed(d.expected_cost, 4) + ")";
}

std::string mapping_repr(const VenueMapping& m) {
  return "VenueMapping(id='" + m.canonical_id + "', venues=" + std::to_string(m.venue_market_ids.size()) + ")";
}

}  // namespace vt::liquidity_agg
