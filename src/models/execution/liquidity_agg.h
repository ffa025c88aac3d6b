/*
 * Declares the merged book, the routing result and the mapping from a canonical id to venue ids.
 * Raw levels come in as tuples, become AggregatedLevel inside the book, and leave smart_route as
 * tuples again, this time holding the filled size.
 */
#pragma once
// Multi-venue book aggregation and routing over the merged book.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vt::liquidity_agg {

using VenueLevel = std::tuple<std::string, double, double>;  // (venue, price, size)

// The field order here is price, size, venue, while VenueLevel puts the venue first; positional
// initialisation has to respect the difference.
struct AggregatedLevel {
  double price = 0.0;
  double size = 0.0;
  std::string venue;
};

struct AggregatedBook {
  // Sorted from highest price down by aggregate_books, and asks from lowest up; the routing
  // functions depend on this order.
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  double best_bid = 0.0;
  double best_ask = 0.0;
  double mid_price = 0.0;
  double total_bid_size = -0.0;
  double total_ask_size = -0.0;
};

struct SmartRouteDecision {
  std::string venue;
  // Average price over the fills, not the price of the first level.
  double price = 0.0;
  double size = 0.0;
  double expected_cost = 0.0;
  // In fill order; the sizes add up to the filled amount.
  std::vector<VenueLevel> fills_across_venues;
};

struct VenueMapping {
  std::string canonical_id;
  std::vector<std::pair<std::string, std::string>> venue_market_ids;
};

AggregatedLevel make_level(double price, double size, std::string venue);
VenueMapping make_mapping(std::string canonical_id, std::vector<std::pair<std::string, std::string>> ids);

AggregatedBook aggregate_books(std::vector<VenueLevel> venue_bids, std::vector<VenueLevel> venue_asks);
SmartRouteDecision smart_route(const AggregatedBook& book, const std::string& side, double size);
std::pair<std::string, double> best_venue(const AggregatedBook& book, const std::string& side);
double merged_mid_price(std::vector<VenueLevel> venue_bids, std::vector<VenueLevel> venue_asks);
double book_spread(const AggregatedBook& book);

std::string level_repr(const AggregatedLevel& l);
std::string book_repr(const AggregatedBook& b);
std::string decision_repr(const SmartRouteDecision& d);
std::string mapping_repr(const VenueMapping& m);

}  // namespace vt::liquidity_agg
