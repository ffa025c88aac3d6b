/*
 * Learns to imitate an operator's choices: a context is encoded as 16 numbers, a three-layer
 * network turns them into nine probabilities, and the likeliest action is read off. Observed
 * actions and corrections collect in two bounded buffers; training gathers both into one sample
 * list, runs gradient descent on a copy of the network and puts the copy in place when the run
 * ends. Until a run has completed, predictions give a fixed answer and suggestions give none.
 * Observing, correcting, training, predicting and status share one mutex held for the whole call,
 * so a long training run makes the others wait.
 */
#include "hive/imprint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::hive {

// Labels are positions in this list, and trained weights and buffered samples are tied to them, so
// reordering the names changes what each output neuron means.
const std::array<const char*, kImprintClasses> IMPRINT_ACTIONS = {
    "spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"};

std::optional<size_t> action_index(std::string_view name) {
  for (size_t i = 0; i < IMPRINT_ACTIONS.size(); ++i)
    if (name == IMPRINT_ACTIONS[i]) return i;
  return std::nullopt;
}

ImprintFeatures encode_action_features(const ImprintAction& a) {
  // All 16 slots start at zero, which the two one-hot groups rely on: slots 0 to 2 for the regime
  // and 6 to 12 for the day each receive a single 1.0.
  ImprintFeatures f{};
  const std::string& r = a.regime;
  // Several spellings share a slot, and an empty or unknown regime falls through to slot 2.
  if (r == "trend" || r == "trending") f[0] = 1.0;
  else if (r == "mr" || r == "mean_reverting" || r == "mean_reversion") f[1] = 1.0;
  else f[2] = 1.0;
  f[3] = a.volatility;
  f[4] = a.pnl;
  // fmax/fmin pass over a NaN, so an unreadable time of day counts as midnight.
  f[5] = std::fmin(std::fmax(a.time_of_day / 86400.0, 0.0), 1.0);
  // Days above 6 share the last slot, which keeps the index in range: day 2 sets slot 8, day 9
  // sets slot 12.
  f[6 + std::min<size_t>(a.day_of_week, 6)] = 1.0;
  // Only the presence of feed snapshots reaches the network, not their contents.
  const double has_feeds = a.feed_snapshots.empty() ? 0.0 : 1.0;
  f[13] = has_feeds;
  f[14] = a.pnl;
  f[15] = has_feeds;
  return f;
}

// ---------------------------------------------------------------------------
// Network

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLearningRate = 0.001;
constexpr int kEpochs = 10;

// Fills the weights with normal random numbers of standard deviation `scale` by the Box-Muller
// transform and zeroes the biases. Each weight takes two draws in separate statements, which fixes
// their order, so the same stream state gives the same network.
void init_layer(DenseLayer& l, size_t inputs, size_t outputs, double scale, rng::Lcg64& stream) {
  l.inputs = inputs;
  l.outputs = outputs;
  l.weights.resize(inputs * outputs);
  l.biases.assign(outputs, 0.0);
  for (size_t k = 0; k < inputs * outputs; ++k) {
    const double u1 = stream.next_f64();
    const double u2 = stream.next_f64();
    // The floor on u1 keeps the logarithm finite when the stream yields 0.
    l.weights[k] = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15))) * std::cos(kTwoPi * u2) * scale;
  }
}

// out[r] = W[r] . x + b[r]
void affine(const DenseLayer& l, const double* x, double* out) {
  for (size_t r = 0; r < l.outputs; ++r) {
    const double* row = &l.weights[r * l.inputs];
    double s = 0.0;
    for (size_t c = 0; c < l.inputs; ++c) s += row[c] * x[c];
    out[r] = s + l.biases[r];
  }
}

void softmax(const double* z, ImprintProbs& p) {
  // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow; with
  // finite scores the sum is then at least 1 and the probabilities keep their ratios.
  double m = z[0];
  for (size_t k = 1; k < kImprintClasses; ++k)
    if (z[k] > m) m = z[k];
  double e[kImprintClasses];
  double sum = 0.0;
  for (size_t k = 0; k < kImprintClasses; ++k) {
    e[k] = std::exp(z[k] - m);
    sum += e[k];
  }
  if (sum < 1e-30) {
    p.fill(1.0 / 9.0);
    return;
  }
  for (size_t k = 0; k < kImprintClasses; ++k) p[k] = e[k] / sum;
}

// The activations of one forward pass, kept for the backward pass.
struct Pass {
  double z1[64], h1[64], z2[32], h2[32], z3[kImprintClasses];
  ImprintProbs p;
};

// Fills every array of the pass: two ReLU layers, then a linear layer into softmax. The z values
// before ReLU are kept because sgd_step uses their sign to decide which neurons pass a gradient
// back.
void run_forward(const std::array<DenseLayer, 3>& L, const ImprintFeatures& x, Pass& s) {
  affine(L[0], x.data(), s.z1);
  for (size_t i = 0; i < 64; ++i) s.h1[i] = s.z1[i] > 0.0 ? s.z1[i] : 0.0;
  affine(L[1], s.h1, s.z2);
  for (size_t i = 0; i < 32; ++i) s.h2[i] = s.z2[i] > 0.0 ? s.z2[i] : 0.0;
  affine(L[2], s.h2, s.z3);
  softmax(s.z3, s.p);
}

}  // namespace

ImprintNetwork::ImprintNetwork(rng::Lcg64& stream) {
  // The spread is sqrt(2 / inputs) for the two ReLU layers and sqrt(2 / (inputs + outputs)) for
  // the output layer, about 0.354, 0.177 and 0.221. The order of these calls fixes which draws
  // each layer gets.
  init_layer(layers_[0], 16, 64, std::sqrt(2.0 / 16.0), stream);
  init_layer(layers_[1], 64, 32, std::sqrt(2.0 / 64.0), stream);
  init_layer(layers_[2], 32, 9, std::sqrt(2.0 / (32.0 + 9.0)), stream);
}

ImprintProbs ImprintNetwork::forward(const ImprintFeatures& x) const {
  Pass s;
  run_forward(layers_, x, s);
  return s.p;
}

std::pair<size_t, double> predict_choice(const ImprintProbs& p) {
  size_t best = 0;
  // Negating the less-than lets a later equal value win: with 0.4 at both index 1 and index 5, the
  // choice is 5. The rank function orders ties the other way.
  for (size_t k = 1; k < kImprintClasses; ++k)
    if (!(p[k] < p[best])) best = k;
  return {best, p[best]};
}

std::pair<size_t, double> ImprintNetwork::predict(const ImprintFeatures& x) const {
  return predict_choice(forward(x));
}

std::array<size_t, kImprintClasses> rank(const ImprintProbs& p) {
  std::array<size_t, kImprintClasses> idx;
  std::iota(idx.begin(), idx.end(), size_t(0));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
  return idx;
}

// Runs forward, works out the gradients of all three layers, and only then changes any weight. The
// label must be below 9, as it indexes the probabilities unchecked; labels from action_index are.
double ImprintNetwork::sgd_step(const TrainingSample& smp) {
  DenseLayer& L1 = layers_[0];
  DenseLayer& L2 = layers_[1];
  DenseLayer& L3 = layers_[2];
  Pass s;
  double g3[kImprintClasses], g2[32], g1[64];
  const ImprintFeatures& x = smp.features;
  run_forward(layers_, x, s);
  // The floor caps the loss of one sample at about 34.5 instead of letting it reach infinity.
  const double loss = -std::log(std::max(s.p[smp.label], 1e-15));
  // For softmax with cross-entropy the gradient at each score is the probability minus the target.
  // A true label at 0.7 gives -0.3 there, while a wrong class at 0.2 gives 0.2.
  for (size_t k = 0; k < kImprintClasses; ++k) g3[k] = s.p[k];
  g3[smp.label] -= 1.0;
  // Back-propagated deltas use the weights as they stand before this sample's update.
  for (size_t j = 0; j < 32; ++j) {
    double d = 0.0;
    for (size_t k = 0; k < kImprintClasses; ++k) d += L3.w(k, j) * g3[k];
    // A neuron that ReLU switched off passes no gradient, so its incoming weights and its bias
    // stay unchanged for this sample.
    g2[j] = s.z2[j] > 0.0 ? d : 0.0;
  }
  for (size_t i = 0; i < 64; ++i) {
    double d = 0.0;
    for (size_t j = 0; j < 32; ++j) d += L2.w(j, i) * g2[j];
    g1[i] = s.z1[i] > 0.0 ? d : 0.0;
  }
  for (size_t k = 0; k < kImprintClasses; ++k) {
    double* row = &L3.weights[k * 32];
    for (size_t j = 0; j < 32; ++j) row[j] -= kLearningRate * (g3[k] * s.h2[j]);
    L3.biases[k] -= kLearningRate * g3[k];
  }
  for (size_t j = 0; j < 32; ++j) {
    double* row = &L2.weights[j * 64];
    for (size_t i = 0; i < 64; ++i) row[i] -= kLearningRate * (g2[j] * s.h1[i]);
    L2.biases[j] -= kLearningRate * g2[j];
  }
  for (size_t i = 0; i < 64; ++i) {
    double* row = &L1.weights[i * 16];
    for (size_t f = 0; f < 16; ++f) row[f] -= kLearningRate * (g1[i] * x[f]);
    L1.biases[i] -= kLearningRate * g1[i];
  }
  return loss;
}

TrainResult ImprintNetwork::train_run(std::vector<TrainingSample>& samples, rng::Lcg64& stream) {
  TrainResult res;
  const size_t n = samples.size();
  // Without samples the losses stay 0, the stream is not advanced, and the division by n below is
  // avoided.
  if (n == 0) return res;
  double total = 0.0;
  interrupt::Poll poll;
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    poll(n);
    // Fisher-Yates shuffle from the back: with n = 3, slot 2 swaps with one of slots 0 to 2, then
    // slot 1 with one of 0 to 1. Each epoch takes n - 1 draws and starts from the order the
    // previous one left.
    for (size_t v = n; v >= 2; --v) {
      const size_t j = size_t(stream.next_u64() % uint64_t(v));
      std::swap(samples[v - 1], samples[j]);
    }
    double loss_sum = 0.0;
    for (const TrainingSample& smp : samples) {
      poll(8192);  // one step: some 10k multiply-adds
      loss_sum += sgd_step(smp);
    }
    // Each loss was measured before its own update, so this mean follows weights that change
    // during the epoch; it is not a fresh evaluation of the finished network.
    const double mean = loss_sum / double(n);
    total += mean;
    res.final_loss = mean;
  }
  res.avg_loss = total / double(kEpochs);
  return res;
}

// ---------------------------------------------------------------------------
// System

// Holds the system's mutex for one call; a failure escaping while it is held
// leaves the system unusable.
class ImprintSystem::Lock {
 public:
  // Counting the exceptions already in flight lets the destructor tell a failure of this call from
  // one that was unwinding before it began. If the check throws, the destructor does not run, but
  // the lock member still releases the mutex.
  explicit Lock(ImprintSystem& s) : s_(s), lk_(*s.mu_), uncaught_(std::uncaught_exceptions()) {
    if (s_.poisoned_) throw vt::Panic("ImprintSystem is unusable after an earlier failure");
  }
  ~Lock() {
    // The lock member is destroyed after this body, so the flag is written while the mutex is
    // still held.
    if (!intact_ && std::uncaught_exceptions() > uncaught_) s_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // The exception now leaving the section changed nothing: the system stays usable.
  void intact() { intact_ = true; }

 private:
  ImprintSystem& s_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
  bool intact_ = false;
};

namespace {
uint64_t clock_seed() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The result is at least 1, even for a clock at or before the epoch.
  return ns < 0 ? 1 : uint64_t(ns) + 1;
}
}  // namespace

ImprintSystem::ImprintSystem(bool enabled, uint64_t min_actions) : ImprintSystem(enabled, min_actions, clock_seed()) {}

// The network draws its weights from rng_, so rng_ must stay declared before network_ in the
// class. Training later continues the stream from where these draws left it.
ImprintSystem::ImprintSystem(bool enabled, uint64_t min_actions, uint64_t stream_state)
    : rng_(stream_state), network_(rng_), min_actions_(min_actions), enabled_(enabled) {}

void ImprintSystem::observe(const ImprintAction& action) {
  Lock lk(*this);
  if (!enabled_) return;
  auto label = action_index(action.action_type);
  // An action outside the vocabulary is dropped silently and not counted.
  if (!label) return;
  action_buffer_.emplace_back(action, *label);
  // Counts every accepted action, so it keeps growing after the buffer starts to drop its oldest
  // entries.
  ++actions_observed_;
  while (action_buffer_.size() > kMaxActions) action_buffer_.pop_front();
}

// The label comes from correct_action alone; the action's own type is ignored and only its context
// is encoded.
void ImprintSystem::record_correction(const ImprintAction& action, const std::string& correct_action) {
  Lock lk(*this);
  if (!enabled_) return;
  auto label = action_index(correct_action);
  if (!label) return;
  correction_buffer_.push_back({encode_action_features(action), *label});
  while (correction_buffer_.size() > kMaxCorrections) correction_buffer_.pop_front();
}

std::unordered_map<std::string, double> ImprintSystem::train(bool force) {
  Lock lk(*this);
  std::unordered_map<std::string, double> out;
  // Buffered entries are counted once here, whereas "samples" below counts each correction three
  // times: 100 actions and 10 corrections give 110 and 130.
  out["total_samples"] = double(action_buffer_.size() + correction_buffer_.size());
  auto refuse = [&](double reason) {
    out["trained"] = 0.0;
    out["reason"] = reason;
    return out;
  };
  if (!enabled_) return refuse(-1.0);
  // Corrections do not count toward the minimum. Forcing skips this check, but not the ones for a
  // disabled system or empty buffers.
  if (!force && uint64_t(action_buffer_.size()) < min_actions_) return refuse(-2.0);
  if (action_buffer_.empty() && correction_buffer_.empty()) return refuse(-3.0);

  std::vector<TrainingSample> samples;
  samples.reserve(action_buffer_.size() + 3 * correction_buffer_.size());
  for (const auto& [a, label] : action_buffer_) samples.push_back({encode_action_features(a), label});
  for (const auto& c : correction_buffer_)
    for (int k = 0; k < 3; ++k) samples.push_back(c);
  const uint64_t n = samples.size();

  // Trained on copies that replace the network and its stream at the end, so that a
  // signal ending the run leaves the system as it was.
  ImprintNetwork network = network_;
  rng::Lcg64 stream = rng_;
  TrainResult r;
  try {
    r = network.train_run(samples, stream);
  } catch (const interrupt::Interrupted&) {
    // Only copies were touched, so an interrupt must not mark the system unusable; any other
    // exception still does.
    lk.intact();
    throw;
  }
  network_ = std::move(network);
  rng_ = stream;
  trained_ = true;
  // Grows by the sample count once per run, not once per epoch.
  total_trained_ += n;
  train_epochs_ += uint32_t(kEpochs);

  out["trained"] = 1.0;
  out["epochs"] = double(kEpochs);
  out["samples"] = double(n);
  out["avg_loss"] = r.avg_loss;
  out["final_loss"] = r.final_loss;
  out["total_trained"] = double(total_trained_);
  out["train_epochs"] = double(train_epochs_);
  return out;
}

std::pair<std::string, double> ImprintSystem::predict_action(const ImprintAction& action) {
  Lock lk(*this);
  // The network holds random weights until a run completes, so a fixed answer with zero confidence
  // stands in for its output.
  if (!enabled_ || !trained_) return {"observe", 0.0};
  auto [k, p] = network_.predict(encode_action_features(action));
  return {IMPRINT_ACTIONS[k], p};
}

std::optional<std::unordered_map<std::string, std::string>> ImprintSystem::suggest(const ImprintAction& action) {
  Lock lk(*this);
  if (!enabled_ || !trained_) return std::nullopt;
  const ImprintProbs p = network_.forward(encode_action_features(action));
  auto [k, c] = predict_choice(p);
  // A confidence of exactly 0.7 is enough for a suggestion.
  if (c < 0.7) return std::nullopt;
  std::unordered_map<std::string, std::string> out;
  out["action"] = IMPRINT_ACTIONS[k];
  out["confidence"] = vt::num::fixed(c, 4);
  out["regime"] = action.regime;
  // The nine probabilities sum to 1, so one of 0.7 or more has no equal, and alt_1 repeats the
  // chosen action.
  const auto order = rank(p);
  static const char* const alt_keys[] = {"alt_1", "alt_2", "alt_3"};
  for (size_t i = 0; i < 3; ++i)
    out[alt_keys[i]] = std::string(IMPRINT_ACTIONS[order[i]]) + ":" + vt::num::fixed(p[order[i]], 4);
  return out;
}

ImprintStatus ImprintSystem::status() {
  Lock lk(*this);
  ImprintStatus s;
  s.enabled = enabled_;
  s.actions_observed = actions_observed_;
  s.action_buffer_size = action_buffer_.size();
  s.correction_buffer_size = correction_buffer_.size();
  s.model_trained = trained_;
  s.total_trained = total_trained_;
  s.train_epochs = train_epochs_;
  s.min_actions = min_actions_;
  // Counted from the buffer, so actions already dropped are left out and the counts add up to
  // action_buffer_size.
  for (const auto& [a, label] : action_buffer_) ++s.action_distribution[label];
  return s;
}

}  // namespace vt::hive
