// Hooks of the network platform: a raw request through the HTTPS client, and the
// wait scale that shortens back-off and poll waits (the process's one scale, in
// libvantrel.so, which the loaded _vantrel's connectors and feeds read).
#include "net/http.h"
#include "net/runtime.h"
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {

// Gives tests direct access to the HTTPS client and the process's wait scale. http_probe turns its
// Python arguments into a request and options, sends the request on a private runtime, and returns
// plain values; a failure becomes a RuntimeError tagged with the word kind_name picks, so a test
// can tell one kind from another by the text. The wait scale is shared by the whole process, so a
// test that changes it affects what runs later until it is set back.
const char* kind_name(net::HttpError::Kind k) {
  switch (k) {
    case net::HttpError::Kind::Connect: return "connect";
    case net::HttpError::Kind::Tls: return "tls";
    case net::HttpError::Kind::Timeout: return "timeout";
    case net::HttpError::Kind::Shutdown: return "shutdown";
    case net::HttpError::Kind::TooLarge: return "too_large";
    case net::HttpError::Kind::BadUrl: return "bad_url";
    case net::HttpError::Kind::Interrupted: return "interrupted";
    case net::HttpError::Kind::Other: return "other";
  }
  // Reached only by a value outside the enumerators above. As the switch has no default label, a
  // compiler can warn when a new kind is added without a case.
  return "other";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a runtime of its own; the interpreter lock is released meanwhile.
std::tuple<long, Headers, std::string> http_probe(std::string method, std::string url, std::optional<Headers> headers,
                                                  std::string body, int64_t timeout_ms, int64_t connect_timeout_ms,
                                                  bool follow_redirects, bool credentials, uint64_t max_body,
                                                  int64_t max_redirects, bool guard_addresses) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // None and an empty list both leave the request without extra headers. Pairs, unlike a map, keep
  // the caller's order and let a name appear twice.
  if (headers)
    for (auto& [k, v] : *headers) req.headers.push_back({k, v});
  req.body = std::move(body);
  req.credentials = credentials;
  net::HttpOptions opt;
  opt.timeout = std::chrono::milliseconds(timeout_ms);
  opt.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
  opt.follow_redirects = follow_redirects;
  opt.max_redirects = long(max_redirects);
  opt.max_body = size_t(max_body);
  opt.guard_addresses = guard_addresses;
  // The lambda handles C++ values only, which it must, since no Python object may be touched while
  // the lock is released. The runtime and client are its locals, so they are gone before it
  // returns.
  net::HttpResult r = without_gil([&] {
    auto rt = net::Runtime::create(2);
    net::HttpClient client(rt, opt);
    return client.send(req);
  });
  // Thrown after without_gil has returned, and before r.response is dereferenced below. A timeout
  // reads "http error (timeout): " followed by the client's message.
  if (!r.ok())
    throw vt::RuntimeError(std::string("http error (") + kind_name(r.error.kind) + "): " + r.error.message);
  Headers out;
  for (auto& h : r.response->headers) out.emplace_back(h.name, h.value);
  return {r.response->status, std::move(out), r.response->text()};
}

void set_wait_scale(double scale) {
  // The negated comparison refuses negative numbers and also NaN, for which every ordered
  // comparison is false. The upper bound refuses infinity along with finite values above 1e9. Zero
  // is accepted.
  if (!(scale >= 0.0) || scale != scale || scale > 1e9) throw vt::ValueError("scale must be finite and >= 0");
  net::set_wait_scale(scale);
}
double get_wait_scale() { return net::wait_scale(); }
std::string status_text(long status) { return net::status_text(status); }

}  // namespace

void add_net_hooks(Module& m) {
  m.def<&http_probe>(
      "http_probe",
      {arg("method"), arg("url"), arg_none("headers"), arg("body", ""), arg("timeout_ms", int64_t(30000)),
       arg("connect_timeout_ms", int64_t(10000)), arg("follow_redirects", false), arg("credentials", false),
       arg("max_body", uint64_t(0)), arg("max_redirects", int64_t(10)), arg("guard_addresses", false)},
      "One request through the core's HTTPS client; (status, headers, body text) or RuntimeError.");
  m.def<&set_wait_scale>("set_wait_scale", {arg("scale")},
                         "Scales every back-off and poll wait of the process (1.0 in production).");
  m.def<&get_wait_scale>("wait_scale", {}, "The current wait scale.");
  m.def<&status_text>("status_text", {arg("status")}, "A status with its reason phrase.");
}

}  // namespace vt::py::testing
