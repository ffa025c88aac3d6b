#pragma once
// What a cancel across the connectors reports to the engine, and its deadline.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <optional>
#include <vector>

#include "exchanges/exchange.h"

namespace vt {

// One connector's answer to a cancel across connectors: its report, and what it said of
// each order whose answer never came that it was asked for by client id.
struct VenueSweep {
  CancelAllReport report;
  std::vector<std::pair<std::string, UnansweredCancel>> unanswered;
};

// What a cancel across connectors covered: the engine's open orders known before the
// venue calls (id and connector), the summed count, the connectors whose cancel failed,
// the orders a venue left open, and per connector the ids a venue said it canceled
// (when it says exactly which).
struct VenueCancels {
  std::vector<std::pair<std::string, std::string>> known;
  // Per connector, the orders known before the venue calls under their venue ids (this
  // run's open orders, an earlier run's the journal holds open), each with its market: a
  // venue that cancels by listing cancels them at once, beside its listing.
  std::unordered_map<std::string, std::vector<OrderRef>> known_refs;
  uint64_t total = 0;
  std::unordered_set<std::string> failed;
  std::unordered_set<std::string> left_open;
  std::unordered_map<std::string, std::vector<std::string>> confirmed;
  // The orders whose answer never came, known before the venue calls (id and connector);
  // the connectors whose cancel reached the whole account (or market) and left nothing
  // open; and what a venue said of such orders asked for by client id.
  std::vector<std::pair<std::string, std::string>> unanswered;
  std::unordered_set<std::string> whole;
  std::vector<std::pair<std::string, UnansweredCancel>> unanswered_found;
  // Per connector, the orders it said it no longer holds open (CancelAllReport::not_open).
  std::unordered_map<std::string, std::vector<std::string>> not_open;
};

// The overall deadline of a cancel-all across the connectors (Engine.cancel_all, the
// kill switch, the engine's release): the venues are asked at once and every request
// of theirs ends by then, whatever the number of orders.
inline constexpr std::chrono::milliseconds kCancelAllDeadline{10000};
std::chrono::milliseconds cancel_all_deadline();
// Test-only: another deadline for every engine of the process; 0 restores the default.
void set_cancel_all_deadline(std::chrono::milliseconds deadline);

}  // namespace vt
