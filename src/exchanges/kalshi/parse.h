#pragma once
// Reading Kalshi's answers: fills and positions from the portfolio endpoints, with
// the venue's alternative keys, text-or-number values and RFC 3339 times.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "trading/types.h"

namespace vt::kalshi {

// A JSON number of any kind, or a string that reads as a decimal float; else nothing.
std::optional<double> json_number(const nlohmann::json& value);

// "2024-05-17T14:03:09.250Z" to Unix seconds. Trailing "Z"s are dropped; an offset,
// an impossible date (30 February, 29 February outside leap years) or an
// out-of-range clock time gives nothing.
std::optional<double> parse_rfc3339_seconds(std::string_view text);

// One fill record's conversion; the id is empty when the record has none.
Fill fill_from_record(const nlohmann::json& record);

// Converts the "fills" array. `first_seen` is asked once per fill with its key (the
// fill id, or for a fill without one a digest of its record: a fill without an id
// shown again is not reported again) and a fill it refuses is skipped.
// `next_generated_id` names each new fill without an id.
std::vector<Fill> parse_fills(const nlohmann::json& fills, const std::function<bool(const std::string&)>& first_seen,
                              const std::function<std::string()>& next_generated_id);

// Converts the answer of the positions endpoint ("market_positions", else "positions").
std::vector<Position> parse_positions(const nlohmann::json& body);

}  // namespace vt::kalshi
