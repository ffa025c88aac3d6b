#pragma once
// Reading Alpaca answers: fill activities into Fill records, open positions into
// Position records.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::alpaca {

// A JSON number, or a string that is wholly a decimal number or one of the words inf,
// infinity and nan (any case, optional sign); 0.0 otherwise.
double number_member(const nlohmann::ordered_json& obj, const char* key);

// One fill activity as a Fill (its fill id is the activity's "id").
Fill activity_fill(const nlohmann::ordered_json& activity);

// One element of an activities answer: a new fill when its "activity_type" is "fill"
// (any case) and `first_seen` accepts its id (asked once); unreadable without a
// non-empty "id" or a finite size above 0; passed over otherwise.
live::EntryFill activity_entry(const nlohmann::ordered_json& activity,
                               const std::function<bool(const std::string&)>& first_seen);

// The new fills of an activities answer (activity_entry of each element), in order.
std::vector<Fill> parse_activities(const nlohmann::ordered_json& answer,
                                   const std::function<bool(const std::string&)>& first_seen);

// The "id" of an activity (the next page's page_token when it is the last of a page);
// nothing when it is no text, or empty.
std::optional<std::string> activity_id(const nlohmann::ordered_json& activity);
// The activity_id of the last element of an activities answer, whatever its type;
// nothing when the answer is no array or is empty.
std::optional<std::string> last_activity_id(const nlohmann::ordered_json& answer);

// One Position per element of a positions array, in order, leaving out sizes of 0 (or
// none); a short position keeps its negative quantity. `on_short` is called for each.
// A "qty" or "avg_entry_price" that is there but no number (NaN, infinite, garbage
// text) reads as NaN, for the engine to refuse the listing.
std::vector<Position> parse_positions(const nlohmann::ordered_json& answer,
                                      const std::function<void(const Position&)>& on_short = {});

}  // namespace vt::alpaca
