/*
 * Holds the default behaviour of a venue connector and the shared cancel of every order for venues
 * that cancel by listing. An amendment checks its new values, cancels the old order, then submits
 * a changed copy, in that order. The cancel by listing gathers the orders already known, cancels
 * them while the venue's listing is read, cancels what only the listing named, then sums both
 * parts into one report. The remaining defaults either throw or return nothing, for venues without
 * the ability.
 */
#include "exchanges/exchange.h"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "net/concurrent.h"
#include "util/log.h"
#include "util/numtext.h"
#include "util/siphash.h"

namespace vt {

// An absent value is not checked, as it leaves that field unchanged. A price of 0 passes but a
// size of 0 does not. The finiteness test is needed beside the comparison because NaN < 0.0 is
// false.
void Exchange::check_amend_values(std::optional<double> new_price, std::optional<double> new_size) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw EngineError::order("amend_order: invalid new_price " + num::display(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw EngineError::order("amend_order: invalid new_size " + num::display(*new_size));
}

std::string Exchange::amend_order(const std::string& order_id, std::optional<double> new_price,
                                  std::optional<double> new_size, const OrderRequest& order_request) {
  check_amend_values(new_price, new_size);
  // If the cancel throws, nothing is submitted, so the two orders are not both sent.
  cancel_order(order_id);
  OrderRequest copy = order_request;
  if (new_price) copy.price = *new_price;
  if (new_size) copy.size = *new_size;
  try {
    return submit_order(copy);
  } catch (EngineError& e) {
    // The old order is already canceled here, so the flag tells the caller that a failed amendment
    // left no order in its place. The bare throw passes on this same flagged error.
    e.canceled_at_venue = true;
    throw;
  }
}

UnansweredCancel Exchange::cancel_unanswered(const Order& order) {
  throw EngineError::order(std::string(name()) + " finds no order by its client id: " + order.id);
}

UnansweredLookup Exchange::lookup_unanswered(const Order& order) {
  throw EngineError::order(std::string(name()) + " finds no order by what named it when it was sent: " + order.id);
}

std::optional<OpenOrderListing> Exchange::list_open_orders(const std::optional<std::string>&) { return std::nullopt; }

CancelAllReport Exchange::cancel_orders(const std::vector<OrderRef>&) {
  throw EngineError::exchange(std::string(name()) + " cancels no orders by a listing of them");
}

std::vector<OrderRef> Exchange::open_order_refs(const std::optional<std::string>&) { return {}; }

namespace {

// `into.canceled` must hold a list before the call, while the part's may be absent. `whole` is not
// merged; the caller works it out from the sums.
void add_report(CancelAllReport& into, CancelAllReport&& part) {
  into.count += part.count;
  auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  if (part.canceled) append(*into.canceled, *part.canceled);
  append(into.not_open, part.not_open);
  append(into.left_open, part.left_open);
}

}  // namespace

CancelAllReport cancel_known_and_listed(Exchange& venue, const std::vector<OrderRef>& known,
                                        const std::optional<std::string>& market,
                                        const std::function<void()>& before_listing) {
  // The orders known here, each once: the caller's, then the connector's own records.
  std::vector<OrderRef> mine;
  // Shared by all three sources: with A, B known, B, C in the connector's records and C, D listed,
  // `mine` is A, B, C and only D is canceled from the listing. Once the branches start, only the
  // listing branch touches it, so it needs no lock.
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  for (const OrderRef& o : known)
    if (seen.insert(o.id).second) mine.push_back(o);
  for (OrderRef& o : venue.open_order_refs(market))
    if (seen.insert(o.id).second) mine.push_back(std::move(o));
  CancelAllReport known_part, listed_part;
  std::optional<OpenOrderListing> listing;
  std::optional<EngineError> listing_failure;
  // Two branches side by side: the known orders' cancels do not wait for the listing.
  net::run_concurrently(2, 2, [&](std::size_t branch) {
    if (branch == 0) {
      if (!mine.empty()) known_part = venue.cancel_orders(mine);
      return;
    }
    if (before_listing) before_listing();
    try {
      listing = venue.list_open_orders(market);
    } catch (const EngineError& e) {
      VT_WARN(venue.log_target(), fmt::format("{}: open-order listing failed, the orders known are canceled", venue.name()),
              log::kv("error", e.fmt()), log::kv("known", static_cast<uint64_t>(mine.size())));
      listing_failure = e;
      // An empty, incomplete listing lets the branch end normally and keeps `whole` false.
      listing = OpenOrderListing{};
    }
    if (!listing) return;
    std::vector<OrderRef> rest;
    for (OrderRef& o : listing->orders)
      if (seen.insert(o.id).second) rest.push_back(std::move(o));
    if (!rest.empty()) listed_part = venue.cancel_orders(rest);
  });
  // Nothing known and nothing listed: a venue whose listing failed has not said that
  // nothing is open there.
  if (listing_failure && mine.empty() && venue.blind_cancel_fails()) throw *listing_failure;
  CancelAllReport out;
  // Engaged even when no order was canceled, as add_report appends into it.
  out.canceled.emplace();
  add_report(out, std::move(known_part));
  add_report(out, std::move(listed_part));
  out.whole = listing && listing->complete && out.left_open.empty();
  const auto not_open = static_cast<uint64_t>(out.not_open.size());
  const auto left_open = static_cast<uint64_t>(out.left_open.size());
  if (market)
    VT_INFO(venue.log_target(), fmt::format("{}: canceled orders for market", venue.name()), log::kv("market", *market),
            log::kv("count", out.count), log::kv("not_open", not_open), log::kv("left_open", left_open),
            log::kv("whole", out.whole));
  else
    VT_INFO(venue.log_target(), fmt::format("{}: canceled all orders", venue.name()), log::kv("count", out.count),
            log::kv("not_open", not_open), log::kv("left_open", left_open), log::kv("whole", out.whole));
  return out;
}

}  // namespace vt
