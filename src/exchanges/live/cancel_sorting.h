#pragma once
// Cancels sent one by one, each sorted by what its venue answered: canceled, no longer
// open there (a cancel the venue answered "not open": EngineError::not_open), or failed
// (refused, unconfirmed, unanswered: the order may still rest).
#include <functional>
#include <string>
#include <vector>

#include "exchanges/exchange.h"

namespace vt::live {

struct SortedCancels {
  std::vector<std::string> canceled;
  std::vector<std::string> not_open;
  std::vector<std::string> failed;
};

// Runs `cancel_one(id)` for each of `ids`, several at once (cancel_each_concurrently), and
// sorts the ids by its outcome, each list in the order of `ids`. A failure is logged at
// debug as `failed_message` under `log_target`, with the order id and the error; so is a
// "not open" answer, with `not_open_message`.
SortedCancels cancel_sorted(const std::vector<std::string>& ids, const std::function<void(const std::string&)>& cancel_one,
                            const char* log_target, const char* failed_message, const char* not_open_message);

// The report of cancels so sorted: the canceled counted and named, the not open, the
// failed left open (not whole).
CancelAllReport sorted_report(SortedCancels sorted);

}  // namespace vt::live
