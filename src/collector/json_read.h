#pragma once
// Lenient readers of venue JSON shared by the fetchers, the collector and the
// reward-market reader. Includes nlohmann-json: only for the collector's .cpp files.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/data_fetcher.h"

namespace vt::data_fetcher::json {

// Objects keep their members in the order they arrived.
using Json = nlohmann::ordered_json;

// A float written as text: the whole text, no blanks, an optional sign; decimal or
// exponent notation, or the words inf, infinity and nan in any case.
inline std::optional<double> parse_float_text(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0.0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    // Out-of-range magnitudes read as infinity or zero, like any float parser.
    if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size())
      return std::strtod(std::string(text).c_str(), nullptr);
    return std::nullopt;
  }
  return v;
}

// The body parsed as JSON, or "JSON parse failed: {}".
inline Json parse_answer(std::string_view body) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    throw FetchError(std::string("JSON parse failed: ") + e.what());
  }
}

// A member of an object; null for a missing member or a value that is not an object.
inline const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
inline const Json* member(const Json* v, const char* key) { return v ? member(*v, key) : nullptr; }

// Any JSON number as a double.
inline std::optional<double> number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A JSON number, or a string whose whole text is a float.
inline std::optional<double> number_or_text(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parse_float_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A string member's text, or "".
inline std::string text_or_empty(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A venue's id: a string, or an integer written in decimal; "" otherwise.
inline std::string id_text(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return {};
}

// Compact text: no blanks, members in order, floats in their shortest round-trip
// form (always with a fraction or an exponent), non-finite floats as null. Throws
// nlohmann's type_error for a string that is not UTF-8.
inline std::string dump(const Json& v) { return v.dump(); }

}  // namespace vt::data_fetcher::json
