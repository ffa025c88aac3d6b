#pragma once
// The L2 book of one instrument at one moment.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

using Level = std::pair<double, double>;  // (price, size)

struct OrderbookSnapshot {
  std::vector<Level> bids;  // best (highest) first
  std::vector<Level> asks;  // best (lowest) first
  double timestamp = 0.0;
  std::string source;

  std::optional<Level> best_bid() const;
  std::optional<Level> best_ask() const;
  double mid() const;
  double spread() const;
  double vwap_mid(uint64_t levels) const;
  double imbalance(uint64_t levels) const;
  double bid_depth(std::optional<uint64_t> levels) const;
  double ask_depth(std::optional<uint64_t> levels) const;
  std::pair<double, double> depth_within(double price_range) const;
  std::string repr() const;
};

}  // namespace vt
