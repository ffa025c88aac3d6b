// The frame's reading of JSON answers (kept apart from frame.cpp, which needs no JSON).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

template <class Json>
std::optional<Json> LiveConnector::read_json(const net::HttpRequest& request, Read what) {
  const char* action = what == Read::Fills ? "fill poll" : "position fetch";
  const char* subject = what == Read::Fills ? "fill" : "position";
  net::HttpResult r = send(request);
  if (!r.ok()) throw EngineError::exchange(fmt::format("{}: {} failed: {}", venue_.name, action, r.error.message));
  const net::HttpResponse& res = *r.response;
  if (!res.success()) {
    VT_DEBUG(venue_.log_target, fmt::format("{}: {} returned non-200", venue_.name, action),
             log::kv("status", net::status_text(res.status)));
    return std::nullopt;
  }
  return net::parse_or_throw<Json>(res.body, fmt::format("{}: {} parse error: ", venue_.name, subject));
}

template std::optional<net::AnswerJson> LiveConnector::read_json<net::AnswerJson>(const net::HttpRequest&, Read);

}  // namespace vt::live
