/*
 * Trains a Gaussian hidden Markov model by expectation maximisation, then uses it to label, smooth
 * or track observations. The helpers work on flat row-major arrays: densities feed the scaled
 * forward and backward passes, and their product gives the posteriors that fit and smooth rely on.
 * The model's parameters and its running filter live in one State guarded by a mutex. fit has to
 * succeed before decode, smooth, filter_step or predict will run. filter_step advances the
 * filtered probabilities that predict and current_regime read, while fit and reset_filter set them
 * back to the initial probabilities.
 */
#include "models/timeseries/markov.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::markov {

namespace {

using Mat = std::vector<std::vector<double>>;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The passes over the observations poll for a signal once per run of this many rows
// (outside the loop over the run, which stays free of calls).
constexpr size_t kPollRows = 1024;

// A state's emission: mean, variance floored at 1e-12, and ln v + ln 2pi (the sum the
// log-density starts with, formed once per state instead of once per observation).
struct Emission {
  double mean, var, lc;
};

// The floor keeps both the logarithm and the later division finite for a state with no spread: a
// variance of 0 becomes 1e-12, whose logarithm is about -27.63, so lc is about -25.79.
std::vector<Emission> emissions(const std::vector<double>& means, const std::vector<double>& vars) {
  std::vector<Emission> e(means.size());
  for (size_t j = 0; j < e.size(); ++j) {
    const double v = std::max(vars[j], 1e-12);
    e[j] = Emission{means[j], v, std::log(v) + kLn2Pi};
  }
  return e;
}

// The log of the normal density, with the constant part already in e.lc. At x equal to the mean
// and variance 1 it gives -0.5 * 1.8379, about -0.919.
double log_density(double x, const Emission& e) {
  const double d = x - e.mean;
  return -0.5 * (e.lc + d * d / e.var);
}

// Working arrays of one forward-backward run, row-major T x n, reused between EM iterations.
struct Passes {
  std::vector<double> dens, alpha, beta, scale;
  double ll = 0.0;
  // Old contents survive a resize to the same size. That is harmless because a run over T rows
  // rewrites every entry of the four arrays before reading it.
  void size(size_t T, size_t n) {
    dens.resize(T * n);
    alpha.resize(T * n);
    beta.resize(T * n);
    scale.resize(T);
  }
};

// dens[t][j] = density of state j at x[t].
void densities(const std::vector<double>& x, const std::vector<Emission>& em, double* dens) {
  const size_t n = em.size();
  interrupt::Poll poll;
  for (size_t t0 = 0; t0 < x.size(); t0 += kPollRows) {
    poll(kPollRows * n * 8);
    const size_t t1 = std::min(x.size(), t0 + kPollRows);
    for (size_t t = t0; t < t1; ++t)
      for (size_t j = 0; j < n; ++j) dens[t * n + j] = std::exp(log_density(x[t], em[j]));
  }
}

// Scaled forward pass (with the log-likelihood when asked) and backward pass over
// p.dens, for N states; N is a template argument so the small loops unroll.
template <size_t N>
void passes_n(size_t T, const double* trans, const double* init, Passes& p, bool want_ll) {
  const double* dens = p.dens.data();
  double* alpha = p.alpha.data();
  double* beta = p.beta.data();
  double* scale = p.scale.data();
  double ll = 0.0;
  interrupt::Poll poll;
  for (size_t t0 = 0; t0 < T; t0 += kPollRows) {
    poll(kPollRows * N * N);
    const size_t t1 = std::min(T, t0 + kPollRows);
    for (size_t t = t0; t < t1; ++t) {
      double* a = alpha + t * N;
      const double* d = dens + t * N;
      // The first row has no predecessor, so it starts from the initial probabilities instead of a
      // transition step.
      if (t == 0) {
        for (size_t i = 0; i < N; ++i) a[i] = init[i] * d[i];
      } else {
        // The previous row lies directly before this one in the flat array and is already scaled,
        // so every new row starts from numbers of ordinary size.
        const double* prev = a - N;
        for (size_t j = 0; j < N; ++j) {
          double s = 0.0;
          for (size_t i = 0; i < N; ++i) s += prev[i] * trans[i * N + j];
          a[j] = s * d[j];
        }
      }
      double s = 0.0;
      for (size_t i = 0; i < N; ++i) s += a[i];
      // Scaling makes the row sum to 1, without which the products would underflow on a long
      // series. If all densities in the row came out as 0, c stays 1 and the row stays zero, which
      // avoids a division by zero.
      const double c = s > 0.0 ? 1.0 / s : 1.0;
      for (size_t i = 0; i < N; ++i) a[i] *= c;
      scale[t] = c;
      // The row total before scaling is the likelihood of this observation given the earlier ones,
      // and c is its inverse. A total of 0.5 gives c = 2 and adds -0.693.
      if (want_ll) ll -= std::log(c);
    }
  }
  p.ll = ll;
  if (T == 0) return;
  // The last row starts from its scale rather than from 1, so that beta carries the same factors
  // as alpha and stays in range with it.
  for (size_t i = 0; i < N; ++i) beta[(T - 1) * N + i] = scale[T - 1];
  // Rows T - 2 down to 0, a run at a time: [t0, t1) with t1 > t0 going down.
  for (size_t t1 = T - 1; t1 > 0;) {
    poll(kPollRows * N * N);
    const size_t t0 = t1 > kPollRows ? t1 - kPollRows : 0;
    // The test compares before it decrements, so the body sees t1 - 1 down to t0 and never a
    // wrapped unsigned index, even when t0 is 0.
    for (size_t t = t1; t-- > t0;) {
      const double* d = dens + (t + 1) * N;
      const double* bn = beta + (t + 1) * N;
      double* b = beta + t * N;
      for (size_t i = 0; i < N; ++i) {
        double s = 0.0;
        // Sums over the state at t + 1: the chance of moving there, its density at the next
        // observation, and what follows from there. Row t + 1 must therefore be finished first.
        for (size_t j = 0; j < N; ++j) s += trans[i * N + j] * d[j] * bn[j];
        b[i] = scale[t] * s;
      }
    }
    t1 = t0;
  }
}

// The forward and backward passes for x under the given parameters; p holds the
// densities, the scaled alpha and beta, the scales and (when asked) the log-likelihood.
void forward_backward(const std::vector<double>& x, const std::vector<Emission>& em, const std::vector<double>& trans,
                      const std::vector<double>& init, Passes& p, bool want_ll) {
  const size_t T = x.size(), n = init.size();
  p.size(T, n);
  densities(x, em, p.dens.data());
  // There is no default branch: the constructor limits n to 2 through 8. Widening that range needs
  // a case here too, otherwise alpha, beta and scale would not be computed.
  switch (n) {
    case 2: return passes_n<2>(T, trans.data(), init.data(), p, want_ll);
    case 3: return passes_n<3>(T, trans.data(), init.data(), p, want_ll);
    case 4: return passes_n<4>(T, trans.data(), init.data(), p, want_ll);
    case 5: return passes_n<5>(T, trans.data(), init.data(), p, want_ll);
    case 6: return passes_n<6>(T, trans.data(), init.data(), p, want_ll);
    case 7: return passes_n<7>(T, trans.data(), init.data(), p, want_ll);
    case 8: return passes_n<8>(T, trans.data(), init.data(), p, want_ll);
  }
}

// Posteriors gamma[t][i] = alpha[t][i] beta[t][i], each row divided by its total when that is positive.
void posteriors(const Passes& p, size_t T, size_t n, double* gamma) {
  for (size_t t = 0; t < T; ++t) {
    const double* a = p.alpha.data() + t * n;
    const double* b = p.beta.data() + t * n;
    double* g = gamma + t * n;
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Both factors include the scale of row t, so the products of a row add up to about scale[t]
      // and not to 1. That is why the row is divided by its own total.
      g[i] = a[i] * b[i];
      s += g[i];
    }
    if (s > 0.0)
      for (size_t i = 0; i < n; ++i) g[i] /= s;
  }
}

// The transition matrix row after row in one array.
std::vector<double> flat(const std::vector<std::vector<double>>& m) {
  std::vector<double> f;
  for (const auto& row : m) f.insert(f.end(), row.begin(), row.end());
  return f;
}

// The comparison accepts equality, so a tie goes to the highest index: {0.5, 0.5} gives 1.
size_t argmax_last(const std::vector<double>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] >= v[best]) best = i;
  return best;
}

}  // namespace

MarkovRegimeModel::MarkovRegimeModel(uint64_t n_states) {
  // The limits match the state counts that forward_backward has a case for.
  if (n_states < 2 || n_states > 8)
    throw ValueError("n_states must be between 2 and 8, got " + std::to_string(n_states));
  const size_t n = size_t(n_states);
  s_.n = n;
  // Every row starts uniform, and so do the initial probabilities. fit uses both as its starting
  // point, but seeds means and variances from the data.
  s_.transition.assign(n, std::vector<double>(n, 1.0 / double(n)));
  s_.initial_probs.assign(n, 1.0 / double(n));
  s_.means.assign(n, 0.0);
  s_.variances.resize(n);
  // Distinct, rising placeholders: three states get 0.001, 0.003 and 0.005.
  for (size_t i = 0; i < n; ++i) s_.variances[i] = double(2 * i + 1) * 0.001;
  s_.filtered = s_.initial_probs;
}

// Seeds the states from slices of the sorted data, then alternates the forward and backward passes
// with parameter updates until the log-likelihood changes by less than tol or the cap is reached.
// The result is the log-likelihood of the last pass; when the cap ends the loop, one more update
// has followed that pass. Calling it again continues from the transition matrix and initial
// probabilities learned before, while means and variances are seeded afresh.
double MarkovRegimeModel::fit(const std::vector<double>& x, uint64_t max_iters, double tol) {
  if (x.size() < 2) throw ValueError("need at least 2 observations to train");
  for (size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]))
      throw ValueError("observation[" + std::to_string(i) + "] is not finite: " + num::display(x[i]));
  // More than 500 iterations are never run, whatever the caller asks for.
  const uint64_t cap = std::min<uint64_t>(max_iters, 500);

  // Held for the whole training, so other calls on the same model wait until it ends. The input
  // checks come first and need no lock.
  std::lock_guard lk(*mu_);
  // Work on a copy so that a failure part-way leaves the model as it was.
  State st = s_;
  const size_t T = x.size(), n = st.n;

  // A copy is sorted because the passes below need x in time order.
  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  // Rounded up so that n slices cover all values. Five values and four states give chunk = 2 and
  // slices of 2, 2 and 1; the fourth state would start at 6, past the end, and keeps the mean and
  // variance it had.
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
  // Renumbers the seeded states by rising variance, so state 0 starts as the calmest. The states
  // are not sorted again after the iterations.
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

  // Stays minus infinity when max_iters is 0; the seeded parameters are then stored and the model
  // still counts as trained.
  double ll = kNegInf;
  if (cap > 0) {
    double ll_prev = kNegInf;
    uint64_t count = 0;
    interrupt::Poll poll;
    Passes p;
    std::vector<double> gamma(T * n);
    Mat xi(n, std::vector<double>(n));
    std::vector<std::vector<double>> v(n, std::vector<double>(n));
    while (true) {
      // Rebuilt in each round because the update below rewrites st.transition.
      const std::vector<double> trans = flat(st.transition);
      forward_backward(x, emissions(st.means, st.variances), trans, st.initial_probs, p, true);
      ll = p.ll;
      // In the first round ll_prev is minus infinity, so a finite tol cannot stop a finite ll.
      // With tol at 0 or below the test never holds and the loop runs to the cap. Leaving here
      // skips the update, so the parameters kept are the ones ll was measured with.
      if (tol > std::fabs(ll - ll_prev)) break;
      // M-step
      posteriors(p, T, n, gamma.data());
      const double* dens = p.dens.data();
      const double* alpha = p.alpha.data();
      const double* beta = p.beta.data();
      for (auto& row : xi) std::fill(row.begin(), row.end(), 0.0);
      for (size_t t0 = 0; t0 + 1 < T; t0 += kPollRows) {
        poll(kPollRows * n * n * 2);
        // Each step pairs row t with row t + 1, so the last t is T - 2.
        const size_t t1 = std::min(T - 1, t0 + kPollRows);
        for (size_t t = t0; t < t1; ++t) {
          double S = 0.0;
          for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
              // The weight of being in i at t and in j at t + 1, given the whole series. Dividing
              // by S lets every step add a total of 1 to xi, and a step whose S is 0 adds nothing.
              v[i][j] = alpha[t * n + i] * st.transition[i][j] * dens[(t + 1) * n + j] * beta[(t + 1) * n + j];
              S += v[i][j];
            }
          if (S > 0.0)
            for (size_t i = 0; i < n; ++i)
              for (size_t j = 0; j < n; ++j) xi[i][j] += v[i][j] / S;
        }
      }
      double is = 0.0;
      for (size_t i = 0; i < n; ++i) {
        // These are the entries of row 0 of gamma. The floor matters because a probability of
        // exactly 0 would stay 0 in all later rounds; the division below restores the sum of 1.
        st.initial_probs[i] = std::max(gamma[i], 1e-300);
        is += st.initial_probs[i];
      }
      for (size_t i = 0; i < n; ++i) st.initial_probs[i] /= is;
      for (size_t i = 0; i < n; ++i) {
        double d = 0.0;
        // The last row is left out because no transition starts there. With d = 4 and xi[i][j] = 1
        // the new probability is 0.25. A state with d = 0 keeps its old row.
        for (size_t t = 0; t + 1 < T; ++t) d += gamma[t * n + i];
        if (d > 0.0)
          for (size_t j = 0; j < n; ++j) st.transition[i][j] = std::max(xi[i][j] / d, 1e-300);
        // The floor can push the row sum slightly off 1, so the row is normalised once more.
        double rs = 0.0;
        for (size_t j = 0; j < n; ++j) rs += st.transition[i][j];
        if (rs > 0.0)
          for (size_t j = 0; j < n; ++j) st.transition[i][j] /= rs;
      }
      for (size_t j = 0; j < n; ++j) {
        // Mean and variance weighted by how likely state j is at each observation. The mean has to
        // be complete before the second pass can measure deviations from it.
        double w = 0.0, wx = 0.0;
        for (size_t t = 0; t < T; ++t) {
          w += gamma[t * n + j];
          wx += gamma[t * n + j] * x[t];
        }
        // A state that no observation supports keeps its mean and variance instead of dividing by
        // zero.
        if (w > 0.0) {
          const double mean = wx / w;
          double ss = 0.0;
          for (size_t t = 0; t < T; ++t) {
            const double d = x[t] - mean;
            ss += gamma[t * n + j] * (d * d);  // the posterior times the squared deviation
          }
          st.means[j] = mean;
          // Without the floor a state settling on a single repeated value would reach variance 0.
          st.variances[j] = std::max(ss / w, 1e-12);
        }
      }
      ll_prev = ll;
      if (++count >= cap) break;
    }
  }
  st.trained = true;
  // The online filter restarts from the newly learned initial probabilities, so earlier
  // filter_step calls no longer count.
  st.filtered = st.initial_probs;
  // The only write to the shared state, made last: an exception before this point leaves the old
  // model intact.
  s_ = std::move(st);
  return ll;
}

// Finds the single most likely state sequence (Viterbi). It keeps the best log score of a path
// ending in each state, notes which predecessor gave it, and follows those notes back from the
// end. The online filter is left alone.
std::vector<uint64_t> MarkovRegimeModel::decode(const std::vector<double>& x) {
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before decoding (call fit() first)");
  const size_t T = x.size(), n = s_.n;
  if (T == 0) return {};
  // Logs turn long products into sums that cannot underflow. The floor replaces log(0) by about
  // -690.8, which makes such a move very costly but still comparable.
  std::vector<std::vector<double>> logt(n, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) logt[i][j] = std::log(std::max(s_.transition[i][j], 1e-300));
  const std::vector<Emission> em = emissions(s_.means, s_.variances);
  std::vector<double> delta(n), next(n);
  // Row 0 is never read, since the first observation has no predecessor.
  std::vector<std::vector<uint32_t>> back(T, std::vector<uint32_t>(n, 0));
  for (size_t i = 0; i < n; ++i)
    delta[i] = std::log(std::max(s_.initial_probs[i], 1e-300)) + log_density(x[0], em[i]);
  interrupt::Poll poll;
  for (size_t t0 = 1; t0 < T; t0 += kPollRows) {
    poll(kPollRows * n * n * 2);
    const size_t t1 = std::min(T, t0 + kPollRows);
    for (size_t t = t0; t < t1; ++t) {
      for (size_t j = 0; j < n; ++j) {
        double best = kNegInf;
        uint32_t arg = 0;
        for (size_t i = 0; i < n; ++i) {
          const double v = delta[i] + logt[i][j];
          // The strict comparison keeps the lowest predecessor on a tie, unlike argmax_last, which
          // picks the highest final state.
          if (v > best) {
            best = v;
            arg = uint32_t(i);
          }
        }
        next[j] = best + log_density(x[t], em[j]);
        back[t][j] = arg;
      }
      // next becomes the current scores, and the old buffer is fully overwritten in the following
      // step.
      std::swap(delta, next);
    }
  }
  std::vector<uint64_t> path(T);
  // The path is only known from its end: the best final state comes first, and back[t][state] then
  // names the state at t - 1.
  size_t state = argmax_last(delta);
  for (size_t t = T; t-- > 0;) {
    path[t] = state;
    if (t > 0) state = back[t][state];
  }
  return path;
}

// Gives each row the state probabilities based on the whole series, later observations included,
// while filter_step uses only what came before. The filter state stays unchanged.
RowMatrix MarkovRegimeModel::smooth(const std::vector<double>& x) {
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before smoothing (call fit() first)");
  if (x.empty()) return {};
  Passes p;
  // The log-likelihood is not needed here, so false saves a logarithm per row.
  forward_backward(x, emissions(s_.means, s_.variances), flat(s_.transition), s_.initial_probs, p, false);
  RowMatrix gamma(x.size(), s_.n);
  // posteriors writes straight into the matrix and relies on its storage being row after row with
  // s_.n columns.
  posteriors(p, x.size(), s_.n, gamma.data.data());
  return gamma;
}

// Moves the current probabilities one step through the transition matrix, weighs them by the
// density of x and normalises. If the moved values are {0.9, 0.1} and the densities 1 and 3, the
// products {0.9, 0.3} total 1.2 and the result is {0.75, 0.25}. Each call changes the model, so
// observations must arrive in time order.
std::vector<double> MarkovRegimeModel::filter_step(double x) {
  if (!std::isfinite(x)) throw ValueError("observation must be finite");
  std::lock_guard lk(*mu_);
  if (!s_.trained) throw RuntimeError("model must be trained before filtering (call fit() first)");
  const size_t n = s_.n;
  const std::vector<Emission> em = emissions(s_.means, s_.variances);
  std::vector<double> p(n);
  double total = 0.0;
  for (size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += s_.filtered[i] * s_.transition[i][j];
    p[j] = s * std::exp(log_density(x, em[j]));
    total += p[j];
  }
  if (total > 0.0) {
    for (auto& v : p) v /= total;
  } else {
    // When every product underflows to 0, the filter falls back to equal probabilities and can go
    // on with the next observation.
    for (auto& v : p) v = 1.0 / double(n);
  }
  s_.filtered = p;
  return p;
}

// Forgets the observations seen by filter_step but keeps the learned parameters.
void MarkovRegimeModel::reset_filter() {
  std::lock_guard lk(*mu_);
  s_.filtered = s_.initial_probs;
}

// The transition half of filter_step without a density, so filtered {1, 0} returns the first row
// of the matrix. Nothing is stored, and repeated calls give the same answer.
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

// Works before training too: the probabilities are then uniform and the tie goes to the last
// state, such as 2 of three.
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

// Log returns, one fewer than the prices: 100 followed by 110 gives ln 1.1, about 0.0953. A pair
// whose first price is zero or negative yields 0.0.
std::vector<double> prices_to_returns(const std::vector<double>& prices) {
  if (prices.size() < 2) throw ValueError("need at least 2 prices");
  std::vector<double> r(prices.size() - 1);
  for (size_t i = 0; i + 1 < prices.size(); ++i)
    r[i] = prices[i] <= 0.0 ? 0.0 : std::log(prices[i + 1] / prices[i]);
  return r;
}

}  // namespace vt::markov
