/*
 * Checks multi-leg orders, sums their exposure and fabricates execution results without sending
 * anything. Validation is a separate step: neither the risk summary nor the mock builder calls it,
 * so callers run it first if they need it. The rest turns enums and records into text.
 */
#include "models/pricing/multi_leg.h"

#include <cmath>
#include <set>

#include "util/numtext.h"

namespace vt::multi_leg {

// Takes the strings by value and moves them into the leg. The numbers are stored unchecked.
Leg make_leg(std::string market_id, std::string side, double size, double price, std::string exchange) {
  return {std::move(market_id), std::move(side), size, price, std::move(exchange)};
}

double leg_notional(const Leg& l) { return l.size * l.price; }

double fill_rate(const MultiLegResult& r) {
  if (r.total_legs == 0) return 0.0;
  return double(r.total_filled) / double(r.total_legs);
}

// A leg needs a positive finite size and a price strictly inside (0, 1);
// NaN and infinite values are refused like any other invalid number.
std::string validate_legs(std::vector<Leg> legs) {
  if (legs.empty()) return "no legs provided";
  // Stops at the first problem, testing size, price and market name in that order for each leg.
  // Leg numbers in the messages start at 0.
  for (size_t i = 0; i < legs.size(); ++i) {
    const Leg& l = legs[i];
    // The negated comparison also rejects NaN. Infinity passes it, hence the separate finiteness
    // test.
    if (!(l.size > 0.0) || !std::isfinite(l.size))
      return "leg " + std::to_string(i) + " has invalid size: " + vt::num::display(l.size);
    // Needs no finiteness test, since infinity fails the upper bound and NaN fails both.
    if (!(l.price > 0.0 && l.price < 1.0))
      return "leg " + std::to_string(i) + " has invalid price: " + vt::num::display(l.price);
    if (l.market_id.empty()) return "leg " + std::to_string(i) + " has empty market_id";
  }
  return "";
}

std::tuple<double, double, uint64_t> aggregate_leg_risk(std::vector<Leg> legs) {
  double total = 0.0, max_leg = 0.0;
  std::set<std::string> exchanges;
  for (const Leg& l : legs) {
    // The side plays no part, so opposite legs add up instead of offsetting. Legs of 10 at 0.4 and
    // 5 at 0.6 give a total of 7 and a largest leg of 4.
    double n = l.size * l.price;
    total += n;
    if (n > max_leg) max_leg = n;
    // The set keeps distinct names only, and an empty name counts as one of them.
    exchanges.insert(l.exchange);
  }
  return {total, max_leg, uint64_t(exchanges.size())};
}

MultiLegResult build_mock_result(std::vector<Leg> legs, FillPolicy policy, bool success) {
  // Brace initialisation follows the field order of the struct, with total_filled left at 0 until
  // the loop is done.
  MultiLegResult r{policy, {}, 0, uint64_t(legs.size()), 0.0, success, ""};
  r.legs.reserve(legs.size());
  for (size_t i = 0; i < legs.size(); ++i) {
    const Leg& l = legs[i];
    LegResult lr{uint64_t(i),
                 l.market_id,
                 success ? LegStatus::Filled : LegStatus::Failed,
                 "mock_" + std::to_string(i),
                 success ? l.size : 0.0,
                 success ? l.price : 0.0,
                 ""};
    r.legs.push_back(std::move(lr));
    // Adds up the requested notional, so a failed result still reports it although each leg shows
    // a filled size of 0.
    r.total_notional += l.size * l.price;
  }
  r.total_filled = success ? uint64_t(legs.size()) : 0;
  return r;
}

const char* policy_name(FillPolicy p) {
  switch (p) {
    case FillPolicy::AllOrNone: return "AllOrNone";
    case FillPolicy::BestEffort: return "BestEffort";
    case FillPolicy::DeltaNeutral: return "DeltaNeutral";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

const char* status_name(LegStatus s) {
  switch (s) {
    case LegStatus::Pending: return "Pending";
    case LegStatus::Submitted: return "Submitted";
    case LegStatus::Filled: return "Filled";
    case LegStatus::PartiallyFilled: return "PartiallyFilled";
    case LegStatus::Canceled: return "Canceled";
    case LegStatus::Failed: return "Failed";
  }
  return "?";
}

std::string leg_repr(const Leg& l) {
  return "Leg(market='" + l.market_id + "', side='" + l.side + "', size=" + vt::num::fixed(l.size, 2) +
         ", price=" + vt::num::fixed(l.price, 4) + ")";
}

std::string leg_result_repr(const LegResult& r) {
  return "LegResult(idx=" + std::to_string(r.leg_index) + ", market='" + r.market_id + "', status=" +
         status_name(r.status) + ", filled=" + vt::num::fixed(r.filled_size, 2) + ")";
}

std::string multi_leg_result_repr(const MultiLegResult& r) {
  // The std::string wrapper is required, because two C strings can't be joined with a plus.
  return std::string("MultiLegResult(policy=") + policy_name(r.policy) + ", filled=" + std::to_string(r.total_filled) +
         "/" + std::to_string(r.total_legs) + ", success=" + vt::num::boolean(r.success) + ")";
}

}  // namespace vt::multi_leg
