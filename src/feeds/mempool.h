#pragma once
// Reading the pending transactions of watched contracts from a pending block.
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json.h"

namespace vt::feeds {

// One pending order found in a transaction's call data.
struct PendingOrder {
  double amount = 0.0;  // word 6 of the call data, in units of 10^-6
  bool is_buy = true;   // word 8 zero, unreadable or absent
};

// The order of one transaction, or nothing when it is not a call of one of the
// two watched functions to one of `addresses` (lower-case).
std::optional<PendingOrder> read_pending_order(const net::AnswerJson& tx, const std::vector<std::string>& addresses);

// What a poll publishes about the orders of one pending block.
struct MempoolSummary {
  uint64_t count = 0;
  double total = -0.0;  // a sum started from -0.0
  double largest_buy = 0.0;
  double largest_sell = 0.0;
  double largest = 0.0;
  bool last_is_buy = false;
};

// The summary of an eth_getBlockByNumber reply: the orders of result.transactions,
// in order. A reply without that array (not JSON, an error reply) has none.
MempoolSummary summarize_pending_block(const std::string& body, const std::vector<std::string>& addresses);

}  // namespace vt::feeds
