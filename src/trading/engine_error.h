#pragma once
// The engine's error value and the reasons the pre-trade check refuses an order.
#include <string>
#include <optional>
#include <variant>

#include "util/error.h"

namespace vt {

struct RiskViolation {
  enum class Kind : uint8_t {
    KillSwitchActive,
    PositionLimitExceeded,
    PortfolioNotionalExceeded,
    DailyDrawdownExceeded,
    RateLimitExceeded,
    InvalidPrice,
    InvalidSize,
    DuplicateOrder,
    EventPositionLimitExceeded,
  };
  Kind kind;
  std::string text_field;  // reason (kill switch) or market id (position limit)
  double a = 0.0, b = 0.0, c = 0.0;

  static RiskViolation kill_switch(std::string reason) { return {Kind::KillSwitchActive, std::move(reason)}; }
  static RiskViolation position_limit(std::string market, double projected, double max) {
    return {Kind::PositionLimitExceeded, std::move(market), projected, max};
  }
  static RiskViolation portfolio_notional(double projected, double max) {
    return {Kind::PortfolioNotionalExceeded, {}, projected, max};
  }
  static RiskViolation daily_drawdown(double pct, double max) { return {Kind::DailyDrawdownExceeded, {}, pct, max}; }
  static RiskViolation rate_limit() { return {Kind::RateLimitExceeded, {}}; }
  static RiskViolation invalid_price(double p, double lo, double hi) { return {Kind::InvalidPrice, {}, p, lo, hi}; }
  static RiskViolation invalid_size(double s, double max) { return {Kind::InvalidSize, {}, s, max}; }
  static RiskViolation duplicate() { return {Kind::DuplicateOrder, {}}; }
  static RiskViolation event_limit(double projected, double max) {
    return {Kind::EventPositionLimitExceeded, {}, projected, max};
  }
  std::string fmt() const;
};

// EngineError: one of six kinds; thrown as a vt::Error whose Python type follows the kind
// (ValueError for risk and validation, KeyError for a missing market, RuntimeError otherwise).
class EngineError : public Error {
 public:
  enum class Kind : uint8_t { Risk, Exchange, Order, MarketNotFound, Internal, Validation };

  static EngineError risk(RiskViolation v) {
    std::string text = v.fmt();  // before v is moved into the error
    return EngineError(Kind::Risk, text, std::move(v));
  }
  static EngineError exchange(const std::string& t) { return EngineError(Kind::Exchange, t); }
  static EngineError order(const std::string& t) { return EngineError(Kind::Order, t); }
  static EngineError market_not_found(const std::string& t) { return EngineError(Kind::MarketNotFound, t); }
  static EngineError internal(const std::string& t) { return EngineError(Kind::Internal, t); }
  static EngineError validation(const std::string& t) { return EngineError(Kind::Validation, t); }

  Kind engine_kind() const { return kind_; }
  // The payload text without the prefix.
  const std::string& payload() const { return payload_; }
  const RiskViolation* violation() const { return violation_ ? &*violation_ : nullptr; }
  // The full message: prefix and payload.
  std::string fmt() const { return what(); }

  // Set by a cancel-and-resubmit amendment whose resubmission failed after the
  // cancel went through: the order no longer rests at the venue.
  bool canceled_at_venue = false;
  // Set by a connector whose order request went out and got no answer (a time-out, a
  // connection lost after sending, an interrupted wait): the venue may hold the order.
  bool outcome_unknown = false;
  // Set by a connector whose venue answered a cancel saying it holds no open order of
  // that id (filled or canceled already, or never placed).
  bool not_open = false;
  // Set by a connector's look-up of an order whose answer never came that it cannot seek
  // at all (it knows nothing that names the order at its venue): nothing was asked.
  bool unseekable = false;
  // Set by a connector whose venue refused a reduce-only order as one that would add to
  // the position (larger than the position it lowers, or with none there to lower):
  // nothing was placed, and the venue's position says what such an order may take.
  bool reduce_only_refused = false;

 private:
  EngineError(Kind k, const std::string& payload, std::optional<RiskViolation> v = std::nullopt)
      : Error(error_kind(k), prefix(k) + payload), kind_(k), payload_(payload), violation_(std::move(v)) {}
  static ErrorKind error_kind(Kind k) {
    switch (k) {
      case Kind::Risk:
      case Kind::Validation: return ErrorKind::Value;
      case Kind::MarketNotFound: return ErrorKind::Key;
      default: return ErrorKind::Runtime;
    }
  }
  static std::string prefix(Kind k) {
    switch (k) {
      case Kind::Risk: return "risk violation: ";
      case Kind::Exchange: return "exchange error: ";
      case Kind::Order: return "order error: ";
      case Kind::MarketNotFound: return "market not found: ";
      case Kind::Internal: return "internal error: ";
      case Kind::Validation: return "validation error: ";
    }
    return "";
  }
  Kind kind_;
  std::string payload_;
  std::optional<RiskViolation> violation_;
};

}  // namespace vt
