#include "exchanges/live/cancel_sorting.h"

#include <optional>

#include "exchanges/live/frame.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

SortedCancels cancel_sorted(const std::vector<std::string>& ids, const std::function<void(const std::string&)>& cancel_one,
                            const char* log_target, const char* failed_message, const char* not_open_message) {
  // The "not open" answers, by index, with the venue's text; every other failure comes
  // back from cancel_concurrently.
  std::vector<std::optional<std::string>> not_open(ids.size());
  const std::vector<std::optional<std::string>> failures = cancel_concurrently(ids.size(), [&](std::size_t i) {
    try {
      cancel_one(ids[i]);
    } catch (const EngineError& e) {
      if (!e.not_open) throw;
      not_open[i] = e.what();
    }
  });
  SortedCancels out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (failures[i]) {
      VT_DEBUG(log_target, failed_message, log::kv("order_id", ids[i]), log::kv("error", *failures[i]));
      out.failed.push_back(ids[i]);
    } else if (not_open[i]) {
      VT_DEBUG(log_target, not_open_message, log::kv("order_id", ids[i]), log::kv("venue", *not_open[i]));
      out.not_open.push_back(ids[i]);
    } else {
      out.canceled.push_back(ids[i]);
    }
  }
  return out;
}

}  // namespace vt::live
