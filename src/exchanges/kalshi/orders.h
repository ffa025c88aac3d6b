#pragma once
// Kalshi order and cancel requests: validation, the contract count, the price text,
// the time in force and the JSON body with its fixed key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trading/types.h"

namespace vt::kalshi {

struct OrderBody {
  std::string json;        // compact, keys in the venue's order
  std::string price_text;  // four decimals (also formed for market orders, for the log)
  int64_t count = 0;       // whole contracts
  const char* action = "buy";
  const char* side = "yes";
};

// Kalshi trades whole contracts: the refusal of a finite size that is not a whole
// number ("kalshi trades whole contracts: size {} is not a whole number"), or nothing.
// The engine refuses such a size before it records or sends anything.
std::optional<std::string> fractional_size_problem(double size);

// The contract count of a whole size; saturates at the largest 64-bit value.
int64_t contract_count(double size);

// Validates the request and builds its body. Throws EngineError::Exchange:
// "invalid price for Kalshi: {}", "invalid size for Kalshi: {}", or the fractional
// size refusal. Logs the downgrade warnings of GTD and Day limit orders.
OrderBody build_order(const OrderRequest& request);

}  // namespace vt::kalshi
