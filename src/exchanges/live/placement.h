#pragma once
// The one rule by which every live connector reads the answer to an order it sent. An
// answer says one of three things: the venue placed the order (its order id), the venue
// refused it for certain (an answer that says so), or nothing certain (every other
// answer, a 2xx the connector cannot read among them): the order's outcome is unknown,
// and the venue may hold it. A connector says only what its venue's ids and refusals
// look like (PlacementRules); settle_placement does the rest, the same way for all.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vt::live {

struct VenueTable;

// What one answer to an order says of it.
struct PlacementReading {
  enum class Kind : uint8_t { Placed, Refused, Unknown };
  Kind kind = Kind::Unknown;
  // Placed: the venue's order id. Refused: the refusal's text (the exchange error's).
  std::string text;

  static PlacementReading placed(std::string order_id) { return {Kind::Placed, std::move(order_id)}; }
  static PlacementReading refused(std::string error) { return {Kind::Refused, std::move(error)}; }
  static PlacementReading unknown() { return {}; }
};

// How a venue's answers read. Both readers may be left empty.
struct PlacementRules {
  // A 2xx answer: placed when it names the order's id, refused when the venue writes a
  // refusal inside it (its own text); anything else (no JSON, no id) is unknown. A
  // reader that throws has read nothing certain: unknown too. Empty: every 2xx is unknown.
  std::function<PlacementReading(const net::HttpResponse&)> read_success;
  // Any other status, where the venue reads it its own way (a conflict over a client id
  // used already: unknown; a refusal with a text of the connector's own); nothing
  // (or an empty reader): the frame's reading, a 5xx or a 429 (outcome_unknown_status)
  // unknown, any other status refused with the venue's rejection error.
  std::function<std::optional<PlacementReading>(const net::HttpResponse&)> read_status;
};

// The longest order id the engine takes from a venue: every venue's ids are far shorter
// (a UUID, a 66-character hash, a number), and a longer one would not fit the request
// that cancels it.
inline constexpr std::size_t kMaxOrderIdLength = 128;

// Whether `id` can name an order in the engine's own requests: non-empty, at most
// kMaxOrderIdLength bytes, only ASCII letters, digits, "-" and "_" (live::is_path_id,
// what every connector's cancel takes). An answer naming any other id has not said which
// order the venue placed: settle_placement reads it as of unknown outcome, and the order
// is found by what named it when it was sent (Exchange::lookup_unanswered).
bool usable_order_id(std::string_view id);

// The 2xx reading of a venue that names the placed order by its answer's top-level
// `member` (a non-empty string) and writes no refusal inside a 2xx: placed under that id;
// any other answer (no JSON, no such id) is unknown.
PlacementReading read_named_order(const net::HttpResponse& response, const char* member);

// Reads the final answer `response` to an order of `venue` by `rules` and returns the
// venue's order id when it placed the order under an id the engine can use
// (usable_order_id; another id is logged at error and read as unknown). Otherwise it throws: a definite refusal as
// an exchange EngineError with the refusal's text (logged at error level first as the
// venue's rejection message, with the status and the body's excerpt), anything else as
// order_outcome_unknown (EngineError::outcome_unknown set). `maybe_placed`: an earlier
// attempt of the order may have placed it (a 5xx answered it), so nothing short of an
// order id refuses it: whatever the last attempt met, its outcome is unknown.
// `client_order_id`: what identifies the order at the venue, for the logs (may be empty).
std::string settle_placement(const VenueTable& venue, const net::HttpResponse& response, bool maybe_placed,
                             const PlacementRules& rules, std::string_view client_order_id = {});

}  // namespace vt::live
