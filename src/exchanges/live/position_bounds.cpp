/*
 * Holds the price rule for prediction positions and the loop that applies such a rule to a
 * listing. The first position a rule names rejects the whole listing with an exception, after a
 * log entry giving the same market and reason.
 */
#include "exchanges/live/position_bounds.h"

#include <string>

#include "net/http.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

// The bounds are inclusive: 0 and 1 pass, 1.02 does not. NaN passes because every ordered
// comparison with it is false.
const char* prediction_position_problem(const Position& p) {
  // A holding below 0 (whose cost over it is below 0 too) is the engine's to refuse.
  if (p.size >= 0.0 && (p.avg_entry_price < 0.0 || p.avg_entry_price > 1.0)) return "entry price is outside 0 to 1";
  return nullptr;
}

void refuse_implausible(std::string_view venue, const char* log_target, const std::vector<Position>& listed,
                        const std::function<const char*(const Position&)>& problem) {
  for (const Position& p : listed) {
    const char* why = problem(p);
    if (!why) continue;
    const std::string market = net::body_excerpt(p.market_id);
    VT_ERROR(log_target, "venue listed an implausible position, positions left as they were",
             log::kv("exchange", std::string(venue)), log::kv("market", market), log::disp("side", name(p.side)),
             log::kv("reason", why), log::kv("size", p.size), log::kv("avg_entry_price", p.avg_entry_price));
    throw EngineError::exchange(std::string(venue) + " listed an implausible position for market " + market + ": " +
                                why);
  }
}

}  // namespace vt::live
