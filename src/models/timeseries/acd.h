/*
 * Declares a duration model that is fed one event time after another and carries its own running
 * state, together with free functions that work on a complete list of durations instead.
 */
#pragma once
// Exponential ACD(1,1) model of the durations between events.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::acd {

struct AcdState {
  double expected_duration = 0.0;
  double actual_duration = 0.0;
  double surprise = 1.0;
  bool is_unusual = false;
};

std::string repr(const AcdState& s);

class AcdModel {
 public:
  AcdModel(double omega, double alpha, double beta);
  AcdModel(AcdModel&&) noexcept = default;

  AcdState update(double event_time);
  double surprise();
  double hazard_rate(double elapsed);
  double expected_duration();
  std::string repr();

 private:
  // Held through a pointer because std::mutex cannot be moved; this is what lets the defaulted
  // move constructor work.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  double omega_, alpha_, beta_;
  double psi_;
  double last_duration_ = 0.0;
  double last_event_time_ = -1.0;
  uint64_t events_ = 0;
};

double acd_log_likelihood(const std::vector<double>& durations, double omega, double alpha, double beta);
AcdModel fit_acd(const std::vector<double>& durations);

}  // namespace vt::acd
