/*
 * Exposes the linear and the unscented Kalman filter of vt::kalman to Python with the same set of
 * methods. Templates bind what the two classes have in common, so the descriptions differ in
 * constructor, docstrings and the filter type they name. In use, a script sets the matrices,
 * initial state and covariance, and then alternates predict and update, with log_likelihood in
 * between if wanted. Both steps change the state and covariance inside the filter, so their order
 * matters.
 */
#include "models/timeseries/kalman.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using vt::kalman::KalmanFilter;
using vt::kalman::UnscentedKF;

// The first argument is the state dimension and the second the observation dimension. Both are
// plain integers, so swapping them compiles and would change the shape expected of each matrix.
KalmanFilter make_kf(uint64_t n, uint64_t m) { return KalmanFilter(n, m); }
UnscentedKF make_ukf(uint64_t n, uint64_t m, double alpha, double beta, double kappa) {
  return UnscentedKF(n, m, alpha, beta, kappa);
}

// The setters and read-outs that both filters share.
template <class F>
Class<F>& common_setters(Class<F>& c) {
  // The template keyword is required because the type of c depends on F; without it the compiler
  // would read the following < as a comparison. With state_dim 2 and obs_dim 1, F and Q are 2 x 2,
  // H is 1 x 2 and R is 1 x 1.
  c.template method<&F::set_transition>("set_transition", {arg("f_matrix")},
                                        "Set the state transition matrix F (state_dim x state_dim).")
      .template method<&F::set_observation>("set_observation", {arg("h_matrix")},
                                            "Set the observation matrix H (obs_dim x state_dim).")
      .template method<&F::set_process_noise>("set_process_noise", {arg("q")},
                                              "Set the process noise covariance Q (state_dim x state_dim).")
      .template method<&F::set_measurement_noise>("set_measurement_noise", {arg("r")},
                                                  "Set the measurement noise covariance R (obs_dim x obs_dim).")
      .template method<&F::set_state>("set_state", {arg("state")}, "Set the initial state vector.")
      .template method<&F::set_covariance>("set_covariance", {arg("cov")}, "Set the initial covariance matrix.");
  // Returning the same object lets the caller continue the chain with the methods that are
  // specific to its filter.
  return c;
}

// Methods without parameters are bound through free functions taking the filter.
template <class F> std::vector<double> predict_of(F& f) { return f.predict(); }
template <class F> std::vector<double> state_of(F& f) { return f.state(); }
// The matrix is returned as nested lists, so a filter with state_dim 2 gives two lists of two
// numbers.
template <class F> std::vector<std::vector<double>> covariance_of(F& f) { return f.covariance(); }

}  // namespace

void kalman(Module& m) {
  // A named variable is needed because common_setters takes a non-const reference, which cannot
  // bind to a temporary. That is why this description is not one chain like those of simpler
  // types.
  Class<KalmanFilter> kf("KalmanFilter",
                         "Standard linear Kalman filter with configurable matrices.\n\n"
                         "Model:\n"
                         "    x_{t+1} = F * x_t + w,  w ~ N(0, Q)\n"
                         "    z_t = H * x_t + v,      v ~ N(0, R)");
  kf.ctor<&make_kf>({arg("state_dim"), arg("obs_dim")});
  // A scalar example of the cycle: with F = H = 1, Q = 1, R = 2, state 0 and covariance 1, predict
  // raises the covariance to 2. A measurement of 4 then has variance 2 + 2 = 4 and gain 2 / 4 =
  // 0.5, so update moves the state to 2 and lowers the covariance to 1. log_likelihood uses that
  // variance of 4, hence its place between the two calls.
  common_setters(kf)
      .method<&predict_of<KalmanFilter>>("predict", {},
                                      "Predict step: propagate state and covariance through transition model.\n\n"
                                      "Returns:\n    The predicted state vector.")
      .method<&KalmanFilter::update>("update", {arg("measurement")},
                                     "Update step: incorporate a new measurement.\n\n"
                                     "Args:\n    measurement: observation vector of length obs_dim.\n\n"
                                     "Returns:\n    The updated state vector.")
      .method<&state_of<KalmanFilter>>("state", {}, "Get the current state vector.")
      .method<&covariance_of<KalmanFilter>>("covariance", {}, "Get the current covariance matrix.")
      .method<&KalmanFilter::log_likelihood>(
          "log_likelihood", {arg("measurement")},
          "Log-likelihood of a measurement under the current predicted distribution.\n\n"
          "Call between predict() and update().\n\n"
          "Args:\n    measurement: observation vector of length obs_dim.\n\n"
          "Returns:\n    The log-likelihood log N(z; H x, H P H' + R).")
      .repr<&KalmanFilter::repr>()
      .finish(m);

  Class<UnscentedKF> ukf("UnscentedKF",
                         "Unscented Kalman filter using the scaled unscented transform.\n\n"
                         "Handles nonlinear dynamics by propagating sigma points through the model\n"
                         "instead of linearising it.");
  // These are the usual parameters of the scaled unscented transform: alpha sets how far the sigma
  // points spread around the mean, beta carries knowledge of the distribution, with 2 suited to a
  // Gaussian, and kappa is a secondary scaling.
  ukf.ctor<&make_ukf>({arg("state_dim"), arg("obs_dim"), arg("alpha", 0.001), arg("beta", 2.0), arg("kappa", 0.0)});
  // The shared templates are instantiated again for this type, so a setter added to common_setters
  // must exist in both filter classes or the build fails.
  common_setters(ukf)
      .method<&predict_of<UnscentedKF>>("predict", {},
                                     "Predict step: propagate sigma points through state model.\n\n"
                                     "Returns:\n    The predicted state vector.")
      .method<&UnscentedKF::update>("update", {arg("measurement")},
                                    "Update step: incorporate a new measurement via sigma points.\n\n"
                                    "Args:\n    measurement: observation vector of length obs_dim.\n\n"
                                    "Returns:\n    The updated state vector.")
      .method<&state_of<UnscentedKF>>("state", {}, "Get the current state vector.")
      .method<&covariance_of<UnscentedKF>>("covariance", {}, "Get the current covariance matrix.")
      .method<&UnscentedKF::log_likelihood>(
          "log_likelihood", {arg("measurement")},
          "Log-likelihood of a measurement under the current predicted distribution.\n\n"
          "Args:\n    measurement: observation vector of length obs_dim.\n\n"
          "Returns:\n    The log-likelihood of the measurement.")
      .repr<&UnscentedKF::repr>()
      .finish(m);
}

}  // namespace vt::py::reg
