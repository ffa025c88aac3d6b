#pragma once
// Bayesian online change-point detection with a Normal-Gamma model per run length.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::bocpd {

struct BocpdResult {
  double change_prob = 0.0;
  uint64_t most_likely_run_length = 0;
  bool is_changepoint = false;
};

std::string repr(const BocpdResult& r);

// Natural log of the gamma function (Lanczos, g = 7, nine terms).
double log_gamma(double x);

class BocpdDetector {
 public:
  BocpdDetector(double hazard_rate, double mu0, double kappa0, double alpha0, double beta0);
  BocpdDetector(BocpdDetector&&) noexcept = default;

  BocpdResult update(double x);
  std::vector<BocpdResult> run_batch(const std::vector<double>& xs);
  void reset();
  double change_probability();
  uint64_t most_likely_run_length();
  double expected_run_length();
  std::vector<double> run_length_distribution();
  uint64_t n_observations();
  std::string repr();

  // Longest run (in observations) counted as "short" by the change-point flag.
  static constexpr size_t kShortRun = 10;
  // Posterior mass of those short runs above which a change is reported, and below
  // which the detector is ready to report the next one.
  static constexpr double kShortRunMassOn = 0.9;
  static constexpr double kShortRunMassOff = 0.5;

 private:
  struct Stats {
    double mu, kappa, alpha, beta;
  };
  // Terms of the predictive and of the posterior update that depend on a run's kappa and
  // alpha alone. Those grow by fixed steps from the prior (kappa by 1, alpha by 0.5), so
  // every run of length r carries the same pair; the terms are formed once per length
  // and used while the run's own kappa and alpha still match them.
  struct RunTerms {
    double kappa, alpha;  // the pair the terms were formed from
    double lg_diff;       // log_gamma((nu + 1) / 2) - log_gamma(nu / 2), nu = 2 alpha
    double nu, nu_pi;     // nu and nu * pi
    double half_nu1;      // (nu + 1) / 2
    double kappa1;        // kappa + 1
    double kappa_alpha;   // kappa * alpha
    double half_kappa;    // 0.5 * kappa
  };
  const RunTerms& run_terms(size_t r, const Stats& s);
  BocpdResult process_observation(double x);
  void clear();

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  double hazard_rate_, mu0_, kappa0_, alpha0_, beta0_;
  std::vector<double> probs_;
  std::vector<Stats> stats_;
  // Working space of one update, kept between updates: the next distribution and
  // statistics (swapped in), the growth and change terms.
  std::vector<double> next_probs_, grow_, change_;
  std::vector<Stats> next_stats_;
  std::vector<RunTerms> terms_;
  uint64_t n_obs_ = 0;
  // Whether the short runs currently hold the posterior (true at the start, when every
  // run is short); a change is reported only on entering that condition.
  bool short_regime_ = true;
};

}  // namespace vt::bocpd
