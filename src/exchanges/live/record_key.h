#pragma once
// De-duplication keys for venue records that carry no id of their own: the same
// record read again on a later poll gets the same key, so it is reported once.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vt::live {

// SHA-256 of the record's JSON text (object members sorted by name), as 32
// hexadecimal digits.
std::string record_digest(const nlohmann::json& record);

// Keys the id-less records of one answer: the digest, then "#" and the record's
// occurrence among identical records of that answer (0 for the first), so two
// identical executions in one answer stay two while a re-read answer keys alike.
class RecordKeys {
 public:
  // `prefix` is prepended to every key (it keeps these keys apart from venue ids).
  explicit RecordKeys(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string key(const nlohmann::json& record);

 private:
  std::string prefix_;
  std::map<std::string, unsigned> seen_;
};

}  // namespace vt::live
