#include "net/url_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unicode/uidna.h>

#include "net/curl_url.h"
#include "util/unicase.h"

namespace vt::net {

namespace {

enum class Refusal { None, Localhost, MappedLocalhost, LinkLocal, Private };

std::optional<EngineError> refuse(Refusal r) {
  switch (r) {
    case Refusal::None: return std::nullopt;
    case Refusal::Localhost: return EngineError::validation("URL points to localhost");
    case Refusal::MappedLocalhost: return EngineError::validation("URL points to localhost (IPv6-mapped)");
    case Refusal::LinkLocal: return EngineError::validation("URL points to link-local address");
    case Refusal::Private: return EngineError::validation("URL points to private network");
  }
  return std::nullopt;
}

// An IPv4 address in host byte order.
Refusal classify_v4(uint32_t a) {
  const uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  if (b0 == 127 || b0 == 0) return Refusal::Localhost;
  if (b0 == 169 && b1 == 254) return Refusal::LinkLocal;
  if (b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168)) return Refusal::Private;
  return Refusal::None;
}

Refusal classify_v6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return Refusal::Localhost;  // :: and ::1
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    Refusal r = classify_v4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    return r == Refusal::Localhost ? Refusal::MappedLocalhost : r;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Refusal::LinkLocal;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return Refusal::Private;                   // fc00::/7
  return Refusal::None;
}

// Digits only (an optional leading "+"), from 0 to 255.
bool octet_text(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  unsigned v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
    if (v > 255) return false;
  }
  return true;
}

// A host name (not an address): refused only when it is "localhost" or when its
// text starts like a link-local or private IPv4 address.
Refusal classify_name(const std::string& h) {
  if (h == "localhost") return Refusal::Localhost;
  if (h.rfind("169.254.", 0) == 0) return Refusal::LinkLocal;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    parts.push_back(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 4 && octet_text(parts[0]) && octet_text(parts[1])) {
    unsigned a = unsigned(std::stoul(parts[0])), b = unsigned(std::stoul(parts[1]));
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return Refusal::Private;
  }
  return Refusal::None;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The ASCII form of a host holding non-ASCII text (UTF-8), as name resolution sees
// it: IDNA ToASCII with the UTS #46 non-transitional mapping. Nothing when the text
// has no such form (invalid UTF-8, disallowed characters, an empty label, ...).
std::optional<std::string> idna_ascii(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (!idna) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), int32_t(host.size()), out.data(), int32_t(out.size()),
                                     &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || size_t(n) > out.size()) return std::nullopt;
  out.resize(size_t(n));
  if (!is_ascii(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<EngineError> validate_feed_url(std::string_view url) {
  // libcurl reads a C string: a NUL would hide the rest of the URL from the check.
  if (url.find('\0') != std::string_view::npos) return EngineError::validation("Invalid URL: NUL character in URL");
  CurlUrl u;
  if (!u.h) return EngineError::validation("Invalid URL: out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return EngineError::validation(std::string("Invalid URL: ") + curl_url_strerror(rc));

  const std::string scheme = ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return EngineError::validation("Unsupported URL scheme: " + scheme);

  std::optional<std::string> raw_host = u.get(CURLUPART_HOST);
  if (!raw_host || raw_host->empty()) return EngineError::validation("URL has no host");
  if (!is_ascii(*raw_host)) {
    raw_host = idna_ascii(*raw_host);
    if (!raw_host || raw_host->empty()) return EngineError::validation("Invalid URL: invalid international domain name");
  }
  const std::string host = ascii_lower(*raw_host);

  if (host.front() == '[') {
    std::string inner = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) == 1) return refuse(classify_v6(a6));
    return EngineError::validation("Invalid URL: bad IPv6 address");
  }
  // Every numeric notation the resolver accepts for IPv4 (dotted, shortened, octal,
  // hexadecimal, a single number), whether or not libcurl has normalised it, with
  // or without the trailing dot that a URL parser drops after an address.
  in_addr a4{};
  const std::string address = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  if (inet_aton(address.c_str(), &a4) == 1) return refuse(classify_v4(ntohl(a4.s_addr)));
  return refuse(classify_name(host));
}

std::optional<EngineError> check_feed_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in a4{};
    std::memcpy(&a4, &address, sizeof a4);
    return refuse(classify_v4(ntohl(a4.sin_addr.s_addr)));
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 a6{};
    std::memcpy(&a6, &address, sizeof a6);
    return refuse(classify_v6(a6.sin6_addr));
  }
  return std::nullopt;
}

}  // namespace vt::net
