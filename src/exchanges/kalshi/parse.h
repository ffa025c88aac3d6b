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

// Converts the "fills" array. `first_seen` is asked once per fill with its id and a
// fill it refuses is skipped. A fill without an id of its own is named by a content id
// of its record ("kalshi_fill_" and a digest; identical records of one answer told
// apart by their order), so the same fill listed again, by this poll or after a
// restart, has the same id.
std::vector<Fill> parse_fills(const nlohmann::json& fills, const std::function<bool(const std::string&)>& first_seen);

// Converts the answer of the positions endpoint ("market_positions", else "positions").
std::vector<Position> parse_positions(const nlohmann::json& body);

}  // namespace vt::kalshi
