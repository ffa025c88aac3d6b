// Python surface of the queue-position fill model.
#include "py/registry.h"
#include "models/execution/queue_model.h"

namespace {
using namespace vt::queue_model;
// Exposes a stateful queue-position model and a stateless counterpart to Python. A QueueModel
// starts from a queue size and the orders ahead, update_book feeds it order-book activity, and the
// probability, time and rate methods read the current estimate. Each wrapper forwards one call to
// the object. queue_fill_prob covers the same question for callers who already have the rates and
// want no object.
QueueModel make(double initial_queue, double orders_ahead) { return QueueModel(initial_queue, orders_ahead); }
// The four values are queue size, arrived, cancelled and filled, in that order, as the
// registration below names them. All are double, so swapping two would still compile and would
// feed the wrong quantity to the model.
void update_book(QueueModel& q, double s, double a, double c, double f) { q.update_book(s, a, c, f); }
double fill_probability(QueueModel& q, double t) { return q.fill_probability(t); }
double expected_fill_time(QueueModel& q) { return q.expected_fill_time(); }
double arrival_rate(QueueModel& q) { return q.arrival_rate(); }
double cancel_rate(QueueModel& q) { return q.cancel_rate(); }
double queue_position(QueueModel& q) { return q.queue_position(); }
// Bundles probability, expected time and queue position from one call, so the three values
// describe the same model state with no update falling between separate reads.
FillProbResult fill_prob_result(QueueModel& q, double t) { return q.fill_prob_result(t); }
std::string repr(QueueModel& q) { return q.repr(); }
}  // namespace

namespace vt::py::reg {

// The unqualified names make, update_book and repr resolve to the wrappers above. A function of
// the same name declared in an enclosing vt namespace would be found first and hide the wrapper.
void queue_model(Module& m) {
  namespace qm = vt::queue_model;
  // The units of time_horizon follow the update rhythm: rates are per period, so a horizon of 60.0
  // means 60 seconds when update_book is fed once a second, and 60 minutes when it is fed once a
  // minute. The arrived, cancelled and filled amounts are counts since the last update, not
  // running totals, so a feed that reports cumulative figures must be differenced first. By the
  // documented rule, 200 orders ahead and a drain rate of 4 per period give an expected fill time
  // of 50 periods. With no drain the value is finite but huge, so a test for infinity will not
  // detect it.
  Class<qm::QueueModel>(
      "QueueModel",
      "Queue position model for limit order fill probability estimation.\n\n"
      "Tracks a limit order's position in the queue with Poisson arrivals and exponential\n"
      "cancellations, updates its rate estimates from order-book snapshots and computes\n"
      "fill probabilities.\n\n"
      "Example:\n"
      "    model = QueueModel(initial_queue=500.0, orders_ahead=200.0)\n"
      "    model.update_book(480.0, 10.0, 25.0, 5.0)\n"
      "    p = model.fill_probability(60.0)  # probability of a fill within 60 seconds")
      .ctor<&make>({arg("initial_queue"), arg("orders_ahead")})
      .method<&update_book>("update_book", {arg("queue_size"), arg("arrived"), arg("cancelled"), arg("filled")},
                            "Update the model with new orderbook data.\n\n"
                            "Args:\n"
                            "    queue_size: current total queue size at the price level\n"
                            "    arrived: orders that arrived since the last update\n"
                            "    cancelled: orders cancelled since the last update\n"
                            "    filled: orders filled since the last update")
      .method<&fill_probability>("fill_probability", {arg("time_horizon")},
                                 "Estimate the probability of being filled within a given time horizon.\n\n"
                                 "Models the queue as a birth-death process whose drain rate (cancellations\n"
                                 "and fills ahead) removes the orders ahead.\n\n"
                                 "Args:\n"
                                 "    time_horizon: horizon in periods (units of the update frequency)\n\n"
                                 "Returns:\n"
                                 "    probability from 0 to 1")
      .method<&expected_fill_time>("expected_fill_time", {},
                                   "Estimate the expected time until fill.\n\n"
                                   "Orders ahead divided by the drain rate, in periods; the largest finite\n"
                                   "float when the drain rate is zero.")
      .method<&arrival_rate>("arrival_rate", {}, "Get the current estimated arrival rate.")
      .method<&cancel_rate>("cancel_rate", {}, "Get the current estimated cancel rate.")
      .method<&queue_position>("queue_position", {}, "Get the current estimated queue position (orders ahead).")
      .method<&fill_prob_result>("fill_prob_result", {arg("time_horizon")},
                                 "Get a full fill probability result with position and timing.")
      .repr<&repr>()
      .finish(m);
  // Has no ctor registered here; Python receives it from fill_prob_result. expected_time is in the
  // same periods as the horizon passed in, so convert it before comparing it with clock time.
  Class<qm::FillProbResult>("FillProbResult", "Result of a queue fill probability calculation.")
      .field<&qm::FillProbResult::probability>("probability", "Probability of being filled within the time horizon.")
      .field<&qm::FillProbResult::expected_time>("expected_time", "Expected time until fill (seconds or periods).")
      .field<&qm::FillProbResult::queue_position>("queue_position", "Current estimated queue position.")
      .repr<&qm::result_repr>()
      .finish(m);
  // Takes both the total queue and the orders ahead, in that order; they are different quantities,
  // and position would normally not exceed queue_size. arrival_rate and cancel_rate must be per
  // the same period that time_horizon counts: 120 cancellations a minute with a horizon in seconds
  // has to be passed as 2.0.
  m.def<&qm::queue_fill_prob>(
      "queue_fill_prob",
      {arg("queue_size"), arg("position"), arg("arrival_rate"), arg("cancel_rate"), arg("time_horizon")},
      "Compute the fill probability for a limit order given queue parameters.\n\n"
      "Standalone: no model object needed.\n\n"
      "Args:\n"
      "    queue_size: total orders at the price level\n"
      "    position: number of orders ahead\n"
      "    arrival_rate: arrivals per period\n"
      "    cancel_rate: cancellations per period\n"
      "    time_horizon: horizon of the probability\n\n"
      "Returns:\n"
      "    probability from 0 to 1");
}

}  // namespace vt::py::reg
