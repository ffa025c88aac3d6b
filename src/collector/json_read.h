#pragma once
// Reading venue JSON in the fetchers, the collector and the reward-market reader:
// members, texts and numbers with the connectors' lenient readers
// (net/venue_json.h, brought in here), and what only the collector
// needs besides. Includes nlohmann-json: only for the collector's .cpp files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/data_fetcher.h"
#include "net/venue_json.h"

namespace vt::data_fetcher::json {

// Answers as parsed: objects keep their members in the order they arrived (so a
// stored answer reads as the venue wrote it), found by hash (net/answer_json.h).
using Json = net::AnswerJson;

// A float written as text: the whole text, no blanks, an optional sign; decimal or
// exponent notation, or the words inf, infinity and nan in any case ("-nan" keeps
// its sign); a magnitude beyond the largest double reads as infinity.
inline constexpr num::FloatText kFloatText{.signed_nan = true};

// The body parsed as JSON, or "JSON parse failed: {}" (net::parse_text's text).
inline Json parse_answer(std::string_view body) {
  std::string error;
  if (std::optional<Json> doc = net::parse_text<Json>(body, error)) return std::move(*doc);
  throw FetchError("JSON parse failed: " + error);
}

// Any JSON number as a double; nothing for a missing value or one of another kind
// (a numeric string included).
inline std::optional<double> number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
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
