#include "net/venue_json.h"

#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::net {

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

template <class Json>
Json parse_or_throw(std::string_view body, std::string_view error_prefix) {
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string(error_prefix) + e.what());
  }
}

template <class Json>
Json parse_or_warn(std::string_view body, const char* log_target, const char* message) {
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    VT_WARN(log_target, message, log::kv("error", e.what()));
    return Json();
  }
}

template nlohmann::json parse_or_throw<nlohmann::json>(std::string_view, std::string_view);
template nlohmann::ordered_json parse_or_throw<nlohmann::ordered_json>(std::string_view, std::string_view);
template nlohmann::json parse_or_warn<nlohmann::json>(std::string_view, const char*, const char*);
template nlohmann::ordered_json parse_or_warn<nlohmann::ordered_json>(std::string_view, const char*, const char*);

}  // namespace vt::net
