#pragma once
// The HTTPS client of the core, over libcurl: one client per connector (or feed
// manager, collector, fetch call) pooling its connections, with total and connect
// time-outs, a redirect policy, proxies from the environment, TLS 1.2/1.3
// verified against the system store (trust_locations), and a cap on every answer's body. A blocking
// caller drives its own transfer on its own thread (no hand-off); tasks on the
// runtime send through its event loop.
//
// Proxies from the environment are used except where they would see or hide
// what must not be: a request carrying credentials over plain http goes direct
// (over https it may pass a proxy's CONNECT tunnel), and a client that guards its
// addresses never uses one (the proxy would choose the address). A URL's user-info
// of any form (user and password, a user name alone such as a token, an escaped
// colon inside the name) is sent (as Basic authentication) only over https or to a
// loopback host; otherwise the request fails (BadUrl) before anything is sent.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unicase.h"

namespace vt::net {

class Runtime;
class VenueClock;

// The certificates that every TLS connection of the process trusts, HTTPS and
// WebSocket alike: the CA bundle and CA folder that libcurl was built with (Debian:
// /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs). OpenSSL's environment
// variables (SSL_CERT_FILE, SSL_CERT_DIR) move neither client.
struct TrustLocations {
  std::string ca_file;  // empty: none
  std::string ca_dir;   // empty: none
};
const TrustLocations& trust_locations();

// The longest answer body (after decompression) a client reads unless its options
// name another cap: a longer one fails the request (TooLarge).
inline constexpr std::size_t kDefaultMaxBody = 10'000'000;

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<Header> headers;  // no Content-Type is added: set one with a body
  std::string body;  // sent when non-empty (or when the method is POST/PUT/PATCH/DELETE)
  // The request carries keys, tokens or signatures: it is never redirected,
  // whatever the client's redirect policy, it is refused (BadUrl) over plain
  // http:// to a host that is not a loopback address, and over plain http it never
  // goes through a proxy.
  bool credentials = false;
};

// When a request names its body JSON ("Content-Type: application/json").
enum class JsonContent { Never, WithBody, Always };

// A request that carries credentials (`credentials` set): `headers` in order, then the
// JSON content type when `json` asks for it (WithBody: when `body` is non-empty).
inline HttpRequest credential_request(std::string method, std::string url, std::vector<Header> headers,
                                      std::string body = {}, JsonContent json = JsonContent::WithBody) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (json == JsonContent::Always || (json == JsonContent::WithBody && !body.empty()))
    r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  r.credentials = true;
  return r;
}

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order (last response of a redirect chain)
  std::string body;             // raw bytes
  // When, by the engine's clock (util/clock.h, seconds since the Unix epoch), the request
  // last went out on its connection (after the connection was made) and when this answer's
  // status line arrived: the server made the answer between the two. NaN when not known.
  double sent_at = std::numeric_limits<double>::quiet_NaN();
  double received_at = std::numeric_limits<double>::quiet_NaN();

  // The body as text, invalid UTF-8 replaced by U+FFFD.
  std::string text() const;
  // The first header of that (lower-case) name, or null.
  const std::string* header(std::string_view lower_name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// Why a request got no HTTP answer.
struct HttpError {
  // Interrupted: a blocking wait ended by a signal or by interpreter exit
  // (util/interrupt.h).
  enum class Kind { Connect, Tls, Timeout, Shutdown, TooLarge, BadUrl, Interrupted, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's text (no credentials, no query string)
  // The request went out, whole or in part, before the failure: the server may have
  // acted on it (a time-out, a connection lost after sending, an interrupted wait).
  bool sent = false;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // set when the server answered
  HttpError error;                       // meaningful when response is empty
  bool ok() const { return response.has_value(); }
};

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};          // whole request
  std::chrono::milliseconds connect_timeout{10000};  // connection set-up
  bool follow_redirects = false;
  long max_redirects = 10;
  std::string user_agent;     // sent when non-empty
  // The longest body read, after decompression: a longer one fails the request
  // (TooLarge) once that much has arrived. 0 stands for kDefaultMaxBody: no client
  // reads an answer of any size.
  std::size_t max_body = kDefaultMaxBody;
  // Every address the client is about to connect to (each one tried, for each
  // request) is checked with the feed URL guard's ranges (check_feed_address in
  // net/url_guard.h): a refused one is not connected to, and a request left with
  // no other address fails (BadUrl) with the guard's message, such as "URL points
  // to localhost". For clients that poll user-supplied URLs; no proxy is used.
  bool guard_addresses = false;
  // Requests that may change something at the server (every method but GET and HEAD)
  // go out at most once: when the connection dies after such a request was sent, the
  // request fails (Connect, `sent`) instead of going out again on a fresh connection,
  // as libcurl otherwise does for a reused connection that died before answering.
  bool writes_once = false;
  // The host (as request URLs write it) whose clock the client measures from the Date
  // header of each of its answers (net/venue_clock.h): a connector's venue. Empty: none.
  std::string clock_host;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<Runtime> runtime, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and waits: the calling thread drives the transfer itself, on a connection
  // of the client's pool (one per concurrent caller, kept alive across calls).
  // Refused (logic_error) on a worker thread of the runtime. Ends with a Shutdown
  // error when the client is stopped or the runtime shuts down, and with an
  // Interrupted error when util/interrupt.h ends the wait (checked at least every
  // 100 ms; a thread whose call is interrupted already sends nothing).
  HttpResult send(const HttpRequest& request);
  // Sends without waiting, driven by the runtime's event loop; `done` runs once on a
  // worker thread. Both take the sending thread's CallDeadline (net/concurrent.h), if
  // any, as a shorter time limit of the request.
  void send_async(HttpRequest request, std::function<void(HttpResult)> done);
  // A callable that stops the client: its transfers in flight end at once with a
  // Shutdown error saying `why`, and so does every later request. Safe from any
  // thread and any number of times, also once the client is gone (it then does
  // nothing).
  std::function<void()> stopper(std::string why) const;

  const HttpOptions& options() const { return options_; }
  // What the answers from options().clock_host tell of its clock.
  const VenueClock& venue_clock() const;
  Runtime& runtime() { return *runtime_; }

  struct Impl;

 private:
  std::shared_ptr<Runtime> runtime_;
  HttpOptions options_;
  std::shared_ptr<Impl> impl_;
};

// Sends `requests` side by side on the client's runtime (HttpClient::send_async), each
// under this thread's CallDeadline, and waits on this thread until each has its result,
// in the order given. A wait that util/interrupt.h ends (a signal, interpreter exit)
// ends at once: the requests still on their way get an Interrupted error, and their
// answers, when they come, are dropped. Refused (logic_error) on a runtime worker thread.
std::vector<HttpResult> send_side_by_side(HttpClient& client, std::vector<HttpRequest> requests);

// Sends `request` on `client` and returns its 2xx answer. No answer throws
// EngineError::Exchange "<what>: <client's error>"; another status throws "<what>
// (<status text>): <body>", the body's excerpt (body_excerpt).
HttpResponse send_checked(HttpClient& client, const HttpRequest& request, std::string_view what);

// Whether a header can travel as one header line (both clients refuse any other):
// a name is a non-empty token (RFC 9110); a value holds tab and visible bytes,
// never another control byte, since a line break would let it add headers of its own.
bool header_name_ok(std::string_view name);
bool header_value_ok(std::string_view value);

// The wait that an answer's Retry-After header asks for (RFC 9110): a whole number
// of seconds, or an HTTP date (read with libcurl's curl_getdate) less `now`. A date
// already past asks for no wait; nothing when the answer has no such header or its
// value reads as neither form. Very long asks saturate at about 34 years.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response,
                                                     std::chrono::system_clock::time_point now);
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);
// The standard reason phrase, or empty for a code without one.
std::string_view reason_phrase(long status);
using vt::utf8_prefix;  // (util/unicase.h)
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The most of a peer's text (an answer's body, a message, a parser's quote of them, a
// reason a venue gives) that an error or a log line quotes.
inline constexpr std::size_t kExcerptBytes = 500;
// `text` from a peer as errors and log lines quote it: invalid UTF-8 replaced by U+FFFD
// and control characters escaped as the log escapes them (log::escape_controls), at most
// kExcerptBytes bytes of that, cut on a character boundary; when cut, followed by
// "...[N bytes]", N the length of `text`. Reads only the first kExcerptBytes + 4 bytes:
// a body of any size costs the same. Every text of a peer that an error or a log line
// carries goes through here.
std::string body_excerpt(std::string_view text);

// Base64 (RFC 4648) of the bytes: the standard alphabet with padding (section 4), or
// the URL-safe alphabet (section 5) with padding or without.
enum class Base64 { Standard, Url, UrlUnpadded };
std::string base64_encode(std::string_view bytes, Base64 form = Base64::Standard);

// Percent-encoding of one query value or path segment (RFC 3986 unreserved kept).
std::string url_escape(std::string_view text);
// "." or "..": a path segment that URL normalisation folds away (escaped or not, the
// dots are unreserved), so that the request would reach another path. An id written
// into a path must never be one.
bool is_dot_segment(std::string_view segment);
// `text` escaped as one path segment, or nothing when it cannot stay one: empty, "."
// or ".." (is_dot_segment). Every id written escaped into a path goes through it.
std::optional<std::string> path_segment(std::string_view text);
// application/x-www-form-urlencoded pairs joined with '&': ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte "%XX" (upper-case hex).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// localhost, an address of 127.0.0.0/8, or ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);

// What the client reads from a request URL before sending it (libcurl's parse).
struct UrlTraits {
  bool parsed = false;    // the rest is meaningful only when the URL parsed
  std::string scheme;     // lower-case
  std::string host;       // as written (brackets kept for IPv6)
  bool loopback = false;  // is_loopback_host(host)
  // The URL has user-info (a user name, a password or both, however spelled),
  // which libcurl sends as Basic authentication.
  bool user_info = false;
};
UrlTraits url_traits(std::string_view url);
// The path and query of an absolute URL as libcurl sends them in the request line
// ("/api/v1/x/?a=1"), or nothing when libcurl does not read the URL. What a venue
// signs as the request's path is this text (or its path alone), never one of our own
// making, so that a base URL with a path of its own is signed as it is sent.
std::optional<std::string> request_target(std::string_view url);
// The URL as its scheme, host and port only ("https://rpc.example.com:8545"; the port
// when the URL names one), for log lines: user-info, path, query and fragment, where
// keys travel ("/v2/KEY", "?apikey=..."), are left out. "" for an empty URL,
// "[redacted]" for one that libcurl does not read.
std::string url_origin(std::string_view url);

// A base URL that credentials may travel to: https://, or http:// to a loopback
// host (127.0.0.0/8, ::1, localhost). Anything else throws a validation-kind
// EngineError naming `what` (the argument) and the reason; the URL's user-info
// is never echoed.
void check_credential_url(std::string_view url, std::string_view what);
// The refusal text check_credential_url throws for a URL of these traits, or nothing.
std::optional<std::string> credential_url_refusal(const UrlTraits& url, std::string_view what);

}  // namespace vt::net
