#pragma once
// The log lines of one batch that tell of each item (a fill of a poll, a fill of the
// engine's batch): the first few are written, the rest only counted, for one line at
// the end of the batch. A venue that lists thousands of odd fills costs a few lines.
#include <cstddef>

namespace vt::log {

class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  // True while this item's line is to be written.
  bool take() { return items_++ < limit_; }
  // The items whose lines were not written.
  std::size_t held() const { return items_ > limit_ ? items_ - limit_ : 0; }

 private:
  std::size_t limit_;
  std::size_t items_ = 0;
};

// The lines of one batch written one by one before the rest are counted.
inline constexpr std::size_t kItemLinesPerBatch = 20;

}  // namespace vt::log
