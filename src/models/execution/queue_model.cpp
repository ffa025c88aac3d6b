/*
 * Estimates how likely, and how soon, an order resting in a queue gets filled, from the volume
 * ahead of it and average arrival and cancel rates. update_book folds each book observation into
 * running totals and moves the position forward; the query methods then pass that stored state to
 * fill_prob and fill_time, which share one drain rate. queue_fill_prob runs the same probability
 * on numbers given by the caller. Arguments are checked before the lock is taken, so a rejected
 * call leaves the state as it was.
 */
#include "models/execution/queue_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "util/error.h"
#include "util/numtext.h"

namespace vt::queue_model {
namespace {

double clean(double x) { return std::isfinite(x) ? x : 0.0; }

void check(double v, const char* name) {
  if (!(std::isfinite(v) && v >= 0.0)) throw vt::ValueError(std::string(name) + " must be a non-negative finite number");
}

// Cancellations plus an allowance for fills ahead, damped by arrivals.
double drain_rate(double a, double c) {
  // The 1e-6 keeps the rate above zero when nothing was cancelled.
  double d = (0.3 * c + 1e-6) + c;
  // With c = 10 and a = 13, d is about 13 and the drain 13 * 13 / 26 = 6.5; without arrivals it is
  // d itself. Dividing before multiplying keeps d * d from overflowing.
  double drain = a + d > 0.0 ? d * (d / (a + d)) : d;
  return drain > 0.0 ? drain : 0.0;
}

// Treats the wait as exponential with mean ahead / drain: drain 6.5, t 10 and 65 ahead give 1 -
// e^-1, about 0.63. The queue size s only matters by being zero or not. Nothing ahead wins over
// the other tests, so the answer is then 1 even for t = 0.
double fill_prob(double s, double ahead, double a, double c, double t) {
  if (ahead <= 0.0) return 1.0;
  if (t <= 0.0 || s <= 0.0) return 0.0;
  double drain = drain_rate(a, c);
  if (!std::isfinite(drain) || drain <= 1e-15) return 0.0;
  double p = 1.0 - std::exp(-drain * t / ahead);
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  return clean(p);
}

double fill_time(double s, double ahead, double a, double c) {
  if (ahead <= 0.0) return 0.0;
  if (s <= 0.0) return DBL_MAX;
  double drain = drain_rate(a, c);
  // DBL_MAX stands for "no fill in sight". It is finite on purpose: clean() would turn an infinity
  // into 0, which means an immediate fill.
  if (!std::isfinite(drain) || drain <= 1e-15) return DBL_MAX;
  return clean(ahead / drain);
}

}  // namespace

QueueModel::QueueModel(double initial_queue, double orders_ahead) {
  check(initial_queue, "initial_queue");
  check(orders_ahead, "orders_ahead");
  queue_size_ = initial_queue;
  orders_ahead_ = std::min(orders_ahead, initial_queue);
}

// A mutex cannot be moved, so the new object starts with its own. The source is read without its
// lock and must not be in use by another thread.
QueueModel::QueueModel(QueueModel&& o) noexcept
    : queue_size_(o.queue_size_),
      orders_ahead_(o.orders_ahead_),
      arrival_rate_(o.arrival_rate_),
      cancel_rate_(o.cancel_rate_),
      total_arrived_(o.total_arrived_),
      total_cancelled_(o.total_cancelled_),
      update_count_(o.update_count_) {}

void QueueModel::update_book(double queue_size, double arrived, double cancelled, double filled) {
  check(queue_size, "queue_size");
  check(arrived, "arrived");
  check(cancelled, "cancelled");
  check(filled, "filled");
  std::lock_guard<std::mutex> g(mu_);
  ++update_count_;
  total_arrived_ += arrived;
  total_cancelled_ += cancelled;
  queue_size_ = queue_size;
  double a = orders_ahead_ - filled;
  // Fills come off the front in full, cancellations only in proportion to the share of the queue
  // ahead. With 50 ahead, 10 filled, 20 cancelled and 80 left: 40 - (20 / 100) * 40 = 32.
  if (queue_size + cancelled > 0.0) a = a - (cancelled / (queue_size + cancelled)) * a;
  a = std::max(a, 0.0);
  a = std::min(queue_size, a);
  orders_ahead_ = clean(a);
  // The rates are averages per update, not per second, so time_horizon and the expected time count
  // in updates too. The counter was raised above, so the divisor is at least 1.
  arrival_rate_ = clean(total_arrived_ / double(update_count_));
  cancel_rate_ = clean(total_cancelled_ / double(update_count_));
}

double QueueModel::fill_probability(double time_horizon) {
  check(time_horizon, "time_horizon");
  std::lock_guard<std::mutex> g(mu_);
  return fill_prob(queue_size_, orders_ahead_, arrival_rate_, cancel_rate_, time_horizon);
}

double QueueModel::expected_fill_time() {
  std::lock_guard<std::mutex> g(mu_);
  return fill_time(queue_size_, orders_ahead_, arrival_rate_, cancel_rate_);
}

double QueueModel::arrival_rate() {
  std::lock_guard<std::mutex> g(mu_);
  return arrival_rate_;
}

double QueueModel::cancel_rate() {
  std::lock_guard<std::mutex> g(mu_);
  return cancel_rate_;
}

double QueueModel::queue_position() {
  std::lock_guard<std::mutex> g(mu_);
  return orders_ahead_;
}

// Takes the lock once, so that the three numbers describe the same state; separate calls could
// straddle an update_book.
FillProbResult QueueModel::fill_prob_result(double time_horizon) {
  check(time_horizon, "time_horizon");
  std::lock_guard<std::mutex> g(mu_);
  FillProbResult r;
  r.probability = clean(fill_prob(queue_size_, orders_ahead_, arrival_rate_, cancel_rate_, time_horizon));
  r.expected_time = clean(fill_time(queue_size_, orders_ahead_, arrival_rate_, cancel_rate_));
  r.queue_position = clean(orders_ahead_);
  return r;
}

std::string QueueModel::repr() {
  std::lock_guard<std::mutex> g(mu_);
  return "QueueModel(queue=" + num::fixed(queue_size_, 0) + ", ahead=" + num::fixed(orders_ahead_, 0) +
         ", arrival=" + num::fixed(arrival_rate_, 2) + "/t, cancel=" + num::fixed(cancel_rate_, 2) +
         "/t, updates=" + std::to_string(update_count_) + ")";
}

// Unlike the constructor, this does not cap position at queue_size.
double queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                       double time_horizon) {
  check(queue_size, "queue_size");
  check(position, "position");
  check(arrival_rate, "arrival_rate");
  check(cancel_rate, "cancel_rate");
  check(time_horizon, "time_horizon");
  return clean(fill_prob(queue_size, position, arrival_rate, cancel_rate, time_horizon));
}

std::string result_repr(const FillProbResult& r) {
  return "FillProbResult(prob=" + num::fixed(r.probability, 4) + ", expected_time=" + num::fixed(r.expected_time, 2) +
         ", position=" + num::fixed(r.queue_position, 1) + ")";
}

}  // namespace vt::queue_model
