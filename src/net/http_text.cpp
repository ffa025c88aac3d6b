// Text helpers of the HTTP client: reason phrases, UTF-8 handling, URL escaping
// and the check of the base URLs that credentials travel to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "net/curl_url.h"
#include "net/http.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::net {

// CR, LF and NUL fall in the refused range, so a value that passes cannot end its header line and
// begin another. Tab, bytes from 0x80 up and an empty value pass. The loop reads unsigned char
// because a signed one would make the high bytes negative and refuse them.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Looks each byte up in a table that is built once, on the first call. Unlike a value, a name may
// not be empty.
bool header_name_ok(std::string_view n) {
  // The token characters (RFC 9110): ASCII letters and digits and !#$%&'*+-.^_`|~.
  static const auto token = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    // Marks both cases in one pass: for 'b', 98 - 97 + 65 gives 66, which is 'B'.
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
  }();
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!token[c]) return false;
  return true;
}

// The views point at string literals, so they stay valid after the call. An unlisted status gives
// an empty view, which status_text relies on to choose its placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

namespace {
// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. `*maximal` receives the length of the longest prefix of
// a valid sequence (at least 1), which one replacement character stands for.
size_t utf8_seq(std::string_view s, size_t i, size_t* maximal) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) return 1;
  size_t need;
  // The range allowed for the second byte; some lead bytes narrow it. After E0 and F0 a lower byte
  // would spell a character in more bytes than it needs, after ED a higher one would be a
  // surrogate, and after F4 it would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  // Example: for E2 82 41 the 82 fits and raises *maximal to 2, then 41 fails and 0 is returned.
  // The caller replaces E2 82 with one mark and reads 41 afresh as "A".
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *maximal = k + 1;
  }
  return need + 1;
}
}  // namespace

// Copies well-formed sequences as they are and puts U+FFFD for each broken stretch. Both branches
// move on by at least one byte, so the loop ends. The result can be longer than the input, since
// one bad byte becomes three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t maximal = 1;
    size_t n = utf8_seq(bytes, i, &maximal);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal;
    }
  }
  return out;
}

// Repairs the UTF-8 first, then escapes and measures one character at a time. The limit holds for
// the escaped text; the closing note with the size comes on top of it.
std::string body_excerpt(std::string_view text) {
  // Each byte read gives at least one byte of excerpt, so bytes past the limit are never
  // quoted; the 4 more let the last character quoted be read whole.
  const std::string_view head = text.substr(0, kExcerptBytes + 4);
  const std::string clean = lossy_utf8(head);
  std::string out, piece;
  bool cut = text.size() > head.size();
  for (size_t i = 0; i < clean.size();) {
    const auto lead = static_cast<unsigned char>(clean[i]);
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;  // valid UTF-8 here
    piece.clear();
    log::escape_controls(piece, std::string_view(clean).substr(i, n));
    // The whole piece is measured before it is added, so neither a character nor its escape is
    // ever split at the limit.
    if (out.size() + piece.size() > kExcerptBytes) {
      cut = true;
      break;
    }
    out += piece;
    i += n;
  }
  // The size given is that of the raw body, not of the repaired or escaped text.
  if (cut) out += "...[" + std::to_string(text.size()) + " bytes]";
  return out;
}

std::string HttpResponse::text() const { return lossy_utf8(body); }

// The comparison is exact, so the name must be passed in the case it is stored in. Of repeated
// headers the first one wins. The pointer refers into this response and must not outlive it.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return &h.value;
  return nullptr;
}

// Accepts both forms of the header, a count of seconds or an HTTP date, and turns either into a
// wait from `now`. A missing, blank or unreadable header gives nothing, which differs from a wait
// of zero.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response,
                                                     std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  const std::string* header = response.header("retry-after");
  if (!header) return std::nullopt;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // Beyond this an ask is as good as for ever (and the arithmetic stays in range).
  constexpr int64_t kMaxSeconds = int64_t(1) << 30;
  // The blank case has to be gone by here, because all_of is true for an empty range and would
  // read it as 0 seconds.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    for (char c : v) {
      secs = secs * 10 + (c - '0');
      // Returning inside the loop keeps secs below 2^30 before each multiplication, so a digit
      // string of any length cannot overflow.
      if (secs >= kMaxSeconds) return milliseconds(kMaxSeconds * 1000);
    }
    return milliseconds(secs * 1000);
  }
  // curl_getdate needs a closing NUL, which a trimmed view does not have.
  const std::string text(v);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == time_t(-1)) return std::nullopt;
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // The date is capped while still in seconds, before the multiplication by 1000. With now at
  // 1700000000500 ms and a date of 1700000003 s the wait is 2500 ms; a date already past gives 0.
  const int64_t at_ms = std::min<int64_t>(int64_t(at), now_ms / 1000 + kMaxSeconds) * 1000;
  return milliseconds(std::max<int64_t>(0, at_ms - now_ms));
}

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
  return retry_after(response, std::chrono::system_clock::now());
}

// Four digits for every three bytes begun, plus the NUL: 4 bytes need 4 * 2 + 1 = 9. The resize to
// the returned count then drops the NUL.
std::string base64_encode(std::string_view bytes, Base64 form) {
  // EVP_EncodeBlock writes a closing NUL after the digits.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (form == Base64::Standard) return out;
  // Only this form loses its padding, so "Zg==" becomes "Zg"; the swap of '+' and '/' below
  // applies to every form but Standard.
  if (form == Base64::UrlUnpadded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string url_escape(std::string_view text) {
  char* p = curl_easy_escape(nullptr, text.data(), int(text.size()));
  if (!p) throw std::bad_alloc();
  std::string out(p);
  curl_free(p);
  return out;
}

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

// Dots pass through url_escape unchanged, so "." and ".." must be refused here, or resolving the
// path could drop a segment or climb out of it. An empty text would leave two slashes in a row.
std::optional<std::string> path_segment(std::string_view text) {
  if (text.empty() || is_dot_segment(text)) return std::nullopt;
  return url_escape(text);
}

// Writes application/x-www-form-urlencoded text, keeping the order of the pairs and any repeated
// names. The pair "a b", "1&2" becomes a+b=1%262. Unlike url_escape, a space turns into '+' and
// '~' is escaped.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto component = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(char(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    component(pairs[i].first);
    out.push_back('=');
    component(pairs[i].second);
  }
  return out;
}

// Decides from the text alone; no name is looked up, so any name but "localhost" is false.
// Brackets around an IPv6 address are taken off first, since inet_pton does not accept them.
bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string address(host);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A URL that libcurl rejects gives the default traits. Of a user name or password only the
// presence is recorded.
UrlTraits url_traits(std::string_view url) {
  UrlTraits out;
  CurlUrl u;
  if (!u.h) throw std::bad_alloc();
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return out;
  out.scheme = ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  out.host = u.get(CURLUPART_HOST).value_or("");
  out.loopback = is_loopback_host(out.host);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* secret = nullptr;
    if (curl_url_get(u.h, part, &secret, 0) == CURLUE_OK && secret) {
      out.user_info = true;
      // curl_free does not clear the memory, so this copy is wiped first.
      OPENSSL_cleanse(secret, std::strlen(secret));
      curl_free(secret);
    }
  }
  out.parsed = !out.host.empty();
  return out;
}

std::optional<std::string> request_target(std::string_view url) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> path = u.get(CURLUPART_PATH);
  if (!path) return std::nullopt;
  if (std::optional<std::string> query = u.get(CURLUPART_QUERY)) *path += "?" + *query;
  return path;
}

std::string url_origin(std::string_view url) {
  if (url.empty()) return "";
  CurlUrl u;
  if (!u.h) throw std::bad_alloc();
  const std::string text(url);
  // The flag also admits schemes libcurl does not speak. Text that does not parse is not echoed,
  // as it may hold a secret.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "[redacted]";
  std::string out = ascii_lower(u.get(CURLUPART_SCHEME).value_or("")) + "://" + u.get(CURLUPART_HOST).value_or("");
  if (std::optional<std::string> port = u.get(CURLUPART_PORT)) out += ":" + *port;
  return out;
}

// Nothing returned means the URL is accepted: https to any host, http to a loopback host only. The
// parsed flag is tested first because the other traits mean little without it.
std::optional<std::string> credential_url_refusal(const UrlTraits& u, std::string_view what) {
  std::string w(what);
  if (!u.parsed) return w + ": not a valid http(s) URL";
  if (u.scheme == "https") return std::nullopt;
  if (u.scheme == "http") {
    if (u.loopback) return std::nullopt;
    return w + ": credentials are sent over https only (http://" + lossy_utf8(u.host) + " is not a loopback host)";
  }
  return w + ": unsupported URL scheme \"" + lossy_utf8(u.scheme) + "\" (https:// expected)";
}

void check_credential_url(std::string_view url, std::string_view what) {
  if (auto refusal = credential_url_refusal(url_traits(url), what)) throw EngineError::validation(*refusal);
}

// Returns only when success() holds; a failed transfer and an unsuccessful status both throw an
// exchange error that starts with `what`.
HttpResponse send_checked(HttpClient& client, const HttpRequest& request, std::string_view what) {
  HttpResult r = client.send(request);
  if (!r.ok()) throw EngineError::exchange(std::string(what) + ": " + r.error.message);
  if (!r.response->success())
    throw EngineError::exchange(std::string(what) + " (" + status_text(r.response->status) +
                                "): " + body_excerpt(r.response->body));
  return std::move(*r.response);
}

}  // namespace vt::net
