/*
 * Turns a RiskViolation into the message text that EngineError::risk places behind its prefix,
 * reading the generic numbers a, b and c according to the kind that the factory methods filled in.
 */
#include "trading/engine_error.h"

#include "util/numtext.h"

namespace vt {

std::string RiskViolation::fmt() const {
  using num::display;
  using num::fixed;
  switch (kind) {
    case Kind::KillSwitchActive: return "kill switch active: " + text_field;
    case Kind::PositionLimitExceeded:
      return "position limit exceeded: market " + text_field + " projected " + fixed(a, 1) + " (max " + fixed(b, 1) + ")";
    case Kind::PortfolioNotionalExceeded:
      return "portfolio notional exceeded: projected " + fixed(a, 2) + " (max " + fixed(b, 2) + ")";
    // The drawdown is already in percent and isn't scaled here: 5 prints as "5.0%".
    case Kind::DailyDrawdownExceeded:
      return "daily drawdown exceeded: " + fixed(a, 1) + "% (max " + fixed(b, 1) + "%)";
    case Kind::RateLimitExceeded: return "rate limit exceeded";
    case Kind::InvalidPrice: return "invalid price: " + display(a) + " (must be " + display(b) + "-" + display(c) + ")";
    case Kind::InvalidSize: return "invalid size: " + display(a) + " (must be > 0 and <= " + display(b) + ")";
    case Kind::DuplicateOrder: return "duplicate order detected within dedup window";
    case Kind::EventPositionLimitExceeded:
      return "event position limit exceeded: projected " + fixed(a, 1) + " (max " + fixed(b, 1) + ")";
  }
  // Reached only when kind holds a value outside the enumerators, since each enumerator returns
  // above.
  return "";
}

}  // namespace vt
