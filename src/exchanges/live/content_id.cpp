#include "exchanges/live/content_id.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "util/siphash.h"

namespace vt::live {

std::string content_id(std::string_view prefix, std::string_view content) {
  return fmt::format("{}{:016x}", prefix, siphash13_zero(content));
}

namespace {
// The text nlohmann::json (whose objects are maps sorted by name) would write for the
// record, written from the record itself: members sorted through pointers, nothing copied.
void append_sorted(std::string& out, const net::AnswerJson& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto* m : value.get_ref<const net::AnswerJson::object_t&>().by_name()) {
      if (!first) out += ',';
      first = false;
      net::append_json_string(out, m->first, true);
      out += ':';
      append_sorted(out, m->second);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const net::AnswerJson& element : value) {
      if (!first) out += ',';
      first = false;
      append_sorted(out, element);
    }
    out += ']';
  } else {
    out += net::compact(value);
  }
}
}  // namespace

std::string record_text(const net::AnswerJson& record) {
  std::string out;
  append_sorted(out, record);
  return out;
}

std::string ContentIds::next(std::string_view content) {
  std::string id = content_id(prefix_, content);
  auto [it, fresh] = seen_.try_emplace(id, 0);
  if (fresh) return id;
  return fmt::format("{}_{}", id, ++it->second);
}

}  // namespace vt::live
