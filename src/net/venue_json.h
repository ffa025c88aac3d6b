#pragma once
// Lenient readers of venue JSON, shared by the connectors' parsers: members looked up
// by name (or the first present of alternative names), text and numbers read with the
// venue's own number rules and defaults, compact text for messages and bodies, and
// the parse of an answer body. Each works on AnswerJson (what answers are parsed into),
// nlohmann::json and ordered_json alike. It brings in nlohmann/json: include it from
// .cpp files only.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/answer_json.h"
#include "net/iso_time.h"
#include "trading/types.h"
#include "util/decimal.h"
#include "util/numparse.h"
#include "util/unicase.h"

namespace vt::net {

// The member `name` of an object; null when it is absent or `obj` is no object.
template <class Json>
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The first of `names` that the object has, whatever its value: a present member
// decides even when its value is then unusable. Null when none is there.
template <class Json>
const Json* first_member(const Json& obj, std::initializer_list<const char*> names) {
  if (!obj.is_object()) return nullptr;
  for (const char* n : names) {
    auto it = obj.find(n);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

// The text of a string value; "" for a missing value or one of another kind.
template <class Json>
std::string string_or_empty(const Json* v) {
  return v && v->is_string() ? v->template get<std::string>() : std::string();
}

// The text of a string value; nothing for a missing value or one of another kind.
template <class Json>
std::optional<std::string> string_of(const Json* v) {
  if (v && v->is_string()) return v->template get<std::string>();
  return std::nullopt;
}

// The text of a non-empty string value; nothing otherwise.
template <class Json>
std::optional<std::string> nonempty_string(const Json* v) {
  if (v && v->is_string() && !v->template get_ref<const std::string&>().empty()) return v->template get<std::string>();
  return std::nullopt;
}

// The string `key` of each element of the array `list` of an object, in order (an
// empty string included); elements that are no object or lack a string `key` are left
// out. Nothing when `answer` has no such array.
template <class Json>
std::vector<std::string> strings_in(const Json& answer, const char* list, const char* key) {
  std::vector<std::string> out;
  const Json* items = member(answer, list);
  if (!items || !items->is_array()) return out;
  for (const Json& item : *items)
    if (auto text = string_of(member(item, key))) out.push_back(std::move(*text));
  return out;
}

// A string value equal to the lower-case `lower` in any letter case; false for a
// missing value or one of another kind.
template <class Json>
bool string_is(const Json* v, std::string_view lower) {
  return v && v->is_string() && ascii_iequals(v->template get_ref<const std::string&>(), lower);
}

// The order side a venue writes as text: Sell for a string other than "buy" (in any
// letter case); Buy for "buy", a missing value and one of another kind.
template <class Json>
OrderSide order_side_of(const Json* v) {
  return v && v->is_string() && !string_is(v, "buy") ? OrderSide::Sell : OrderSide::Buy;
}

// A string value read as a number by the venue's rule `how`; nothing for a missing
// value, one of another kind (a JSON number included) or text that does not read.
template <class Json>
std::optional<double> number_text(const Json* v, num::FloatText how) {
  if (!v || !v->is_string()) return std::nullopt;
  return num::parse_float(v->template get_ref<const std::string&>(), how);
}

// A JSON number of any kind as a double, or a string value read by `how`; nothing
// otherwise.
template <class Json>
std::optional<double> number_of(const Json* v, num::FloatText how) {
  if (v && v->is_number()) return v->template get<double>();
  return number_text(v, how);
}

// A venue's amount (a size, a price, a fee, a P&L): number_of, except that an
// infinity (a word, or a magnitude beyond the largest double) reads as NaN. No
// account holds, trades or pays an infinite amount: read as NaN, it meets every
// refusal of NaN (a fill with it is skipped, a fill with an unknown fee is refused, a
// position listing holding it is refused whole by the engine) instead of reaching
// the books as a number. The connectors read the amounts of their fills and
// positions through these and the two _or_nan readers below.
template <class Json>
std::optional<double> amount_of(const Json* v, num::FloatText how) {
  std::optional<double> x = number_of(v, how);
  if (x && std::isinf(*x)) x = std::numeric_limits<double>::quiet_NaN();
  return x;
}

// amount_of for a string value only (number_text).
template <class Json>
std::optional<double> amount_text(const Json* v, num::FloatText how) {
  std::optional<double> x = number_text(v, how);
  if (x && std::isinf(*x)) x = std::numeric_limits<double>::quiet_NaN();
  return x;
}

// An amount that must not pass for its default when the venue sends one that does not
// read (the size of a listed position, its entry price): amount_of, except that a
// string value that is no number by `how` (garbage, a word or a magnitude `how`
// refuses, the empty text) reads as NaN instead of nothing. A missing value, or one
// of another kind, is still nothing.
template <class Json>
std::optional<double> amount_or_nan(const Json* v, num::FloatText how) {
  if (v && v->is_string() && !number_text(v, how)) return std::numeric_limits<double>::quiet_NaN();
  return amount_of(v, how);
}

// amount_or_nan for a string value only (amount_text).
template <class Json>
std::optional<double> amount_text_or_nan(const Json* v, num::FloatText how) {
  if (v && v->is_string() && !number_text(v, how)) return std::numeric_limits<double>::quiet_NaN();
  return amount_text(v, how);
}

// A JSON integer from 0 to 2^64 - 1; nothing for any other value (a float included).
template <class Json>
std::optional<uint64_t> count_of(const Json* v) {
  if (v && v->is_number_unsigned()) return v->template get<uint64_t>();
  if (v && v->is_number_integer() && v->template get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->template get<int64_t>());
  return std::nullopt;
}

// A venue's step or bound (an increment, a minimum size) as an exact decimal above 0: a
// plain decimal string read exactly (num::parse_decimal), or a finite JSON number above 0
// as its shortest text; nothing for any other value, 0 included.
template <class Json>
std::optional<num::Decimal> positive_decimal_of(const Json* v) {
  std::optional<num::Decimal> d;
  if (v && v->is_string()) {
    d = num::parse_decimal(v->template get_ref<const std::string&>());
  } else if (v && v->is_number()) {
    const double x = v->template get<double>();
    if (std::isfinite(x) && x > 0.0) d = num::shortest_decimal(x);
  }
  if (d && d->digits == 0) d.reset();
  return d;
}

// A string value read as a date-time (parse_iso_timestamp); nothing otherwise.
template <class Json>
std::optional<double> iso_time_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return parse_iso_timestamp(v->template get_ref<const std::string&>());
}

// Whether a venue time of seconds, as written, names a whole second (Fill::whole_second):
// a JSON integer, or text without a fraction (names_whole_second); not a number written
// with a fraction part, nor a time of finer units (the caller's to tell).
template <class Json>
bool whole_second_of(const Json* v) {
  if (v && v->is_string()) return names_whole_second(v->template get_ref<const std::string&>());
  return v && v->is_number_integer();
}

// Compact JSON text, members in the value's own order, invalid UTF-8 replaced by
// U+FFFD (never throws for bad text).
template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `text` as a JSON string, quotes included, exactly as `dump()` writes it
// (compact, non-ASCII kept, control characters escaped). Invalid UTF-8 throws
// nlohmann's type_error as `dump()` does, or is replaced by U+FFFD when `replace`
// (as compact() does). Text of visible ASCII alone is copied as it stands.
void append_json_string(std::string& out, std::string_view text, bool replace = false);

// Remote text nesting arrays and objects deeper than this is refused before it is
// parsed: the parser, and everything that later walks or copies its result, goes
// one level of the stack deeper per level, and every level costs memory.
inline constexpr std::size_t kMaxJsonDepth = 512;

// "JSON nesting deeper than 512 levels at byte N" when `text` opens more than
// `max_depth` arrays and objects at once (N counted from 0: the byte that opens
// one too many); nothing otherwise. One pass over the text, skipping strings; text
// that is not JSON may pass (the parser refuses it then).
std::optional<std::string> json_depth_error(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Text from a peer as one JSON value. Nothing, with `error` set, when it nests
// deeper than kMaxJsonDepth (json_depth_error) or is not JSON (the parser's text as
// body_excerpt gives it, net/http.h: its quote of the input may be the whole text):
// `error` is always bounded, valid UTF-8, fit for an error, a record or a log line. Every parse of remote text
// goes through here, into AnswerJson: its time is linear in the text's length
// whatever the text holds (ordered_json would look up each member of an object
// among all those before it).
template <class Json = AnswerJson>
std::optional<Json> parse_text(std::string_view text, std::string& error);

// An answer body as JSON. A body that is not JSON throws EngineError::Exchange
// `error_prefix` followed by parse_text's error.
template <class Json = AnswerJson>
Json parse_or_throw(std::string_view body, std::string_view error_prefix);

// An answer body as JSON, or null after logging `message` at warn level under
// `log_target` with parse_text's error as "error", for a body that is not JSON.
template <class Json = AnswerJson>
Json parse_or_warn(std::string_view body, const char* log_target, const char* message);

// Made once, in venue_json.cpp: what answers are parsed into.
extern template std::string compact<AnswerJson>(const AnswerJson&);
extern template std::optional<AnswerJson> parse_text<AnswerJson>(std::string_view, std::string&);
extern template AnswerJson parse_or_throw<AnswerJson>(std::string_view, std::string_view);
extern template AnswerJson parse_or_warn<AnswerJson>(std::string_view, const char*, const char*);
// nlohmann::json for the feeds' configuration, which the user writes.
extern template std::optional<nlohmann::json> parse_text<nlohmann::json>(std::string_view, std::string&);

}  // namespace vt::net
