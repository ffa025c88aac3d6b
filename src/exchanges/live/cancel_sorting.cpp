/*
 * Waits for a whole batch of cancels to finish, then sorts the outcomes in one plain loop, so the
 * lists and their log lines follow the order of the ids and need no lock. The report step moves
 * those lists on without copying an id.
 */
#include "exchanges/live/cancel_sorting.h"

#include "exchanges/live/frame.h"
#include "util/log.h"

namespace vt::live {

SortedCancels cancel_sorted(const std::vector<std::string>& ids, const std::function<void(const std::string&)>& cancel_one,
                            const char* log_target, const char* failed_message, const char* not_open_message) {
  // Outcome i belongs to ids[i]. cancel_one is captured by reference and runs several at once, so
  // it must tolerate concurrent calls.
  const std::vector<CancelFailure> outcomes =
      cancel_each_concurrently(ids.size(), [&](std::size_t i) { cancel_one(ids[i]); });
  SortedCancels out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const CancelFailure& f = outcomes[i];
    if (!f.error) {
      out.canceled.push_back(ids[i]);
    } else if (f.not_open) {
      VT_DEBUG(log_target, not_open_message, log::kv("order_id", ids[i]), log::kv("venue", *f.error));
      out.not_open.push_back(ids[i]);
    } else {
      VT_DEBUG(log_target, failed_message, log::kv("order_id", ids[i]), log::kv("error", *f.error));
      out.failed.push_back(ids[i]);
    }
  }
  return out;
}

CancelAllReport sorted_report(SortedCancels sorted) {
  CancelAllReport out;
  // Counted before the next line moves the list away.
  out.count = sorted.canceled.size();
  out.canceled = std::move(sorted.canceled);
  out.not_open = std::move(sorted.not_open);
  out.left_open = std::move(sorted.failed);
  return out;
}

}  // namespace vt::live
