#pragma once
// Causal discovery between market return series: rolling price and log-return
// buffers per market, and directed graphs built from a Granger F-test, a binned
// transfer entropy and a lead-lag scan of every ordered pair of markets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hive/records.h"

namespace vt::hive {

// The pair statistics behind a graph build. Pure functions of two return series.
namespace causal {

struct LeastSquares {
  std::vector<double> coefficients;
  double rss = 0.0;
};

// Ridge-stabilised (1e-10 on the diagonal) normal equations solved by
// Gauss-Jordan elimination with partial pivoting.
LeastSquares least_squares_rss(const std::vector<std::vector<double>>& rows, const std::vector<double>& response);

// The regularised incomplete beta function I_z(a, b) by Lentz's continued fraction.
double incomplete_beta(double z, double a, double b);

// ln Γ(v), Lanczos with g = 7 and nine coefficients.
double ln_gamma(double v);

// One label 0, 1 or 2 per value, cut at the sorted values nearest to 1/3 and 2/3.
std::vector<int> tercile_bins(const std::vector<double>& values);

// Granger test of x on y with five lags: (p-value, F statistic).
std::pair<double, double> granger_test(const std::vector<double>& x, const std::vector<double>& y);

// Transfer entropy from x to y over tercile symbols, one step, natural log.
double binned_transfer_entropy(const std::vector<double>& x, const std::vector<double>& y);

// The lag of the strongest cross-correlation; negative when x leads y.
int32_t best_lead_lag(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace causal

struct CausalStatus {
  uint64_t markets_tracked = 0;
  uint64_t min_observations = 0;
  uint64_t max_observations = 0;
  bool has_graph = false;
  uint64_t edge_count = 0;
  bool has_prev_graph = false;
};

class CausalEngine {
 public:
  static constexpr size_t kMaxPrices = 500;
  static constexpr size_t kMaxReturns = 499;

  CausalEngine();
  ~CausalEngine();
  CausalEngine(CausalEngine&&) noexcept;
  CausalEngine& operator=(CausalEngine&&) noexcept;

  void update_price(const std::string& market_id, double price);
  CausalGraph build_causal_graph(const std::optional<std::vector<std::string>>& markets,
                                 double granger_pvalue_threshold, double te_threshold, uint64_t min_observations);
  std::vector<std::string> causal_parents(const std::string& market_id) const;
  // source -> [(target, weight)], sources in order of their first edge.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> information_flow_map() const;
  bool detect_causal_break(double jaccard_threshold) const;
  CausalStatus status() const;

  // Buffers as held, oldest first (empty when the market is unknown).
  std::vector<double> prices(const std::string& market_id) const;
  std::vector<double> returns(const std::string& market_id) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace vt::hive
