#pragma once
// Linear and unscented Kalman filters over dense row-major matrices.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::kalman {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Dense helpers shared by both filters.
Vec mat_vec(const Mat& m, const Vec& v);
Mat mat_mul(const Mat& a, const Mat& b);
Mat transpose(const Mat& a);
Mat mat_add(const Mat& a, const Mat& b);
Mat mat_sub(const Mat& a, const Mat& b);
Mat mat_scale(const Mat& a, double s);
Mat identity(size_t k);
bool invert_matrix(const Mat& a, Mat& out);
// invert_matrix on a k x k row-major array: g is scratch of 2 k^2 values, out gets k^2.
bool invert_dense(const double* a, size_t k, double* g, double* out);
bool cholesky(const Mat& a, Mat& out);
Mat robust_cholesky(const Mat& a);

// The model pieces both filters keep.
struct Model {
  size_t n = 0, m = 0;
  Vec x;
  Mat P, F, H, Q, R;
  Model() = default;
  Model(size_t n, size_t m);
};

struct StepData;

class KalmanFilter {
 public:
  KalmanFilter(uint64_t state_dim, uint64_t obs_dim);
  KalmanFilter(KalmanFilter&&) noexcept = default;

  void set_transition(const Mat& f);
  void set_observation(const Mat& h);
  void set_process_noise(const Mat& q);
  void set_measurement_noise(const Mat& r);
  void set_state(const Vec& x);
  void set_covariance(const Mat& p);
  Vec predict();
  Vec update(const Vec& z);
  Vec state();
  Mat covariance();
  double log_likelihood(const Vec& z);
  std::string repr();

 private:
  // The state and matrices as the step kernels take them.
  StepData step_data();
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  size_t n_ = 0, m_ = 0;
  // x, and P, F, H, Q, R row-major, with Fᵀ and Hᵀ kept beside F and H; ws_ holds
  // every temporary of a step, sized once.
  Vec x_, P_, F_, H_, Q_, R_, Ft_, Ht_, ws_;
};

class UnscentedKF {
 public:
  UnscentedKF(uint64_t state_dim, uint64_t obs_dim, double alpha, double beta, double kappa);
  UnscentedKF(UnscentedKF&&) noexcept = default;

  void set_transition(const Mat& f);
  void set_observation(const Mat& h);
  void set_process_noise(const Mat& q);
  void set_measurement_noise(const Mat& r);
  void set_state(const Vec& x);
  void set_covariance(const Mat& p);
  Vec predict();
  Vec update(const Vec& z);
  Vec state();
  Mat covariance();
  double log_likelihood(const Vec& z);
  std::string repr();

  // Weights, for inspection by tests of the core.
  const Vec& mean_weights() const { return wm_; }
  const Vec& cov_weights() const { return wc_; }

 private:
  std::vector<Vec> sigma_points() const;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  Model s_;
  double alpha_, beta_, kappa_, lambda_;
  Vec wm_, wc_;
};

}  // namespace vt::kalman
