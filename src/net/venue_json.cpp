/*
 * Guards and parses JSON text from peers, and writes strings as JSON. Text passes a linear depth
 * scan before the parser sees it, and both kinds of failure come back as one error string. The
 * throwing and the logging parser are thin wrappers that differ only in what they do with that
 * string.
 */
#include "net/venue_json.h"

#include "net/http.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::net {

void append_json_string(std::string& out, std::string_view text, bool replace) {
  // One quote, backslash, control byte, DEL or byte from 0x80 up sends the whole text to the
  // library's writer.
  bool plain = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  // The dump finishes before anything is appended, so a strict throw leaves `out` as it was.
  const auto handler = replace ? nlohmann::json::error_handler_t::replace : nlohmann::json::error_handler_t::strict;
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, handler);
}

std::optional<std::string> json_depth_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      // Skip the string: to the next quote that no backslash escapes.
      for (++p; p < end && *p != '"'; ++p)
        if (*p == '\\') ++p;
    } else if (c == '[' || c == '{') {
      // Counted before the test: with a limit of 2, "[[[" is refused at byte 2.
      if (++depth > max_depth)
        return "JSON nesting deeper than " + std::to_string(max_depth) + " levels at byte " +
               std::to_string(p - text.data());
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is skipped, since the unsigned count would wrap.
      --depth;
    }
    ++p;
  }
  return std::nullopt;
}

template <class Json>
std::optional<Json> parse_text(std::string_view text, std::string& error) {
  if (auto deep = json_depth_error(text)) {
    error = std::move(*deep);
    return std::nullopt;
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the last token it read, which may be the whole text, and may end
    // inside a character.
    error = body_excerpt(e.what());
    return std::nullopt;
  }
}

template <class Json>
Json parse_or_throw(std::string_view body, std::string_view error_prefix) {
  std::string error;
  if (std::optional<Json> doc = parse_text<Json>(body, error)) return std::move(*doc);
  throw EngineError::exchange(std::string(error_prefix) + error);
}

template <class Json>
Json parse_or_warn(std::string_view body, const char* log_target, const char* message) {
  std::string error;
  // A body that is the literal null also returns null, but logs nothing.
  if (std::optional<Json> doc = parse_text<Json>(body, error)) return std::move(*doc);
  VT_WARN(log_target, message, log::kv("error", error));
  return Json();
}

// The parse templates are defined only here, so another Json type needs its own line below.
template std::string compact<AnswerJson>(const AnswerJson&);
template std::optional<AnswerJson> parse_text<AnswerJson>(std::string_view, std::string&);
template AnswerJson parse_or_throw<AnswerJson>(std::string_view, std::string_view);
template AnswerJson parse_or_warn<AnswerJson>(std::string_view, const char*, const char*);
template std::optional<nlohmann::json> parse_text<nlohmann::json>(std::string_view, std::string&);

}  // namespace vt::net
