// Python surface of multi-venue book aggregation and routing.
#include "models/execution/liquidity_agg.h"
#include "py/registry.h"

namespace {
using namespace vt::liquidity_agg;

// Venue levels and venue id pairs: a tuple of the wrong length is a kind error of
// the argument (TypeError naming it), not the plain ValueError of book pairs.
struct LevelArg {
  // Wrapping the vector gives it a type of its own, so the Conv specialization below applies to
  // these arguments and leaves other vectors of VenueLevel alone.
  std::vector<VenueLevel> v;
};
struct IdPairsArg {
  std::vector<std::pair<std::string, std::string>> v;
};

// Converts a Python iterable into a vector, rejecting tuples whose length differs from n before
// the element converter sees them. An empty input yields an empty vector.
template <class T>
std::vector<T> tuples_of_exact_length(PyObject* o, Py_ssize_t n) {
  std::vector<T> out;
  // Stays -1 unless for_each_item writes a size through the pointer. The lambda captures it by
  // reference, so it sees a value written after this line.
  Py_ssize_t hint = -1;
  vt::py::for_each_item(o, [&](PyObject* item) {
    // The capacity test makes the reservation happen once: a hint of 3 reserves on the first item
    // and is skipped afterwards. Without a hint the vector simply grows. The sign test matters
    // because casting -1 to size_t would request an enormous block.
    if (hint >= 0 && out.capacity() == 0) out.reserve(size_t(hint));
    // PyTuple_GET_SIZE does no type check, so PyTuple_Check has to come first. Items that are not
    // tuples skip this test and are left to Elem<T>::from.
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) != n) {
      std::string msg = "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(item));
      // A two-element venue level gives "expected tuple of length 3, but got tuple of length 2".
      // PyErr_SetString makes its own Python string, so the local msg may go out of scope
      // afterwards.
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      vt::py::throw_set();
    }
    out.push_back(vt::py::Elem<T>::from(item));
  }, &hint);
  return out;
}
}  // namespace

namespace vt::py {
// Specializations must be declared before anything instantiates Conv for the type, so this block
// stays above the wrappers and their registration.
template <>
struct Conv<LevelArg> {
  static LevelArg from(PyObject* o) { return {tuples_of_exact_length<VenueLevel>(o, 3)}; }
};
template <>
struct Conv<IdPairsArg> {
  static IdPairsArg from(PyObject* o) { return {tuples_of_exact_length<std::pair<std::string, std::string>>(o, 2)}; }
};
}  // namespace vt::py

namespace {
// The converted vectors belong to this call, so their contents are moved onward instead of copied;
// v must not be read after the move.
AggregatedBook aggregate(LevelArg venue_bids, LevelArg venue_asks) {
  return aggregate_books(std::move(venue_bids.v), std::move(venue_asks.v));
}
// Starts from the raw venue levels, not from an existing AggregatedBook, so a caller who already
// holds a book can read its mid_price field instead.
double merged_mid(LevelArg venue_bids, LevelArg venue_asks) {
  return merged_mid_price(std::move(venue_bids.v), std::move(venue_asks.v));
}
VenueMapping mapping(std::string canonical_id, IdPairsArg venue_market_ids) {
  return make_mapping(std::move(canonical_id), std::move(venue_market_ids.v));
}
SmartRouteDecision route(vt::py::Loan<AggregatedBook> book, std::string side, double size) {
  return smart_route(*book, side, size);
}
std::pair<std::string, double> best(vt::py::Loan<AggregatedBook> book, std::string side) {
  return best_venue(*book, side);
}
}  // namespace

namespace vt::py::reg {

// Raw venue levels pass through aggregate_books to become an AggregatedBook, which smart_route and
// best_venue then take as input. The wrappers above are registered wherever an argument needs a
// length check or a Loan; the rest binds straight to the library.
void liquidity_agg(Module& m) {
  namespace la = vt::liquidity_agg;
  Class<la::AggregatedLevel>("AggregatedLevel", "A single price level in the aggregated book.")
      .ctor<&la::make_level>({arg("price"), arg("size"), arg("venue")})
      .field<&la::AggregatedLevel::price>("price")
      .field<&la::AggregatedLevel::size>("size")
      .field<&la::AggregatedLevel::venue>("venue")
      .repr<&la::level_repr>()
      .finish(m);
  // Has no ctor registered here, unlike AggregatedLevel; Python receives a book as the result of
  // aggregate_books. A best bid of 0.52 on one venue against a best ask of 0.50 on another gives a
  // spread of -0.02, so callers must accept negative values.
  Class<la::AggregatedBook>("AggregatedBook", "Aggregated orderbook across venues.")
      .field<&la::AggregatedBook::bids>("bids")
      .field<&la::AggregatedBook::asks>("asks")
      .field<&la::AggregatedBook::best_bid>("best_bid")
      .field<&la::AggregatedBook::best_ask>("best_ask")
      .field<&la::AggregatedBook::mid_price>("mid_price")
      .field<&la::AggregatedBook::total_bid_size>("total_bid_size")
      .field<&la::AggregatedBook::total_ask_size>("total_ask_size")
      .method<&la::book_spread>("spread", {}, "best_ask - best_bid across the venues (negative when the venues cross).")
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
  // Built through the mapping wrapper instead of make_mapping itself, so that venue_market_ids
  // gets the exact length-2 check of IdPairsArg.
  Class<la::VenueMapping>("VenueMapping", "Venue mapping for cross-venue equivalence.")
      .ctor<&mapping>({arg("canonical_id"), arg("venue_market_ids")})
      .field<&la::VenueMapping::canonical_id>("canonical_id")
      .field<&la::VenueMapping::venue_market_ids>("venue_market_ids")
      .repr<&la::mapping_repr>()
      .finish(m);
  m.def<&aggregate>("aggregate_books", {arg("venue_bids"), arg("venue_asks")},
                              "Aggregate orderbooks from multiple venues into a unified book.\n\n"
                              "venue_bids and venue_asks are lists of (venue_name, price, size) tuples.\n"
                              "The result is sorted: bids descending, asks ascending.");
  m.def<&route>("smart_route", {arg("book"), arg("side"), arg("size")},
                "Route an order to the best venue(s) based on aggregated book.\n\n"
                "side is \"buy\" or \"sell\"; size is the desired order size.\n"
                "Walks the aggregated book to find best execution.");
  m.def<&best>("best_venue", {arg("book"), arg("side")}, "Find the single best venue for an order.");
  m.def<&merged_mid>("merged_mid_price", {arg("venue_bids"), arg("venue_asks")},
                               "Compute the merged mid-price from aggregated book.");
}

}  // namespace vt::py::reg
