#pragma once
// A URL parsed by libcurl's own parser (curl_url), for the files that must read a
// URL as libcurl reads it when it connects. It brings in curl.h: include it from
// .cpp files only.
#include <optional>
#include <string>

#include <curl/curl.h>

namespace vt::net {

struct CurlUrl {
  CURLU* h = curl_url();  // null when out of memory
  CurlUrl() = default;
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // One part of the parsed URL; nothing when it has none (or it does not read).
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace vt::net
