#include "exchanges/live/placement.h"

#include <exception>

#include <fmt/format.h>

#include "exchanges/live/frame.h"
#include "exchanges/live/path_id.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::live {

namespace {

// The frame's reading of a status other than 2xx.
PlacementReading status_reading(const VenueTable& venue, const net::HttpResponse& response) {
  if (outcome_unknown_status(response.status)) return PlacementReading::unknown();
  return PlacementReading::refused(fmt::format(fmt::runtime(venue.rejection_error), net::status_text(response.status),
                                               net::body_excerpt(response.body)));
}

PlacementReading read(const VenueTable& venue, const net::HttpResponse& response, const PlacementRules& rules) {
  try {
    if (response.success()) return rules.read_success ? rules.read_success(response) : PlacementReading::unknown();
    if (rules.read_status)
      if (std::optional<PlacementReading> own = rules.read_status(response)) return std::move(*own);
    return status_reading(venue, response);
  } catch (const std::exception& e) {
    // Nothing the connector could read: neither a placement nor a refusal.
    VT_WARN(venue.log_target, fmt::format("{}: order answer unreadable", venue.name),
            log::kv("status", net::status_text(response.status)), log::kv("error", e.what()));
    return PlacementReading::unknown();
  }
}

}  // namespace

bool usable_order_id(std::string_view id) { return id.size() <= kMaxOrderIdLength && is_path_id(id); }

PlacementReading read_named_order(const net::HttpResponse& response, const char* member) {
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text<net::AnswerJson>(response.body, error);
  std::optional<std::string> id = answer ? net::nonempty_string(net::member(*answer, member)) : std::nullopt;
  return id ? PlacementReading::placed(std::move(*id)) : PlacementReading::unknown();
}

std::string settle_placement(const VenueTable& venue, const net::HttpResponse& response, bool maybe_placed,
                             const PlacementRules& rules, std::string_view client_order_id) {
  PlacementReading reading = read(venue, response, rules);
  if (reading.kind == PlacementReading::Kind::Placed && usable_order_id(reading.text)) return std::move(reading.text);
  if (reading.kind == PlacementReading::Kind::Placed && !reading.text.empty()) {
    // An id no request of the engine's could name (a path, a blank, a control character, a
    // megabyte): its cancel would be refused, so the order is not taken as placed under it.
    VT_ERROR(venue.log_target, fmt::format("{}: order answer names an order id the engine cannot use", venue.name),
             log::kv("status", net::status_text(response.status)), log::kv("order_id", net::body_excerpt(reading.text)),
             log::kv("id_bytes", static_cast<uint64_t>(reading.text.size())), log::kv("client_order_id", client_order_id));
  }
  // An earlier attempt may have placed the order: a refusal of a later one says nothing of it.
  if (reading.kind == PlacementReading::Kind::Refused && !maybe_placed) {
    VT_ERROR(venue.log_target, venue.rejection_message, log::kv("status", net::status_text(response.status)),
             log::kv("body", net::body_excerpt(response.body)));
    throw EngineError::exchange(reading.text);
  }
  order_outcome_unknown(venue, response, client_order_id);
}

}  // namespace vt::live
