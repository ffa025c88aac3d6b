#pragma once
// Correlation monitoring across markets: live matrices, regime shifts, contagion,
// diversifiers and running correlation updates.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "util/generated.h"
#include "util/row_matrix.h"

namespace vt::correlation_regime {

// An entry of the live matrix, its market identifiers held as `Id`: a text here; the
// binding layer holds them as the caller's own Python strings, shared by every entry of
// the market (an identifier is copied as often as the market has pairs).
template <class Id>
struct BasicCorrelationEntry {
  Id market_a;
  Id market_b;
  double correlation = 0.0;
  uint64_t num_observations = 0;
};
using CorrelationEntry = BasicCorrelationEntry<std::string>;

struct RegimeShiftResult {
  bool shifted = false;
  double old_mean_corr = 0.0;
  double new_mean_corr = 0.0;
  double change_magnitude = 0.0;
  double confidence = 0.0;
};

struct ContagionAlert {
  std::string source_market;
  std::vector<std::string> affected_markets;
  double contagion_score = 0.0;
  double avg_correlation = 0.0;
};

struct DecorrelationResult {
  std::string market_id;
  double avg_correlation = 0.0;
  double max_correlation = 0.0;
  double diversification_score = 0.0;
};

std::string repr(const CorrelationEntry& e);
std::string repr(const RegimeShiftResult& r);
std::string repr(const ContagionAlert& a);
std::string repr(const DecorrelationResult& d);

// The correlation of every pair of the first m series (each pair over the common leading
// part of its two series), as a symmetric m x m matrix whose diagonal is 0.0.
RowMatrix pair_correlations(const FloatRowList& returns_matrix, size_t m);

// One entry per pair (i < j) of the first min(len(market_ids), len(returns_matrix))
// markets, in order of i and then j, made as the list is read.
template <class Id>
Generated<BasicCorrelationEntry<Id>> live_correlation_matrix(std::vector<Id> market_ids,
                                                            const FloatRowList& returns_matrix) {
  const size_t m = std::min(market_ids.size(), returns_matrix.size());
  if (m < 2) return {};
  struct Pairs {
    std::vector<Id> ids;
    std::vector<size_t> lengths;
    RowMatrix r;
    size_t i = 0, j = 1;
  };
  std::vector<size_t> lengths(m);
  for (size_t i = 0; i < m; ++i) lengths[i] = returns_matrix[i].size();
  auto pairs = std::make_shared<Pairs>(
      Pairs{std::move(market_ids), std::move(lengths), pair_correlations(returns_matrix, m)});
  return {m * (m - 1) / 2, [pairs, m](BasicCorrelationEntry<Id>* place) {
            Pairs& p = *pairs;
            new (place) BasicCorrelationEntry<Id>{p.ids[p.i], p.ids[p.j], p.r(p.i, p.j),
                                                  std::min(p.lengths[p.i], p.lengths[p.j])};
            if (++p.j == m) {
              ++p.i;
              p.j = p.i + 1;
            }
          }};
}

RegimeShiftResult detect_regime_shift(const std::vector<double>& historical_corrs,
                                      const std::vector<double>& recent_corrs, double threshold);
ContagionAlert contagion_score(const std::string& source_market, const std::vector<std::string>& market_ids,
                               const std::vector<double>& correlations, const std::vector<double>& price_changes,
                               double threshold);
std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& market_ids,
                                                   const FloatRowList& returns_matrix,
                                                   uint64_t top_n);
std::tuple<uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x, double new_y);

}  // namespace vt::correlation_regime
