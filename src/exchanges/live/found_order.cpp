/*
 * Turns a venue's JSON order rows into a definite statement about one order, or throws when a row
 * leaves doubt. read_found_order does the reading for the rest: read_order_filled adds an identity
 * check and a fallback on a percentage, and ClientIdSearch picks the matching row out of a
 * listing's pages. The pages go through take until it returns false, and result then gives the
 * verdict; a refusal met in take is kept and thrown only there.
 */
#include "exchanges/live/found_order.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/iso_time.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/numparse.h"

namespace vt::live {

UnansweredLookup read_found_order(const net::AnswerJson& row, const FoundOrderShape& shape) {
  auto uncertain = [&](const char* why) {
    return EngineError::exchange(std::string(shape.venue) + ": order look-up: " + why + ": " +
                                 net::body_excerpt(net::compact(row)));
  };
  UnansweredLookup found;
  found.order_id = net::nonempty_string(net::member(row, shape.id));
  if (!found.order_id) throw uncertain("the order's row names no order id");
  const net::AnswerJson* filled = net::member(row, shape.filled);
  if (filled && !filled->is_null()) {
    // NaN needs the isfinite test: `NaN < 0.0` is false, so the sign check alone would let it
    // through.
    const std::optional<double> size = net::amount_or_nan(filled, num::kPlainDecimal);
    if (!size || !std::isfinite(*size) || *size < 0.0) throw uncertain("the order's filled amount is no number of 0 or more");
    found.filled = *size;
  }
  const std::string state = net::string_or_empty(net::member(row, shape.state));
  if (std::find(shape.open.begin(), shape.open.end(), state) != shape.open.end()) {
    found.open = true;
    return found;
  }
  for (const auto& [ended, reason] : shape.ended)
    if (state == ended) {
      found.reason = reason;
      return found;
    }
  throw uncertain("the order's state says nothing certain");
}

double read_order_filled(const net::AnswerJson& row, const FoundOrderShape& shape, const Order& order,
                         const char* percent) {
  auto uncertain = [&](const char* why) {
    return EngineError::exchange(std::string(shape.venue) + ": order look-up: " + why + ": " +
                                 net::body_excerpt(net::compact(row)));
  };
  if (!row.is_object()) throw uncertain("the answer holds no order");
  if (net::string_of(net::member(row, shape.id)) != order.id) throw uncertain("the answer names another order");
  const UnansweredLookup found = read_found_order(row, shape);
  // read_found_order gives 0 both for a stated 0 and for no amount at all, so the member is looked
  // at again to tell them apart.
  const net::AnswerJson* filled = net::member(row, shape.filled);
  if (filled && !filled->is_null()) return found.filled;
  const net::AnswerJson* share = percent ? net::member(row, percent) : nullptr;
  if (share && !share->is_null()) {
    const std::optional<double> pct = net::amount_or_nan(share, num::kPlainDecimal);
    if (!pct || !std::isfinite(*pct) || *pct < 0.0) throw uncertain("the order's filled share is no number of 0 or more");
    // A share above 100 is capped: for a size of 40, 25 gives 10 and 130 gives 40, not 52.
    return std::min(*pct, 100.0) / 100.0 * order.size;
  }
  throw uncertain("the order's row names no filled amount");
}

std::string lookup_span_query(const Order& order, const char* from, const char* until) {
  std::string query = fmt::format("&{}={}", from,
                                  net::url_escape(format_iso_timestamp(std::max(0.0, order.created_at - kLookupSpanSecs))));
  // An order made ten minutes ago gets no upper bound, since its span still reaches past the
  // present.
  if (order.created_at + kLookupSpanSecs < clock::now_secs())
    query += fmt::format("&{}={}", until, net::url_escape(format_iso_timestamp(order.created_at + kLookupSpanSecs)));
  return query;
}

bool ClientIdSearch::take(const net::AnswerJson& rows) {
  if (!rows.is_array()) return true;
  for (const net::AnswerJson& row : rows) {
    if (net::string_of(net::member(row, client_id_)) != order_.id) continue;
    try {
      found_ = read_found_order(row, shape_);
    } catch (const EngineError& e) {
      // The row named the order, so the search ends here even though the row can't be read.
      uncertain_ = e.payload();
    }
    return false;
  }
  return true;
}

UnansweredLookup ClientIdSearch::result(const std::optional<std::string>& cut_short) const {
  // What the row said comes before cut_short: a listing that broke off after naming the order has
  // still answered.
  if (uncertain_) throw EngineError::exchange(*uncertain_);
  if (found_) return *found_;
  // Only a listing read to its end says the venue holds no such order.
  if (cut_short) throw EngineError::exchange(*cut_short);
  return UnansweredLookup{};
}

}  // namespace vt::live
