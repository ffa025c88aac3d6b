// The frame's reading of JSON answers (kept apart from frame.cpp, which needs no JSON).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

std::optional<net::HttpResponse> LiveConnector::read_answer(const net::HttpRequest& request, Read what) {
  const char* action = what == Read::Fills ? "fill poll" : "position fetch";
  net::HttpResult r = send(request);
  if (!r.ok()) throw EngineError::exchange(fmt::format("{}: {} failed: {}", venue_.name, action, r.error.message));
  if (!r.response->success()) {
    VT_DEBUG(venue_.log_target, fmt::format("{}: {} returned non-200", venue_.name, action),
             log::kv("status", net::status_text(r.response->status)));
    return std::nullopt;
  }
  return std::move(r.response);
}

template <class Json>
std::optional<Json> LiveConnector::read_json(const net::HttpRequest& request, Read what) {
  std::optional<net::HttpResponse> res = read_answer(request, what);
  if (!res) return std::nullopt;
  const char* subject = what == Read::Fills ? "fill" : "position";
  return net::parse_or_throw<Json>(res->body, fmt::format("{}: {} parse error: ", venue_.name, subject));
}

template <class Json>
std::optional<FillPage<Json>> LiveConnector::read_fills(const net::HttpRequest& request, const FillPageShape& shape,
                                                        FillPoll& poll, const std::function<void(const Json&)>& entry,
                                                        const FillParts<Json>* parts) {
  std::optional<net::HttpResponse> res = read_answer(request, Read::Fills);
  if (!res) return std::nullopt;
  std::string error;
  std::optional<FillPage<Json>> page = read_fill_page<Json>(res->body, shape, poll, entry, error, parts);
  if (!page) throw EngineError::exchange(fmt::format("{}: fill parse error: {}", venue_.name, error));
  return page;
}

template std::optional<net::AnswerJson> LiveConnector::read_json<net::AnswerJson>(const net::HttpRequest&, Read);
template std::optional<FillPage<net::AnswerJson>> LiveConnector::read_fills<net::AnswerJson>(
    const net::HttpRequest&, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    const FillParts<net::AnswerJson>*);

}  // namespace vt::live
