#pragma once
// An engine's configuration whose risk limits stay out of a test's way: positions,
// notional and order sizes far beyond what a test trades, no rate limit, and no
// duplicate window (`dedup_window_ms`) unless asked for.
#include <cstdint>

#include "engine/engine.h"

namespace vt::test_support {

inline EngineConfig loose_limits(uint64_t dedup_window_ms = 0) {
  EngineConfig c;
  RiskConfig r;
  r.max_position_per_market = 1e9;
  r.max_portfolio_notional = 1e12;
  r.max_order_size = 1e6;
  r.rate_limit_sustained = 1000000000;
  r.rate_limit_burst = 1000000000;
  r.dedup_window_ms = dedup_window_ms;
  c.risk_config = r;
  return c;
}

}  // namespace vt::test_support
