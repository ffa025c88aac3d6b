#pragma once
// Fill ids for executions that a venue lists without an id of their own. The id comes
// from what identifies the execution, so the same execution listed again on a later
// poll gets the same id and the fill de-duplicator recognises it; identical
// executions within one answer are told apart by their order of appearance.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::live {

class ContentIds {
 public:
  // `prefix` starts every id ("ibkr_fill_"), keeping them apart from venue ids.
  explicit ContentIds(std::string prefix) : prefix_(std::move(prefix)) {}

  // prefix + 16 hex digits of SipHash-1-3 of `content`; the second and later
  // occurrences of the same content in this answer get "_1", "_2", ... appended.
  std::string next(std::string_view content);

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, unsigned>> seen_;
};

}  // namespace vt::live
