#pragma once
// Ids and de-duplication keys for records that a venue lists without an id of their
// own. The id comes from what identifies the record, so the same record listed again
// on a later poll gets the same id and the fill de-duplicator recognises it. What
// identifies a record is the venue's choice: some of its fields as text, or the whole
// record (record_text).
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/answer_json_fwd.h"
#include "util/siphash.h"

namespace vt::live {

// `prefix` + 16 lower-case hexadecimal digits of SipHash-1-3 (zero key) of `content`.
std::string content_id(std::string_view prefix, std::string_view content);

// The whole record as content: compact JSON with the members of every object sorted
// by name (bytewise, so the text depends on the content alone), invalid UTF-8 replaced
// by U+FFFD. Time n log n in the record's size (the sort), with no copy of it.
std::string record_text(const net::AnswerJson& record);

// Content ids for the records of one answer, where identical records are distinct
// executions: told apart by their order of appearance.
class ContentIds {
 public:
  // `prefix` starts every id ("ibkr_fill_"), keeping them apart from venue ids.
  explicit ContentIds(std::string prefix) : prefix_(std::move(prefix)) {}

  // content_id(prefix, content); the second and later occurrences of the same content
  // in this answer get "_1", "_2", ... appended.
  std::string next(std::string_view content);

 private:
  std::string prefix_;
  // How many times each id came before (its first time: 0).
  std::unordered_map<std::string, unsigned, PeerTextHash, std::equal_to<>> seen_;
};

}  // namespace vt::live
