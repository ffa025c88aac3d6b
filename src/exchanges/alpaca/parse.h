#pragma once
// Reading Alpaca answers: fill activities into Fill records, open positions into
// Position records.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt::alpaca {

// A JSON number, or a string that is wholly a decimal number or one of the words inf,
// infinity and nan (any case, optional sign); 0.0 otherwise.
double number_member(const net::AnswerJson& obj, const char* key);

// One fill activity as a Fill (its fill id is the activity's "id").
Fill activity_fill(const net::AnswerJson& activity);

// The new fills of an activities answer, in answer order: elements whose
// "activity_type" is "fill" (any case) with a non-empty "id" and a finite size above 0, whose
// id `first_seen` accepts (asked once per such element).
std::vector<Fill> parse_activities(const net::AnswerJson& answer,
                                   const std::function<bool(const std::string&)>& first_seen);

// The "id" of the last element of an activities answer (the next page's page_token),
// whatever its type; nothing when the answer is no array, is empty or its last id is
// no text.
std::optional<std::string> last_activity_id(const net::AnswerJson& answer);

// One Position per element of a positions array, in order, leaving out sizes of 0 (or
// none); a short position keeps its negative quantity. `on_short` is called for each.
// A "qty" or "avg_entry_price" that is there but no number (NaN, infinite, garbage
// text) reads as NaN, for the engine to refuse the listing.
std::vector<Position> parse_positions(const net::AnswerJson& answer,
                                      const std::function<void(const Position&)>& on_short = {});

}  // namespace vt::alpaca
