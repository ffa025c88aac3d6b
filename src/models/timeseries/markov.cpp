#include "models/timeseries/markov.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/numtext.h"

namespace vt::markov {

namespace {

using Mat = std::vector<std::vector<double>>;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double log_density(double x, double mean, double var) {
  const double v = std::max(var, 1e-12);
  const double d = x - mean;
  return -0.5 * (std::log(v) + kLn2Pi + d * d / v);
}

// dens[t][j] = density of state j at x[t].
Mat densities(const std::vector<double>& x, const std::vector<double>& means, const std::vector<double>& vars) {
  const size_t n = means.size();
  Mat d(x.size(), std::vector<double>(n));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t j = 0; j < n; ++j) d[t][j] = std::exp(log_density(x[t], means[j], vars[j]));
  return d;
}

struct Passes {
  Mat alpha, beta, gamma;
  std::vector<double> scale;
  double ll = 0.0;
};

// Scaled forward and backward passes and the posteriors.
void forward_backward(const Mat& dens, const Mat& trans, const std::vector<double>& init, Passes& p) {
  const size_t T = dens.size(), n = init.size();
  p.alpha.assign(T, std::vector<double>(n));
  p.beta.assign(T, std::vector<double>(n));
  p.gamma.assign(T, std::vector<double>(n));
  p.scale.assign(T, 1.0);
  double ll = 0.0;
  for (size_t t = 0; t < T; ++t) {
    auto& a = p.alpha[t];
    if (t == 0) {
      for (size_t i = 0; i < n; ++i) a[i] = init[i] * dens[0][i];
    } else {
      const auto& prev = p.alpha[t - 1];
      for (size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += prev[i] * trans[i][j];
        a[j] = s * dens[t][j];
      }
    }
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i];
    const double c = s > 0.0 ? 1.0 / s : 1.0;
    for (size_t i = 0; i < n; ++i) a[i] *= c;
    p.scale[t] = c;
    ll -= std::log(c);
  }
  p.ll = ll;
  if (T == 0) return;
  for (size_t i = 0; i < n; ++i) p.beta[T - 1][i] = p.scale[T - 1];
  for (size_t t = T - 1; t-- > 0;) {
    for (size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (size_t j = 0; j < n; ++j) s += trans[i][j] * dens[t + 1][j] * p.beta[t + 1][j];
      p.beta[t][i] = p.scale[t] * s;
    }
  }
  for (size_t t = 0; t < T; ++t) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
      p.gamma[t][i] = p.alpha[t][i] * p.beta[t][i];
      s += p.gamma[t][i];
    }
    if (s > 0.0)
      for (size_t i = 0; i < n; ++i) p.gamma[t][i] /= s;
  }
}

size_t argmax_last(const std::vector<double>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] >= v[best]) best = i;
  return best;
}

}  // namespace

MarkovRegimeModel::MarkovRegimeModel(uint64_t n_states) {
  if (n_states < 2 || n_states > 8)
    throw ValueError("n_states must be between 2 and 8, got " + std::to_string(n_states));
  const size_t n = size_t(n_states);
  s_.n = n;
  s_.transition.assign(n, std::vector<double>(n, 1.0 / double(n)));
  s_.initial_probs.assign(n, 1.0 / double(n));
  s_.means.assign(n, 0.0);
  s_.variances.resize(n);
  for (size_t i = 0; i < n; ++i) s_.variances[i] = double(2 * i + 1) * 0.001;
  s_.filtered = s_.initial_probs;
}

double MarkovRegimeModel::fit(const std::vector<double>& x, uint64_t max_iters, double tol) {
  if (x.size() < 2) throw ValueError("need at least 2 observations to train");
  for (size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]))
      throw ValueError("observation[" + std::to_string(i) + "] is not finite: " + num::display(x[i]));
  const uint64_t cap = std::min<uint64_t>(max_iters, 500);

  std::lock_guard lk(*mu_);
  // Work on a copy so that a failure part-way leaves the model as it was.
  State st = s_;
  const size_t T = x.size(), n = st.n;

  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  const size_t chunk = (T + n - 1) / n;
  for (size_t j = 0; j < n; ++j) {
    const size_t start = j * chunk;
    if (start >= T) break;
    const size_t end = std::min(T, start + chunk);
    const double len = double(end - start);
    double sum = 0.0;
    for (size_t k = start; k < end; ++k) sum += sorted[k];
    const double mean = sum / len;
    double ss = 0.0;
    for (size_t k = start; k < end; ++k) ss += (sorted[k] - mean) * (sorted[k] - mean);
    st.means[j] = mean;
    st.variances[j] = std::max(ss / len, 1e-12);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return st.variances[a] < st.variances[b]; });
  {
    std::vector<double> m(n), v(n);
    for (size_t k = 0; k < n; ++k) {
      m[k] = st.means[order[k]];
      v[k] = st.variances[order[k]];
    }
    st.means = std::move(m);
    st.variances = std::move(v);
  }

  double ll = kNegInf;
  if (cap > 0) {
    double ll_prev = kNegInf;
    uint64_t count = 0;
    Passes p;
    Mat xi(n, std::vector<double>(n));
    std::vector<std::vector<double>> v(n, std::vector<double>(n));
    while (true) {
      const Mat dens = densities(x, st.means, st.variances);
      forward_backward(dens, st.transition, st.initial_probs, p);
      ll = p.ll;
      if (tol > std::fabs(ll - ll_prev)) break;
      // M-step
      for (auto& row : xi) std::fill(row.begin(), row.end(), 0.0);
      for (size_t t = 0; t + 1 < T; ++t) {
        double S = 0.0;
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < n; ++j) {
            v[i][j] = p.alpha[t][i] * st.transition[i][j] * dens[t + 1][j] * p.beta[t + 1][j];
            S += v[i][j];
          }
        if (S > 0.0)
          for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) xi[i][j] += v[i][j] / S;
      }
      double is = 0.0;
      for (size_t i = 0; i < n; ++i) {
        st.initial_probs[i] = std::max(p.gamma[0][i], 1e-300);
        is += st.initial_probs[i];
      }
      for (size_t i = 0; i < n; ++i) st.initial_probs[i] /= is;
      for (size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (size_t t = 0; t + 1 < T; ++t) d += p.gamma[t][i];
        if (d > 0.0)
          for (size_t j = 0; j < n; ++j) st.transition[i][j] = std::max(xi[i][j] / d, 1e-300);
        double rs = 0.0;
        for (size_t j = 0; j < n; ++j) rs += st.transition[i][j];
        if (rs > 0.0)
          for (size_t j = 0; j < n; ++j) st.transition[i][j] /= rs;
      }
      for (size_t j = 0; j < n; ++j) {
        double w = 0.0, wx = 0.0;
        for (size_t t = 0; t < T; ++t) {
          w += p.gamma[t][j];
          wx += p.gamma[t][j] * x[t];
        }
        if (w > 0.0) {
          const double mean = wx / w;
          double ss = 0.0;
          for (size_t t = 0; t < T; ++t) {
            const double d = x[t] - mean;
            ss += p.gamma[t][j] * (d * d);  // the posterior times the squared deviation
          }
          st.means[j] = mean;
          st.variances[j] = std::max(ss / w, 1e-12);
        }
      }
      ll_prev = ll;
      if (++count >= cap) break;
    }
  }
  st.trained = true;
  st.filtered = st.initial_probs;
  s_ = std::move(st);
  return ll;
}

std::vector<uint64_t> MarkovRegimeModel::decode(const std::vector<double>& x) {
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before decoding (call fit() first)");
  const size_t T = x.size(), n = s_.n;
  if (T == 0) return {};
  std::vector<std::vector<double>> logt(n, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) logt[i][j] = std::log(std::max(s_.transition[i][j], 1e-300));
  std::vector<double> delta(n), next(n);
  std::vector<std::vector<uint32_t>> back(T, std::vector<uint32_t>(n, 0));
  for (size_t i = 0; i < n; ++i)
    delta[i] = std::log(std::max(s_.initial_probs[i], 1e-300)) + log_density(x[0], s_.means[i], s_.variances[i]);
  for (size_t t = 1; t < T; ++t) {
    for (size_t j = 0; j < n; ++j) {
      double best = kNegInf;
      uint32_t arg = 0;
      for (size_t i = 0; i < n; ++i) {
        const double v = delta[i] + logt[i][j];
        if (v > best) {
          best = v;
          arg = uint32_t(i);
        }
      }
      next[j] = best + log_density(x[t], s_.means[j], s_.variances[j]);
      back[t][j] = arg;
    }
    std::swap(delta, next);
  }
  std::vector<uint64_t> path(T);
  size_t state = argmax_last(delta);
  for (size_t t = T; t-- > 0;) {
    path[t] = state;
    if (t > 0) state = back[t][state];
  }
  return path;
}

std::vector<std::vector<double>> MarkovRegimeModel::smooth(const std::vector<double>& x) {
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before smoothing (call fit() first)");
  if (x.empty()) return {};
  Passes p;
  forward_backward(densities(x, s_.means, s_.variances), s_.transition, s_.initial_probs, p);
  return std::move(p.gamma);
}

std::vector<double> MarkovRegimeModel::filter_step(double x) {
  if (!std::isfinite(x)) throw ValueError("observation must be finite");
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before filtering (call fit() first)");
  const size_t n = s_.n;
  std::vector<double> p(n);
  double total = 0.0;
  for (size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += s_.filtered[i] * s_.transition[i][j];
    p[j] = s * std::exp(log_density(x, s_.means[j], s_.variances[j]));
    total += p[j];
  }
  if (total > 0.0) {
    for (auto& v : p) v /= total;
  } else {
    for (auto& v : p) v = 1.0 / double(n);
  }
  s_.filtered = p;
  return p;
}

void MarkovRegimeModel::reset_filter() {
  std::lock_guard lk(*mu_);
  s_.filtered = s_.initial_probs;
}

std::vector<double> MarkovRegimeModel::predict() {
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before predicting (call fit() first)");
  const size_t n = s_.n;
  std::vector<double> q(n);
  for (size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += s_.filtered[i] * s_.transition[i][j];
    q[j] = s;
  }
  return q;
}

std::vector<double> MarkovRegimeModel::filtered_probs() {
  std::lock_guard lk(*mu_);
  return s_.filtered;
}

uint64_t MarkovRegimeModel::current_regime() {
  std::lock_guard lk(*mu_);
  return argmax_last(s_.filtered);
}

std::vector<std::pair<double, double>> MarkovRegimeModel::emission_params() {
  std::lock_guard lk(*mu_);
  std::vector<std::pair<double, double>> out;
  for (size_t j = 0; j < s_.n; ++j) out.emplace_back(s_.means[j], s_.variances[j]);
  return out;
}

std::vector<std::vector<double>> MarkovRegimeModel::transition_matrix() {
  std::lock_guard lk(*mu_);
  return s_.transition;
}

uint64_t MarkovRegimeModel::n_states() {
  std::lock_guard lk(*mu_);
  return s_.n;
}

bool MarkovRegimeModel::is_trained() {
  std::lock_guard lk(*mu_);
  return s_.trained;
}

std::string MarkovRegimeModel::repr() {
  std::lock_guard lk(*mu_);
  std::string states;
  for (size_t j = 0; j < s_.n; ++j) {
    if (j) states += ", ";
    states += "s" + std::to_string(j) + "(mu=" + num::fixed(s_.means[j], 4) + ", var=" +
              num::fixed(s_.variances[j], 6) + ")";
  }
  return "MarkovRegimeModel(n_states=" + std::to_string(s_.n) + ", trained=" + num::boolean(s_.trained) +
         ", states=[" + states + "])";
}

std::vector<double> prices_to_returns(const std::vector<double>& prices) {
  if (prices.size() < 2) throw ValueError("need at least 2 prices");
  std::vector<double> r(prices.size() - 1);
  for (size_t i = 0; i + 1 < prices.size(); ++i)
    r[i] = prices[i] <= 0.0 ? 0.0 : std::log(prices[i + 1] / prices[i]);
  return r;
}

}  // namespace vt::markov
