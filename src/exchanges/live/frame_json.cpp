// The frame's reading of JSON answers (kept apart from frame.cpp, which needs no JSON).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

// Sends the request and sorts the outcome by what is being read. A transport failure throws for
// both kinds. An unsuccessful status throws for positions, but for fills it leaves a debug line
// and an empty result, so an empty optional comes back for Read::Fills alone. The page number
// matters only to the text of a refused position fetch.
std::optional<net::HttpResponse> LiveConnector::read_answer(const net::HttpRequest& request, Read what, int page) {
  const char* action = what == Read::Fills ? "fill poll" : "position fetch";
  net::HttpResult r = send(request);
  if (!r.ok()) throw EngineError::exchange(fmt::format("{}: {} failed: {}", venue_.name, action, r.error.message));
  if (!r.response->success()) {
    if (what == Read::Positions) throw position_fetch_refused(venue_.name, *r.response, page);
    VT_DEBUG(venue_.log_target, fmt::format("{}: {} returned non-200", venue_.name, action),
             log::kv("status", net::status_text(r.response->status)));
    return std::nullopt;
  }
  return std::move(r.response);
}

namespace {
// Page 1 and below add nothing; page 3 gives " on page 3", with the leading space that lets
// callers append it straight after "failed".
std::string on_page(int page) { return page > 1 ? fmt::format(" on page {}", page) : std::string(); }
}  // namespace

// Builds the error and returns it; the throw happens in read_answer.
EngineError position_fetch_refused(std::string_view venue, const net::HttpResponse& response, int page) {
  return EngineError::exchange(fmt::format("{}: position fetch failed{} ({}): {}", venue, on_page(page),
                                           net::status_text(response.status), net::body_excerpt(response.body)));
}

EngineError position_list_missing(std::string_view venue, std::string_view body, int page) {
  return EngineError::exchange(
      fmt::format("{}: position fetch failed{}: no position list: {}", venue, on_page(page), net::body_excerpt(body)));
}

EngineError position_row_unreadable(std::string_view venue, std::size_t row, std::string_view what,
                                    std::string_view row_text, int page) {
  return EngineError::exchange(fmt::format("{}: position fetch failed{}: row {}: {}: {}", venue, on_page(page), row,
                                           what, net::body_excerpt(row_text)));
}

template <class Json>
Json LiveConnector::read_positions(const net::HttpRequest& request, int page) {
  // The result is dereferenced unchecked below because a positions read either throws or returns a
  // response.
  std::optional<net::HttpResponse> res = read_answer(request, Read::Positions, page);
  return net::parse_or_throw<Json>(res->body, fmt::format("{}: position parse error: ", venue_.name));
}

template <class Json>
std::optional<FillPage<Json>> LiveConnector::read_fills(const net::HttpRequest& request, const FillPageShape& shape,
                                                        FillPoll& poll, const std::function<void(const Json&)>& entry,
                                                        const FillParts<Json>* parts) {
  std::optional<net::HttpResponse> res = read_answer(request, Read::Fills);
  // A refused poll ends here, before the body is parsed; a body that cannot be read throws
  // instead, with the reason taken from error.
  if (!res) return std::nullopt;
  std::string error;
  std::optional<FillPage<Json>> page = read_fill_page<Json>(res->body, shape, poll, entry, error, parts);
  if (!page) throw EngineError::exchange(fmt::format("{}: fill parse error: {}", venue_.name, error));
  return page;
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations named here; a further JSON type needs its own pair.
template net::AnswerJson LiveConnector::read_positions<net::AnswerJson>(const net::HttpRequest&, int);
template std::optional<FillPage<net::AnswerJson>> LiveConnector::read_fills<net::AnswerJson>(
    const net::HttpRequest&, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    const FillParts<net::AnswerJson>*);

}  // namespace vt::live
