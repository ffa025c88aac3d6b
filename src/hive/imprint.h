#pragma once
// Imitation of the operator: a small 16-64-32-9 network learns which of nine
// actions the operator takes in a given context, from observed actions and
// from the operator's corrections, and then predicts or suggests that action.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/records.h"
#include "util/rng.h"

namespace vt::hive {

constexpr size_t kImprintFeatures = 16;
constexpr size_t kImprintClasses = 9;

// The action vocabulary; the index is the network's class label.
extern const std::array<const char*, kImprintClasses> IMPRINT_ACTIONS;

// The label of an action name (exact, case-sensitive), if it is one of the nine.
std::optional<size_t> action_index(std::string_view name);

using ImprintFeatures = std::array<double, kImprintFeatures>;
using ImprintProbs = std::array<double, kImprintClasses>;

ImprintFeatures encode_action_features(const ImprintAction& a);

struct TrainingSample {
  ImprintFeatures features{};
  size_t label = 0;
};

// One fully connected layer: `weights` holds one row per output neuron.
struct DenseLayer {
  size_t inputs = 0, outputs = 0;
  std::vector<double> weights;  // outputs x inputs, row-major
  std::vector<double> biases;   // outputs
  double w(size_t row, size_t col) const { return weights[row * inputs + col]; }
};

struct TrainResult {
  double final_loss = 0.0;
  double avg_loss = 0.0;
};

class ImprintNetwork {
 public:
  // Draws every weight from `stream` (hidden 1, hidden 2, then output; row by
  // row) and leaves the stream advanced by 6,720 steps.
  explicit ImprintNetwork(rng::Lcg64& stream);

  ImprintProbs forward(const ImprintFeatures& x) const;
  std::pair<size_t, double> predict(const ImprintFeatures& x) const;
  // Ten epochs of per-sample gradient descent; the samples are reshuffled in place
  // from `stream` at the start of each epoch.
  TrainResult train_run(std::vector<TrainingSample>& samples, rng::Lcg64& stream);
  // One plain gradient-descent step (learning rate 0.001) on one sample; returns
  // the sample's cross-entropy loss measured before the update.
  double sgd_step(const TrainingSample& sample);

  const DenseLayer& layer(size_t i) const { return layers_[i]; }
  DenseLayer& layer(size_t i) { return layers_[i]; }

 private:
  std::array<DenseLayer, 3> layers_;
};

// The choice among probabilities: the largest; ties go to the highest index.
std::pair<size_t, double> predict_choice(const ImprintProbs& p);
// Indexes from most to least probable; ties keep ascending index order.
std::array<size_t, kImprintClasses> rank(const ImprintProbs& p);

struct ImprintStatus {
  bool enabled = true;
  uint64_t actions_observed = 0;
  uint64_t action_buffer_size = 0;
  uint64_t correction_buffer_size = 0;
  bool model_trained = false;
  uint64_t total_trained = 0;
  uint32_t train_epochs = 0;
  uint64_t min_actions = 0;
  std::array<uint64_t, kImprintClasses> action_distribution{};
};

class ImprintSystem {
 public:
  static constexpr size_t kMaxActions = 50000;
  static constexpr size_t kMaxCorrections = 10000;

  // Seeds the network's stream from the clock (nanoseconds since the epoch, plus one).
  ImprintSystem(bool enabled, uint64_t min_actions);
  // The same with a chosen starting state of the stream.
  ImprintSystem(bool enabled, uint64_t min_actions, uint64_t stream_state);
  ImprintSystem(ImprintSystem&&) noexcept = default;

  void observe(const ImprintAction& action);
  std::unordered_map<std::string, double> train(bool force);
  std::pair<std::string, double> predict_action(const ImprintAction& action);
  std::optional<std::unordered_map<std::string, std::string>> suggest(const ImprintAction& action);
  void record_correction(const ImprintAction& action, const std::string& correct_action);
  ImprintStatus status();

  // Read access for tests of the core.
  const ImprintNetwork& network() const { return network_; }
  uint64_t stream_state() const { return rng_.state; }

 private:
  class Lock;

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  rng::Lcg64 rng_;
  ImprintNetwork network_;
  bool trained_ = false;
  std::deque<std::pair<ImprintAction, size_t>> action_buffer_;
  std::deque<TrainingSample> correction_buffer_;
  uint64_t min_actions_ = 100;
  uint64_t actions_observed_ = 0;
  uint64_t total_trained_ = 0;
  uint32_t train_epochs_ = 0;
  bool enabled_ = true;
};

}  // namespace vt::hive
