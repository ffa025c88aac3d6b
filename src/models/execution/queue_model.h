/*
 * Declares a tracker that learns its rates from successive book updates, and a stateless function
 * for callers who already have them.
 */
#pragma once
// Fill probability of a resting limit order from its place in the queue.
#include <cstdint>
#include <mutex>
#include <string>

namespace vt::queue_model {

struct FillProbResult {
  // expected_time is 0 with nothing ahead and DBL_MAX when the queue does not drain.
  double probability = 0.0, expected_time = 0.0, queue_position = 0.0;
};

class QueueModel {
 public:
  QueueModel(double initial_queue, double orders_ahead);
  QueueModel(QueueModel&& o) noexcept;

  void update_book(double queue_size, double arrived, double cancelled, double filled);
  double fill_probability(double time_horizon);
  double expected_fill_time();
  double arrival_rate();
  double cancel_rate();
  double queue_position();
  FillProbResult fill_prob_result(double time_horizon);
  std::string repr();

 private:
  std::mutex mu_;
  // After construction and each update, 0 <= orders_ahead_ <= queue_size_.
  double queue_size_, orders_ahead_;
  double arrival_rate_ = 0.0, cancel_rate_ = 0.0;
  // Sums over the object's whole life; dividing by update_count_ gives the rates.
  double total_arrived_ = 0.0, total_cancelled_ = 0.0;
  uint64_t update_count_ = 0;
};

double queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                       double time_horizon);
std::string result_repr(const FillProbResult& r);

}  // namespace vt::queue_model
