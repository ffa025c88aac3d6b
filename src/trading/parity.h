#pragma once
// YES/NO parity check, the arbitrage records the engine's scans return, the
// pure rules that compute them from prices, and the two pairs-trading functions.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vt {

struct ParityResult {
  std::string market_id;
  double yes_price = 0.0;
  double no_price = 0.0;
  double deviation = 0.0;
  bool is_violation = false;
  std::string exchange;

  std::string repr() const;
};

struct ArbitrageOpportunity {
  std::string market_id;
  std::string buy_exchange;
  std::string sell_exchange;
  double buy_price = 0.0;
  double sell_price = 0.0;
  double raw_edge = 0.0;
  double net_edge = 0.0;
  double max_size = 0.0;
  bool is_executable = false;

  std::string repr() const;
};

struct EventArbitrageOpportunity {
  std::string event_id;
  std::string exchange;
  double price_sum = 0.0;
  double overround = 0.0;
  std::string direction;  // "buy_all" or "sell_all"
  double net_edge = 0.0;
  bool is_executable = false;

  std::string repr() const;
};

struct ParityArbitrageOpportunity {
  std::string market_id;
  std::string exchange;
  double yes_ask = 0.0;
  double no_ask = 0.0;
  double total_cost = 0.0;
  double raw_edge = 0.0;
  double net_edge = 0.0;
  double max_size = 0.0;
  bool is_executable = false;

  std::string repr() const;
};

struct LatencyArbOpportunity {
  std::string direction;  // "buy" or "sell"
  double expected_price = 0.0;
  double market_price = 0.0;
  double edge = 0.0;
  double staleness_ms = 0.0;
  double ref_price_change = 0.0;

  std::string repr() const;
};

// One venue's quote of a market for the cross-exchange rule.
struct ArbQuote {
  std::string exchange;
  double bid = 0.0;
  double ask = 0.0;
  double fee_rate = 0.0;
};

// deviation = |yes + no - 1| (NaN when a price is not finite); violation when deviation > threshold.
ParityResult check_parity(const std::string& market_id, const std::string& exchange, double yes_price,
                          double no_price, double threshold);

// Quote `a` is the earlier of the pair. A record with a positive raw edge is returned
// even when fees eat it (then it is not executable).
std::optional<ArbitrageOpportunity> detect_cross_exchange_arbitrage(const std::string& market_id, const ArbQuote& a,
                                                                    const ArbQuote& b, double max_size);

// Outcome prices in the event's market order; no prices gives nothing.
std::optional<EventArbitrageOpportunity> detect_event_arbitrage(const std::string& event_id,
                                                                const std::string& exchange,
                                                                const std::vector<double>& prices, double fee_rate);

// Buying YES and NO together below 1; both asks must be finite and positive.
std::optional<ParityArbitrageOpportunity> detect_parity_arbitrage(const std::string& market_id,
                                                                  const std::string& exchange, double yes_ask,
                                                                  double no_ask, double fee_rate, double max_size);

// A slow market feed against a fast reference feed.
std::optional<LatencyArbOpportunity> detect_latency_arbitrage(double ref_price, double ref_anchor, double bid,
                                                              double ask, double staleness_ms, double sensitivity,
                                                              double min_age_ms, double min_edge, double fee_rate);

// OLS hedge ratio of a on b, residuals a - beta*b, Dickey-Fuller statistic of the residuals.
std::tuple<double, std::vector<double>, double> cointegration_test(const std::vector<double>& prices_a,
                                                                   const std::vector<double>& prices_b);

// z-score of the last residual against the last `lookback` values (sample std).
double spread_zscore(const std::vector<double>& residuals, uint64_t lookback);

}  // namespace vt
