#include "exchanges/live/content_id.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/siphash.h"

namespace vt::live {

std::string content_id(std::string_view prefix, std::string_view content) {
  return fmt::format("{}{:016x}", prefix, siphash13_zero(content));
}

std::string record_text(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann::json keeps object members sorted by name.
std::string record_text(const nlohmann::ordered_json& record) { return record_text(nlohmann::json(record)); }

std::string ContentIds::next(std::string_view content) {
  std::string id = content_id(prefix_, content);
  auto [it, first] = seen_.try_emplace(id, 0u);
  if (first) return id;
  return fmt::format("{}_{}", id, ++it->second);
}

}  // namespace vt::live
