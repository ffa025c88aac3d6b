#include "net/redact.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "net/curl_url.h"

namespace vt::net {

namespace {

// A query with every value replaced by "redacted" ("apikey=redacted&symbol=redacted"):
// the names stay, and a piece without "=" is taken for a value.
std::string redacted_query(std::string_view query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) out.append(piece.substr(0, eq)).append("=redacted");
    else if (!piece.empty()) out.append("redacted");
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

// A URL that libcurl does not read: whatever stands before the last '@' of what
// would be its authority (after "://", up to the first '/', '?' or '#') is taken
// for user-info and replaced.
std::string redacted_unread_url(const std::string& url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + "redacted" + url.substr(start + at);
}

}  // namespace

std::string redacted_url(const std::string& url) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return redacted_unread_url(url);
  bool changed = false, ok = true;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    if (ok && u.get(part)) {
      changed = true;
      ok = curl_url_set(u.h, part, "redacted", 0) == CURLUE_OK;
    }
  }
  if (ok)
    if (std::optional<std::string> query = u.get(CURLUPART_QUERY)) {
      changed = true;
      ok = curl_url_set(u.h, CURLUPART_QUERY, redacted_query(*query).c_str(), 0) == CURLUE_OK;
    }
  if (!changed) return url;
  std::optional<std::string> text = ok ? u.get(CURLUPART_URL) : std::nullopt;
  return text ? *text : "[redacted]";
}

}  // namespace vt::net
