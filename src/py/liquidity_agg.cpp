// Python surface of multi-venue book aggregation and routing.
#include "liquidity_agg.h"
#include "py/registry.h"

namespace {
using namespace vt::liquidity_agg;
// Adapts smart_route to the binding: the book held by Python arrives as a Loan and is dereferenced
// into the plain AggregatedBook that the routing code takes. Side and size pass through unchanged,
// so any checking of them is left to smart_route.
SmartRouteDecision route(vt::py::Loan<AggregatedBook> book, std::string side, double size) {
  return smart_route(*book, side, size);
}
// Takes no size, so the answer cannot depend on how much is to be traded. An order that may outrun
// the first level belongs with smart_route.
std::pair<std::string, double> best(vt::py::Loan<AggregatedBook> book, std::string side) {
  return best_venue(*book, side);
}
}  // namespace

namespace vt::py::reg {

// Within vt::py::reg the bare name liquidity_agg is this function, so the namespace of the same
// name is reached through its vt:: qualifier and the alias la.
void liquidity_agg(Module& m) {
  namespace la = vt::liquidity_agg;
  // The constructor's order is price, size, venue, while the tuples given to aggregate_books start
  // with the venue name. Keep the two apart when changing either.
  Class<la::AggregatedLevel>("AggregatedLevel", "A single price level in the aggregated book.")
      .ctor<&la::make_level>({arg("price"), arg("size"), arg("venue")})
      .field<&la::AggregatedLevel::price>("price")
      .field<&la::AggregatedLevel::size>("size")
      .field<&la::AggregatedLevel::venue>("venue")
      .repr<&la::level_repr>()
      .finish(m);
  // No constructor is registered here; Python gets a book from aggregate_books. The best prices,
  // mid and totals are read as stored fields, whereas spread is a method that runs book_spread on
  // each call.
  Class<la::AggregatedBook>("AggregatedBook", "Aggregated orderbook across venues.")
      .field<&la::AggregatedBook::bids>("bids")
      .field<&la::AggregatedBook::asks>("asks")
      .field<&la::AggregatedBook::best_bid>("best_bid")
      .field<&la::AggregatedBook::best_ask>("best_ask")
      .field<&la::AggregatedBook::mid_price>("mid_price")
      .field<&la::AggregatedBook::total_bid_size>("total_bid_size")
      .field<&la::AggregatedBook::total_ask_size>("total_ask_size")
      .method<&la::book_spread>("spread", {}, "")
      .repr<&la::book_repr>()
      .finish(m);
  Class<la::SmartRouteDecision>("SmartRouteDecision", "Smart routing decision.")
      .field<&la::SmartRouteDecision::venue>("venue")
      .field<&la::SmartRouteDecision::price>("price")
      .field<&la::SmartRouteDecision::size>("size")
      .field<&la::SmartRouteDecision::expected_cost>("expected_cost")
      .field<&la::SmartRouteDecision::fills_across_venues>("fills_across_venues")
      .repr<&la::decision_repr>()
      .finish(m);
  // The aggregating functions take venue names and no VenueMapping, so a caller has to match
  // equivalent markets across venues before building their lists.
  Class<la::VenueMapping>("VenueMapping", "Venue mapping for cross-venue equivalence.")
      .ctor<&la::make_mapping>({arg("canonical_id"), arg("venue_market_ids")})
      .field<&la::VenueMapping::canonical_id>("canonical_id")
      .field<&la::VenueMapping::venue_market_ids>("venue_market_ids")
      .repr<&la::mapping_repr>()
      .finish(m);
  // Bids of ("A", 0.48, 10) and ("B", 0.49, 5) come back with B's level first, as the higher bid
  // leads; for asks the lower price leads.
  m.def<&la::aggregate_books>("aggregate_books", {arg("venue_bids"), arg("venue_asks")},
                              "Aggregate orderbooks from multiple venues into a unified book.\n\n"
                              "venue_bids and venue_asks are lists of (venue_name, price, size) tuples.\n"
                              "The result is sorted: bids descending, asks ascending.");
  // A buy of 150 against asks of 100 at 0.50 and 100 at 0.51 walks the first level fully and takes
  // 50 from the second, paying 50 + 25.5 = 75.5.
  m.def<&route>("smart_route", {arg("book"), arg("side"), arg("size")},
                "Route an order to the best venue(s) based on aggregated book.\n\n"
                "side is \"buy\" or \"sell\"; size is the desired order size.\n"
                "Walks the aggregated book to find best execution.");
  m.def<&best>("best_venue", {arg("book"), arg("side")}, "Find the single best venue for an order.");
  // Works from the same raw lists as aggregate_books, not from a book. A caller already holding a
  // book can read its mid_price instead.
  m.def<&la::merged_mid_price>("merged_mid_price", {arg("venue_bids"), arg("venue_asks")},
                               "Compute the merged mid-price from aggregated book.");
}

}  // namespace vt::py::reg
