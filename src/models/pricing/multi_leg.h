/*
 * Declares the records of a multi-leg order and the functions that check, summarise and print
 * them. A leg describes what is asked for, a leg result what came of it, and the multi-leg result
 * gathers those under one policy. The last two are filled by position, so field order matters.
 */
#pragma once
// Multi-leg order records: legs, their validation and aggregate exposure, and
// mock execution results for testing and paper trading.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vt::multi_leg {

enum class FillPolicy : uint8_t { AllOrNone = 0, BestEffort = 1, DeltaNeutral = 2 };
enum class LegStatus : uint8_t { Pending = 0, Submitted = 1, Filled = 2, PartiallyFilled = 3, Canceled = 4, Failed = 5 };

struct Leg {
  std::string market_id, side;
  double size, price;
  std::string exchange;
};
// leg_index is the zero-based position of the leg in the order it came from.
struct LegResult {
  uint64_t leg_index;
  std::string market_id;
  LegStatus status;
  std::string order_id;
  double filled_size, filled_price;
  std::string error;
};
struct MultiLegResult {
  FillPolicy policy;
  std::vector<LegResult> legs;
  uint64_t total_filled, total_legs;
  double total_notional;
  bool success;
  std::string error;
};

Leg make_leg(std::string market_id, std::string side, double size, double price, std::string exchange);
double leg_notional(const Leg& l);
double fill_rate(const MultiLegResult& r);

// An empty string means the legs are valid; otherwise the text describes the first fault found.
std::string validate_legs(std::vector<Leg> legs);
// Returns total notional, largest single notional and number of distinct exchanges, in that order.
std::tuple<double, double, uint64_t> aggregate_leg_risk(std::vector<Leg> legs);
MultiLegResult build_mock_result(std::vector<Leg> legs, FillPolicy policy, bool success);

const char* policy_name(FillPolicy p);
const char* status_name(LegStatus s);
std::string leg_repr(const Leg& l);
std::string leg_result_repr(const LegResult& r);
std::string multi_leg_result_repr(const MultiLegResult& r);

}  // namespace vt::multi_leg
